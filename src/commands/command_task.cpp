#include "commands/command_task.h"

#include <cstdio>
#include <cstring>

#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "hostports/transmit.h"
#include "runtime/event_flags.h"
#include "runtime/pipes.h"
#include "runtime/queues.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

STD_OP_ROW StdOps[STD_OPS_MAX] = {{'K', nullptr}};
CMD_TASK_SERVICES gCmdTaskServices;
NU_SEMAPHORE_OBJ sem_CmdProc;

namespace {

constexpr uint16_t next(uint16_t i) { return i + 1 >= RX_RING_SIZE ? 0 : uint16_t(i + 1); }

PORT_STRUCT& cur() { return gPort[gbCurPortIndex < NUM_PORTS ? gbCurPortIndex : 0]; }

// The frame text, from its first character up to and including ">".
char gFrame[RX_RING_SIZE + 1];

void reportError(uint8_t port, uint8_t state) {
    gPort[port].bErrorState = state;
    if (gCmdTaskServices.errorHandler) gCmdTaskServices.errorHandler(port, state);
}

}  // namespace

int StdOpsInstall(uint8_t letter, STD_OP_HANDLER handler) {
    if (!letter) return -1;
    for (int i = 0; i < STD_OPS_MAX - 1; ++i) {
        if (StdOps[i].letter == letter || StdOps[i].letter == 0) {
            StdOps[i] = {letter, handler};
            return 0;
        }
    }
    return -1;
}

uint8_t GetNextCharacter() {
    PORT_STRUCT& p = cur();
    uint8_t c = p.abRing[p.wReadIndex];
    if (p.wReadIndex != p.wWriteIndex) p.wReadIndex = next(p.wReadIndex);
    return c;
}

uint8_t GetCurrentChar() { return cur().abRing[cur().wReadIndex]; }
uint8_t ViewNextChar() { return cur().abRing[next(cur().wReadIndex)]; }
uint16_t GetStreamLength() { return RxRingCount(cur()); }

