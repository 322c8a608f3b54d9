// Image transfers by YMODEM over the main serial port, with lrzsz as the host's program:
// <uy,path> of a virtual image path sends the image the path names (rb receives a file
// that djpeg, tiffinfo and exiftool accept), and <dy,name.bmp> with sb stores the host's
// BMP in the frame pool, from where the host can fetch it again; a BMP the reader cannot
// use is refused. The oldest processed image also goes to the diagnostic host's network
// drive from the shell (TranferDyImg).
#include "ftp_peer.h"
#include "host_client.h"
#include "reader_host_fixture.h"
#include "ymodem_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using systest::Lrzsz;
using systest::Relay;

namespace {

constexpr char kAck = 0x06, kNak = 0x15;
constexpr int kTransferMs = 60000;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; its exit code and what it printed (both streams).
int run(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// An 8-bit grey BMP of a pattern, rows bottom-up, with `bits` in its header.
std::string greyBmp(uint32_t w, uint32_t h, uint16_t bits = 8) {
    std::string s = "BM";
    le(s, w * h + 1078, 4);
    le(s, 0, 4);
    le(s, 1078, 4);
    le(s, 40, 4);
    le(s, w, 4);
    le(s, h, 4);
    le(s, 1, 2);
    le(s, bits, 2);
    s.append(24, '\0');
    for (int i = 0; i < 256; ++i) s += std::string{char(i), char(i), char(i), '\0'};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) s.push_back(static_cast<char>((x * 3 + y * 7) & 0xFF));
    return s;
}

class ImageTransferTest : public systest::ReaderHostTest {
protected:
    systest::TempDir hostDir;
    int line = -1;

    void SetUp() override {
        if (!systest::haveLrzsz()) GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps)";
        ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, systest::kSerialTrigger));
        line = systest::openMainSerialPort(*reader);
        ASSERT_GE(line, 0);
    }
    void TearDown() override {
        if (line >= 0) ::close(line);
        ReaderHostTest::TearDown();
    }

    // <uy,path> and rb in a fresh folder: the file it received ("" when none).
    fs::path upload(const std::string& path) {
        static int n = 0;
        fs::path folder = fs::path(hostDir.path()) / ("rb" + std::to_string(++n));
        fs::create_directories(folder);
        EXPECT_TRUE(systest::sendAll(line, "<uy," + path + ">"));
        Lrzsz rb = Lrzsz::receive(systest::serialPortPath(*reader), folder.string());
        EXPECT_EQ(rb.wait(kTransferMs), 0) << path << console();
        // rb drops its answer to the closing header as it exits; the reader ends the
        // batch after 2 s of silence, and a command sent before that is taken as line
        // noise of the transfer.
        systest::drain(line, 3000);
        for (const auto& e : fs::directory_iterator(folder)) return e.path();
        return {};
    }

    // <dy,name> and sb of the bytes through a relay; the reader's last word after the
    // exchange (ACK or NAK), 0 when none came.
    char download(const std::string& name, const std::string& bytes) {
        std::string file = hostDir.path() + "/host.bmp";
        std::ofstream(file, std::ios::binary) << bytes;
        Relay relay(line, [](std::string&, size_t) { return true; });
        EXPECT_TRUE(systest::sendAll(line, "<dy," + name + ">"));
        Lrzsz sb = Lrzsz::send(relay.ttyPath(), file);
        EXPECT_EQ(sb.wait(kTransferMs), 0) << console();
        // After the last "C" (the request for the closing header): its ACK, then the
        // verdict.
        auto deadline = systest::Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string got = relay.fromReader();
            size_t c = got.rfind('C');
            if (c != std::string::npos && got.size() >= c + 3) return got[c + 2];
            if (systest::Clock::now() >= deadline) return 0;
            usleep(20000);
        }
    }

    void goodRead() {
        std::string got = triggeredRead("DM-2026-TEST\r\n", 8000);
        ASSERT_NE(got.find("DM-2026-TEST\r\n"), std::string::npos) << got << console();
    }
};

