// The PROFINET board port: the stack's Ethernet adapter on the default interface's
// network driver, its frame filter and statistics, board services, IP suite changes
// and the identify blink.
#include "fieldbus/pnio_board.h"

#include <arpa/inet.h>
#include <taskLib.h>

#include <cstdio>
#include <cstring>

#include "acquisition/digital_io.h"
#include "board/nvram.h"
#include "fieldbus/pnio_os.h"
#include "hostports/net_config.h"
#include "runtime/debug_log.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

// The driver attachment shared by sending and receiving. ENIC_Open reaches BspAdapt_Open, which
// binds pnioEndPktDev and, once the bind has worked, lets pPnioEndPktDev point at it; until then
// the pointer is null and Bsp_SndDatReq sends nothing. pEmacDrvCtrl supplies the buffer pool for
// sends and the multicast functions, which look it up themselves while it is null.
PNIO_END_PKT_DEV pnioEndPktDev;
PNIO_END_PKT_DEV* pPnioEndPktDev;
END_OBJ* pEmacDrvCtrl;
int pnioEndDebug, pnioEndDebugRx, pnioEndDebugTx;
uint32_t g_EnableDCPFilterPrint;
uint32_t g_DebugProcessPNIOFrame = 1;
// Volatile because Bsp_SetIpAddr polls it in a loop while the save hook sets it from elsewhere.
volatile uint32_t gReadSaveComplete;
// Counted in system clock ticks, so the time it stands for depends on the clock rate.
uint32_t gPnioSaveWaitTicks = 30000;
uint8_t gPnioLed[3];
uint16_t IdentTimerID;
uint32_t led_state;

namespace {

constexpr uint32_t kMaxRxBuffers = 20;
// Used in two ways: as the frame length told to the attachment record, and as the border in
// classify between an 802.3 length and an EtherType.
constexpr uint32_t kEthMax = 1500;
constexpr uint32_t kProtocolType = 0x101;   // not an EtherType: sees every frame first

// The adapter's whole run-time state, cleared by ENIC_Open. produced and consumed are running
// counters compared for equality: they differ while a received frame has not been fetched.
// pendingSends rises with a send and falls with a status poll, while sendConfirmations just keeps
// rising.
struct Adapter {
    uint32_t setup, enabled, rxBufferCount, sendConfirmations, pendingSends;
    uint8_t* rxBuffer;
    uint32_t rxBufferLength;
    uint32_t rxLength, rxPort;
    uint32_t produced, consumed;
    uint32_t ip, mask, router;
};
Adapter gAdapter;
// The buffer allocated by ENIC_Open, held apart from gAdapter.rxBuffer because ENIC_RecvProvide
// can put a caller's buffer there. Memory is deleted through this pointer alone, so a caller's
// buffer stays the caller's.
uint8_t* gOwnRxBuffer;
// Indexed by port number; the counting functions use entry 1.
PNIO_STATISTICS gStats[2];

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void packetShow(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) printf("%02x%s", p[i], (i % 16) == 15 ? "\n" : " ");
    printf("\n");
}

void ipText(uint32_t networkOrder, char* out) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Returns 0 for a null or unreadable text, which a caller cannot tell from a real 0.0.0.0.
uint32_t ipValue(const char* text) {
    in_addr a{};
    return text && inet_aton(text, &a) ? a.s_addr : 0;
}

// What the filter decides for one frame: for PROFINET only, for both stacks, or for the
// IP stack only.
enum class Route { Pnio, Both, Ip };

