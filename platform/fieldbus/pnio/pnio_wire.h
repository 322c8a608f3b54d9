// Frame formats of PROFINET IO, shared by the device stack and the simulated
// controller: Ethernet, DCP, ARP, IPv4/UDP, the connectionless DCE/RPC header with
// its NDR header, the PNIO block header, UUIDs and cyclic real-time frames.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fieldbus/wire_codec.h"

namespace pnwire {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t ETH_PNIO = 0x8892;
constexpr uint16_t ETH_LLDP = 0x88CC;
constexpr uint16_t ETH_ARP = 0x0806;
constexpr uint16_t ETH_IPV4 = 0x0800;
constexpr uint16_t ETH_VLAN = 0x8100;

constexpr Mac MAC_BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac MAC_DCP_IDENTIFY = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
constexpr Mac MAC_LLDP = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};

// ---- Ethernet -------------------------------------------------------------------------------
struct EthFrame {
    Mac dst{}, src{};
    uint16_t type = 0;        // after a VLAN tag when there is one
    const uint8_t* payload = nullptr;
    size_t length = 0;
};
// False for a frame shorter than its header.
bool parseEth(const uint8_t* frame, size_t length, EthFrame* out);
Bytes buildEth(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload);
std::string macText(const Mac& mac);

// ---- DCP ------------------------------------------------------------------------------------
constexpr uint16_t DCP_FRAME_HELLO = 0xFEFC;
constexpr uint16_t DCP_FRAME_GETSET = 0xFEFD;
constexpr uint16_t DCP_FRAME_IDENT_REQ = 0xFEFE;
constexpr uint16_t DCP_FRAME_IDENT_RSP = 0xFEFF;
enum : uint8_t { DCP_GET = 3, DCP_SET = 4, DCP_IDENTIFY = 5, DCP_HELLO = 6 };
enum : uint8_t { DCP_REQUEST = 0, DCP_RESPONSE = 1, DCP_RESPONSE_UNSUPPORTED = 5 };
enum : uint8_t { DCP_OPT_IP = 1, DCP_OPT_DEVICE = 2, DCP_OPT_DHCP = 3, DCP_OPT_CONTROL = 5,
                 DCP_OPT_INITIATIVE = 6, DCP_OPT_ALL = 0xFF };
enum : uint8_t { DCP_SUB_IP_MAC = 1, DCP_SUB_IP_PARAM = 2 };
enum : uint8_t { DCP_SUB_DEV_VENDOR = 1, DCP_SUB_DEV_NAME = 2, DCP_SUB_DEV_ID = 3, DCP_SUB_DEV_ROLE = 4,
                 DCP_SUB_DEV_OPTIONS = 5, DCP_SUB_DEV_ALIAS = 6, DCP_SUB_DEV_INSTANCE = 7 };
enum : uint8_t { DCP_SUB_CTRL_START = 1, DCP_SUB_CTRL_STOP = 2, DCP_SUB_CTRL_SIGNAL = 3,
                 DCP_SUB_CTRL_RESPONSE = 4, DCP_SUB_CTRL_FACTORY_RESET = 5, DCP_SUB_CTRL_RESET_TO_FACTORY = 6 };

struct DcpBlock {
    uint8_t option = 0, suboption = 0;
    Bytes data;               // after the block header: block info or qualifier included
};
struct DcpMessage {
    uint16_t frameId = 0;
    uint8_t serviceId = 0, serviceType = 0;
    uint32_t xid = 0;
    uint16_t responseDelay = 0;   // requests; 0 in responses
    std::vector<DcpBlock> blocks;
};
// The DCP part of an Ethernet payload (frame id first). False when it is cut short.
// In a Get request the blocks are option/suboption pairs without length.
bool parseDcp(const uint8_t* payload, size_t length, DcpMessage* out);
Bytes buildDcp(const DcpMessage& message);

// ---- ARP, IPv4, UDP ---------------------------------------------------------------------------
struct ArpPacket {
    uint16_t operation = 0;   // 1 request, 2 reply
    Mac senderMac{}, targetMac{};
    uint32_t senderIp = 0, targetIp = 0;   // network order
};
bool parseArp(const uint8_t* payload, size_t length, ArpPacket* out);
Bytes buildArp(const ArpPacket& arp);

