// The host side of the USB cable: the bus thread (cable, run bits, link state), the
// request socket, the built-in PC host and the virtual serial port's bridge.
#include "usb/usb_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "usb/usb_core_model.h"
#include "usb/usb_internal.h"
#include "usb/usb_tgt.h"

namespace {

using Lock = std::unique_lock<std::mutex>;
using std::chrono::milliseconds;

// What one core's link shows. A fresh Link is all false, so a new connection starts without being
// enabled and has to be reset before transfers pass.
struct Link {
    bool connected = false, enabled = false, highSpeed = false, suspended = false;
};

// One job for the bus thread. It is held by shared_ptr because a requester may time out and leave
// while the thread still works on it. Both done and reply change under gBusLock.
struct BusItem {
    enum Kind { Attach, Detach, Reset, Suspend, Resume, Status, RunBit, Replug, Model } kind;
    // Ports count from 1 and cores from 0, so port 2 is core 1.
    int port = 1;
    bool highSpeed = true, automatic = true;
    int core = 0;
    bool done = false;
    std::string reply;
};

// Bus state, guarded by gBusLock. Lock order: the board lock (the run-bit listener),
// then gBusLock; the bus thread calls the models and the device side without it.
std::mutex gBusLock;
// One condition serves the queue, finished items, link and bridge changes and stopping. That is
// why wakers use notify_all and waiters test a predicate.
std::condition_variable gBusChanged;
std::deque<std::shared_ptr<BusItem>> gBusQueue;
bool gBusRunning = false, gStopping = false;
int gCablePort = 0;   // 0: the cable is out
bool gHostHigh = true, gAutomatic = true;
Link gLink[2];
// It is 0 until the first connection, so a default Bridge, whose generation is 0, matches no
// connection.
uint64_t gGeneration = 0;   // counts connections of the device on the cable
// The threads usbHostStop joins. Client threads are detached and are not in here.
std::vector<std::thread> gThreads;

// The virtual serial port's bridge: endpoints found by the built-in host.
struct Bridge {
    uint64_t generation = 0;   // the connection it belongs to; 0: none
    uint8_t in = 0, out = 0;
    uint16_t maxPacket = 64;
};
Bridge gBridge;
// Set before the bridge threads start and closed after they are joined, so those threads use them
// without the lock.
int gPtyMaster = -1, gPtySlave = -1;
int gListenFd = -1;
std::string gSocketPath;
std::vector<int> gClients;

// Also bounds how long a bridge thread sleeps in one poll before it looks again at the connection
// and at stopping.
constexpr int kBridgePollMs = 200;
constexpr int kBridgeOutWaitMs = 1000;
constexpr int kPtyStallMs = 1000;
// Retries come after the first attempt, so a device gets at most six attempts, 100 ms apart.
constexpr int kEnumerationRetries = 5;
constexpr int kEnumerationRetryMs = 100;

void log(const char* format, const std::string& what) { std::fprintf(stderr, format, what.c_str()); }

// ---- the bus thread ---------------------------------------------------------------------

std::string linkSpeed(const Link& l) { return l.highSpeed ? "high" : "full"; }

// While the bus runs, only its thread changes links. It can therefore copy a Link, change the copy
// and store it here without losing another writer's change.
void setLink(int core, const Link& l) {
    {
        Lock g(gBusLock);
        gLink[core] = l;
    }
    usbstack::linkSet(static_cast<unsigned>(core), l.connected, l.enabled, l.highSpeed, l.suspended);
}

// The device on `core` is connected while the cable is in its port and its run bit is set.
void refresh(int core) {
    // Compares the wanted state with the present one instead of following edges. If the run bit is
    // set and cleared again before the thread gets here, both queued items read the cleared bit
    // and no event is sent.
    bool want, had;
    {
        Lock g(gBusLock);
        want = gCablePort == core + 1;
        had = gLink[core].connected;
    }
    // Read without gBusLock, since the model belongs to the board and the board lock comes first
    // in the lock order.
    want = want && usbstack::runBit(static_cast<unsigned>(core));
    if (want == had) return;
    Link l;
    l.connected = want;
    setLink(core, l);
    usbstack::busEvent(core, want ? usbstack::Event::Connect : usbstack::Event::Disconnect);
    Lock g(gBusLock);
    // Counted after the Connect event, so the built-in host, which waits for a new number, starts
    // only when the device side has been told of the connection.
    if (want) ++gGeneration;
    gBusChanged.notify_all();
}

// Gives -1 with the cable out. Callers test for that before using it as an index.
int cableCore() {
    Lock g(gBusLock);
    return gCablePort - 1;
}

// Carries out one item and gives its reply in the words of the request protocol. It runs on the
// bus thread alone, so items take effect one after the other, in queue order.
std::string runBusItem(const BusItem& it) {
    switch (it.kind) {
    case BusItem::Attach: {
        int old;
        {
            Lock g(gBusLock);
            old = gCablePort;
            gCablePort = it.port;
            gHostHigh = it.highSpeed;
            gAutomatic = it.automatic;
        }
        // When the cable moves, the old port loses its supply before the new one gets it.
        if (old && old != it.port) usbstack::vbusSet(static_cast<unsigned>(old), false);
        usbstack::vbusSet(static_cast<unsigned>(it.port), true);
        // A cable plugged again is a new connection even where the old one stood.
        if (old == it.port) {
            // With the link cleared here, refresh finds the core unconnected and, if its run bit
            // is set, connects it anew under a new generation.
            Link l;
            setLink(it.port - 1, l);
            usbstack::busEvent(it.port - 1, usbstack::Event::Disconnect);
        }
        // Both cores are looked at because a move from port 1 to port 2 disconnects core 0 and
        // connects core 1.
        refresh(0);
        refresh(1);
        return "ok";
    }
    case BusItem::Detach: {
        int old;
        {
            Lock g(gBusLock);
            old = gCablePort;
            gCablePort = 0;
        }
        if (old) usbstack::vbusSet(static_cast<unsigned>(old), false);
        refresh(0);
        refresh(1);
        return "ok";
    }
    case BusItem::Reset: {
        int core = cableCore();
        Link l;
        bool high;
        {
            Lock g(gBusLock);
            // The test for -1 has to come first, as it guards the index.
            if (core < 0 || !gLink[core].connected) return "nodev";
            l = gLink[core];
            high = gHostHigh;
        }
        // High speed needs both sides: the host must offer it and the controller must not be
        // forced to full speed.
        high = high && !usbstack::forcedFullSpeed(static_cast<unsigned>(core));
        // From here on usbHostRequest lets setup, in and out through. Until a reset they answer
        // "nodev".
        l.enabled = true;
        l.suspended = false;
        l.highSpeed = high;
        usbstack::busResetSeen(static_cast<unsigned>(core));
        setLink(core, l);
        usbstack::busEvent(core, usbstack::Event::Reset, high);
        return "ok " + linkSpeed(l);
    }
    case BusItem::Suspend:
    case BusItem::Resume: {
        int core = cableCore();
        Link l;
        {
            Lock g(gBusLock);
            if (core < 0 || !gLink[core].connected) return "nodev";
            l = gLink[core];
        }
        bool suspend = it.kind == BusItem::Suspend;
        // Suspending twice, or resuming a link that is awake, answers "ok" without sending the
        // device a second event.
        if (l.suspended == suspend) return "ok";
        l.suspended = suspend;
        setLink(core, l);
        usbstack::busEvent(core, suspend ? usbstack::Event::Suspend : usbstack::Event::Resume);
        return "ok";
    }
    case BusItem::Status: {
        int core = cableCore();
        Link l;
        {
            Lock g(gBusLock);
            // With the cable out the default Link stays, which gives "ok cable=0 port=0
            // connected=0 speed=none suspended=0" before the device's own fields.
            if (core >= 0) l = gLink[core];
        }
        std::ostringstream s;
        s << "ok cable=" << (core >= 0 ? 1 : 0) << " port=" << core + 1 << " connected=" << l.connected
          << " speed=" << (l.enabled ? linkSpeed(l) : "none") << " suspended=" << l.suspended << ' '
          << usbstack::statusFields();
        return s.str();
    }
    // The item carries no value; refresh reads the run bit as it stands now.
    case BusItem::RunBit: refresh(it.core); return "ok";
    case BusItem::Model: {   // the board came up: it shows the cable and the run bits from now on
        int port;
        {
            Lock g(gBusLock);
            port = gCablePort;
        }
        if (port) usbstack::vbusSet(static_cast<unsigned>(port), true);
        refresh(0);
        refresh(1);
        return "ok";
    }
    case BusItem::Replug: {
        bool connected;
        {
            Lock g(gBusLock);
            connected = gLink[it.core].connected;
        }
        // A core that is not connected gets no Disconnect, just the check whether it should be
        // connected now.
        if (connected) {
            setLink(it.core, Link{});
            usbstack::busEvent(it.core, usbstack::Event::Disconnect);
        }
        refresh(it.core);
        return "ok";
    }
    }
    return "error";
}

void busThread() {
    for (;;) {
        std::shared_ptr<BusItem> it;
        {
            Lock g(gBusLock);
            gBusChanged.wait(g, [] { return gStopping || !gBusQueue.empty(); });
            // Stopping goes before queued items. Their requesters wake on gStopping too and report
            // that the bus did not answer.
            if (gStopping) return;
            it = gBusQueue.front();
            gBusQueue.pop_front();
        }
        // Runs without the lock, which setLink, refresh and cableCore take themselves; the mutex
        // is not recursive.
        std::string reply = runBusItem(*it);
        Lock g(gBusLock);
        it->reply = reply;
        it->done = true;
        gBusChanged.notify_all();
    }
}

void startThread(void (*body)());
void autoHostThread();
void bridgeInThread();
void bridgeOutThread();

// Starts the bus and built-in host threads once. The flag is set under the lock, so of several
// callers one starts them, and the lock is released first because startThread takes it.
void ensureBus() {
    {
        Lock g(gBusLock);
        if (gBusRunning) return;
        gBusRunning = true;
        gStopping = false;
    }
    startThread(busThread);
    startThread(autoHostThread);
}

// Queues the item and waits up to 30 seconds for its reply. It must not be called on the bus
// thread, which would wait for itself, nor with gBusLock held. An item whose requester timed out
// stays queued and is still carried out.
std::string busRequest(const std::shared_ptr<BusItem>& it) {
    ensureBus();
    Lock g(gBusLock);
    gBusQueue.push_back(it);
    gBusChanged.notify_all();
    if (!gBusChanged.wait_for(g, milliseconds(30000), [&] { return it->done || gStopping; }) || !it->done)
        return "error the bus did not answer";
    return it->reply;
}

void startThread(void (*body)()) {
    // The lock guards gThreads against usbHostStop, which takes the whole list away under it.
    Lock g(gBusLock);
    gThreads.emplace_back(body);
}

// ---- the built-in host ------------------------------------------------------------------

std::vector<uint8_t> dataOf(const std::string& reply) {
    std::vector<uint8_t> d;
    if (reply.rfind("ok ", 0) != 0) return d;
    // Starts after "ok " and takes two digits at a time: "ok 1201" gives 0x12 and 0x01. A single
    // digit left at the end is dropped.
    for (size_t i = 3; i + 1 < reply.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(reply.substr(i, 2), nullptr, 16)));
    return d;
}

