// The encapsulation layer: sockets, sessions, the encapsulation commands over TCP and
// UDP, the common packet format, and the client* calls that do not belong to the router
// or the connection manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include <vx/board_options.h>

#include "fieldbus/eip/eip_stack.h"

namespace eipstack {

// Runs the device side of EtherNet/IP encapsulation as a polled server: clientStart opens
// non-blocking sockets, and clientMainTask must then be called repeatedly to do the work. TCP
// bytes collect in a session's rx, readSession cuts them into frames, serveFrame handles each one,
// and replies wait in tx until flushSession sends them. Requests that routeRequest does not answer
// at once can be completed later through clientSendClientResponse, or by expirePending when the
// application is too slow. Sessions, pending requests, assemblies and identity all live in this
// one object, and tx, the pending handles and the assembly data are touched here under Locked.
State g;
// Created by ensureLock. The client calls that use Locked run ensureLock first, because the
// application may set identity or assemblies before clientStart.
SEM_ID gLock;

namespace {

// Encapsulation commands and status codes.
enum : uint16_t {
    ENCAP_NOP = 0x0000,
    ENCAP_LIST_SERVICES = 0x0004,
    ENCAP_LIST_IDENTITY = 0x0063,
    ENCAP_LIST_INTERFACES = 0x0064,
    ENCAP_REGISTER_SESSION = 0x0065,
    ENCAP_UNREGISTER_SESSION = 0x0066,
    ENCAP_SEND_RR_DATA = 0x006F,
    ENCAP_SEND_UNIT_DATA = 0x0070,
};
enum : uint32_t {
    ENCAP_OK = 0x0000,
    ENCAP_INVALID_COMMAND = 0x0001,
    ENCAP_INCORRECT_DATA = 0x0003,
    ENCAP_INVALID_SESSION = 0x0064,
    ENCAP_INVALID_LENGTH = 0x0065,
    ENCAP_UNSUPPORTED_PROTOCOL = 0x0069,
};
// Common packet format item types.
enum : uint16_t {
    CPF_NULL_ADDRESS = 0x0000,
    CPF_IDENTITY = 0x000C,
    CPF_CONNECTED_ADDRESS = 0x00A1,
    CPF_CONNECTED_DATA = 0x00B1,
    CPF_UNCONNECTED_DATA = 0x00B2,
    CPF_SERVICES = 0x0100,
    CPF_SOCKADDR_OT = 0x8000,
    CPF_SOCKADDR_TO = 0x8001,
};
// Size of the fixed header on the wire: 2 + 2 + 4 + 4 + 8 + 4 bytes. The length field in the
// header counts only the data after these 24 bytes.
constexpr size_t kHeader = 24;

// Decoded header fields in wire order. context belongs to the requester and is returned unchanged
// in the reply, so that it can match replies to requests.
struct Header {
    uint16_t command = 0;
    uint16_t length = 0;
    uint32_t session = 0;
    uint32_t status = 0;
    uint8_t context[8] = {};
    uint32_t options = 0;
};

// The caller must have at least kHeader bytes at p; readSession and serveUdpEncap both check this
// before calling.
Header parseHeader(const uint8_t* p) {
    Reader r(p, kHeader);
    Header h;
    h.command = r.u16();
    h.length = r.u16();
    h.session = r.u32();
    h.status = r.u32();
    std::memcpy(h.context, r.take(8), 8);
    h.options = r.u32();
    return h;
}

// length is the number of data bytes the caller appends afterwards, not the frame size, and it has
// to fit the 16-bit field. The options field is written as zero.
void writeHeader(std::vector<uint8_t>& out, uint16_t command, size_t length, uint32_t session, uint32_t status,
                 const uint8_t* context) {
    Writer w(out);
    w.u16(command);
    w.u16(static_cast<uint32_t>(length));
    w.u32(session);
    w.u32(status);
    w.bytes(context, 8);
    w.u32(0);
}

int nonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns a bound, non-blocking descriptor, or -1 after logging. Non-blocking mode is essential:
// the accept and receive loops run until the call fails for lack of input, and would otherwise
// stall clientMainTask.
int openSocket(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0) ||
        nonBlocking(fd) != 0) {
        logf("EIP: port %u not opened (errno %d)", port, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the descriptor by reference and leaves it at -1, the value the rest of the code tests for
// a closed socket, so a second call does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

uint32_t ownAddress() {
    TCPIP_CONFIG_DATA d{};
    platformGetTcpIpCfgData(&d);
    return d.IPAddress;
}

// The identity item of ListIdentity; addr is the address the requester reached.
void identityItem(std::vector<uint8_t>& out, uint32_t addr) {
    EtIPIdentityInfo id;
    {
        // The identity is copied under the lock and encoded afterwards, so clientSetIdentityInfo
        // cannot change it halfway through the item.
        Locked l;
        id = g.identity;
    }
    // The item is built separately because its length precedes it and depends on the product name:
    // 34 fixed bytes plus the name, so a 10-character name gives 44.
    std::vector<uint8_t> body;
    Writer b(body);
    b.u16(1);   // encapsulation protocol version
    EIP_SOCKADDR_IN sa;
    platformSetSockaddrIn(&sa, g.tcpPort, htonl(addr));
    uint8_t buf[16];
    platformCopySockAddrInToBuffer(buf, &sa);
    b.bytes(buf, sizeof buf);
    b.u16(id.iVendor);
    b.u16(id.iProductType);
    b.u16(id.iProductCode);
    b.u8(id.bMajorRevision);
    b.u8(id.bMinorRevision);
    b.u16(id.iStatus);
    b.u32(id.lSerialNumber);
    size_t n = strnlen(id.productName, EIP_MAX_PRODUCT_NAME);
    b.u8(static_cast<uint32_t>(n));
    b.bytes(id.productName, n);
    b.u8(0xFF);   // state: not reported
    Writer w(out);
    w.u16(1);
    w.u16(CPF_IDENTITY);
    w.u16(static_cast<uint32_t>(body.size()));
    w.bytes(body.data(), body.size());
}

void servicesItem(std::vector<uint8_t>& out) {
    Writer w(out);
    w.u16(1);
    w.u16(CPF_SERVICES);
    // Item length: 2 bytes of version, 2 of capability flags and the 16-byte name field, which the
    // array initializer pads with zeros.
    w.u16(20);
    w.u16(1);        // version
    w.u16(0x0120);   // CIP over TCP, class 0/1 over UDP
    char name[16] = "Communications";
    w.bytes(name, sizeof name);
}

// The reply to a List* command, or false for a command that is not one.
bool listReply(uint16_t command, uint32_t addr, std::vector<uint8_t>& data) {
    switch (command) {
    case ENCAP_LIST_IDENTITY: identityItem(data, addr); return true;
    case ENCAP_LIST_SERVICES: servicesItem(data); return true;
    case ENCAP_LIST_INTERFACES: Writer(data).u16(0); return true;
    default: return false;
    }
}

// Only appends to tx; the bytes leave in flushSession at the end of the pass, so frames keep the
// order in which they were queued.
void queueFrame(Session& s, const std::vector<uint8_t>& frame) {
    Locked l;
    s.tx.insert(s.tx.end(), frame.begin(), frame.end());
}

// session is passed separately from the header because it is not always an echo: RegisterSession
// returns the newly assigned handle, or 0 when the registration is rejected.
void answer(Session& s, const Header& h, uint32_t status, const std::vector<uint8_t>& data, uint32_t session) {
    std::vector<uint8_t> frame;
    writeHeader(frame, h.command, data.size(), session, status, h.context);
    frame.insert(frame.end(), data.begin(), data.end());
    queueFrame(s, frame);
}

// Safe to repeat, as a slot with fd below 0 is left alone. Besides the socket and buffers it drops
// the session's pending requests and its connections, which refer to the session by slot index and
// would otherwise appear to belong to the next client in that slot.
void closeSession(int index) {
    Session& s = g.sessions[index];
    if (s.fd < 0) return;
    closeFd(s.fd);
    s.handle = 0;
    s.rx.clear();
    {
        Locked l;
        s.tx.clear();
    }
    dropSessionPending(index);
    closeSessionConnections(index);
}

// One item of a parsed block. data points into the received frame and is not owned, so an Item
// must not outlive the handling of that frame.
struct Item {
    uint16_t type;
    uint16_t length;
    const uint8_t* data;
};

// The items of a common packet format block that fills exactly length bytes; an empty
// list when the block is inconsistent with that length.
bool parseItems(const uint8_t* p, size_t length, std::vector<Item>& items) {
    Reader r(p, length);
    uint16_t count = r.u16();
    // count comes from the peer and can be as high as 65535; the r.ok() test ends the loop at the
    // first item that runs past the block.
    for (uint16_t i = 0; i < count && r.ok(); ++i) {
        Item it;
        it.type = r.u16();
        it.length = r.u16();
        it.data = r.take(it.length);
        if (r.ok()) items.push_back(it);
    }
    // Leftover bytes are as wrong as missing ones. With count 2, an empty address item and a
    // 6-byte data item, the block must be exactly 2 + 4 + 10 = 16 bytes.
    return r.ok() && r.left() == 0;
}

// SendRRData and SendUnitData: the encapsulation status of the request, and the
// response when the router answered at once.
uint32_t serveData(int index, const Header& h, const uint8_t* data) {
    Session& s = g.sessions[index];
    // The smallest possible body is the 4-byte interface handle, the 2-byte time-out and the
    // 2-byte item count. A body of just 8 bytes with count 0 passes here but fails the two-item
    // check below.
    if (h.length < 8) return ENCAP_INVALID_LENGTH;
    Reader r(data, h.length);
    uint32_t interfaceHandle = r.u32();
    r.u16();   // time-out: the router answers at once or through the application
    std::vector<Item> items;
    if (!parseItems(r.here(), r.left(), items)) return ENCAP_INVALID_LENGTH;
    if (interfaceHandle != 0 || items.size() < 2) return ENCAP_INCORRECT_DATA;

    // Everything needed to address the reply is copied into the Origin, because the answer may be
    // made after this frame has left the receive buffer.
    Origin o;
    o.session = index;
    o.sessionHandle = s.handle;
    std::memcpy(o.context, h.context, 8);
    o.localAddr = s.localAddr;
    o.peerAddr = s.peerAddr;
    const uint8_t* sockaddrTO = nullptr;
    // The first two items are the address and the data; only socket address items may follow. An
    // O->T one is accepted and ignored, while a T->O one must be 16 bytes long, since any other
    // length falls through to the error.
    for (size_t i = 2; i < items.size(); ++i) {
        if (items[i].type == CPF_SOCKADDR_TO && items[i].length == 16) sockaddrTO = items[i].data;
        else if (items[i].type != CPF_SOCKADDR_OT) return ENCAP_INCORRECT_DATA;
    }
    const uint8_t* request;
    size_t requestLength;
    if (h.command == ENCAP_SEND_RR_DATA) {
        if (items[0].type != CPF_NULL_ADDRESS || items[0].length != 0 || items[1].type != CPF_UNCONNECTED_DATA)
            return ENCAP_INCORRECT_DATA;
        request = items[1].data;
        requestLength = items[1].length;
    } else {
        // Connected data needs at least 2 bytes because it starts with the sequence number, which
        // is removed before routing and repeated in the reply.
        if (items[0].type != CPF_CONNECTED_ADDRESS || items[0].length != 4 || items[1].type != CPF_CONNECTED_DATA ||
            items[1].length < 2)
            return ENCAP_INCORRECT_DATA;
        Reader a(items[0].data, 4);
        Connection* c = findByOtId(a.u32());
        // Connected data for a connection this session does not hold is not answered.
        if (!c || c->transportClass != 3 || c->session != index) return ENCAP_OK;
        // Records that the originator is still sending on this connection, before the request is
        // routed and whatever its outcome.
        c->lastConsumed = now();
        Reader d(items[1].data, items[1].length);
        o.connected = true;
        o.connectionId = c->toId;
        o.sequence = d.u16();
        request = d.here();
        requestLength = d.left();
    }
    std::vector<uint8_t> reply;
    ReplyItems extra;
    // A false result from routeRequest means there is no reply to send now, and the requester
    // still gets no encapsulation error, since ENCAP_OK makes serveFrame stay silent.
    if (routeRequest(request, requestLength, o, sockaddrTO, reply, &extra)) queueEncapsulated(o, reply, &extra);
    return ENCAP_OK;
}

void serveFrame(int index, const Header& h, const uint8_t* data) {
    Session& s = g.sessions[index];
    std::vector<uint8_t> out;
    if (h.options != 0) return;   // a frame with options set is discarded unanswered
    if (listReply(h.command, s.localAddr, out)) {
        // List requests carry no data. If one does, the reply is an error with an empty body, so
        // the list already built is thrown away.
        if (h.length != 0) out.clear();
        answer(s, h, h.length != 0 ? ENCAP_INVALID_LENGTH : ENCAP_OK, out, h.session);
        return;
    }
    switch (h.command) {
    case ENCAP_NOP: return;
    case ENCAP_REGISTER_SESSION: {
        // The body is a 2-byte version and a 2-byte options field. The reply carries version 1 and
        // options 0 even when the request is rejected for asking for something else.
        if (h.length != 4) {
            answer(s, h, ENCAP_INVALID_LENGTH, out, 0);
            return;
        }
        Reader r(data, 4);
        uint16_t version = r.u16();
        uint16_t options = r.u16();
        Writer w(out);
        w.u16(1);
        w.u16(0);
        if (version != 1 || options != 0) {
            answer(s, h, ENCAP_UNSUPPORTED_PROTOCOL, out, 0);
        } else if (s.handle != 0) {
            answer(s, h, ENCAP_INVALID_COMMAND, out, s.handle);   // one session per connection
        } else {
            s.handle = g.nextSessionHandle++;
            // Handle 0 means that no session is registered, so it must not be given out. After
            // 0xFFFFFFFF the counter wraps to 0 and restarts at 0x1000.
            if (g.nextSessionHandle == 0) g.nextSessionHandle = 0x1000;
            answer(s, h, ENCAP_OK, out, s.handle);
        }
        return;
    }
    case ENCAP_UNREGISTER_SESSION:
        // A wrong handle is ignored without an answer. After a match the slot is closed and rx is
        // emptied, so the caller must check fd before using the buffer again.
        if (s.handle != 0 && h.session == s.handle) closeSession(index);
        return;
    case ENCAP_SEND_RR_DATA:
    case ENCAP_SEND_UNIT_DATA: {
        // Data commands need a registered session. The test for 0 matters because an unregistered
        // client that sends handle 0 would otherwise match.
        if (s.handle == 0 || h.session != s.handle) {
            answer(s, h, ENCAP_INVALID_SESSION, out, h.session);
            return;
        }
        uint32_t status = serveData(index, h, data);
        if (status != ENCAP_OK) answer(s, h, status, out, h.session);
        return;
    }
    default: answer(s, h, ENCAP_INVALID_COMMAND, out, h.session); return;
    }
}

void acceptSessions() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        int fd = ::accept(g.tcpListen, reinterpret_cast<sockaddr*>(&peer), &n);
        if (fd < 0) return;
        int slot = -1;
        for (int i = 0; i < kMaxSessions && slot < 0; ++i)
            if (g.sessions[i].fd < 0) slot = i;
        // A connection that cannot be served is still accepted and closed at once, so it does not
        // sit in the listen queue, and the loop goes on to the next one.
        if (slot < 0 || nonBlocking(fd) != 0) {
            logf("EIP: session refused (%s)", slot < 0 ? "no free session" : "socket");
            ::close(fd);
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in local{};
        socklen_t ln = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ln);
        Session& s = g.sessions[slot];
        s.fd = fd;
        // The TCP connection takes up a slot from here on, but it has no session until
        // RegisterSession assigns a handle.
        s.handle = 0;
        s.localAddr = ntohl(local.sin_addr.s_addr);
        s.peerAddr = ntohl(peer.sin_addr.s_addr);
        s.lastActivity = now();
        s.rx.clear();
        Locked l;
        s.tx.clear();
    }
}

void readSession(int index) {
    Session& s = g.sessions[index];
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        // Zero means the peer closed the connection. EAGAIN, EWOULDBLOCK and EINTR only end
        // reading for this pass; other errors close the session.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeSession(index);
            return;
        }
        if (n < 0) break;
        s.rx.insert(s.rx.end(), buf, buf + n);
        s.lastActivity = now();
    }
    size_t at = 0;
    // TCP has no frame boundaries, so rx may hold several frames or part of one. With 40 bytes and
    // a first frame of 24 + 4, at moves to 28 and the remaining 12 wait for more input. fd is
    // tested first because serveFrame may close the session and clear rx, after which the
    // subtraction would wrap.
    while (s.fd >= 0 && s.rx.size() - at >= kHeader) {
        Header h = parseHeader(s.rx.data() + at);
        if (s.rx.size() - at < kHeader + h.length) break;
        serveFrame(index, h, s.rx.data() + at + kHeader);
        at += kHeader + h.length;
    }
    // Served frames are removed in one step after the loop, which keeps the data pointers passed
    // to serveFrame valid while the loop runs.
    if (s.fd >= 0) s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<long>(at));
}

