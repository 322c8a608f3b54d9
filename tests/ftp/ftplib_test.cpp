// The FTP client class against pyftpdlib on the loopback (passive and active data
// connections, files compared byte for byte), against scripted servers that stop
// answering, and its argument checks, chunked writes, socket options and command lock.
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <taskLib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftplib.h"

namespace {

using imgtest::FtpPeer;
using imgtest::readFile;
using imgtest::Scratch;
using imgtest::writeFile;

// Random bytes with line ends among them, which a text-mode transfer would change.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    // The qualified name matters: without it this function would call itself without end.
    std::vector<uint8_t> v = imgtest::randomBytes(n, seed);
    // The bound i + 1 < n keeps the second byte of a pair inside the vector, also for n of 0 or 1.
    // 300000 bytes get 301 pairs, and the odd step moves them to different offsets within blocks
    // of 1024.
    for (size_t i = 0; i + 1 < n; i += 997) {
        v[i] = '\r';
        v[i + 1] = '\n';
    }
    return v;
}

std::string hostOf(const FtpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

// A TCP server on a host thread that plays a scripted control connection: it sends
// each reply of `replies` after reading one command line (the first one, the
// greeting, at once), then holds the connection open without a word until stopped.
class SilentServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back for
    // host(). The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not run yet.
    explicit SilentServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        // The flag goes up before conn_ is read. Either the destructor sees the accepted
        // connection and shuts it down, or serve() sees the flag before its next recv; in the
        // other order the thread could block and join would wait for good. The descriptors are
        // closed only after the join, so their numbers cannot be reused while the thread still
        // works with them.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        if (conn_ >= 0) ::close(conn_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int commandsRead() const { return commands_; }

private:
    void serve() {
        conn_ = ::accept(fd_, nullptr, nullptr);
        // The shutdown of the listening socket in the destructor ends a waiting accept with an
        // error, which is the way out when no client came.
        if (conn_ < 0) return;
        size_t next = 0;
        if (next < replies_.size()) send(replies_[next++]);
        char c;
        std::string line;
        // A line feed ends a command, so a CR LF pair counts once. Once the replies have run out,
        // commands are still read and counted but get no answer; the loop ends when the client
        // hangs up or the destructor shuts the connection down.
        while (!stop_ && ::recv(conn_, &c, 1, 0) == 1) {
            if (c != '\n') continue;
            ++commands_;
            if (next < replies_.size()) send(replies_[next++]);
        }
    }
    // Writing to a client that has already gone would otherwise raise SIGPIPE and end the whole
    // test program.
    void send(const std::string& r) { ::send(conn_, r.data(), r.size(), MSG_NOSIGNAL); }

    std::vector<std::string> replies_;
    int fd_ = -1;
    // Set by the server thread and read by the destructor, hence atomic; -1 means that no client
    // was accepted.
    std::atomic<int> conn_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> commands_{0};
    std::thread thread_;
};

// The chunk size, the delay and both timeouts are globals that single tests change, so they are
// set afresh before each test, after the base set-up.
class FtplibTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        g_FtpLibChunkSize = 7016800;
        g_FtpLibDelay = 0;
        ftplib::ftpConnectSocketTimeout = 3;
        ftplib::ftpDataTimeout = 10;
    }
};

