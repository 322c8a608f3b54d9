/*
 * Converts raw frames to structs and back, layer by layer. On receipt, parseEth exposes a payload
 * that goes by type to the DCP, ARP, UDP or cyclic parser; a UDP payload continues through
 * parseRpc, an NDR parser and parseBlocks. Sending nests the builders in the opposite order, each
 * returning a new buffer. Most parsed payloads are pointers into the caller's buffer, so that
 * buffer must outlive the structs. The byte order found by parseRpc has to be handed to the NDR
 * functions, while the blocks inside stay big-endian.
 */
#include "fieldbus/pnio/pnio_wire.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace pnwire {

using fbwire::Reader;
using fbwire::Writer;

namespace {

uint16_t be16At(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The one's-complement sum of the Internet checksums.
uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += be16At(p + i);
    // An odd last byte counts as the high half of a word padded with zero: a final 0xAB adds
    // 0xAB00.
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    return sum;
}

// Adds the carries back until 16 bits remain, then inverts. Data that includes its own correct
// checksum sums to 0xFFFF, so the result is 0; for example 0x1FFFE becomes 0xFFFF and then 0. The
// parsers test for that zero.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sums the addresses, protocol 17 and UDP length that the UDP checksum covers besides the
// datagram. The addresses are copied as they lie in memory, which is already network order.
uint32_t udpPseudoSum(uint32_t src, uint32_t dst, size_t udpLength) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, &src, 4);
    std::memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>(udpLength >> 8);
    pseudo[11] = static_cast<uint8_t>(udpLength);
    return sumWords(pseudo, sizeof pseudo, 0);
}

// These four pick the byte order of each integer at run time, as the sender of an RPC packet
// chooses it and announces it in the header.
uint32_t drep32(Reader& r, bool le) { return le ? r.u32() : r.be32(); }
uint16_t drep16(Reader& r, bool le) { return le ? r.u16() : r.be16(); }
void drep32(Writer& w, uint32_t v, bool le) { le ? w.u32(v) : w.be32(v); }
void drep16(Writer& w, uint32_t v, bool le) { le ? w.u16(v) : w.be16(v); }

// Returns the UUID in text order. In little-endian packets only the first three fields (4, 2 and 2
// bytes) are reversed, so 01 00 A0 DE becomes DE A0 00 01; the last eight bytes are a plain byte
// string. Too little input gives the nil UUID.
Uuid readUuid(Reader& r, bool le) {
    Uuid u{};
    const uint8_t* p = r.take(16);
    if (!p) return u;
    std::memcpy(u.data(), p, 16);
    if (le) {
        std::swap(u[0], u[3]);
        std::swap(u[1], u[2]);
        std::swap(u[4], u[5]);
        std::swap(u[6], u[7]);
    }
    return u;
}

// The UUID is taken by value because the swaps, the same as in readUuid, change it in place.
void writeUuid(Writer& w, Uuid u, bool le) {
    if (le) {
        std::swap(u[0], u[3]);
        std::swap(u[1], u[2]);
        std::swap(u[4], u[5]);
        std::swap(u[6], u[7]);
    }
    w.bytes(u.data(), 16);
}

}  // namespace

// ---- Ethernet ------------------------------------------------------------------------------------

bool parseEth(const uint8_t* frame, size_t length, EthFrame* out) {
    if (!frame || length < 14) return false;
    std::memcpy(out->dst.data(), frame, 6);
    std::memcpy(out->src.data(), frame + 6, 6);
    size_t at = 12;
    uint16_t type = be16At(frame + at);
    // A VLAN tag puts four bytes before the real type, which moves from offset 12 to 16 and the
    // payload from 14 to 18. Only one tag is skipped.
    if (type == ETH_VLAN) {
        if (length < 18) return false;
        at += 4;
        type = be16At(frame + at);
    }
    out->type = type;
    out->payload = frame + at + 2;
    // This length still includes any padding of a short frame, so the parsers above must rely on
    // their own length fields.
    out->length = length - at - 2;
    return true;
}