void flushSession(int index) {
    Session& s = g.sessions[index];
    std::vector<uint8_t> out;
    {
        Locked l;
        // Taking the whole queue by swap keeps the lock short and lets other code queue frames
        // during send.
        out.swap(s.tx);
    }
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        closeSession(index);
        return;
    }
    if (sent < out.size()) {
        Locked l;
        // The unsent rest goes back to the front, ahead of frames queued in the meantime. If 60 of
        // 100 bytes were sent, the other 40 must come next or the peer would lose the frame
        // boundaries.
        s.tx.insert(s.tx.begin(), out.begin() + static_cast<long>(sent), out.end());
    }
}

// Datagrams on the encapsulation port: the List* commands only; anything else, or a
// header whose length does not match the datagram, is discarded.
void serveUdpEncap() {
    uint8_t buf[1500];
    for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got = ::recvfrom(g.udpEncap, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return;
        if (static_cast<size_t>(got) < kHeader) continue;
        Header h = parseHeader(buf);
        // A datagram holds exactly one frame: 24 bytes received requires a length of 0, and 30
        // requires 6.
        if (h.length != got - static_cast<ssize_t>(kHeader) || h.options != 0) continue;
        std::vector<uint8_t> data;
        // The socket is bound to all addresses and recvfrom does not tell which one was used, so
        // the configured address is reported; TCP sessions use the local address of their socket.
        if (!listReply(h.command, ownAddress(), data)) continue;
        std::vector<uint8_t> frame;
        writeHeader(frame, h.command, data.size(), h.session, ENCAP_OK, h.context);
        frame.insert(frame.end(), data.begin(), data.end());
        ::sendto(g.udpEncap, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
}

void serveUdpIo() {
    uint8_t buf[1500];
    for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got = ::recvfrom(g.udpIo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return;
        consumeIo(buf, static_cast<size_t>(got), ntohl(from.sin_addr.s_addr));
    }
}

// Looks at most once per 1000 ticks. The unsigned differences stay correct when the tick counter
// wraps.
void expireIdleSessions() {
    static uint32_t lastLook;
    uint32_t t = now();
    if (t - lastLook < 1000) return;
    lastLook = t;
    TCPIP_CONFIG_DATA d{};
    platformGetTcpIpCfgData(&d);
    if (d.InactivityTimeout == 0) return;   // 0 disables the time-out
    for (int i = 0; i < kMaxSessions; ++i) {
        Session& s = g.sessions[i];
        if (s.fd < 0) continue;
        bool holdsConnection = false;
        // An established connection keeps its session open even when TCP is quiet, because I/O
        // datagrams do not update lastActivity.
        for (const Connection& c : g.connections)
            if (c.handle && c.established && c.session == i) holdsConnection = true;
        // InactivityTimeout is in seconds and ticks are milliseconds: a setting of 120 closes the
        // session once more than 120000 ms have passed without received bytes.
        if (!holdsConnection && t - s.lastActivity > d.InactivityTimeout * 1000u) {
            logf("EIP: session 0x%x closed after %u s without traffic", s.handle, d.InactivityTimeout);
            closeSession(i);
        }
    }
}

}  // namespace

void ensureLock() {
    // Priority queueing is required by VxWorks for an inversion-safe mutex. Later calls keep the
    // existing one.
    if (!gLock) gLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
}

uint32_t now() { return platformGetCurrentTickCount(); }

// Lines longer than 255 characters are cut, as vsnprintf keeps room for the terminator.
void logf(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    platformWriteLog(text);
}

void notify(int32_t event, int32_t p1, int32_t p2) {
    if (g.callback) g.callback(event, p1, p2);
}

// Returns a pointer into the shared table, or null for an unknown instance. The callers here hold
// the lock for as long as they use it.
Assembly* findAssembly(int32_t instance) {
    for (int i = 0; i < g.numAssemblies; ++i)
        if (g.assemblies[i].instance == instance) return &g.assemblies[i];
    return nullptr;
}

// Wraps a router reply in a common packet format body and queues it for the session named in the
// Origin; a negative session index means there is none to answer. An unconnected 10-byte reply
// gives a body of 8 + 4 + 4 + 10 = 26 bytes and a frame of 50.
void queueEncapsulated(const Origin& o, const std::vector<uint8_t>& mr, const ReplyItems* items) {
    if (o.session < 0) return;
    Session& s = g.sessions[o.session];
    std::vector<uint8_t> body;
    Writer w(body);
    w.u32(0);   // interface handle
    w.u16(0);   // time-out
    bool sockaddr = items && items->addOtSockaddr;
    w.u16(sockaddr ? 3 : 2);
    if (o.connected) {
        w.u16(CPF_CONNECTED_ADDRESS);
        w.u16(4);
        w.u32(o.connectionId);
        w.u16(CPF_CONNECTED_DATA);
        // The item length includes the 2-byte sequence number, so a 10-byte reply is announced as
        // 12.
        w.u16(static_cast<uint32_t>(mr.size() + 2));
        w.u16(o.sequence);
    } else {
        w.u16(CPF_NULL_ADDRESS);
        w.u16(0);
        w.u16(CPF_UNCONNECTED_DATA);
        w.u16(static_cast<uint32_t>(mr.size()));
    }
    w.bytes(mr.data(), mr.size());
    if (sockaddr) {
        w.u16(CPF_SOCKADDR_OT);
        w.u16(16);
        EIP_SOCKADDR_IN sa;
        platformSetSockaddrIn(&sa, items->otPort, htonl(items->otAddr));
        uint8_t buf[16];
        platformCopySockAddrInToBuffer(buf, &sa);
        w.bytes(buf, sizeof buf);
    }
    std::vector<uint8_t> frame;
    writeHeader(frame, o.connected ? ENCAP_SEND_UNIT_DATA : ENCAP_SEND_RR_DATA, body.size(), o.sessionHandle, ENCAP_OK,
                o.context);
    frame.insert(frame.end(), body.begin(), body.end());
    Locked l;
    // The session may have closed (and been reused) while the application worked.
    if (s.fd >= 0 && s.handle == o.sessionHandle) s.tx.insert(s.tx.end(), frame.begin(), frame.end());
}

// Clearing the handle frees the entry, and a later clientSendClientResponse for it then returns
// -1.
void dropSessionPending(int session) {
    Locked l;
    for (Pending& p : g.pending)
        if (p.handle && p.origin.session == session) p.handle = 0;
}

// Entries are copied and released under the lock, and answered after it is given up. Since the
// handle is cleared there, either this time-out or clientSendClientResponse answers a request, not
// both.
void expirePending() {
    std::vector<Pending> late;
    {
        Locked l;
        uint32_t t = now();
        for (Pending& p : g.pending)
            if (p.handle && t - p.since > kPendingTimeoutMs) {
                late.push_back(p);
                p.handle = 0;
            }
    }
    for (const Pending& p : late) {
        logf("EIP: request 0x%x to class 0x%x not answered by the application", p.request.bService, p.request.iClass);
        std::vector<uint8_t> mr;
        buildResponse(mr, p.request.bService, CIP_RESOURCE_UNAVAILABLE, nullptr, 0, nullptr, 0);
        queueEncapsulated(p.origin, mr, nullptr);
    }
}

}  // namespace eipstack

