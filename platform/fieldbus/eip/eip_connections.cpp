// The Connection Manager (Forward_Open, Large_Forward_Open, Forward_Close), class-3
// explicit connections and class-1 implicit IO on the IO port: production at the
// requested interval, consumption with the run/idle header, and the connection time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "fieldbus/eip/eip_stack.h"

namespace eipstack {

namespace {

// Connections live as slots of the shared table g.connections, where a nonzero handle marks a slot
// as taken. connectionManager routes opens and closes; forwardOpen checks a request before it
// fills a slot, may ask the application for a verdict, and then sets established, after which
// consumeIo and serviceConnections act on the slot. consumeIo copies received outputs into their
// assembly and restarts the time-out clock, while serviceConnections frees silent connections and
// sends data that is due. The lock taken here covers assemblies and the identity, and it is
// released before notify calls the application.
enum : uint16_t {
    EXT_DUPLICATE_FORWARD_OPEN = 0x0100,
    EXT_TRANSPORT_NOT_SUPPORTED = 0x0103,
    EXT_OWNERSHIP_CONFLICT = 0x0106,
    EXT_CONNECTION_NOT_FOUND = 0x0107,
    EXT_INVALID_NETWORK_PARAMETER = 0x0108,
    EXT_INVALID_CONNECTION_SIZE = 0x0109,
    EXT_OUT_OF_CONNECTIONS = 0x0113,
    EXT_VENDOR_OR_PRODUCT_MISMATCH = 0x0114,
    EXT_DEVICE_TYPE_MISMATCH = 0x0115,
    EXT_REVISION_MISMATCH = 0x0116,
    EXT_INVALID_APPLICATION_PATH = 0x0117,
    EXT_NO_OWNER_FOR_LISTEN_ONLY = 0x0119,
    EXT_INVALID_SEGMENT = 0x0315,
};
enum : uint16_t { CPF_SEQUENCED_ADDRESS = 0x8002, CPF_CONNECTED_DATA_ITEM = 0x00B1 };
enum : uint8_t { NET_NULL = 0, NET_MULTICAST = 1, NET_POINT_TO_POINT = 2 };
// The least time, in ms, that a class-1 connection gets for its first packet. With a 10 ms
// interval and a multiplier of 4 the normal limit would be 40 ms, which an originator still
// starting up could miss.
constexpr uint32_t kFirstPacketGraceMs = 10000;

// Identifies a connection from the originator's side. Opens use it to detect duplicates and closes
// use it to find their slot, so all three fields must match.
struct Triad {
    uint16_t serial;
    uint16_t vendor;
    uint32_t origSerial;
};

// The connection triad and two zero bytes (the remaining path size, or the application
// reply size, and a reserved byte): how failed opens and every close answer.
std::vector<uint8_t> triadReply(const Triad& t) {
    std::vector<uint8_t> data;
    Writer w(data);
    w.u16(t.serial);
    w.u16(t.vendor);
    w.u32(t.origSerial);
    w.u8(0);
    w.u8(0);
    return data;
}

// Answers a refused request with the triad, so the originator can tell which one failed. The words
// in extra follow the general status in order: first the extended status, then any detail such as
// the expected size.
void failOpen(std::vector<uint8_t>& reply, uint8_t service, const Triad& t, uint8_t status,
              std::vector<uint16_t> extra) {
    std::vector<uint8_t> data = triadReply(t);
    buildResponse(reply, service, status, extra.data(), static_cast<int>(extra.size()), data.data(), data.size());
}

// Overwriting the slot with a default Connection clears the handle together with the sequence
// numbers, verdict and reply, so the next connection in this slot inherits nothing.
void freeConnection(Connection& c) { c = Connection{}; }

// Matches slots that are not yet established too, so a connection still waiting for its verdict
// counts as existing.
Connection* findTriad(const Triad& t) {
    for (Connection& c : g.connections)
        if (c.handle && c.serial == t.serial && c.vendor == t.vendor && c.origSerial == t.origSerial) return &c;
    return nullptr;
}

// Zero is rejected explicitly because free slots hold handle 0 and would otherwise match.
Connection* findHandle(int32_t handle) {
    for (Connection& c : g.connections)
        if (handle != 0 && c.handle == handle) return &c;
    return nullptr;
}

// When the counter wraps to 0 it restarts at 0x10000, so 0 is not handed out after a wrap.
uint32_t newConnectionId() {
    uint32_t id = g.nextConnectionId++;
    if (g.nextConnectionId == 0) g.nextConnectionId = 0x10000;
    return id;
}

// Succeeds only when the instance exists and carries the given direction flag. The size is copied
// out under the lock, because the Assembly pointer should not be used after the lock is released.
bool assemblyOf(int32_t instance, uint32_t flag, int* size) {
    Locked l;
    Assembly* a = findAssembly(instance);
    if (!a || !(a->type & flag)) return false;
    *size = static_cast<int>(a->data.size());
    return true;
}

// The electronic key against the identity: 0 when it fits, else the extended status.
uint16_t checkKey(const Epath& e) {
    // A path without a key accepts whatever device it reaches. Within a key, a zero vendor,
    // product, type or major revision is a wildcard for that field.
    if (!e.hasKey) return 0;
    EtIPIdentityInfo id;
    {
        Locked l;
        id = g.identity;
    }
    if ((e.keyVendor && e.keyVendor != id.iVendor) || (e.keyProduct && e.keyProduct != id.iProductCode))
        return EXT_VENDOR_OR_PRODUCT_MISMATCH;
    if (e.keyType && e.keyType != id.iProductType) return EXT_DEVICE_TYPE_MISMATCH;
    if (e.keyMajor) {
        if (e.keyMajor != id.bMajorRevision) return EXT_REVISION_MISMATCH;
        // A compatible key accepts the device's minor revision when it is equal or higher: key 2.3
        // fits device 2.5 but not 2.2. An exact key needs the same minor unless it asks for 0.
        // With major 0 the minor is not looked at.
        if (e.keyCompatible ? id.bMinorRevision < e.keyMinor : (e.keyMinor && e.keyMinor != id.bMinorRevision))
            return EXT_REVISION_MISMATCH;
    }
    return 0;
}

// Checks run from the cheapest to those that need the path and the assemblies, and each refusal
// returns before the table is touched. The connection is built in a local copy and stored only
// when all checks have passed; after that only the application's verdict can undo it.
void forwardOpen(uint8_t service, const uint8_t* data, size_t length, const Origin& o, const uint8_t* sockaddrTO,
                 std::vector<uint8_t>& reply, ReplyItems* items) {
    bool large = service == SVC_LARGE_FORWARD_OPEN;
    Reader r(data, length);
    r.u8();   // priority and tick time
    r.u8();   // time-out ticks
    r.u32();  // O->T id: the target chooses it
    uint32_t toId = r.u32();
    Triad t;
    t.serial = r.u16();
    t.vendor = r.u16();
    t.origSerial = r.u32();
    uint8_t multiplierCode = r.u8();
    r.skip(3);
    uint32_t otRpi = r.u32();
    uint32_t otParams = large ? r.u32() : r.u16();
    uint32_t toRpi = r.u32();
    uint32_t toParams = large ? r.u32() : r.u16();
    uint8_t transport = r.u8();
    uint8_t pathWords = r.u8();
    const uint8_t* path = r.take(pathWords * 2u);
    // One check covers the whole fixed layout and the path. The answer carries no triad, since a
    // short request may have ended before it.
    if (!r.ok()) {
        buildResponse(reply, service, CIP_NOT_ENOUGH_DATA, nullptr, 0, nullptr, 0);
        return;
    }
    // The large form has 32-bit parameters with the size in the low 16 bits and the type in bits
    // 29-30; the normal form has 16 bits with a 9-bit size and the type in bits 13-14. For
    // example, 0x4826 gives type 2 (point to point) and size 38.
    auto sizeOf = [large](uint32_t p) { return static_cast<int>(large ? p & 0xFFFF : p & 0x1FF); };
    auto typeOf = [large](uint32_t p) { return static_cast<int>(large ? (p >> 29) & 3 : (p >> 13) & 3); };

    if (findTriad(t)) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_DUPLICATE_FORWARD_OPEN});
    uint8_t cls = transport & 0x0F;
    if (cls != 1 && cls != 3) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_TRANSPORT_NOT_SUPPORTED});
    Epath e = parseEpath(path, pathWords * 2u);
    if (!e.ok) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_SEGMENT});
    if (uint16_t key = checkKey(e)) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {key});
    // Both directions must be point to point, so null and multicast requests are refused, for
    // listen-only connections as well.
    if (typeOf(otParams) != NET_POINT_TO_POINT || typeOf(toParams) != NET_POINT_TO_POINT)
        return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_NETWORK_PARAMETER});

    Connection* slot = nullptr;
    for (Connection& c : g.connections)
        if (!c.handle && !slot) slot = &c;
    if (!slot) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_OUT_OF_CONNECTIONS});
    Connection c;
    c.transportClass = cls;
    c.trigger = (transport >> 4) & 7;
    c.toId = toId;
    c.serial = t.serial;
    c.vendor = t.vendor;
    c.origSerial = t.origSerial;
    c.otRpiUs = otRpi;
    c.toRpiUs = toRpi;
    // The multiplier code doubles from 4 and is capped at 7, which gives 512. An interval of
    // 10,000 us with code 2 gives 16 x 10,000 / 1,000 = 160 ms. The product is formed in 64 bits
    // because a long interval times 512 does not fit in 32.
    uint32_t multiplier = 4u << std::min<uint8_t>(multiplierCode, 7);
    c.timeoutMs = std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(otRpi) * multiplier) / 1000));
    c.peerAddr = o.peerAddr;

    if (cls == 3) {
        // Explicit messaging must name the Message Router, with instance 1 or none, and needs a
        // session, because closeSessionConnections later frees the connection by that number.
        if (e.classId != 0x02 || (e.instance != 1 && e.instance != -1) || o.session < 0)
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_APPLICATION_PATH});
        c.session = o.session;
        c.otDataSize = sizeOf(otParams);
        c.toDataSize = sizeOf(toParams);
    } else {
        if (e.classId != -1 && e.classId != 0x04)
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_APPLICATION_PATH});
        // The order of the two connection points gives their direction: the consumed one comes
        // first, then the produced one. The instance in the path, if positive, is the
        // configuration assembly.
        if (e.connPoints.size() != 2)
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_APPLICATION_PATH});
        c.configInstance = e.instance > 0 ? e.instance : 0;
        c.outPoint = e.connPoints[0];
        c.inPoint = e.connPoints[1];
        int outSize = 0, inSize = 0;
        // Input-only and listen-only connections send no output data. Their O->T point is a marker
        // rather than an assembly, so it is not looked up, and such a connection does not count as
        // an owner of outputs.
        c.heartbeat = c.outPoint == g.inputOnlyPoint || c.outPoint == g.listenOnlyPoint;
        if ((!c.heartbeat && !assemblyOf(c.outPoint, AssemblyConsumed, &outSize)) ||
            !assemblyOf(c.inPoint, AssemblyProduced, &inSize))
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_APPLICATION_PATH});
        // Class-1 sizes count the 16-bit sequence count and, for O->T, the run/idle header.
        int otSize = sizeOf(otParams), toSize = sizeOf(toParams);
        if (c.heartbeat) {
            if (otSize != 0 && otSize != 2 && otSize != 6)
                return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_INVALID_CONNECTION_SIZE, 6});
            c.otHeader = otSize == 6;
        } else if (otSize == outSize + 6 || otSize == outSize + 2) {
            c.otHeader = otSize == outSize + 6;
            c.otDataSize = outSize;
        } else {
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE,
                            {EXT_INVALID_CONNECTION_SIZE, static_cast<uint16_t>(outSize + 6)});
        }
        // The same rule for the produced side, except that a refusal names the size without the
        // header: 34 for a 32-byte input assembly.
        if (toSize == inSize + 2 || toSize == inSize + 6) {
            c.toHeader = toSize == inSize + 6;
            c.toDataSize = inSize;
        } else {
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE,
                            {EXT_INVALID_CONNECTION_SIZE, static_cast<uint16_t>(inSize + 2)});
        }
        // The new connection is not in the table yet, so it cannot conflict with itself. Two
        // connections may not drive the same output assembly, and a listen-only one needs an
        // established connection on the same input point that is not itself listen-only.
        bool owner = false, ownerOfInput = false;
        for (const Connection& x : g.connections) {
            if (!x.handle || !x.established || x.transportClass != 1) continue;
            if (!c.heartbeat && !x.heartbeat && x.outPoint == c.outPoint) owner = true;
            if (x.inPoint == c.inPoint && x.outPoint != g.listenOnlyPoint) ownerOfInput = true;
        }
        if (owner) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_OWNERSHIP_CONFLICT});
        if (c.outPoint == g.listenOnlyPoint && !ownerOfInput)
            return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_NO_OWNER_FOR_LISTEN_ONLY});
        c.toPort = 2222;
        // Only the port is taken from the originator's socket address item. The data still goes to
        // the address the request came from, and port 2222 stays in force when the item is absent
        // or its port is 0.
        if (sockaddrTO) {
            EIP_SOCKADDR_IN sa;
            platformCopySockAddrInFromBuffer(&sa, sockaddrTO);
            if (sa.sin_port) c.toPort = ntohs(sa.sin_port);
        }
    }
    c.otId = newConnectionId();
    c.config.nConnectionType = cls;
    c.config.nOriginatorToTargetRPI = static_cast<int32_t>(otRpi / 1000);
    c.config.nTargetToOriginatorRPI = static_cast<int32_t>(toRpi / 1000);
    c.config.nConfigConnInstance = c.configInstance;
    c.config.nConnPoint = c.outPoint;
    c.config.nInputConnPoint = c.inPoint;
    c.config.nConnectionSizeOT = c.otDataSize;
    c.config.nConnectionSizeTO = c.toDataSize;
    c.config.iConnectionSerialNumber = t.serial;
    c.config.iOriginatorVendorId = t.vendor;
    c.config.lOriginatorSerialNumber = t.origSerial;
    size_t configBytes = std::min<size_t>(e.data.size(), EIP_MAX_CONFIG_DATA);
    c.config.nConfigDataSize = static_cast<int32_t>(configBytes);
    if (configBytes) std::memcpy(c.config.configData, e.data.data(), configBytes);
    // The handle must be set before the copy into the slot, since a slot with handle 0 counts as
    // free and the application could not find it.
    c.handle = g.nextConnectionHandle++;
    if (g.nextConnectionHandle <= 0) g.nextConnectionHandle = 1;
    *slot = c;

    // notify calls the application synchronously, and clientSendConnectionResponse writes the
    // verdict into this same slot. The slot must therefore be stored but not yet established at
    // this point. A refusal frees it, after the status words have been copied out.
    if (g.verify) {
        notify(NM_CONNECTION_VERIFICATION, slot->handle, 0);
        if (slot->answered && slot->verdict.bGeneralStatus != CIP_OK) {
            std::vector<uint16_t> extra = {slot->verdict.iExtendedStatus};
            for (int i = 0; i < slot->verdict.iAdditionalStatusWords && i < EIP_MAX_ADDITIONAL_STATUS; ++i)
                extra.push_back(slot->verdict.additionalStatus[i]);
            uint8_t status = slot->verdict.bGeneralStatus;
            freeConnection(*slot);
            return failOpen(reply, service, t, status, extra);
        }
    }
    // From here on the slot takes part in IO and time-outs. The time-out clock starts at the open,
    // and the first production is due one interval later, at least 1 ms.
    slot->established = true;
    slot->lastConsumed = now();
    slot->nextProduce = now() + std::max<uint32_t>(1, toRpi / 1000);

    std::vector<uint8_t> out;
    Writer w(out);
    w.u32(slot->otId);
    w.u32(slot->toId);
    w.u16(t.serial);
    w.u16(t.vendor);
    w.u32(t.origSerial);
    w.u32(otRpi);
    w.u32(toRpi);
    size_t app = slot->appReply.size();
    // The reply size is counted in 16-bit words, so an odd reply gets a zero byte: 5 bytes are
    // announced as 3 words and sent as 6 bytes.
    w.u8(static_cast<uint32_t>((app + 1) / 2));
    w.u8(0);
    w.bytes(slot->appReply.data(), app);
    if (app & 1) w.u8(0);
    buildResponse(reply, service, CIP_OK, nullptr, 0, out.data(), out.size());
    // Tells the caller to add a socket address item naming where the originator should send its
    // class-1 data.
    if (cls == 1 && items) {
        items->addOtSockaddr = true;
        items->otAddr = o.localAddr;
        items->otPort = g.ioPort;
    }
    logf("EIP: class %d connection 0x%08x opened (O->T %u us, T->O %u us)", cls, slot->otId, otRpi, toRpi);
}

