#include "free_ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <vx/board_options.h>

namespace vxtest {
namespace {

struct Port {
    int number;
    int type;
};

const Port kReaderPorts[] = {
    {80, SOCK_STREAM},     // web server
    {2001, SOCK_STREAM},   // host ports
    {2003, SOCK_STREAM},
    {30717, SOCK_DGRAM},
    {2222, SOCK_DGRAM},    // EtherNet/IP IO
    {kVxHighestPort, SOCK_STREAM},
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

// Offsets on a grid of 4 never share a port between them (the reader's TCP ports lie
// 2, 1921 and 1923 apart, its UDP ports farther than the range).
constexpr int kOffsetStep = 4;

// Holds the offset for this process: a reader binds its ports only a second or more
// after its test picked them, and another test (of this suite or of one running beside
// it) must not pick the same offset meanwhile. The lock lasts as long as the process.
bool holdOffset(int offset) {
    static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "reader-port-offsets";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string path = (dir / (std::to_string(offset) + ".lock")).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;   // no place for locks: the bind checks alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;   // the descriptor stays open: released when the process ends
}

}  // namespace

int freePortOffset() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(1000 / kOffsetStep, kVxMaxPortOffset / kOffsetStep);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int offset = pick(rng) * kOffsetStep;
        bool free = true;
        for (const Port& p : kReaderPorts) free = free && portFree(p.number + offset, p.type);
        if (free && holdOffset(offset)) return offset;
    }
    return -1;
}

}  // namespace vxtest
