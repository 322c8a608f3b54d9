/*
 * Carries each outgoing message to the device sender of its port. A sender takes the port's
 * permission, formats or hands over its bytes, and releases; the release may append an LRC
 * gathered while the bytes went out. SendRequestData and SendSystemData both enter
 * SendDataAnyProtocol, which diverts the port under a polled protocol to that protocol's queue and
 * passes the rest to the device, through SendDataOutPort where framing applies. The holder table,
 * the output buffer and the callbacks in gHostTxServices are shared between tasks.
 */
#include "hostports/transmit.h"

#include <taskLib.h>

#include <cstdio>
#include <cstring>

#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "runtime/sw_watchdog.h"
#include "settings/ram_para.h"

uint8_t gbFormatedDataBuf[FORMAT_BUF_SIZE];
uint16_t gFormatedDataLength;
NU_SEMAPHORE_OBJ sem_MainUartAccess;
NU_SEMAPHORE_OBJ sem_WebKCMDTxAccess;
NU_SEMAPHORE_OBJ sem_SerTCP1;
NU_SEMAPHORE_OBJ sem_SerTCP2;
NU_SEMAPHORE_OBJ sem_UDP1;
NU_SEMAPHORE_OBJ sem_EIPSer1;
HOST_TX_SERVICES gHostTxServices;

namespace {

// Who holds each port's permission: a release by nobody's take is ignored, so the
// count of a permission never rises above one.
TASK_ID gTxHolder[NUM_PORTS];

NU_SEMAPHORE_OBJ* permissionOf(uint8_t port) {
    switch (port) {
    case MAIN_PORT: return &sem_MainUartAccess;
    case ETH_SER_TCP_PORT_1: return &sem_SerTCP1;
    case ETH_SER_TCP_PORT_2: return &sem_SerTCP2;
    case ETH_IP_PORT_1: return &sem_EIPSer1;
    case ETH_UDP_PORT: return &sem_UDP1;
    case WEBSOCK_KCMD_PORT: return &sem_WebKCMDTxAccess;
    default: return nullptr;
    }
}

// The port whose permission port 10 stands for; NUM_PORTS for none.
uint8_t barcodePermissionPort() {
    uint8_t p = ConvertToPort(0);
    if (p == MAIN_PORT && bMainPortAllowed) return MAIN_PORT;
    if (p == RS422_PORT && b422PortAllowed) return RS422_PORT;
    if (p == USB_PORT && bUSBPortAllowed) return USB_PORT;
    if (p == WEBSOCK_KCMD_PORT && bWebSocketAllowed) return WEBSOCK_KCMD_PORT;
    return NUM_PORTS;   // an Ethernet default port: nothing to take
}

void take(uint8_t port) {
    if (port >= NUM_PORTS || port == BARCODE_PORT || port == ETH_REST_PORT) return;
    NU_SEMAPHORE_OBJ* s = permissionOf(port);
    if (s) SEM_Obtain(s, 1);
    // Written only after the semaphore is obtained: a task still waiting must not replace the id
    // of the task that holds the port.
    gTxHolder[port] = taskIdSelf();
    if (port == MAIN_PORT || port == RS422_PORT) gPort[port].bLrc = 0;
    if (port == ETH_IP_PORT_1 && gHostTxServices.eipBeginMsg) gHostTxServices.eipBeginMsg();
}

void release(uint8_t port) {
    if (port >= NUM_PORTS || port == BARCODE_PORT || port == ETH_REST_PORT) return;
    if (!gTxHolder[port]) return;
    if ((port == MAIN_PORT || port == RS422_PORT) && bUsePtpLRC) {
        // The copy matters because TransmitMainBlock folds the data into bLrc before it writes. A
        // message of 0x31 and 0x32 leaves 0x03; sending bLrc itself would turn it into 0x03 ^ 0x03
        // = 0 before the write.
        uint8_t lrc = gPort[port].bLrc;
        SendDataAnyProtocol(1, &lrc, port, TX_KIND_RAW, 0);
    }
    if (port == ETH_IP_PORT_1 && gHostTxServices.eipEndMsg) gHostTxServices.eipEndMsg();
    // Cleared before the semaphore is released: a waiting task can run at once and store its own
    // id, which a later clear would wipe out, and its release would then be ignored.
    gTxHolder[port] = 0;
    NU_SEMAPHORE_OBJ* s = permissionOf(port);
    if (s) SEM_Release(s);
}

// Port 10 is translated anew at each call. A take and its release meet on the same permission only
// while the default port and its enable flag stay unchanged between them.
uint8_t actualPort(uint8_t port) { return port == BARCODE_PORT ? barcodePermissionPort() : port; }

int sendText(const char* text, uint8_t port) {
    return SendRequestData(static_cast<int>(strlen(text)), reinterpret_cast<const uint8_t*>(text), port, 0);
}

}  // namespace