using namespace eipstack;

// A null callback turns events off, as notify tests for it.
void clientRegisterEventCallBack(LogMessageCallbackType* callback) { g.callback = callback; }

int clientStart() {
    ensureLock();
    if (g.started) return 0;
    int offset = vxBoardOptions().portOffset;
    // The offset moves all ports together: with 1000 the encapsulation port is 45818 for TCP and
    // UDP, and the I/O port is 3222.
    g.tcpPort = static_cast<uint16_t>(44818 + offset);
    g.ioPort = static_cast<uint16_t>(2222 + offset);
    platformSocketInitTargetData();
    g.tcpListen = openSocket(SOCK_STREAM, g.tcpPort);
    g.udpEncap = openSocket(SOCK_DGRAM, g.tcpPort);
    g.udpIo = openSocket(SOCK_DGRAM, g.ioPort);
    // Set even if a socket failed to open: clientMainTask skips descriptors below 0, and
    // clientStop can still close the others.
    g.started = true;
    return g.tcpListen >= 0 && g.udpEncap >= 0 && g.udpIo >= 0 ? 0 : -1;
}

void clientStop() {
    if (!g.started) return;
    for (int i = 0; i < kMaxSessions; ++i) closeSession(i);
    closeAllConnections();
    closeFd(g.tcpListen);
    closeFd(g.udpEncap);
    closeFd(g.udpIo);
    g.started = false;
}

