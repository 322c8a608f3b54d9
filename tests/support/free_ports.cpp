#include "free_ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vx/board_options.h>

namespace vxtest {
namespace {

struct Port {
    int number;
    int type;
};

const Port kReaderPorts[] = {
    {21, SOCK_STREAM},     // FTP server
    {80, SOCK_STREAM},     // web server
    {999, SOCK_STREAM},    // PROFINET firmware download
    {2001, SOCK_STREAM},   // host ports
    {2003, SOCK_STREAM},
    {30717, SOCK_DGRAM},
    {2222, SOCK_DGRAM},    // EtherNet/IP IO
    {44818, SOCK_STREAM},
    {44818, SOCK_DGRAM},   // EtherNet/IP ListIdentity
    {50501, SOCK_STREAM},  // WebSocket channels
    {50502, SOCK_STREAM},
    {50503, SOCK_STREAM},
    {kTestShellPort, SOCK_STREAM},   // the tests' shell port
};

bool portFree(int port, int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Holds the lock of one port number for as long as this process lives; false when
// another process holds it.
bool claimPort(int port, std::vector<int>& held) {
    static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "reader-ports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string path = (dir / (std::to_string(port) + ".lock")).string();
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return true;   // no lock to be had: the port check alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

// Claims every port number of a reader at this offset, or none of them. The locks are
// per port, not per offset: two offsets a few apart share port numbers (2003 + n is
// 2001 + n + 2), and a reader that loses such a bind answers on the other's port.
bool claim(int offset) {
    std::vector<int> held;
    std::set<int> numbers;
    for (const Port& p : kReaderPorts) numbers.insert(p.number + offset);
    for (int n : numbers) {
        if (!claimPort(n, held)) {
            for (int fd : held) ::close(fd);
            return false;
        }
    }
    return true;
}

// Offsets on a grid of 4 rarely share a port (the host ports lie 2 apart, the WebSocket
// ports 1 and 2), so parallel tests seldom contend for the same locks.
constexpr int kOffsetStep = 4;

}  // namespace

int freePortOffset() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(1000 / kOffsetStep, kVxMaxPortOffset / kOffsetStep);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int offset = pick(rng) * kOffsetStep;
        bool free = true;
        for (const Port& p : kReaderPorts) free = free && portFree(p.number + offset, p.type);
        // Free now is not enough: another test may have picked an offset that shares a
        // port and not started its reader yet. The ports are this process's while it
        // holds their locks (kept until the process ends).
        if (free && claim(offset)) return offset;
    }
    return -1;
}

}  // namespace vxtest