bool ok(const std::string& reply) { return reply == "ok" || reply.rfind("ok ", 0) == 0; }

// Pads to the given number of digits, not to two: hex2(9, 4) is "0009". The buffer holds seven
// digits at most.
std::string hex2(unsigned v, int digits) {
    char b[8];
    std::snprintf(b, sizeof b, "%0*x", digits, v);
    return b;
}

// The communication function's interfaces in a configuration: the data interface's
// bulk endpoints and the control interface's number.
bool findSerial(const std::vector<uint8_t>& config, Bridge* b, unsigned* control) {
    int dataInterface = -1, current = -1, currentClass = -1;
    // Skips the 9-byte configuration descriptor and steps by each descriptor's own length byte. A
    // length below 2 ends the walk, as a zero would keep it in place for good.
    for (size_t at = 9; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        uint8_t type = config[at + 1];
        if (type == USB_DESCR_INTERFACE && at + 6 < config.size()) {
            current = config[at + 2];
            currentClass = config[at + 5];
            if (currentClass == 0x02 && config[at + 6] == 0x02) *control = static_cast<unsigned>(current);
            // The first data interface wins. Endpoints are matched by interface number, so those
            // of its alternate settings count too.
            if (currentClass == 0x0A && dataInterface < 0) dataInterface = current;
        } else if (type == USB_DESCR_ENDPOINT && current == dataInterface && at + 5 < config.size() &&
                   (config[at + 3] & 3) == USB_ATTR_BULK) {
            // The direction is in the address: 0x81 is an IN endpoint, 0x02 an OUT one.
            uint8_t address = config[at + 2];
            if (address & USB_ENDPOINT_IN) b->in = address;
            else b->out = address;
            // Low byte first: 00 02 is 512. Both endpoints write the same field, so the later one
            // in the descriptor stays.
            b->maxPacket = static_cast<uint16_t>(config[at + 4] | config[at + 5] << 8);
        }
    }
    // Address 0 can stand for "not found" because endpoint 0 is the control endpoint, never a bulk
    // one.
    return b->in && b->out;
}

