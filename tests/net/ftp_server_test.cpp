// The network stack's FTP server over a card volume, with the firmware's login hook:
// paths stay on the card, logins take the boot parameters' user account, anonymous
// logins only when allowed and then read-only, a full card leaves no half file, and a
// fifth session is turned away. The client is the firmware's own ftplib class.
#include "vx_test.h"

#include "image_tools.h"

#include <taskLib.h>

#include <vx/io.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <semLib.h>
// The board start-up creates this lock; here the test does.
SEM_ID g_netConfigDone;
#include "ftp/ftplib.h"
#include "hostports/net_config.h"
#include "net/ftp_server.h"
#include "settings/boot_params.h"

namespace {

using imgtest::readFile;
using imgtest::Scratch;
using imgtest::writeFile;

// ftpdResolvePath joins the argument to the current folder and drops empty and "." parts, while
// ".." removes the part before it. From "/User/Images", "../../Config/./x" climbs twice to the
// root and ends as "/Config/x". An argument that starts with a slash ignores the current folder. A
// climb above the root is refused, not clamped to "/".
TEST(FtpServerPaths, ClientPathsResolveOnTheCardOrNotAtAll) {
    struct Case {
        const char* cwd;
        const char* arg;
        const char* resolved;   // null: refused
    };
    const Case kCases[] = {
        {"/", "", "/"},
        {"/", "User", "/User"},
        {"/User", "Images/a.jpg", "/User/Images/a.jpg"},
        {"/User", "/Config", "/Config"},
        {"/User/Images", "..", "/User"},
        {"/User/Images", "../../Config/./x", "/Config/x"},
        {"/User", "a//b/", "/User/a/b"},
        {"/", "..", nullptr},
        {"/User", "../..", nullptr},
        {"/", "../etc/passwd", nullptr},
        {"/", "/../../etc/passwd", nullptr},
        {"/User", "Images/../../../x", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.cwd) + " + " + c.arg);
        char out[256];
        int r = ftpdResolvePath(c.cwd, c.arg, out, sizeof out);
        if (!c.resolved) {
            EXPECT_EQ(r, -1);
        } else {
            // The output is read only after success; a refused path promises nothing about the
            // buffer, which starts uninitialised.
            ASSERT_EQ(r, 0);
            EXPECT_STREQ(out, c.resolved);
        }
    }
    // "/toolong" needs nine bytes with its terminator, so four are too few. The call has to
    // refuse, since a shortened path would name another file.
    char small[4];
    EXPECT_EQ(ftpdResolvePath("/", "toolong", small, sizeof small), -1);
}

// Each test gets its own temporary folder as the card. The login hook, the anonymous switch and
// the mounted volumes are global, so they are set before each test and the hook and volumes are
// cleared after it.
class FtpServerTest : public vxtest::KernelTest {
protected:
    Scratch card;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        g_flshIsCreated = 1;   // the boot parameters stay in RAM
        std::filesystem::create_directories(card.path() / "User");
        std::ofstream(card.path() / "User" / "kept.txt") << "card file\n";
        gFtpAllowAnonymous = 0;
        ftpdLoginHookSet(zenbyFtpLogin);
    }
    void TearDown() override {
        // The server stops first, while the kernel is still up; the hook and the volume it works
        // with go only afterwards.
        ftpdStop();
        vxtest::KernelTest::TearDown();
        ftpdLoginHookSet(nullptr);
        vxIoReset();
    }
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. Port 0 lets the server take a free port, which ftpdPort then reports.
    void serve(unsigned long long capacity = kVxSd0Capacity) {
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card.path().c_str(), capacity), 0);
        ASSERT_EQ(ftpdStart(0, "/sd0:0"), 0);
        ASSERT_GT(ftpdPort(), 0);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(ftpdPort()); }
};

// The hook is called directly, without a server or a connection. User name and password are both
// case sensitive, and a refused login must leave the session without rights.
TEST_F(FtpServerTest, LoginsTakeTheUserAccountAndAnonymousOnlyWhenAllowed) {
    struct Case {
        const char* user;
        const char* password;
        bool allowAnonymous;
        int result;
        uint32_t rights;
    };
    const Case kCases[] = {
        {"operator", "Pw#1", false, 0, 0xBFFF},   {"operator", "pw#1", false, 1, 0},
        {"Operator", "Pw#1", false, 1, 0},        {"operator", "", false, 1, 0},
        {"anonymous", "me@x", false, 1, 0},       {"ftp", "", false, 1, 0},
        {"anonymous", "me@x", true, 0, FTPD_RIGHT_LIST | FTPD_RIGHT_READ},
        {"ftp", "", true, 0, FTPD_RIGHT_LIST | FTPD_RIGHT_READ},
    };
    runTask(100, [&] {
        FTPD_SESSION s{};
        // This check has to come before the account is stored on the next line.
        EXPECT_EQ(zenbyFtpLogin(&s, "", ""), 1);   // no account stored: nobody
        BPM_SetUserAccountInfo("operator", "Pw#1");
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.user) + "/" + c.password);
            gFtpAllowAnonymous = c.allowAnonymous;
            // A fresh, zeroed session for each case keeps rights granted in one case from showing
            // up in the next.
            FTPD_SESSION session{};
            EXPECT_EQ(zenbyFtpLogin(&session, c.user, c.password), c.result);
            EXPECT_EQ(session.rights, c.rights);
            if (c.result == 0) {
                EXPECT_EQ(session.fileMode, 1023u);
            }
        }
    });
}