// Reads the EtherType, then for IPv4 the UDP destination port, checking the length before each
// read. A frame too short to judge goes to the IP stack.
Route classify(const uint8_t* data, uint32_t length) {
    if (length < 14) return Route::Ip;
    uint16_t type = be16(data + 12);
    if (type <= kEthMax) return Route::Ip;   // an IEEE 802.3 length
    // Offset of the EtherType. A VLAN tag (0x8100) moves it from 12 to 16, so the IP header of a
    // tagged frame starts at 18 instead of 14.
    uint32_t at = 12;
    if (data[12] == 0x81 && data[13] == 0x00) {
        if (length < 18) return Route::Ip;
        at = 16;
        type = be16(data + at);
    }
    switch (type) {
    case 0x8892:
        if (g_EnableDCPFilterPrint) printf("CheckIfPacketIsForPNIO Received RT or DCP Packet\n");
        return Route::Pnio;
    case 0x88CC: return Route::Pnio;
    // Each of the two stacks resolves addresses for itself, so both need to see ARP.
    case 0x0806: return Route::Both;
    case 0x0800: {
        const uint8_t* ip = data + at + 2;
        uint32_t ipLength = length - at - 2;
        // 24 bytes are a 20-byte IP header plus the two UDP ports; byte 9 is the protocol, 17 for
        // UDP. Other IP traffic, such as TCP or ICMP, leaves here for the IP stack.
        if (ipLength < 24 || ip[9] != 17) return Route::Ip;
        uint16_t port = be16(ip + 22);
        // PROFINET's registered UDP ports and SNMP (161). SNMP requests therefore reach the
        // PROFINET stack and not the IP stack.
        if (port == 0x8892 || port == 0x8894 || port == 161) return Route::Pnio;
        // The dynamic range belongs to both stacks' clients: only the ports the
        // PROFINET stack has open are its own.
        if (port >= 0xC000 && tcip_udp_port_in_use(port)) return Route::Pnio;
        return Route::Ip;
    }
    default: return Route::Ip;
    }
}

}  // namespace

// ---- network attachment ---------------------------------------------------------------------------------

uint32_t BspAdapt_Open() {
    // A failed bind is logged but the result is still 1, so ENIC_Open's caller does not learn of
    // it from the return value. Sends then fail later, in Bsp_SndDatReq or pnioEndTx.
    char name[32] = {};
    sysGetDefaultIFName(name);
    int unit = static_cast<int>(sysGetDefaultIFUnitNumber());
    pEmacDrvCtrl = endFindByName(name, unit);
    if (pnioEndPktDevInit(&pnioEndPktDev, Bsp_Recv_Filter, name, unit) != 0) pcpnio_log(2, 16, 1, __LINE__);
    return 1;
}

int pnioEndPktDevInit(PNIO_END_PKT_DEV* d, int (*filter)(M_BLK_ID), const char* name, int unit) {
    d->one = 1;
    d->maxFrameLength = kEthMax;
    d->filter = filter;
    d->self = d;
    d->transmit = pnioEndTx;
    d->cookie = muxBind(name, unit, pnioEndInt, nullptr, nullptr, nullptr, kProtocolType, "PNIO Stack", d);
    if (!d->cookie) {
        if (pnioEndDebug) printf("Could not bind to Device %s, loading...\n", name);
        return -1;
    }
    // Published last, so senders that go through the pointer do not find a record that was never
    // bound.
    pPnioEndPktDev = d;
    return 0;
}

BOOL pnioEndInt(void*, long, M_BLK_ID frame, void*, void*) {
    if (pnioEndDebugRx) {
        printf("\npnioEndInt: Recvd a packet!\n");
        printf("len=%i offset=0x%x\n", frame->mBlkHdr.mLen, 0);
        packetShow(reinterpret_cast<const uint8_t*>(frame->mBlkHdr.mData), static_cast<uint32_t>(frame->mBlkHdr.mLen));
    }
    // TRUE tells the network driver layer that the frame is taken, which makes this function its
    // owner, so it must free the chain. With FALSE the frame goes on to the next protocol and must
    // not be freed here.
    if (Bsp_Recv_Filter(frame)) {
        netMblkClChainFree(frame);
        return TRUE;
    }
    return FALSE;
}

// Turns the result of ENIC_RecDataX round: its 0 (the stack's frame) becomes nonzero here, meaning
// consumed. An ARP frame gives 0 although it was copied for the stack, so the IP stack sees it
// too.
int Bsp_Recv_Filter(M_BLK_ID frame) {
    return ENIC_RecDataX(reinterpret_cast<const uint8_t*>(frame->mBlkHdr.mData),
                         static_cast<uint32_t>(frame->mBlkHdr.mLen), 1) == 0;
}