// Enumerates the device as a desktop does: "ok", or the reply of the step that failed.
std::string enumerate(uint64_t generation) {
    std::string r = usbHostRequest("reset");
    if (!ok(r)) return r;
    if (!ok(r = usbHostRequest("setup 80 06 0100 0000 0040"))) return r;
    if (!ok(r = usbHostRequest("setup 00 05 0001 0000 0000"))) return r;
    // The first 9 bytes are read for the total length they hold, then the whole configuration is
    // read with that length.
    std::vector<uint8_t> head = dataOf(r = usbHostRequest("setup 80 06 0200 0000 0009"));
    // The reply returned here may itself begin with "ok ". The caller compares with exactly "ok",
    // so a short answer counts as a failure and is tried again.
    if (head.size() < 4) return r;
    // Bytes 20 00 give 0x0020, a configuration of 32 bytes.
    unsigned total = head[2] | head[3] << 8;
    std::vector<uint8_t> config = dataOf(r = usbHostRequest("setup 80 06 0200 0000 " + hex2(total, 4)));
    if (config.size() != total) return r;
    if (!ok(r = usbHostRequest("setup 00 09 0001 0000 0000"))) return r;
    Bridge b;
    unsigned control = 0;
    if (findSerial(config, &b, &control)) {
        // As a serial driver opening the port: 115,200 baud 8N1, DTR and RTS on.
        usbHostRequest("setup 21 20 0000 " + hex2(control, 4) + " 0007 00c2010000000008");
        usbHostRequest("setup 21 22 0003 " + hex2(control, 4) + " 0000");
        b.generation = generation;
        Lock g(gBusLock);
        // The cable may have been pulled or plugged again during these requests. Endpoints of an
        // earlier connection must not be published for the present one.
        if (gGeneration == generation) gBridge = b;
        gBusChanged.notify_all();
    }
    // A device without a serial function counts as enumerated too; it just gets no bridge.
    return "ok";
}

