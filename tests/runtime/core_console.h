// Captures what the reader prints on its console (standard output, where the log task
// writes) into a temporary file, so a test can wait for a line with a deadline.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vx_test.h"

class ConsoleCapture {
public:
    ConsoleCapture() {
        char tmpl[] = "/tmp/core_console_XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    // On a failure the console (and gtest's own report, written there meanwhile) goes
    // to stderr.
    ~ConsoleCapture() {
        stop();
        if (::testing::Test::HasFailure()) fprintf(stderr, "---- console ----\n%s-----------------\n", text().c_str());
        unlink(path_.c_str());
    }

    void stop() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }

    std::string text() const {
        if (saved_ >= 0) fflush(stdout);
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Waits (giving up the CPU) until the console holds `what`.
    bool waitFor(const std::string& what, int timeoutMs = 5000) const {
        return vxtest::waitFor([&] { return text().find(what) != std::string::npos; }, timeoutMs);
    }

    // The console without the log task's "tid (task name): " in front of each message.
    std::string logText() const {
        static const std::regex kLogPrefix("(^|\n)0x[0-9a-f]+ \\([^)]*\\): ");
        return std::regex_replace(text(), kLogPrefix, "$1");
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(logText());
        std::string l;
        while (std::getline(ss, l)) out.push_back(l);
        return out;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};