// Returns -1 just for a missing attachment. When no network buffer is free or the driver is
// blocked, the frame is dropped and the result is still 0, so Bsp_SndDatReq reports it as sent.
int pnioEndTx(PNIO_END_PKT_DEV* d, const uint8_t* data, uint32_t length) {
    if (!d || !d->cookie) {
        if (pnioEndDebug) printf("Could not get END object for interface\n");
        return -1;
    }
    if (pnioEndDebugTx) {
        printf("\npnioEndTx: Send a packet!\n");
        packetShow(data, length);
    }
    M_BLK_ID m = netTupleGet(pEmacDrvCtrl ? pEmacDrvCtrl->pNetPool : nullptr, static_cast<int>(length), 0, MT_DATA, TRUE);
    if (!m) return 0;
    std::memcpy(m->mBlkHdr.mData, data, length);
    // The frame lies in one buffer, so the segment length and the packet length are the same, and
    // both must be set.
    m->mBlkHdr.mLen = static_cast<int>(length);
    m->mBlkPktHdr.len = static_cast<int>(length);
    if (muxSend(d->cookie, m) == END_ERR_BLOCK) DebugWndMsg(DBG_WARN, "PROFINET network not available\n");
    netMblkClChainFree(m);
    return 0;
}

STATUS pnioMultiAdd(END_OBJ* end, const uint8_t* address) {
    return end && end->pFuncTable ? end->pFuncTable->mCastAddrAdd(end, reinterpret_cast<char*>(const_cast<uint8_t*>(address)))
                                  : ERROR;
}

STATUS pnioMultiDel(END_OBJ* end, const uint8_t* address) {
    return end && end->pFuncTable ? end->pFuncTable->mCastAddrDel(end, reinterpret_cast<char*>(const_cast<uint8_t*>(address)))
                                  : ERROR;
}

// ---- adapter interface ----------------------------------------------------------------------------------

uint32_t ENIC_Open(void*, uint32_t bufferLength) {
    // Clearing the record first takes rxBuffer out of use before its memory is deleted. It also
    // resets setup and enabled, so ENIC_Setup and ENIC_Enable must follow each open.
    std::memset(&gAdapter, 0, sizeof gAdapter);
    delete[] gOwnRxBuffer;
    // A length of 0 still gets one byte, but rxBufferLength stays 0 and ENIC_RecDataX then copies
    // nothing. The buffer is in place before the bind, because frames can arrive from then on.
    gOwnRxBuffer = new uint8_t[bufferLength ? bufferLength : 1];
    gAdapter.rxBuffer = gOwnRxBuffer;
    gAdapter.rxBufferLength = bufferLength;
    return BspAdapt_Open();
}

uint32_t ENIC_Setup(void*) {
    gAdapter.setup = 1;
    return 1;
}

uint32_t ENIC_Enable(void*) {
    // Without a preceding ENIC_Setup this changes nothing, yet returns 1.
    if (gAdapter.setup) gAdapter.enabled = 1;
    return 1;
}

uint32_t ENIC_Disable(void*) {
    gAdapter.enabled = 0;
    return 1;
}

uint32_t ENIC_Shutdown(void*) {
    // Unlike ENIC_Disable this also takes back the setup, so ENIC_Enable alone cannot switch the
    // adapter on again.
    gAdapter.setup = gAdapter.enabled = 0;
    return 1;
}

uint32_t ENIC_Close(void*) { return 0; }

uint32_t ENIC_Send(void* handle, const uint8_t* data, uint32_t length, uint32_t port) {
    if (port > 1) PNIO_TrcPrintf("ENIC_ASSERT ERROR\n");
    // Counted before the send, because Bsp_SendData signals the confirmation before it returns and
    // a poll of ENIC_GetSendStatus set off by that signal must already find the send.
    __InterlockedIncrement(&gAdapter.pendingSends);
    return Bsp_SendData(handle, data, length, port);
}