Bytes buildEth(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload) {
    Bytes f;
    Writer w(f);
    w.bytes(dst.data(), 6);
    w.bytes(src.data(), 6);
    w.be16(type);
    w.bytes(payload.data(), payload.size());
    // 60 bytes is the Ethernet minimum without the four-byte frame check sequence.
    if (f.size() < 60) f.resize(60, 0);
    return f;
}

std::string macText(const Mac& a) {
    char t[24];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return t;
}

// ---- DCP -------------------------------------------------------------------------------------------

bool parseDcp(const uint8_t* payload, size_t length, DcpMessage* out) {
    Reader r(payload, length);
    out->frameId = r.be16();
    out->serviceId = r.u8();
    out->serviceType = r.u8();
    out->xid = r.be32();
    out->responseDelay = r.be16();
    uint16_t dataLength = r.be16();
    // The data length may be smaller than what is left, since a short frame is padded. The blocks
    // are read through a second reader limited to that length, so padding is never taken for
    // blocks.
    if (!r.ok() || dataLength > r.left()) return false;
    Reader b(r.here(), dataLength);
    out->blocks.clear();
    bool getRequest = out->serviceId == DCP_GET && out->serviceType == DCP_REQUEST;
    while (b.left() > 0) {
        DcpBlock blk;
        blk.option = b.u8();
        blk.suboption = b.u8();
        if (!getRequest) {
            uint16_t n = b.be16();
            const uint8_t* d = b.take(n);
            if (!d) return false;
            blk.data.assign(d, d + n);
            // The pad byte after odd data isn't counted in the block's length. It is skipped only
            // if present, so a last block without its pad byte is accepted.
            if ((n & 1) && b.left() > 0) b.skip(1);
        }
        if (!b.ok()) return false;
        out->blocks.push_back(std::move(blk));
    }
    return true;
}

Bytes buildDcp(const DcpMessage& m) {
    Bytes f;
    Writer w(f);
    w.be16(m.frameId);
    w.u8(m.serviceId);
    w.u8(m.serviceType);
    w.be32(m.xid);
    w.be16(m.responseDelay);
    size_t lengthAt = w.size();
    // Placeholder, patched once the blocks are written and their total size is known.
    w.be16(0);
    bool getRequest = m.serviceId == DCP_GET && m.serviceType == DCP_REQUEST;
    for (const DcpBlock& b : m.blocks) {
        w.u8(b.option);
        w.u8(b.suboption);
        if (getRequest) continue;
        w.be16(static_cast<uint32_t>(b.data.size()));
        w.bytes(b.data.data(), b.data.size());
        if (b.data.size() & 1) w.u8(0);   // every block ends on an even offset
    }
    // Counts what follows the length field, pad bytes included. One block with 3 data bytes takes
    // 2 + 2 + 3 + 1 = 8 bytes; the buffer is then 20 long, the field is at 10, and 20 - 10 - 2
    // gives 8.
    w.patchBe16(lengthAt, static_cast<uint32_t>(w.size() - lengthAt - 2));
    return f;
}

// ---- ARP, IPv4, UDP -----------------------------------------------------------------------------

bool parseArp(const uint8_t* payload, size_t length, ArpPacket* out) {
    Reader r(payload, length);
    // The reads run left to right and consume the header as they check it, so their order is the
    // wire order. Only Ethernet hardware with IPv4 addresses passes, which fixes the address sizes
    // used below.
    if (r.be16() != 1 || r.be16() != ETH_IPV4 || r.u8() != 6 || r.u8() != 4) return false;
    out->operation = r.be16();
    // Two pairs of a 6-byte MAC and a 4-byte IP address. Padding after them is ignored.
    const uint8_t* p = r.take(20);
    if (!p) return false;
    std::memcpy(out->senderMac.data(), p, 6);
    std::memcpy(&out->senderIp, p + 6, 4);
    std::memcpy(out->targetMac.data(), p + 10, 6);
    std::memcpy(&out->targetIp, p + 16, 4);
    return true;
}

