// The base64 and RC4 helpers the engines import: the published test vectors, Python's
// base64 as an independent reference, the decoder's stopping rules and the per-call key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "reader/base64_rc4.h"

namespace {

// The length comes from the string and not from a terminator, so zero bytes inside the data are
// encoded too.
std::string b64(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}

std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a byte such as 0xbb in a signed char would shift to a
    // negative index into the digits.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    // Takes two digits a step, so "bbf3" gives the bytes 0xbb and 0xf3. An odd last digit is
    // dropped, and a pair that starts with no hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Sets up a fresh state on each call, so the keystream starts at its beginning and the same call
// both enciphers and deciphers.
std::string rc4(const std::string& key, const std::string& data) {
    rc4_state st;
    rc4_init(&st, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    std::string out;
    rc4_crypt(&st, data, out);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const struct { const char* in; const char* out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(b64(c.in), c.out);
        EXPECT_EQ(base64_decode(c.out), c.in);
    }
}

// Python's base64 module on random bytes of every length up to 70, both ways.
TEST(Base64, AgreesWithPython) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 rng(7);
    // The script uses single quotes only, because the shell command below wraps it in double
    // quotes.
    std::string script = "import base64,sys\nfor l in sys.stdin.read().split():\n"
                         "    print(base64.b64encode(bytes.fromhex(l)).decode() if l!='-' else '')\n";
    std::string input;
    std::vector<std::string> data;
    for (int len = 0; len <= 70; ++len) {
        std::string d;
        for (int i = 0; i < len; ++i) d += static_cast<char>(rng() & 0xff);
        data.push_back(d);
        // An empty string is sent as "-", since split() in the script would skip a blank line and
        // shift the later answers against their inputs.
        input += (d.empty() ? std::string("-") : hex(d)) + "\n";
    }
    char inPath[] = "/tmp/b64inXXXXXX";
    int fd = mkstemp(inPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string cmd = "python3 -c \"" + script + "\" < " + inPath;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The pipe is read to its end before this call, and a nonzero status means the script failed,
    // so its output is no reference.
    ASSERT_EQ(pclose(p), 0);
    unlink(inPath);
    size_t pos = 0;
    for (const std::string& d : data) {
        // Python prints one unwrapped line for each input, an empty one for the empty string, so
        // the answers are matched to the data by position.
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string ref = out.substr(pos, end - pos);
        pos = end + 1;
        SCOPED_TRACE(d.size());
        EXPECT_EQ(b64(d), ref);
        EXPECT_EQ(base64_decode(ref), d);
    }
}

TEST(Base64, DecodingStopsAtTheFirstByteOutsideTheAlphabet) {
    // Four characters carry 24 bits and give three bytes. A remainder of three gives two bytes, of
    // two gives one, and a single one has only 6 bits, too few for a byte. The inputs are
    // std::string so that the case with a zero byte keeps its full length of 9.
    const struct { std::string in; std::string out; } cases[] = {
        {"Zm9v", "foo"},
        {"Zm8", "fo"},                          // padding absent: same bytes
        {"Zg", "f"},
        {"Zm9vY", "foo"},                       // a single leftover character gives nothing
        {"Zm9v\nYmFy", "foo"},                  // a wrapped text decodes to its first line break
        {"Zm9v YmFy", "foo"},
        {"Zm9v-YmFy", "foo"},                   // URL-safe characters are not accepted
        {"Zm9v_YmFy", "foo"},
        {"Zm9v\x80YmFy", "foo"},
        {"Zm9v\xffYmFy", "foo"},
        {"Zg==Zm9v", "f"},                      // text after the first "=" is ignored
        {"Zm8=Zm9vYmFy", "fo"},
        {"=Zm9v", ""},
        {"!!!!", ""},
        {std::string("Zm9v\0YmFy", 9), "foo"},
        {"AAAA", std::string(3, '\0')},         // zero bytes are kept
        {"AGEA", std::string("\0a\0", 3)},
        {"Zh==", "f"},                          // spare low bits are dropped unchecked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base64_decode(c.in), c.out);
    }
}

TEST(Rc4, PublishedVectors) {
    const struct { std::string key, plain, cipherHex; } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
        {"\x01\x02\x03\x04\x05", std::string(16, '\0'), "b2396305f03dc027ccc3524a0a1118a8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(hex(rc4(c.key, c.plain)), c.cipherHex);
        EXPECT_EQ(rc4(c.key, unhex(c.cipherHex)), c.plain);
    }
}

// The "Secret" vector is enciphered in two pieces of 6 and 8 bytes. They join to the published
// text only if the second call goes on from keystream byte 7, so the state must not be set up
// again between them.
TEST(Rc4, CryptContinuesTheKeystreamAndSizesItsOutput) {
    rc4_state st;
    rc4_init(&st, reinterpret_cast<const unsigned char*>("Secret"), 6);
    EXPECT_EQ(st.i, 0);
    EXPECT_EQ(st.j, 0);
    std::string a, b;
    rc4_crypt(&st, "Attack", a);
    // The output starts out longer than the 8 bytes of input, which shows that the call replaces
    // old contents and leaves no tail.
    b = "a much longer text that must be cut";
    rc4_crypt(&st, " at dawn", b);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(hex(a + b), "4543cb48deea40ac797757fb1333");
}

TEST(Rc4Encode, KeyIsTheBaseKeyXoredWithTheNumberBytes) {
    const std::string data = "<optimizeData>binary block</optimizeData>";
    // With 0 the key is hardKey itself, while -1 and 0x80000000 have the top bit set and would
    // show a sign-extended shift.
    for (int number : {0, 1, 0x12345678, -1, static_cast<int>(0x80000000u)}) {
        SCOPED_TRACE(number);
        std::string key(16, '\0');
        uint32_t u = static_cast<uint32_t>(number);
        // The number's bytes are used lowest first and repeat every four key bytes: 0x12345678
        // puts 0x78, 0x56, 0x34 and 0x12 on key bytes 0 to 3, then again from byte 4.
        for (int n = 0; n < 16; ++n) key[n] = static_cast<char>(hardKey[n] ^ ((u >> (8 * (n % 4))) & 0xff));
        EXPECT_EQ(rc4Encode(data, number), rc4(key, data));
        EXPECT_EQ(rc4Encode(rc4Encode(data, number), number), data);
        EXPECT_EQ(rc4Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), number),
                  rc4Encode(data, number));
    }
}

TEST(Rc4Encode, OtherNumbersGiveOtherBytes) {
    const std::string data(64, 'x');
    EXPECT_NE(rc4Encode(data, 1), rc4Encode(data, 2));
    // These two numbers differ only in their highest byte, so equal results would mean that byte
    // never reaches the key.
    EXPECT_NE(rc4Encode(data, 0x01000000), rc4Encode(data, 0x02000000));
    EXPECT_NE(rc4Encode(data, 7), data);
}

TEST(Rc4Encode, EmptyInputGivesEmptyOutput) {
    const unsigned char bytes[1] = {1};
    EXPECT_EQ(rc4Encode(std::string(), 5), "");
    EXPECT_EQ(rc4Encode(bytes, 0, 5), "");
    // A negative length counts as empty.
    EXPECT_EQ(rc4Encode(bytes, -3, 5), "");
    // Zero bytes inside the data are enciphered like any other.
    std::string z("\0\0\0", 3);
    // The size is checked because a result cut at a zero byte would be shorter than 3.
    EXPECT_EQ(rc4Encode(z, 9).size(), 3u);
    EXPECT_EQ(rc4Encode(rc4Encode(z, 9), 9), z);
}

}  // namespace