TEST_F(FtpServerTest, AnonymousSessionsMayReadButNotWrite) {
    ASSERT_NO_FATAL_FAILURE(serve());
    Scratch local;
    writeFile(local.file("up.txt"), std::vector<uint8_t>{'u', 'p'});
    runTask(100, [&] {
        ftplib ftp;
        ASSERT_EQ(ftp.Connect(host().c_str()), 1);
        EXPECT_EQ(ftp.Login("anonymous", "me@x"), 0);   // not allowed
        gFtpAllowAnonymous = 1;
        // The same connection is refused first and accepted once the switch is on, so the switch
        // is read at each login and not at connect.
        ASSERT_EQ(ftp.Login("anonymous", "me@x"), 1);
        ASSERT_EQ(ftp.Get(local.file("kept.txt").c_str(), "/User/kept.txt", ftplib::image), 1) << ftp.LastResponse();
        EXPECT_EQ(ftp.Put(local.file("up.txt").c_str(), "/User/up.txt", ftplib::image), 0);
        EXPECT_EQ(ftp.Delete("/User/kept.txt"), 0);
        EXPECT_EQ(ftp.Mkdir("/User/new"), 0);
        EXPECT_EQ(ftp.Rename("/User/kept.txt", "/User/moved.txt"), 0);
        ftp.Quit();
    });
    // The results are checked in the card's folder itself, because a refused command alone does
    // not prove that nothing changed. That kept.txt is still there covers both the delete and the
    // rename.
    std::vector<uint8_t> got = readFile(local.file("kept.txt"));
    EXPECT_EQ(std::string(got.begin(), got.end()), "card file\n");
    EXPECT_FALSE(std::filesystem::exists(card.path() / "User" / "up.txt"));
    EXPECT_TRUE(std::filesystem::exists(card.path() / "User" / "kept.txt"));
    EXPECT_FALSE(std::filesystem::exists(card.path() / "User" / "new"));
}

TEST_F(FtpServerTest, AFullCardRefusesTheUploadAndKeepsNoHalfFile) {
    // The card holds 2 MiB and the first upload is 3 MiB, so it runs out of space part way.
    ASSERT_NO_FATAL_FAILURE(serve(2ull << 20));
    Scratch local;
    std::vector<uint8_t> big(3 << 20, 0x5A), small(100000, 0x33);
    writeFile(local.file("big.bin"), big);
    writeFile(local.file("small.bin"), small);
    runTask(100, [&] {
        BPM_SetUserAccountInfo("operator", "Pw#1");
        ftplib ftp;
        ASSERT_EQ(ftp.Connect(host().c_str()), 1);
        ASSERT_EQ(ftp.Login("operator", "Pw#1"), 1);
        EXPECT_EQ(ftp.Put(local.file("big.bin").c_str(), "/User/big.bin", ftplib::image), 0);
        EXPECT_EQ(std::string(ftp.LastResponse()).substr(0, 3), "452");
        // The 100000 bytes fit only if the space taken by the broken upload was given back. The
        // session also has to survive the failed transfer.
        EXPECT_EQ(ftp.Put(local.file("small.bin").c_str(), "/User/small.bin", ftplib::image), 1) << ftp.LastResponse();
        ftp.Quit();
    });
    EXPECT_FALSE(std::filesystem::exists(card.path() / "User" / "big.bin"));
    EXPECT_EQ(readFile((card.path() / "User" / "small.bin").string()), small);
}

TEST_F(FtpServerTest, AFifthSessionIsTurnedAway) {
    ASSERT_NO_FATAL_FAILURE(serve());
    runTask(100, [&] {
        std::vector<ftplib*> open;
        // Every session slot is filled by a client that stays connected without logging in, so the
        // limit counts connections and not logins.
        for (int i = 0; i < FTPD_MAX_SESSIONS; ++i) {
            open.push_back(new ftplib);
            EXPECT_EQ(open.back()->Connect(host().c_str()), 1) << i;
        }
        ftplib extra;
        EXPECT_EQ(extra.Connect(host().c_str()), 0);
        EXPECT_EQ(std::string(extra.LastResponse()).substr(0, 3), "421");
        open.back()->Quit();
        // Its session ends; then there is room again.
        EXPECT_TRUE(waitFor([&] {
            ftplib again;
            bool ok = again.Connect(host().c_str()) == 1;
            if (ok) again.Quit();
            return ok;
        }, 10000));
        for (ftplib* f : open) delete f;
    });
}

}  // namespace
