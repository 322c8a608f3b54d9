#include "hostports/eth_ports.h"

#include <arpa/inet.h>
#include <ioLib.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <taskLib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include <vx/board_options.h>

#include "hostports/host_ports.h"
#include "hostports/net_config.h"
#include "hostports/transmit.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"

// The process task is referenced weakly: the ports also run without it (tests), and
// then the announcement has nowhere to go.
extern void PostProcessReq(UNSIGNED code, UNSIGNED argument, uint8_t endCycle) __attribute__((weak));
#include "settings/param_files.h"
#include "settings/ram_para.h"

ETH_PORT_REC gEthPort[ETH_MAX_PORTS];
int gNumEthPorts;
uint32_t gEthTaskErr;
int ALreadyUp;
int32_t UDP_broardcast_on_respone = 1;
UNSIGNED gEthSendWaitTicks = ETH_SEND_WAIT_TICKS;
NU_EVENT_GROUP_OBJ event_Eth_Tx;
NU_EVENT_GROUP_OBJ event_Eth_Rx;
NU_TASK_OBJ task_Eth_Tx;
NU_TASK_OBJ task_Eth_Rx;

namespace {

constexpr int kRecvTimeoutMs = 200;   // the receive task looks for lost sockets this often
enum SocketCaller { kRxTask = 0, kTxTask = 1 };
int gArpCalls;

void queueClear(ETH_TX_QUEUE& q) {
    q.head = 0;
    q.count = 0;
}

uint32_t queueFree(const ETH_TX_QUEUE& q) { return q.data ? ETH_PIPE_SIZE - q.count : 0; }

void queuePut(ETH_TX_QUEUE& q, const uint8_t* p, uint32_t n) {
    uint32_t tail = (q.head + q.count) % ETH_PIPE_SIZE;
    uint32_t first = n < ETH_PIPE_SIZE - tail ? n : ETH_PIPE_SIZE - tail;
    std::memcpy(q.data + tail, p, first);
    std::memcpy(q.data, p + first, n - first);
    q.count += n;
}

uint32_t queueGet(ETH_TX_QUEUE& q, uint8_t* p, uint32_t max) {
    uint32_t n = q.count < max ? q.count : max;
    uint32_t first = n < ETH_PIPE_SIZE - q.head ? n : ETH_PIPE_SIZE - q.head;
    std::memcpy(p, q.data + q.head, first);
    std::memcpy(p + first, q.data, n - first);
    q.head = (q.head + n) % ETH_PIPE_SIZE;
    q.count -= n;
    return n;
}

void setBit(const ETH_PORT_REC& r) {
    if (event_Eth_Tx.lock) SetEventFlags(&event_Eth_Tx, r.txEventBit, 4);
}

void fillRecord(ETH_PORT_REC& r, int index, int port, int kind) {
    r.sock = -1;
    r.listenSock = -1;
    r.portId = port;
    std::memset(&r.localAddr, 0, sizeof r.localAddr);
    std::memset(&r.peerAddr, 0, sizeof r.peerAddr);
    r.txEventBit = 1u << index;
    r.rxEventBit = 0x80000000u >> index;
    r.mtu = ETH_MTU;
    r.kind = kind;
    r.txOffset = 0;
    r.txPending = 0;
    r.txBuf = r.txData;
    r.dropClient = 0;
    r.callSock[kRxTask] = r.callSock[kTxTask] = -1;
    r.closeLater[0] = r.closeLater[1] = -1;
}

// Closes s now, or when the host call of the other task that is inside it returns.
void closeWhenIdle(ETH_PORT_REC& r, int s) {
    if (s == r.callSock[kRxTask] || s == r.callSock[kTxTask]) {
        for (int32_t& later : r.closeLater)
            if (later < 0) {
                later = s;
                return;
            }
    }
    close(s);
}

// One host call of caller on the record's socket (the CPU is released during it).
template <class Call>
ssize_t socketCall(ETH_PORT_REC& r, SocketCaller caller, Call call) {
    const int s = r.sock;
    r.callSock[caller] = s;
    ssize_t n = call(s);
    const int e = errno;
    r.callSock[caller] = -1;
    for (int32_t& later : r.closeLater) {
        if (later < 0 || later == r.callSock[kRxTask] || later == r.callSock[kTxTask]) continue;
        const int c = later;
        later = -1;
        close(c);
    }
    errno = e;
    return n;
}

void closeClient(ETH_PORT_REC& r) {
    // The count moves and the client's unread bytes go before the socket is closed: the
    // close is a host call during which the command task may run, and it must not find
    // a frame of the old client under the new count.
    ++r.client;
    int s = r.sock;
    r.sock = -1;
    r.dropClient = 0;
    queueClear(r.txPipe);
    r.txPending = 0;
    r.txOffset = 0;
    FlushRxRing(static_cast<uint8_t>(r.portId));
    if (s >= 0) closeWhenIdle(r, s);
}

int makeTcp(ETH_PORT_REC& r) {
    uint16_t number = EthListenPort(r.portId);
    if (number == 0) {
        printf("Too Many Indexs ?\r\n");
        return 0;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    int one = 1;
    // A restarted reader must get its port back while old connections linger.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(number);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        printf("BIND_ERR %08x\r\n", errno);
        close(s);
        return 0;
    }
    if (ioctl(s, FIONBIO, &one) != 0) {
        printf("ioctl_ERR\r\n");
        close(s);
        return 0;
    }
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (listen(s, 1) != 0) {
        printf("NU_Listen_ERR\r\n");
        close(s);
        return 0;
    }
    r.listenSock = s;
    r.localAddr = a;
    std::memset(&r.peerAddr, 0, sizeof r.peerAddr);
    return 1;
}

int makeUdp(ETH_PORT_REC& r) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linux refuses a send to a broadcast address without this.
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(EthListenPort(r.portId));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ioctl(s, FIONBIO, &one) != 0) {
        printf("BIND_ERR %08x\r\n", errno);
        close(s);
        return 0;
    }
    r.sock = s;
    r.localAddr = a;
    std::memset(&r.peerAddr, 0, sizeof r.peerAddr);
    return 1;
}

