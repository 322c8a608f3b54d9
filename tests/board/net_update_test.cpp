// Updates from a service host: kernels over the network drive and by checked FTP
// download against pyftpdlib, the default configuration file over the drive, camera and
// OEM definition files by TFTP, refused logins and damaged downloads that keep what
// the card held, and the drive following its last connect.
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"
#include "tftp_peer.h"

#include <gtest/gtest.h>

#include <ioLib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vx/io.h>

#include "board/flash_fs.h"
#include "board/net_drive.h"
#include "board/net_update.h"
#include "net/net.h"
#include "runtime/crc16.h"

namespace {

namespace fs = std::filesystem;
using imgtest::FtpPeer;
using imgtest::TftpPeer;

// Runs the update calls against real FTP and TFTP peers on the local machine. Each test puts files
// into a peer's root folder, sets the drive account, calls the update from a kernel task and then
// compares the card folder, the console text and the success or failure reports. The account has
// to be set before the call, because the update functions take only a host and a file name. A
// kernel test starts from the card state made by resetCard() and ends in expectInstalled() or
// expectKernelKept(), which check the folders and the single report together.
std::vector<int>* gReports;

// The i >> 9 term moves every 512-byte block by one, so a transfer block that is lost, doubled or
// out of order changes the content: with seed 4, byte 1 is 199 and byte 513 is 200.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

class NetUpdateTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path card_;
    std::vector<int> reports_;
    FtpPeer peer_{"service", "Svc#pass-4"};
    const std::string running_ = pattern(40000, 1), previous_ = pattern(30000, 2);

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        char tmpl[] = "/tmp/netupdXXXXXX";
        root_ = mkdtemp(tmpl);
        card_ = root_ / "sd0";
        // Creates the card's folders before the volume is mounted on them.
        resetCard();
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str(), 16ull << 20), 0);
        ASSERT_EQ(vxIoMountVolume("/bind0", (root_ / "bind0").c_str(), 1ull << 20), 0);
        gReports = &reports_;
        // The lambda captures nothing and so goes through the global pointer, set just before, to
        // reach this fixture's reports_.
        gTffsServices.codeUpdateComplete = [](int ok) { gReports->push_back(ok); };
        ASSERT_TRUE(peer_.start());
    }
    // The FTP peer is a member and is destroyed only after this, so it is still there while the
    // kernel and the network are taken down. The folder goes last, after the volumes on it are
    // reset.
    void TearDown() override {
        gTffsServices = TFFS_SERVICES{};
        vxtest::KernelTest::TearDown();
        vxIoReset();
        netReset();
        fs::remove_all(root_);
    }
    // Launch holds the running kernel, Backup the one before.
    void resetCard() {
        // Only Firmware is rebuilt; Config keeps what a test wrote. Clearing reports_ lets the
        // checks ask for exactly one report in each case of a loop.
        fs::remove_all(card_ / "Firmware");
        put(card_ / "Firmware" / "Launch" / "run.vsf", running_);
        put(card_ / "Firmware" / "Backup" / "old.vsf", previous_);
        reports_.clear();
    }
    static void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A missing folder gives an empty list. The names are sorted because a directory iterator has
    // no fixed order.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> v;
        if (fs::exists(dir))
            for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    // The port is known only once the peer has started, so the string is built at each call.
    std::string host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
    void account(const std::string& password) {
        NetDriveAccountSet(peer_.user().c_str(), password.c_str(), 0);
    }
    // The card still holds the running kernel in Launch and the one before in Backup,
    // and nothing else.
    void expectKernelKept() {
        // The exact list of folders also rules out "$" working folders and a downloaded file left
        // behind beside them.
        EXPECT_EQ(names(card_ / "Firmware"), (std::vector<std::string>{"Backup", "Launch"}));
        EXPECT_EQ(read(card_ / "Firmware" / "Launch" / "run.vsf"), running_);
        EXPECT_EQ(read(card_ / "Firmware" / "Backup" / "old.vsf"), previous_);
        EXPECT_EQ(reports_, std::vector<int>{0});
    }
    // Fits only updates whose file is called app.vsf, since the installed kernel keeps the name of
    // its source.
    void expectInstalled(const std::string& bytes) {
        EXPECT_EQ(names(card_ / "Firmware"), (std::vector<std::string>{"Backup", "Launch"}));
        EXPECT_EQ(names(card_ / "Firmware" / "Launch"), std::vector<std::string>{"app.vsf"});
        EXPECT_EQ(read(card_ / "Firmware" / "Launch" / "app.vsf"), bytes);
        EXPECT_EQ(read(card_ / "Firmware" / "Backup" / "run.vsf"), running_);
        EXPECT_EQ(reports_, std::vector<int>{1});
    }
};