// One pass of the server. Accepting comes before reading so that a new client can be served in the
// same pass, and flushing comes last so that replies and time-out answers queued on the way leave
// without waiting for the next call.
void clientMainTask() {
    if (!g.started) return;
    if (g.tcpListen >= 0) acceptSessions();
    for (int i = 0; i < kMaxSessions; ++i)
        if (g.sessions[i].fd >= 0) readSession(i);
    if (g.udpEncap >= 0) serveUdpEncap();
    if (g.udpIo >= 0) serveUdpIo();
    serviceConnections();
    expirePending();
    expireIdleSessions();
    for (int i = 0; i < kMaxSessions; ++i)
        if (g.sessions[i].fd >= 0) flushSession(i);
}

void clientGetIdentityInfo(EtIPIdentityInfo* info) {
    ensureLock();
    Locked l;
    *info = g.identity;
}

void clientSetIdentityInfo(const EtIPIdentityInfo* info) {
    ensureLock();
    Locked l;
    g.identity = *info;
    // Forces a terminator in the last position, whatever the caller supplied.
    g.identity.productName[EIP_MAX_PRODUCT_NAME] = 0;
}

void clientSetInputAndListenOnlyConnPts(int32_t inputOnly, int32_t listenOnly) {
    g.inputOnlyPoint = inputOnly;
    g.listenOnlyPoint = listenOnly;
}

