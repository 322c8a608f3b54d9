// The card's file tools between a small SD card volume and the diagnostic host's
// network drive (pyftpdlib): copies both ways, the memory test file, filling the card
// (left as found) and the card test task.
#include <gtest/gtest.h>

#include <taskLib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <vx/io.h>

#include "../runtime/core_console.h"
#include "board/flash_fs.h"
#include "board/net_drive.h"
#include "board/sd_tools.h"
#include "board_test_util.h"
#include "ftp_peer.h"
#include "net/net.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

// Runs each card tool inside a kernel task and judges it by its return code, the files it leaves
// and the text it prints. SetUp creates two directories: card_ is mounted as the volume /sd0:0,
// and host_ is the root of a local FTP server. The tools reach them through the mount and the FTP
// account, while the checks open the same files directly. A tool given a host address connects the
// network drive, and later calls pass nullptr to use that connection, so the order of calls within
// a test matters.
std::string readHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shifted term adds one every 512 bytes, so a swapped or repeated block shows up although i *
// 131 alone repeats every 256 bytes. With seed 1, byte 0 is 17, byte 1 is 148 and byte 512 is 18.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

class SdToolsTest : public vxtest::KernelTest {
protected:
    fs::path root_ = boardtest::scratchDir();
    // Built from root_, and host_ from ftp_, so the declaration order of these members has to
    // stay.
    fs::path card_ = root_ / "sd0";
    imgtest::FtpPeer ftp_{"diag", "Dg#pass-1"};
    fs::path host_ = ftp_.root();
    std::unique_ptr<ConsoleCapture> console_;
    std::string hostAddress_;

    void SetUp() override {
        fs::create_directories(card_);
        fs::create_directories(host_ / "SDREAD");
        ASSERT_TRUE(ftp_.start());
        // The port can only be asked for once the server has started.
        hostAddress_ = "127.0.0.1:" + std::to_string(ftp_.port());
        KernelTest::SetUp();
        console_ = std::make_unique<ConsoleCapture>();
        // The capacity is 4,194,304 bytes; the bounds in the filling test depend on it.
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str(), 4ull << 20), 0);
        NetDriveAccountSet("diag", "Dg#pass-1", 0);
    }
    // The scratch tree goes last, after the I/O reset, because the mounted volume lives inside it.
    void TearDown() override {
        console_.reset();
        KernelTest::TearDown();
        vxIoReset();
        netReset();
        ftp_.kill();
        fs::remove_all(root_);
    }
    std::string text() { return console_->text(); }
};

TEST_F(SdToolsTest, FilesGoBetweenTheCardAndTheHost) {
    const std::string kernel = bytes(300000, 1);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool opens it.
    std::ofstream(host_ / "app.vsf", std::ios::binary) << kernel;
    std::ofstream(card_ / "log.txt", std::ios::binary) << "card log";
    runTask(100, [&] {
        // The first call names the host; the others use the drive it connected.
        ASSERT_EQ(sysTestCodeBurn(hostAddress_.c_str(), "app.vsf"), 0);
        EXPECT_EQ(readHost(card_ / "app.vsf"), kernel);
        // Matched as one string, which also fixes the order of the progress lines.
        EXPECT_NE(text().find("FTP file found, Size = 300000\r\nStore@ /sd0:0/app.vsf\r\nSD File Started... Writing\r\n"
                              "Written= 300000 of 300000\r\nIt Worked! Bytes Written = 300000\r\n"),
                  std::string::npos)
            << text();
        uint32_t size = 0;
        ASSERT_EQ(SaveToSDCARDAnySize(nullptr, "app.vsf", "copy.vsf", &size), 0);
        EXPECT_EQ(size, 300000u);
        EXPECT_EQ(readHost(card_ / "copy.vsf"), kernel);
        EXPECT_NE(text().find("Writing File to SDCARD...\r\n........"), std::string::npos);
        EXPECT_NE(text().find("\r\nFile Save Complete!\r\n Size = 300000\r\n\r\n"), std::string::npos);
        ASSERT_EQ(GetandReturnFile(nullptr, "app.vsf"), 0);
        // The returned file lands in SDREAD, so the original in the host's root cannot satisfy
        // this check by itself.
        EXPECT_EQ(readHost(host_ / "SDREAD" / "app.vsf"), kernel);
        ASSERT_EQ(PutSDFileToFTP(nullptr, "log.txt"), 0);
        EXPECT_EQ(readHost(host_ / "SDREAD" / "log.txt"), "card log");
        EXPECT_NE(text().find("SDCARD file Size = 8\r\nByte Written To FTP = 8\r\nDONE\r\n"), std::string::npos);
        // A file that is not there.
        EXPECT_EQ(sysTestCodeBurn(nullptr, "none.vsf"), -1);
        EXPECT_NE(text().find("FTP File Open Issue?\r\n"), std::string::npos);
        EXPECT_EQ(PutSDFileToFTP(nullptr, "none.txt"), -1);
        // The bootloader from the drive: a file that is no bootloader is refused.
        EXPECT_EQ(GetandBurnBootcode(nullptr, nullptr), -1);
        EXPECT_NE(text().find(" Syntax like this... \r\n"), std::string::npos);
        EXPECT_NE(text().find("Make sure it is boot code, 2 meg max size!\r\n"), std::string::npos);
        EXPECT_EQ(GetandBurnBootcode(hostAddress_.c_str(), "app.vsf"), -1);
        EXPECT_NE(text().find("Flash Burn or file Failure :( \r\n"), std::string::npos);
    });
}

