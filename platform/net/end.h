// The network driver layer (MUX and END) for protocols that speak raw Ethernet beside
// the IP stack, such as the PROFINET stack.
//
// How it works. The board's Ethernet driver ("motfec", unit 0) and its USB network
// driver ("usbEnd", unit 0) are END objects; both stand for the one wire below.
// A protocol binds to it with muxBind; a protocol type below 0x600 (not an EtherType)
// sees every received frame before the IP stack and keeps it by returning TRUE from
// its receive routine; a frame nobody keeps goes on to the IP stack, which on this
// host is the host's own (it has its copy already), so the frame is only counted.
// muxSend transmits a frame built in a buffer from netTupleGet.
//
// Where the frames go. Nowhere until a wire is attached, and then to one of:
//   - a host interface (netEndAttachHost, the reader's --pnio-if option): a raw
//     packet socket on that interface, opened promiscuously because the board's MAC
//     address is not the host interface's; the protocols check the destination
//     themselves, as behind the board's address filter;
//   - an in-process peer (netEndWireSet / netEndWireInject), for tests and the
//     simulated PROFINET controller.
// Received frames reach the protocols on the network task "tNet0" (priority 50), as on
// the board; the host side only queues them. Multicast addresses added through the
// driver are joined on the host interface as well.
#pragma once

#include <vxWorks.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A network buffer: one contiguous cluster.
struct M_BLK_HDR {
    struct mBlk* mNext;
    struct mBlk* mNextPkt;
    char* mData;      // start of the frame
    int mLen;         // bytes in this buffer
    int mType;
    int mFlags;
};
struct M_PKT_HDR {
    int len;          // bytes of the whole frame
};
typedef struct mBlk {
    M_BLK_HDR mBlkHdr;
    M_PKT_HDR mBlkPktHdr;
    std::vector<uint8_t> cluster;
} M_BLK;
typedef M_BLK* M_BLK_ID;
typedef struct netPool* NET_POOL_ID;

struct END_OBJ;
struct NET_FUNCS {
    STATUS (*mCastAddrAdd)(END_OBJ* end, char* address);
    STATUS (*mCastAddrDel)(END_OBJ* end, char* address);
};
struct END_OBJ {
    char devName[16];
    int unit;
    NET_FUNCS* pFuncTable;
    NET_POOL_ID pNetPool;
};

constexpr int END_ERR_BLOCK = -2;   // muxSend: the driver has no room now
constexpr int M_BLK_SZ = 1536;      // the size netTupleGet gives at most
constexpr uint8_t MT_DATA = 1;

// Receive routine of a bound protocol: TRUE when it keeps (and frees) the frame.
typedef BOOL (*MUX_RCV_RTN)(void* cookie, long type, M_BLK_ID frame, void* linkHeader, void* spare);

// The driver "motfec" or "usbEnd", unit 0; null for any other name or unit.
END_OBJ* endFindByName(const char* name, int unit);
// A cookie for muxSend and muxUnbind, or null when the device is unknown or the
// type is bound already.
void* muxBind(const char* name, int unit, MUX_RCV_RTN receive, FUNCPTR shutdown, FUNCPTR restart,
              VOIDFUNCPTR error, long type, const char* protocolName, void* spare);
STATUS muxUnbind(void* cookie, long type, FUNCPTR receive);
// OK once handed to the wire (also when no wire is attached: the frame is dropped and
// counted); END_ERR_BLOCK while netEndBlock holds the driver; ERROR for a bad cookie or
// an empty buffer. The buffer stays the caller's.
STATUS muxSend(void* cookie, M_BLK_ID frame);
STATUS muxMCastAddrAdd(void* cookie, char* address);
STATUS muxMCastAddrDel(void* cookie, char* address);
// A buffer of bufSize bytes (at most M_BLK_SZ), or null.
M_BLK_ID netTupleGet(NET_POOL_ID pool, int bufSize, int canWait, uint8_t type, BOOL bestFit);
void netMblkClChainFree(M_BLK_ID frame);

// ---- the wire (host side) -------------------------------------------------------------------
// Opens a raw packet socket on the host interface. 0, or -1 with the reason in *why.
int netEndAttachHost(const std::string& ifName, std::string* why);
// An in-process peer: sink receives every frame sent (on the sending task, under no
// lock of this layer; it must only queue it); an empty function detaches it.
void netEndWireSet(std::function<void(const uint8_t* frame, size_t length)> sink);
// A frame from the peer to the protocols (any thread; it is copied).
void netEndWireInject(const uint8_t* frame, size_t length);
// The driver answers END_ERR_BLOCK to every send while on (tests).
void netEndBlock(bool on);

struct NetEndStats {
    uint32_t sent, dropped, received, kept, passed;
};
NetEndStats netEndStats();
// Multicast addresses the driver has joined, as "01:0e:cf:00:00:00".
std::vector<std::string> netEndMulticasts();
// Forgets bindings, multicasts, the wire and the counters (tests).
void netEndReset();
