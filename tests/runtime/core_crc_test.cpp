// CRC-16 (both forms) and the CRC-checked file, against Python's binascii and the
// published check values; files in a temporary host folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/crc16.h"
#include "runtime/crc_file.h"

namespace fs = std::filesystem;

namespace {

// Two lowercase digits for each byte, high half first, so 0xA5 becomes "a5". This is the form that
// Python's bytes.fromhex reads.
std::string hex(const std::vector<uint8_t>& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// binascii.crc_hqx is CRC-16 0x1021, MSB first, from the given start, no final XOR.
// One interpreter for every buffer.
std::vector<uint16_t> pythonCrcHqx(const std::vector<std::vector<uint8_t>>& bufs) {
    std::string cmd = "python3 -c 'import binascii,sys\nfor a in sys.argv[1:]: print(binascii.crc_hqx(bytes.fromhex(a), 0))'";
    // Each buffer becomes one argument, and hex digits need no quoting in the shell. A buffer must
    // not be empty: it would add no argument, and later results would move up one place.
    for (const auto& d : bufs) cmd += " " + hex(d);
    std::vector<uint16_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    // If the interpreter cannot be started the list stays empty, which the caller notices by
    // comparing its size with the number of buffers.
    if (!p) return out;
    unsigned v = 0;
    while (fscanf(p, "%u", &v) == 1) out.push_back(static_cast<uint16_t>(v));
    pclose(p);
    return out;
}

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80.
uint8_t rev8(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Reverses all 16 bits by reversing each byte and swapping the two: 0x1234 becomes 0x2C48.
uint16_t rev16(uint16_t v) { return static_cast<uint16_t>((rev8(v & 0xFF) << 8) | rev8(v >> 8)); }


// Owns a fresh folder for one test and deletes it with its content at the end of the scope.
// mkdtemp writes the final name into its argument, hence the writable array.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/core_crc_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opening truncates, so a test may reuse one name for several contents. The stream closes on
// return, so the data is complete before a reader opens the file.
void spit(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace

TEST(CoreCrc16, CheckValues) {
    struct Case {
        const char* text;
        uint16_t common, reflected;
    };
    // The values for "123456789" are the customary check values of CRC-16/XMODEM and
    // CRC-16/KERMIT. Empty input returns the start value, 0.
    const Case kCases[] = {
        {"123456789", 0x31C3, 0x2189},
        {"abc", 0x9DD6, 0x58E9},
        {"", 0x0000, 0x0000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const uint32_t n = static_cast<uint32_t>(strlen(c.text));
        EXPECT_EQ(CalculateCRC16(c.text, n), c.common);
        EXPECT_EQ(CalculateCRC(c.text, n), c.common);
        EXPECT_EQ(f_Calc16BitCRC(c.text, n, 0), c.common);
        EXPECT_EQ(crcFile::CRC16(c.text, n), c.reflected);
    }
    // The entry for byte 1 is the polynomial itself, which shows that the table is the MSB-first
    // one.
    EXPECT_EQ(crcTable[1], 0x1021u);
}

TEST(CoreCrc16, MatchesPythonOnRandomData) {
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t len : {1u, 2u, 31u, 256u, 1000u}) {
        std::vector<uint8_t> d(len);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        bufs.push_back(d);
        // The reflected CRC is the common one over bit-reversed bytes, bit-reversed.
        for (auto& b : d) b = rev8(b);
        // Buffers go in as pairs, the original at an even index and its bit-reversed copy right
        // after it; the checking loop relies on this by stepping two at a time.
        bufs.push_back(d);
    }
    const std::vector<uint16_t> ref = pythonCrcHqx(bufs);
    ASSERT_EQ(ref.size(), bufs.size());
    for (size_t i = 0; i < bufs.size(); i += 2) {
        const auto& d = bufs[i];
        const uint32_t n = static_cast<uint32_t>(d.size());
        SCOPED_TRACE(n);
        EXPECT_EQ(CalculateCRC16(d.data(), n), ref[i]);
        EXPECT_EQ(f_Calc16BitCRC(d.data(), n, 0), ref[i]);
        EXPECT_EQ(crcFile::CRC16(d.data(), n), rev16(ref[i + 1]));
    }
}

TEST(CoreCrc16, RunningCrcOfChunksEqualsWhole) {
    // The two functions order their arguments differently: here the running CRC comes before the
    // length, while f_Calc16BitCRC takes the length first. Swapping them still compiles.
    uint16_t crc = CalculateRunningCRC16("1234", 0, 4);
    EXPECT_EQ(CalculateRunningCRC16("56789", crc, 5), 0x31C3);
    EXPECT_EQ(f_Calc16BitCRC("56789", 5, f_Calc16BitCRC("1234", 4, 0)), 0x31C3);
}

TEST(CoreCrc16, FileCrc) {
    TempDir t;
    spit(t.file("nine"), "123456789");
    spit(t.file("empty"), "");
    int ok = -1;
    EXPECT_EQ(CalculateFileCRC16(t.file("nine").c_str(), &ok), 0x31C3);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(CalculateFileCRC16(t.file("nine").c_str()), 0x31C3);
    // An empty file and a missing one both give CRC 0; only the ok flag tells them apart.
    EXPECT_EQ(CalculateFileCRC16(t.file("empty").c_str(), &ok), 0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(CalculateFileCRC16(t.file("missing").c_str(), &ok), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(CalculateFileCRC16(nullptr, &ok), 0);
    EXPECT_EQ(ok, 0);
}

TEST(CoreCrcFile, WriteProducesHeaderThenData) {
    TempDir t;
    crcFile f;
    // The return value counts all bytes written, 21 of header and 3 of data. The header holds the
    // tag, the length, the compression and the reflected CRC in decimal: 22761 is 0x58E9.
    EXPECT_EQ(f.Write("abc", 3, t.file("a.bin").c_str(), crcFile::COMPRESS_NONE), 24u);
    EXPECT_EQ(f.GetError(nullptr), 0);
    EXPECT_EQ(slurp(t.file("a.bin")), "TKR_crcFile:3:0:22761abc");
}

TEST(CoreCrcFile, RoundTrips) {
    // Data beginning with digits used to run into the CRC field on reading.
    const std::string kData[] = {"abc", "12345 starts with digits", "7", "0", "99999999999", "",
                                 std::string("\0\1\2", 3), std::string(5000, '5')};
    TempDir t;
    for (const std::string& d : kData) {
        SCOPED_TRACE(d.substr(0, 24));
        crcFile w;
        const std::string path = t.file("rt.bin");
        ASSERT_GT(w.Write(d.data(), static_cast<uint32_t>(d.size()), path.c_str()), 0u);
        crcFile r;
        uint32_t len = 12345;
        // With a length pointer, Read hands over a buffer that the caller must free. A zero byte
        // follows the data and is not counted in the length.
        char* got = r.Read(&len, path.c_str());
        ASSERT_NE(got, nullptr) << "status " << r.GetError(nullptr);
        EXPECT_EQ(std::string(got, len), d);
        EXPECT_EQ(got[len], 0);
        free(got);

        crcFile kept;
        // Without a length pointer the data stays with the object and is fetched by GetData, so
        // the test does not free it.
        ASSERT_NE(kept.Read(path.c_str()), nullptr);
        uint32_t keptLen = 0;
        const char* keptData = kept.GetData(&keptLen);
        EXPECT_EQ(std::string(keptData, keptLen), d);
    }
}

TEST(CoreCrcFile, ReadFailures) {
    TempDir t;
    // The CRC is correct for the 99 bytes present, so the wrong length is the only fault in that
    // case and must give status 5 rather than 6.
    const uint16_t crc99 = crcFile::CRC16(std::string(99, 'x').data(), 99);
    const uint16_t crc3 = crcFile::CRC16("abc", 3);
    struct Case {
        const char* what;
        std::string content;
        int32_t status;
    };
    // Status 4 stands for a header that cannot be read, 5 for fewer bytes than announced and 6 for
    // a CRC that does not match. The last two cases spoil the stored CRC and the data in turn.
    const Case kCases[] = {
        {"announces 100, holds 99", "TKR_crcFile:100:0:" + std::to_string(crc99) + std::string(99, 'x'), 5},
        {"no tag", "HELLO:3:0:1abc", 4},
        {"empty file", "", 4},
        {"tag without numbers", "TKR_crcFile:", 4},
        {"CRC differs", "TKR_crcFile:3:0:" + std::to_string(crc3 ^ 1) + "abc", 6},
        {"data altered", "TKR_crcFile:3:0:" + std::to_string(crc3) + "abd", 6},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        spit(t.file("bad.bin"), c.content);
        crcFile f;
        uint32_t len = 77;
        EXPECT_EQ(f.Read(&len, t.file("bad.bin").c_str()), nullptr);
        int32_t streamErr = -1;
        EXPECT_EQ(f.GetError(&streamErr), c.status);
        EXPECT_EQ(streamErr, 0);
        // A failed Read leaves the caller's length as it was, whereas GetData without data sets it
        // to 0, as checked further down.
        EXPECT_EQ(len, 77u);
    }
    crcFile f;
    EXPECT_EQ(f.Read(t.file("missing").c_str()), nullptr);
    EXPECT_EQ(f.GetError(nullptr), 1);
    uint32_t len = 5;
    EXPECT_EQ(f.GetData(&len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(f.Write("abc", 3, nullptr), 0u);
    EXPECT_EQ(f.GetError(nullptr), 1);
    EXPECT_EQ(f.Write("abc", 3, (t.path + "/no/such/dir/x").c_str()), 0u);
    EXPECT_EQ(f.GetError(nullptr), 1);
}

TEST(CoreCrcFile, FailedReadDropsKeptData) {
    TempDir t;
    crcFile w;
    w.Write("abc", 3, t.file("ok.bin").c_str());
    crcFile f;
    ASSERT_NE(f.Read(t.file("ok.bin").c_str()), nullptr);
    // The second read fails at opening the file, yet the data kept from the first must be gone, or
    // GetData would return the content of another file.
    EXPECT_EQ(f.Read(t.file("missing").c_str()), nullptr);
    uint32_t len = 9;
    EXPECT_EQ(f.GetData(&len), nullptr);
    EXPECT_EQ(len, 0u);
}