TEST_F(NetUpdateTest, AKernelOfTheDriveIsInstalledWithTheRunningOneAsBackup) {
    const std::string next = pattern(300000, 3);
    fs::create_directories(peer_.root() + "/builds");
    put(peer_.root() + "/builds/app.vsf", next);
    runTask(100, [&] {
        account(peer_.password());
        // The file is named by its path on the host, but it arrives in Launch as plain app.vsf
        // without the folder.
        EXPECT_EQ(sysTffsUpdateKernel(host().c_str(), "builds/app.vsf"), 0);
        expectInstalled(next);
    });
}

// The download is checked against the CRC of the bytes as they came and against the
// CRC the host publishes beside the image; only a download that agrees is installed.
TEST_F(NetUpdateTest, AKernelDownloadedWithItsCrcIsInstalledOnlyWhenTheCrcsAgree) {
    const std::string next = pattern(200000, 4);
    put(peer_.root() + "/app.vsf", next);
    // The host publishes the CRC as decimal text, so the cases below turn this number into a
    // string.
    const uint16_t crc = CalculateCRC16(next.data(), static_cast<uint32_t>(next.size()));
    struct Case {
        const char* what;
        std::string published;   // "" when the host publishes no CRC file
        bool installed;
    };
    // A missing CRC file does not stop the installation, but a file without a number in it does.
    // The right number is followed by a line end that the reader has to accept, and the wrong one
    // differs in a single bit.
    const Case cases[] = {
        {"no CRC published", "", true},
        {"the right CRC published", std::to_string(crc) + "\r\n", true},
        {"a wrong CRC published", std::to_string(crc ^ 0x0100), false},
        {"no number in the CRC file", "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetCard();
        // The CRC file of the case before would otherwise still be published; removing a file that
        // is not there is no error.
        fs::remove(peer_.root() + "/app.vsf.crc");
        if (!c.published.empty()) put(peer_.root() + "/app.vsf.crc", c.published);
        runTask(100, [&] {
            account(peer_.password());
            testing::internal::CaptureStdout();
            int r = sysTffsUpdateKernelCRC(host().c_str(), "app.vsf");
            // The console text may still sit in the stdio buffer; it has to be flushed before the
            // capture ends.
            std::fflush(stdout);
            std::string console = testing::internal::GetCapturedStdout();
            if (c.installed) {
                EXPECT_EQ(r, 0) << console;
                expectInstalled(next);
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_NE(console.find("CRC error on FTP transfer -- target file being removed..."), std::string::npos)
                    << console;
                // The rejected download must be gone from the card and reported as one failure,
                // with both old kernels untouched.
                expectKernelKept();
            }
            // The CRC line is printed for accepted and refused downloads alike, so it is checked
            // outside the branches.
            EXPECT_NE(console.find("Src file: app.vsf   CRC: 0x"), std::string::npos) << console;
        });
    }
}

TEST_F(NetUpdateTest, RefusedLoginsMissingFilesAndOtherNamesKeepTheKernel) {
    put(peer_.root() + "/app.vsf", pattern(5000, 5));
    // The file does exist on the host, so a refusal of app.bin can only come from its name.
    put(peer_.root() + "/app.bin", pattern(5000, 5));
    // An empty password stands for the peer's right one. Both update functions share one
    // signature, so the drive and the download run through the same loop; said is the text the
    // console must contain.
    struct Case {
        const char* what;
        std::string password;
        int (*update)(const char*, const char*);
        const char* file;
        const char* said;
    };
    const Case cases[] = {
        {"drive, wrong password", "Not-the-pass", sysTffsUpdateKernel, "app.vsf", "Permission denied"},
        {"download, wrong password", "Not-the-pass", sysTffsUpdateKernelCRC, "app.vsf", "no session with"},
        {"drive, missing file", "", sysTffsUpdateKernel, "none.vsf", "No such file"},
        {"download, missing file", "", sysTffsUpdateKernelCRC, "none.vsf", "none.vsf is not on"},
        {"drive, no kernel name", "", sysTffsUpdateKernel, "app.bin", "is not a kernel image"},
        {"download, no kernel name", "", sysTffsUpdateKernelCRC, "app.bin", "is not a kernel image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetCard();
        runTask(100, [&] {
            account(c.password.empty() ? peer_.password() : c.password);
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.update(host().c_str(), c.file), -1);
            std::fflush(stdout);
            std::string console = testing::internal::GetCapturedStdout();
            EXPECT_NE(console.find(c.said), std::string::npos) << console;
            // Whichever password the case used must not appear in the console text.
            EXPECT_EQ(console.find(c.password.empty() ? peer_.password() : c.password), std::string::npos);
            expectKernelKept();
        });
    }
    // Names that are no kernel are refused before the host is asked.
    EXPECT_TRUE(peer_.logLines("CMD RETR app.bin").empty()) << peer_.log();
    // A host given by name and not by a numeric address also ends in -1.
    runTask(100, [&] { EXPECT_EQ(sysTffsUpdateKernel("ftp.example.com", "app.vsf"), -1); });
}

// The file is stored as sysdflt.cfg whatever its name on the host. The saved settings go with the
// old defaults, so the new file is the only one left in Config.
TEST_F(NetUpdateTest, AConfigurationFileOfTheDriveBecomesTheDefaults) {
    const std::string cfg = "<config>62-8000xx-01 defaults</config>\n";
    put(peer_.root() + "/site.cfg", cfg);
    for (const char* f : {"cmd.setting", "power_on_params.bin", "custom_user_params.bin"})
        put(card_ / "Config" / f, "old settings");
    runTask(100, [&] {
        account(peer_.password());
        EXPECT_EQ(sysTffsUpdateCfgFile(host().c_str(), "site.cfg"), 0);
    });
    EXPECT_EQ(read(card_ / "Config" / "sysdflt.cfg"), cfg);
    EXPECT_EQ(names(card_ / "Config"), std::vector<std::string>{"sysdflt.cfg"});
    EXPECT_EQ(reports_, std::vector<int>{1});

    // A file the drive does not have is named, and reported as a failure.
    runTask(100, [&] {
        // The two calls signal failure differently, -1 for the configuration file and 1 for the
        // bootloader, yet each adds one 0 to the reports, which still hold the first success.
        EXPECT_EQ(sysTffsUpdateCfgFile(host().c_str(), "none.cfg"), -1);
        EXPECT_EQ(sysTffsUpdateBootloader(host().c_str(), "none.bin"), 1);
    });
    EXPECT_EQ(reports_, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(read(card_ / "Config" / "sysdflt.cfg"), cfg);
}

TEST_F(NetUpdateTest, CameraAndOemDefinitionsComeByTftp) {
    TftpPeer tftp;
    // TFTP sends blocks of 512 bytes and ends with a shorter one. The 3,000 bytes are five full
    // blocks and one of 440; the 1,536 bytes are exactly three, so the end comes as an empty
    // block.
    const std::string cam = pattern(3000, 6), oem = pattern(1536, 7);
    put(tftp.root() + "/cam1.cam", cam);
    fs::create_directories(tftp.root() + "/oem");
    put(tftp.root() + "/oem/acme.def", oem);
    put(card_ / "Config" / "Profile" / "oem.def", "the old profile");
    ASSERT_TRUE(tftp.start());
    const std::string tftpHost = "127.0.0.1:" + std::to_string(tftp.port());
    runTask(100, [&] {
        EXPECT_EQ(UpdateCamDef(tftpHost.c_str(), "cam1.cam"), 0);
        EXPECT_EQ(read(card_ / "Config" / "Camdefs" / "cam1.cam"), cam);

        // A fetch that fails keeps the old profile.
        EXPECT_EQ(UpdateOem(tftpHost.c_str(), "oem/none.def"), -1);
        EXPECT_EQ(read(card_ / "Config" / "Profile" / "oem.def"), "the old profile");
        // The definition lands under the fixed name oem.def, while a camera definition keeps its
        // own name.
        EXPECT_EQ(UpdateOem(tftpHost.c_str(), "oem/acme.def"), 0);
        EXPECT_EQ(read(card_ / "Config" / "Profile" / "oem.def"), oem);
        EXPECT_EQ(UpdateCamDef("no host", "cam1.cam"), -1);
    });
    // These lists also show that the failed fetches left no partial files.
    EXPECT_EQ(names(card_ / "Config" / "Camdefs"), std::vector<std::string>{"cam1.cam"});
    EXPECT_EQ(names(card_ / "Config" / "Profile"), std::vector<std::string>{"oem.def"});
}

// The drive goes where its last connect said; a disconnect takes it away and leaves a
// current directory on it.
TEST_F(NetUpdateTest, TheDriveFollowsItsLastConnect) {
    // Both peers accept the same account, so only the content of which.txt tells which of them the
    // drive reaches.
    FtpPeer other{"service", "Svc#pass-4"};
    ASSERT_TRUE(other.start());
    put(peer_.root() + "/which.txt", "A");
    put(other.root() + "/which.txt", "B");
    runTask(100, [&] {
        account(peer_.password());
        // Opens the file anew at every call, so the answer comes from the present connection: a
        // peer's letter, "-" when the file cannot be opened, "?" when it opens but gives no byte.
        auto which = [] {
            char c = '-';
            int fd = open("/ftpMount/which.txt", O_RDONLY, 0);
            // The "::" is needed because the fixture's own read() hides the system call here.
            if (fd >= 0 && ::read(fd, &c, 1) != 1) c = '?';
            if (fd >= 0) close(fd);
            return c;
        };
        ASSERT_EQ(sysTffsConnect(host().c_str()), 0);
        EXPECT_EQ(which(), 'A');
        // There is no disconnect in between: a new connect has to replace the earlier one by
        // itself.
        ASSERT_EQ(sysTffsConnect(("127.0.0.1:" + std::to_string(other.port())).c_str()), 0);
        EXPECT_EQ(which(), 'B');
        EXPECT_EQ(hostGetByName("ftpHost"), "127.0.0.1");

        // A file written on the drive arrives when it is closed.
        ASSERT_EQ(chdir("/ftpMount"), 0);
        // The relative name resolves through the current directory, which is now on the drive.
        FILE* f = std::fopen("Img1_test_8x2.bmp", "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("BM", f);
        // The transfer happens at the close, so a failed one would show in this result and not in
        // fputs.
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(read(other.root() + "/Img1_test_8x2.bmp"), "BM");

        // The current directory is still on the drive at this point; it has to move to the card,
        // or later relative names would lead nowhere.
        EXPECT_EQ(sysTffsDisconnect(), 0);
        EXPECT_EQ(which(), '-');
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_STREQ(cwd, "/sd0:0");
        EXPECT_EQ(hostGetByName("ftpHost"), "");
        // An incomplete address is refused, and the connect that follows shows that the refusal
        // does not stand in the way of a good one.
        EXPECT_EQ(sysTffsConnect("10.0.0"), -1);
        ASSERT_EQ(sysTffsConnect(host().c_str()), 0);
        EXPECT_EQ(which(), 'A');
    });
}

}  // namespace