Bytes buildArp(const ArpPacket& a) {
    Bytes f;
    Writer w(f);
    w.be16(1);
    w.be16(ETH_IPV4);
    w.u8(6);
    w.u8(4);
    w.be16(a.operation);
    w.bytes(a.senderMac.data(), 6);
    w.bytes(&a.senderIp, 4);
    w.bytes(a.targetMac.data(), 6);
    w.bytes(&a.targetIp, 4);
    return f;
}

// The checks go from the outer length inwards, so each field is known to lie in the buffer before
// it is read. A false return can leave the addresses in out already written.
bool parseUdp(const uint8_t* p, size_t length, UdpDatagram* out) {
    if (length < 20 || (p[0] >> 4) != 4) return false;
    // The low nibble counts 32-bit words: 5 means the plain 20-byte header, more means options,
    // which are skipped.
    size_t ihl = static_cast<size_t>(p[0] & 0xF) * 4;
    size_t total = be16At(p + 2);
    // The packet may be shorter than the buffer because of Ethernet padding, but not longer.
    if (ihl < 20 || total < ihl + 8 || total > length) return false;
    // The mask covers the more-fragments bit and the 13-bit offset. It leaves out the
    // don't-fragment bit, which buildUdp sets itself.
    if ((be16At(p + 6) & 0x3FFF) != 0) return false;   // a fragment
    if (p[9] != 17) return false;
    if (fold(sumWords(p, ihl, 0)) != 0) return false;
    const uint8_t* u = p + ihl;
    size_t udpLength = be16At(u + 4);
    if (udpLength < 8 || ihl + udpLength > total) return false;
    std::memcpy(&out->srcIp, p + 12, 4);
    std::memcpy(&out->dstIp, p + 16, 4);
    // A checksum field of 0 means that the sender computed none, so the check is skipped.
    if (be16At(u + 6) != 0 && fold(sumWords(u, udpLength, udpPseudoSum(out->srcIp, out->dstIp, udpLength))) != 0)
        return false;
    out->srcPort = be16At(u);
    out->dstPort = be16At(u + 2);
    out->data = u + 8;
    out->length = udpLength - 8;
    return true;
}

Bytes buildUdp(uint32_t srcIp, uint32_t dstIp, uint16_t srcPort, uint16_t dstPort, const Bytes& data,
               uint16_t ipId) {
    Bytes f;
    Writer w(f);
    size_t udpLength = 8 + data.size();
    w.u8(0x45);
    w.u8(0);
    w.be16(static_cast<uint32_t>(20 + udpLength));
    w.be16(ipId);
    w.be16(0x4000);   // don't fragment
    w.u8(64);
    w.u8(17);
    // The header checksum must be zero while it is being computed; the same holds for the UDP
    // checksum below.
    w.be16(0);
    w.bytes(&srcIp, 4);
    w.bytes(&dstIp, 4);
    w.patchBe16(10, fold(sumWords(f.data(), 20, 0)));
    w.be16(srcPort);
    w.be16(dstPort);
    w.be16(static_cast<uint32_t>(udpLength));
    w.be16(0);
    w.bytes(data.data(), data.size());
    uint16_t sum = fold(sumWords(f.data() + 20, udpLength, udpPseudoSum(srcIp, dstIp, udpLength)));
    // Offset 26 is the checksum field, 6 bytes into the UDP header. A computed 0 is sent as
    // 0xFFFF, its equal in one's complement, because 0 would say that there is no checksum.
    w.patchBe16(26, sum == 0 ? 0xFFFF : sum);
    return f;
}

std::string ipText(uint32_t a) {
    // The address is held in network order, so its bytes in memory are already in the order of the
    // text.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
    char t[20];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t;
}

// ---- UUIDs ----------------------------------------------------------------------------------------

