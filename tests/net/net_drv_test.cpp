// The remote file device over FTP against pyftpdlib on the loopback: files fetched on
// open and stored on close through the I/O system's calls and stdio, folders for stat
// and chdir, the host name looked up at each open, and the errors a caller sees.
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"

#include <ioLib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <vx/io.h>

#include "net/net.h"
#include "net/net_drv.h"

namespace {

namespace fs = std::filesystem;
using imgtest::FtpPeer;
using imgtest::readFile;
using imgtest::writeFile;

// A real FTP server serves a folder of the host. The tests place and check files in that folder
// directly, so the device under test is not used to confirm its own work.
class NetDrvTest : public vxtest::KernelTest {
protected:
    FtpPeer peer_{"service", "Svc#pass-4"};

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        ASSERT_TRUE(peer_.start());
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
        netReset();
    }
    // "/ftpMount" on "ftpHost" = the peer, logged in with its account.
    void mountPeer() {
        ASSERT_EQ(hostAdd("ftpHost", "127.0.0.1"), 0);
        ASSERT_EQ(netDevCreate("/ftpMount", "ftpHost", NET_DRV_FTP), OK);
        ASSERT_EQ(netDevPortSet("/ftpMount", peer_.port()), OK);
        ASSERT_EQ(remCurIdSet(peer_.user().c_str(), peer_.password().c_str()), OK);
    }
    std::string served(const std::string& name) { return peer_.root() + "/" + name; }

    // The piece size lets a test read in steps that do not divide the file. An error ends the loop
    // just like the end of the file, so callers compare the whole content to notice a short read.
    static std::vector<uint8_t> readAll(int fd, size_t piece) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(piece);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
        return out;
    }
};

TEST_F(NetDrvTest, FilesAreFetchedOnOpenAndStoredWholeOnClose) {
    const std::vector<uint8_t> big = imgtest::randomBytes(1 << 20, 7);
    writeFile(served("big.bin"), big);
    writeFile(served("empty.bin"), std::vector<uint8_t>{});
    fs::create_directories(served("SDREAD"));
    runTask(100, [&] {
        mountPeer();

        int fd = open("/ftpMount/big.bin", O_RDONLY, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int ready = 0;
        // The full 1048576 bytes are ready before the first read, which shows that the fetch was
        // finished in open.
        EXPECT_EQ(ioctl(fd, FIONREAD, &ready), 0);
        EXPECT_EQ(ready, static_cast<int>(big.size()));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(big.size()));
        // Steps of 10000 give 104 full reads and a last one of 8576 bytes.
        EXPECT_TRUE(readAll(fd, 10000) == big);
        EXPECT_EQ(lseek(fd, -10, SEEK_END), static_cast<off_t>(big.size() - 10));
        uint8_t tail[16];
        // Sixteen bytes are asked for but only ten are left after the seek, so the read must
        // return the short count and not fail.
        EXPECT_EQ(read(fd, tail, sizeof tail), 10);
        EXPECT_EQ(std::memcmp(tail, big.data() + big.size() - 10, 10), 0);
        EXPECT_EQ(close(fd), 0);

        ASSERT_EQ(stat("/ftpMount/empty.bin", &st), 0);
        EXPECT_EQ(st.st_size, 0);

        // Written in pieces, the server sees nothing until the close, then all of it once.
        const std::vector<uint8_t> upload = imgtest::randomBytes(300000, 9);
        fd = open("/ftpMount/SDREAD/new.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // 300000 bytes make 73 writes of 4096 and a last one of 992.
        for (size_t at = 0; at < upload.size(); at += 4096) {
            size_t n = std::min<size_t>(4096, upload.size() - at);
            ASSERT_EQ(write(fd, upload.data() + at, n), static_cast<ssize_t>(n));
        }
        EXPECT_FALSE(fs::exists(served("SDREAD/new.bin")));
        EXPECT_EQ(close(fd), 0);
        EXPECT_TRUE(readFile(served("SDREAD/new.bin")) == upload);
        // The server logs one finished upload, not one for each write.
        EXPECT_EQ(peer_.logLines("RECEIVED ").size(), 1u);

        // stdio over the device, and a file changed in place.
        FILE* f = fopen("/ftpMount/note.txt", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("service note\n", f);
        EXPECT_EQ(std::fclose(f), 0);
        // Without O_TRUNC the open fetches the present content, so writing one byte replaces the
        // first letter and the close sends back the whole file.
        fd = open("/ftpMount/note.txt", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "S", 1), 1);
        EXPECT_EQ(close(fd), 0);
        std::vector<uint8_t> note = readFile(served("note.txt"));
        EXPECT_EQ(std::string(note.begin(), note.end()), "Service note\n");

        // A file read and closed is not stored again.
        fd = open("/ftpMount/note.txt", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), 0);
        // The three uploads are new.bin, the note written through stdio and the changed note. The
        // last open allowed writing but wrote nothing, so it must not add a fourth.
        EXPECT_EQ(peer_.logLines("RECEIVED ").size(), 3u);
    });
}

