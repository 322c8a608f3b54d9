// The reader's host ports after a real boot: the two TCP command servers, the UDP
// port and the main serial port's pseudo-terminal, driven as a host drives them.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using systest::Clock;
using systest::ReaderProcess;
using systest::connectTcp;
using systest::msLeft;
using systest::readUntil;
using systest::sendAll;

namespace {

// A K-command query and the start of its reply; any port answers it the same way.
constexpr const char* kQuery = "<K100?>";
constexpr const char* kReply = "<K100,";

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string exchange(int fd, const std::string& send, const std::string& reply) {
    if (!sendAll(fd, send)) return "(send failed)";
    return readUntil(fd, reply);
}

// The bytes waiting in the receive queue of the UDP socket bound to `port` on this
// machine, as the kernel lists them in /proc/net/udp; -1 when no socket holds the port.
long udpReceiveQueue(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);   // the header
    while (std::getline(table, line)) {
        unsigned local = 0, tx = 0, rx = 0;
        char address[16] = {};
        if (std::sscanf(line.c_str(), " %*d: %8[0-9A-Fa-f]:%x %*s %*x %x:%x", address, &local, &tx, &rx) == 4 &&
            int(local) == port)
            return long(rx);
    }
    return -1;
}

class HostPortsTest : public ::testing::Test {
protected:
    // A new reader reads continuously: a grey card keeps symbols off the ports.
    systest::TempDir sceneDir;
    // A grey card: a new reader reads continuously and would send each symbol it sees
    // to every port, between the replies these tests look at.
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};

    void SetUp() override {
        // "COMPLETE" ends the application start: the ports' tasks are resumed.
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
    }
    int tcp1() const { return 2001 + reader.portOffset(); }
    int tcp2() const { return 2003 + reader.portOffset(); }
    int udp() const { return 30717 + reader.portOffset(); }
};

TEST_F(HostPortsTest, BothTcpServersAnswerAfterBoot) {
    for (int port : {tcp1(), tcp2()}) {
        SCOPED_TRACE(port);
        int fd = connectTcp(port);
        ASSERT_GE(fd, 0) << reader.console();
        EXPECT_NE(exchange(fd, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
        ::close(fd);
    }
}

TEST_F(HostPortsTest, AFrameOnTcp1IsAnsweredOnTcp1Only) {
    int one = connectTcp(tcp1());
    int two = connectTcp(tcp2());
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    EXPECT_NE(exchange(one, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
    // TCP 2's first bytes are the answer to its own command: nothing of TCP 1's reply.
    std::string second = exchange(two, "<#>", "<#b/");
    EXPECT_EQ(second.rfind("<#b/", 0), 0u) << second;
    EXPECT_EQ(second.find(kReply), std::string::npos) << second;
    ::close(one);
    ::close(two);
}

// A client that leaves in the middle of long replies (the all-commands listings run on
// the query server, the single queries on the command task) takes the rest with it: the
// next client's first bytes answer its own first command, intact.
TEST_F(HostPortsTest, AReplyInProgressNeverReachesTheNextClient) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int first = connectTcp(tcp1());
        ASSERT_GE(first, 0);
        std::string burst;
        for (int i = 0; i < 20; ++i) burst += "<K127?><K?>";
        ASSERT_TRUE(sendAll(first, burst));
        // Wait for the listing to start, then reset the connection under it.
        EXPECT_NE(readUntil(first, "<K?", 5000).find("<K?"), std::string::npos) << reader.console();
        linger hard{1, 0};
        ::setsockopt(first, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(first);

        int next = connectTcp(tcp1());
        ASSERT_GE(next, 0);
        std::string got = exchange(next, "<#>", "<#b/");
        EXPECT_EQ(got.rfind("<#b/", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.find('\0'), std::string::npos);
        // And the port goes on answering whole replies.
        std::string again = exchange(next, kQuery, kReply);
        EXPECT_NE(again.find(kReply), std::string::npos) << again.substr(0, 200);
        ::close(next);
    }
}

TEST_F(HostPortsTest, AFloodWithoutFramesStopsNeitherPort) {
    int one = connectTcp(tcp1());
    int two = connectTcp(tcp2());
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    // More than a receive ring holds, none of it ever starting a frame.
    std::string flood(200000, 'x');
    for (size_t i = 0; i < flood.size(); i += 97) flood[i] = '>';
    ASSERT_TRUE(sendAll(one, flood));
    EXPECT_NE(exchange(two, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
    EXPECT_NE(exchange(one, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
    ::close(one);
    ::close(two);
}

TEST_F(HostPortsTest, TheUdpPortIsServedAndADiscoveryFrameStopsNothing) {
    // The reader holds the UDP port: a plain bind of it fails once its socket is up.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(5000);
    bool held = false;
    sockaddr_in a = loopback(udp());
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    do {
        int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        held = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
        ::close(probe);
        if (!held) ::poll(nullptr, 0, 20);
    } while (!held && msLeft(deadline) > 0);
    ASSERT_TRUE(held) << reader.console();

    // The receive task takes every datagram off the socket, frame or not (nothing on
    // this port answers a K command; the setup tool's discovery reply is its own).
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to = loopback(udp());
    for (const char* d : {"<op,19,1>", "no frame at all", "<K100?>"})
        ASSERT_EQ(::sendto(s, d, std::strlen(d), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(std::strlen(d)));
    deadline = Clock::now() + std::chrono::milliseconds(10000);
    long queued = udpReceiveQueue(udp());
    while (queued != 0 && msLeft(deadline) > 0) {
        ::poll(nullptr, 0, 20);
        queued = udpReceiveQueue(udp());
    }
    EXPECT_EQ(queued, 0) << "datagrams left unread on the reader's UDP socket" << reader.console();
    ::close(s);

    int one = connectTcp(tcp1());
    ASSERT_GE(one, 0);
    EXPECT_NE(exchange(one, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
    ::close(one);
}

TEST_F(HostPortsTest, TheMainSerialPortAnswersTheSameCommand) {
    int fd = systest::openMainSerialPort(reader);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_NE(exchange(fd, kQuery, kReply).find(kReply), std::string::npos) << reader.console();
    ::close(fd);
}

}  // namespace