void GetTxPermission(uint8_t port) { take(actualPort(port)); }
void AllowTx(uint8_t port) { release(actualPort(port)); }
void GetMainTxPermission() { take(MAIN_PORT); }
void AllowMainTx() { release(MAIN_PORT); }
void Get422TxPermission() { take(RS422_PORT); }
void Allow422Tx() { release(RS422_PORT); }
void GetUSBTxPermission() { take(USB_PORT); }
void AllowUSBTx() { release(USB_PORT); }
void GetAuxTxPermission() { take(AUX_PORT); }
void AllowAuxTx() { release(AUX_PORT); }
void GetWebKCMDTxPermission() { take(WEBSOCK_KCMD_PORT); }
void AllowWebKCMDTx() { release(WEBSOCK_KCMD_PORT); }
void GetEthTxPermission(uint8_t port) { if (port >= 4 && port <= 7) take(port); }
void AllowEthTx(uint8_t port) { if (port >= 4 && port <= 7) release(port); }

int TxPermissionHeld(uint8_t port) {
    port = actualPort(port);
    return port < NUM_PORTS && gTxHolder[port] == taskIdSelf() ? 1 : 0;
}

uint8_t GetPreamble(uint8_t* status, const char** text) {
    const PROTOCOL_SETTINGS& p = gRamPara.protocol;
    if (status) *status = p.preambleStatus;
    if (text) *text = p.preambleStatus ? p.preamble : nullptr;
    return p.preambleStatus;
}

uint8_t GetPostamble(uint8_t* status, const char** text) {
    const PROTOCOL_SETTINGS& p = gRamPara.protocol;
    if (status) *status = p.postambleStatus;
    if (text) *text = p.postambleStatus ? p.postamble : nullptr;
    return p.postambleStatus;
}

int TransmitMainBlock(int length, const uint8_t* data) {
    if (length <= 0 || !data || !bMainPortAllowed) return 0;
    // Preamble and postamble arrive as blocks of their own through SendDataOutPort, so they count
    // in the LRC too. The bytes are folded in whether or not the write succeeds.
    for (int i = 0; i < length; ++i) gPort[MAIN_PORT].bLrc ^= data[i];
    int n = WriteMainBlock(data, length);
    // The response timer starts only after the whole block is written; a short or failed write
    // leaves it alone.
    if (n == length && !bMainDataInProgress() && (bActiveProtocol == 4 || bActiveProtocol == 5) &&
        bActiveProtoPort == 0 && gHostTxServices.startResponseTimer)
        gHostTxServices.startResponseTimer();
    return n;
}

void TransmitByteMain(uint8_t byte) {
    if (bMainPortAllowed) WriteMainBlock(&byte, 1);
}

int TransmitRS422Block(int, const uint8_t*) { return 0; }
void TransmitByteRS422(uint8_t) {}
int TransmitAuxBlock(int, const uint8_t*) { return 0; }
void TransmitByteAux(uint8_t) {}
void Stuff422TX(uint8_t) {}
void StuffAuxTX(uint8_t) {}
void StuffAuxTXBuff(uint8_t) {}

void SendStringMainNoPipe(const char* text) {
    for (; text && *text && bMainTXFIFO_HasRoom(); ++text) WriteMainTX_FIFO(static_cast<uint8_t>(*text));
}

int TransmitUSBBlock(int length, const uint8_t* data, uint8_t kind) {
    if (length <= 0 || !data || !gHostTxServices.usbHidSendReport) return 0;
    return gHostTxServices.usbHidSendReport(length, data, kind);
}

int TransmitEthBlock(int length, const uint8_t* data, uint8_t port) {
    if (port == ETH_IP_PORT_1)
        return gHostTxServices.eipSend ? gHostTxServices.eipSend(port, data, length) : 0;
    return Eth_Send(port, data, length, 1);
}

int TransmitBlockPort(int length, const uint8_t* data, uint8_t port, uint8_t kind) {
    switch (port) {
    case MAIN_PORT:
    case BARCODE_PORT:
        return bMainPortAllowed ? TransmitMainBlock(length, data) : 0;
    case USB_PORT:
        return bUSBPortAllowed ? TransmitUSBBlock(length, data, kind) : 0;
    case ETH_SER_TCP_PORT_1:
    case ETH_SER_TCP_PORT_2:
    case ETH_IP_PORT_1:
    case ETH_UDP_PORT:
    case ETH_REST_PORT:
        return bEthPortAllowed ? TransmitEthBlock(length, data, port) : 0;
    case WEBSOCK_KCMD_PORT:
        return bWebSocketAllowed && gHostTxServices.wsKcmd ? gHostTxServices.wsKcmd(length, data, kind) : 0;
    case WEBSOCK_DATA_PORT:
        return bWebSocketAllowed && gHostTxServices.wsData ? gHostTxServices.wsData(length, data, kind) : 0;
    default:
        return 0;   // RS-422 and AUX have no transmitter on this board
    }
}

