// A peer of the tests that runs as a Python script on the loopback (ftp_peer.py,
// tftp_peer.py): a folder of its own, the port it reports once it serves, a log of what
// it saw, and a clean kill. Header-only: host calls only, no firmware.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace imgtest {

class ScriptPeer {
public:
    explicit ScriptPeer(std::string script) : script_(std::move(script)) {
        char tmpl[] = "/tmp/peerXXXXXX";
        base_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(base_ + "/root");
    }
    ~ScriptPeer() {
        kill();
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    // Runs the script with --dir, --port (0: a free one), --port-file and --log, then
    // `extra`; true once it has reported its port.
    bool startScript(int port, const std::vector<std::string>& extra, int timeoutMs = 15000) {
        kill();
        std::string portFile = base_ + "/port";
        std::error_code ec;
        std::filesystem::remove(portFile, ec);
        std::vector<std::string> args = {"/usr/bin/python3", script_, "--dir", root(), "--port",
                                         std::to_string(port), "--port-file", portFile, "--log", logPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> port_) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            ::usleep(20000);
        }
        return false;
    }
    // The power of the server is cut: SIGKILL, reaped.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int port() const { return port_; }
    // The folder the peer serves.
    std::string root() const { return base_ + "/root"; }
    const std::string& base() const { return base_; }
    std::string logPath() const { return base_ + "/log"; }
    std::string log() const {
        std::ifstream in(logPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The log lines that start with prefix, without it ("CMD PWD", "RECEIVED ").
    std::vector<std::string> logLines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
        return out;
    }

private:
    std::string script_;
    std::string base_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace imgtest
