// Power cuts during saves, for the system tests: a watch on a folder of the card that
// counts what the reader does to a save's files (inotify), so that the test can cut the
// power (SIGKILL) at a chosen point inside a save, and the number of rounds a test
// runs (POWER_CUT_ROUNDS overrides it: `make soak` runs 100 of each).
//
//   systest::FolderWatch watch(card + "/Config", "bootparams");
//   send the save ...
//   watch.count(point, 20000);        // the point-th file event of the save
//   reader.killNow(SIGKILL);
//
// A point is 0 (before the save touches a file), 1 .. events (inside it) or events + 1
// (after the reader answered it): cutPoint walks every point in the first rounds, then
// draws them at random.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_client.h"
#include "reader_process.h"

namespace systest {

class FolderWatch {
public:
    // Events on the files of `folder` whose names begin with `prefix`.
    FolderWatch(const std::string& folder, const std::string& prefix) : prefix_(prefix) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 &&
            inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Waits for up to `limit` events, at most timeoutMs; the number seen.
    int count(int limit, int timeoutMs) {
        int n = 0;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (n < limit) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
            alignas(inotify_event) char buf[4096];
            ssize_t got = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < got && n < limit;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && std::strncmp(e->name, prefix_.c_str(), prefix_.size()) == 0) ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return n;
    }

private:
    std::string prefix_;
    int fd_ = -1;
};

// The rounds of a power-cut test: POWER_CUT_ROUNDS when set, else `fallback`.
inline int powerCutRounds(int fallback) {
    const char* v = std::getenv("POWER_CUT_ROUNDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The cut point of round 1, 2, ... for a save of `events` file events: 0 .. events + 1
// in turn, then at random.
inline int cutPoint(int round, std::mt19937& random, int events) {
    if (round >= 1 && round <= events + 2) return round - 1;
    return std::uniform_int_distribution<int>(0, events + 1)(random);
}

// A reader looking at a grey card (it reads nothing, so no symbol comes between the
// replies), with a host on TCP 2001, whose power the test cuts: connect() waits for the
// end of the start and connects, powerCycle() starts it again on the same card.
class PowerCutReaderTest : public ::testing::Test {
protected:
    TempDir sceneDir;
    ReaderProcess reader{{"--scene", greyCardScene(sceneDir)}};
    int tcp = -1;

    void TearDown() override { closeTcp(); }
    void closeTcp() {
        if (tcp >= 0) ::close(tcp);
        tcp = -1;
    }
    std::string card() const { return reader.stateDir() + "/state/sd0"; }

    void connect() {
        closeTcp();
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << reader.console();
        tcp = connectTcp(2001 + reader.portOffset(), 20000);
        ASSERT_GE(tcp, 0) << reader.console();
    }
    void powerCycle() {
        closeTcp();
        reader.restart();
        connect();
    }
};

}  // namespace systest