struct UdpDatagram {
    uint32_t srcIp = 0, dstIp = 0;   // network order
    uint16_t srcPort = 0, dstPort = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};
// An IPv4 packet carrying UDP, unfragmented, with a good header checksum (and UDP
// checksum when one is given). False otherwise.
bool parseUdp(const uint8_t* payload, size_t length, UdpDatagram* out);
Bytes buildUdp(uint32_t srcIp, uint32_t dstIp, uint16_t srcPort, uint16_t dstPort, const Bytes& data,
               uint16_t ipId);
std::string ipText(uint32_t networkOrder);

// ---- UUIDs --------------------------------------------------------------------------------------
// Held in the text's order (big-endian fields).
using Uuid = std::array<uint8_t, 16>;
Uuid uuidFromText(const char* text);
std::string uuidText(const Uuid& u);
Uuid uuidRandom();
bool uuidIsNil(const Uuid& u);
extern const Uuid UUID_PNIO_DEVICE_IF;       // DEA00001-6C97-11D1-8271-00A02442DF7D
extern const Uuid UUID_PNIO_CONTROLLER_IF;   // DEA00002-...
// DEA00000-6C97-11D1-8271-{instance}{device id}{vendor id}
Uuid pnioObjectUuid(uint16_t instance, uint16_t deviceId, uint16_t vendorId);

// ---- connectionless DCE/RPC ----------------------------------------------------------------------
enum : uint8_t { RPC_REQUEST = 0, RPC_PING = 1, RPC_RESPONSE = 2, RPC_FAULT = 3, RPC_WORKING = 4,
                 RPC_NOCALL = 5, RPC_REJECT = 6, RPC_ACK = 7, RPC_FACK = 9 };
enum : uint16_t { RPC_OP_CONNECT = 0, RPC_OP_RELEASE = 1, RPC_OP_READ = 2, RPC_OP_WRITE = 3, RPC_OP_CONTROL = 4,
                  RPC_OP_READ_IMPLICIT = 5 };
constexpr uint8_t RPC_FLAG_LAST_FRAG = 0x02;
constexpr uint8_t RPC_FLAG_FRAG = 0x04;
constexpr uint8_t RPC_FLAG_NO_FACK = 0x08;
constexpr uint8_t RPC_FLAG_IDEMPOTENT = 0x20;
constexpr size_t RPC_HEADER_SIZE = 80;
constexpr uint16_t RPC_PORT = 34964;   // the context management of devices and controllers

struct RpcHeader {
    uint8_t type = RPC_REQUEST;
    uint8_t flags1 = 0, flags2 = 0;
    bool littleEndian = true;   // data representation of the integers
    Uuid object{}, interface{}, activity{};
    uint32_t serverBoot = 0, interfaceVersion = 1, sequence = 0;
    uint16_t opnum = 0, fragmentLength = 0, fragmentNumber = 0;
};
// The header and the body after it. False for another protocol version or a cut
// frame.
bool parseRpc(const uint8_t* data, size_t length, RpcHeader* header, const uint8_t** body, size_t* bodyLength);
Bytes buildRpc(const RpcHeader& header, const Bytes& body);

// The NDR header before the PNIO blocks: requests carry {args maximum, args length,
// maximum count, offset, actual count}, responses the PNIO status first.
struct NdrRequest {
    uint32_t argsMaximum = 0, argsLength = 0;
    const uint8_t* blocks = nullptr;
    size_t length = 0;
};
bool parseNdrRequest(const uint8_t* body, size_t length, bool littleEndian, NdrRequest* out);
Bytes buildNdrRequest(uint32_t argsMaximum, const Bytes& blocks, bool littleEndian);
struct NdrResponse {
    uint8_t status[4] = {0, 0, 0, 0};
    const uint8_t* blocks = nullptr;
    size_t length = 0;
};
bool parseNdrResponse(const uint8_t* body, size_t length, bool littleEndian, NdrResponse* out);
Bytes buildNdrResponse(const uint8_t status[4], uint32_t argsMaximum, const Bytes& blocks, bool littleEndian);