int SendDataOutPort(int length, const uint8_t* data, uint8_t port, uint8_t kind, uint8_t framing) {
    const char* text = nullptr;
    uint8_t status = 0;
    if ((framing & FRAME_PREAMBLE) && GetPreamble(&status, &text) && text && text[0])
        TransmitBlockPort(static_cast<int>(strnlen(text, 64)), reinterpret_cast<const uint8_t*>(text), port, kind);
    int result = TransmitBlockPort(length, data, port, kind);
    // The postamble's result replaces that of the data: 5 data bytes followed by a 2-byte
    // postamble return 2. Callers can go by the sign of the result, not by its size.
    if ((framing & FRAME_POSTAMBLE) && GetPostamble(&status, &text) && text && text[0])
        result = TransmitBlockPort(static_cast<int>(strnlen(text, 64)), reinterpret_cast<const uint8_t*>(text), port, kind);
    return result;
}

int SendDataAnyProtocol(int length, const uint8_t* data, uint8_t port, uint8_t kind, uint8_t framing) {
    // USB and the WebSocket command port bypass the polled protocol even when bActiveProtoPort
    // names them; the EtherNet/IP text channel bypasses the framing as well.
    if (port == USB_PORT || port == WEBSOCK_KCMD_PORT) return SendDataOutPort(length, data, port, kind, framing);
    if (port == ETH_IP_PORT_1) return TransmitEthBlock(length, data, port);
    // The AUX mirror needs bAuxPortAllowed, which this board never sets, and the AUX
    // sender is empty: there is no mirror step.
    const HOST_TX_SERVICES& s = gHostTxServices;
    // For the polled port the data is handed to the protocol and the framing is dropped. The
    // return value is the full length, even when the matching callback is not installed.
    if (s.pollingActive && s.pollingActive() && port == bActiveProtoPort) {
        if (kind == TX_KIND_REPLY) {
            if (s.postPollRequest) s.postPollRequest(length, data);
        } else if (s.queuePolledData) {
            s.queuePolledData(length, data);
        }
        // A raw block, such as the LRC byte from release, is queued without starting output.
        if (kind != TX_KIND_RAW && s.startPolledOutput) s.startPolledOutput();
        return length;
    }
    return SendDataOutPort(length, data, port, kind, framing);
}

int SendRequestData(int length, const uint8_t* data, uint8_t port, uint8_t framing) {
    return SendDataAnyProtocol(length, data, port, TX_KIND_REPLY, framing);
}

int SendSystemData(int length, const uint8_t* data) {
    constexpr uint8_t both = FRAME_PREAMBLE | FRAME_POSTAMBLE;
    int result = 0;
    if (bUSBPortAllowed) result = SendDataAnyProtocol(length, data, USB_PORT, TX_KIND_SYSTEM, both);
    if (bMainPortAllowed) {
        result = SendDataAnyProtocol(length, data, MAIN_PORT, TX_KIND_SYSTEM, both);
        // After the main port has had the message, RS-422 gets it as a raw block, which would be
        // queued without starting polled output again; alone, it gets the normal kind.
        if (b422PortAllowed) result = SendDataAnyProtocol(length, data, RS422_PORT, TX_KIND_RAW, both);
    } else if (b422PortAllowed) {
        result = SendDataAnyProtocol(length, data, RS422_PORT, TX_KIND_SYSTEM, both);
    }
    if (bWebSocketAllowed) result = SendDataAnyProtocol(length, data, WEBSOCK_KCMD_PORT, TX_KIND_SYSTEM, both);
    if (bEthPortAllowed) {
        SendDataAnyProtocol(length, data, ETH_SER_TCP_PORT_1, TX_KIND_SYSTEM, both);
        SendDataAnyProtocol(length, data, ETH_SER_TCP_PORT_2, TX_KIND_SYSTEM, both);
        // The text channel's message is bracketed like a reply, so that it reaches a
        // waiting class-0x68 request whole.
        bool held = TxPermissionHeld(ETH_IP_PORT_1);
        // A permission the task already holds is neither taken again, which would wait on its own
        // semaphore, nor released, which would end the caller's message early.
        if (!held) GetEthTxPermission(ETH_IP_PORT_1);
        result = SendDataAnyProtocol(length, data, ETH_IP_PORT_1, TX_KIND_SYSTEM, 0);
        if (!held) AllowEthTx(ETH_IP_PORT_1);
    }
    return result;
}

