// The communication settings shadow: flags that the receive and transmit paths read
// instead of the settings record, derived from the settings and the hardware model.
// Recomputed at start-up and by each save and reset (CommRamShadow).
#pragma once

#include <cstdint>

extern uint8_t bMainPortAllowed;
extern uint8_t bUSBPortAllowed;
extern uint8_t b422PortAllowed;
extern uint8_t bAuxPortAllowed;
extern uint8_t bEthPortAllowed;
extern uint8_t bWebSocketAllowed;
extern uint8_t bUseRTS;
extern uint8_t bUsePtpLRC;
extern uint8_t bActiveProtocol;    // K140: 0 point-to-point, 2 with XON/XOFF, 4 ACK/NAK, 5 polling
extern uint8_t bActiveProtoPort;   // 0 main, 1 RS-422
extern uint8_t gEthHostPort;       // Ethernet port that serves as default host port

// The port that asked for the save or reset being run: the save answer goes there.
// 0xFF (none named, a save from the button or an input) answers the port being served.
extern uint8_t gbSaveAnswerPort;

// DecodePortOption, CommRamShadow, InitAllPortStruct and, when the main port is
// allowed, InitMainPort(1). Run once by the application start.
void InitCommParams();
void CommRamShadow();
// Empties "q_SrvRq" when it exists, consumes every pending "ev_com" bit, and clears
// the records of ports 0, 4, 5, 6, 7, 8, 10, 9 and 3.
void InitAllPortStruct();
// Clears one record; ports 0-10 only (others are ignored).
void InitPortStruct(uint8_t port);
// The same for a soft reset, keeping what the command task has not read yet (the ring,
// its indices and a frame being received): commands that hosts send while the reset
// holds the command processor are served once it is over.
void InitPortStructKeepRx(uint8_t port);
// Opens the main serial port (from K100 when useSettings, else 115,200 8N1) and, the
// first time it opens, creates "t_RxRS232". The descriptor, or -1 when it did not open.
int InitMainPort(int useSettings);
// Ends "t_RxRS232" (before the serial device under it goes away).
void exit_ReadMainUart();
int InitRs422Port(int useSettings);
void InitAuxPort();
int SetupCommIOPorts();
void MainISROn();
void RS422ISROn();
void AuxISROn();
// 0: the default host port; 1 AUX, 2 USB, 3 TCP 1, 4 TCP 2, 5 WebSocket; else 255.
uint8_t ConvertToPort(uint8_t type);

// The settings queue the query server owns; InitAllPortStruct empties it when created.
struct NU_QUEUE_OBJ;
extern NU_QUEUE_OBJ que_ServReq;