bool connectionIs(uint64_t generation) {
    Lock g(gBusLock);
    int core = gCablePort - 1;
    return !gStopping && gGeneration == generation && core >= 0 && gLink[core].connected;
}

void autoHostThread() {
    // The last generation handled, so each connection is enumerated in one round. If another comes
    // during that round, the retries end and the wait returns at once with the new number.
    uint64_t seen = 0;
    for (;;) {
        uint64_t generation;
        {
            Lock g(gBusLock);
            gBusChanged.wait(g, [&] {
                int core = gCablePort - 1;
                // With a manual cable gAutomatic is false and this thread leaves the device to
                // whoever sends requests.
                return gStopping || (core >= 0 && gLink[core].connected && gAutomatic && gGeneration != seen);
            });
            if (gStopping) return;
            generation = seen = gGeneration;
        }
        // A device that does not answer is tried again a few times, as a desktop does,
        // while it stays on the bus; one whose controller is not running yet ("nodev")
        // comes back on the bus once it runs.
        std::string r = enumerate(generation);
        for (int retry = 0; r != "ok" && retry < kEnumerationRetries && connectionIs(generation); ++retry) {
            std::this_thread::sleep_for(milliseconds(kEnumerationRetryMs));
            r = enumerate(generation);
        }
        if (r != "ok" && r != "nodev") log("usb: the built-in host could not enumerate the device: %s\n", r);
    }
}

// The caller holds gBusLock; stillActive is the form that takes the lock itself.
bool bridgeActive(const Bridge& b) {
    int core = gCablePort - 1;
    return !gStopping && b.generation != 0 && b.generation == gGeneration && core >= 0 && gLink[core].connected;
}

// Waits until the bridge serves a connection (or stops); false when stopping.
bool waitBridge(Bridge* b) {
    Lock g(gBusLock);
    gBusChanged.wait(g, [] { return gStopping || bridgeActive(gBridge); });
    *b = gBridge;
    return !gStopping;
}

