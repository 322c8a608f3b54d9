// A triggered read cycle of the real reader: the serial trigger character from a host
// on TCP starts a cycle, the camera sees the default scene's symbols, the engine
// decodes them, and the formatted symbol comes back to the host.
#include "reader_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

using systest::ReaderProcess;
using Clock = std::chrono::steady_clock;

namespace {

// The texts of the default scene (tools/make_scene_symbols.cpp).
const char* const kSceneTexts[] = {"READER-0123456789", "DM-2026-TEST", "https://example.com/reader"};

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int connectTcp(int port, int timeoutMs = 5000) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        ::poll(nullptr, 0, 20);
    } while (msLeft(deadline) > 0);
    return -1;
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `done(got)` holds or the deadline passes; returns what arrived.
template <typename Done>
std::string readUntil(int fd, Done done, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    while (!done(got)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads whatever arrives until the line has been quiet for quietMs.
std::string drain(int fd, int quietMs) {
    std::string all;
    for (;;) {
        std::string got = readUntil(fd, [](const std::string& g) { return !g.empty(); }, quietMs);
        if (got.empty()) return all;
        all += got;
    }
}

// One of the scene's symbols, alone on its line.
bool holdsSceneSymbolLine(const std::string& got) {
    for (const char* text : kSceneTexts)
        if (got.find(std::string(text) + "\r\n") != std::string::npos) return true;
    return false;
}

class ReadCycleSystemTest : public ::testing::Test {
protected:
    ReaderProcess reader;
    int fd = -1;

    void SetUp() override {
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
        fd = connectTcp(2001 + reader.portOffset());
        ASSERT_GE(fd, 0);
        // Serial-data triggering in place of the continuous reading of a new reader. The
        // query is answered after the re-initialisation the change asked for.
        ASSERT_TRUE(sendAll(fd, "<K200,4><K200?>"));
        std::string got = readUntil(fd, [](const std::string& g) { return g.find("<K200,4") != std::string::npos; },
                                    10000);
        ASSERT_NE(got.find("<K200,4"), std::string::npos) << got;
        drain(fd, 500);   // a continuous cycle that was running may still report
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(ReadCycleSystemTest, SerialTriggerCharacterReadsTheSceneSymbol) {
    // Without a trigger nothing is read.
    EXPECT_EQ(drain(fd, 700), "");
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(sendAll(fd, "< >"));
        std::string got = readUntil(fd, holdsSceneSymbolLine, 8000);
        EXPECT_TRUE(holdsSceneSymbolLine(got)) << "got: " << got << "\nconsole: " << reader.console();
        // One cycle, one result: the cycle ends at its good read.
        EXPECT_EQ(drain(fd, 700), "");
    }
}

}  // namespace
