#include "hostports/host_ports.h"

#include <intLib.h>
#include <semLib.h>

#include <cstdio>

#include "board/boot_log.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"

PORT_STRUCT gPort[NUM_PORTS];
volatile uint8_t gbStatusByte;
NU_EVENT_GROUP_OBJ Event_CmdRec;
HOST_RX_SERVICES gHostRxServices;
uint8_t gbCurPortIndex;

const char g_op19[] = "<op,19,";
const char g_op019[] = "<op,019";

const char* const DebugPortNameString[PAST_KNOWN_PORT_INDEX + 1] = {
    "MAIN_PORT",         "RS422_PORT",     "AUX_PORT",      "USB_PORT",
    "ETH_SER_TCP_PORT_1", "ETH_SER_TCP_PORT_2", "ETH_IP_PORT_1", "ETH_UDP_PORT",
    "ETH_REST_PORT",     "WEBSOCK_KCMD_PORT", "BARCODE_PORT", "NUM_PORTS",
    "WEBSOCK_DATA_PORT", "WEBIMAGE_PORT",  "PAST_KNOWN_PORT_INDEX",
};

namespace {

// Bytes outside any frame are kept for the command task, which throws them away when
// it next looks at the ring. A host that sends only such bytes never closes a frame:
// past this fill they are no longer kept, and the command task is woken to clear them.
constexpr uint16_t kStrayWakeFill = RX_RING_SIZE / 2;

void setEvCom(uint8_t port) {
    UNSIGNED bit = EvComBitForPort(port);
    if (bit && Event_CmdRec.lock) SetEventFlags(&Event_CmdRec, bit, 4);
}

void offerTrigger(uint8_t c) {
    const HOST_RX_SERVICES& s = gHostRxServices;
    if (s.undelimitedSerialTriggerMode && s.serialCharTrigger && s.undelimitedSerialTriggerMode())
        s.serialCharTrigger(c);
}

// A frame that fills the ring can never close: it is dropped (the write index goes
// back to its "<"), so that the port hears the next frame instead of losing every
// later byte. False when the ring holds no "<" after the read index.
bool dropUnfinishedFrame(PORT_STRUCT& p) {
    uint16_t i = p.wWriteIndex;
    for (uint16_t n = RxRingCount(p); n > 0; --n) {
        i = i == 0 ? uint16_t(RX_RING_SIZE - 1) : uint16_t(i - 1);
        if (p.abRing[i] == CMD_START) {
            p.wWriteIndex = i;
            p.bInFrame = 0;
            return true;
        }
    }
    return false;
}

// Steps 4 and 5 of every serial-like receiver: frame capture, trigger offer, store.
void frameAndStore(uint8_t c, uint8_t port) {
    PORT_STRUCT& p = gPort[port];
    bool wasInFrame = p.bInFrame != 0;
    bool stray = false, closed = false;
    if (!p.bInFrame) {
        if (c == CMD_START) {
            p.bInFrame = 1;
        } else {
            offerTrigger(c);
            stray = true;
        }
    } else if (c == CMD_END) {
        p.bInFrame = 0;
        closed = true;
    }
    if (stray && RxRingCount(p) >= kStrayWakeFill) {
        // Half the ring is already bytes outside any frame: this one is not kept, so
        // that a frame that follows always finds room.
        setEvCom(port);
        return;
    }
    // The byte is in the ring before the command task is woken: a receiver that runs
    // below the command task would otherwise signal a frame it has not stored yet.
    if (StuffRxBuf(c, port)) {
        if (closed) setEvCom(port);
        return;
    }
    // The ring is full. An unfinished frame in it is given up; a "<" starts the next
    // frame in the room that makes.
    if (wasInFrame) dropUnfinishedFrame(p);
    p.bInFrame = 0;
    if (c == CMD_START) p.bInFrame = StuffRxBuf(c, port) ? 1 : 0;
    setEvCom(port);   // complete frames before it are served, strays cleared
}

bool anyBinaryMode() {
    for (int i = 0; i <= ETH_REST_PORT; ++i)
        if (gPort[i].bBinaryMode) return true;
    return false;
}

bool binaryTakes(uint8_t c, uint8_t port) {
    const HOST_RX_SERVICES& s = gHostRxServices;
    if (!gPort[port].bBinaryMode || !s.binaryArmed || !s.binaryByte || !s.binaryArmed()) return false;
    s.binaryByte(c);
    return true;
}

// Steps 1-3 of the serial lines: binary transfer, polled protocol, XON/XOFF.
bool serialPreamble(uint8_t c, uint8_t port, bool xonProtocol) {
    if (binaryTakes(c, port)) return true;
    const HOST_RX_SERVICES& s = gHostRxServices;
    bool protoPort = bActiveProtoPort == (port == MAIN_PORT ? 0 : 1);
    if (protoPort && s.pollingActive && s.pollingProtocol && s.pollingActive()) {
        s.pollingProtocol(c);
        return true;
    }
    if (protoPort && xonProtocol) {
        if (c == XON_CHAR) {
            gPort[port].bXoffReceived = 0;
            if (port == MAIN_PORT) bMainFLOWControl(1); else bRs422FLOWControl(1);
        } else if (c == XOFF_CHAR) {
            gPort[port].bXoffReceived = 1;
            if (port == MAIN_PORT) bMainFLOWControl(0); else bRs422FLOWControl(0);
        }
    }
    return false;
}

void serialLikeRx(uint8_t c, uint8_t port) {
    if (binaryTakes(c, port)) return;
    frameAndStore(c, port);
}

// Where the UDP frame being filtered began in the ring. The filter counts the frame's
// own bytes from there, so discoveries that arrive together are each taken (a frame
// that waits unread ahead of the next is not thrown away with it), and a refused frame
// takes back only its own bytes.
uint16_t gUdpFrameStart;

uint16_t ringDistance(uint16_t from, uint16_t to) {
    return to >= from ? uint16_t(to - from) : uint16_t(to + RX_RING_SIZE - from);
}

// Throws away the frame being filtered. The command task never reads past the "<" of
// an open frame, unless a full ring made it drop everything.
void discardUdpFrame(PORT_STRUCT& p) {
    if (ringDistance(p.wReadIndex, gUdpFrameStart) <= ringDistance(p.wReadIndex, p.wWriteIndex))
        p.wWriteIndex = gUdpFrameStart;
    else
        p.wReadIndex = p.wWriteIndex;
    gUdpFrameStart = p.wWriteIndex;
    p.bInFrame = 0;
    p.bDiscoveryState = 0;
}

void udpByte(uint8_t c) {
    PORT_STRUCT& p = gPort[ETH_UDP_PORT];
    bool stored = false, closed = false;
    if (p.bInFrame) {
        stored = StuffRxBuf(c, ETH_UDP_PORT) != 0;
        if (c == CMD_END) {
            p.bInFrame = 0;
            closed = true;
        }
    } else if (c == CMD_START) {
        gUdpFrameStart = p.wWriteIndex;
        p.bInFrame = 1;
        stored = StuffRxBuf(c, ETH_UDP_PORT) != 0;
    }
    uint32_t n = ringDistance(gUdpFrameStart, p.wWriteIndex);
    switch (p.bDiscoveryState) {
    case 0:
        if (stored) p.bDiscoveryState = 1;
        break;
    case 1:
        if (n >= 1 && n <= 7 && c != uint8_t(g_op19[n - 1]) && c != uint8_t(g_op019[n - 1]))
            p.bDiscoveryState = 3;
        else if (n > 6)
            p.bDiscoveryState = 2;
        break;
    case 2:
        if (n > 200) p.bDiscoveryState = 3;
        break;
    default:
        discardUdpFrame(p);
        closed = false;
        break;
    }
    if (closed && p.bDiscoveryState == 3) {
        // A frame that closes in the discard state is thrown away at once, so that it
        // does not cost the next datagram its start.
        discardUdpFrame(p);
    } else if (closed) {
        setEvCom(ETH_UDP_PORT);
        p.bDiscoveryState = 0;
    }
}

}  // namespace