void acceptClient(ETH_PORT_REC& r) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The listening socket stays non-blocking: a client that went away between select
    // and accept must not hang the receive task.
    int s = accept(r.listenSock, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        ++gEthTaskErr;
        HandleSocketError(r.listenSock, errno);
        return;
    }
    int off = 0, one = 1, sndbuf = ETH_SOCK_SNDBUF;
    ioctl(s, FIONBIO, &off);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    closeClient(r);   // one client per server: the newest replaces the old
    ++r.client;       // the new client's count differs from the time without one
    r.sock = s;
    r.peerAddr = peer;
}

void receiveTcp(ETH_PORT_REC& r) {
    uint8_t buf[ETH_MTU];
    if (r.dropClient) {
        closeClient(r);
        return;
    }
    ssize_t n = socketCall(r, kRxTask, [&](int s) { return recv(s, buf, sizeof buf, MSG_DONTWAIT); });
    if (n == 0) {
        closeClient(r);
    } else if (n > 0) {
        EthRxAppData(static_cast<uint8_t>(r.portId), buf, static_cast<int>(n));
    } else {
        HandleSocketError(r.sock, errno);
    }
}

void receiveUdp(ETH_PORT_REC& r) {
    uint8_t buf[ETH_MTU];
    std::memset(&r.peerAddr, 0, sizeof r.peerAddr);
    socklen_t len = sizeof r.peerAddr;
    ssize_t n = socketCall(r, kRxTask, [&](int s) {
        return recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&r.peerAddr), &len);
    });
    if (n > 0) EthRxAppData(ETH_UDP_PORT, buf, static_cast<int>(n));
    else if (n < 0) HandleSocketError(r.sock, errno);
}

// The reply address of the UDP port: the last sender, or the broadcast of its network.
sockaddr_in udpDestination(const ETH_PORT_REC& r) {
    sockaddr_in to = r.peerAddr;
    if (UDP_broardcast_on_respone) {
        bool loopback = (ntohl(r.peerAddr.sin_addr.s_addr) >> 24) == 127;
        to.sin_addr.s_addr = htonl(loopback ? 0x7FFFFFFFu : INADDR_BROADCAST);
    }
    return to;
}

