/*
 * Turns the stored settings and the hardware checks into global port flags, clears the per-port
 * records and opens the main serial line. InitCommParams fixes the order: the flags are computed
 * first, because opening the line depends on bMainPortAllowed and bActiveProtocol. A successful
 * open also starts a reader task that loops in MainRX. ConvertToPort reads the same flags later to
 * choose the default host port.
 */
#include "hostports/port_setup.h"

#include <cstring>
#include <initializer_list>

#include "hostports/host_ports.h"
#include "hostports/serial_port.h"
#include "runtime/queues.h"
#include "runtime/nucleus.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"
#include "hostports/transmit.h"

uint8_t bMainPortAllowed;
uint8_t bUSBPortAllowed;
uint8_t b422PortAllowed;
uint8_t bAuxPortAllowed;
uint8_t bEthPortAllowed;
uint8_t bWebSocketAllowed;
uint8_t bUseRTS;
uint8_t bUsePtpLRC;
uint8_t bActiveProtocol;
uint8_t bActiveProtoPort;
uint8_t gEthHostPort = ETH_SER_TCP_PORT_1;
uint8_t gbSaveAnswerPort = 0xFF;
// The query server owns the queue; until it is linked the queue is never created.
NU_QUEUE_OBJ que_ServReq __attribute__((weak));
// The line protocols belong to the command system; the ports also start without it.
void InitPoll() __attribute__((weak));

namespace {
NU_TASK_OBJ task_RxRS232;

void entry_ReadMainUart(UNSIGNED, void*) {
    HostCommandsWait();   // the line keeps what arrives until the reader takes commands
    for (;;) MainRX();
}

// The save answer of the settings goes to the port that asked for the save; the
// command task may be serving another host by the time the save runs.
void sendSaveAnswer(const char* text, int length) {
    // Any value from NUM_PORTS up, such as the initial 0xFF, falls back to the current port. The
    // choice is held in a local so that permission, send and release name the same port even if
    // the globals change meanwhile.
    uint8_t port = gbSaveAnswerPort < NUM_PORTS ? gbSaveAnswerPort : gbCurPortIndex;
    GetTxPermission(port);
    SendRequestData(length, reinterpret_cast<const uint8_t*>(text), port, FRAME_PREAMBLE | FRAME_POSTAMBLE);
    AllowTx(port);
}
}  // namespace

void CommRamShadow() {
    const RAM_PARA& r = gRamPara;
    gEthHostPort = ETH_SER_TCP_PORT_1;
    // Cleared before the decisions below, so that no flag from an earlier call survives a settings
    // change.
    bAuxPortAllowed = bUseRTS = b422PortAllowed = bUsePtpLRC = bMainPortAllowed = bUSBPortAllowed = 0;
    bEthPortAllowed = bWebSocketAllowed = 1;
    bActiveProtocol = r.protocol.hostProtocol;
    bActiveProtoPort = r.protocol.protocolPort;
    // The early return means that with USB the main port is allowed without looking at
    // mainPortOverride or the RS-232 check, and bUsePtpLRC stays 0.
    if (bUSBAvailable()) {
        bMainPortAllowed = bUSBPortAllowed = 1;
        if (r.protocol.hidInStatus) bActiveProtocol = 0;
        bActiveProtoPort = 0;
        return;
    }
    if (!r.protocol.mainPortOverride && bIsMain232Available()) bMainPortAllowed = 1;
    // Must follow the line above, whose result it reads. With lrcStatus set and the main port
    // allowed, protocol 2 turns the LRC on and protocol 4 leaves it off.
    if (r.protocol.lrcStatus && (bMainPortAllowed || b422PortAllowed) && bActiveProtocol <= 3) bUsePtpLRC = 1;
}

void InitPortStruct(uint8_t port) {
    if (port >= NUM_PORTS) return;
    std::memset(&gPort[port], 0, sizeof gPort[port]);
    if (port == RS422_PORT) TransmitterOff(0);
}

void InitPortStructKeepRx(uint8_t port) {
    if (port >= NUM_PORTS) return;
    PORT_STRUCT& p = gPort[port];
    p.bErrorState = 0;
    p.bBinaryMode = 0;
    p.bLrc = 0;
    p.bXoffReceived = 0;
    p.bDiscoveryState = 0;
    if (port == RS422_PORT) TransmitterOff(0);
}

void InitAllPortStruct() {
    if (que_ServReq.id) QUE_Reset(&que_ServReq);
    if (Event_CmdRec.lock) {
        UNSIGNED got;
        ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0);
    }
    for (uint8_t p : {MAIN_PORT, ETH_SER_TCP_PORT_1, ETH_SER_TCP_PORT_2, ETH_IP_PORT_1, ETH_UDP_PORT,
                      ETH_REST_PORT, BARCODE_PORT, WEBSOCK_KCMD_PORT, USB_PORT})
        InitPortStruct(p);
}

int InitMainPort(int useSettings) {
    const COM_SETTINGS& c = gRamPara.com;
    // XON/XOFF is requested for protocol 2 alone. In the fallback, baud index 8 is 115200, data
    // bits 1 selects 8 bits and stop bits 0 selects one.
    int fd = useSettings ? Init_MainUart(c.baud, c.parity, c.dataBits, c.stopBits, bActiveProtocol == 2 ? 1 : 0)
                         : Init_MainUart(8, 0, 1, 0, 0);
    if (fd < 0) return -1;
    // A later call with new settings finds tid set and keeps the running reader, so two tasks do
    // not compete for the same line.
    if (!task_RxRS232.tid)
        NU_Create_Task(&task_RxRS232, "t_RxRS232", entry_ReadMainUart, 0, nullptr, nullptr, 40960, 4, 0,
                       NU_PREEMPT, NU_START);
    return fd;
}

void exit_ReadMainUart() {
    if (task_RxRS232.tid) TASK_Terminate(&task_RxRS232);
}

int InitRs422Port(int) { return Init_422Uart(0); }
void InitAuxPort() {}
int SetupCommIOPorts() { return 1; }
void MainISROn() {}
void RS422ISROn() {}
void AuxISROn() {}

void InitCommParams() {
    gSettingsServices.sendAnswer = sendSaveAnswer;
    DecodePortOption();
    CommRamShadow();
    InitAllPortStruct();
    // A weak function that is not linked has a null address, hence the test before the call.
    if (InitPoll) InitPoll();
    if (bMainPortAllowed) InitMainPort(1);
}

uint8_t ConvertToPort(uint8_t type) {
    switch (type) {
    // The first allowed port in this order wins. With the main, USB and RS-422 flags at 0, the
    // result is gEthHostPort, since CommRamShadow sets bEthPortAllowed to 1.
    case 0:
        if (bMainPortAllowed) return MAIN_PORT;
        if (bUSBPortAllowed) return USB_PORT;
        if (b422PortAllowed) return RS422_PORT;
        if (bEthPortAllowed) return gEthHostPort;
        if (bWebSocketAllowed) return WEBSOCK_KCMD_PORT;
        return MAIN_PORT;
    case 1: return AUX_PORT;
    case 2: return USB_PORT;
    case 3: return ETH_SER_TCP_PORT_1;
    case 4: return ETH_SER_TCP_PORT_2;
    case 5: return WEBSOCK_KCMD_PORT;
    default: return 255;
    }
}