TEST_F(FtplibTest, FilesRoundTripInPassiveAndActiveMode) {
    FtpPeer peer;
    ASSERT_TRUE(peer.start());
    Scratch scratch;
    const std::vector<uint8_t> data = randomBytes(300000, 7);
    writeFile(scratch.file("up.bin"), data);
    struct Case {
        ftplib::connmode mode;
        const char* folder;
    };
    const Case kCases[] = {{ftplib::pasv, "passive"}, {ftplib::port, "active"}};
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.folder);
            ftplib ftp;
            ftp.SetConnmode(c.mode);
            ASSERT_EQ(ftp.Connect(hostOf(peer).c_str()), 1) << ftp.LastResponse();
            ASSERT_EQ(ftp.Login(peer.user().c_str(), peer.password().c_str()), 1) << ftp.LastResponse();
            // The failed change must leave the session usable, as the same connection goes on with
            // Mkdir.
            EXPECT_EQ(ftp.Chdir(c.folder), 0);   // not there yet
            ASSERT_EQ(ftp.Mkdir(c.folder), 1);
            ASSERT_EQ(ftp.Chdir(c.folder), 1);
            char pwd[64];
            ASSERT_EQ(ftp.Pwd(pwd, sizeof pwd), 1);
            EXPECT_EQ(std::string(pwd), std::string("/") + c.folder);
            ASSERT_EQ(ftp.Put(scratch.file("up.bin").c_str(), "data.bin", ftplib::image), 1) << ftp.LastResponse();
            // The uploaded file is read straight from the server's folder, so an error that upload
            // and download have in common cannot cancel itself out.
            EXPECT_EQ(readFile(peer.root() + "/" + c.folder + "/data.bin"), data);
            int size = 0;
            ASSERT_EQ(ftp.Size("data.bin", &size, ftplib::image), 1);
            EXPECT_EQ(size, 300000);
            std::string down = scratch.file(std::string(c.folder) + ".bin");
            ASSERT_EQ(ftp.Get(down.c_str(), "data.bin", ftplib::image), 1) << ftp.LastResponse();
            EXPECT_EQ(readFile(down), data);
            ASSERT_EQ(ftp.Rename("data.bin", "kept.bin"), 1);
            std::string names = scratch.file(std::string(c.folder) + ".lst");
            ASSERT_EQ(ftp.Nlst(names.c_str(), nullptr), 1);
            std::ifstream in(names);
            std::string listed((std::istreambuf_iterator<char>(in)), {});
            // Only the new name may appear, which also confirms the rename. FTP sends list lines
            // ending in CR LF, and the saved file has the line feed alone.
            EXPECT_EQ(listed, "kept.bin\n");
            char when[32];
            EXPECT_EQ(ftp.ModDate("kept.bin", when, sizeof when), 1);
            // The time is the 14 digits of an MDTM reply, year to seconds.
            EXPECT_EQ(std::strlen(when), 14u) << when;
            EXPECT_EQ(ftp.Delete("kept.bin"), 1);
            // The session has to leave the folder, and the file in it has to be gone, before the
            // folder can be removed.
            EXPECT_EQ(ftp.Cdup(), 1);
            EXPECT_EQ(ftp.Rmdir(c.folder), 1);
            EXPECT_EQ(ftp.SendNoop(), 1);
            EXPECT_EQ(ftp.Quit(), 1);
            EXPECT_EQ(ftp.ControlSocket(), -1);
        }
    });
    EXPECT_EQ(peer.logLines("CMD PORT").size(), 3u);   // the upload, the download and the listing
}

TEST_F(FtplibTest, HostTextsNameAnAddressAndAPortOrService) {
    FtpPeer peer;
    ASSERT_TRUE(peer.start());
    struct Case {
        std::string host;
        int result;
    };
    // The bad ports cover different slips of a number parser: 70000 cut to 16 bits would be 4464,
    // a valid port, and a parser that stops at the first non-digit would take the last port with
    // its x for the real one.
    const Case kCases[] = {
        {hostOf(peer), 1},
        {"localhost:" + std::to_string(peer.port()), 0},   // names are not resolved
        {"127.0.0.1:no-such-service", 0},
        {"127.0.0.1:0", 0},
        {"127.0.0.1:70000", 0},
        {"127.0.0.1:" + std::to_string(peer.port()) + "x", 0},
        {"", 0},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.host);
            ftplib ftp;
            EXPECT_EQ(ftp.Connect(c.host.c_str()), c.result);
        }
    });
}

TEST_F(FtplibTest, AServerThatStopsAnsweringFailsTheCommandInTime) {
    // Shortened so that the silent servers below are given up quickly; SetUp restores it for the
    // next test.
    ftplib::ftpDataTimeout = 1;
    runTask(100, [&] {
        {
            SilentServer mute({});   // accepts, never greets
            ftplib ftp;
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(ftp.Connect(mute.host().c_str()), 0);
            // The bound is loose on purpose: it tells a call that gives up from one that hangs,
            // without failing on a slow host.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(ftp.ControlSocket(), -1);
        }
        {
            SilentServer mute({"220 hello\r\n"});   // greets, then no reply to USER
            ftplib ftp;
            ASSERT_EQ(ftp.Connect(mute.host().c_str()), 1);
            EXPECT_EQ(ftp.Login("u", "p"), 0);
            EXPECT_NE(std::string(ftp.LastResponse()).find("no answer"), std::string::npos) << ftp.LastResponse();
            // The connection is given up: a late reply could answer the next command.
            EXPECT_EQ(ftp.ControlSocket(), -1);
            // With the socket gone the command fails at once instead of waiting for the silent
            // server again.
            EXPECT_EQ(ftp.SendNoop(), 0);
        }
    });
}