bool stillActive(const Bridge& b) {
    Lock g(gBusLock);
    return bridgeActive(b) && gBridge.generation == b.generation;
}

// A terminal nobody reads fills up. Like an unconnected serial line it then loses what
// comes (after a second of waiting), until a program has read everything it holds; the
// device meanwhile goes on sending, as to a host whose driver has no reader.
bool gPtyStalled = false;

void writePty(const std::vector<uint8_t>& data, const Bridge& b) {
    if (gPtyStalled) {
        int unread = 0;
        // What is unread is counted on the slave side, where programs read. While anything is left
        // there, the new data is dropped.
        if (::ioctl(gPtySlave, FIONREAD, &unread) != 0 || unread > 0) return;
        gPtyStalled = false;
    }
    // One deadline for the whole block, not for each write, so a slow reader holds the device for
    // about a second at most.
    auto until = std::chrono::steady_clock::now() + milliseconds(kPtyStallMs);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(gPtyMaster, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        // The master does not block, so EAGAIN means the terminal is full and worth waiting for.
        // Other errors drop the rest of the block.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !stillActive(b)) {
            // Only a timeout marks the terminal as stalled. When the connection ended, the rest is
            // dropped and the next data is tried normally.
            gPtyStalled = left <= 0;
            return;
        }
        pollfd p{gPtyMaster, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left, kBridgePollMs)));
    }
}

void bridgeInThread() {
    for (;;) {
        Bridge b;
        if (!waitBridge(&b)) return;
        // For endpoint 0x81 this is "in 81 200". A "nak" reply goes straight round the loop, where
        // waitBridge picks up the endpoints of a new connection.
        std::string r = usbHostRequest("in " + hex2(b.in, 2) + " " + std::to_string(kBridgePollMs));
        if (ok(r)) {
            std::vector<uint8_t> d = dataOf(r);
            // An empty packet is a valid answer with nothing to write.
            if (!d.empty()) writePty(d, b);
        } else if (r != "nak") {
            Lock g(gBusLock);   // the device went away or stalls: wait for a change
            gBusChanged.wait_for(g, milliseconds(kBridgePollMs));
        }
    }
}

// Sends one packet, waiting while the device has no transfer ready; false when the
// connection ended or the device refuses.
bool sendPacket(const Bridge& b, const std::string& data) {
    // A "nak" is repeated for as long as the connection lives. Meanwhile no more is read from the
    // terminal, so a slow device holds back the program writing there.
    for (;;) {
        std::string r = usbHostRequest("out " + hex2(b.out, 2) + " " + (data.empty() ? "-" : data) + " " +
                                       std::to_string(kBridgeOutWaitMs));
        if (ok(r)) return true;
        if (r != "nak" || !stillActive(b)) return false;
    }
}

void bridgeOutThread() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
        Bridge b;
        if (!waitBridge(&b)) return;
        pollfd p{gPtyMaster, POLLIN, 0};
        if (::poll(&p, 1, kBridgePollMs) <= 0) continue;
        // Checked before reading, so that input typed as the connection ends stays in the terminal
        // for the next one.
        if (!stillActive(b)) continue;
        ssize_t n = ::read(gPtyMaster, buf.data(), buf.size());
        if (n <= 0) {
            Lock g(gBusLock);
            gBusChanged.wait_for(g, milliseconds(kBridgePollMs));
            continue;
        }
        static const char* digits = "0123456789abcdef";
        bool sent = true;
        size_t last = 0;
        // With packets of 64, 150 bytes go as 64, 64 and 22, and the short one ends the transfer.
        // 128 bytes go as 64 and 64 and need the empty packet below.
        for (size_t off = 0; sent && off < static_cast<size_t>(n); off += b.maxPacket) {
            last = std::min<size_t>(b.maxPacket, static_cast<size_t>(n) - off);
            std::string h;
            for (size_t i = 0; i < last; ++i) {
                h += digits[buf[off + i] >> 4];
                h += digits[buf[off + i] & 15];
            }
            sent = sendPacket(b, h);
        }
        // A full last packet leaves the transfer open: end it.
        if (sent && last == b.maxPacket) sendPacket(b, "");
    }
}

// ---- the socket -------------------------------------------------------------------------