// Takes back one pending send per call: after two sends it returns 1 twice and then
// OS_RESULT_EMPTY.
uint32_t ENIC_GetSendStatus() {
    if (gAdapter.pendingSends == 0) return OS_RESULT_EMPTY;
    __InterlockedDecrement(&gAdapter.pendingSends);
    return 1;
}

void ENIC_SendDat_Conf() {
    edds_interrupt(1);
    __InterlockedIncrement(&gAdapter.sendConfirmations);
}

// Hands out a pointer to the receive buffer, not a copy, so the next frame for the stack
// overwrites the data. With produced at 5 and consumed at 3 one call delivers frame 5, sets
// consumed to 5, and frame 4 is gone.
uint32_t ENIC_Recv(uint8_t** buffer, uint32_t* length, uint32_t* port) {
    if (gAdapter.consumed == gAdapter.produced) return OS_RESULT_EMPTY;
    if (buffer) *buffer = gAdapter.rxBuffer;
    if (length) *length = gAdapter.rxLength;
    if (port) *port = gAdapter.rxPort;
    gAdapter.consumed = gAdapter.produced;   // one buffer: only the newest frame is there
    // The check keeps the unsigned count from wrapping below zero when more frames are fetched
    // than buffers were provided.
    if (gAdapter.rxBufferCount) --gAdapter.rxBufferCount;
    return 1;
}

// The 20 limits a count, not a list: a new buffer replaces the current one. rxBufferLength keeps
// the value from ENIC_Open, so a provided buffer must hold at least that many bytes. A null buffer
// raises the count and keeps the current buffer.
uint32_t ENIC_RecvProvide(void*, uint8_t* buffer) {
    if (gAdapter.rxBufferCount >= kMaxRxBuffers) {
        printf("ERROR EDDS_LL_RECV_PROVIDE() bufferlist full\n");
        return 0;
    }
    if (buffer) gAdapter.rxBuffer = buffer;
    ++gAdapter.rxBufferCount;
    return 1;
}

// Classifies the frame, counts it and copies it for the stack if it is the stack's or shared.
// While the adapter is off nothing is counted or copied, and ARP goes to the IP stack alone.
uint32_t ENIC_RecDataX(const uint8_t* data, uint32_t length, uint32_t port) {
    if (port != 1) PNIO_TrcPrintf("ENIC_ASSERT ERROR\n");
    Route route = classify(data, length);
    // While the adapter is off only the stack's own frames are dropped; the IP stack
    // keeps everything else.
    if (!gAdapter.enabled) return route == Route::Pnio ? 0 : 1;
    // Comes before the route is tested, so frames for the IP stack count in the port statistics as
    // well.
    Bsp_StatisticRecFrame(port, length, data);
    if (route == Route::Ip) return 1;
    if (gAdapter.rxBuffer) {
        // A frame longer than the buffer is cut, and rxLength gives the cut length.
        uint32_t n = length < gAdapter.rxBufferLength ? length : gAdapter.rxBufferLength;
        std::memcpy(gAdapter.rxBuffer, data, n);
        gAdapter.rxLength = n;
        gAdapter.rxPort = port;
        // Raised after data, length and port are stored, since ENIC_Recv takes a changed counter
        // as the sign that a frame is ready. The signal comes last for the same reason.
        ++gAdapter.produced;
        if (g_DebugProcessPNIOFrame) edds_interrupt(2);
    }
    return route == Route::Both ? 1 : 0;
}

uint32_t ENIC_RecData(const uint8_t* data, uint32_t length, uint32_t port) { return ENIC_RecDataX(data, length, port); }

uint32_t ENIC_MC_Enable(const uint8_t* address) { return Bsp_MC_Enable(address); }
uint32_t ENIC_MC_Disable(const uint8_t* address) { return Bsp_MC_Disable(address); }
uint32_t ENIC_GetMacAddr(uint8_t* address) { return Bsp_GetMacAddr(address); }
uint32_t ENIC_GetPortMacAddr(uint8_t* address, uint32_t port) { return Bsp_GetPortMacAddr(address, port); }