int clientClaimAllHostIPAddress() {
    g.claimed = true;
    return 0;
}

int clientUnclaimAllHostIPAddress() {
    g.claimed = false;
    return 0;
}

int clientRegObjectsForClientProc(const uint32_t* classes, int32_t nClasses, const uint32_t* services,
                                  int32_t nServices) {
    // Entries are appended, so repeated calls add to the earlier registrations.
    for (int32_t i = 0; i < nClasses; ++i) g.clientClasses.push_back(classes[i]);
    for (int32_t i = 0; i < nServices; ++i) g.clientServices.push_back(services[i]);
    return 0;
}

int clientAddAssemblyInstance(int32_t instance, uint32_t type, int32_t, int32_t size, const char*) {
    ensureLock();
    Locked l;
    // Instance numbers must be unique because findAssembly returns the first match. Accepted sizes
    // run from 1 to kMaxAssemblySize, and the data starts as zeros.
    if (size <= 0 || size > kMaxAssemblySize || findAssembly(instance) || g.numAssemblies >= kMaxAssemblies) return -1;
    Assembly& a = g.assemblies[g.numAssemblies++];
    a.instance = instance;
    a.type = type;
    a.data.assign(static_cast<size_t>(size), 0);
    return 0;
}

void clientSetAppVerifyConnection(int32_t on) { g.verify = on != 0; }
void clientAutomaticRunIdleEnforcement(int32_t on) { g.runIdleEnforcement = on != 0; }

