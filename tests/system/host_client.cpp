/*
 * Gives the system tests their side of the conversation with the reader: a TCP or serial
 * descriptor, calls that send and receive on it, shell commands run with their output, packet
 * capture, and two helpers for replies and checksums. Both kinds of connection yield a plain
 * descriptor, so sending, reading and draining work alike on either, and the caller closes it.
 * Waits on a descriptor are measured against a deadline fixed on entry, so retries don't restart
 * the time limit. The capture is built on the shell helpers and holds the process id it must stop.
 */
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

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace systest {

// Clamped at zero because poll takes a negative timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Retries about every 20 ms with a new socket each time; the loop tests the deadline last, so even
// a zero timeout makes one attempt.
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
    // A missing or empty file leaves the path empty, which the next line turns into -1.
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

// The condition is tested on everything received so far, before the first wait too. On timeout,
// error or end of stream the partial text is returned, so the caller must check it again.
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

// Each inner read returns at the first bytes, so the quiet time starts afresh with every piece;
// silence for quietMs, a closed connection or the total limit ends it.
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

// Reads to end of file before pclose, so a command with much output can't block on a full pipe. A
// null stream gives the default result, and a command ended by a signal gives -1.
ShellResult shellFinish(FILE* running) {
    ShellResult r;
    if (!running) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), running)) > 0) r.out.append(buf.data(), n);
    int status = ::pclose(running);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ShellResult runShell(const std::string& command) { return shellFinish(shellStart(command)); }

bool haveTool(const std::string& tool) { return runShell("command -v " + tool).exitCode == 0; }

TsharkCapture::TsharkCapture(const std::string& interface, const std::string& filter, const std::string& file) {
    std::string log = file + ".log";
    std::string f = filter.empty() ? "" : " -f '" + filter + "'";
    // The output goes to the log, not the pipe; otherwise runShell would wait until tshark itself
    // ended. Only the background process id comes back.
    ShellResult started = runShell("tshark -i " + interface + f + " -w " + file + " > " + log + " 2>&1 & echo $!");
    pid_ = std::atoi(started.out.c_str());
    if (pid_ <= 0) {
        why_ = started.out;
        return;
    }
    // The capture has started once tshark says so.
    for (int i = 0; i < 100 && !ready_; ++i) {
        // Up to 100 tries, 100 ms apart, give tshark about 10 s to start.
        ready_ = runShell("grep -q Capturing " + log).exitCode == 0;
        if (!ready_) ::usleep(100000);
    }
    if (!ready_) {
        why_ = runShell("cat " + log).out;
        ::kill(pid_, SIGTERM);
        pid_ = -1;
    }
}

TsharkCapture::~TsharkCapture() { stop(); }

// Clearing the id makes a second call harmless, so the destructor may follow an explicit stop.
void TsharkCapture::stop() {
    if (pid_ <= 0) return;
    ::usleep(500000);
    ::kill(pid_, SIGINT);
    // Signal 0 only probes whether the process exists; the shell started tshark, so it is no child
    // that could be waited for here.
    for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) ::usleep(100000);
    pid_ = -1;
}

// For "<SaveImgRamList/a.jpg/b.xml>" the body is "/a.jpg/b.xml": slashes at 0 and 6 give "a.jpg",
// then "b.xml". The word "Empty" is not taken as a name.
std::vector<std::string> listed(const std::string& reply) {
    std::vector<std::string> names;
    size_t at = std::string::npos, tag = 0;
    for (const char* t : {"<SaveImgRamList", "<SaveImgFlashList"}) {
        at = reply.find(t);
        tag = std::strlen(t);
        if (at != std::string::npos) break;
    }
    if (at == std::string::npos) return names;
    size_t end = reply.find('>', at);
    std::string body = reply.substr(at + tag, end == std::string::npos ? std::string::npos : end - at - tag);
    for (size_t p = 0; p < body.size();) {
        size_t q = body.find('/', p + 1);
        std::string name = body.substr(p + 1, (q == std::string::npos ? body.size() : q) - p - 1);
        if (!name.empty() && name != "Empty") names.push_back(name);
        if (q == std::string::npos) break;
        p = q;
    }
    return names;
}

// Polynomial 0x1021, start value 0, high bit first; no data gives 0. The single byte 0x01 becomes
// 0x0100, reaches 0x8000 after seven shifts, and the eighth yields 0x1021.
uint16_t crc16(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace systest