Uuid uuidFromText(const char* text) {
    Uuid u{};
    int n = 0;
    for (const char* p = text; *p && n < 32; ++p) {
        char c = *p;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        // The first digit of a pair fills the high nibble and the second is OR-ed in: "DE" gives
        // 0xD0, then 0xDE. This relies on u starting as zeros.
        u[static_cast<size_t>(n / 2)] = static_cast<uint8_t>(u[static_cast<size_t>(n / 2)] | (n % 2 ? v : v << 4));
        ++n;
    }
    return u;
}

std::string uuidText(const Uuid& u) {
    char t[40];
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return t;
}

Uuid uuidRandom() {
    // Seeded once, on the first call; later calls continue the same sequence.
    static std::mt19937_64 rng{std::random_device{}()};
    Uuid u;
    for (auto& b : u) b = static_cast<uint8_t>(rng());
    // Marks the UUID as version 4 (random) here and as the standard variant in byte 8.
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

bool uuidIsNil(const Uuid& u) {
    for (uint8_t b : u)
        if (b) return false;
    return true;
}

// Both constants are filled by a call at program start, so static initialisers in other source
// files can't count on them being set.
const Uuid UUID_PNIO_DEVICE_IF = uuidFromText("DEA00001-6C97-11D1-8271-00A02442DF7D");
const Uuid UUID_PNIO_CONTROLLER_IF = uuidFromText("DEA00002-6C97-11D1-8271-00A02442DF7D");

// Fills the last six bytes, high byte first. Instance 1, device 0x0203 and vendor 0x002A end in 00
// 01 02 03 00 2A.
Uuid pnioObjectUuid(uint16_t instance, uint16_t deviceId, uint16_t vendorId) {
    Uuid u = uuidFromText("DEA00000-6C97-11D1-8271-000000000000");
    u[10] = static_cast<uint8_t>(instance >> 8);
    u[11] = static_cast<uint8_t>(instance);
    u[12] = static_cast<uint8_t>(deviceId >> 8);
    u[13] = static_cast<uint8_t>(deviceId);
    u[14] = static_cast<uint8_t>(vendorId >> 8);
    u[15] = static_cast<uint8_t>(vendorId);
    return u;
}

// ---- DCE/RPC ---------------------------------------------------------------------------------------

bool parseRpc(const uint8_t* data, size_t length, RpcHeader* h, const uint8_t** body, size_t* bodyLength) {
    if (!data || length < RPC_HEADER_SIZE || data[0] != 4) return false;
    Reader r(data, length);
    r.skip(1);
    h->type = r.u8();
    h->flags1 = r.u8();
    h->flags2 = r.u8();
    uint8_t drep0 = r.u8();
    r.skip(3);   // drep[1..2], serial high
    // The high nibble gives the integer format, 1 for little-endian. It must be known before the
    // UUIDs and integers that follow are read.
    h->littleEndian = (drep0 & 0xF0) == 0x10;
    bool le = h->littleEndian;
    h->object = readUuid(r, le);
    h->interface = readUuid(r, le);
    h->activity = readUuid(r, le);
    h->serverBoot = drep32(r, le);
    h->interfaceVersion = drep32(r, le);
    h->sequence = drep32(r, le);
    h->opnum = drep16(r, le);
    r.skip(4);   // interface and activity hints
    h->fragmentLength = drep16(r, le);
    h->fragmentNumber = drep16(r, le);
    r.skip(2);   // authentication, serial low
    // Bytes beyond the fragment length are tolerated but left out of the body.
    if (!r.ok() || h->fragmentLength > r.left()) return false;
    *body = r.here();
    *bodyLength = h->fragmentLength;
    return true;
}

Bytes buildRpc(const RpcHeader& h, const Bytes& body) {
    Bytes f;
    Writer w(f);
    bool le = h.littleEndian;
    w.u8(4);
    w.u8(h.type);
    w.u8(h.flags1);
    w.u8(h.flags2);
    w.u8(le ? 0x10 : 0x00);
    w.u8(0);
    w.u8(0);
    w.u8(0);
    writeUuid(w, h.object, le);
    writeUuid(w, h.interface, le);
    writeUuid(w, h.activity, le);
    drep32(w, h.serverBoot, le);
    drep32(w, h.interfaceVersion, le);
    drep32(w, h.sequence, le);
    drep16(w, h.opnum, le);
    // 0xFFFF in the interface and activity hints means that no hint is given.
    drep16(w, 0xFFFF, le);
    drep16(w, 0xFFFF, le);
    // The length comes from the body itself; h.fragmentLength isn't used when building.
    drep16(w, static_cast<uint32_t>(body.size()), le);
    drep16(w, h.fragmentNumber, le);
    w.u8(0);
    w.u8(0);
    w.bytes(body.data(), body.size());
    return f;
}

namespace {

// After its first word (the args maximum of a request, the status of a response) the
// NDR header is a conformant array: args length, maximum count, offset, actual count,
// then the blocks.
bool readNdrArray(Reader& r, bool le, const uint8_t** blocks, size_t* length) {
    drep32(r, le);   // args length
    drep32(r, le);   // maximum count
    drep32(r, le);   // offset
    // Only the actual count sets the extent of the blocks; the three words before it are read to
    // get past them.
    uint32_t actual = drep32(r, le);
    if (!r.ok() || actual > r.left()) return false;
    *blocks = r.here();
    *length = actual;
    return true;
}

// With 10 bytes of blocks and a maximum of 4096 the four words are 10, 4096, 0 and 10.
void writeNdrArray(Writer& w, uint32_t argsMaximum, const Bytes& blocks, bool le) {
    drep32(w, static_cast<uint32_t>(blocks.size()), le);
    drep32(w, argsMaximum, le);
    drep32(w, 0, le);
    drep32(w, static_cast<uint32_t>(blocks.size()), le);
    w.bytes(blocks.data(), blocks.size());
}

}  // namespace

bool parseNdrRequest(const uint8_t* body, size_t length, bool le, NdrRequest* out) {
    Reader r(body, length);
    out->argsMaximum = drep32(r, le);
    out->argsLength = 0;
    if (!readNdrArray(r, le, &out->blocks, &out->length)) return false;
    // Taken from the actual count, not from the args length word on the wire.
    out->argsLength = static_cast<uint32_t>(out->length);
    return true;
}

Bytes buildNdrRequest(uint32_t argsMaximum, const Bytes& blocks, bool le) {
    Bytes f;
    Writer w(f);
    drep32(w, argsMaximum, le);
    writeNdrArray(w, argsMaximum, blocks, le);
    return f;
}

bool parseNdrResponse(const uint8_t* body, size_t length, bool le, NdrResponse* out) {
    Reader r(body, length);
    // The PNIO status is one 32-bit word of the data representation here (error code in
    // its highest byte), unlike in the big-endian blocks.
    uint32_t status = drep32(r, le);
    if (!r.ok()) return false;
    // Stores the highest byte first whatever the packet's byte order: 0x01020304 becomes 1, 2, 3,
    // 4. buildNdrResponse packs the bytes the same way.
    for (int i = 0; i < 4; ++i) out->status[i] = static_cast<uint8_t>(status >> (24 - 8 * i));
    return readNdrArray(r, le, &out->blocks, &out->length);
}

Bytes buildNdrResponse(const uint8_t status[4], uint32_t argsMaximum, const Bytes& blocks, bool le) {
    Bytes f;
    Writer w(f);
    drep32(w, static_cast<uint32_t>(status[0]) << 24 | status[1] << 16 | status[2] << 8 | status[3], le);
    writeNdrArray(w, argsMaximum, blocks, le);
    return f;
}

// ---- PNIO blocks ---------------------------------------------------------------------------------

bool parseBlocks(const uint8_t* data, size_t length, std::vector<Block>* out) {
    Reader r(data, length);
    out->clear();
    // Six bytes are a block header: type, length and version. A remainder of one to five bytes
    // ends the loop and makes the result false.
    while (r.left() >= 6) {
        Block b;
        b.type = r.be16();
        b.length = r.be16();
        // The length includes the two version bytes, so less than 2 is impossible and would make
        // the body length below wrap around.
        if (b.length < 2 || b.length > r.left()) return false;
        b.versionHigh = r.u8();
        b.versionLow = r.u8();
        b.body = r.here();
        b.bodyLength = b.length - 2u;
        r.skip(b.bodyLength);
        out->push_back(b);
    }
    return r.left() == 0;
}

// Keep the returned offset and give it to endBlock after the body is written; until then the
// length field holds 0.
size_t beginBlock(Writer& w, uint16_t type, uint8_t versionLow) {
    size_t start = w.size();
    w.be16(type);
    w.be16(0);
    w.u8(1);
    w.u8(versionLow);
    return start;
}

// Leaves out the type and length fields, 4 bytes together. A 64-byte record request therefore
// carries the length 60.
void endBlock(Writer& w, size_t start) { w.patchBe16(start + 2, static_cast<uint32_t>(w.size() - start - 4)); }

bool parseRecordHeader(const Block& b, RecordHeader* out) {
    Reader r(b.body, b.bodyLength);
    out->sequence = r.be16();
    const uint8_t* u = r.take(16);
    // Copied without swapping, since blocks are big-endian even in a little-endian RPC packet.
    if (u) std::memcpy(out->arUuid.data(), u, 16);
    out->api = r.be32();
    out->slot = r.be16();
    out->subslot = r.be16();
    r.skip(2);
    out->index = r.be16();
    out->recordLength = r.be32();
    // The target UUID is optional: without it the header still parses, and out->targetArUuid keeps
    // the value it had.
    if (b.type == BLK_IOD_READ_REQ && r.left() >= 16) {
        const uint8_t* t = r.take(16);
        std::memcpy(out->targetArUuid.data(), t, 16);
    }
    return r.ok();
}

void writeRecordFields(Writer& w, const RecordHeader& h, uint32_t recordLength) {
    w.be16(h.sequence);
    w.bytes(h.arUuid.data(), 16);
    w.be32(h.api);
    w.be16(h.slot);
    w.be16(h.subslot);
    w.be16(0);
    w.be16(h.index);
    w.be32(recordLength);
}

void writeRecordRequest(Writer& w, uint16_t type, const RecordHeader& h) {
    size_t start = beginBlock(w, type);
    writeRecordFields(w, h, h.recordLength);
    // Both branches write 24 bytes, so the block is always 6 + 34 + 24 = 64 bytes. A nil target is
    // sent as zeros.
    if (type == BLK_IOD_READ_REQ && !uuidIsNil(h.targetArUuid)) {
        w.bytes(h.targetArUuid.data(), 16);
        w.zeros(8);
    } else {
        w.zeros(24);
    }
    endBlock(w, start);
}

// ---- cyclic frames -------------------------------------------------------------------------------

bool parseRt(const uint8_t* payload, size_t length, size_t dataLength, RtFrame* out) {
    if (length < 2 + dataLength + 4) return false;
    out->frameId = be16At(payload);
    out->data = payload + 2;
    out->length = dataLength;
    const uint8_t* s = payload + 2 + dataLength;
    out->cycleCounter = be16At(s);
    out->dataStatus = s[2];
    out->transferStatus = s[3];
    return true;
}

Bytes buildRt(uint16_t frameId, const uint8_t* data, size_t length, uint16_t cycle, uint8_t dataStatus) {
    Bytes f;
    Writer w(f);
    w.be16(frameId);
    w.bytes(data, length);
    w.be16(cycle);
    w.u8(dataStatus);
    // The transfer status, sent as 0. Padding is left to buildEth, as it has to come after this
    // trailer.
    w.u8(0);
    return f;
}

}  // namespace pnwire
