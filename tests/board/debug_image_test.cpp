// The debug image dump: the BMP's layout (sizes, the cut width, rows bottom-up, the
// grey palette), the size limit, pieces of the file, and the same file sent to the
// diagnostic host's network drive (pyftpdlib).
#include "vx_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <vx/io.h>

#include "board/debug_image.h"
#include "board/net_drive.h"
#include "../runtime/core_console.h"
#include "ftp_peer.h"
#include "net/net.h"

namespace {

namespace fs = std::filesystem;

// Checks the BMP files made from raw grey images. The fixture mounts a temporary host folder as
// /sd0:0, so a file written through the target's I/O can be read back directly with readHost. The
// first test proves the layout byte by byte, and the network test then uses such a local file as
// its reference for what the FTP server received.
std::string readHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each char goes through uint8_t first; where char is signed, bytes from 0x80 up would otherwise
// extend their sign into the higher bytes.
uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Grey values change along both axes and wrap at 256, so swapped rows or shifted columns show up
// in a comparison. Rows follow one another without padding.
std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(x * 5 + y * 3);
    return p;
}

class DebugImageTest : public vxtest::KernelTest {
protected:
    fs::path root_ = [] {
        char tmpl[] = "/tmp/dbgimgXXXXXX";
        return fs::path(mkdtemp(tmpl));
    }();

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        fs::create_directories(root_ / "sd0");
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str(), 64ull << 20), 0);
    }
    // The kernel side is shut down first and the folder is deleted last, because the mounted
    // volume keeps its files there.
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
        netReset();
        fs::remove_all(root_);
    }
};

TEST_F(DebugImageTest, TheFileIsAGreyBmpWithRowsBottomUpAndTheWidthCutToFour) {
    runTask(100, [&] {
        // BMP rows take a multiple of four bytes. 754 is not one, so each row loses its last two
        // pixels and becomes 752; the source rows are still 754 apart, which is why the pixel
        // check uses both widths.
        const uint32_t w = 754, h = 480;
        std::vector<uint8_t> px = picture(w, h);
        ASSERT_EQ(GetImgandWrite("/sd0:0/dump.bmp", px.data(), w, h), 0);
        std::string f = readHost(root_ / "sd0" / "dump.bmp");
        // 1078 is the offset of the pixels: 14 bytes of file header, 40 of image header and 256
        // palette entries of 4 bytes.
        ASSERT_EQ(f.size(), 752u * 480 + 1078);
        EXPECT_EQ(f.substr(0, 2), "BM");
        EXPECT_EQ(le32(f, 2), f.size());
        EXPECT_EQ(le32(f, 10), 1078u);
        EXPECT_EQ(le32(f, 14), 40u);
        EXPECT_EQ(le32(f, 18), 752u);
        EXPECT_EQ(le32(f, 22), 480u);
        EXPECT_EQ(uint8_t(f[26]) | uint8_t(f[27]) << 8, 1);
        EXPECT_EQ(uint8_t(f[28]) | uint8_t(f[29]) << 8, 8);
        for (int i = 0; i < 256; ++i) {
            // Blue, green and red are equal in each entry and the fourth byte is zero, so a pixel
            // value is directly its grey level.
            std::string entry = f.substr(54 + 4 * i, 4);
            ASSERT_EQ(entry, (std::string{char(i), char(i), char(i), '\0'})) << i;
        }
        // The first row of the file is the image's last.
        for (uint32_t y : {0u, 1u, 479u})
            for (uint32_t x : {0u, 1u, 751u})
                EXPECT_EQ(uint8_t(f[1078 + (h - 1 - y) * 752 + x]), px[y * w + x]) << x << "," << y;

        // Any piece of the file is the same piece of the whole.
        std::mt19937 g(7);
        GetImgSize(w, h);
        for (int k = 0; k < 50; ++k) {
            // Start and length are random but repeat from run to run through the fixed seed. With
            // up to 3000 bytes a piece can cross from the headers into the pixels or run past the
            // end.
            uint32_t at = g() % f.size(), n = 1 + g() % 3000;
            std::string piece(n, '\0');
            ReadImg(at, reinterpret_cast<uint8_t*>(piece.data()), n, px.data(), w, h);
            std::string want = f.substr(at, n);
            want.resize(n, '\0');   // past the end: zeros
            ASSERT_EQ(piece, want) << at << "+" << n;
        }
    });
}

TEST_F(DebugImageTest, TheLargestSensorImageFitsAndALargerOneIsRefused) {
    ConsoleCapture console;
    runTask(100, [&] {
        // One row more than the largest accepted image, so the same buffer also serves the refused
        // call without being read past its end.
        std::vector<uint8_t> px(2592u * 1945u, 0x40);
        ASSERT_EQ(GetImgandWrite("/sd0:0/max.bmp", px.data(), 2592, 1944), 0);
        // 2592 * 1944 + 1078 = 5039926.
        EXPECT_EQ(fs::file_size(root_ / "sd0" / "max.bmp"), 5039926u);
        EXPECT_TRUE(console.waitFor("File Size=5039926\r\nGenerating File ...", 2000));
        EXPECT_EQ(GetImgandWrite("/sd0:0/big.bmp", px.data(), 2592, 1945), -1);
        EXPECT_TRUE(console.waitFor("File Too Large   FAIL\r\n", 2000));
        // The refusal must come before the file is created, so that no empty file stays behind.
        EXPECT_FALSE(fs::exists(root_ / "sd0" / "big.bmp"));
    });
}

TEST_F(DebugImageTest, ImagesGoToTheDiagnosticHostsNetworkDrive) {
    imgtest::FtpPeer ftp("diag", "Dg#pass-1");
    ASSERT_TRUE(ftp.start());
    const fs::path host = ftp.root();
    ConsoleCapture console;
    runTask(100, [&] {
        NetDriveAccountSet("diag", "Dg#pass-1", 0);
        const uint32_t w = 320, h = 240;
        std::vector<uint8_t> px = picture(w, h);
        // No host given and none connected: nothing to send to.
        EXPECT_EQ(GetImgandTransferToFTP("focus", 3, px.data(), w, h, nullptr), -1);
        // The server's port is known only once it runs, so it is added to the host address.
        std::string address = "127.0.0.1:" + std::to_string(ftp.port());
        ASSERT_EQ(GetImgandTransferToFTP("focus", 3, px.data(), w, h, address.c_str()), 0);
        EXPECT_TRUE(console.waitFor("\r\n------ Send Image -------\r\nFile Size=77878\r\nGenerating File ...Sending to PC "
                                    "......DONE \r\n\r\n",
                                    2000))
            << console.text();
        ASSERT_EQ(GetImgandWrite("/sd0:0/ref.bmp", px.data(), w, h), 0);
        // The remote name is built from the number, the name and the size. The content must equal
        // the locally written file byte for byte, 320 * 240 + 1078 = 77878 bytes.
        EXPECT_EQ(readHost(host / "Img3_focus_320x240.bmp"), readHost(root_ / "sd0" / "ref.bmp"));

        // Into a folder of the host, on the drive already connected.
        fs::create_directories(host / "shots");
        // A null host failed at the start of this test; now it works because the earlier transfer
        // left the drive connected. This call adds just the size to the given name, with no prefix
        // or number.
        ASSERT_EQ(TransferImageViaFTP("shots", "line", nullptr, px.data(), w, h), 0);
        EXPECT_EQ(readHost(host / "shots" / "line_320x240.bmp"), readHost(root_ / "sd0" / "ref.bmp"));
    });
}

}  // namespace