// Keeps the values for the getters and for ifChangeIpSuite, which takes the old router from here.
// The interface itself is not changed.
uint32_t ENIC_SetEthPar(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter) {
    gAdapter.ip = ipAddr;
    gAdapter.mask = subnetMask;
    gAdapter.router = defaultRouter;
    return 1;
}
uint32_t ENIC_GetIpAddr() { return gAdapter.ip; }
uint32_t ENIC_GetSubnetMask() { return gAdapter.mask; }
uint32_t ENIC_GetDefaultRouterAddr() { return gAdapter.router; }
uint32_t ENIC_GetStats(uint32_t port, PNIO_STATISTICS* record) { return Bsp_GetStatisticData(port, record); }

uint32_t ENIC_ReinitTransmitUnit() {
    PNIO_TrcPrintf("Reinit Transmit Unit after Send-Timeout!");
    return Bsp_ReinitTransmitUnit();
}

uint32_t EDD_LL_INTERRUPT_RX() { return 1; }
uint32_t EDD_LL_INTERRUPT_TX() { return 1; }
void EDD_LL_RX_HANG_WORKAROUND() { PNIO_TrcPrintf("LL_RX_HANG_WORKAROUND not supported\n"); }

uint32_t Enic_LinkChangeInd(uint32_t mode) {
    if (mode != 1) PNIO_TrcPrintf("ENIC_ASSERT ERROR\n");
    edds_interrupt(3);
    return 1;
}

ENIC_STATE ENIC_GetState() {
    return {gAdapter.setup, gAdapter.enabled, gAdapter.rxBufferCount, gAdapter.sendConfirmations,
            gAdapter.pendingSends, gAdapter.produced, gAdapter.consumed};
}

// ---- board services -----------------------------------------------------------------------------------------

uint32_t Bsp_Init() {
    // Both field buses wait for their own save: a hook of its own, whoever holds gNVSaved.
    NVSavedHookAdd(gRamPara_SaveCompleted);
    return 1;
}

// Called by the parameter save when it ends; a nonzero value releases the wait in Bsp_SetIpAddr.
void gRamPara_SaveCompleted(int value) { gReadSaveComplete = static_cast<uint32_t>(value); }

uint32_t Bsp_SndDatReq(const uint8_t* data, uint32_t length) {
    if (!pPnioEndPktDev || !pPnioEndPktDev->transmit) return 0;
    if (pPnioEndPktDev->transmit(pPnioEndPktDev, data, length) != 0) {
        printf("%s Device Interface failed TX pDevIf:%p, devId:%d, pTxBuf:%p, len:%d\n", "Bsp_SndDatReq",
               static_cast<void*>(pPnioEndPktDev), 0, static_cast<const void*>(data), static_cast<int>(length));
        return 0;
    }
    return 1;
}

// The frame is counted before it is sent, so a failed send is in the statistics too. The
// confirmation also follows a failure, so the stack is still signalled to collect its pending
// send.
uint32_t Bsp_SendData(void*, const uint8_t* data, uint32_t length, uint32_t port) {
    if (port >= 1) Bsp_StatisticSendFrame(port, length, data);
    uint32_t r = Bsp_SndDatReq(data, length);
    ENIC_SendDat_Conf();
    return r;
}

uint32_t Bsp_GetMacAddr(uint8_t* address) {
    std::memset(address, 0, 6);   // an address the board cannot read stays zero, not garbage
    sysEnetAddrGet(0, address);
    return 1;
}

uint32_t Bsp_GetPortMacAddr(uint8_t* address, uint32_t port) {
    if (port > 253) PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
    Bsp_GetMacAddr(address);
    // The port number is added to the last two bytes as one 16-bit value: an ending of 00:FF with
    // port 1 becomes 01:00. A carry out of these two bytes is lost, so FF:FF with port 1 becomes
    // 00:00 and the first four bytes stay as they are.
    uint16_t low = static_cast<uint16_t>(be16(address + 4) + port);
    address[4] = static_cast<uint8_t>(low >> 8);
    address[5] = static_cast<uint8_t>(low);
    return 1;
}

