// The YMODEM engine: receives a batch of files packet by packet and writes them
// through the virtual files of ymodem_files.h, or sends one file (the image) to the
// host. It runs on its caller's task (the process task, through file_transfer.h) and
// reads incoming bytes from the byte pipe "p_YModem" that the port receivers fill
// while the transfer port is in binary mode; it transmits straight to the transfer
// port. Progress shows on the five status LEDs.
//
// Framing: 128-byte (SOH) and 1,024-byte (STX) packets with CRC-16 (polynomial
// 0x1021, initial 0, high byte first), packet zero carrying "name\0length", an empty
// packet zero ending the batch. The receiver takes each packet's size from its header
// byte, so a sender may mix sizes; a named packet zero without a length is received
// like any file (up to the virtual file's maximum). A write that fails (a full card)
// cancels the transfer with five CAN bytes and is reported on the console.
//
// One transfer at a time: the engine's state and its two buffers are static, and no
// memory is allocated while a transfer runs.
#pragma once

#include <cstdint>

#include "runtime/pipes.h"

constexpr uint8_t YM_SOH = 0x01;
constexpr uint8_t YM_STX = 0x02;
constexpr uint8_t YM_EOT = 0x04;
constexpr uint8_t YM_ACK = 0x06;
constexpr uint8_t YM_NAK = 0x15;
constexpr uint8_t YM_CAN = 0x18;
constexpr uint8_t YM_C = 0x43;
constexpr uint8_t YM_SUB = 0x1A;

constexpr int YM_NAME_SIZE = 64;   // file names: at most 63 characters and the zero

// "p_YModem": 2,000 one-byte messages, created with the command system.
extern NU_PIPE_OBJ pipe_Ymodem;

// ---- transfers ---------------------------------------------------------------------
// Receives a batch; every file goes to `target` when given (not null, not empty),
// otherwise to the name of its packet zero. 1 when the batch ended with an empty
// packet zero, 0 on any failure (the host has been sent NAK, or CAN when the engine
// cancelled).
int CYModem_YModemRecv(const char* target);
// Sends that one file as a batch of one, announced under the name after its last "/".
// 1 when the receiver acknowledged the closing empty packet zero, 0 otherwise.
int CYModem_YModemSend(const char* name);

// ---- engine steps -------------------------------------------------------------------
// Results of CYModem_ReceivePacket.
enum : int {
    YM_PKT_OK = 0,
    YM_PKT_TIMEOUT = 2,
    YM_PKT_CANCELLED = 3,
    YM_PKT_DAMAGED = 4,
    YM_PKT_WRONG_NUMBER = 5,
    YM_PKT_EOT = 6,           // an EOT came where a packet header was expected
};

int CYModem_Init();                  // flush, packet number 1, counters 0, binary reception on; 1
void CYModem_Cleanup();              // binary reception off
void CYModem_Startup();              // clears the state and the byte queue
int CYModem_TransferInProgress();
int CYModem_ClearQueue();            // 1
void CYModem_SendCancel();           // five CAN
struct YM_PACKET;
void CYModem_SendPacket(YM_PACKET* packet);
int CYModem_WaitForStartSequence();  // 1 with the packet size chosen, 0 on CAN or time-out
int CYModem_TransmitPacketZero(YM_PACKET* packet);
// Collects one packet: the header byte decides its size (SOH 128, STX 1,024). A time-out
// ends with 3 when the last byte was CAN, else 2; EOT in place of a header gives 6.
int CYModem_ReceivePacket(YM_PACKET* packet, uint8_t expected);
void CYModem_UpdatePosition();       // alternates the LED pattern once per data packet
void CYModem_Shutdown();
void CYModem_DebugOutput();

// ---- packets -------------------------------------------------------------------------
struct YM_PACKET {
    uint8_t valid;          // 1 after a successful build or verification
    uint16_t received;      // bytes collected
    uint16_t length;        // data length + 5: 133 or 1,029
    uint8_t* buffer;        // the engine's one static 1,029-byte packet buffer
};

void CYPacket_Startup(YM_PACKET* p);
void CYPacket_Shutdown(YM_PACKET* p);
void CYPacket_SetDataLength(YM_PACKET* p, uint16_t bytes);
uint16_t CYPacket_GetDataLength(const YM_PACKET* p);
uint8_t* CYPacket_GetPacket(YM_PACKET* p);
uint16_t CYPacket_GetPacketLength(const YM_PACKET* p);
uint8_t* CYPacket_GetData(YM_PACKET* p);     // null without length or buffer
void CYPacket_ClearData(YM_PACKET* p);
uint16_t CYPacket_AddBytes(YM_PACKET* p, const uint8_t* bytes, uint16_t count);   // bytes taken
uint16_t CYPacket_GetBytesRemaining(const YM_PACKET* p);
int CYPacket_BuildPacket(YM_PACKET* p, uint8_t number, const uint8_t* data);      // 1, or 0 for a bad length
int CYPacket_BuildPacketZero(YM_PACKET* p, const char* name, uint32_t length);
int CYPacket_Verify(YM_PACKET* p);
int CYPacket_WasCancelled(const YM_PACKET* p);
int CYPacket_GetNumber(const YM_PACKET* p, uint8_t* out);                         // 1 when valid
// Empty text for an empty name; 0 for a name longer than 64 characters (out unchanged);
// otherwise at most room - 1 characters. 1.
int CYPacket_GetFileName(const YM_PACKET* p, char* out, int room);
// The decimal length after the name's zero byte. 1 when a length is given (it may be
// 0), 0 when the name is empty, the packet is not packet zero or no digits follow.
int CYPacket_GetFileLength(const YM_PACKET* p, uint32_t* out);

// ---- byte queue --------------------------------------------------------------------
// Appends one byte to "p_YModem" (the port receivers, for each byte of a port in binary
// mode). 1.
int CYQueue_AddByteToQueue(uint8_t byte);
// One byte within timeoutMs, waiting on the pipe itself. With peek the byte is kept as
// the look-ahead (and a kept one is returned again at once); without, a kept byte is
// consumed first. 1 with the byte, 0 on time-out.
int CYQueue_GetByteFromQueue(uint8_t* out, int peek, int timeoutMs);
void CYQueue_InitQueue();
void CYQueue_ClearQueue();
void CYQueue_GetQueueSize(uint32_t* out);

// ---- the file being transferred ------------------------------------------------------
constexpr uint32_t YM_LENGTH_UNKNOWN = 0xFFFFFFFFu;   // packet zero named no length

void CYFile_Init();
// Announced length (YM_LENGTH_UNKNOWN when none): 1 when the virtual file took it.
int CYFile_OpenToWrite(const char* name, uint32_t length);
int CYFile_OpenToRead(const char* name);
// Writes at most length - position bytes. The count stored, or -1 when the store
// failed (the position then stays).
int CYFile_Write(const uint8_t* data, uint32_t count);
int CYFile_Read(uint8_t* data, uint32_t count);
uint32_t CYFile_GetLength();
uint32_t CYFile_GetPosition();
void CYFile_SetFileName(const char* name);
void CYFile_GetFileName(char* out);   // YM_NAME_SIZE bytes
// 1, or 0 when the virtual file reported a failed close.
int CYFile_Close();
void CYFile_DumpFile();
