// The EtherNet/IP adapter as a scanner's TCP session reaches it: the input is the byte
// stream of one session (encapsulation headers, RegisterSession, SendRRData and
// SendUnitData with their common-packet-format items, the message router, the
// connection manager, the assemblies and the reader's own objects behind the
// application's event callback). The session is one end of a socket pair; the library
// reads it, answers on it and closes it as it would a scanner's connection.
#include "eip_adapter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return -1;
    fuzz::startAdapter();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int big = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    eipstack::g.started = true;
    eipstack::g.nextSessionHandle = 0x1000;   // every input sees the same first handle
    eipstack::Session& s = eipstack::g.sessions[0];
    s.fd = pair[0];
    s.handle = 0;
    s.localAddr = 0x7F000001;
    s.peerAddr = 0x7F000001;
    s.lastActivity = eipstack::now();
    s.rx.clear();

    size_t sent = 0;
    uint8_t answer[65536];
    for (int pass = 0; pass < 64 && (sent < size || pass < 2); ++pass) {
        if (sent < size) {
            ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        clientMainTask();
        fuzz::serveApplication();
        while (::recv(pair[1], answer, sizeof answer, 0) > 0) {
        }
        if (s.fd < 0) break;   // the library closed the session
    }
    clientStop();
    ::close(pair[1]);
    return 0;
}
