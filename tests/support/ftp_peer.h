// pyftpdlib on the loopback as the FTP peer of the tests (ftp_peer.py): one account, a
// served folder of its own, a log of the commands it got and the uploads it took.
//
//   imgtest::FtpPeer peer;                 // a folder, not yet serving
//   ASSERT_TRUE(peer.start());             // a free port; peer.port()
//   ... "export|Ex#port-9@127.0.0.1:" + std::to_string(peer.port()) ...
//   peer.kill();  peer.start(peer.port()); // the server goes away and comes back
//
// Header-only: host calls only, no firmware.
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

class FtpPeer {
public:
    explicit FtpPeer(std::string user = "export", std::string password = "Ex#port-9")
        : user_(std::move(user)), password_(std::move(password)) {
        char tmpl[] = "/tmp/ftppeerXXXXXX";
        base_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(base_ + "/root");
    }
    ~FtpPeer() {
        kill();
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    // Serves on port (0: a free one); true once it accepts connections.
    bool start(int port = 0, int timeoutMs = 15000) {
        kill();
        std::string portFile = base_ + "/port";
        std::error_code ec;
        std::filesystem::remove(portFile, ec);
        std::vector<std::string> args = {"/usr/bin/python3", FTP_PEER_SCRIPT, "--dir", root(), "--user", user_,
                                         "--password", password_, "--port", std::to_string(port),
                                         "--port-file", portFile, "--log", logPath(), "--refuse-stor",
                                         refuseFile()};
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
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The folder the account sees as "/".
    std::string root() const { return base_ + "/root"; }
    // While this file exists every STOR is refused.
    std::string refuseFile() const { return base_ + "/refuse-stor"; }
    void refuseUploads(bool on) const {
        if (on) std::ofstream(refuseFile()) << "1";
        else std::filesystem::remove(refuseFile());
    }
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
    std::string user_, password_;
    std::string base_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace imgtest