uint32_t Bsp_MC_Enable(const uint8_t* address) {
    // Looks the driver up here if BspAdapt_Open has not run or did not find it.
    if (!pEmacDrvCtrl) {
        char name[32] = {};
        sysGetDefaultIFName(name);
        pEmacDrvCtrl = endFindByName(name, static_cast<int>(sysGetDefaultIFUnitNumber()));
    }
    STATUS r = pnioMultiAdd(pEmacDrvCtrl, address);
    // The driver's results 0 and 52 both count as success.
    return r == 0 || r == 52 ? 1 : OS_RESULT_ERROR;
}

uint32_t Bsp_MC_Disable(const uint8_t* address) {
    if (!address) return OS_RESULT_ERROR;
    if (!pEmacDrvCtrl) {
        char name[32] = {};
        sysGetDefaultIFName(name);
        pEmacDrvCtrl = endFindByName(name, static_cast<int>(sysGetDefaultIFUnitNumber()));
    }
    STATUS r = pnioMultiDel(pEmacDrvCtrl, address);
    return r == 0 || r == 52 ? 1 : OS_RESULT_ERROR;
}

uint32_t Bsp_GetPDevLinkState(uint32_t port, uint32_t* state) {
    if (port != 1) PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
    // The link is reported as fixed; no hardware is asked.
    if (state) *state = 1;
    return 1;
}

uint32_t Bsp_GetPDevLinkMode(uint32_t port, uint32_t* mode, uint32_t* second) {
    if (port != 1) PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
    if (mode) *mode = 2;     // 100 Mbit/s full duplex
    if (second) *second = 9;
    return 1;
}

uint32_t Bsp_SetPDevLinkMode(uint32_t port, uint32_t mode) {
    if (port != 1) PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
    if (mode != 1) PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
    Enic_LinkChangeInd(mode);
    return 1;
}

void Bsp_StatisticRecFrame(uint32_t port, uint32_t length, const uint8_t* frame) {
    if (port != 1 || !frame) return;
    PNIO_STATISTICS& s = gStats[1];
    // The lowest bit of the first address byte marks a group address, so broadcasts count as
    // multicast.
    if (frame[0] & 1) ++s.RxMulticast;
    else ++s.RxUnicast;
    // Adds 4 bytes per frame, the size of the Ethernet check sequence: a frame of 60 bytes counts
    // as 64. The sending side does the same, so the two totals compare.
    s.RxBytes += length + 4;
}

void Bsp_StatisticSendFrame(uint32_t port, uint32_t length, const uint8_t* frame) {
    if (port != 1 || !frame) return;
    PNIO_STATISTICS& s = gStats[1];
    if (frame[0] & 1) ++s.TxMulticast;
    else ++s.TxUnicast;
    s.TxBytes += length + 4;
}

uint32_t Bsp_GetStatisticData(uint32_t port, PNIO_STATISTICS* record) {
    if (port > 1) {
        PNIO_TrcPrintf("IOX_ASSERT ERROR\n");
        return 0;
    }
    if (record) *record = gStats[1];   // the interface is port 1 alone
    return 1;
}

void Bsp_ResetStatisticData(uint32_t port) {
    if (port <= 1) gStats[1] = PNIO_STATISTICS{};
}

uint32_t Bsp_ReinitTransmitUnit() { return 1; }

// ---- IP suite -------------------------------------------------------------------------------------------------

