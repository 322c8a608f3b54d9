// Test images from the card (8-bit BMP, PNG) decoded in place of live captures: the
// engine reads the test picture, the live image shows it (cut or filled with black),
// the report ends on the live image. BMP headers that do not fit their file are
// refused. The images are made here, the PNG by libpng's own writer.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "reader/test_images.h"
#include <vx/shell.h>
#include "settings/ram_para.h"

using namespace decodetest;
namespace fs = std::filesystem;

namespace {

// The value is (7x + 13y) mod 256, so pixel (20, 10) is 140 + 130 = 270, stored as 14. Neighbours
// in a row differ by 7 and rows by 13, so a picture shifted by a column or a row does not match.
// Every expected pixel of a decoded test picture comes from here.
uint8_t pixelAt(int x, int y) { return static_cast<uint8_t>((x * 7 + y * 13) & 0xFF); }

// Stores v with its lowest byte first, as BMP headers need: 0x00100000 becomes 00 00 10 00. The
// string is overwritten, not grown, so at + 3 must lie inside it.
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

// An 8-bit BMP with a grey palette, rows bottom-up, each padded to 4 bytes.
std::string makeBmp(int width, int height) {
    // Rounds the row up to a multiple of four: 100 stays 100, while 101 becomes 104 and gains
    // three padding bytes.
    uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
    // The pixels start after 54 header bytes and 256 palette entries of four bytes, at 1078.
    uint32_t offset = 54 + 1024;
    std::string s(offset + stride * height, '\0');
    s[0] = 'B';
    s[1] = 'M';
    put32(s, 2, static_cast<uint32_t>(s.size()));
    put32(s, 10, offset);
    put32(s, 14, 40);
    put32(s, 18, static_cast<uint32_t>(width));
    put32(s, 22, static_cast<uint32_t>(height));
    s[26] = 1;
    s[28] = 8;
    // Entry i is the grey (i, i, i), so a stored index and the grey value it decodes to are the
    // same number. The fourth byte of each entry keeps the 0 from the string's fill.
    for (int i = 0; i < 256; i++) s[54 + 4 * i] = s[55 + 4 * i] = s[56 + 4 * i] = static_cast<char>(i);
    // Row 0 is the top of the picture and goes last in the file: with 50 rows it starts at offset
    // + 49 * stride.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) s[offset + (height - 1 - y) * stride + x] = static_cast<char>(pixelAt(x, y));
    // The filler is not zero, so a reader that takes padding for pixels fails the comparison. When
    // the width is a multiple of four the loop does not run.
    for (uint32_t p = 0; p < stride - width; p++)
        for (int y = 0; y < height; y++) s[offset + y * stride + width + p] = '\x55';   // padding
    return s;
}

class TestImagesTest : public DecodeTest {
protected:
    FakeEngine engine_;

    void SetUp() override {
        DecodeTest::SetUp();
        // The settings and the mode are globals that outlive the fixture, so each test starts by
        // putting them back to known values.
        memset(&gRamPara, 0, sizeof gRamPara);
        gbIPMode = IPMODE_NORMAL;
    }
    void TearDown() override {
        // The picture is dropped in a task while the base fixture is still up, and the capture
        // flag is cleared with it. Otherwise a test that ends with a picture loaded would pass it
        // on to the next one.
        runTask(100, [] { unLoadImage(); });
        gCaptureLoadImage = 0;
        DecodeTest::TearDown();
    }

    // Writes on the host under root_/sd0 and returns the name by which the reader opens the same
    // file. The temporary stream closes at the end of its statement, so the bytes are in the file
    // before the path is handed out.
    std::string cardFile(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ / "sd0" / name, std::ios::binary) << bytes;
        return "/sd0:0/" + name;
    }

