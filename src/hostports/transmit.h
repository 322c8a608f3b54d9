// The transmit path. Every transmission to a host lies between GetTxPermission and
// AllowTx of its port: the permission serialises senders per port, and the sender
// holds it while it formats into the shared output buffer (which has no lock of its
// own). A release without a take is ignored, so a port's permission never counts
// above one. Framing: bit 0 preamble (K141), bit 1 postamble (K142).
#pragma once

#include <cstdint>

#include "runtime/nucleus.h"

constexpr uint16_t FORMAT_BUF_SIZE = 65000;
extern uint8_t gbFormatedDataBuf[FORMAT_BUF_SIZE];
extern uint16_t gFormatedDataLength;

// Transmission kinds.
constexpr uint8_t TX_KIND_SYSTEM = 0;
constexpr uint8_t TX_KIND_REPLY = 1;
constexpr uint8_t TX_KIND_RAW = 2;
constexpr uint8_t TX_KIND_REPORT = 3;
// Framing bits.
constexpr uint8_t FRAME_PREAMBLE = 1;
constexpr uint8_t FRAME_POSTAMBLE = 2;

// The transmit permissions ("s_MnPt" and "semWEBK" come with the command system,
// "s_TCPSer1", "s_TCPSer2", "s_UDP1" with the Ethernet ports, "s_EIPSer1" with the
// EtherNet/IP application).
extern NU_SEMAPHORE_OBJ sem_MainUartAccess;
extern NU_SEMAPHORE_OBJ sem_WebKCMDTxAccess;
extern NU_SEMAPHORE_OBJ sem_SerTCP1;
extern NU_SEMAPHORE_OBJ sem_SerTCP2;
extern NU_SEMAPHORE_OBJ sem_UDP1;
extern NU_SEMAPHORE_OBJ sem_EIPSer1;

// Takes (waiting without limit) and releases a port's permission; port 10 acts for the
// default host port. Ports without an object return at once.
void GetTxPermission(uint8_t port);
void AllowTx(uint8_t port);
void GetMainTxPermission();
void AllowMainTx();
void Get422TxPermission();
void Allow422Tx();
void GetUSBTxPermission();
void AllowUSBTx();
void GetAuxTxPermission();
void AllowAuxTx();
void GetWebKCMDTxPermission();
void AllowWebKCMDTx();
void GetEthTxPermission(uint8_t port);
void AllowEthTx(uint8_t port);
// 1 while the calling task holds the port's permission.
int TxPermissionHeld(uint8_t port);

// A reply to one port (kind 1). The result of the last block sent (0 when nothing left).
int SendRequestData(int length, const uint8_t* data, uint8_t port, uint8_t framing);
// Broadcast to every enabled port: USB, main (and RS-422), WebSocket command, then
// TCP 1, TCP 2 and the EtherNet/IP text channel. The result of the last step.
int SendSystemData(int length, const uint8_t* data);
// Broadcasts the output buffer, empties it and releases the default host port's
// permission (appending the LRC). Takes that permission first unless the caller holds
// it. Nothing when the buffer is empty.
void SendReadData();
int SendDataAnyProtocol(int length, const uint8_t* data, uint8_t port, uint8_t kind, uint8_t framing);
int SendDataOutPort(int length, const uint8_t* data, uint8_t port, uint8_t kind, uint8_t framing);
// One block to a port's device: the length sent, or 0 when the port is disabled or has
// no device, or the device sender's negative result.
int TransmitBlockPort(int length, const uint8_t* data, uint8_t port, uint8_t kind);
int TransmitMainBlock(int length, const uint8_t* data);
void TransmitByteMain(uint8_t byte);
int TransmitUSBBlock(int length, const uint8_t* data, uint8_t kind);
int TransmitEthBlock(int length, const uint8_t* data, uint8_t port);
// The RS-422 and AUX senders: those ports have no hardware on this board, so nothing
// is sent; the block forms return 0.
int TransmitRS422Block(int length, const uint8_t* data);
void TransmitByteRS422(uint8_t byte);
int TransmitAuxBlock(int length, const uint8_t* data);
void TransmitByteAux(uint8_t byte);
void Stuff422TX(uint8_t byte);
void StuffAuxTX(uint8_t byte);
// Queues a byte for the AUX transmit pipe while bAuxPortAllowed is set; no AUX pipe
// exists on this board, so nothing is queued.
void StuffAuxTXBuff(uint8_t byte);
// Writes the text byte by byte, bypassing the transmit path, while the main transmit
// FIFO reports room; this board's never does, so nothing is written.
void SendStringMainNoPipe(const char* text);

// K141 and K142: the status byte and, when enabled, the text.
uint8_t GetPreamble(uint8_t* status, const char** text);
uint8_t GetPostamble(uint8_t* status, const char** text);

void AddByteFormatBuf(uint8_t byte);
void CopyToFormatBuf(const void* text, int length);
int FormatBufEmpty();
void FlushComm();

// Test-output helpers (framing 0).
void SendTestValue(const void* value, int type, uint8_t port);
void SendByteHexValue(const void* value, int newline);
void SendWordHexValue(const void* value, int newline);
void SendByteValue(const void* value, int newline);
void SendWordValue(const void* value, int newline);
void SendLongValue(const void* value, int newline);
void OutputHexRange(const char* title, const void* address, int length);

// Device senders of other subsystems, installed by their owners; null: the port has
// no device and swallows nothing (TransmitBlockPort returns 0).
struct HOST_TX_SERVICES {
    int (*usbHidSendReport)(int length, const uint8_t* data, uint8_t kind) = nullptr;  // Tx_usbHid_SendReport
    int (*wsKcmd)(int length, const uint8_t* data, uint8_t kind) = nullptr;            // Tx_WSKcmd
    int (*wsData)(int length, const uint8_t* data, uint8_t kind) = nullptr;            // Tx_WSData
    int (*eipSend)(uint8_t port, const uint8_t* data, int length) = nullptr;           // EIPSend
    void (*eipBeginMsg)() = nullptr;
    void (*eipEndMsg)() = nullptr;
    // Field-bus decode-report copies of the output buffer (AddByteFormatBuf and
    // CopyToFormatBuf feed them).
    void (*reportAddByte)(uint8_t byte) = nullptr;
    void (*reportCopy)(const void* text, int length) = nullptr;
    // The polled protocol on the line-protocol port: null while it does not exist.
    int (*pollingActive)() = nullptr;
    void (*postPollRequest)(int length, const uint8_t* data) = nullptr;
    void (*queuePolledData)(int length, const uint8_t* data) = nullptr;
    void (*startResponseTimer)() = nullptr;
    // After a block was queued: starts sending unless the protocol is busy or waits
    // for its host (at once in ACK/NAK mode; in polling mode only when polled).
    void (*startPolledOutput)() = nullptr;
};
extern HOST_TX_SERVICES gHostTxServices;
