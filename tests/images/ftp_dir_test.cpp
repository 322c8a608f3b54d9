// The FTP directory helpers: a folder of the card listed through the directory stream,
// a folder of the network drive (pyftpdlib on the loopback) listed through the drive's
// listing and the name callbacks, the entry names, and the failures.
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <vx/io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/net_drive.h"
#include "images/ftp_dir.h"
#include "settings/boot_params.h"

namespace {

using imgtest::FtpPeer;
using imgtest::Scratch;

class FtpDirTest : public vxtest::KernelTest {
protected:
    Scratch card;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        g_flshIsCreated = 1;   // the boot parameters stay in RAM
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card.path().c_str()), 0);
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
    }
    // Every entry of the stream, in order; "(none)" when it did not open.
    static std::vector<std::string> listing(const char* path) {
        std::vector<std::string> names;
        FTPDIR* d = FTPDir_opendir(path);
        if (!d) return {"(none)"};
        while (struct dirent* e = FTPDir_readdir(d)) names.push_back(e->d_name);
        EXPECT_EQ(FTPDir_closedir(d), 0);
        return names;
    }
};

TEST_F(FtpDirTest, AFolderOfTheCardIsListedAndAFileIsNoFolder) {
    std::filesystem::create_directories(card.path() / "data" / "logs");
    std::ofstream(card.path() / "data" / "img1.png") << "x";
    std::ofstream(card.path() / "data" / "b.txt") << "y";
    runTask(100, [&] {
        BPM_SetEnableWebFTP(0);
        std::vector<std::string> names = listing("/sd0:0/data");
        std::sort(names.begin(), names.end());
        names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n == "." || n == ".."; }),
                    names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "img1.png", "logs"}));
        errno = 0;
        EXPECT_EQ(FTPDir_opendir("/sd0:0/data/b.txt"), nullptr);
        EXPECT_EQ(errno, 20);   // not a directory
        EXPECT_EQ(FTPDir_opendir("/sd0:0/missing"), nullptr);
    });
}

TEST_F(FtpDirTest, ListedNamesBecomeEntriesFromTheirFirstSlash) {
    struct Case {
        const char* listed;
        const char* entry;
    };
    const Case kCases[] = {
        {"/data/img1.png", "/data/img1.png"},
        {"/data/logs", "/data/logs/"},   // no dot: taken for a folder
        {"ftpMount/data/r.xml", "/data/r.xml"},
        {"plain.txt", "plain.txt"},
        {"plain", "plain/"},
    };
    runTask(100, [&] {
        Get_Local_List("unused");   // an empty list: no listing is registered yet
        for (const Case& c : kCases) FTPDir_Callback_Recieved(c.listed);
        FTPDir_complete();
        ASSERT_EQ(ftp_list_count(), 5);
        BPM_SetEnableWebFTP(0);
        FTPDIR record{};
        record.dir.dd_fd = -1;   // a network listing's record
        for (const Case& c : kCases) {
            struct dirent* e = FTPDir_readdir(&record);
            ASSERT_NE(e, nullptr) << c.listed;
            EXPECT_STREQ(e->d_name, c.entry);
        }
        EXPECT_EQ(FTPDir_readdir(&record), nullptr);
    });
}

TEST_F(FtpDirTest, ANetworkFolderIsListedInOrderThroughTheDrive) {
    FtpPeer peer("diag", "Diag#1");
    ASSERT_TRUE(peer.start());
    std::filesystem::create_directories(peer.root() + "/data/logs");
    for (const char* n : {"a.png", "b.xml", "c.jpg"}) std::ofstream(peer.root() + "/data/" + n) << n;
    runTask(100, [&] {
        BPM_SetEnableWebFTP(1);
        BPM_SetWebServerFTPIP(inet_addr("127.0.0.1"));
        NetDriveAccountSet("diag", "Diag#1", peer.port());
        Register_FTPDirCallback();
        std::vector<std::string> names = listing("data");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.xml", "c.jpg", "logs/"}));
        EXPECT_EQ(FTPDir, 1);
        EXPECT_EQ(LocalList, nullptr);   // freed by the close

        // A listing that never finishes (the drive refuses the login): none, after
        // the eleven waits and the pause.
        NetDriveAccountSet("diag", "wrong", peer.port());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FTPDir_opendir("data"), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(FTPDir, 0);
        BPM_SetEnableWebFTP(0);
    });
}

}  // namespace