TEST_F(ImageTransferTest, UploadsSendTheImageTheirPathNamesInItsFormat) {
    ASSERT_NO_FATAL_FAILURE(goodRead());
    struct Case {
        const char* path;
        const char* file;     // the name rb writes
        const char* check;    // a command that accepts the file (%s), exit 0
        const char* width;    // what exiftool reads
        const char* height;
    };
    const Case kCases[] = {
        {"/good/1280x960.jpg", "1280x960.jpg", "djpeg -outfile /dev/null %s && exiftool -s -s -s -Make %s | grep -q .",
         "1280", "960"},
        {"/good/320x240_q50.jpg", "320x240_q50.jpg", "djpeg -outfile /dev/null %s", "320", "240"},
        {"/good/320x240.tif", "320x240.tif", "tiffinfo -D %s", "320", "240"},
        {"/0/160x120.bmp", "160x120.bmp", "cjpeg -outfile /dev/null %s", "160", "120"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        fs::path got = upload(c.path);
        ASSERT_EQ(got.filename(), c.file) << console();
        char command[512];
        std::snprintf(command, sizeof command, c.check, got.c_str(), got.c_str());
        std::string out;
        EXPECT_EQ(run(command, &out), 0) << out;
        ASSERT_EQ(run("exiftool -s -s -s -ImageWidth -ImageHeight " + got.string(), &out), 0) << out;
        EXPECT_EQ(out, std::string(c.width) + "\n" + c.height + "\n");
    }
}

TEST_F(ImageTransferTest, UploadOfAnImageThatIsNotThereSendsNothing) {
    ASSERT_TRUE(systest::sendAll(line, "<uy,/saved/640x480.img>"));
    // No transfer starts: the line stays quiet.
    EXPECT_EQ(systest::drain(line, 1500, 4000), "");
    // The line serves transfers again.
    ASSERT_NO_FATAL_FAILURE(goodRead());
    EXPECT_FALSE(upload("/good/80x60.bmp").empty());
}

TEST_F(ImageTransferTest, DownloadedBmpLandsInTheFramePoolAndComesBackByteForByte) {
    const std::string bmp = greyBmp(640, 480);
    ASSERT_EQ(download("640x480.bmp", bmp), kAck) << console();
    // The image is a processed image of the frame pool, waiting as captured ("pending").
    fs::path back = upload("/pending/640x480.bmp");
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(readFile(back) == bmp, true) << "the image came back changed";
    std::string out;
    EXPECT_EQ(run("exiftool -s -s -s -ImageWidth -ImageHeight -BitDepth " + back.string(), &out), 0);
    EXPECT_EQ(out, "640\n480\n8\n");
}

TEST_F(ImageTransferTest, BmpTheReaderCannotUseIsRefusedAndNothingIsKept) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case kCases[] = {
        {"width not a multiple of 8", greyBmp(644, 480)},
        {"24 bits per pixel", greyBmp(640, 480, 24)},
        {"wider than the sensor", greyBmp(1288, 64)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(download("640x480.bmp", c.bytes), kNak) << console();
    }
    // Nothing waits in the frame pool: the upload finds no image and sends nothing.
    ASSERT_TRUE(systest::sendAll(line, "<uy,/pending/640x480.bmp>"));
    EXPECT_EQ(systest::drain(line, 1500, 4000), "");
    // A good one after them is taken.
    EXPECT_EQ(download("640x480.bmp", greyBmp(640, 480)), kAck) << console();
}

TEST_F(ImageTransferTest, TheShellSendsTheOldestProcessedImageToTheDiagnosticHost) {
    // The diagnostic host and the account the drive logs in with.
    imgtest::FtpPeer ftp("diag", "Dg#pass-1");
    ASSERT_TRUE(ftp.start());
    ASSERT_NO_FATAL_FAILURE(goodRead());
    std::string out = reader->shellPortCall("NetDriveAccountSet \"diag\", \"Dg#pass-1\", 0", 20000);
    ASSERT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
    std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    out = reader->shellPortCall("sysTffsConnect \"" + host + "\"", 20000);
    ASSERT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
    out = reader->shellPortCall("TranferDyImg 7", 60000);
    ASSERT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out << console();
    fs::path got = fs::path(ftp.root()) / "Img7_dyImg_1280x960.bmp";
    ASSERT_TRUE(fs::exists(got)) << console();
    std::string text;
    EXPECT_EQ(run("cjpeg -outfile /dev/null " + got.string(), &text), 0) << text;
    EXPECT_EQ(run("exiftool -s -s -s -ImageWidth -ImageHeight -BitDepth " + got.string(), &text), 0);
    EXPECT_EQ(text, "1280\n960\n8\n");
    EXPECT_NE(reader->console().find("------ Send Image -------"), std::string::npos);
    // The image stays in the reader: it can be fetched by YMODEM as well.
    EXPECT_FALSE(upload("/good/320x240.bmp").empty());
}

}  // namespace
