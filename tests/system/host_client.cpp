#include "host_client.h"

#include <sys/wait.h>

#include "reader_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace systest {

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int connectTcp(int port, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        ::poll(nullptr, 0, 20);   // the port is not listening yet
    } while (msLeft(deadline) > 0);
    return -1;
}

int openMainSerialPort(const ReaderProcess& reader) {
    return openSerialPty(reader, reader.model() == 1 ? "tyCo1.path" : "tyCo0.path");
}

int openSerialPty(const ReaderProcess& reader, const std::string& pathFile) {
    std::string path;
    std::ifstream(reader.stateDir() + "/state/" + pathFile) >> path;
    if (path.empty()) return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A reader that dropped the connection must fail the send, not kill the test;
        // the pseudo-terminal is no socket and takes a plain write.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, int timeoutMs) {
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

std::string readUntil(int fd, const std::string& text, int timeoutMs) {
    return readUntil(fd, [&](const std::string& got) { return got.find(text) != std::string::npos; }, timeoutMs);
}

std::string drain(int fd, int quietMs, int totalMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    std::string all;
    while (msLeft(deadline) > 0) {
        std::string got = readUntil(fd, [](const std::string& g) { return !g.empty(); }, quietMs);
        if (got.empty()) break;
        all += got;
    }
    return all;
}

FILE* shellStart(const std::string& command) { return ::popen((command + " 2>&1").c_str(), "r"); }

ShellResult shellFinish(FILE* running) {
    ShellResult r;
    if (!running) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, running)) > 0) r.out.append(buf, n);
    int status = ::pclose(running);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ShellResult shellRun(const std::string& command) { return shellFinish(shellStart(command)); }

}  // namespace systest