// One round of the transmit task for a record; true when its data is not all sent.
bool sendRecord(ETH_PORT_REC& r, bool* shortSend) {
    if (r.txPending == 0) {
        r.txOffset = 0;
        r.txPending = queueGet(r.txPipe, r.txData, r.mtu);
    }
    if (r.txPending == 0) return false;
    if (r.sock < 0 || r.dropClient) {
        queueClear(r.txPipe);
        r.txPending = 0;
        r.txOffset = 0;
        return false;
    }
    ssize_t n;
    // The send is a host call: the receive task may close the client (and take the next
    // one) meanwhile, resetting this record. What the call returns then belongs to the
    // old client and must not move the new client's counts.
    const uint32_t client = r.client;
    if (r.kind == 0) {
        n = socketCall(r, kTxTask, [&](int s) {
            return send(s, r.txData + r.txOffset, r.txPending, MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    } else {
        sockaddr_in to = udpDestination(r);
        n = socketCall(r, kTxTask, [&](int s) {
            return sendto(s, r.txData + r.txOffset, r.txPending, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
    }
    if (r.client != client) return r.txPipe.count > 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = 0;
    if (n < 0) {
        int sock = r.sock;
        if (HandleSocketError(sock, errno)) {
            r.txPending = 0;
            r.txOffset = 0;
        }
        return false;
    }
    if (static_cast<uint32_t>(n) == r.txPending) {
        r.txPending = 0;
        r.txOffset = 0;
        return r.txPipe.count > 0;
    }
    r.txOffset += static_cast<uint32_t>(n);
    r.txPending -= static_cast<uint32_t>(n);
    *shortSend = true;
    return true;
}

}  // namespace

uint16_t EthListenPort(int port) {
    int base;
    switch (port) {
    case ETH_SER_TCP_PORT_1: base = gRamPara.com.tcpPort1; break;
    case ETH_SER_TCP_PORT_2: base = gRamPara.com.tcpPort2; break;
    case ETH_UDP_PORT: base = ETH_UDP_PORT_NUMBER; break;
    default: return 0;
    }
    int n = base + vxBoardOptions().portOffset;
    return n > 0 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

STATUS Eth_Port_Create(int port, int kind) {
    if (gNumEthPorts >= ETH_MAX_PORTS) {
        ++gEthTaskErr;
        return NU_PIPE_FAILED;
    }
    int i = gNumEthPorts;
    ETH_PORT_REC& r = gEthPort[i];
    fillRecord(r, i, port, kind);
    if (!r.txPipe.data) r.txPipe.data = static_cast<uint8_t*>(std::malloc(ETH_PIPE_SIZE));
    if (!r.txPipe.data) return NU_PIPE_FAILED;
    queueClear(r.txPipe);
    ++gNumEthPorts;
    return NU_SUCCESS;
}

STATUS Eth_Port_RebuildFromReInit(int port, int kind) {
    if (gNumEthPorts >= ETH_MAX_PORTS) {
        ++gEthTaskErr;
        return NU_PIPE_FAILED;
    }
    ETH_PORT_REC& r = gEthPort[gNumEthPorts];
    // Sockets of the previous run are closed so that the new run binds afresh.
    if (r.sock >= 0) close(r.sock);
    if (r.listenSock >= 0) close(r.listenSock);
    fillRecord(r, gNumEthPorts, port, kind);
    if (r.txPipe.data) queueClear(r.txPipe);
    ++gNumEthPorts;
    return NU_SUCCESS;
}

void SpinUpEthenetPorts() {
    gNumEthPorts = 0;
    Eth_Port_RebuildFromReInit(ETH_SER_TCP_PORT_1, 0);
    Eth_Port_RebuildFromReInit(ETH_SER_TCP_PORT_2, 0);
    Eth_Port_RebuildFromReInit(ETH_UDP_PORT, 1);
}

ETH_PORT_REC* GetEthPortForSocket(int sock) {
    if (sock < 0) return nullptr;
    for (int i = 0; i < gNumEthPorts; ++i)
        if (gEthPort[i].sock == sock || gEthPort[i].listenSock == sock) return &gEthPort[i];
    return nullptr;
}

ETH_PORT_REC* GetEthPortForSys(int port) {
    if (port >= 10) return nullptr;
    for (int i = 0; i < gNumEthPorts; ++i)
        if (gEthPort[i].portId == port) return &gEthPort[i];
    return nullptr;
}

// ---- the client a reply is for ----------------------------------------------------------

namespace {
struct ReplyBinding {
    TASK_ID task;
    uint8_t port;
    uint32_t client;
};
// The command task and the query server answer frames; a few spare places.
ReplyBinding gReplyBinding[4];

ReplyBinding* bindingOf(TASK_ID task) {
    for (ReplyBinding& b : gReplyBinding)
        if (b.task == task) return &b;
    return nullptr;
}

bool sameClient(uint32_t a, uint32_t b) { return ((a ^ b) & ETH_CLIENT_MASK) == 0; }
}  // namespace

uint32_t Eth_ClientOf(uint8_t port) {
    ETH_PORT_REC* r = GetEthPortForSys(port);
    return r ? r->client & ETH_CLIENT_MASK : 0;
}

void Eth_BindReplyClient(uint8_t port, uint32_t client) {
    TASK_ID self = taskIdSelf();
    ReplyBinding* b = bindingOf(self);
    if (!b) b = bindingOf(TASK_ID_NULL);
    if (!b) return;
    b->task = self;
    b->port = port;
    b->client = client & ETH_CLIENT_MASK;
}

void Eth_UnbindReplyClient() {
    if (ReplyBinding* b = bindingOf(taskIdSelf())) *b = ReplyBinding{TASK_ID_NULL, 0, 0};
}

uint32_t Eth_ReplyClient(uint8_t port) {
    ReplyBinding* b = bindingOf(taskIdSelf());
    return b && b->port == port ? b->client : Eth_ClientOf(port);
}

int Eth_ReplyClientGone(uint8_t port) {
    ReplyBinding* b = bindingOf(taskIdSelf());
    if (!b || b->port != port) return 0;
    ETH_PORT_REC* r = GetEthPortForSys(port);
    return r && !sameClient(r->client, b->client) ? 1 : 0;
}

int Eth_Send(uint8_t port, const void* data, int length, int wait) {
    if (!data || length <= 0 || port > 9) return 0;
    ETH_PORT_REC* r = GetEthPortForSys(port);
    if (!r) {
        ++gEthTaskErr;
        return 0;
    }
    if (r->sock < 0 || r->dropClient || !r->txPipe.data) return 0;
    // A reply goes to the client whose frame it answers, or nowhere.
    const ReplyBinding* bound = bindingOf(taskIdSelf());
    const uint32_t client = bound && bound->port == port ? bound->client : r->client;
    if (!sameClient(r->client, client)) return 0;
    if (r->txPipe.count) setBit(*r);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int left = length;
    UNSIGNED waited = 0;
    while (left > 0) {
        uint32_t room = queueFree(r->txPipe);
        if (room == 0) {
            if (!wait) break;
            if (waited >= gEthSendWaitTicks) {
                // The client has not taken a full queue for seconds: it is dropped so
                // that the senders and the other ports go on.
                DebugWndMsg(2, "Port 0x%x client stopped reading, dropped\n", port);
                r->dropClient = 1;
                if (r->kind == 0 && r->sock >= 0) shutdown(r->sock, SHUT_RDWR);
                queueClear(r->txPipe);
                return length - left;
            }
            taskDelay(2);
            waited += 2;
            // The rest belongs to the client this send began for, never to the next one.
            if (r->sock < 0 || !sameClient(r->client, client)) return length - left;
            continue;
        }
        // Checked again right before the bytes go in: any kernel call since the last
        // check (the event above, a delay) may have let the receive task swap clients.
        if (r->sock < 0 || !sameClient(r->client, client)) return length - left;
        uint32_t n = static_cast<uint32_t>(left);
        if (n > ETH_MTU) n = ETH_MTU;
        if (n > room) n = room;
        queuePut(r->txPipe, p, n);
        p += n;
        left -= static_cast<int>(n);
        setBit(*r);
        if (r->sock < 0 || !sameClient(r->client, client)) return length - left;
    }
    return length - left;
}

void Eth_Clear_Port_Pipe(int port) {
    ETH_PORT_REC* r = GetEthPortForSys(port);
    if (r) queueClear(r->txPipe);
}

void Eth_Clear_All_Rx_Pipes() {}   // nothing is ever queued on the receive side

void Eth_Clear_All_Tx_Pipes() {
    for (int i = 0; i < gNumEthPorts; ++i) queueClear(gEthPort[i].txPipe);
}

void Eth_Clear_All_Pipes() {
    Eth_Clear_All_Rx_Pipes();
    Eth_Clear_All_Tx_Pipes();
}

void ReInitEthModuleCData() {}

int HandleSocketError(int sock, int err) {
    ETH_PORT_REC* r = GetEthPortForSocket(sock);
    int port = r ? r->portId : 0;
    // The log lines below are kernel calls: the receive task may close this client and
    // accept the next one meanwhile, under the same descriptor number. The count tells
    // the client the error belongs to.
    const uint32_t client = r ? r->client : 0;
    DebugWndMsg(0x80000001, "%s,%d,Port 0x%x Socket errno=0x%X \n", "HandleSocketError", __LINE__, port, err);
    const char* keep = nullptr;
    switch (err) {
    case EFAULT: keep = "Port 0x%x Buffer or Buffer Length Invalid\n"; break;
    case EINVAL: keep = "Port 0x%x invalid parameter in call\n"; break;
    case EOPNOTSUPP: keep = "Port 0x%x Operation Not Supported\n"; break;
    case ENOSYS:
    case ENOPROTOOPT: keep = "Port 0x%x Socket Library not configured\n"; break;
    case EAGAIN:
    case EINTR: return 0;   // a non-blocking call that would have waited: not an error
    case EBADF: DebugWndMsg(2, "Port 0x%x Socket bad frame\n", port); break;
    case ECONNABORTED:
    case ENETRESET:
    case EPIPE: DebugWndMsg(2, "Port 0x%x Socket connection dropped\n", port); break;
    case ECONNRESET: DebugWndMsg(2, "Port 0x%x Socket connection was reset\n", port); break;
    case ETIMEDOUT: DebugWndMsg(2, "Port 0x%x Socket connection timed out\n", port); break;
    case ENETDOWN:
    case EHOSTDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH: DebugWndMsg(2, "Port 0x%x Socket connection was down\n", port); break;
    default: break;
    }
    if (keep) {
        DebugWndMsg(2, keep, port);
        return 0;
    }
    DebugWndMsg(2, "Port 0x%x Socket connection is now reset\n", port);
    if (!r) {
        close(sock);
        return 1;
    }
    if (r->listenSock == sock) {
        close(sock);
        r->listenSock = -1;
    } else if (r->sock == sock && r->client == client) {
        closeClient(*r);
    }
    return 1;
}

int CreateSockets() {
    int all = 1;
    for (int i = 0; i < gNumEthPorts; ++i) {
        ETH_PORT_REC& r = gEthPort[i];
        if (r.kind == 0 && r.listenSock < 0) all &= makeTcp(r);
        else if (r.kind == 1 && r.sock < 0) all &= makeUdp(r);
    }
    ALreadyUp = 1;
    return all;
}

void entry_eth_Rx_Task(UNSIGNED, void*) {
    Eth_Clear_All_Rx_Pipes();
    CreateSockets();
    TASK_Resume(&task_Eth_Tx);
    // The servers listen from here on; connections and data wait in the sockets until
    // the reader takes commands.
    HostCommandsWait();
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        int maxFd = -1;
        bool missing = false;
        for (int i = 0; i < gNumEthPorts; ++i) {
            ETH_PORT_REC& r = gEthPort[i];
            for (int fd : {int(r.sock), int(r.listenSock)}) {
                if (fd < 0) continue;
                FD_SET(fd, &rd);
                if (fd > maxFd) maxFd = fd;
            }
            if ((r.kind == 0 && r.listenSock < 0) || (r.kind == 1 && r.sock < 0)) missing = true;
            if (r.dropClient && r.sock >= 0) closeClient(r);
        }
        if (missing) CreateSockets();
        timeval tv{0, kRecvTimeoutMs * 1000};
        int n = maxFd >= 0 ? select(maxFd + 1, &rd, nullptr, nullptr, &tv) : (taskDelay(kRecvTimeoutMs), 0);
        if (n <= 0) continue;
        for (int fd = 0; fd <= maxFd; ++fd) {
            if (!FD_ISSET(fd, &rd)) continue;
            // No record: the socket was closed during the select (by the transmit task or
            // an earlier step of this round), and its number may already be someone
            // else's descriptor; it is not closed again.
            ETH_PORT_REC* r = GetEthPortForSocket(fd);
            if (!r) continue;
            if (fd == r->listenSock) acceptClient(*r);
            else if (r->kind == 0) receiveTcp(*r);
            else receiveUdp(*r);
        }
    }
}

void entry_eth_Tx_Task(UNSIGNED, void*) {
    Eth_Clear_All_Tx_Pipes();
    UNSIGNED mask = 0;
    bool shortSend = false;
    for (;;) {
        if (mask == 0) {
            UNSIGNED got = 0;
            UNSIGNED all = (1u << gNumEthPorts) - 1;
            if (!ReadEventFlags(&event_Eth_Tx, all, &got, 3, shortSend ? 10 : 1)) {
                if (!shortSend) continue;
            }
            mask = got;
            shortSend = false;
            // A send that did not complete is retried even when no new bit came.
            for (int i = 0; i < gNumEthPorts; ++i)
                if (gEthPort[i].txPending) mask |= gEthPort[i].txEventBit;
            if (mask == 0) continue;
        }
        for (int i = 0; i < gNumEthPorts; ++i) {
            ETH_PORT_REC& r = gEthPort[i];
            if (!(mask & r.txEventBit)) continue;
            bool more = sendRecord(r, &shortSend);
            if (!more || shortSend) mask &= ~r.txEventBit;
        }
    }
}

void entry_ip_arp(UNSIGNED) {
    ++gArpCalls;
    if (gArpCalls <= 3 && &PostProcessReq) PostProcessReq(31, 0, 0);
    if (!apptmr_ip_arp.wd) return;
    NU_Control_Timer(&apptmr_ip_arp, NU_DISABLE_TIMER);
    if (gArpCalls < 3) {
        NU_Reset_Timer(&apptmr_ip_arp, entry_ip_arp, 2000, 0, NU_ENABLE_TIMER);
    }
}

int do_duplicat_arp() {
    char name[32];
    sysGetDefaultIFName(name);
    std::strcat(name, "0");
    return netArpProbe(name);
}

int do_gutu_arp() {
    char name[32], address[16];
    sysGetDefaultIFNameAndUnitNumber(name);
    GetNovramIPv4AddrStr(address);
    return ifAddrSet(name, address);
}

void InitEthPort() {
    printf("InitEthPort TASK_Terminate(&task_Eth_Tx);\r\n");
    TASK_Terminate(&task_Eth_Tx);
    printf("InitEthPort TASK_Terminate(&task_Eth_Rx);\r\n");
    TASK_Terminate(&task_Eth_Rx);
    // The EtherNet/IP tasks and the test client belong to their own parts.
    printf("InitEthPort SpinUpEthenetPorts();\r\n");
    SpinUpEthenetPorts();
    printf("InitEthPort TASK_Reset(&task_Eth_Tx);\r\n");
    TASK_Reset(&task_Eth_Tx);
    printf("InitEthPort TASK_Reset(&task_Eth_Rx);\r\n");
    TASK_Reset(&task_Eth_Rx);
    printf("InitEthPort TASK_Resume(&task_Eth_Rx);\r\n");
    TASK_Resume(&task_Eth_Rx);
    printf("InitEthPort EXIT\r\n");
}

STATUS InitEthTask_OS(char* error) {
    auto failed = [error](STATUS s) {
        if (error) sprintf(error, "Failed Eth OS %d.\r\n", s);
        return s;
    };
    STATUS s;
    if ((s = NU_Create_Semaphore(&sem_SerTCP1, "s_TCPSer1", 1, NU_FIFO)) != 0) return failed(s);
    if ((s = NU_Create_Semaphore(&sem_SerTCP2, "s_TCPSer2", 1, NU_FIFO)) != 0) return failed(s);
    if ((s = NU_Create_Semaphore(&sem_UDP1, "s_UDP1", 1, NU_FIFO)) != 0) return failed(s);
    if ((s = NU_Create_Event_Group(&event_Eth_Tx, "ev_EthTx")) != 0) return failed(s);
    if ((s = NU_Create_Event_Group(&event_Eth_Rx, "ev_EthRx")) != 0) return failed(s);
    gNumEthPorts = 0;
    if ((s = Eth_Port_Create(ETH_SER_TCP_PORT_1, 0)) != 0) return failed(s);
    if ((s = Eth_Port_Create(ETH_SER_TCP_PORT_2, 0)) != 0) return failed(s);
    if ((s = Eth_Port_Create(ETH_UDP_PORT, 1)) != 0) return failed(s);
    if ((s = NU_Create_Task(&task_Eth_Tx, "t_ethTx", entry_eth_Tx_Task, 0, nullptr, nullptr, 51200, 56, 0,
                            NU_PREEMPT, NU_NO_START)) != 0)
        return failed(s);
    if ((s = NU_Create_Task(&task_Eth_Rx, "t_ethRx", entry_eth_Rx_Task, 0, nullptr, nullptr, 51200, 53, 0,
                            NU_PREEMPT, NU_NO_START)) != 0)
        return failed(s);
    if ((s = NU_Create_Timer(&apptmr_ip_arp, "tmr_ip_arp", entry_ip_arp, 0, 1, 2000, NU_DISABLE_TIMER)) != 0)
        return failed(s);
    return NU_SUCCESS;
}
