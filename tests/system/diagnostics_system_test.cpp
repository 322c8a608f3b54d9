// The service message (K409) as a host on TCP sees it: sent every interval by the
// diagnostics tick, on through a save and its soft reset, and after a power cycle with
// the saved setting; switched off, nothing more comes.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

using systest::ReaderProcess;

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

class DiagnosticsSystemTest : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    int tcp = -1;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect()); }
    void TearDown() override {
        if (tcp >= 0) ::close(tcp);
    }
    void connect() {
        if (tcp >= 0) ::close(tcp);
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
        tcp = systest::connectTcp(2001 + reader.portOffset(), 20000);
        ASSERT_GE(tcp, 0) << reader.console();
    }
    // Waits for `n` more service messages.
    std::string messages(size_t n) {
        return systest::readUntil(tcp, [&](const std::string& g) { return count(g, "CHECKUP") >= n; }, 20000);
    }
};

TEST_F(DiagnosticsSystemTest, ServiceMessageEveryIntervalThroughASaveAndAPowerCycle) {
    ASSERT_TRUE(systest::sendAll(tcp, "<K409,1,CHECKUP,2,0><K409?>"));
    std::string got = messages(3);
    EXPECT_NE(got.find("<K409,1,CHECKUP,2,0>"), std::string::npos) << got;
    EXPECT_GE(count(got, "CHECKUP"), 3u) << got;   // the echo and two messages

    // The save answers and the tick runs on.
    ASSERT_TRUE(systest::sendAll(tcp, "<Z>"));
    got = systest::readUntil(tcp, "<A?/", 20000);
    ASSERT_NE(got.find("<A?/0>"), std::string::npos) << got;
    got = messages(2);
    EXPECT_GE(count(got, "CHECKUP"), 2u) << got;
    // The soft reset of the save is counted (K406 "Soft Start Counts").
    ASSERT_TRUE(systest::sendAll(tcp, "<K406?>"));
    got = systest::readUntil(tcp, [](const std::string& g) {
        size_t at = g.find("<K406,");
        return at != std::string::npos && g.find('>', at) != std::string::npos;
    }, 10000);
    unsigned powerUps = 0, softStarts = 99;
    ASSERT_EQ(std::sscanf(got.c_str() + got.find("<K406,"), "<K406,%u,%u,", &powerUps, &softStarts), 2) << got;
    EXPECT_EQ(softStarts, 1u) << got;

    // After a power cycle the saved setting sends it again.
    reader.restart();
    ASSERT_NO_FATAL_FAILURE(connect());
    got = messages(2);
    EXPECT_GE(count(got, "CHECKUP"), 2u) << got << reader.console();

    // Switched off: the line stays quiet for well over an interval.
    ASSERT_TRUE(systest::sendAll(tcp, "<K409,0><K409?>"));
    got = systest::readUntil(tcp, "<K409,0,", 5000);
    ASSERT_NE(got.find("<K409,0,CHECKUP,2,0>"), std::string::npos) << got;
    got = systest::drain(tcp, 5000, 6000);
    EXPECT_EQ(count(got, "CHECKUP"), 0u) << got;
}

}  // namespace