uint8_t GetByteFromStream(uint16_t n) {
    return cur().abRing[(uint32_t(cur().wReadIndex) + n) % RX_RING_SIZE];
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint8_t FindCmdStart() {
    PORT_STRUCT& p = cur();
    while (p.wReadIndex != p.wWriteIndex) {
        uint8_t c = GetNextCharacter();
        if (c == CMD_START && (p.wReadIndex == p.wWriteIndex || GetCurrentChar() != CMD_START)) return c;
    }
    return 0;
}

uint8_t FindCmdEnd() {
    PORT_STRUCT& p = cur();
    for (uint16_t i = p.wReadIndex; i != p.wWriteIndex; i = next(i))
        if (p.abRing[i] == CMD_END) return 1;
    return 0;
}

uint8_t FindStartOrEnd() {
    PORT_STRUCT& p = cur();
    while (p.wReadIndex != p.wWriteIndex) {
        uint8_t c = GetCurrentChar();
        if (c == CMD_START) return c;
        GetNextCharacter();
        if (c == CMD_END) return c;
    }
    return 0;
}

int bSetupCmdFrame() {
    PORT_STRUCT& p = cur();
    uint16_t w = p.wWriteIndex;
    uint16_t i = p.wReadIndex;
    // The frame is the text after the last "<" before the first ">".
    bool open = false;
    uint16_t start = 0;
    for (; i != w; i = next(i)) {
        uint8_t c = p.abRing[i];
        if (c == CMD_START) {
            open = true;
            start = next(i);
        } else if (c == CMD_END && open) {
            p.wReadIndex = start;
            return 1;
        }
    }
    // No complete frame. Everything before the last "<" (or all of it, without one)
    // can never be part of a frame; a lone open frame that fills the ring can never
    // close.
    if (!open || (RxRingCount(p) >= RX_RING_SIZE - 1)) {
        p.wReadIndex = w;
    } else {
        uint16_t lt = start == 0 ? RX_RING_SIZE - 1 : uint16_t(start - 1);
        p.wReadIndex = lt;
    }
    return 0;
}

void SerialTrigCommand() {
    if (gCmdTaskServices.serialTriggerStart) gCmdTaskServices.serialTriggerStart();
    if (event_reader.lock) SetEventFlags(&event_reader, 0x8, 4);
}

int bDoStdOpCommand(uint8_t c) {
    uint8_t port = gbCurPortIndex;
    PORT_STRUCT& p = cur();
    // Copy the frame's text and consume it up to and including ">".
    uint16_t n = 0;
    gFrame[n++] = static_cast<char>(c);
    while (p.wReadIndex != p.wWriteIndex) {
        uint8_t b = GetNextCharacter();
        gFrame[n++] = static_cast<char>(b);
        if (b == CMD_END) break;
    }
    gFrame[n] = 0;
    const char* text = gFrame + 1;
    uint16_t length = static_cast<uint16_t>(n - 1);

    if (length == 1 && text[0] == CMD_END) {
        if (c == gRamPara.serialTriggerChar) {
            SerialTrigCommand();
            return 1;
        }
        const CMD_TASK_SERVICES& s = gCmdTaskServices;
        if (s.undelimitedSerialTriggerMode && s.serialCharTrigger && s.undelimitedSerialTriggerMode() &&
            s.serialCharTrigger(c))
            return 1;
    }
    for (int i = 0; i < STD_OPS_MAX && StdOps[i].letter; ++i) {
        if (StdOps[i].letter != c) continue;
        if (!StdOps[i].handler) break;
        uint8_t state = StdOps[i].handler(port, text, length);
        reportError(port, state);
        return 1;
    }
    reportError(port, 2);
    return 0;
}

void ProcessCommands(uint8_t port) {
    if (port >= NUM_PORTS) return;
    for (;;) {
        // Each frame is parsed and run under the command-processor lock: while a soft
        // reset, a camera prime or a setup-tool read holds it, frames wait in the ring.
        SuspendCmdProc();
        gbCurPortIndex = port;
        // The search makes no kernel call, so no receiver task runs during it (one CPU);
        // the Ethernet receive task is not suspended around it, which would stop it
        // inside its select.
        if (port == MAIN_PORT) DisconnectMainISR();
        // The line protocol may be taking in a command that it has not accepted yet;
        // its bytes are in the ring already.
        bool held = port == MAIN_PORT && gCmdTaskServices.holdMainPort && gCmdTaskServices.holdMainPort();
        int found = !held && bSetupCmdFrame();
        if (port == MAIN_PORT) ConnectMainISR();
        if (!found) {
            ReleaseCmdProc();
            break;
        }
        // The reply belongs to the client that sent this frame (TCP ports).
        Eth_BindReplyClient(port, Eth_ClientOf(port));
        uint8_t c = GetNextCharacter();
        if (c == CMD_END) reportError(port, 2);
        else bDoStdOpCommand(c);
        ReleaseCmdProc();
    }
    Eth_UnbindReplyClient();
}

void entry_CmdProcessor(UNSIGNED, void*) {
    struct Turn {
        UNSIGNED bit;
        uint8_t port;
        bool ethHost;
    };
    static const Turn kOrder[] = {
        {EVCOM_MAIN, MAIN_PORT, false},          {EVCOM_BARCODE, BARCODE_PORT, false},
        {EVCOM_USB, USB_PORT, false},            {EVCOM_TCP1, ETH_SER_TCP_PORT_1, true},
        {EVCOM_TCP2, ETH_SER_TCP_PORT_2, true},  {EVCOM_EIP, ETH_IP_PORT_1, true},
        {EVCOM_UDP, ETH_UDP_PORT, false},        {EVCOM_WEBSOCK, WEBSOCK_KCMD_PORT, true},
    };
    for (;;) {
        UNSIGNED bits = 0;
        if (!ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &bits, 3, 1) || bits == 0) continue;
        if (gCmdTaskServices.holdMainPort && gCmdTaskServices.holdMainPort()) bits &= ~EVCOM_MAIN;
        if (gPort[MAIN_PORT].bBinaryMode || gPort[RS422_PORT].bBinaryMode || gPort[AUX_PORT].bBinaryMode ||
            gPort[USB_PORT].bBinaryMode)
            continue;
        for (const Turn& t : kOrder) {
            if (!(bits & t.bit)) continue;
            if (t.ethHost) gEthHostPort = t.port;
            ProcessCommands(t.port);
        }
    }
}

void enable_CmdProcessor() {
    SEM_Obtain(&sem_CmdProc, 1);
    UNSIGNED got;
    if (Event_CmdRec.lock) ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
    InitAllPortStruct();
    SEM_Release(&sem_CmdProc);
}

void disable_CmdProcessor() {}
void SuspendCmdProc() { SEM_Obtain(&sem_CmdProc, 1); }
void ReleaseCmdProc() { SEM_Release(&sem_CmdProc); }

void seeComs() {
    const COM_SETTINGS& c = gRamPara.com;
    printf("Port Number 1 = %d \r\n", c.tcpPort1);
    printf("Port Number 2 = %d \r\n", c.tcpPort2);
    printf("Eth Status = %d \r\n", c.ethernetStatus);
    printf("Eth IPAddressMode = %d \r\n", c.dhcpStatus);
    printf("Eth IPAddress = %.16s \r\n", c.ipAddress);
    printf("Eth Gateway = %.16s \r\n", c.gateway);
}

void MasterSlaveHandler() {}
int CompareLabelToRx() { return 1; }
