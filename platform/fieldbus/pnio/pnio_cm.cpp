// The stack's TCP/IP (ARP and UDP) and its context management: the RPC server on UDP
// 34964 (Connect, Release, Read, Write, Control, Read Implicit), the ApplicationReady
// call to the controller, the relations' supervision, and the records the stack
// answers itself (identification data, port data).
#include <arpa/inet.h>

#include <cstring>
#include <map>

#include "fieldbus/pnio/pnio_core.h"

namespace pnstack {

using namespace pnwire;
using fbwire::Reader;
using fbwire::Writer;

namespace {

// The relation's slot index is added to this, so slot 2 calls from port 0xC102. ipReceive uses the
// destination port alone to find the relation an answer belongs to.
constexpr uint16_t kAppReadyPortBase = 0xC100;   // the stack's own calls, one port per relation
// With ten tries and a second of silence after each, cmTick gives up on a mute controller about
// ten seconds after the first call.
constexpr uint32_t kAppReadyRetryMs = 1000;
constexpr int kAppReadyTries = 10;
// These codes travel as the whole body of a reject, in the caller's byte order. They are separate
// from the four-byte Status that an ordinary response carries.
constexpr uint32_t NCA_UNKNOWN_INTERFACE = 0x1C010003;
constexpr uint32_t NCA_PROTOCOL_ERROR = 0x1C01000B;

// The four status bytes in wire order. Success is judged by the first byte alone, so a failure
// must have a nonzero b[0] or it is treated as success.
struct Status {
    uint8_t b[4] = {0, 0, 0, 0};
    bool ok() const { return b[0] == 0; }
};
Status status(uint8_t code, uint8_t decode, uint8_t code1, uint8_t code2) {
    Status s;
    s.b[0] = code;
    s.b[1] = decode;
    s.b[2] = code1;
    s.b[3] = code2;
    return s;
}

// What is needed to answer a request after its frame is gone: the header to echo and the sender's
// addresses. It holds no pointers into the received frame, which lets an AsyncRecord keep a copy.
struct Call {
    RpcHeader rpc;
    Mac mac{};
    uint32_t ip = 0;
    uint16_t port = 0;
    // The caller's limit for the response arguments. It is known only after the NDR part is
    // parsed, so rejects sent before that leave it 0.
    uint32_t argsMaximum = 0;
};

// The step that must wait until the answer has been sent. The operation only chooses it; rpcServer
// passes it to doAfter once answer() returns.
enum class After { None, Connected, PrmEnd, Release };

// An answer that waits for PNIO_rec_read_rsp / PNIO_rec_write_rsp.
struct AsyncRecord {
    Call call;
    RecordHeader header;
    // Tells the two response functions apart: each refuses a handle that was made for the other
    // direction.
    bool read = false;
};
// Set just around the application's record callback and null at other times. It is per thread, so
// a call to PNIO_rec_set_rsp_async from another task does not see it.
thread_local AsyncRecord* tCurrentRecord;   // the record callback in progress
thread_local bool tAsyncAsked;

// Takes the lock itself to copy the addresses and draw the next IP id, then builds and sends
// without it. No address lookup happens here: callers pass the MAC they got from the peer's frame
// or its Connect request.
void sendUdp(const Mac& dstMac, uint32_t dstIp, uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
    Mac mac;
    uint32_t ip;
    uint16_t id;
    {
        Lock l;
        mac = gStack.mac;
        ip = gStack.ip;
        id = gStack.ipId++;
    }
    sendFrame(buildEth(dstMac, mac, ETH_IPV4, buildUdp(ip, dstIp, srcPort, dstPort, data, id)));
}

// Turns the request's header into the response header, so activity, sequence and operation number
// come back unchanged and the caller can match them. It serves both rpcServer and the deferred
// record responses, which is why it works from a Call and not from the frame.
void answer(const Call& c, const Status& s, const Bytes& blocks) {
    RpcHeader h = c.rpc;
    h.type = RPC_RESPONSE;
    h.flags1 = RPC_FLAG_LAST_FRAG | RPC_FLAG_NO_FACK;
    h.flags2 = 0;
    h.serverBoot = gStack.serverBoot;
    h.fragmentNumber = 0;
    Bytes rpc = buildRpc(h, buildNdrResponse(s.b, c.argsMaximum, blocks, h.littleEndian));
    {
        Lock l;
        // The cache holds one answer, the latest. It is filled before sending, so a repeat that
        // arrives right after the first answer already finds it.
        gStack.rpcCache.activity = c.rpc.activity;
        gStack.rpcCache.sequence = c.rpc.sequence;
        gStack.rpcCache.answer = rpc;
        gStack.rpcCache.valid = true;
    }
    sendUdp(c.mac, c.ip, PNIO_UDP_RPC_PORT, c.port, rpc);
}

// Refuses a call without running an operation. Rejects are not put in the cache; a repeated bad
// call is examined and refused again.
void reject(const Call& c, uint8_t type, uint32_t code) {
    RpcHeader h = c.rpc;
    h.type = type;
    h.flags1 = 0;
    h.serverBoot = gStack.serverBoot;
    Bytes body;
    Writer w(body);
    h.littleEndian ? w.u32(code) : w.be32(code);
    sendUdp(c.mac, c.ip, PNIO_UDP_RPC_PORT, c.port, buildRpc(h, body));
}

// The first block of an NDR body and what follows it.
bool firstBlock(const uint8_t* data, size_t length, Block* b, const uint8_t** rest, size_t* restLength) {
    // Six bytes are the smallest block: type, length and the two version bytes. The results point
    // into the caller's buffer and live only as long as it does.
    if (length < 6) return false;
    Reader r(data, length);
    b->type = r.be16();
    b->length = r.be16();
    // The length field counts the version bytes but not the type and length fields. A field of 60
    // means 58 body bytes and a block of 64 bytes, so the rest starts at offset 64.
    if (b->length < 2 || b->length > r.left()) return false;
    b->versionHigh = r.u8();
    b->versionLow = r.u8();
    b->body = r.here();
    b->bodyLength = b->length - 2u;
    *rest = b->body + b->bodyLength;
    *restLength = length - 4 - b->length;
    return true;
}

// Returns the slot index or -1, and needs the lock held. Free slots are skipped because a cleared
// relation's uuid could otherwise match a request.
int arByUuid(const Uuid& u) {
    for (int a = 0; a < kMaxArs; ++a)
        if (gStack.ars[a].state != ArState::Free && gStack.ars[a].uuid == u) return a;
    return -1;
}

uint32_t nowMs() { return OsGetTime_ms(); }

// ---- records the stack answers itself ----------------------------------------------------------------

constexpr uint16_t kPortDataAdjust = 0x802F;
constexpr uint16_t kInterfaceAdjust = 0x8071;
// Payload sizes by I&M number, without the block header. A stored record is padded or cut to its
// size on reading, and a write must match it exactly.
const uint32_t kImSizes[5] = {54, 54, 16, 54, 54};

// Only these two records on two subslots of slot 0 are kept in the remanent block. Other indexes
// and subslots go on to the application.
bool isPortData(const RecordHeader& h) {
    return h.api == 0 && h.slot == 0 && (h.subslot == 0x8000 || h.subslot == 0x8001) &&
           (h.index == kPortDataAdjust || h.index == kInterfaceAdjust);
}

// The record's entry in the remanent block {subslot, index, length, data}: its offset,
// or -1 (lock held).
long portDataAt(const RecordHeader& h) {
    // Entries lie back to back with a six-byte big-endian head. An entry with 20 data bytes at
    // offset 0 puts the next one at 26. The returned offset is good only while the lock is held,
    // since a write erases and shifts entries.
    const Bytes& r = gStack.remanent;
    size_t at = 0;
    while (at + 6 <= r.size()) {
        uint16_t subslot = static_cast<uint16_t>((r[at] << 8) | r[at + 1]);
        uint16_t index = static_cast<uint16_t>((r[at + 2] << 8) | r[at + 3]);
        uint16_t n = static_cast<uint16_t>((r[at + 4] << 8) | r[at + 5]);
        if (subslot == h.subslot && index == h.index) return static_cast<long>(at);
        at += 6u + n;
    }
    return -1;
}

// I&M n (0-4) is the stack's when the submodule carries identification data that
// offers it.
bool imRecord(const RecordHeader& h, int* n, PNIO_IM0* im0) {
    // False sends the record on to the next source, in the end the application; it does not mean
    // an error. The identification data is copied out so that the caller can use it after the lock
    // is released.
    if (h.index < IDX_IM0 || h.index > IDX_IM0 + 4) return false;
    Lock l;
    Submodule* s = findSub(h.api, h.slot, h.subslot);
    if (!s || !s->real.HasIm0) return false;
    *n = h.index - IDX_IM0;
    *im0 = s->real.Im0;
    // Bit n of IMSupported offers I&M n, while I&M 0 needs no bit. With a mask of 0x0006, records
    // 1 and 2 are answered here, and 3 and 4 go to the application.
    return *n == 0 || (im0->IMSupported & (1u << *n));
}

// The fields are written in wire order and at fixed widths: 2+20+16+2+1+3+2+2+2+2+2 gives 54
// bytes, the first entry of kImSizes.
Bytes im0Block(const PNIO_IM0& im) {
    Bytes out;
    Writer w(out);
    size_t b = beginBlock(w, BLK_IM0);
    w.be16(im.VendorId);
    w.bytes(im.OrderId, 20);
    w.bytes(im.SerNum, 16);
    w.be16(im.HwRevision);
    w.u8(static_cast<uint8_t>(im.SwRevisionPrefix));
    w.bytes(im.SwRevision, 3);
    w.be16(im.RevisionCounter);
    w.be16(im.ProfileId);
    w.be16(im.ProfileSpecificType);
    w.bytes(im.IMVersion, 2);
    w.be16(im.IMSupported);
    endBlock(w, b);
    return out;
}

// Tries three sources in order: identification data, the remanent port data, then the application.
// A null ar is an implicit read without a relation, and the application then sees number and
// session key 0. On false, err holds the reason. Call it without the lock, which it takes itself
// where needed.
bool recordRead(const Ar* ar, const RecordHeader& h, Bytes* data, PNIO_ERR_STAT* err, AsyncRecord* ctx) {
    int n;
    PNIO_IM0 im0;
    if (imRecord(h, &n, &im0)) {
        if (n == 0) {
            *data = im0Block(im0);
            return true;
        }
        void* item = nullptr;
        uint32_t length = 0;
        // What a record reads as if nothing was stored: spaces for I&M 1 to 3, zeros for 4. A
        // shorter stored item leaves this filling at its end, a longer one is cut.
        Bytes payload(kImSizes[n], n == 4 ? 0 : ' ');
        // I&M 1 to 4 live in the nonvolatile items 4 to 7. recordWrite uses the same 3 + n, so the
        // two must change together.
        if (Bsp_nv_data_restore(static_cast<uint32_t>(3 + n), &item, &length) == PNIO_OK && item)
            std::memcpy(payload.data(), item, length < payload.size() ? length : payload.size());
        // The item is released whether or not the restore reported success, as long as a buffer
        // was handed out.
        if (item) Bsp_nv_data_memfree(item);
        Writer w(*data);
        size_t b = beginBlock(w, static_cast<uint16_t>(BLK_IM0 + n));
        w.bytes(payload.data(), payload.size());
        endBlock(w, b);
        return true;
    }
    if (isPortData(h)) {
        Lock l;
        long at = portDataAt(h);
        // No entry was written for this subslot and index, so the read fails instead of returning
        // an empty record.
        if (at < 0) {
            *err = PNIO_ERR_STAT{0xDE, 0x80, 0xB0, 0x00, 0, 0};
            return false;
        }
        const Bytes& r = gStack.remanent;
        uint16_t length = static_cast<uint16_t>((r[at + 4] << 8) | r[at + 5]);
        // Copied while the lock is still held, because a write of port data may move the bytes
        // that the offset points to.
        data->assign(r.begin() + at + 6, r.begin() + at + 6 + length);
        return true;
    }
    // On the call, length is the room offered to the application; on return it is the number of
    // bytes it supplied. The cap bounds the allocation whatever length the controller asked for.
    uint32_t length = h.recordLength < kMaxRecordData ? h.recordLength : kMaxRecordData;
    data->assign(length, 0);
    PNIO_DEV_ADDR addr{h.slot, h.subslot};
    tCurrentRecord = ctx;
    tAsyncAsked = false;
    uint32_t ok = PNIO_cbf_rec_read(PNIO_SINGLE_DEVICE_HNDL, h.api, ar ? ar->arNum : 0, ar ? ar->sessionKey : 0,
                                    h.sequence, &addr, h.index, &length, data->data(), err);
    tCurrentRecord = nullptr;
    // A callback that reports more than it was offered must not make the record grow beyond the
    // buffer it was given.
    if (length > data->size()) length = static_cast<uint32_t>(data->size());
    data->resize(ok == PNIO_OK ? length : 0);
    if (ok == PNIO_OK) return true;
    if (err->ErrCode == 0) *err = PNIO_ERR_STAT{0xDE, 0x80, 0xA0, 0x00, 0, 0};   // failed without saying why
    return false;
}

// Uses the same order of sources as recordRead. A false result always comes with an error code in
// err, which the callers copy into the response header. ctx is null for a record inside a multiple
// write.
bool recordWrite(const Ar* ar, const RecordHeader& h, const uint8_t* data, size_t length, PNIO_ERR_STAT* err,
                 AsyncRecord* ctx) {
    int n;
    PNIO_IM0 im0;
    if (imRecord(h, &n, &im0)) {
        Block b;
        const uint8_t* rest;
        size_t restLength;
        if (n == 0) {
            *err = PNIO_ERR_STAT{0xDF, 0x80, 0xB6, 0x00, 0, 0};   // I&M0 is read-only
            return false;
        }
        // The record data is itself a block, so its type must name the same I&M number as the
        // record index, and its body must have exactly the size from kImSizes.
        if (!firstBlock(data, length, &b, &rest, &restLength) || b.type != BLK_IM0 + n ||
            b.bodyLength != kImSizes[n]) {
            *err = PNIO_ERR_STAT{0xDF, 0x80, 0xB8, 0x00, 0, 0};
            return false;
        }
        if (Bsp_nv_data_store(static_cast<uint32_t>(3 + n), b.body, static_cast<uint32_t>(b.bodyLength)) != PNIO_OK) {
            *err = PNIO_ERR_STAT{0xDF, 0x80, 0xA1, 0x00, 0, 0};
            return false;
        }
        return true;
    }
    if (isPortData(h)) {
        Bytes copy;
        {
            Lock l;
            Bytes& r = gStack.remanent;
            long at = portDataAt(h);
            if (at >= 0) {
                uint16_t old = static_cast<uint16_t>((r[at + 4] << 8) | r[at + 5]);
                r.erase(r.begin() + at, r.begin() + at + 6 + old);
            }
            // The limit covers the whole remanent block, heads included. With 1000 bytes in use,
            // 18 data bytes still fit (1000 + 6 + 18 = 1024) and 19 are refused.
            if (r.size() + 6 + length > 1024) {
                *err = PNIO_ERR_STAT{0xDF, 0x80, 0xB1, 0x00, 0, 0};
                return false;
            }
            // Must stay in step with the head that portDataAt walks: subslot, index and length,
            // each big-endian.
            const uint16_t head[3] = {static_cast<uint16_t>(h.subslot), h.index, static_cast<uint16_t>(length)};
            for (uint16_t v : head) {
                r.push_back(static_cast<uint8_t>(v >> 8));
                r.push_back(static_cast<uint8_t>(v));
            }
            r.insert(r.end(), data, data + length);
            // The application gets a copy of the complete block, not just the changed entry, so
            // its store callback can run without the lock.
            copy = r;
        }
        PNIO_cbf_store_rema_mem(static_cast<uint32_t>(copy.size()), copy.data());
        return true;
    }
    PNIO_DEV_ADDR addr{h.slot, h.subslot};
    tCurrentRecord = ctx;
    tAsyncAsked = false;
    uint32_t ok = PNIO_cbf_rec_write(PNIO_SINGLE_DEVICE_HNDL, h.api, ar ? ar->arNum : 0, ar ? ar->sessionKey : 0,
                                     h.sequence, &addr, h.index, static_cast<uint32_t>(length), data, err);
    tCurrentRecord = nullptr;
    if (ok == PNIO_OK) return true;
    // Status::ok() looks only at the first byte, so a refusal left with ErrCode 0 would reach the
    // controller as a success.
    if (err->ErrCode == 0) *err = PNIO_ERR_STAT{0xDF, 0x80, 0xA1, 0x00, 0, 0};
    return false;
}

// The answer's header block: the request's fields, then the additional values and, in a
// write answer, the PNIO status.
void resHeader(Writer& w, uint16_t type, const RecordHeader& h, uint32_t length, const PNIO_ERR_STAT& e) {
    size_t b = beginBlock(w, type);
    writeRecordFields(w, h, length);
    w.be16(e.AddValue1);
    w.be16(e.AddValue2);
    // Both forms fill 20 bytes after the additional values: four status bytes and 16 zeros for a
    // write, 20 zeros for a read. The two headers therefore have the same length.
    if (type == BLK_IOD_WRITE_RES) {
        w.u8(e.ErrCode);
        w.u8(e.ErrDecode);
        w.u8(e.ErrCode1);
        w.u8(e.ErrCode2);
        w.zeros(16);
    } else {
        w.zeros(20);
    }
    endBlock(w, b);
}

void writeResHeader(Writer& w, const RecordHeader& h, uint32_t length, const PNIO_ERR_STAT& e) {
    resHeader(w, BLK_IOD_WRITE_RES, h, length, e);
}

void readResHeader(Writer& w, const RecordHeader& h, uint32_t length, const PNIO_ERR_STAT& e) {
    resHeader(w, BLK_IOD_READ_RES, h, length, e);
}

Status statusOf(const PNIO_ERR_STAT& e) { return status(e.ErrCode, e.ErrDecode, e.ErrCode1, e.ErrCode2); }

// ---- RPC operations ---------------------------------------------------------------------------------

struct ParsedIocr {
    // The block's frame type is kept beside the relation data because only connect() needs it, to
    // compare it with ETH_PNIO.
    Iocr cr;
    uint16_t lt = 0;
};

// Reads past the end of the block clear r.ok(), so the fields need no checks of their own. The
// loops test it too, which stops an exaggerated count at the end of the data instead of filling
// the lists with it.
bool parseIocr(const Block& b, ParsedIocr* out) {
    Reader r(b.body, b.bodyLength);
    Iocr& c = out->cr;
    c.type = r.be16();
    c.reference = r.be16();
    out->lt = r.be16();
    c.properties = r.be32();
    c.dataLength = r.be16();
    c.frameId = r.be16();
    c.sendClockFactor = r.be16();
    c.reductionRatio = r.be16();
    r.skip(4);   // phase, sequence
    r.skip(4);   // frame send offset
    c.watchdogFactor = r.be16();
    c.dataHoldFactor = r.be16();
    r.skip(2 + 6);   // tag header, multicast address
    uint16_t apis = r.be16();
    for (uint16_t a = 0; a < apis && r.ok(); ++a) {
        uint32_t api = r.be32();
        // Each API carries two lists of the same shape: first the data objects, then the consumer
        // status positions. Neither holds a data length; connect() fills that in from the expected
        // submodules.
        for (int list = 0; list < 2; ++list) {
            uint16_t n = r.be16();
            for (uint16_t i = 0; i < n && r.ok(); ++i) {
                IoObject o;
                o.api = api;
                o.slot = r.be16();
                o.subslot = r.be16();
                o.offset = r.be16();
                (list == 0 ? c.data : c.iocs).push_back(o);
            }
        }
    }
    return r.ok();
}

// Appends to out, because a Connect may spread the expected submodules over several blocks. Each
// entry gets its own copy of the API, slot and module ident it is nested under.
bool parseExpected(const Block& b, std::vector<ExpectedSub>* out) {
    Reader r(b.body, b.bodyLength);
    uint16_t apis = r.be16();
    for (uint16_t a = 0; a < apis && r.ok(); ++a) {
        uint32_t api = r.be32();
        uint16_t slot = r.be16();
        uint32_t modIdent = r.be32();
        r.skip(2);   // module properties
        uint16_t subs = r.be16();
        for (uint16_t s = 0; s < subs && r.ok(); ++s) {
            ExpectedSub e;
            e.api = api;
            e.slot = slot;
            e.modIdent = modIdent;
            e.subslot = r.be16();
            e.subIdent = r.be32();
            e.properties = r.be16();
            // Only a submodule with both low bits set has two data descriptions, one for each
            // direction. The other values, including 0 for no data, are followed by exactly one.
            int descriptions = (e.properties & 3) == 3 ? 2 : 1;
            for (int d = 0; d < descriptions && r.ok(); ++d) {
                uint16_t kind = r.be16();
                uint16_t length = r.be16();
                r.skip(2);   // IOCS and IOPS lengths
                if (kind == 1) e.inLength = length;
                else if (kind == 2) e.outLength = length;
            }
            // The limit counts across all blocks of the request. connect() later fills one
            // PNIO_EXP_SUB for each entry without a check of its own.
            if (out->size() >= PNIO_MAX_EXP_SUBS) return false;
            out->push_back(e);
        }
    }
    return r.ok();
}

// Null when the controller placed an object that it did not list as expected. The pointer leads
// into the list, which must outlive it.
const ExpectedSub* expectedOf(const std::vector<ExpectedSub>& list, const IoObject& o) {
    for (const ExpectedSub& e : list)
        if (e.api == o.api && e.slot == o.slot && e.subslot == o.subslot) return &e;
    return nullptr;
}

// Both ends belong to the range. An id outside it is replaced by the device's own choice, not
// refused.
bool rtFrameIdOk(uint16_t id) { return id >= 0xC000 && id <= 0xF7FF; }

// Works in four stages: parse and check the request, reserve a slot, tell the application, then
// compare expected with plugged submodules and write the reply. Until the slot is stored, a
// refusal leaves nothing behind. Differences in the modules do not refuse the connection; they are
// only reported. Cyclic data starts later, in doAfter.
Status connect(const Call& c, const uint8_t* data, size_t length, Bytes* out, After* after, int* arOut) {
    std::vector<Block> blocks;
    // The third byte tells which part was refused: 1 the relation's block, 2 an IOCR, 3 the
    // expected submodules, 4 the alarm block, and 0x40 the request as a whole or the state of the
    // relations.
    if (!parseBlocks(data, length, &blocks)) return status(0xDB, 0x81, 0x40, 0x01);
    const Block* arb = nullptr;
    const Block* alarm = nullptr;
    std::vector<ParsedIocr> iocrs;
    std::vector<ExpectedSub> expected;
    // Blocks are only collected here and checked afterwards, so their order in the request does
    // not matter. The IOCR checks, for one, need the complete list of expected submodules.
    for (const Block& b : blocks) {
        switch (b.type) {
        case BLK_AR_REQ: arb = &b; break;
        case BLK_ALARMCR_REQ: alarm = &b; break;
        case BLK_IOCR_REQ: {
            ParsedIocr p;
            if (!parseIocr(b, &p)) return status(0xDB, 0x81, 0x02, 0x00);
            iocrs.push_back(p);
            break;
        }
        case BLK_EXPSUB_REQ:
            if (!parseExpected(b, &expected)) return status(0xDB, 0x81, 0x03, 0x00);
            break;
        default: break;   // parameter server and multicast blocks are not used
        }
    }
    if (!arb) return status(0xDB, 0x81, 0x40, 0x01);
    Ar ar;
    Reader r(arb->body, arb->bodyLength);
    ar.arType = r.be16();
    if (const uint8_t* u = r.take(16)) std::memcpy(ar.uuid.data(), u, 16);
    ar.sessionKey = r.be16();
    if (const uint8_t* m = r.take(6)) std::memcpy(ar.controllerMac.data(), m, 6);
    if (const uint8_t* u = r.take(16)) std::memcpy(ar.controllerObject.data(), u, 16);
    ar.properties = r.be32();
    ar.activityTimeoutFactor = r.be16();
    ar.controllerRpcPort = r.be16();
    uint16_t nameLength = r.be16();
    if (const uint8_t* n = r.take(nameLength)) ar.controllerName.assign(reinterpret_cast<const char*>(n), nameLength);
    // One check covers all the reads above: a field cut short leaves the reader failed, and the
    // half-filled relation is dropped.
    if (!r.ok()) return status(0xDB, 0x81, 0x01, 0x00);
    if (ar.arType != 1) return status(0xDB, 0x81, 0x01, 0x04);
    // The factor counts units of 100 ms in cmTick. Zero would end the relation on the first tick
    // that sees any time passed, so it becomes 100 ms.
    if (ar.activityTimeoutFactor == 0) ar.activityTimeoutFactor = 1;
    if (ar.controllerRpcPort == 0) ar.controllerRpcPort = PNIO_UDP_RPC_PORT;
    // The controller's address is taken from the datagram. sendAppReady later calls this address
    // with the MAC given in the request.
    ar.controllerIp = c.ip;

    int inputs = 0, outputs = 0;
    for (ParsedIocr& p : iocrs) {
        Iocr& cr = p.cr;
        if (p.lt != ETH_PNIO || (cr.type != 1 && cr.type != 2)) return status(0xDB, 0x81, 0x02, 0x02);
        // The class is the low four bits of the properties; the other bits are not judged here.
        uint32_t rtClass = cr.properties & 0xF;
        if (rtClass != 1 && rtClass != 2) return status(0xDB, 0x81, 0x02, 0x04);
        if (cr.dataLength < 40 || cr.dataLength > 1440) return status(0xDB, 0x81, 0x02, 0x05);
        if (cr.sendClockFactor == 0 || cr.reductionRatio == 0 || cr.watchdogFactor == 0 || cr.dataHoldFactor == 0)
            return status(0xDB, 0x81, 0x02, 0x08);
        bool input = cr.type == 1;
        for (IoObject& o : cr.data) {
            const ExpectedSub* e = expectedOf(expected, o);
            // An object missing from the expected list gets length 0, so only its status byte
            // takes up room in the frame.
            o.length = e ? (input ? e->inLength : e->outLength) : 0;
            // The extra byte is the provider status behind the data. In a frame of 40 bytes, 4
            // data bytes at offset 35 just fit (35 + 4 + 1 = 40), and at offset 36 they are
            // refused.
            if (o.offset + o.length + 1u > cr.dataLength) return status(0xDB, 0x81, 0x02, 0x18);
        }
        for (IoObject& o : cr.iocs)
            if (o.offset + 1u > cr.dataLength) return status(0xDB, 0x81, 0x02, 0x1A);
        cr.buffer.assign(cr.dataLength, 0);
        (input ? inputs : outputs)++;
        if (input) ar.in = cr;
        else ar.out = cr;
    }
    // Exactly one of each direction is required. This also guarantees that ar.in and ar.out were
    // both filled by the loop above.
    if (inputs != 1 || outputs != 1) return status(0xDB, 0x81, 0x40, 0x02);
    if (!alarm) return status(0xDB, 0x81, 0x40, 0x03);
    Reader ra(alarm->body, alarm->bodyLength);
    ar.alarmType = ra.be16();
    ra.skip(2 + 4 + 2 + 2);   // LT, properties, timeout factor, retries
    ar.alarmReference = ra.be16();
    ar.alarmMaxData = ra.be16();
    if (!ra.ok()) return status(0xDB, 0x81, 0x04, 0x00);
    // A larger proposal is lowered, not refused, and the reply tells the controller the lowered
    // value.
    if (ar.alarmMaxData > 1432) ar.alarmMaxData = 1432;
    ar.expected = expected;

    int index = -1;
    {
        Lock l;
        // The halt check, the search for a duplicate uuid, the choice of a slot and the store into
        // it share one hold of the lock, so no other task can change the answer in between. A
        // plain repeat of the same call does not get here, since rpcServer answers it from the
        // cache.
        if (gStack.halted) return status(0xDB, 0x81, 0x40, 0x06);
        if (arByUuid(ar.uuid) >= 0) return status(0xDB, 0x81, 0x40, 0x06);
        for (int a = 0; a < kMaxArs && index < 0; ++a)
            if (gStack.ars[a].state == ArState::Free) index = a;
        if (index < 0) return status(0xDB, 0x81, 0x40, 0x04);
        // Frame ids: the proposed ones when they are RT class 1 ids, else the device's.
        auto taken = [&](uint16_t id) {
            for (const Ar& o : gStack.ars)
                if (o.state != ArState::Free && (o.in.frameId == id || o.out.frameId == id)) return true;
            return false;
        };
        // The fallback ids come in pairs by slot: slot 0 gets 0xC010 and 0xC011, slot 1 gets
        // 0xC012 and 0xC013.
        if (!rtFrameIdOk(ar.in.frameId) || taken(ar.in.frameId)) ar.in.frameId = static_cast<uint16_t>(0xC010 + 2 * index);
        // The new relation is not in the table yet, so taken() cannot see its input id. That is
        // why the two ids are also compared directly.
        if (!rtFrameIdOk(ar.out.frameId) || taken(ar.out.frameId) || ar.out.frameId == ar.in.frameId)
            ar.out.frameId = static_cast<uint16_t>(0xC011 + 2 * index);
        ar.arNum = gStack.nextArNum++;
        // When the counter wraps it passes over 0, the number recordRead gives the application for
        // a read without a relation.
        if (gStack.nextArNum == 0) gStack.nextArNum = 1;
        ar.state = ArState::Connected;
        // The activity timeout runs from here. An older time would let cmTick drop the relation
        // before the controller's next request.
        ar.lastActivityMs = nowMs();
        ar.appReadyPort = static_cast<uint16_t>(kAppReadyPortBase + index);
        gStack.ars[index] = ar;
    }

    // The callbacks run without the lock and before the comparison below, so submodules that the
    // application plugs in them count as present.
    PNIO_cbf_ar_connect_ind(ar.arType, ar.arNum, ar.sessionKey);
    PNIO_EXP* own = new PNIO_EXP{};
    {
        Lock l;
        for (const ExpectedSub& e : expected) {
            PNIO_EXP_SUB& s = own->Sub[own->NumOfPluggableSub++];
            s.Api = e.api;
            s.Slot = e.slot;
            s.Subslot = e.subslot;
            s.ModIdent = e.modIdent;
            s.SubIdent = e.subIdent;
            Submodule* real = findSub(e.api, e.slot, e.subslot);
            // Locked means that a different relation owns the submodule. One that is not plugged,
            // or has no owner, is not locked.
            s.Locked = real && real->ownerAr >= 0 && real->ownerAr != index;
            s.OwnSessionKey = ar.sessionKey;
            s.isWrongSubmod = 1;
        }
    }
    PNIO_cbf_ar_ownership_ind(PNIO_SINGLE_DEVICE_HNDL, ar.arNum, own);
    // The list is gone once the callback returns, so the application has to copy what it wants to
    // keep.
    delete own;

    // The difference between what the controller expects and what is plugged now.
    struct Diff {
        // One slot's entry in the difference block. The pointers in subs lead into expected, which
        // must not change until the reply is written.
        uint32_t modIdent;
        uint16_t moduleState;
        std::vector<std::pair<const ExpectedSub*, uint16_t>> subs;
    };
    // The reply nests submodules in slots and slots in APIs, each with a count in front. Grouping
    // them first makes those counts known when the block is written.
    std::map<uint32_t, std::map<uint16_t, Diff>> diffs;   // api -> slot
    {
        Lock l;
        // The relation may have ended while the callbacks ran without the lock. Going on would
        // give submodules to an empty slot.
        if (gStack.ars[index].state == ArState::Free) return status(0xDB, 0x81, 0x40, 0x06);
        for (const ExpectedSub& e : expected) {
            Submodule* s = findSub(e.api, e.slot, e.subslot);
            // Module state 0 stands for nothing plugged in the slot, 1 for a different module, and
            // 2 for the right module or a fault that concerns only the submodule. Submodule states
            // come out as 0x9800 for missing, 0x8180 for locked and 0x9000 for a different ident.
            uint16_t moduleState = 2, subState = 0;
            if (!s) {
                bool anyInSlot = false;
                for (const Submodule& o : gStack.subs)
                    anyInSlot = anyInSlot || (o.real.PlugState == 1 && o.real.Api == e.api && o.real.Slot == e.slot);
                if (!anyInSlot) moduleState = 0;
                else subState = 0x8000 | (3 << 11);
            } else if (s->ownerAr >= 0 && s->ownerAr != index) {
                subState = 0x8000 | (3 << 7);   // locked by another controller
            } else if (s->real.ModIdent != e.modIdent) {
                moduleState = 1;
                subState = 0x8000 | (2 << 11);
            } else if (s->real.SubIdent != e.subIdent) {
                subState = 0x8000 | (2 << 11);
            } else {
                // A full match makes this relation the owner and adds nothing to the difference
                // block. Ownership lasts until arAbort gives it back.
                s->ownerAr = index;
                continue;
            }
            Diff& d = diffs[e.api][e.slot];
            // Reports the ident of the module really plugged, or the expected one if this
            // submodule is absent.
            d.modIdent = s ? s->real.ModIdent : e.modIdent;
            d.moduleState = moduleState;
            // For an empty slot the module entry says it all, so its submodule count stays 0.
            if (moduleState != 0) d.subs.push_back({&e, subState});
        }
    }

    // Read back from the table, because the reply must carry the frame ids and limits as settled
    // above and not as proposed.
    Ar a;
    Mac mac;
    {
        Lock l;
        a = gStack.ars[index];
        mac = gStack.mac;
    }
    Writer w(*out);
    size_t b = beginBlock(w, BLK_AR_RES);
    w.be16(a.arType);
    w.bytes(a.uuid.data(), 16);
    w.be16(a.sessionKey);
    w.bytes(mac.data(), 6);
    w.be16(PNIO_UDP_RPC_PORT);
    endBlock(w, b);
    for (const Iocr* cr : {&a.in, &a.out}) {
        b = beginBlock(w, BLK_IOCR_RES);
        w.be16(cr->type);
        w.be16(cr->reference);
        w.be16(cr->frameId);
        endBlock(w, b);
    }
    b = beginBlock(w, BLK_ALARMCR_RES);
    w.be16(a.alarmType);
    w.be16(a.alarmReference);
    w.be16(a.alarmMaxData);
    endBlock(w, b);
    // The block is left out when everything matches, so its presence alone tells the controller of
    // a difference.
    if (!diffs.empty()) {
        b = beginBlock(w, BLK_MODULEDIFF);
        w.be16(static_cast<uint32_t>(diffs.size()));
        for (const auto& [api, slots] : diffs) {
            w.be32(api);
            w.be16(static_cast<uint32_t>(slots.size()));
            for (const auto& [slot, d] : slots) {
                w.be16(slot);
                w.be32(d.modIdent);
                w.be16(d.moduleState);
                w.be16(static_cast<uint32_t>(d.subs.size()));
                for (const auto& [e, state] : d.subs) {
                    w.be16(e->subslot);
                    w.be32(e->subIdent);
                    w.be16(state);
                }
            }
        }
        endBlock(w, b);
    }
    *after = After::Connected;
    *arOut = index;
    return Status{};
}

// IODControl (PrmEnd) and Release: the same block layout, answered with Done.
Status control(const uint8_t* data, size_t length, uint16_t requestType, uint16_t command, Bytes* out, After* after,
               int* arOut) {
    // The first status byte follows the operation, so a refusal tells Release and Control apart
    // although they share this code.
    uint8_t code = requestType == BLK_RELEASE_REQ ? 0xDC : 0xDD;
    std::vector<Block> blocks;
    if (!parseBlocks(data, length, &blocks) || blocks.empty() || blocks[0].type != requestType)
        return status(code, 0x81, 0x40, 0x01);
    const Block& b = blocks[0];
    Reader r(b.body, b.bodyLength);
    r.skip(2);
    Uuid uuid{};
    if (const uint8_t* u = r.take(16)) std::memcpy(uuid.data(), u, 16);
    uint16_t session = r.be16();
    r.skip(2);
    uint16_t cmd = r.be16();
    uint16_t properties = r.be16();
    // The command inside the block must agree with the RPC operation that carried it; a release
    // command sent through Control is refused.
    if (!r.ok() || cmd != command) return status(code, 0x81, 0x08, 0x08);
    int index;
    {
        Lock l;
        index = arByUuid(uuid);
        if (index < 0) return status(code, 0x81, 0x40, 0x05);
        Ar& a = gStack.ars[index];
        // The uuid finds the relation, and the session key must match as well before anything is
        // changed.
        if (a.sessionKey != session) return status(code, 0x81, 0x08, 0x05);
        // PrmEnd is accepted once, from Connected. The new state is what lets sendAppReady run and
        // what ends the activity timeout in cmTick. Release changes no state here, as arAbort
        // clears the slot after the answer.
        if (command == CTRL_PRMEND) {
            if (a.state != ArState::Connected) return status(code, 0x81, 0x40, 0x06);
            a.state = ArState::PrmEnd;
        }
        a.lastActivityMs = nowMs();
    }
    Writer w(*out);
    size_t at = beginBlock(w, requestType == BLK_RELEASE_REQ ? BLK_RELEASE_RES : BLK_IODCONTROL_PRMEND_RES);
    w.be16(0);
    w.bytes(uuid.data(), 16);
    w.be16(session);
    w.be16(0);
    w.be16(CTRL_DONE);
    w.be16(properties);
    endBlock(w, at);
    *after = command == CTRL_PRMEND ? After::PrmEnd : After::Release;
    *arOut = index;
    return Status{};
}

// Handles a single record or a bundle of them. The record functions get a copy of the relation, so
// the application's callback runs without the lock even if the relation ends meanwhile.
Status write(const Call& c, const uint8_t* data, size_t length, Bytes* out, bool* pending) {
    Block b;
    const uint8_t* rest;
    size_t restLength;
    RecordHeader h;
    if (!firstBlock(data, length, &b, &rest, &restLength) || b.type != BLK_IOD_WRITE_REQ || !parseRecordHeader(b, &h))
        return status(0xDF, 0x81, 0x40, 0x01);
    Ar ar;
    {
        Lock l;
        int index = arByUuid(h.arUuid);
        if (index < 0) return status(0xDF, 0x81, 0x40, 0x05);
        // Record traffic counts as activity, so a long parameter download does not run into the
        // timeout.
        gStack.ars[index].lastActivityMs = nowMs();
        ar = gStack.ars[index];
    }
    if (h.recordLength > restLength) return status(0xDF, 0x80, 0xB1, 0x00);
    Writer w(*out);
    if (h.index != IDX_WRITE_MULTIPLE) {
        PNIO_ERR_STAT e{};
        AsyncRecord* ctx = new AsyncRecord{c, h, false};
        bool ok = recordWrite(&ar, h, rest, h.recordLength, &e, ctx);
        if (tAsyncAsked) {
            *pending = true;
            return Status{};
        }
        delete ctx;
        // Clears what the application may have left in the error on success; otherwise a stray
        // code would turn the answer into a failure.
        if (ok) e = PNIO_ERR_STAT{};
        writeResHeader(w, h, h.recordLength, e);
        return statusOf(e);
    }
    // Several records: each header, its data and padding to four bytes.
    Bytes inner;
    // The inner answers are gathered apart, because the outer header goes in front of them and its
    // status depends on how they all went.
    Writer wi(inner);
    Status overall;
    Reader r(rest, h.recordLength);
    while (r.left() > 0) {
        Block ib;
        const uint8_t* idata;
        size_t ileft;
        RecordHeader ih;
        if (!firstBlock(r.here(), r.left(), &ib, &idata, &ileft) || ib.type != BLK_IOD_WRITE_REQ ||
            !parseRecordHeader(ib, &ih) || ih.recordLength > ileft)
            return status(0xDF, 0x80, 0xB1, 0x00);
        PNIO_ERR_STAT e{};
        // A failed record does not stop the ones after it. Each inner header carries its own
        // error, and the overall status only says that something failed. The null context means
        // that the application cannot defer its answer here.
        if (!recordWrite(&ar, ih, idata, ih.recordLength, &e, nullptr)) overall = status(0xDF, 0x80, 0xA1, 0x00);
        else e = PNIO_ERR_STAT{};
        writeResHeader(wi, ih, ih.recordLength, e);
        // Steps over the block, its data and the padding. A block length of 60 with 5 data bytes
        // uses 4 + 60 + 5 = 69, rounded up to 72.
        size_t used = 4 + ib.length + ih.recordLength;
        used = (used + 3) & ~static_cast<size_t>(3);
        // The last record may come without its padding, so the step is held to what is left.
        r.skip(used < r.left() ? used : r.left());
    }
    PNIO_ERR_STAT none{};
    writeResHeader(w, h, h.recordLength, overall.ok() ? none : PNIO_ERR_STAT{0xDF, 0x80, 0xA1, 0x00, 0, 0});
    w.bytes(inner.data(), inner.size());
    return overall;
}

// An implicit read may name a relation that does not exist and then goes on without one; an
// ordinary read is refused. If the relation does exist, either kind counts as activity.
Status read(const Call& c, const uint8_t* data, size_t length, bool implicit, Bytes* out, bool* pending) {
    Block b;
    const uint8_t* rest;
    size_t restLength;
    RecordHeader h;
    if (!firstBlock(data, length, &b, &rest, &restLength) || b.type != BLK_IOD_READ_REQ || !parseRecordHeader(b, &h))
        return status(0xDE, 0x81, 0x40, 0x01);
    Ar ar;
    bool haveAr = false;
    {
        Lock l;
        int index = arByUuid(h.arUuid);
        if (index >= 0) {
            gStack.ars[index].lastActivityMs = nowMs();
            ar = gStack.ars[index];
            haveAr = true;
        } else if (!implicit) {
            return status(0xDE, 0x81, 0x40, 0x05);
        }
    }
    // The answer must fit what the caller can take.
    if (c.argsMaximum > 64 && h.recordLength > c.argsMaximum - 64) h.recordLength = c.argsMaximum - 64;
    Bytes record;
    PNIO_ERR_STAT e{};
    AsyncRecord* ctx = new AsyncRecord{c, h, true};
    bool ok = recordRead(haveAr ? &ar : nullptr, h, &record, &e, ctx);
    if (tAsyncAsked) {
        *pending = true;
        return Status{};
    }
    delete ctx;
    // Identification and port data are built at their full size whatever length was asked for, so
    // the cut to the request happens here.
    if (record.size() > h.recordLength) record.resize(h.recordLength);
    Writer w(*out);
    readResHeader(w, h, ok ? static_cast<uint32_t>(record.size()) : 0, e);
    if (ok) w.bytes(record.data(), record.size());
    return ok ? Status{} : statusOf(e);
}

// Sends the first ApplicationReady call and each repeat. The call is built under the lock from the
// relation's fields and sent after its release, since sendUdp takes the lock itself.
void sendAppReady(int index) {
    Bytes frame;
    Mac mac;
    uint32_t ip;
    uint16_t srcPort, dstPort;
    {
        Lock l;
        Ar& a = gStack.ars[index];
        // The state is checked again here, because the relation may have ended or been confirmed
        // since the caller decided to send.
        if (a.state != ArState::PrmEnd || a.appReadyDone) return;
        // Only the first try draws an activity and a sequence. Repeats reuse them, so they are the
        // same call to the controller, and a late answer to an earlier try still matches in
        // appReadyAnswer.
        if (a.appReadyTries == 0) {
            a.appReadyActivity = uuidRandom();
            ++a.appReadySequence;
        }
        ++a.appReadyTries;
        a.appReadySentMs = nowMs();
        RpcHeader h;
        h.type = RPC_REQUEST;
        h.flags1 = RPC_FLAG_LAST_FRAG | RPC_FLAG_IDEMPOTENT;
        h.object = a.controllerObject;
        h.interface = UUID_PNIO_CONTROLLER_IF;
        h.activity = a.appReadyActivity;
        h.sequence = a.appReadySequence;
        h.opnum = RPC_OP_CONTROL;
        Bytes blocks;
        Writer w(blocks);
        size_t b = beginBlock(w, BLK_IOXCONTROL_APPRDY_REQ);
        w.be16(0);
        w.bytes(a.uuid.data(), 16);
        w.be16(a.sessionKey);
        w.be16(0);
        w.be16(CTRL_APPRDY);
        w.be16(0);
        endBlock(w, b);
        frame = buildRpc(h, buildNdrRequest(0x0100, blocks, true));
        mac = a.controllerMac;
        ip = a.controllerIp;
        srcPort = a.appReadyPort;
        dstPort = a.controllerRpcPort;
    }
    sendUdp(mac, ip, srcPort, dstPort, frame);
}

// Runs what has to follow the answer. A refused operation leaves the index at -1, and nothing
// happens.
void doAfter(After after, int index) {
    if (index < 0) return;
    Ar a;
    {
        Lock l;
        a = gStack.ars[index];
    }
    switch (after) {
    case After::Connected: {
        Lock l;
        // The provider is started with the lock held, and only if the relation did not end while
        // the answer was sent.
        if (gStack.ars[index].state != ArState::Free) rtStartProvider(index);
        break;
    }
    case After::PrmEnd:
        // The application hears of the end of parameters and is asked for input data before the
        // controller is told that the device is ready.
        PNIO_cbf_param_end_ind(PNIO_SINGLE_DEVICE_HNDL, a.arNum, a.sessionKey, 0, 0, 0);
        PNIO_cbf_ready_for_input_update_ind(PNIO_SINGLE_DEVICE_HNDL, a.arNum, 1);
        sendAppReady(index);
        break;
    case After::Release: arAbort(index, PNIO_AR_REASON_RELEASE); break;
    case After::None: break;
    }
}

// Takes one datagram through the server: parse, compare with the cached answer, run the operation,
// answer, follow up. Packets that are not RPC requests are dropped without a reply.
void rpcServer(const EthFrame& eth, const UdpDatagram& u) {
    Call c;
    const uint8_t* body;
    size_t bodyLength;
    if (!parseRpc(u.data, u.length, &c.rpc, &body, &bodyLength) || c.rpc.type != RPC_REQUEST) return;
    c.mac = eth.src;
    c.ip = u.srcIp;
    c.port = u.srcPort;
    if (c.rpc.interface != UUID_PNIO_DEVICE_IF) {
        reject(c, RPC_REJECT, NCA_UNKNOWN_INTERFACE);
        return;
    }
    // Repeats are caught before the operation runs, because running it twice would give a
    // different result: a second Connect would be refused for its known uuid, a second PrmEnd for
    // the state.
    Bytes cached;
    {
        Lock l;
        const RpcCache& k = gStack.rpcCache;
        if (k.valid && k.activity == c.rpc.activity && k.sequence == c.rpc.sequence) cached = k.answer;
    }
    if (!cached.empty()) {   // the caller repeated the call: the same answer again
        sendUdp(c.mac, c.ip, PNIO_UDP_RPC_PORT, c.port, cached);
        return;
    }
    NdrRequest q;
    // Requests split into fragments are not put together; they are refused like a body that cannot
    // be parsed.
    if ((c.rpc.flags1 & RPC_FLAG_FRAG) || !parseNdrRequest(body, bodyLength, c.rpc.littleEndian, &q)) {
        reject(c, RPC_REJECT, NCA_PROTOCOL_ERROR);
        return;
    }
    c.argsMaximum = q.argsMaximum;
    Bytes out;
    After after = After::None;
    int index = -1;
    bool pending = false;
    Status s;
    switch (c.rpc.opnum) {
    case RPC_OP_CONNECT: s = connect(c, q.blocks, q.length, &out, &after, &index); break;
    case RPC_OP_RELEASE: s = control(q.blocks, q.length, BLK_RELEASE_REQ, CTRL_RELEASE, &out, &after, &index); break;
    case RPC_OP_CONTROL:
        s = control(q.blocks, q.length, BLK_IODCONTROL_PRMEND_REQ, CTRL_PRMEND, &out, &after, &index);
        break;
    case RPC_OP_READ: s = read(c, q.blocks, q.length, false, &out, &pending); break;
    case RPC_OP_READ_IMPLICIT: s = read(c, q.blocks, q.length, true, &out, &pending); break;
    case RPC_OP_WRITE: s = write(c, q.blocks, q.length, &out, &pending); break;
    default: reject(c, RPC_REJECT, NCA_PROTOCOL_ERROR); return;
    }
    if (pending) return;
    // The answer goes first. Otherwise cyclic frames or the ApplicationReady call could reach the
    // controller before the response they depend on.
    answer(c, s, out);
    doAfter(after, index);
}

// Takes the controller's reply to ApplicationReady. Decisions fall under the lock, while the abort
// and the application's callback wait until it is released. Packet types other than response,
// fault and reject change nothing, and the repeats go on.
void appReadyAnswer(int index, const UdpDatagram& u) {
    RpcHeader h;
    const uint8_t* body;
    size_t bodyLength;
    if (!parseRpc(u.data, u.length, &h, &body, &bodyLength)) return;
    bool done = false, failed = false, indata = false;
    Ar a;
    {
        Lock l;
        Ar& ar = gStack.ars[index];
        // Drops answers to a call already confirmed and answers that belong to an earlier relation
        // in the same slot.
        if (ar.state != ArState::PrmEnd || ar.appReadyDone || h.activity != ar.appReadyActivity) return;
        if (h.type == RPC_FAULT || h.type == RPC_REJECT) {
            failed = true;
        } else if (h.type == RPC_RESPONSE) {
            NdrResponse r;
            std::vector<Block> blocks;
            if (!parseNdrResponse(body, bodyLength, h.littleEndian, &r) || r.status[0] != 0 ||
                !parseBlocks(r.blocks, r.length, &blocks) || blocks.empty() ||
                blocks[0].type != BLK_IOXCONTROL_APPRDY_RES) {
                failed = true;
            } else {
                // This stops the repeats in cmTick.
                ar.appReadyDone = true;
                ar.state = ArState::AppReady;
                ar.lastActivityMs = nowMs();
                done = true;
                // Valid output data in run state may have come in before this answer. The relation
                // then goes straight to Data and the application is told; otherwise it stays in
                // AppReady.
                if (ar.out.received && (ar.out.dataStatus & DATASTATUS_VALID) && (ar.out.dataStatus & DATASTATUS_RUN)) {
                    ar.state = ArState::Data;
                    ar.indata = indata = true;
                }
            }
        }
        a = ar;
    }
    if (failed) arAbort(index, PNIO_AR_REASON_ABORT);
    if (done && indata) PNIO_cbf_ar_indata_ind(PNIO_SINGLE_DEVICE_HNDL, a.arNum, a.sessionKey);
}

}  // namespace

// Answers only requests for the stack's own address, and none while that address is 0. The reply
// goes straight to the asker's MAC.
void arpReceive(const EthFrame& eth) {
    ArpPacket q;
    if (!parseArp(eth.payload, eth.length, &q) || q.operation != 1) return;
    ArpPacket r;
    Mac mac;
    {
        Lock l;
        if (gStack.ip == 0 || q.targetIp != gStack.ip) return;
        mac = gStack.mac;
        r.senderIp = gStack.ip;
    }
    r.operation = 2;
    r.senderMac = mac;
    r.targetMac = q.senderMac;
    r.targetIp = q.senderIp;
    sendFrame(buildEth(q.senderMac, mac, ETH_ARP, buildArp(r)));
}

// Sorts datagrams by destination port: the server port leads to rpcServer, and a port owned by an
// active relation to appReadyAnswer. The rest is dropped.
void ipReceive(const EthFrame& eth) {
    UdpDatagram u;
    if (!parseUdp(eth.payload, eth.length, &u)) return;
    int appReady = -1;
    {
        Lock l;
        if (gStack.ip == 0 || u.dstIp != gStack.ip) return;
        for (int a = 0; a < kMaxArs; ++a)
            if (gStack.ars[a].state != ArState::Free && gStack.ars[a].appReadyPort == u.dstPort) appReady = a;
    }
    if (u.dstPort == PNIO_UDP_RPC_PORT) rpcServer(eth, u);
    else if (appReady >= 0) appReadyAnswer(appReady, u);
}

// Supervises the relations. What to do is decided under the lock and done after it, because
// arAbort and sendAppReady take the lock themselves and arAbort calls the application.
void cmTick(uint32_t now) {
    for (int index = 0; index < kMaxArs; ++index) {
        bool resend = false;
        uint32_t reason = 0;
        {
            Lock l;
            Ar& a = gStack.ars[index];
            // This timeout applies only between Connect and PrmEnd. With a factor of 6, more than
            // 600 ms without a request ends the relation. The unsigned difference stays right when
            // the millisecond counter wraps.
            if (a.state == ArState::Connected && now - a.lastActivityMs > a.activityTimeoutFactor * 100u) {
                reason = PNIO_AR_REASON_TIMER;
            } else if (a.state == ArState::PrmEnd && !a.appReadyDone && now - a.appReadySentMs >= kAppReadyRetryMs) {
                // Reached a full second after the latest try, so the tenth call also gets its time
                // to be answered.
                if (a.appReadyTries >= kAppReadyTries) reason = PNIO_AR_REASON_TIMER;
                else resend = true;
            }
        }
        if (reason) arAbort(index, reason);
        else if (resend) sendAppReady(index);
    }
}

// The common end of a relation, whether by release, timeout or failure. A second call finds the
// slot free and returns, so the application hears of each end once.
void arAbort(int index, uint32_t reason) {
    uint16_t arNum, session;
    {
        Lock l;
        Ar& a = gStack.ars[index];
        if (a.state == ArState::Free) return;
        rtStopProvider(index);
        // Gives the submodules back, so that a later Connect can own them instead of finding them
        // locked.
        for (Submodule& s : gStack.subs)
            if (s.ownerAr == index) s.ownerAr = -1;
        // Saved before the slot is wiped, because the callback needs them after the lock is
        // released.
        arNum = a.arNum;
        session = a.sessionKey;
        a = Ar{};
    }
    PNIO_cbf_ar_disconn_ind(PNIO_SINGLE_DEVICE_HNDL, arNum, session, reason);
}

}  // namespace pnstack

