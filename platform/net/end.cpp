/*
 * Stands in for the VxWorks MUX and its network drivers on a Linux host. Incoming frames, read
 * from a raw socket by a host thread or injected by a caller, pass through a bounded queue to one
 * network task, which offers them to the bound protocols in binding order until one keeps the
 * frame. Outgoing frames go to the installed sink, else to the raw socket, else they count as
 * dropped. Both devices share one multicast list, and gLock guards the shared state. The first
 * muxBind() of a kernel run creates the task, and netEndReset() clears the way for the next run.
 */
#include "net/end.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <semLib.h>
#include <taskLib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// When the queue is full, the newly arrived frame is dropped, not the oldest.
constexpr size_t kQueueLimit = 256;   // frames waiting for the network task
constexpr size_t kFrameMax = 1536;

// One protocol bound to the MUX. The address of this object is the cookie handed to the protocol.
struct Binding {
    MUX_RCV_RTN receive;
    long type;
    std::string name;
};

std::mutex gLock;   // everything below; never held across a kernel call or a receive routine
// Held by pointer so that the cookies stay valid while the vector grows; muxUnbind() and
// netEndReset() delete them.
std::vector<Binding*> gBindings;
std::vector<std::array<uint8_t, 6>> gMulticasts;
std::deque<std::vector<uint8_t>> gQueue;
// When set, it takes the outgoing frames in place of the raw socket.
std::function<void(const uint8_t*, size_t)> gSink;
NetEndStats gStats{};
bool gBlocked;
int gRawFd = -1;
int gRawIfIndex;
SEM_ID gRxSem;
TASK_ID gTask;

STATUS endMcastAdd(END_OBJ*, char* address);
STATUS endMcastDel(END_OBJ*, char* address);
NET_FUNCS gFuncs = {endMcastAdd, endMcastDel};
// The board's Ethernet driver and the USB network driver both stand for the one wire.
END_OBJ gEnds[2] = {{"motfec", 0, &gFuncs, nullptr}, {"usbEnd", 0, &gFuncs, nullptr}};

std::string macText(const uint8_t* a) {
    char t[24];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return t;
}

// Passes a multicast change on to the host interface. Callers hold gLock, which covers the socket
// and its index. With no socket yet it does nothing; netEndAttachHost() replays the list later.
void hostMembership(const uint8_t* address, bool add) {
    if (gRawFd < 0) return;
    packet_mreq m{};
    m.mr_ifindex = gRawIfIndex;
    m.mr_type = PACKET_MR_MULTICAST;
    m.mr_alen = 6;
    std::memcpy(m.mr_address, address, 6);
    ::setsockopt(gRawFd, SOL_PACKET, add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &m, sizeof m);
}

// Adding an address twice succeeds but is not counted, so a single delete removes it.
STATUS endMcastAdd(END_OBJ*, char* address) {
    if (!address) return ERROR;
    std::array<uint8_t, 6> a;
    std::memcpy(a.data(), address, 6);
    std::lock_guard<std::mutex> l(gLock);
    for (const auto& m : gMulticasts)
        if (m == a) return OK;
    gMulticasts.push_back(a);
    hostMembership(a.data(), true);
    return OK;
}

STATUS endMcastDel(END_OBJ*, char* address) {
    if (!address) return ERROR;
    std::array<uint8_t, 6> a;
    std::memcpy(a.data(), address, 6);
    std::lock_guard<std::mutex> l(gLock);
    for (auto it = gMulticasts.begin(); it != gMulticasts.end(); ++it)
        if (*it == a) {
            gMulticasts.erase(it);
            hostMembership(a.data(), false);
            return OK;
        }
    return ERROR;
}