TEST_F(NetDrvTest, TheDeviceAndItsFoldersCanBeMadeCurrent) {
    const std::vector<uint8_t> bytes = imgtest::randomBytes(5000, 3);
    fs::create_directories(served("SDREAD"));
    writeFile(served("SDREAD/img.bmp"), bytes);
    runTask(100, [&] {
        mountPeer();
        struct stat st;
        // The bare device name, with no path behind it, counts as a folder; chdir below relies on
        // that.
        ASSERT_EQ(stat("/ftpMount", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));

        ASSERT_EQ(chdir("/ftpMount"), 0);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_STREQ(cwd, "/ftpMount");
        // The relative name is resolved against the current folder, so it must reach the same file
        // as the full device path.
        int fd = open("SDREAD/img.bmp", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(readAll(fd, 512) == bytes);
        close(fd);

        ASSERT_EQ(chdir("/ftpMount/SDREAD"), 0);
        fd = open("img.bmp", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        close(fd);
        // A folder can be opened for reading, but only the read reports that it is no file.
        fd = open("/ftpMount/SDREAD", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        char c;
        EXPECT_EQ(read(fd, &c, 1), -1);
        EXPECT_EQ(errno, EISDIR);
        close(fd);

        EXPECT_EQ(chdir("/ftpMount/missing"), -1);
        EXPECT_EQ(errno, ENOENT);
        ASSERT_EQ(chdir("/ftpMount"), 0);
    });
}

// The host name and the port are taken at every open: pointing them at another server
// moves the device there. A device taken out of the table still stores the files open
// on it.
TEST_F(NetDrvTest, TheHostAndPortAreTakenAtEveryOpen) {
    // Both servers accept the same account, so only the host address and the port decide which one
    // answers.
    FtpPeer other{"service", "Svc#pass-4"};
    ASSERT_TRUE(other.start());
    writeFile(served("which.txt"), std::vector<uint8_t>{'A'});
    writeFile(other.root() + "/which.txt", std::vector<uint8_t>{'B'});
    runTask(100, [&] {
        mountPeer();
        // The byte read tells which server was reached: 'A' for the first and 'B' for the second.
        // '-' means that the open failed and '?' that the file opened but gave no byte.
        auto which = [] {
            char c = 0;
            int fd = open("/ftpMount/which.txt", O_RDONLY, 0);
            if (fd < 0) return '-';
            if (read(fd, &c, 1) != 1) c = '?';
            close(fd);
            return c;
        };
        EXPECT_EQ(which(), 'A');
        // Only the port changes; the device is not created again, so the next open has to pick up
        // the new value.
        ASSERT_EQ(netDevPortSet("/ftpMount", other.port()), OK);
        EXPECT_EQ(which(), 'B');
        // The old entry is removed before the name is added with another address, so the lookup
        // can find only the new one.
        ASSERT_EQ(hostDelete("ftpHost", "127.0.0.1"), 0);
        ASSERT_EQ(hostAdd("ftpHost", "127.0.0.2"), 0);   // no server there
        EXPECT_EQ(which(), '-');
        ASSERT_EQ(hostDelete("ftpHost", "127.0.0.2"), 0);
        ASSERT_EQ(hostAdd("ftpHost", "127.0.0.1"), 0);
        EXPECT_EQ(which(), 'B');

        int fd = open("/ftpMount/late.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        // The device goes while late.txt is still open. New opens fail from here on, but the open
        // file keeps what it needs to be stored at its close. It was opened while the port pointed
        // at the second server, so it arrives there.
        EXPECT_EQ(netDevDelete("/ftpMount"), OK);
        EXPECT_EQ(which(), '-');
        EXPECT_EQ(write(fd, "late", 4), 4);
        EXPECT_EQ(close(fd), 0);
        EXPECT_TRUE(fs::exists(other.root() + "/late.txt"));

        // The same name again, on the first server.
        ASSERT_EQ(netDevCreate("/ftpMount", "ftpHost", NET_DRV_FTP), OK);
        // The device is a new one, so the port of the first server is set on it again.
        ASSERT_EQ(netDevPortSet("/ftpMount", peer_.port()), OK);
        EXPECT_EQ(which(), 'A');
    });
}

// The cases run in table order and share state. The wrong password of one case stays in force for
// the next, and the server is killed only after the last case that needs it, so moving a row can
// change its error.
TEST_F(NetDrvTest, ACallerIsToldWhatWentWrong) {
    writeFile(served("there.bin"), std::vector<uint8_t>{1, 2, 3});
    runTask(100, [&] {
        mountPeer();
        struct Case {
            const char* what;
            std::function<int()> call;
            int err;
        };
        // The path and the flags are captured by value because the returned function runs later,
        // in the loop. It passes on the result of close, so an error that appears only when the
        // file is stored counts as well.
        auto openAs = [](const char* path, int flags) {
            return [=] {
                int fd = open(path, flags, 0666);
                return fd < 0 ? -1 : close(fd);
            };
        };
        const Case cases[] = {
            {"missing file", openAs("/ftpMount/none.bin", O_RDONLY), ENOENT},
            {"device opened for writing", openAs("/ftpMount", O_WRONLY | O_CREAT | O_TRUNC), EISDIR},
            {"exclusive create of a file that is there", openAs("/ftpMount/there.bin", O_WRONLY | O_CREAT | O_EXCL),
             EEXIST},
            {"wrong password, reading",
             [&] {
                 remCurIdSet(peer_.user().c_str(), "wrong");
                 return openAs("/ftpMount/there.bin", O_RDONLY)();
             },
             EACCES},
            {"wrong password, writing", openAs("/ftpMount/new.bin", O_WRONLY | O_CREAT | O_TRUNC), EACCES},
            {"upload refused",
             [&] {
                 // The right password is restored first, so that the failure comes from the
                 // refused upload and not from the login.
                 remCurIdSet(peer_.user().c_str(), peer_.password().c_str());
                 peer_.refuseUploads(true);
                 int fd = open("/ftpMount/refused.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
                 // Returning 0 here makes the case fail, because the refusal is expected from
                 // close and not from open.
                 if (fd < 0) return 0;
                 write(fd, "x", 1);
                 int r = close(fd);
                 peer_.refuseUploads(false);
                 return r;
             },
             EACCES},
            {"unknown host name",
             [&] {
                 netDevCreate("/elsewhere", "nohost", NET_DRV_FTP);
                 return openAs("/elsewhere/x", O_RDONLY)();
             },
             EHOSTUNREACH},
            {"no server",
             [&] {
                 peer_.kill();
                 return openAs("/ftpMount/there.bin", O_RDONLY)();
             },
             ECONNREFUSED},
            {"another protocol", [] { return netDevCreate("/rsh", "ftpHost", NET_DRV_RSH); }, EPROTONOSUPPORT},
            {"a device name in use", [] { return netDevCreate("/ftpMount", "ftpHost", NET_DRV_FTP); }, EEXIST},
            {"an identity too long", [] { return remCurIdSet(std::string(64, 'u').c_str(), ""); }, ENAMETOOLONG},
            {"a port of no device", [] { return netDevPortSet("/sd0:0", 21); }, ENODEV},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A cleared errno keeps a value left by the case before from passing the check.
            errno = 0;
            EXPECT_NE(c.call(), 0);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
        }
        // The server is dead by now, so its folder is looked at directly: neither the refused
        // upload nor the failed login may leave a file.
        EXPECT_FALSE(fs::exists(served("refused.bin")));
        EXPECT_FALSE(fs::exists(served("new.bin")));
        // The identity kept after the refused change.
        char user[NET_DRV_MAX_ID + 1], password[NET_DRV_MAX_ID + 1];
        // The last identity accepted was the one set again for the refused upload; the
        // 64-character name must have changed neither the user nor the password.
        remCurIdGet(user, password);
        EXPECT_EQ(user, peer_.user());
        EXPECT_EQ(password, peer_.password());
    });
}

}  // namespace
