/*
 * Downloads one file by TFTP into an open descriptor, in octet mode with blocks of 512 bytes, each
 * acknowledged before the next is expected. A caller goes through tftpInit, tftpPeerSet, tftpGet
 * and tftpQuit in that order, or lets tftpCopy do all of it. The receive loop keeps the last
 * packet it sent, request or acknowledgement, and repeats it when a wait runs out. Cleanup
 * preserves errno, so the caller sees why the transfer failed.
 */
#include "net/tftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "net/net.h"

// Read once at the start of a transfer; zero or less counts as one second.
int tftpReXmitSecs = 2;
// Repeats for one block, not for the whole file. With the defaults a silent server gets the first
// send and five repeats, and the sixth 2-second wait ends in ETIMEDOUT after about 12 seconds.
int tftpMaxReXmits = 5;

// peerSet becomes true once tftpPeerSet has accepted an address; tftpGet refuses to run before
// that.
struct TFTP_DESC {
    sockaddr_in peer{};
    bool peerSet = false;
};

namespace {

constexpr size_t kBlock = 512;
enum : uint16_t { kRrq = 1, kData = 3, kAck = 4, kError = 5 };

// Monotonic time, so setting the system clock does not move a deadline.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Packet words have the high byte first: 1, 2 reads as 258.
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putWord(std::vector<uint8_t>* v, uint16_t w) {
    v->push_back(static_cast<uint8_t>(w >> 8));
    v->push_back(static_cast<uint8_t>(w & 0xFF));
}

std::vector<uint8_t> ackOf(uint16_t block) {
    std::vector<uint8_t> p;
    putWord(&p, kAck);
    putWord(&p, block);
    return p;
}

// The send result is ignored on purpose of the loop's design: a request or acknowledgement that
// gets lost is repeated after the wait.
void sendTo(int s, const std::vector<uint8_t>& p, const sockaddr_in& to) {
    sendto(s, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void sendError(int s, const sockaddr_in& to, uint16_t code, const char* text) {
    std::vector<uint8_t> p;
    putWord(&p, kError);
    putWord(&p, code);
    // The + 1 takes in the NUL that ends the message in the packet.
    p.insert(p.end(), text, text + std::strlen(text) + 1);
    sendTo(s, p, to);
}

bool readable(int s, double seconds) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // 1.25 seconds becomes 1 second and 250000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    // A time-out and a select error both give false; the caller then looks at its deadline again.
    return select(s + 1, &r, nullptr, nullptr, &tv) > 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            // write sets no errno when it returns 0, so one is supplied here.
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int errnoOfServer(uint16_t code) {
    switch (code) {
    case 1: return ENOENT;
    case 2: return EACCES;
    case 3: return ENOSPC;
    default: return EIO;
    }
}

bool binaryMode(const char* mode) {
    return mode && (strcasecmp(mode, "binary") == 0 || strcasecmp(mode, "image") == 0 ||
                    strcasecmp(mode, "octet") == 0);
}

// The transfer on socket s. OK, or ERROR with errno.
STATUS receive(int s, const sockaddr_in& server, const char* file, int fd) {
    // Holds the request first, then the latest acknowledgement. For "a.bin" the request is 2 + 6 +
    // 6 = 14 bytes.
    std::vector<uint8_t> last;
    putWord(&last, kRrq);
    last.insert(last.end(), file, file + std::strlen(file) + 1);
    static const char kOctet[] = "octet";
    last.insert(last.end(), kOctet, kOctet + sizeof kOctet);
    sockaddr_in lastTo = server;
    sendTo(s, last, lastTo);

    // The server answers from a port of its own choosing; the first data packet fixes it here for
    // the rest of the transfer.
    sockaddr_in tid{};
    bool haveTid = false;
    bool haveBlock = false;
    // Sixteen bits wide, so after block 65535 it wraps to 0 and the transfer goes on if the server
    // wraps the same way.
    uint16_t expect = 1;
    int resent = 0;
    const double wait = tftpReXmitSecs > 0 ? tftpReXmitSecs : 1;
    double deadline = now() + wait;
    // The 64 spare bytes let an oversized block show up as too large instead of being cut to 512
    // unnoticed.
    uint8_t pkt[4 + kBlock + 64];
    for (;;) {
        double left = deadline - now();
        if (left <= 0) {
            if (resent++ >= tftpMaxReXmits) {
                errno = ETIMEDOUT;
                return ERROR;
            }
            sendTo(s, last, lastTo);
            deadline = now() + wait;
            continue;
        }
        if (!readable(s, left)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Does not block even if select announced a packet that is then dropped, so the deadline
        // still holds.
        ssize_t n = recvfrom(s, pkt, sizeof pkt, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return ERROR;
        }
        // Compares the address alone, because the port of the first answer is not known
        // beforehand.
        if (from.sin_addr.s_addr != server.sin_addr.s_addr) continue;
        if (haveTid && from.sin_port != tid.sin_port) {
            // The stranger is told off and the transfer goes on with the right port.
            sendError(s, from, 5, "Unknown transfer ID");
            continue;
        }
        if (n < 4) continue;
        uint16_t op = word(pkt);
        // Accepted before the server's port is fixed, since a missing file is reported in the
        // first answer.
        if (op == kError) {
            errno = errnoOfServer(word(pkt + 2));
            return ERROR;
        }
        if (op != kData) continue;
        if (!haveTid) {
            tid = from;
            haveTid = true;
        }
        uint16_t block = word(pkt + 2);
        if (block == expect) {
            size_t bytes = static_cast<size_t>(n) - 4;
            if (bytes > kBlock) {
                sendError(s, tid, 4, "Block too large");
                errno = EIO;
                return ERROR;
            }
            if (!writeAll(fd, pkt + 4, bytes)) {
                // Saved because sending the error packet may change errno.
                int e = errno;
                sendError(s, tid, 3, "Disk full or allocation exceeded");
                errno = e;
                return ERROR;
            }
            last = ackOf(block);
            lastTo = tid;
            sendTo(s, last, lastTo);
            // A short block ends the file, so 1024 bytes arrive as 512, 512 and 0.
            if (bytes < kBlock) return OK;
            // Until now expect - 1 was 0, and a stray block 0 would have counted as a repeat and
            // sent the request again.
            haveBlock = true;
            ++expect;
            resent = 0;
            deadline = now() + wait;
        } else if (haveBlock && block == static_cast<uint16_t>(expect - 1)) {
            // Our acknowledgement was lost: say it again, keep the data once.
            sendTo(s, last, lastTo);
        }
    }
}

}  // namespace

TFTP_DESC* tftpInit() { return new (std::nothrow) TFTP_DESC; }

// Checks the mode without storing it, as transfers use octet in any case.
STATUS tftpModeSet(TFTP_DESC* desc, const char* mode) {
    if (!desc || !binaryMode(mode)) {
        errno = EINVAL;
        return ERROR;
    }
    return OK;
}

STATUS tftpPeerSet(TFTP_DESC* desc, const char* host, int port) {
    if (!desc || !host || port < 0 || port > 65535) {
        errno = EINVAL;
        return ERROR;
    }
    std::string address = hostGetByName(host);
    if (address.empty()) address = host;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 selects 69, the standard TFTP port.
    a.sin_port = htons(static_cast<uint16_t>(port ? port : 69));
    if (inet_aton(address.c_str(), &a.sin_addr) == 0) {
        errno = EHOSTUNREACH;
        return ERROR;
    }
    // Stored after all checks, so a failed call keeps the earlier peer.
    desc->peer = a;
    desc->peerSet = true;
    return OK;
}

STATUS tftpGet(TFTP_DESC* desc, const char* file, int fd, int clientOrServer) {
    if (!desc || !desc->peerSet || !file || !*file || clientOrServer != TFTP_CLIENT) {
        errno = EINVAL;
        return ERROR;
    }
    // Opcode, name, NUL, "octet", NUL in one block.
    if (std::strlen(file) > kBlock - 10) {
        // The longest name is 502 characters: 2 + 502 + 1 + 6 = 511 bytes.
        errno = ENAMETOOLONG;
        return ERROR;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return ERROR;
    // fd stays open and belongs to the caller; after a failure it may already hold the first
    // blocks.
    STATUS r = receive(s, desc->peer, file, fd);
    int e = errno;
    close(s);
    errno = e;
    return r;
}

STATUS tftpQuit(TFTP_DESC* desc) {
    delete desc;
    return OK;
}

STATUS tftpCopy(const char* host, int port, const char* file, const char* command, const char* mode, int fd) {
    if (!command || strcasecmp(command, "get") != 0 || !binaryMode(mode)) {
        errno = EINVAL;
        return ERROR;
    }
    TFTP_DESC* desc = tftpInit();
    if (!desc) {
        errno = ENOMEM;
        return ERROR;
    }
    // When the peer is refused the download is skipped, but the descriptor is still freed below.
    STATUS r = tftpPeerSet(desc, host, port) == OK ? tftpGet(desc, file, fd, TFTP_CLIENT) : ERROR;
    int e = errno;
    tftpQuit(desc);
    errno = e;
    return r;
}