// Offers one frame to the protocols. The bindings are copied first, because a receive routine may
// call back into functions such as muxSend() that take gLock, and the mutex is not recursive.
void deliver(std::vector<uint8_t>& frame) {
    std::vector<Binding> bound;
    std::vector<void*> cookies;
    {
        std::lock_guard<std::mutex> l(gLock);
        for (Binding* b : gBindings) {
            bound.push_back(*b);
            cookies.push_back(b);
        }
        ++gStats.received;
    }
    for (size_t i = 0; i < bound.size(); ++i) {
        // Every offer gets its own block and copy of the frame, so changes made by a protocol that
        // declines do not reach the next one. The data pointer must refer to this block's own
        // cluster.
        M_BLK_ID m = new M_BLK{};
        m->cluster = frame;
        m->mBlkHdr.mData = reinterpret_cast<char*>(m->cluster.data());
        m->mBlkHdr.mLen = static_cast<int>(m->cluster.size());
        m->mBlkPktHdr.len = m->mBlkHdr.mLen;
        // A nonzero return means the protocol has taken the block and has to free it; otherwise it
        // is deleted below. The type passed is the one given at binding, not the one in the frame.
        if (bound[i].receive(cookies[i], bound[i].type, m, nullptr, nullptr)) {
            std::lock_guard<std::mutex> l(gLock);
            ++gStats.kept;
            return;
        }
        delete m;
    }
    std::lock_guard<std::mutex> l(gLock);
    ++gStats.passed;   // the IP stack's: on this host it has its own copy
}

int netTask(_Vx_usr_arg_t) {
    for (;;) {
        semTake(gRxSem, WAIT_FOREVER);
        // The semaphore is binary, so several frames queued in a row may wake the task once. It
        // therefore empties the queue before waiting again.
        for (;;) {
            std::vector<uint8_t> frame;
            {
                std::lock_guard<std::mutex> l(gLock);
                if (gQueue.empty()) break;
                frame = std::move(gQueue.front());
                gQueue.pop_front();
            }
            deliver(frame);
        }
    }
}

// The network task and its semaphore, made once per kernel run.
void ensureTask() {
    if (gTask && taskIdVerify(gTask) == OK) return;
    // The semaphore has to exist before the task is spawned, as netTask() takes it at once.
    gRxSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    gTask = taskSpawn("tNet0", 50, 0, 32768, reinterpret_cast<FUNCPTR>(netTask), 0);
}

// Entry point for frames from the host thread and from netEndWireInject(). Anything shorter than
// the 14-byte Ethernet header is ignored, and longer frames are cut to kFrameMax.
void queueFrame(const uint8_t* frame, size_t length) {
    if (!frame || length < 14) return;
    if (length > kFrameMax) length = kFrameMax;
    SEM_ID sem;
    {
        std::lock_guard<std::mutex> l(gLock);
        if (gQueue.size() >= kQueueLimit) {
            ++gStats.dropped;
            return;
        }
        gQueue.emplace_back(frame, frame + length);
        // Copied under the lock and given after it is released. It is null until a protocol has
        // bound; the frame then just stays queued.
        sem = gRxSem;
    }
    if (sem) semGive(sem);
}