int clientSetAssemblyInstanceData(int32_t instance, const uint8_t* data, int32_t size) {
    ensureLock();
    Locked l;
    Assembly* a = findAssembly(instance);
    if (!a || size < 0) return -1;
    // Copies no more than the assembly holds and returns that count. For an 8-byte assembly, a
    // size of 10 copies 8, while a size of 4 changes the first 4 bytes and keeps the rest.
    size_t n = std::min(static_cast<size_t>(size), a->data.size());
    if (n) std::memcpy(a->data.data(), data, n);
    return static_cast<int>(n);
}

int clientGetAssemblyInstanceData(int32_t instance, uint8_t* buffer, int32_t size) {
    ensureLock();
    Locked l;
    Assembly* a = findAssembly(instance);
    if (!a || size < 0) return -1;
    size_t n = std::min(static_cast<size_t>(size), a->data.size());
    if (n) std::memcpy(buffer, a->data.data(), n);
    return static_cast<int>(n);
}

uint32_t clientGetAssemblyInstanceType(int32_t instance) {
    ensureLock();
    Locked l;
    Assembly* a = findAssembly(instance);
    // An unknown instance gives 0, which cannot be told apart from an assembly registered with
    // type 0.
    return a ? a->type : 0;
}

// Copies the request and leaves it pending, so it can be read again until it is answered or times
// out. Handle 0 marks a free entry and is never matched.
int clientGetClientRequest(int32_t handle, EtIPObjectRequest* request) {
    ensureLock();
    Locked l;
    for (const Pending& p : g.pending)
        if (handle != 0 && p.handle == handle) {
            *request = p.request;
            return 0;
        }
    return -1;
}

