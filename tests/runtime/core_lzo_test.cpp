// The LZO file helpers. Files the helper writes are taken apart by offsets here and
// decompressed straight with liblzo2, independently of the helper.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "runtime/crc16.h"
#include "runtime/crc_file.h"
#include "runtime/lzo_file.h"
#include "vx/io.h"
#include "vx_test.h"

namespace fs = std::filesystem;

namespace {

// Packs files with the LZO helpers, unpacks them again in a throwaway folder, and checks the
// 336-byte header, the payload, the return values and the files that appear. A test writes its
// input with spit, runs the helper, reads the result with slurp and picks header fields out with
// le16 and le32. The file helpers return the byte count written, or 0 for a refusal. Damaged
// archives are made by patching or cutting a good one in memory. The last test repeats the round
// trip on a mounted volume inside a kernel task.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/lzo_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // not a pointer to a literal.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A missing file reads as an empty string, just like an empty one, so tests that care about
// existence ask fs::exists.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces old content but creates no folders. The stream closes on return, so a helper can open
// the file straight after.
void spit(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Going through uint8_t keeps bytes of 0x80 and up from sign-extending over the higher ones. Bytes
// 20 4E 00 00 give 0x4E20, which is 20000.
uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

std::string textPattern(size_t n) {
    std::string s;
    while (s.size() < n) s += "The reader keeps its settings on the SD card. ";
    s.resize(n);
    return s;
}

}  // namespace

TEST(CoreLzo, CompressedFileDecompressesWithTheLibrary) {
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    TempDir t;
    const std::string orig = textPattern(20000);
    spit(t.file("in.txt"), orig);
    // The folders sub/dir do not exist yet, so the helper has to create them.
    const std::string out = t.file("sub/dir/in.lzo");
    const uint32_t written = minilzo_compressFile(t.file("in.txt").c_str(), out.c_str());
    const std::string f = slurp(out);
    // This must stop the test on failure, because the fixed offsets read below have to lie inside
    // the string.
    ASSERT_GT(written, 336u);
    ASSERT_EQ(f.size(), written);

    // c_str ends at the first NUL, so this compares just the folder text, stored without a
    // trailing slash.
    EXPECT_STREQ(f.c_str(), t.path.c_str());                    // folder at 0
    EXPECT_STREQ(f.c_str() + 260, "in.txt");                    // name at 260
    EXPECT_EQ(le32(f, 292), orig.size());
    const uint32_t lzoSize = le32(f, 296);
    EXPECT_EQ(lzoSize + 336, f.size());
    EXPECT_EQ(le16(f, 300), CalculateCRC16(orig.data(), static_cast<uint32_t>(orig.size())));
    // The field at 300 covers the original data and this one the compressed payload, so neither
    // depends on the folder or name fields.
    EXPECT_EQ(le16(f, 302), CalculateCRC16(f.data() + 336, lzoSize));
    EXPECT_EQ(f.substr(304, 32), std::string(32, '\0'));

    std::string back(orig.size(), '\0');
    // Goes in as the room available in back and comes out as the number of bytes produced.
    lzo_uint backLen = back.size();
    ASSERT_EQ(lzo1x_decompress_safe(reinterpret_cast<const lzo_bytep>(f.data() + 336), lzoSize,
                                    reinterpret_cast<lzo_bytep>(back.data()), &backLen, nullptr),
              LZO_E_OK);
    EXPECT_EQ(backLen, orig.size());
    EXPECT_EQ(back, orig);
}

TEST(CoreLzo, RestoresUnderTheStoredNameBesideTheInput) {
    TempDir t;
    spit(t.file("rep.bin"), std::string(1000, 'Q'));
    ASSERT_GT(minilzo_compressFile(t.file("rep.bin").c_str(), t.file("packed/rep.lzo").c_str()), 0u);
    // With the source gone, the restored bytes can come from the archive alone.
    fs::remove(t.file("rep.bin"));
    // A null output path selects the archive's own folder, packed/, even though the header records
    // the folder of the input.
    EXPECT_EQ(minilzo_decompressFile(t.file("packed/rep.lzo").c_str(), nullptr), 1000u);
    EXPECT_EQ(slurp(t.file("packed/rep.bin")), std::string(1000, 'Q'));
    EXPECT_EQ(minilzo_decompressFile(t.file("packed/rep.lzo").c_str(), t.file("other/x.bin").c_str()), 1000u);
    EXPECT_EQ(slurp(t.file("other/x.bin")), std::string(1000, 'Q'));
}

TEST(CoreLzo, StoredNameCannotLeaveTheFolder) {
    TempDir t;
    spit(t.file("a.bin"), std::string(1000, 'Z'));
    ASSERT_GT(minilzo_compressFile(t.file("a.bin").c_str(), t.file("in/a.lzo").c_str()), 0u);
    struct Case {
        const char* stored;
        const char* landsAs;   // inside "in/", or null when refused
    };
    // The part after the last slash or backslash is what counts as the name; an empty name or ".."
    // is refused.
    const Case kCases[] = {
        {"../escape.bin", "escape.bin"},
        {"/tmp/abs.bin", "abs.bin"},
        {"..", nullptr},
        {"dir\\win.bin", "win.bin"},
        {"", nullptr},
    };
    std::string f = slurp(t.file("in/a.lzo"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stored);
        std::string g = f;
        // The whole 32-byte field is cleared first because the copy below brings no terminator:
        // ".." over "a.bin" would otherwise read as "..bin".
        std::memset(g.data() + 260, 0, 32);
        std::memcpy(g.data() + 260, c.stored, strlen(c.stored));
        spit(t.file("in/evil.lzo"), g);
        const uint32_t n = minilzo_decompressFile(t.file("in/evil.lzo").c_str(), nullptr);
        if (c.landsAs) {
            EXPECT_EQ(n, 1000u);
            EXPECT_TRUE(fs::exists(t.file(std::string("in/") + c.landsAs)));
        } else {
            EXPECT_EQ(n, 0u);
        }
    }
    // Followed literally from in/, "../escape.bin" would land here.
    EXPECT_FALSE(fs::exists(t.file("escape.bin")));
    // Something else on the host may own a file of this name, so it counts against the helper only
    // if it holds this test's 1000 Z bytes.
    EXPECT_FALSE(fs::exists("/tmp/abs.bin") && fs::file_size("/tmp/abs.bin") == 1000 &&
                 slurp("/tmp/abs.bin") == std::string(1000, 'Z'));
}

TEST(CoreLzo, Refusals) {
    TempDir t;
    // 33 characters of path.
    std::string longPath = t.path + "/";
    // The folder takes 15 characters and the slash one more, so 17 are padded on to reach 33.
    longPath += std::string(33 - longPath.size(), 'n');
    ASSERT_EQ(longPath.size(), 33u);
    EXPECT_EQ(minilzo_compressFile(longPath.c_str(), t.file("x.lzo").c_str()), 0u);   // need not even exist
    EXPECT_EQ(minilzo_compressFile(t.file("missing").c_str(), t.file("x.lzo").c_str()), 0u);

    spit(t.file("d.txt"), textPattern(5000));
    ASSERT_GT(minilzo_compressFile(t.file("d.txt").c_str(), t.file("d.lzo").c_str()), 0u);
    std::string f = slurp(t.file("d.lzo"));
    // One flipped bit in the payload breaks the checksum stored at 302 while the stored sizes
    // still agree with the file.
    f[336 + 10] ^= 0x40;
    spit(t.file("bad.lzo"), f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(minilzo_decompressFile(t.file("bad.lzo").c_str(), t.file("bad.out").c_str()), 0u);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("minilzo_decompressFile:Current LZO CRC="), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(t.file("bad.out")));

    f = slurp(t.file("d.lzo"));
    // With the last byte cut off, the stored payload size plus 336 no longer equals the file size.
    spit(t.file("short.lzo"), f.substr(0, f.size() - 1));
    EXPECT_EQ(minilzo_decompressFile(t.file("short.lzo").c_str(), t.file("short.out").c_str()), 0u);
    EXPECT_EQ(minilzo_decompressFile(t.file("nothere.lzo").c_str(), t.file("n.out").c_str()), 0u);
}

TEST(CoreLzo, BlockHelpersAndSelfTest) {
    const std::string in = textPattern(4096);
    // Room for LZO's worst case, where incompressible input grows: 4096 + 256 + 67 = 4419 bytes.
    std::string out(in.size() + in.size() / 16 + 67, '\0');
    uint32_t outLen = 0;
    ASSERT_EQ(minilzo_compress(reinterpret_cast<const uint8_t*>(in.data()), 4096,
                               reinterpret_cast<uint8_t*>(out.data()), &outLen), 0);
    std::string back(4096, '\0');
    uint32_t len = 4096;
    ASSERT_EQ(minilzo_decompress(reinterpret_cast<const uint8_t*>(out.data()), outLen,
                                 reinterpret_cast<uint8_t*>(back.data()), &len), 0);
    EXPECT_EQ(back, in);
    // Plain text is not a valid compressed stream. This call may write into back, so the
    // comparison above has to come first.
    EXPECT_EQ(minilzo_decompress(reinterpret_cast<const uint8_t*>(in.data()), 100,
                                 reinterpret_cast<uint8_t*>(back.data()), &len), 1);
    const uint8_t one = 7;
    uint8_t small[80];
    EXPECT_EQ(minilzo_compress(&one, 1, small, &outLen), -1);   // not smaller than its input

    testing::internal::CaptureStdout();
    EXPECT_EQ(testLZO(0), 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("LZO real-time data compression library (v"), std::string::npos);
    EXPECT_NE(said.find("Compressed 131072 bytes into "), std::string::npos);
    EXPECT_NE(said.find("\nsimple compression/decompresion test passed.\n"), std::string::npos);
}

namespace {
class CoreFilesOnVolumeTest : public vxtest::KernelTest {};
}  // namespace

// The same helpers on firmware paths of the SD-card volume.
TEST_F(CoreFilesOnVolumeTest, CrcFileAndLzoOnTheCard) {
    TempDir host;
    runTask(100, [&] {
        // Maps the volume onto the host folder, so the same files can be reached by firmware path
        // and, for checking, by host path.
        ASSERT_EQ(vxIoMountVolume("/sd0:0", host.path.c_str()), 0);
        ASSERT_EQ(mkdir("/sd0:0/Config", 0777), 0);
        crcFile w;
        const std::string text = "42 starts with digits. " + textPattern(3000);
        ASSERT_GT(w.Write(text.data(), static_cast<uint32_t>(text.size()), "/sd0:0/Config/dec.cfg"), 0u);
        crcFile r;
        ASSERT_NE(r.Read("/sd0:0/Config/dec.cfg"), nullptr) << r.GetError(nullptr);
        uint32_t len = 0;
        const char* got = r.GetData(&len);
        EXPECT_EQ(std::string(got, len), text);
        int ok = 0;
        // The raw bytes on disk are the reference from here on, so the checks hold whatever
        // crcFile stores around the text.
        const std::string onHost = slurp(host.file("Config/dec.cfg"));
        EXPECT_EQ(CalculateFileCRC16("/sd0:0/Config/dec.cfg", &ok),
                  CalculateCRC16(onHost.data(), static_cast<uint32_t>(onHost.size())));
        EXPECT_EQ(ok, 1);

        ASSERT_GT(minilzo_compressFile("/sd0:0/Config/dec.cfg", "/sd0:0/Lzo/new/dec.lzo"), 0u);
        EXPECT_TRUE(fs::exists(host.file("Lzo/new/dec.lzo")));
        // The restored file is dec.cfg beside the archive, so the original in Config is not what
        // the next check reads.
        EXPECT_EQ(minilzo_decompressFile("/sd0:0/Lzo/new/dec.lzo", nullptr), onHost.size());
        EXPECT_EQ(slurp(host.file("Lzo/new/dec.cfg")), onHost);
    });
}
