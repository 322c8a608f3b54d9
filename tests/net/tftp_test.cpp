// The TFTP client against a TFTP server on the loopback (tests/support/tftp_peer.py):
// files of the sizes where blocks end, lost, repeated and foreign packets, the server's
// errors, a silent server, a destination that fails, and the calls' argument checks.
#include "vx_test.h"

#include "image_tools.h"
#include "tftp_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <vx/io.h>

#include "net/net.h"
#include "net/tftp.h"

namespace {

using imgtest::readFile;
using imgtest::Scratch;
using imgtest::TftpPeer;
using imgtest::writeFile;

class TftpTest : public vxtest::KernelTest {
protected:
    Scratch scratch_;

    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
        netReset();
    }
    // Fetches name from the peer into a scratch file: the result and errno.
    STATUS get(const TftpPeer& peer, const std::string& name, const std::string& local, int* err) {
        int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return ERROR;
        errno = 0;
        STATUS r = tftpCopy("127.0.0.1", peer.port(), name.c_str(), "get", "binary", fd);
        *err = errno;
        close(fd);
        return r;
    }
    // The server logs a transfer once it has the last acknowledgement, a moment after
    // the client is done: wait for the count of lines.
    static bool logged(const TftpPeer& peer, const std::string& prefix, size_t count) {
        return waitFor([&] { return peer.logLines(prefix).size() == count; }, 10000);
    }
};

TEST_F(TftpTest, FilesOfEverySizeArriveWhole) {
    TftpPeer peer;
    const size_t kSizes[] = {0, 1, 511, 512, 513, 1024, 100000};
    for (size_t n : kSizes) writeFile(peer.root() + "/f" + std::to_string(n), imgtest::randomBytes(n, 11));
    ASSERT_TRUE(peer.start());
    runTask(100, [&] {
        for (size_t n : kSizes) {
            SCOPED_TRACE(n);
            const std::string name = "f" + std::to_string(n);
            int err = 0;
            EXPECT_EQ(get(peer, name, scratch_.file(name), &err), OK) << std::strerror(err);
            EXPECT_TRUE(readFile(scratch_.file(name)) == readFile(peer.root() + "/" + name));
        }
        EXPECT_TRUE(logged(peer, "SENT ", std::size(kSizes))) << peer.log();
        EXPECT_EQ(peer.logLines("RRQ f512 ").front(), "octet");
    });
}

// Block numbers wrap after 65,535: the 65,536th block is block 0.
TEST_F(TftpTest, AFileOfMoreThan65535BlocksArrivesWhole) {
    TftpPeer peer;
    const std::vector<uint8_t> bytes = imgtest::randomBytes(65540 * 512 + 100, 5);
    writeFile(peer.root() + "/large.bin", bytes);
    ASSERT_TRUE(peer.start());
    runTask(100, [&] {
        int err = 0;
        EXPECT_EQ(get(peer, "large.bin", scratch_.file("large.bin"), &err), OK) << std::strerror(err);
        EXPECT_TRUE(readFile(scratch_.file("large.bin")) == bytes);
    });
}

// A lost block is asked for again, a repeated one is written once, and a packet from
// another port gets error 5 and changes nothing.
TEST_F(TftpTest, LostRepeatedAndForeignPacketsLeaveTheFileWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        const char* logged;   // a log line the fault leaves
    };
    const Case cases[] = {
        {"every third block lost once", {"--drop", "3"}, "SENT "},
        {"every block twice", {"--duplicate"}, "SENT "},
        {"a stranger's block", {"--stranger"}, "STRANGER-ERROR 5"},
    };
    const std::vector<uint8_t> bytes = imgtest::randomBytes(5000, 2);
    tftpReXmitSecs = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TftpPeer peer;
        writeFile(peer.root() + "/cam.cam", bytes);
        ASSERT_TRUE(peer.start(c.faults));
        runTask(100, [&] {
            int err = 0;
            EXPECT_EQ(get(peer, "cam.cam", scratch_.file("cam.cam"), &err), OK) << std::strerror(err);
            EXPECT_TRUE(readFile(scratch_.file("cam.cam")) == bytes);
            EXPECT_TRUE(logged(peer, c.logged, 1)) << peer.log();
        });
    }
}

TEST_F(TftpTest, FailuresAreReportedAndNeverHang) {
    TftpPeer peer, silent;
    writeFile(peer.root() + "/there.bin", imgtest::randomBytes(2000, 1));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(silent.start({"--silent"}));
    tftpReXmitSecs = 1;
    tftpMaxReXmits = 2;
    runTask(100, [&] {
        int err = 0;
        EXPECT_EQ(get(peer, "none.bin", scratch_.file("x"), &err), ERROR);
        EXPECT_EQ(err, ENOENT);
        EXPECT_EQ(get(peer, "../outside", scratch_.file("x"), &err), ERROR);
        EXPECT_EQ(err, EACCES);

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get(silent, "there.bin", scratch_.file("x"), &err), ERROR);
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

        // A destination that cannot be written ends the transfer; the server is told.
        int fd = open(scratch_.file("x").c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(tftpCopy("127.0.0.1", peer.port(), "there.bin", "get", "binary", fd), ERROR);
        EXPECT_EQ(errno, EBADF);
        close(fd);

        fd = open(scratch_.file("y").c_str(), O_WRONLY | O_CREAT, 0644);
        struct Bad {
            const char* host;
            const char* command;
            const char* mode;
            int err;
        };
        const Bad bad[] = {
            {"127.0.0.1", "get", "netascii", EINVAL},
            {"127.0.0.1", "put", "binary", EINVAL},
            {"nohost", "get", "binary", EHOSTUNREACH},
        };
        for (const Bad& b : bad) {
            SCOPED_TRACE(std::string(b.host) + " " + b.command + " " + b.mode);
            EXPECT_EQ(tftpCopy(b.host, peer.port(), "there.bin", b.command, b.mode, fd), ERROR);
            EXPECT_EQ(errno, b.err);
        }
        EXPECT_EQ(tftpCopy("127.0.0.1", peer.port(), std::string(600, 'n').c_str(), "get", "binary", fd), ERROR);
        EXPECT_EQ(errno, ENAMETOOLONG);
        close(fd);

        // The host table names servers too.
        hostAdd("tftpHost", "127.0.0.1");
        fd = open(scratch_.file("z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(tftpCopy("tftpHost", peer.port(), "there.bin", "get", "image", fd), OK);
        close(fd);
        EXPECT_TRUE(readFile(scratch_.file("z")) == readFile(peer.root() + "/there.bin"));
        EXPECT_TRUE(logged(peer, "SENT there.bin", 1)) << peer.log();
    });
}

}  // namespace
