// Host ports and their receive path. Every host connection is a numbered port; ports
// 0-10 have a receive record in gPort with a 65,000-byte ring that its receiver fills
// and the command task "t_CmdPr" empties. A ring has one writer (the receiver's task)
// and one reader (the command task); the 16-bit indices are written whole, so no lock
// guards them. A receiver sets the port's bit in "ev_com" when ">" closes a frame.
#pragma once

#include <cstdint>

#include "runtime/event_flags.h"

enum HOST_PORT : uint8_t {
    MAIN_PORT = 0,
    RS422_PORT = 1,
    AUX_PORT = 2,
    USB_PORT = 3,
    ETH_SER_TCP_PORT_1 = 4,
    ETH_SER_TCP_PORT_2 = 5,
    ETH_IP_PORT_1 = 6,
    ETH_UDP_PORT = 7,
    ETH_REST_PORT = 8,
    WEBSOCK_KCMD_PORT = 9,
    BARCODE_PORT = 10,
    NUM_PORTS = 11,
    WEBSOCK_DATA_PORT = 12,
    WEBIMAGE_PORT = 13,
    PAST_KNOWN_PORT_INDEX = 14,
};

constexpr uint16_t RX_RING_SIZE = 65000;
constexpr uint8_t CMD_START = '<';
constexpr uint8_t CMD_END = '>';
constexpr uint8_t XON_CHAR = 0x11;
constexpr uint8_t XOFF_CHAR = 0x13;

struct PORT_STRUCT {
    uint16_t wReadIndex;      // next byte the command task reads
    uint16_t wWriteIndex;     // next slot the receiver writes
    uint8_t spare1;
    uint8_t abRing[RX_RING_SIZE];
    uint8_t spare2;
    uint8_t bInFrame;         // 1 after "<", 0 after ">"
    uint8_t bErrorState;      // command error state of the port
    uint8_t bBinaryMode;      // a binary file transfer owns the port
    uint8_t bLrc;             // XOR of the bytes sent since the permission was taken
    uint8_t bXoffReceived;
    uint8_t bDiscoveryState;  // UDP discovery filter: 0 idle, 1 prefix, 2 collecting, 3 discard
};

extern PORT_STRUCT gPort[NUM_PORTS];
extern const char* const DebugPortNameString[PAST_KNOWN_PORT_INDEX + 1];

// Reader status byte (0x01 last command failed, 0x02 accepted, 0x04 receive error,
// 0x10 receive-ring overflow, 0x20 read cycle running).
extern volatile uint8_t gbStatusByte;
constexpr uint8_t STATUS_CMD_FAILED = 0x01;
constexpr uint8_t STATUS_CMD_OK = 0x02;
constexpr uint8_t STATUS_RX_ERROR = 0x04;
constexpr uint8_t STATUS_RX_OVERFLOW = 0x10;
constexpr uint8_t STATUS_READ_CYCLE = 0x20;
// Both under the interrupt lock: interrupt-level and task code change the byte.
void SetStatusBit(uint8_t bits);
void ClearStatusBit(uint8_t bits);

// "ev_com": one bit per port, set when a frame closes there.
extern NU_EVENT_GROUP_OBJ Event_CmdRec;
constexpr UNSIGNED EVCOM_MAIN = 0x1;
constexpr UNSIGNED EVCOM_RS422 = 0x2;
constexpr UNSIGNED EVCOM_AUX = 0x4;
constexpr UNSIGNED EVCOM_USB = 0x8;
constexpr UNSIGNED EVCOM_BARCODE = 0x10;
constexpr UNSIGNED EVCOM_TCP1 = 0x20;
constexpr UNSIGNED EVCOM_UDP = 0x40;
constexpr UNSIGNED EVCOM_EIP = 0x80;
constexpr UNSIGNED EVCOM_TCP2 = 0x100;
constexpr UNSIGNED EVCOM_REST = 0x200;
constexpr UNSIGNED EVCOM_WEBSOCK = 0x400;
constexpr UNSIGNED EVCOM_ALL = 0x7FF;
// The port's bit, 0 for a port without one.
UNSIGNED EvComBitForPort(uint8_t port);

// The ring's fill: bytes between read and write index.
uint16_t RxRingCount(const PORT_STRUCT& p);
// Drops what the port received and the command task has not taken yet (a client that
// went away: its commands must not be answered to the next one).
void FlushRxRing(uint8_t port);

// Appends one byte to the port's ring: 1 stored; 0 on overflow (status bit 0x10, a
// line in the boot log, the byte dropped) or for a port without a record.
int StuffRxBuf(uint8_t byte, uint8_t port);

// Receivers, one per kind of port.
void MainRX();                                   // one byte of the main serial port (blocks)
void RS422RX();
void USBRx(uint8_t byte);                        // port 3
void WebSocketRX(uint8_t byte);                  // port 9
void BarcodeRx(uint8_t byte);                    // port 10
void EthRxAppData(uint8_t port, const uint8_t* data, int length);   // ports 4-7
void EthRestCommandRx(const uint8_t* data, int length);             // port 8
void AuxRX();
void AuxRXError();
void MainRXError(int flag);
void RS422RXError(int flag);
void WebSocketError(int flag);

// The discovery prefixes the UDP port keeps.
extern const char g_op19[];    // "<op,19,"
extern const char g_op019[];   // "<op,019"

// Services of the reader engine and the line protocol used by the receivers; each is
// null until its owner installs it, and a null service is not offered the byte.
struct HOST_RX_SERVICES {
    int (*undelimitedSerialTriggerMode)() = nullptr;   // UndelimitedSerialTriggerMode
    int (*serialCharTrigger)(uint8_t c) = nullptr;     // SerialChar_Trigger
    int (*pollingActive)() = nullptr;                  // the polled protocol runs
    void (*pollingProtocol)(uint8_t c) = nullptr;      // PollingProtocol
    int (*binaryArmed)() = nullptr;                    // gBinaryData mode is 2 (YMODEM armed)
    void (*binaryByte)(uint8_t c) = nullptr;           // CYQueue_AddByteToQueue
};
extern HOST_RX_SERVICES gHostRxServices;

// The port whose command the command task is serving (the reply port of port 255).
extern uint8_t gbCurPortIndex;

// The door of the host ports during the start. The application start closes it before
// it starts the port tasks, and the reader opens it once it can take every command
// (the decoding engine loaded, or known to be absent). While it is closed the port
// tasks do not read their lines and sockets: what hosts send waits there and is taken
// in order afterwards, so no command is run against a reader that is half started and
// nothing is thrown away when the command path starts. Open unless closed.
void HostCommandsHold();
void HostCommandsOpen();
// Blocks the calling task while the door is closed.
void HostCommandsWait();
bool HostCommandsHeld();