    std::string makePng(const std::string& name, int width, int height) {
        std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) grey[static_cast<size_t>(y) * width + x] = pixelAt(x, y);
        png_image image;
        // libpng expects the control structure zeroed before its version and size are set.
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(width);
        image.height = static_cast<png_uint_32>(height);
        image.format = PNG_FORMAT_GRAY;
        std::string host = (root_ / "sd0" / name).string();
        // The row stride 0 tells libpng that the rows lie packed, one byte per pixel. A failed
        // write is recorded as a test failure, but the path is still returned.
        EXPECT_TRUE(png_image_write_to_file(&image, host.c_str(), 0, grey.data(), 0, nullptr));
        return "/sd0:0/" + name;
    }

    // The size is asserted before the pixels are indexed, so a wrong size ends the helper early.
    // An ASSERT leaves only this helper; the calling test goes on.
    static void expectTestPicture(const stImageInfo& r, int width, int height) {
        ASSERT_EQ(r.cols, width);
        ASSERT_EQ(r.rows, height);
        EXPECT_EQ(r.decodeWin[2], width);
        EXPECT_EQ(r.decodeWin[3], height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                ASSERT_EQ(r.pixels[static_cast<size_t>(y) * width + x], pixelAt(x, y)) << x << "," << y;
    }
};

TEST_F(TestImagesTest, BmpRowsAreReadBottomUpWithoutTheirPadding) {
    const int kWidths[] = {100, 101};
    run([&] {
        for (int w : kWidths) {
            SCOPED_TRACE(w);
            // On the second pass the first picture is still loaded, so this also covers replacing
            // one picture by another.
            ASSERT_EQ(loadImage(cardFile("t.bmp", makeBmp(w, 50)).c_str()), 1);
            EXPECT_EQ(gImageLoaded, 1);
            expectTestPicture(gLoadImage, w, 50);
        }
    });
}

// Each case spoils one header field of a valid 100 by 50 file of 1078 + 5000 = 6078 bytes. Height
// 51 would need 6178 bytes, and 0xFFFFFFCE is -50 as a signed number.
TEST_F(TestImagesTest, BmpHeaderThatDoesNotFitItsFileIsRefused) {
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Case kCases[] = {
        {"taller than the file", 22, 51},
        {"zero width", 18, 0},
        {"negative height", 22, 0xFFFFFFCEu},
        {"pixel offset past the end", 10, 0x00100000u},
        {"pixel offset inside the header", 10, 20},
        {"huge width", 18, 0x7FFFFFFFu},
    };
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // The file is built afresh for each case, so exactly one field is wrong at a time.
            std::string bmp = makeBmp(100, 50);
            put32(bmp, c.at, c.value);
            EXPECT_EQ(loadImage(cardFile("bad.bmp", bmp).c_str()), 0);
            EXPECT_EQ(gImageLoaded, 0);
            // A refusal must leave no pixel buffer in the global record, besides leaving the
            // loaded flag at 0.
            EXPECT_EQ(gLoadImage.pixels, nullptr);
        }
        // a file that is neither kind
        EXPECT_EQ(loadImage(cardFile("x.txt", std::string(80, 'x')).c_str()), 0);
        EXPECT_EQ(loadImage("/sd0:0/missing.bmp"), 0);
    });
}