void SetStatusBit(uint8_t bits) {
    int key = intLock();
    gbStatusByte = uint8_t(gbStatusByte | bits);
    intUnlock(key);
}

void ClearStatusBit(uint8_t bits) {
    int key = intLock();
    gbStatusByte = uint8_t(gbStatusByte & ~bits);
    intUnlock(key);
}

UNSIGNED EvComBitForPort(uint8_t port) {
    switch (port) {
    case MAIN_PORT: return EVCOM_MAIN;
    case RS422_PORT: return EVCOM_RS422;
    case AUX_PORT: return EVCOM_AUX;
    case USB_PORT: return EVCOM_USB;
    case ETH_SER_TCP_PORT_1: return EVCOM_TCP1;
    case ETH_SER_TCP_PORT_2: return EVCOM_TCP2;
    case ETH_IP_PORT_1: return EVCOM_EIP;
    case ETH_UDP_PORT: return EVCOM_UDP;
    case ETH_REST_PORT: return EVCOM_REST;
    case WEBSOCK_KCMD_PORT: return EVCOM_WEBSOCK;
    case BARCODE_PORT: return EVCOM_BARCODE;
    default: return 0;
    }
}

void FlushRxRing(uint8_t port) {
    if (port >= NUM_PORTS) return;
    int key = intLock();
    gPort[port].wReadIndex = gPort[port].wWriteIndex;
    gPort[port].bInFrame = 0;
    intUnlock(key);
}

uint16_t RxRingCount(const PORT_STRUCT& p) {
    return p.wWriteIndex >= p.wReadIndex ? uint16_t(p.wWriteIndex - p.wReadIndex)
                                         : uint16_t(p.wWriteIndex + RX_RING_SIZE - p.wReadIndex);
}

