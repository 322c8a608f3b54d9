// Load on every command port at once while the reader reads continuously: two TCP
// clients, the UDP port and the main serial port each send LOAD_COMMANDS queries
// (10,000 in `make soak`, fewer here), each its own, with a few in flight. Every reply
// must reach the client that asked and no other, every read result must reach the
// hosts (as many as the reader counted good reads), the reader's memory must stay
// flat, and every port must still answer afterwards.
#include "host_client.h"
#include "reader_host_fixture.h"
#include "reader_process.h"
#include "symbol_scene.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using systest::Clock;
using systest::readUntil;
using systest::sendAll;

namespace {

int loadCommands() {
    const char* v = std::getenv("LOAD_COMMANDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 400;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One host on one port: its query, the reply that only it may see, and what came. The
// UDP port serves only the setup tool's discovery: its host discovers the reader (the
// reply goes to the broadcast address of the host's network, which a socket bound to
// every address receives).
struct Host {
    const char* name;
    std::string query;
    std::string reply;       // the head of its reply; "" for none
    int fd = -1;
    bool udp = false;
    sockaddr_in to{};
    std::string got = {};    // everything that arrived
    std::string failure = {};

    bool send(const std::string& text) {
        if (!udp) return sendAll(fd, text);
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads what is there within timeoutMs; false when nothing came.
    bool receive(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Sends `total` queries with up to `window` unanswered, waiting for each reply.
    void run(int total, int window) {
        if (reply.empty()) {
            for (int i = 0; i < total; ++i) {
                if (!send(query)) {
                    failure = "send failed";
                    return;
                }
                receive(1);   // paces the datagrams a little; nothing is due
            }
            return;
        }
        const size_t before = count(got, reply);
        int sent = 0, answered = 0;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(60 + total / 20);
        while (answered < total) {
            while (sent < total && sent - answered < window) {
                if (!send(query)) {
                    failure = "send failed";
                    return;
                }
                ++sent;
            }
            if (!receive(1000) && Clock::now() > deadline) {
                failure = "no reply for " + std::to_string(sent - answered) + " queries";
                return;
            }
            answered = static_cast<int>(count(got, reply) - before);
        }
    }
};

class PortLoadTest : public systest::ReaderHostTest {};

TEST_F(PortLoadTest, EveryPortAnswersItsOwnHostWhileTheReaderReads) {
    const std::string symbol = "LOAD-2027";
    // A small memory partition: the frame pool in it is soon used through once.
    readerArgs = {"--arena", "128"};
    ASSERT_NO_FATAL_FAILURE(boot(systest::writeScene(sceneDir, {symbol}), systest::kSerialTrigger));
    const int total = loadCommands();

    Host tcp1{"TCP 2001", "<K143?>", "<K143,", -1, false, {}};
    tcp1.fd = tcp;
    Host tcp2{"TCP 2003", "<K100?>", "<K100,", -1, false, {}};
    tcp2.fd = systest::connectTcp(2003 + reader->portOffset());
    ASSERT_GE(tcp2.fd, 0);
    Host udp{"UDP 30717", "<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255,load-host,127.0.0.1,0,0>",
             "<op,019,0,load-host,", -1, true, {}};
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    udp.to.sin_family = AF_INET;
    udp.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp.to.sin_port = htons(static_cast<uint16_t>(30717 + reader->portOffset()));
    Host serial{"main serial port", "<K142?>", "<K142,", -1, false, {}};
    serial.fd = systest::openMainSerialPort(*reader);
    ASSERT_GE(serial.fd, 0);
    std::vector<Host*> hosts = {&tcp1, &tcp2, &udp, &serial};

    // Each port answers before the load.
    for (Host* h : hosts) {
        if (h->reply.empty()) continue;
        SCOPED_TRACE(h->name);
        ASSERT_TRUE(h->send(h->query));
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (h->got.find(h->reply) == std::string::npos && Clock::now() < deadline) h->receive(200);
        ASSERT_NE(h->got.find(h->reply), std::string::npos) << h->got << console();
        systest::drain(h->fd, 200, 2000);
        h->got.clear();
    }

    // Continuous reading, its counters cleared; then the load in slices until the
    // memory is settled: the frame pool is committed as the reads go through it (the
    // small partition above makes that some 40 reads) and the engine takes its buffers,
    // so that what they take counts as the start. At most a few minutes on a slow host.
    ASSERT_TRUE(sendAll(tcp, "<W><U><K200,0>"));
    std::vector<std::thread> threads;
    const int slice = std::max(50, total / 10);
    const size_t kWarmReads = 40;
    int warmUp = 0, settledSlices = 0;
    long before = rssKb(reader->pid());
    Clock::time_point warmEnd = Clock::now() + std::chrono::minutes(3);
    while (Clock::now() < warmEnd) {
        for (Host* h : hosts) threads.emplace_back([h, slice] { h->run(slice, 4); });
        for (std::thread& t : threads) t.join();
        threads.clear();
        for (Host* h : hosts) ASSERT_EQ(h->failure, "") << h->name << console();
        warmUp += slice;
        long now = rssKb(reader->pid());
        settledSlices = std::labs(now - before) <= before / 100 ? settledSlices + 1 : 0;
        before = now;
        if (settledSlices >= 3 && count(tcp1.got, symbol + "\r\n") >= kWarmReads) break;
    }
    ASSERT_GT(before, 0);

    for (Host* h : hosts)
        threads.emplace_back([h, total] {
            Clock::time_point start = Clock::now();
            h->run(total, 4);
            std::printf("load: %s took %lld ms\n", h->name,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        });
    for (std::thread& t : threads) t.join();
    for (Host* h : hosts) EXPECT_EQ(h->failure, "") << h->name << console();

    // The reading stops; what the last cycle reports comes in, then the counter.
    ASSERT_TRUE(sendAll(tcp, "<K200,4>"));
    for (Host* h : hosts)
        while (h->receive(h->udp ? 1500 : 800)) {
        }
    long after = rssKb(reader->pid());

    // Every reply went to the host that asked, and only there.
    for (Host* h : hosts) {
        SCOPED_TRACE(h->name);
        if (!h->reply.empty()) {
            size_t mine = count(h->got, h->reply);
            EXPECT_EQ(mine, static_cast<size_t>(warmUp + total)) << "replies lost or doubled";
        }
        for (Host* other : hosts) {
            if (other == h || other->reply.empty()) continue;
            EXPECT_EQ(count(h->got, other->reply), 0u) << "replies of " << other->name << " arrived here";
        }
    }

    // Every good read reached the hosts: as many results on each port as the counter.
    ASSERT_TRUE(sendAll(tcp, "<V>"));
    std::string counter = readUntil(tcp, "<V/", 10000);
    counter += readUntil(tcp, ">", 5000);
    size_t at = counter.find("<V/");
    ASSERT_NE(at, std::string::npos) << counter << console();
    long goodReads = std::atol(counter.c_str() + at + 3);
    EXPECT_GT(goodReads, 0) << "the reader read nothing under the load" << console();
    std::printf("load: %d queries per port, %ld good reads, RSS %ld kB before, %ld kB after\n", total, goodReads,
                before, after);
    for (Host* h : hosts) {
        size_t results = count(h->got, symbol + "\r\n");
        std::printf("load: %s received %zu read results\n", h->name, results);
        // The TCP ports and the main serial port carry every read result.
        if (h->udp) continue;   // read results are not sent to the discovery port
        EXPECT_EQ(static_cast<long>(results), goodReads) << h->name << ": read results lost";
    }

    // The memory stayed flat.
    EXPECT_LE(std::labs(after - before), before / 20) << "RSS " << before << " kB before, " << after << " kB after";

    // Every port still answers.
    for (Host* h : hosts) {
        if (h->reply.empty()) continue;
        SCOPED_TRACE(h->name);
        h->got.clear();
        ASSERT_TRUE(h->send(h->query));
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (h->got.find(h->reply) == std::string::npos && Clock::now() < deadline) h->receive(200);
        EXPECT_NE(h->got.find(h->reply), std::string::npos) << console();
    }
    ::close(tcp2.fd);
    ::close(udp.fd);
    ::close(serial.fd);
}

}  // namespace