void SendReadData() {
    // This return comes before the release, so a caller that took the permission and formatted
    // nothing still holds it and must call AllowTx itself.
    if (FormatBufEmpty()) return;
    // The reader formats under the default port's permission and this call releases
    // it; a caller that did not take it gets it taken here, so the release balances.
    uint8_t port = ConvertToPort(0);
    if (!TxPermissionHeld(port)) GetTxPermission(port);
    SendSystemData(gFormatedDataLength, gbFormatedDataBuf);
    // Emptied while the permission is still held, so the next task to take it starts with an empty
    // buffer.
    gFormatedDataLength = 0;
    AllowTx(port);
}

void AddByteFormatBuf(uint8_t byte) {
    if (gFormatedDataLength >= FORMAT_BUF_SIZE) return;
    gbFormatedDataBuf[gFormatedDataLength++] = byte;
    if (gHostTxServices.reportAddByte) gHostTxServices.reportAddByte(byte);
}

void CopyToFormatBuf(const void* text, int length) {
    // The text goes in whole or not at all: with 64,990 bytes held, 10 more fit and 11 are
    // dropped. The sum is formed as int because 16 bits would wrap at 65,536.
    if (!text || length <= 0 || int(gFormatedDataLength) + length > FORMAT_BUF_SIZE) return;
    if (gHostTxServices.reportCopy) gHostTxServices.reportCopy(text, length);
    std::memcpy(gbFormatedDataBuf + gFormatedDataLength, text, static_cast<size_t>(length));
    gFormatedDataLength = static_cast<uint16_t>(gFormatedDataLength + length);
}

int FormatBufEmpty() { return gFormatedDataLength == 0 ? 1 : 0; }

void FlushComm() {
    long polls = 0;
    while (bMainDataInProgress())
        if (++polls % 10000 == 0) NeedKickDogTime();
}

void SendTestValue(const void* value, int type, uint8_t port) {
    char text[32];
    const uint8_t* b = static_cast<const uint8_t*>(value);
    uint16_t w;
    uint32_t l;
    // The last digit of the type is the value's size, 0 meaning a character. A byte 0xFE gives 254
    // as type 1, -2 as type 11 and fe as type 21. Words and longs are copied out first because
    // value need not be aligned.
    switch (type) {
    case 0: snprintf(text, sizeof text, "%c", *b); break;
    case 1: snprintf(text, sizeof text, "%d", *b); break;
    case 2: std::memcpy(&w, value, 2); snprintf(text, sizeof text, "%d", w); break;
    case 4:
    case 14: std::memcpy(&l, value, 4); snprintf(text, sizeof text, "0x%08x", l); break;
    case 11: snprintf(text, sizeof text, "%d", static_cast<int8_t>(*b)); break;
    case 12: std::memcpy(&w, value, 2); snprintf(text, sizeof text, "%d", static_cast<int16_t>(w)); break;
    case 21: snprintf(text, sizeof text, "%02x", *b); break;
    case 22: std::memcpy(&w, value, 2); snprintf(text, sizeof text, "%04x", w); break;
    default: snprintf(text, sizeof text, "-Unknown?-"); break;
    }
    sendText(text, port);
}

namespace {
void valueLine(const void* value, int type, int newline) {
    SendTestValue(value, type, MAIN_PORT);
    if (newline) sendText("\r\n", MAIN_PORT);
}
}  // namespace

void SendByteHexValue(const void* value, int newline) { valueLine(value, 21, newline); }
void SendWordHexValue(const void* value, int newline) { valueLine(value, 22, newline); }
void SendByteValue(const void* value, int newline) { valueLine(value, 1, newline); }
void SendWordValue(const void* value, int newline) { valueLine(value, 2, newline); }
// Type 4 prints hexadecimal where types 1 and 2 print decimal: 255 comes out as 0x000000ff.
void SendLongValue(const void* value, int newline) { valueLine(value, 4, newline); }

// Sends each byte as a separate two-digit block, 16 to a line with no spaces, and serves the
// watchdog at every 1000th byte. A null address prints the heading only. No permission is taken
// here, so the caller must hold the main port's.
void OutputHexRange(const char* title, const void* address, int length) {
    char line[64];
    sendText("------------------------", MAIN_PORT);
    if (title) sendText(title, MAIN_PORT);
    snprintf(line, sizeof line, "\r\nAddress = %p", address);
    sendText(line, MAIN_PORT);
    snprintf(line, sizeof line, "Length = %d", length);
    sendText(line, MAIN_PORT);
    const uint8_t* p = static_cast<const uint8_t*>(address);
    for (int i = 0; p && i < length; ++i) {
        if (i % 16 == 0) sendText("\r\n", MAIN_PORT);
        if (i % 1000 == 999) NeedKickDogTime();
        SendTestValue(p + i, 21, MAIN_PORT);
    }
}