int StuffRxBuf(uint8_t byte, uint8_t port) {
    if (port >= NUM_PORTS) return 0;
    PORT_STRUCT& p = gPort[port];
    p.abRing[p.wWriteIndex] = byte;
    uint16_t next = p.wWriteIndex + 1 >= RX_RING_SIZE ? 0 : uint16_t(p.wWriteIndex + 1);
    if (next == p.wReadIndex) {
        SetStatusBit(STATUS_RX_OVERFLOW);
        Add_BL_Msg("ERROR: COMM OVERFLOW on Port#=%d %s Char=[%02X] !!!\r\n", port,
                   DebugPortNameString[port], byte);
        return 0;   // the write index stays: the byte is dropped
    }
    p.wWriteIndex = next;
    return 1;
}

void MainRX() {
    uint8_t c = static_cast<uint8_t>(GetMainRX());
    if (serialPreamble(c, MAIN_PORT, bActiveProtocol == 2)) return;
    frameAndStore(c, MAIN_PORT);
}

void RS422RX() {
    uint8_t c = static_cast<uint8_t>(GetRS422RX());
    if (serialPreamble(c, RS422_PORT, bActiveProtocol == 2 || bActiveProtocol == 3)) return;
    frameAndStore(c, RS422_PORT);
}

void USBRx(uint8_t byte) { serialLikeRx(byte, USB_PORT); }
void WebSocketRX(uint8_t byte) { serialLikeRx(byte, WEBSOCK_KCMD_PORT); }

void BarcodeRx(uint8_t byte) {
    PORT_STRUCT& p = gPort[BARCODE_PORT];
    StuffRxBuf(byte, BARCODE_PORT);
    if (!p.bInFrame) {
        if (byte == CMD_START) p.bInFrame = 1;
    } else if (byte == CMD_END) {
        p.bInFrame = 0;
        setEvCom(BARCODE_PORT);
    }
}

void EthRxAppData(uint8_t port, const uint8_t* data, int length) {
    if (!data || length <= 0) return;
    if (port == ETH_UDP_PORT) {
        if (anyBinaryMode()) return;
        for (int i = 0; i < length; ++i) udpByte(data[i]);
        return;
    }
    if (port != ETH_SER_TCP_PORT_1 && port != ETH_SER_TCP_PORT_2 && port != ETH_IP_PORT_1) return;
    // The EtherNet/IP tasks hand their text over from the stack's messages, not from a
    // socket of ours: the request waits here, its PLC waiting for the reply, until the
    // reader takes commands.
    if (port == ETH_IP_PORT_1) HostCommandsWait();
    for (int i = 0; i < length; ++i) serialLikeRx(data[i], port);
}

void EthRestCommandRx(const uint8_t* data, int length) {
    if (!data || length <= 0 || anyBinaryMode()) return;
    PORT_STRUCT& p = gPort[ETH_REST_PORT];
    for (int i = 0; i < length; ++i) {
        uint8_t c = data[i];
        if (p.bInFrame) {
            StuffRxBuf(c, ETH_REST_PORT);
            if (c == CMD_END) {
                p.bInFrame = 0;
                printf("EthRestCommandRx CMD_END Found @ i=%d\n", i);
                setEvCom(ETH_REST_PORT);
            }
        } else if (c == CMD_START) {
            p.bInFrame = 1;
            printf("EthRestCommandRx CMD_START Found @ i=%d\n", i);
            StuffRxBuf(c, ETH_REST_PORT);
        }
    }
}

void AuxRX() {}
void AuxRXError() {}

void MainRXError(int flag) {
    if (!flag) return;
    GetMainRX();
    SetStatusBit(STATUS_RX_ERROR);
}

void RS422RXError(int flag) {
    if (!flag) return;
    GetRS422RX();
    SetStatusBit(STATUS_RX_ERROR);
}

void WebSocketError(int flag) {
    if (flag) SetStatusBit(STATUS_RX_ERROR);
}

namespace {
SEM_ID g_commandsDoor;
volatile bool g_commandsHeld;
}  // namespace

void HostCommandsHold() {
    if (!g_commandsDoor) g_commandsDoor = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!g_commandsDoor) return;
    semTake(g_commandsDoor, NO_WAIT);   // closed again after an earlier opening
    g_commandsHeld = true;
}

void HostCommandsOpen() {
    if (!g_commandsHeld) return;
    g_commandsHeld = false;
    semGive(g_commandsDoor);
}

void HostCommandsWait() {
    if (!g_commandsHeld) return;
    // Each waiter passes the door on to the next.
    semTake(g_commandsDoor, WAIT_FOREVER);
    semGive(g_commandsDoor);
}

bool HostCommandsHeld() { return g_commandsHeld; }