int clientSendClientResponse(int32_t handle, const EtIPObjectResponse* response) {
    ensureLock();
    Pending p;
    {
        Locked l;
        Pending* found = nullptr;
        for (Pending& q : g.pending)
            if (handle != 0 && q.handle == handle) found = &q;
        if (!found) return -1;
        // The entry is copied and released in one locked step, so a second response with the same
        // handle finds nothing and returns -1.
        p = *found;
        found->handle = 0;
    }
    uint16_t extra[5];
    int words = 0;
    // The extended status always comes first when there are additional words, even if it is 0. Two
    // additional words give three in all, and more than four are cut to four, which fills extra
    // exactly.
    if (response->iExtendedStatus != 0 || response->bAdditionalStatusWords) {
        extra[words++] = response->iExtendedStatus;
        for (int i = 0; i < response->bAdditionalStatusWords && i < 4; ++i) extra[words++] = response->additionalStatus[i];
    }
    // A negative size is treated as no data, and an oversized one is cut to EIP_MAX_RESPONSE_DATA.
    size_t n = static_cast<size_t>(std::clamp(response->nDataSize, 0, EIP_MAX_RESPONSE_DATA));
    std::vector<uint8_t> mr;
    buildResponse(mr, p.request.bService, response->bGeneralStatus, extra, words, response->responseData, n);
    queueEncapsulated(p.origin, mr, nullptr);
    return 0;
}

int clientGetUnconnectedResponse(int32_t, EtIPObjectResponse*) { return -1; }   // this device sends no requests

int clientPortOffset() { return vxBoardOptions().portOffset; }
