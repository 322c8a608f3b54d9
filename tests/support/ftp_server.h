// pyftpdlib as the outside FTP server of a test: one account, a folder it serves, on a
// free loopback port; started by the constructor (ready() says whether it listens) and
// stopped by the destructor. Plain host code: usable by unit and system tests alike.
//
//   testftp::FtpServer ftp(dir, "diag", "secret");
//   ASSERT_TRUE(ftp.ready());
//   ... "127.0.0.1:" + std::to_string(ftp.port()) ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace testftp {

inline bool havePyftpdlib() {
    return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

class FtpServer {
public:
    FtpServer(const std::string& dir, const std::string& user, const std::string& password) {
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            port_ = freePort();
            if (port_ <= 0) continue;
            pid_ = ::fork();
            if (pid_ == 0) {
                std::string p = std::to_string(port_);
                ::execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", p.c_str(), "-w", "-d",
                        dir.c_str(), "-u", user.c_str(), "-P", password.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!ready_ && std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {   // it could not start (port taken)
                    pid_ = -1;
                    break;
                }
                ready_ = listening(port_);
                if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ready_) stop();
        }
    }
    ~FtpServer() { stop(); }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Ends the server (a host that goes away).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        ready_ = false;
    }

private:
    static int freePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = -1;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        ::close(s);
        return port;
    }
    static bool listening(int port) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testftp