uint32_t sock_usr_set_addr_info(uint32_t interfaceNum, uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter) {
    if (interfaceNum < 1 || interfaceNum > 16) return OS_RESULT_ERROR;
    uint32_t ip, mask, router;
    tcip_get_ip_suite(&ip, &mask, &router);
    // An unchanged suite ends here, which spares the interface a needless switch.
    if (ip == ipAddr && mask == subnetMask && router == defaultRouter) return 1;
    // The stack takes the suite first; if it refuses, the boot parameters and the interface stay
    // as they were.
    if (tcip_set_ip_suite(ipAddr, subnetMask, defaultRouter) != PNIO_OK) return OS_RESULT_ERROR;
    Bsp_SetIpAddr(ipAddr, subnetMask, defaultRouter, 0);
    return 1;
}

// Writes the suite into the RAM parameters in either case, then takes one of two ways: straight
// into the boot parameters, or through a parameter save that it waits for. The switch of the
// interface comes last, so that it works on the new values.
uint32_t Bsp_SetIpAddr(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter, uint32_t save) {
    printf("Bsp_SetIpAddr(): ENTERED\n\r");
    char ip[16], mask[16], router[16];
    ipText(ipAddr, ip);
    ipText(subnetMask, mask);
    ipText(defaultRouter, router);
    std::memcpy(gRamPara.com.ipAddress, ip, sizeof gRamPara.com.ipAddress);
    std::memcpy(gRamPara.com.subnet, mask, sizeof gRamPara.com.subnet);
    std::memcpy(gRamPara.com.gateway, router, sizeof gRamPara.com.gateway);
    printf("Bsp_SetIPAddr NewIpAddr:%s subnet:%s router:%s saveToNonvol:%d\n", ip, mask, router, static_cast<int>(save));
    // During the system start a save request is not carried out: the values go into the boot
    // parameters as with save 0.
    if (save == 0 || gbSystemStart) {
        BPM_SetSubnet(subnetMask);
        BPM_SetGateway(defaultRouter);
        BPM_SetStaticIP(ipAddr);
        if (save == 0 && ipAddr == 0) return 1;
    } else {
        printf("Bsp_SetIPAddr(): Saving gRamPara\n\r");
        // Must be cleared before the request: a flag left from an earlier save would end the wait
        // at once, and clearing it afterwards could wipe out a quick completion.
        gReadSaveComplete = 0;
        SuspendProcessReq(PRC_SOFT_RESET, 18, 1);
        // The save reports its end through the completion hook; a save that never
        // reports must not hold the stack for ever.
        uint32_t waited = 0;
        // Each pass waits 2 ticks, so the preset 30000 allows 15000 passes. After a timeout the
        // function logs an error and still goes on to the switch below.
        while (!gReadSaveComplete && waited < gPnioSaveWaitTicks) {
            taskDelay(2);
            waited += 2;
        }
        if (gReadSaveComplete) printf("Bsp_SetIPAddr(): gRamPara Save Complete\n");
        else DebugWndMsg(DBG_ERROR, "PNIO: parameter save did not report its end");
    }
    // A save value other than 0 or 1 stores the suite without switching the interface.
    if ((save == 0 && ipAddr != 0) || save == 1) {
        // The DHCP setting decides, not the address passed in: with DHCP on, the interface goes to
        // DHCP even after a static address was given.
        if (BPM_GetUseDHCP()) usrDhcpcSwitchToDHCP(0);
        else usrDhcpcSwitchToStaticIP(0);
    }
    return 1;
}

uint32_t Bsp_GetIpAddr(uint32_t* ipAddr, uint32_t* subnetMask, uint32_t* defaultRouter) {
    uint32_t ip, mask, router;
    if (BPM_GetUseDHCP()) {
        char name[32] = {}, address[20] = {}, m[20] = {};
        sysGetDefaultIFNameAndUnitNumber(name);
        ifAddrGet(name, address);
        ifMaskGet(name, m);
        ip = ipValue(address);
        mask = ipValue(m);
        router = ip;
    } else {
        ip = BPM_GetStaticIP();
        mask = BPM_GetSubnet();
        router = BPM_GetGateway();
    }
    if (ipAddr) *ipAddr = ip;
    if (subnetMask) *subnetMask = mask;
    if (defaultRouter) *defaultRouter = router;
    return 1;
}