// A frame the host has not finished yet: a sender on this host that leaves the UDP
// checksum to the interface (veth, loopback) hands it over with only the pseudo-header
// sum in place. On a cable it would carry the whole checksum, so it is completed here.
void completeUdpChecksum(uint8_t* f, size_t n) {
    size_t at = 12;
    // A VLAN tag pushes the EtherType from offset 12 to 16.
    if (n >= 18 && f[12] == 0x81 && f[13] == 0x00) at = 16;
    if (n < at + 2 + 20 || f[at] != 0x08 || f[at + 1] != 0x00) return;
    uint8_t* ip = f + at + 2;
    size_t ihl = static_cast<size_t>(ip[0] & 0xF) * 4;
    size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    // Leaves the frame untouched unless it is IPv4 with UDP and its stated lengths fit the bytes
    // received; the sums below rely on these bounds.
    if ((ip[0] >> 4) != 4 || ip[9] != 17 || ihl < 20 || total < ihl + 8 || at + 2 + total > n) return;
    uint8_t* udp = ip + ihl;
    size_t length = static_cast<size_t>(udp[4] << 8 | udp[5]);
    if (length < 8 || ihl + length > total) return;
    uint32_t sum = 0;
    // The pseudo-header: both IP addresses (bytes 12 to 19), then protocol 17 and the UDP length.
    for (int i = 12; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    sum += 17 + static_cast<uint32_t>(length);
    // The field holds the partial sum and has to be zero while the datagram is added up.
    udp[6] = udp[7] = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(udp[i] << 8 | udp[i + 1]);
    // An odd last byte counts as the high half of a word: 0xAB adds 0xAB00.
    if (length & 1) sum += static_cast<uint32_t>(udp[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries have been folded in by now, for example 0x2FFFE to 0x10000 to 1. A result of 0
    // is sent as 0xFFFF, since 0 in UDP over IPv4 means no checksum.
    uint16_t c = static_cast<uint16_t>(~sum);
    if (c == 0) c = 0xFFFF;
    udp[6] = static_cast<uint8_t>(c >> 8);
    udp[7] = static_cast<uint8_t>(c);
}

// Body of the host thread: blocks on the socket and ends at the first error other than an
// interrupted call.
void hostReader(int fd) {
    uint8_t buf[kFrameMax + 64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    for (;;) {
        sockaddr_ll from{};
        iovec io{buf, sizeof buf};
        // Set up anew for each call, because recvmsg() overwrites the name and control lengths.
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING) continue;   // our own frames
        // The kernel's note beside the frame tells whether the checksum is unfinished. It arrives
        // because netEndAttachHost() turned PACKET_AUXDATA on.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if (aux.tp_status & TP_STATUS_CSUMNOTREADY) completeUdpChecksum(buf, static_cast<size_t>(n));
        }
        queueFrame(buf, static_cast<size_t>(n));
    }
}

}  // namespace

END_OBJ* endFindByName(const char* name, int unit) {
    if (!name || unit != 0) return nullptr;
    for (END_OBJ& e : gEnds)
        if (std::strcmp(name, e.devName) == 0) return &e;
    return nullptr;
}

// Binds a protocol and returns its cookie, or null for an unknown device, a missing receive
// routine or a type already bound. The device is checked but not recorded, so a type can be bound
// once across both devices.
void* muxBind(const char* name, int unit, MUX_RCV_RTN receive, FUNCPTR, FUNCPTR, VOIDFUNCPTR, long type,
              const char* protocolName, void*) {
    if (!endFindByName(name, unit) || !receive) return nullptr;
    {
        std::lock_guard<std::mutex> l(gLock);
        for (Binding* b : gBindings)
            if (b->type == type) return nullptr;
        gBindings.push_back(new Binding{receive, type, protocolName ? protocolName : ""});
    }
    // Called between the two locked sections, since it makes kernel calls.
    ensureTask();
    std::lock_guard<std::mutex> l(gLock);
    return gBindings.back();
}

STATUS muxUnbind(void* cookie, long, FUNCPTR) {
    std::lock_guard<std::mutex> l(gLock);
    for (auto it = gBindings.begin(); it != gBindings.end(); ++it)
        if (*it == cookie) {
            delete *it;
            gBindings.erase(it);
            return OK;
        }
    return ERROR;
}

STATUS muxSend(void* cookie, M_BLK_ID frame) {
    if (!frame || !frame->mBlkHdr.mData || frame->mBlkHdr.mLen <= 0) return ERROR;
    std::function<void(const uint8_t*, size_t)> sink;
    int fd;
    {
        std::lock_guard<std::mutex> l(gLock);
        bool known = false;
        // The cookie is compared, not dereferenced, so an unbound one is refused with ERROR.
        for (Binding* b : gBindings) known = known || b == cookie;
        if (!known) return ERROR;
        if (gBlocked) return END_ERR_BLOCK;
        // Sink and socket are copied so that sending happens without the lock; a sink may thus
        // answer at once through netEndWireInject().
        sink = gSink;
        fd = gRawFd;
        ++gStats.sent;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(frame->mBlkHdr.mData);
    size_t length = static_cast<size_t>(frame->mBlkHdr.mLen);
    // Short frames are padded to the Ethernet minimum, as the controller does.
    uint8_t padded[60];
    // A 42-byte ARP frame, for instance, goes out with 18 zero bytes added.
    if (length < sizeof padded) {
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, data, length);
        data = padded;
        length = sizeof padded;
    }
    if (sink) sink(data, length);
    else if (fd >= 0) ::send(fd, data, length, 0);
    else {
        std::lock_guard<std::mutex> l(gLock);
        ++gStats.dropped;
    }
    return OK;
}

STATUS muxMCastAddrAdd(void*, char* address) { return endMcastAdd(&gEnds[0], address); }
STATUS muxMCastAddrDel(void*, char* address) { return endMcastDel(&gEnds[0], address); }

// Makes an empty block with bufSize zeroed bytes behind mData. The length starts at 0, and
// muxSend() refuses the block until the caller has set it. Null if the size is not positive or
// exceeds M_BLK_SZ.
M_BLK_ID netTupleGet(NET_POOL_ID, int bufSize, int, uint8_t type, BOOL) {
    if (bufSize <= 0 || bufSize > M_BLK_SZ) return nullptr;
    M_BLK_ID m = new M_BLK{};
    m->cluster.assign(static_cast<size_t>(bufSize), 0);
    m->mBlkHdr.mData = reinterpret_cast<char*>(m->cluster.data());
    m->mBlkHdr.mLen = 0;
    m->mBlkHdr.mType = type;
    return m;
}

void netMblkClChainFree(M_BLK_ID frame) { delete frame; }

// Joins the wire to a host interface. Returns 0, or -1 with the reason in why if that is given.
int netEndAttachHost(const std::string& ifName, std::string* why) {
    unsigned index = if_nametoindex(ifName.c_str());
    if (index == 0) {
        if (why) *why = "no interface " + ifName;
        return -1;
    }
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        if (why) *why = std::string("raw socket: ") + std::strerror(errno) + " (needs CAP_NET_RAW)";
        return -1;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    // Without the index, the socket would receive from all interfaces of the host.
    a.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (why) *why = std::string("bind to ") + ifName + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    packet_mreq m{};
    m.mr_ifindex = static_cast<int>(index);
    // Promiscuous mode lets in unicast frames addressed to a MAC other than the host interface's
    // own.
    m.mr_type = PACKET_MR_PROMISC;
    ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, sizeof m);
    int on = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    {
        std::lock_guard<std::mutex> l(gLock);
        // Set before the loop, as hostMembership() uses both; addresses added before the attach
        // reach the interface here.
        gRawFd = fd;
        gRawIfIndex = static_cast<int>(index);
        for (const auto& mc : gMulticasts) hostMembership(mc.data(), true);
    }
    std::thread(hostReader, fd).detach();
    return 0;
}