TEST_F(SdToolsTest, MemoryTestFileReadsBackAndGoesToTheHost) {
    runTask(100, [&] {
        EXPECT_EQ(TestmmcWithFile(nullptr), 0);
        EXPECT_EQ(fs::file_size(card_ / "Memtest"), 800768u);
        // Has to be checked between the two calls, since the second one creates this file.
        EXPECT_FALSE(fs::exists(host_ / "SDREAD" / "Memtest.bin"));
        EXPECT_EQ(TestmmcWithFile(hostAddress_.c_str()), 0);
        EXPECT_EQ(readHost(host_ / "SDREAD" / "Memtest.bin"), std::string(800768, '\xAA'));
        // The capture covers both runs, so this one check rules out a mismatch in either.
        EXPECT_EQ(text().find("File not same"), std::string::npos);
    });
}

TEST_F(SdToolsTest, FillingTheCardChecksEachCopyAndLeavesTheCardAsFound) {
    std::ofstream(host_ / "blk.bin", std::ios::binary) << bytes(500000, 2);
    runTask(100, [&] {
        uint64_t before = sysTffsFlashAvail();
        int good = FillUpSDCARDTest(hostAddress_.c_str(), "blk.bin");
        // Nine copies would need 4,500,000 bytes, more than the volume has, so eight is the
        // ceiling.
        EXPECT_GE(good, 6);   // a 4 MB card holds about seven
        EXPECT_LE(good, 8);
        EXPECT_NE(text().find("Space Used by this test is about "), std::string::npos);
        EXPECT_EQ(text().find("File Compare error"), std::string::npos);
        EXPECT_EQ(sysTffsFlashAvail(), before);
        // The body runs only for leftovers: an empty card passes, and otherwise each stray file is
        // named.
        for (const auto& e : fs::directory_iterator(card_)) ADD_FAILURE() << "left on the card: " << e.path();
    });
}

TEST_F(SdToolsTest, CardTestTaskWritesUntilFullChecksAndCleansUp) {
    runTask(40, [&] {   // above the test task, which starts only when this waits
        ASSERT_EQ(startSDCardTest(300000, 1, 2), 0);
        EXPECT_EQ(startSDCardTest(300000, 1, 2), -1);   // one at a time
        // The error count and the leftovers are judged only after the task has reported its end.
        ASSERT_TRUE(waitFor([] { return gSdTestRunning == 0; }, 60000));
        EXPECT_EQ(gSdTestErrors, 0);
        EXPECT_NE(text().find("tSDTest FileSize 300000 Number of Loops 2\n\r"), std::string::npos) << text();
        EXPECT_NE(text().find("tSDTest EXITED\n\r"), std::string::npos);
        EXPECT_EQ(text().find("read back wrong"), std::string::npos);
        for (const auto& e : fs::directory_iterator(card_)) ADD_FAILURE() << "left on the card: " << e.path();
    });
}

}  // namespace