TEST_F(FtplibTest, AStalledDataConnectionFailsTheUploadInTime) {
    // The server takes the data connection and then reads nothing and says nothing.
    int data = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer fills early and stalls the sender. It is set before listen because
    // accepted connections inherit it. Nothing calls accept: the system completes the connection
    // from the backlog, which is enough for the client to connect and send.
    int small = 4096;
    ::setsockopt(data, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(data, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(data, 1);
    socklen_t len = sizeof a;
    ::getsockname(data, reinterpret_cast<sockaddr*>(&a), &len);
    int p = ntohs(a.sin_port);
    // The PASV reply carries the port as two bytes: 50000 would be sent as 195,80, since 195 * 256
    // + 80 = 50000.
    std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," +
                       std::to_string(p & 255) + ").\r\n";
    // Replies go out by count, not by content, so their order must match the client's commands:
    // greeting, USER, PASS, TYPE, PASV, STOR. After the 150 the server says nothing more.
    SilentServer server({"220 hi\r\n", "331 pw\r\n", "230 in\r\n", "200 type\r\n", pasv, "150 go\r\n"});
    Scratch scratch;
    // 8 MiB is meant to be far more than the socket buffers take, so the upload has to block
    // instead of finishing into them.
    writeFile(scratch.file("big.bin"), randomBytes(8 << 20, 3));
    ftplib::ftpDataTimeout = 1;
    runTask(100, [&] {
        ftplib ftp;
        ASSERT_EQ(ftp.Connect(server.host().c_str()), 1);
        ASSERT_EQ(ftp.Login("u", "p"), 1);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ftp.Put(scratch.file("big.bin").c_str(), "big.bin", ftplib::image), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    });
    ::close(data);
}

TEST_F(FtplibTest, BadArgumentsFailWithoutAnythingSent) {
    FtpPeer peer;
    ASSERT_TRUE(peer.start());
    runTask(100, [&] {
        ftplib ftp;
        ASSERT_EQ(ftp.Connect(hostOf(peer).c_str()), 1);
        // 58 characters are too many for the user name and for the password alike. The limits
        // further down differ by command: Mkdir takes 250 characters, while Delete and Site
        // already refuse them.
        EXPECT_EQ(ftp.Login(std::string(58, 'u').c_str(), "x"), 0);
        EXPECT_EQ(ftp.Login("u", std::string(58, 'p').c_str()), 0);
        ASSERT_EQ(ftp.Login(peer.user().c_str(), peer.password().c_str()), 1);
        EXPECT_EQ(ftp.Chdir(std::string(251, 'd').c_str()), 0);
        EXPECT_EQ(ftp.Mkdir(std::string(251, 'd').c_str()), 0);
        EXPECT_EQ(ftp.Delete(std::string(250, 'f').c_str()), 0);
        EXPECT_EQ(ftp.Site(std::string(250, 's').c_str()), 0);
        EXPECT_EQ(ftp.Raw(std::string(256, 'r').c_str()), 0);
        // A line break would smuggle in a command of its own.
        EXPECT_EQ(ftp.Chdir("a\r\nDELE victim"), 0);
        EXPECT_EQ(ftp.Put("/dev/null", "x\nDELE victim", ftplib::image), 0);
        EXPECT_EQ(ftp.Mkdir(std::string(250, 'd').c_str()), 1);   // the longest allowed
        EXPECT_EQ(ftp.Quit(), 1);
    });
    // One USER line means that both login texts are checked before anything is sent; otherwise the
    // login with the long password would have left a second one.
    EXPECT_EQ(peer.logLines("CMD USER").size(), 1u);
    EXPECT_TRUE(peer.logLines("CMD DELE").empty());
    EXPECT_TRUE(peer.logLines("CMD SITE").empty());
    EXPECT_EQ(peer.logLines("CMD CWD").size(), 0u);
    // The single MKD is the name of 250 characters; the one of 251 never left the client.
    EXPECT_EQ(peer.logLines("CMD MKD").size(), 1u);
}

TEST_F(FtplibTest, CommandsWithoutAConnectionFailWithTheirText) {
    runTask(100, [&] {
        ftplib ftp;
        EXPECT_EQ(ftp.SendNoop(), 0);
        EXPECT_STREQ(ftp.LastResponse(), "error: no anwser from server\n");
        EXPECT_EQ(ftp.Quit(), 0);
        EXPECT_STREQ(ftp.LastResponse(), "error: no anwser from server\n");
        EXPECT_EQ(ftp.Put("/dev/null", "x", ftplib::image), 0);
    });
}

TEST_F(FtplibTest, BlocksGoOutInChunksOfTheChunkSize) {
    int sv[2];
    // A SOCK_SEQPACKET pair keeps message boundaries, so each recv returns exactly one write and
    // the chunk sizes can be seen; a stream socket could join them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::vector<uint8_t> block = randomBytes(1024, 1);
    struct Case {
        int chunk, delay;
        std::vector<int> pieces;
    };
    // 1024 bytes in chunks of 300 are three full ones and a rest of 124. A chunk size equal to the
    // block or above it gives a single write, and the delay must not change the pieces.
    const Case kCases[] = {{300, 0, {300, 300, 300, 124}}, {300, 2, {300, 300, 300, 124}}, {7016800, 0, {1024}},
                           {1024, 0, {1024}}};
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.chunk);
            g_FtpLibChunkSize = c.chunk;
            g_FtpLibDelay = c.delay;
            EXPECT_EQ(ftplibWriteChunked(sv[0], block.data(), 1024), 1024);
            std::vector<int> got;
            std::vector<uint8_t> joined;
            char buf[2048];
            ssize_t n;
            // The writes are finished by now, so MSG_DONTWAIT drains what is queued and ends the
            // loop instead of blocking on the empty socket.
            while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                got.push_back(static_cast<int>(n));
                joined.insert(joined.end(), buf, buf + n);
            }
            EXPECT_EQ(got, c.pieces);
            EXPECT_EQ(joined, block);
        }
        ::close(sv[1]);
        EXPECT_EQ(ftplibWriteChunked(sv[0], block.data(), 1024), 0);   // the peer is gone
    });
    ::close(sv[0]);
}