// A test image is only read: one the reader may not write (a write-protected card or
// file) loads all the same.
TEST_F(TestImagesTest, AReadOnlyImageLoads) {
    run([&] {
        std::string path = cardFile("ro.bmp", makeBmp(64, 32));
        fs::path host = root_ / "sd0" / "ro.bmp";
        fs::permissions(host, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Root may write any file: the load runs as a user that may only read it.
        bool dropped = false;
        if (geteuid() == 0) {
            // The unprivileged user needs read and search rights on both folders above the file,
            // or the load would fail on the path and say nothing about the file's own mode.
            fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
            fs::permissions(root_ / "sd0", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
            // Only the effective user changes, so the process can become root again below.
            ASSERT_EQ(seteuid(65534), 0);
            dropped = true;
        }
        // The result is kept and asserted only after root is restored. A failing ASSERT here would
        // leave the lambda with the process, and so the teardown, still running as the other user.
        int loaded = loadImage(path.c_str());
        if (dropped) {
            ASSERT_EQ(seteuid(0), 0);
        }
        ASSERT_EQ(loaded, 1);
        expectTestPicture(gLoadImage, 64, 32);
    });
}

TEST_F(TestImagesTest, ShellCommandsLoadAndDiscard) {
    run([&] {
        ASSERT_EQ(DecodeShellRegister(), 0);
        std::string path = cardFile("t.bmp", makeBmp(20, 10));
        std::string out;
        // The return value 0 is the shell's own status; what loadImage returned has to be read
        // from the printed text. The path goes in quotes as a string argument.
        ASSERT_EQ(vxShellExecute(("loadImage \"" + path + "\"").c_str(), &out), 0);
        EXPECT_NE(out.find("value = 1 = 0x1"), std::string::npos) << out;
        EXPECT_EQ(gImageLoaded, 1);
        ASSERT_EQ(vxShellExecute("unLoadImage", &out), 0);
        EXPECT_EQ(gImageLoaded, 0);
    });
}

TEST_F(TestImagesTest, PngIsConvertedToGrey) {
    run([&] {
        // The PNG is written as 8-bit grey, so the loaded values must equal the source exactly,
        // with no rounding allowed.
        ASSERT_EQ(loadImage(makePng("t.png", 64, 40).c_str()), 1);
        expectTestPicture(gLoadImage, 64, 40);
    });
}

// A test image smaller than the frames: the engine decodes the test picture whole, the
// live image shows it with black around it, and the report ends on the live image.
TEST_F(TestImagesTest, LoadedImageIsDecodedInPlaceOfTheCapture) {
    struct Case {
        const char* what;
        bool png;
        int width, height;
    };
    // The first picture fits inside the 80 by 60 frame and leaves a border; the second is larger
    // both ways and loses its right and bottom parts.
    const Case kCases[] = {{"png smaller", true, 40, 30}, {"bmp larger", false, 120, 90}};
    run([&] {
        startImageTask(&engine_);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            std::string path = c.png ? makePng("t.png", c.width, c.height) : cardFile("t.bmp", makeBmp(c.width, c.height));
            ASSERT_EQ(loadImage(path.c_str()), 1);
            // The engine serves both cases, so its record is emptied for the count of one decode
            // to belong to this pass.
            engine_.decodes.clear();
            // The fill 0xEE differs from black, which exposes border pixels that were never
            // cleared.
            std::vector<uint8_t> live(80 * 60, 0xEE);
            stImageInfo frame{};
            frame.pixels = live.data();
            frame.cols = 80;
            frame.rows = 60;
            frame.decodeWin[2] = 80;
            frame.decodeWin[3] = 60;
            frame.imageId = 0x99;
            frame.readCycleId = GetReadCycleId();
            frame.dbIndex = 10;
            handOver(&frame);
            stImageInfo* done = nullptr;
            ASSERT_TRUE(waitFor([&] { return (done = processedImage()) != nullptr; }));
            EXPECT_EQ(done, &frame);
            ASSERT_EQ(engine_.decodes.size(), 1u);
            EXPECT_EQ(engine_.lastPixels, gLoadImage.pixels);
            EXPECT_EQ(engine_.decodes[0].width, c.width);
            EXPECT_EQ(engine_.decodes[0].height, c.height);
            // A stride equal to the width means the loaded picture is stored without row padding.
            EXPECT_EQ(engine_.decodes[0].stride, c.width);
            EXPECT_EQ(engine_.preProcessCalls, 0);   // no pre-processing of a test picture
            for (int y = 0; y < 60; y++)
                for (int x = 0; x < 80; x++) {
                    // With the 40 by 30 picture, pixel (39, 29) is 273 + 377 = 650, stored as 138,
                    // and (40, 29) is already 0.
                    uint8_t want = x < c.width && y < c.height ? pixelAt(x, y) : 0;
                    ASSERT_EQ(live[static_cast<size_t>(y) * 80 + x], want) << x << "," << y;
                }
            ASSERT_NE(frame.report, nullptr);
            // Searching backwards from position 0 can match only at the start of the report. The
            // uid is that of the live frame, while the columns are those of the test picture.
            EXPECT_EQ(std::string(frame.report).rfind("<ipReport uid=\"0x00000099\" columns=\"" +
                                                          std::to_string(c.width) + "\"",
                                                      0),
                      0u);
            EXPECT_EQ(gLoadImage.report, nullptr);
            // The report belongs to the live frame once it is processed, and the test releases it;
            // gLoadImage keeps no pointer to it.
            free(frame.report);
        }
    });
}

TEST_F(TestImagesTest, CaptureModeKeepsTheNextLiveImageAsTheTestImage) {
    run([&] {
        startImageTask(&engine_);
        // A null path is not an error: the call succeeds before there is any picture.
        EXPECT_EQ(loadImage(nullptr), 1);
        std::vector<uint8_t> first(32 * 16), second(32 * 16, 0x11);
        // A ramp against a uniform 0x11 makes the two captures differ, so the final equality can
        // only come from the first one being shown again.
        for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<uint8_t>(i);
        stImageInfo a{}, b{};
        for (auto [r, p] : {std::pair{&a, &first}, std::pair{&b, &second}}) {
            r->pixels = p->data();
            r->cols = 32;
            r->rows = 16;
            r->decodeWin[2] = 32;
            r->decodeWin[3] = 16;
            r->readCycleId = GetReadCycleId();
            r->dbIndex = 10;
        }
        a.imageId = 1;
        b.imageId = 2;
        handOver(&a);
        // The first capture has to be through before the second is handed over, since it is the
        // one that becomes the test image.
        ASSERT_TRUE(waitFor([] { return processedImage() != nullptr; }));
        EXPECT_EQ(gImageLoaded, 1);
        handOver(&b);
        ASSERT_TRUE(waitFor([] { return processedImage() != nullptr; }));
        EXPECT_EQ(second, first);   // the second capture shows the first picture
        free(a.report);
        free(b.report);
    });
}

TEST_F(TestImagesTest, ItoaWritesEveryRadix) {
    struct Case {
        int32_t value;
        int radix;
        const char* text;
    };
    // Only radix 10 writes a sign; in radix 16, -1 is written as its 32-bit pattern. Radixes 1 and
    // 17 give an empty string.
    const Case kCases[] = {{0, 10, "0"},          {-42, 10, "-42"},  {255, 16, "ff"},
                           {5, 2, "101"},         {-1, 16, "ffffffff"}, {7, 17, ""},
                           {7, 1, ""},            {2147483647, 10, "2147483647"}};
    for (const Case& c : kCases) {
        char buffer[40];
        EXPECT_STREQ(_itoa(c.value, buffer, c.radix), c.text) << c.value << " radix " << c.radix;
    }
}

TEST_F(TestImagesTest, DumpWritesTheImageRecordAndTheEngineState) {
    run([&] {
        installFakeEngine(&engine_);
        std::vector<uint8_t> pixels(16 * 8, 0x7F);
        stImageInfo r{};
        r.pixels = pixels.data();
        r.cols = 16;
        r.rows = 8;
        r.imageId = 5;
        gImageInfo = &r;
        gZQReport = "<ipReport/>";
        testing::internal::CaptureStdout();
        decoderDump();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("\r\n ImageID=5"), std::string::npos);
        EXPECT_EQ(out.find("*strIPReport="), std::string::npos);   // no report on the record
        EXPECT_NE(out.find("\r\n\r\ngZQReport:\r\n<ipReport/>\r\n"), std::string::npos);
        EXPECT_NE(out.find(std::string(78, '-') + "\r\n\r\nfake engine state"), std::string::npos);
        struct stat st;
        EXPECT_EQ(stat("/zqDump/img.bmp", &st), 0);
        // Header, palette and pixels make 54 + 1024 + 128 = 1206 bytes; a width of 16 needs no row
        // padding.
        EXPECT_EQ(st.st_size, 54 + 1024 + 16 * 8);
        // The global points at a local record, so it is cleared before that record goes out of
        // scope.
        gImageInfo = nullptr;
    });
}

}  // namespace
