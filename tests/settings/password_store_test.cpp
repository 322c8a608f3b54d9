// The password cipher and the login helpers over the boot parameters' account.
#include "bpm_fixture.h"

#include "settings/password_store.h"

namespace bpmtest {
namespace {

// Only the login helpers need the fixture, since they work on the boot parameters. The cipher
// works on a caller's buffer and is tested without it.
class PasswordStoreTest : public BpmTest {};

// One call serves both directions: jovCrypt changes the buffer in place and updates the length.
// Escaping can turn each byte into two, so the buffer holds twice the text plus a terminator.
std::string crypt(std::string text, const std::string& key) {
    std::vector<char> buf(text.size() * 2 + 1, 0);
    memcpy(buf.data(), text.data(), text.size());
    int len = static_cast<int>(text.size());
    EXPECT_EQ(jovCrypt(buf.data(), &len, reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size())), 0u);
    return std::string(buf.data(), static_cast<size_t>(len));
}

// The published RC4 vector (key "Key", "Plaintext"): no byte needs an escape, so the
// first is escaped to mark the text as enciphered.
TEST(PasswordCipher, MatchesTheRc4VectorAndMarksItsOutput) {
    // Nine characters become ten bytes: the first cipher byte 0xBB is written as 0x1B 0xBC, the
    // escape followed by the value plus one.
    const std::string expect = "\x1B\xBC\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3";
    EXPECT_EQ(crypt("Plaintext", "Key"), expect);
    EXPECT_EQ(crypt(expect, "Key"), "Plaintext");
}

TEST(PasswordCipher, EveryTextItWritesReadsBackAsEnciphered) {
    const std::string keys[] = {std::string("\x02\x51\x54\x12\xAB\x0F", 6), ""};
    for (const std::string& key : keys) {
        for (int n = 1; n <= 300; ++n) {
            std::string plain = "pw" + std::to_string(n * 7919);
            std::string c = crypt(plain, key);
            SCOPED_TRACE(plain);
            // The escape byte is what tells enciphered text from plain text, so even output that
            // needs no escaping must contain one. Without it the second call would encipher again
            // instead of restoring the text.
            EXPECT_NE(c.find('\x1B'), std::string::npos);
            EXPECT_EQ(c.find('"'), std::string::npos);
            EXPECT_EQ(c.find('\0'), std::string::npos);
            EXPECT_EQ(crypt(c, key), plain);
        }
    }
}

TEST(PasswordCipher, ALengthBeyondTheTextFails) {
    char text[16] = "abc";
    // The text has three characters, so a length of 5 is refused. The length becomes 0 while the
    // text stays as it was.
    int len = 5;
    EXPECT_EQ(jovCrypt(text, &len, nullptr, 0), JOV_CRYPT_FAIL);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(text, "abc");
}

TEST(PasswordCipher, TheDefaultKeyIsASetting) {
    std::string a = crypt("secret", "");
    jovCryptSetDefaultKey("ANOTHERKEY123");
    EXPECT_NE(crypt("secret", ""), a);
    // The default key is global; nullptr brings back the built-in one, which later tests rely on.
    jovCryptSetDefaultKey(nullptr);
    EXPECT_EQ(crypt("secret", ""), a);
    EXPECT_EQ(crypt("secret", "TESSELUMEKEY1"), a);
}

TEST_F(PasswordStoreTest, LoginHelpers) {
    run([&] {
        EXPECT_EQ(jovLoginUserVerify("admin", "pw"), -1);   // no boot parameters yet
        BPM_Create();
        char enc[80];
        EXPECT_EQ(jovEncryptRoutine("pw", enc), 0);
        // Plain text containing the escape byte would be taken for enciphered text, so it is
        // refused.
        EXPECT_EQ(jovEncryptRoutine("bad\x1Btext", enc), -1);
        EXPECT_EQ(jovLoginUserAdd("admin", "pw"), 0);
        EXPECT_EQ(jovLoginUserVerify("admin", "pw"), 0);
        EXPECT_EQ(jovLoginUserVerify("admin", "PW"), -1);
        // A wrong password must leave the account in place, which the successful delete on the
        // next line confirms.
        EXPECT_EQ(jovLoginUserDelete("admin", "nope"), -1);
        EXPECT_EQ(jovLoginUserDelete("admin", "pw"), 0);
        EXPECT_EQ(jovLoginUserVerify("", ""), 0);   // the account is empty now
    });
}

}  // namespace
}  // namespace bpmtest