using namespace pnstack;

// Works only inside a record callback and on its thread. Elsewhere, and for records in a multiple
// write, it returns null and the application has to answer at once.
void* PNIO_rec_set_rsp_async() {
    if (!tCurrentRecord) return nullptr;
    tAsyncAsked = true;
    return tCurrentRecord;
}

// Completes a deferred read. The call and record header kept in the handle take the place of the
// request, and a null error means success.
uint32_t PNIO_rec_read_rsp(void* handle, const uint8_t* data, uint32_t length, const PNIO_ERR_STAT* error) {
    AsyncRecord* r = static_cast<AsyncRecord*>(handle);
    if (!r || !r->read) return PNIO_ERR_PRM_INVALIDARG;
    PNIO_ERR_STAT e = error ? *error : PNIO_ERR_STAT{};
    bool ok = e.ErrCode == 0;
    // The length in the kept header was already lowered to what the caller can take, so this also
    // keeps the answer within that limit.
    if (length > r->header.recordLength) length = r->header.recordLength;
    Bytes out;
    Writer w(out);
    readResHeader(w, r->header, ok ? length : 0, e);
    if (ok && data) w.bytes(data, length);
    answer(r->call, ok ? Status{} : statusOf(e), out);
    // The handle ends with this call and must not be used again. A refusal for a wrong handle
    // above does not free it.
    delete r;
    return PNIO_OK;
}

// Completes a deferred write in the same way; the header repeats the length that was requested,
// also on failure. The handle is freed here too, so it serves for one answer.
uint32_t PNIO_rec_write_rsp(void* handle, const PNIO_ERR_STAT* error) {
    AsyncRecord* r = static_cast<AsyncRecord*>(handle);
    if (!r || r->read) return PNIO_ERR_PRM_INVALIDARG;
    PNIO_ERR_STAT e = error ? *error : PNIO_ERR_STAT{};
    Bytes out;
    Writer w(out);
    writeResHeader(w, r->header, r->header.recordLength, e);
    answer(r->call, statusOf(e), out);
    delete r;
    return PNIO_OK;
}