uint32_t ifChangeIpSuite(const char* address, const char* mask, const char* router) {
    char name[32] = {};
    sysGetDefaultIFNameAndUnitNumber(name);
    char old[16];
    ipText(gAdapter.router, old);
    if (std::strcmp(old, "0.0.0.0") != 0 && routeDefaultDelete() != 0) PNIO_TrcPrintf("routeDelete() failed\n");
    if (!mask || ipValue(mask) == 0) {
        PNIO_TrcPrintf("error set Ip Mask\n");
        return 0;
    }
    // A failed address change is traced and does not stop the function: the route is still set and
    // the result is 1.
    if (!address || ifAddrSet(name, address, mask) != 0) PNIO_TrcPrintf("error ifAddrSet() ignored, Windriver TechTip No. 5088\n");
    if (router) {
        PNIO_TrcPrintf("add default %s", router);
        routeDefaultSet(router);
    }
    return 1;
}

uint32_t Bsp_SetCameraName(const char* name, uint32_t length, uint32_t save) {
    char copy[256] = {};
    // The precision caps the copy at 255 characters, which leaves room for the terminator, and
    // lets name come without one as long as length is right. A null name sets an empty one.
    if (name) std::snprintf(copy, sizeof copy, "%.*s", static_cast<int>(length < 255 ? length : 255), name);
    BPM_SetCameraName(copy);
    printf("Bsp_SetCameraName name:%s len:%d saveToNonvol:%d\n", copy, static_cast<int>(length), static_cast<int>(save));
    if (save) BPM_SaveToFlash();
    return 1;
}

// ---- LEDs -----------------------------------------------------------------------------------------------------

uint32_t Bsp_EbSetLed(uint32_t led, uint32_t on) {
    if (led <= 2) {
        gPnioLed[led] = static_cast<uint8_t>(on);
        return 1;
    }
    // LED 17 is accepted without being stored; other numbers above 2 are refused with 0x1003.
    if (led == 17) return 1;
    printf("error: try to set undef\355ned LED No.%d\n", static_cast<int>(led));
    return 0x1003;
}

void BspLed_Open() {
    std::memset(gPnioLed, 0, sizeof gPnioLed);
    led_state = 0;
    // Allocates the timer without starting it. This must run before the blink functions, which
    // work on IdentTimerID.
    OsAllocTimer(&IdentTimerID, OS_TIMER_CYCLIC, OS_TIMER_BASE_100MS, BspLed_IdentTimerCbf);
}

void BspLed_StartLedBlink(uint32_t frequency) {
    printf("START BLINK LED \n");
    if (frequency == 0) frequency = 1;   // no rate asked: the slowest blink
    // Half a blink period in steps of 100 ms, rounded down: 1 Hz gives 5 steps (500 ms), 2 Hz
    // gives 2 (200 ms), and from 6 Hz on the division gives 0 and is raised to 1.
    uint32_t units = 5 / frequency;
    if (units == 0) units = 1;
    // Stopped first, so a call during a running blink restarts it at the new rate.
    OsStopTimer(IdentTimerID);
    OsStartTimer(IdentTimerID, 0, static_cast<uint16_t>(units));
}

void BspLed_StopLedBlink() {
    printf("STOP BLINK LED \n");
    OsStopTimer(IdentTimerID);
    // Back to 0 so that the next blink starts by lighting the LEDs, since the callback toggles
    // before it acts.
    led_state = 0;
    sysDigitLedClr(0x1F);
}

// Runs once per timer period and flips the state, so two calls make one full blink. The mask 0x1F
// covers the five LEDs, bits 0 to 4.
void BspLed_IdentTimerCbf(uint16_t, uint32_t) {
    led_state ^= 1;
    if (led_state) sysDigitLedSet(0x1F);
    else sysDigitLedClr(0x1F);
}

uint32_t RestoreTraceBuf() {
    printf("RestoreTraceBuf() not supported yet\n");
    return 1;
}

uint32_t FlashTraceBuf() {
    printf("FlashTraceBuf() not supported yet\n");
    return 1;
}