void clientThread(int fd) {
    // A stream read can end in the middle of a line or bring several, so text is kept here until
    // its newline comes.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            // The next line waits for this reply, so a client gets its answers in the order it
            // asked.
            std::string reply = usbHostRequest(line) + "\n";
            // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise SIGPIPE
            // could end the whole process.
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
    }
    // Removed and closed under one lock, so usbHostStop cannot shut down a descriptor number that
    // has been closed and given to something else.
    Lock g(gBusLock);
    for (auto it = gClients.begin(); it != gClients.end(); ++it)
        if (*it == fd) {
            gClients.erase(it);
            ::close(fd);
            break;
        }
}

void acceptThread() {
    for (;;) {
        int fd = ::accept(gListenFd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Lock g(gBusLock);
        // usbHostStop has by then gone through gClients, so a client accepted late has to be
        // closed here.
        if (gStopping) {
            ::close(fd);
            return;
        }
        gClients.push_back(fd);
        std::thread(clientThread, fd).detach();
    }
}

int openSocket(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating null: one that fills sun_path exactly is refused.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());   // a socket left by an earlier run of this state folder
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        // close may change errno, which usbHostStart prints.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int openPty(std::string* path) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        if (m >= 0) ::close(m);
        return -1;
    }
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return -1;
    }
    // Held open here, so the bridge never sees a hang-up while no program has it open.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        // Raw mode, because a terminal in its default mode would echo the device's output back to
        // it and translate line ends.
        termios t{};
        if (::tcgetattr(s, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(s, TCSANOW, &t);
        }
    }
    gPtyMaster = m;
    gPtySlave = s;
    *path = name;
    return 0;
}

}  // namespace

namespace usbstack {
// Asks for a disconnect and a new connection without waiting for them. With the bus not running
// there is nothing to replug and the call does nothing.
void busReplug(int core) {
    if (core < 0 || core > 1) return;
    auto it = std::make_shared<BusItem>();
    it->kind = BusItem::Replug;
    it->core = core;
    {
        Lock g(gBusLock);
        if (!gBusRunning) return;
        gBusQueue.push_back(it);
    }
    gBusChanged.notify_all();
}
}  // namespace usbstack

namespace {

// Set by the board and read by the bus thread. The pointer itself is kept, so the model must
// outlive its use. While it is null, run bits read as clear and link changes go nowhere.
std::atomic<const USB_CORE_MODEL*> gModel{nullptr};

// Queues a change from the board for the bus thread (board lock held: no waiting).
void queueFromBoard(BusItem::Kind kind, int core) {
    auto it = std::make_shared<BusItem>();
    it->kind = kind;
    it->core = core;
    Lock g(gBusLock);
    // Nothing is lost by dropping the change: a later attach reads the run bit itself.
    if (!gBusRunning) return;
    gBusQueue.push_back(it);
    gBusChanged.notify_all();
}

}  // namespace

void usbCoreModelInstall(const USB_CORE_MODEL* model) {
    // Stored before the item is queued, so the bus thread finds the model when it handles it.
    gModel = model;
    queueFromBoard(BusItem::Model, 0);
}

void usbCoreRunBitChanged(unsigned core) { queueFromBoard(BusItem::RunBit, static_cast<int>(core)); }

namespace usbstack {
bool runBit(unsigned core) { return gModel && gModel.load()->runBit(core); }
bool forcedFullSpeed(unsigned core) { return gModel && gModel.load()->forcedFullSpeed(core); }
void linkSet(unsigned core, bool connected, bool enabled, bool highSpeed, bool suspended) {
    if (gModel) gModel.load()->linkSet(core, connected, enabled, highSpeed, suspended);
}
void busResetSeen(unsigned core) {
    if (gModel) gModel.load()->busResetSeen(core);
}
void vbusSet(unsigned port, bool present) {
    if (gModel) gModel.load()->vbusSet(port, present);
}
}  // namespace usbstack

std::string usbHostSocketPath(const std::string& stateDir) { return stateDir + "/usb.sock"; }

