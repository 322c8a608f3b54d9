// A test fixture for system tests that talk to one started reader over its first TCP
// port: a temporary folder (and a state folder in it), the connection, and the end of
// the console for failure messages.
#pragma once

#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace systest {

class HostSessionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string state = dir.path() + "/s";
    int tcp = -1;

    void TearDown() override {
        if (tcp >= 0) ::close(tcp);
    }
    // The last 1,500 characters the console printed.
    static std::string tail(ReaderProcess& r) {
        std::string all = r.console();
        return "\nconsole (end): " + (all.size() > 1500 ? all.substr(all.size() - 1500) : all);
    }
    // Waits for the reader's start, connects to TCP port 2001 and sends `setup`.
    void connect(ReaderProcess& reader, const std::string& setup) {
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << tail(reader);
        tcp = connectTcp(2001 + reader.portOffset());
        ASSERT_GE(tcp, 0) << tail(reader);
        ASSERT_TRUE(sendAll(tcp, setup));
        drain(tcp, 500);
    }
};

}  // namespace systest