// ---- PNIO blocks (network order) ------------------------------------------------------------------
struct Block {
    uint16_t type = 0;
    uint16_t length = 0;      // after the length field: version and body
    uint8_t versionHigh = 1, versionLow = 0;
    const uint8_t* body = nullptr;   // after the version
    size_t bodyLength = 0;
};
// The blocks of an NDR body, in order. False when one runs past the end.
bool parseBlocks(const uint8_t* data, size_t length, std::vector<Block>* out);
// Starts a block: type, a length to patch, version 1.0; returns the start offset.
size_t beginBlock(fbwire::Writer& w, uint16_t type, uint8_t versionLow = 0);
void endBlock(fbwire::Writer& w, size_t start);

enum : uint16_t {
    BLK_IOD_WRITE_REQ = 0x0008, BLK_IOD_READ_REQ = 0x0009, BLK_IM0 = 0x0020, BLK_IM1 = 0x0021,
    BLK_AR_REQ = 0x0101, BLK_IOCR_REQ = 0x0102, BLK_ALARMCR_REQ = 0x0103, BLK_EXPSUB_REQ = 0x0104,
    BLK_PRMSRV_REQ = 0x0105, BLK_IODCONTROL_PRMEND_REQ = 0x0110, BLK_IOXCONTROL_APPRDY_REQ = 0x0112,
    BLK_RELEASE_REQ = 0x0114,
    BLK_IOD_WRITE_RES = 0x8008, BLK_IOD_READ_RES = 0x8009, BLK_AR_RES = 0x8101, BLK_IOCR_RES = 0x8102,
    BLK_ALARMCR_RES = 0x8103, BLK_MODULEDIFF = 0x8104, BLK_IODCONTROL_PRMEND_RES = 0x8110,
    BLK_IOXCONTROL_APPRDY_RES = 0x8112, BLK_RELEASE_RES = 0x8114,
};
enum : uint16_t { CTRL_PRMEND = 0x0001, CTRL_APPRDY = 0x0002, CTRL_RELEASE = 0x0004, CTRL_DONE = 0x0008 };
constexpr uint16_t IDX_WRITE_MULTIPLE = 0xE040;
constexpr uint16_t IDX_IM0 = 0xAFF0;

// The read and write request header (64 bytes).
struct RecordHeader {
    uint16_t sequence = 0;
    Uuid arUuid{};
    uint32_t api = 0;
    uint16_t slot = 0, subslot = 0, index = 0;
    uint32_t recordLength = 0;
    Uuid targetArUuid{};      // read implicit
};
bool parseRecordHeader(const Block& b, RecordHeader* out);
// The fields every read and write header block starts with, after the block header:
// sequence, AR UUID, API, slot, subslot, padding, index, record length.
void writeRecordFields(fbwire::Writer& w, const RecordHeader& h, uint32_t recordLength);
// A request header block (read or write) as the controller sends it.
void writeRecordRequest(fbwire::Writer& w, uint16_t type, const RecordHeader& h);

// ---- cyclic real-time frames ---------------------------------------------------------------------
constexpr uint8_t DATASTATUS_PRIMARY = 0x01;
constexpr uint8_t DATASTATUS_VALID = 0x04;
constexpr uint8_t DATASTATUS_RUN = 0x10;
constexpr uint8_t DATASTATUS_NORMAL = 0x20;
struct RtFrame {
    uint16_t frameId = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;        // the C_SDU: everything before the APDU status
    uint16_t cycleCounter = 0;
    uint8_t dataStatus = 0, transferStatus = 0;
};
// frameId, then dataLength bytes of C_SDU and the APDU status. False when shorter.
bool parseRt(const uint8_t* payload, size_t length, size_t dataLength, RtFrame* out);
Bytes buildRt(uint16_t frameId, const uint8_t* data, size_t length, uint16_t cycle, uint8_t dataStatus);

}  // namespace pnwire