// Common entry for socket clients, the built-in host, the bridge and usbHostCable. Cable and link
// verbs go through the bus thread and wait for it; transfers run in the calling thread. It takes
// gBusLock, so callers must not hold it.
std::string usbHostRequest(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    auto it = std::make_shared<BusItem>();
    if (verb == "attach") {
        it->kind = BusItem::Attach;
        // Words may come in any order and the last of a pair wins: "attach high full" is full
        // speed. With no words it is high speed, automatic, port 1.
        for (const std::string& a : args) {
            if (a == "high") it->highSpeed = true;
            else if (a == "full") it->highSpeed = false;
            else if (a == "manual") it->automatic = false;
            else if (a == "port1") it->port = 1;
            else if (a == "port2") it->port = 2;
            else return "error usage: attach [high|full] [manual] [port1|port2]";
        }
        return busRequest(it);
    }
    static const struct { const char* verb; BusItem::Kind kind; } kPlain[] = {
        {"detach", BusItem::Detach}, {"reset", BusItem::Reset}, {"suspend", BusItem::Suspend},
        {"resume", BusItem::Resume}, {"status", BusItem::Status}};
    for (const auto& p : kPlain)
        if (verb == p.verb) {
            if (!args.empty()) return "error " + verb + " takes no arguments";
            it->kind = p.kind;
            return busRequest(it);
        }
    if (verb == "setup" || verb == "in" || verb == "out") {
        {
            Lock g(gBusLock);
            int core = gCablePort - 1;
            // An attached device that has not been reset is not enabled yet and answers "nodev" as
            // well.
            if (core < 0 || !gLink[core].connected || !gLink[core].enabled) return "nodev";
            if (gLink[core].suspended) return "error suspended";
            if (core != usbstack::controllerCore()) return "nodev";
        }
        return usbstack::transact(line);
    }
    return "error unknown request";
}

void usbHostCable(bool in, bool highSpeed, bool automatic) {
    if (in) {
        // Names no port, so the cable goes into port 1.
        std::string line = std::string("attach ") + (highSpeed ? "high" : "full") + (automatic ? "" : " manual");
        usbHostRequest(line);
    } else {
        usbHostRequest("detach");
    }
}

int usbHostStart(const std::string& stateDir, std::string* ptyPath) {
    std::string path;
    if (openPty(&path) != 0) return -1;
    std::ofstream(stateDir + "/tyCo1.path") << path << "\n";
    if (ptyPath) *ptyPath = path;
    gSocketPath = usbHostSocketPath(stateDir);
    gListenFd = openSocket(gSocketPath);
    // Not fatal: without the socket the device still has the built-in host and the serial bridge.
    // Only a missing terminal makes the start fail.
    if (gListenFd < 0)
        std::fprintf(stderr, "usb: no host socket at %s: %s\n", gSocketPath.c_str(), std::strerror(errno));
    // The threads come after the terminal and socket are open, since they read those descriptors
    // without the lock.
    ensureBus();
    startThread(bridgeInThread);
    startThread(bridgeOutThread);
    if (gListenFd >= 0) startThread(acceptThread);
    usbHostRequest("attach high");
    return 0;
}

void usbHostStop() {
    std::vector<std::thread> threads;
    {
        Lock g(gBusLock);
        if (!gBusRunning) return;
        gStopping = true;
        gBusChanged.notify_all();
        // Shutdown wakes a client thread blocked in read; the thread then closes the descriptor
        // itself.
        for (int fd : gClients) ::shutdown(fd, SHUT_RDWR);
        // Taken out under the lock but joined without it, because the threads need the lock to see
        // gStopping and finish.
        threads.swap(gThreads);
    }
    // Wakes the accept thread, which returns on the error. The descriptor is closed after the
    // join, so it is not reused while accept still holds it.
    if (gListenFd >= 0) ::shutdown(gListenFd, SHUT_RDWR);
    for (std::thread& t : threads) t.join();
    if (gListenFd >= 0) {
        ::close(gListenFd);
        ::unlink(gSocketPath.c_str());
    }
    if (gPtyMaster >= 0) ::close(gPtyMaster);
    if (gPtySlave >= 0) ::close(gPtySlave);
    gListenFd = gPtyMaster = gPtySlave = -1;
    // With the bus thread gone, the model is told directly that both links are down.
    for (unsigned core = 0; core < 2; ++core) usbstack::linkSet(core, false, false, false, false);
    if (gCablePort) usbstack::vbusSet(static_cast<unsigned>(gCablePort), false);
    Lock g(gBusLock);
    // Back to the initial values, so that a later usbHostStart counts connections from 0 again, as
    // its new built-in host thread does.
    gBusQueue.clear();
    gBusRunning = gStopping = false;
    gCablePort = 0;
    gHostHigh = gAutomatic = true;
    gLink[0] = gLink[1] = Link{};
    gGeneration = 0;
    gBridge = Bridge{};
}