void forwardClose(uint8_t service, const uint8_t* data, size_t length, std::vector<uint8_t>& reply) {
    Reader r(data, length);
    r.u8();
    r.u8();
    Triad t;
    t.serial = r.u16();
    t.vendor = r.u16();
    t.origSerial = r.u32();
    uint8_t pathWords = r.u8();
    r.u8();
    // The path is read only to prove that the request is complete; the triad alone selects the
    // connection.
    r.take(pathWords * 2u);
    if (!r.ok()) {
        buildResponse(reply, service, CIP_NOT_ENOUGH_DATA, nullptr, 0, nullptr, 0);
        return;
    }
    Connection* c = findTriad(t);
    if (!c) return failOpen(reply, service, t, CIP_CONNECTION_FAILURE, {EXT_CONNECTION_NOT_FOUND});
    // The id is logged before the slot is freed, as freeing clears it.
    logf("EIP: connection 0x%08x closed", c->otId);
    freeConnection(*c);
    std::vector<uint8_t> out = triadReply(t);
    buildResponse(reply, service, CIP_OK, nullptr, 0, out.data(), out.size());
}

// Builds one datagram of two items: the address item with the originator's id and a 32-bit
// sequence, then the data item. Both sequence counters advance on each send, even when the data
// has not changed.
void produce(Connection& c) {
    std::vector<uint8_t> data(static_cast<size_t>(c.toDataSize));
    // This call takes the library's lock itself, so the image is copied out first and the lock is
    // not held while sending.
    clientGetAssemblyInstanceData(c.inPoint, data.data(), c.toDataSize);
    std::vector<uint8_t> frame;
    Writer w(frame);
    w.u16(2);
    w.u16(CPF_SEQUENCED_ADDRESS);
    w.u16(8);
    w.u32(c.toId);
    w.u32(++c.encapSeqTO);
    w.u16(CPF_CONNECTED_DATA_ITEM);
    // The length covers the 16-bit sequence count, the optional header and the data: 2 + 4 + 8 =
    // 14 for 8 bytes with the header.
    w.u16(static_cast<uint32_t>(2 + (c.toHeader ? 4 : 0) + data.size()));
    w.u16(++c.cipSeqTO);
    if (c.toHeader) w.u32(1);   // run
    w.bytes(data.data(), data.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c.toPort);
    to.sin_addr.s_addr = htonl(c.peerAddr);
    ::sendto(g.udpIo, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

void connectionManager(uint8_t service, const uint8_t* data, size_t length, const Epath&, const Origin& origin,
                       const uint8_t* sockaddrTO, std::vector<uint8_t>& reply, ReplyItems* items) {
    switch (service) {
    case SVC_FORWARD_OPEN:
    case SVC_LARGE_FORWARD_OPEN: forwardOpen(service, data, length, origin, sockaddrTO, reply, items); return;
    case SVC_FORWARD_CLOSE: forwardClose(service, data, length, reply); return;
    default: buildResponse(reply, service, CIP_SERVICE_NOT_SUPPORTED, nullptr, 0, nullptr, 0); return;
    }
}

// Finds only established connections, so a connection awaiting its verdict does not receive data.
Connection* findByOtId(uint32_t otId) {
    for (Connection& c : g.connections)
        if (c.handle && c.established && c.otId == otId) return &c;
    return nullptr;
}

// True while a class-1 connection drives this output assembly. Input-only and listen-only
// connections do not count, as they write nothing.
bool ioOwnsAssembly(int32_t instance) {
    for (const Connection& c : g.connections)
        if (c.handle && c.established && c.transportClass == 1 && !c.heartbeat && c.outPoint == instance) return true;
    return false;
}

// Packets are filtered in stages: layout, connection and sender, sequence, then content. One that
// passes the sequence check restarts the time-out clock even if its data is then ignored, which is
// how heartbeats and repeated data keep a connection open.
void consumeIo(const uint8_t* data, size_t length, uint32_t fromAddr) {
    Reader r(data, length);
    uint16_t count = r.u16();
    if (count < 2 || r.u16() != CPF_SEQUENCED_ADDRESS || r.u16() != 8) return;
    uint32_t otId = r.u32();
    uint32_t encapSeq = r.u32();
    if (r.u16() != CPF_CONNECTED_DATA_ITEM) return;
    uint16_t itemLength = r.u16();
    const uint8_t* item = r.take(itemLength);
    if (!r.ok() || itemLength < 2) return;
    Connection* c = findByOtId(otId);
    if (!c || c->transportClass != 1 || c->peerAddr != fromAddr) return;
    // The signed difference keeps the order right across the wrap: after 0xFFFFFFFF, a packet
    // numbered 0 gives +1 and is accepted, while an equal or older number gives 0 or less. The
    // first packet has nothing to compare with, so any start value is taken.
    if (c->otSeen && static_cast<int32_t>(encapSeq - c->lastEncapSeqOT) <= 0) return;   // late or repeated
    c->lastEncapSeqOT = encapSeq;
    c->lastConsumed = now();
    bool first = !c->otSeen;
    c->otSeen = true;
    Reader d(item, itemLength);
    uint16_t cipSeq = d.u16();
    bool run = true;
    // Bit 0 of the header is the run flag. A connection opened without the header counts as
    // running.
    if (c->otHeader) run = (d.u32() & 1) != 0;
    bool wasRun = c->run;
    c->run = run;
    if (c->heartbeat) return;
    if (!d.ok() || static_cast<int>(d.left()) != c->otDataSize) return;
    // An unchanged 16-bit sequence count means the originator repeated its data, so it is skipped.
    // A change between run and idle counts as new even with the same count, so outputs sent while
    // idle are applied once run returns.
    bool fresh = first || cipSeq != c->lastCipSeqOT || run != wasRun;
    c->lastCipSeqOT = cipSeq;
    // In idle the outputs keep their last values: idle data is never applied.
    if (!fresh || (!run && g.runIdleEnforcement)) return;
    bool changed = false;
    {
        Locked l;
        Assembly* a = findAssembly(c->outPoint);
        // The size is compared again under the lock because the sizes were last checked when the
        // connection opened; a mismatch leaves the assembly untouched.
        if (a && a->data.size() == d.left()) {
            changed = std::memcmp(a->data.data(), d.here(), d.left()) != 0;
            std::memcpy(a->data.data(), d.here(), d.left());
        }
    }
    // Called outside the locked block so that the application can read the assembly from the
    // callback. Packets that carry the same bytes raise no event.
    if (changed) notify(NM_ASSEMBLY_NEW_INSTANCE_DATA, c->outPoint, 0);
}

void serviceConnections() {
    uint32_t t = now();
    for (Connection& c : g.connections) {
        if (!c.handle || !c.established) continue;
        // The longer first-packet limit applies to class 1 until data has been seen; class 3 uses
        // its own time-out from the start.
        uint32_t limit = c.otSeen || c.transportClass == 3 ? c.timeoutMs : std::max(c.timeoutMs, kFirstPacketGraceMs);
        // Unsigned subtraction gives the right elapsed time even when the millisecond counter has
        // wrapped.
        if (t - c.lastConsumed > limit) {
            logf("EIP: connection 0x%08x timed out", c.otId);
            freeConnection(c);
            continue;
        }
        if (c.transportClass != 1 || c.toRpiUs == 0) continue;
        uint32_t rpi = std::max<uint32_t>(1, c.toRpiUs / 1000);
        if (static_cast<int32_t>(t - c.nextProduce) < 0) continue;
        produce(c);
        c.nextProduce += rpi;
        // Adding the interval to the due time, not to the current time, keeps the average rate
        // when a pass runs late. With a 10 ms interval due at 100, a pass at 105 sets 110. A pass
        // at 125 would leave 110, a full interval behind, so it restarts at 135 rather than
        // sending a burst.
        if (static_cast<int32_t>(t - c.nextProduce) >= static_cast<int32_t>(rpi)) c.nextProduce = t + rpi;
    }
}

// Class-1 connections are left alone here: they do not depend on the session and end by a close or
// a time-out.
void closeSessionConnections(int session) {
    for (Connection& c : g.connections)
        if (c.handle && c.transportClass == 3 && c.session == session) freeConnection(c);
}

void closeAllConnections() {
    for (Connection& c : g.connections) freeConnection(c);
}

}  // namespace eipstack

using namespace eipstack;

// The handle is the one passed with NM_CONNECTION_VERIFICATION; the slot already holds the
// complete configuration by then.
int clientGetConnectionConfig(int32_t connection, EtIPConnectionConfig* config) {
    Connection* c = findHandle(connection);
    if (!c) return -1;
    *config = c->config;
    return 0;
}

int clientSendConnectionResponse(int32_t connection, const EtIPConnectionResponse* response, int32_t appReplySize,
                                 const uint8_t* appReply) {
    Connection* c = findHandle(connection);
    // An answer is accepted only while the open is still waiting. Once the connection is
    // established, its verdict and reply can no longer change.
    if (!c || c->established) return -1;
    c->answered = true;
    c->verdict = *response;
    // The reply is limited to 256 bytes, which is 128 words and fits the one-byte word count of
    // the answer. A null pointer or a negative size gives an empty reply.
    size_t n = appReply ? static_cast<size_t>(std::clamp(appReplySize, 0, 256)) : 0;
    c->appReply.assign(appReply, appReply + n);
    return 0;
}