TEST_F(FtplibTest, KeepAliveOptionsOnlyWhenAskedFor) {
    FtpPeer peer;
    ASSERT_TRUE(peer.start());
    runTask(100, [&] {
        for (bool keepAlive : {false, true}) {
            SCOPED_TRACE(keepAlive);
            ftplib ftp;
            ftp.UseTcpKeepAlive(keepAlive);
            EXPECT_EQ(ftp.GetTcpKeepAliveState(), keepAlive);
            ASSERT_EQ(ftp.Connect(hostOf(peer).c_str()), 1);
            auto option = [&](int level, int name) {
                // Starting at -1 keeps a failed getsockopt from passing as an option that is off.
                int v = -1;
                socklen_t len = sizeof v;
                ::getsockopt(ftp.ControlSocket(), level, name, &v, &len);
                return v;
            };
            EXPECT_EQ(option(SOL_SOCKET, SO_REUSEADDR), 1);
            EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), keepAlive ? 1 : 0);
            // Without keep-alive the idle time and probe count are whatever the system has as
            // defaults, so they are checked only when it is on: 5 seconds idle, 5 probes.
            if (keepAlive) {
                EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
                EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 5);
            }
            ftp.Quit();
        }
    });
}

TEST_F(FtplibTest, TasksSharingOneClientNeverInterleaveCommands) {
    FtpPeer peer;
    ASSERT_TRUE(peer.start());
    Scratch scratch;
    const std::vector<uint8_t> data = randomBytes(200000, 11);
    writeFile(scratch.file("up.bin"), data);
    // At no more than 1024 bytes a write, the 200000 bytes need at least 196 writes.
    g_FtpLibChunkSize = 1024;
    g_FtpLibDelay = 1;   // a long upload, so that the other task's commands come during it
    runTask(100, [&] {
        ftplib ftp;
        ASSERT_EQ(ftp.Connect(hostOf(peer).c_str()), 1);
        ASSERT_EQ(ftp.Login(peer.user().c_str(), peer.password().c_str()), 1);
        std::atomic<bool> uploading{true};
        std::atomic<bool> done{false};
        std::atomic<int> pwdOk{0}, pwdBad{0};
        spawn("tPwd", 100, [&] {
            while (uploading) {
                char pwd[64];
                // An interleaved command could pick up a reply meant for the upload; the call
                // would then fail or return a path other than "/", and either counts as bad.
                if (ftp.Pwd(pwd, sizeof pwd) == 1 && std::strcmp(pwd, "/") == 0) ++pwdOk;
                else ++pwdBad;
                taskDelay(20);
            }
            done = true;
        });
        EXPECT_EQ(ftp.Put(scratch.file("up.bin").c_str(), "up.bin", ftplib::image), 1) << ftp.LastResponse();
        uploading = false;
        // The task uses ftp and the flags by reference, and they live on this stack, so it must
        // have finished before they go out of scope.
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 20000));
        // Without this a task that never got a command through would pass the test unnoticed.
        EXPECT_GT(pwdOk.load(), 0);
        EXPECT_EQ(pwdBad.load(), 0);
        // One more command shows that replies and commands are still in step after the shared use.
        EXPECT_EQ(ftp.SendNoop(), 1);
        ftp.Quit();
    });
    EXPECT_EQ(readFile(peer.root() + "/up.bin"), data);
}

}  // namespace