// Installs the receiver of outgoing frames; an empty function hands them back to the raw socket.
void netEndWireSet(std::function<void(const uint8_t* frame, size_t length)> sink) {
    std::lock_guard<std::mutex> l(gLock);
    gSink = std::move(sink);
}

void netEndWireInject(const uint8_t* frame, size_t length) { queueFrame(frame, length); }

// While on, muxSend() returns END_ERR_BLOCK and counts nothing; reception goes on.
void netEndBlock(bool on) {
    std::lock_guard<std::mutex> l(gLock);
    gBlocked = on;
}

NetEndStats netEndStats() {
    std::lock_guard<std::mutex> l(gLock);
    return gStats;
}

std::vector<std::string> netEndMulticasts() {
    std::lock_guard<std::mutex> l(gLock);
    std::vector<std::string> out;
    for (const auto& m : gMulticasts) out.push_back(macText(m.data()));
    return out;
}

// Meant for the end of a kernel run: task and semaphore are forgotten, not deleted, so that the
// next muxBind() makes new ones. Cookies handed out earlier become invalid. An attached host
// interface stays attached.
void netEndReset() {
    std::lock_guard<std::mutex> l(gLock);
    for (Binding* b : gBindings) delete b;
    gBindings.clear();
    gMulticasts.clear();
    gQueue.clear();
    gSink = nullptr;
    gStats = {};
    gBlocked = false;
    gTask = nullptr;
    gRxSem = nullptr;
}
