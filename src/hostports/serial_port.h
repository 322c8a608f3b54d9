// The board layer under the serial host ports. The main serial port is the tty device
// "/tyCo/0" (a pseudo-terminal, or a host tty with --serial) opened by the application
// port opener when the boot parameters give the port to the application (console
// setting bit 0). The receive task reads it byte by byte; RS-422 and AUX have no
// hardware on this board, and most line-control hooks are empty.
#pragma once

#include <cstdint>

extern int32_t MainUartTTY;    // console setting of the boot parameters
extern int32_t fdMainUart;     // the open main port, -1 until opened
extern uint8_t gbThisPortOption;

// K100 baud index to baud rate (8 and unknown indices: 115,200).
int BaudFromIndex(int index);
// The serial driver's options word for K100 parity, data bits and stop bits.
int HwOptionsFor(int parity, int dataBits, int stopBits);

// Opens (once) and configures the main port. -1 when it does not open; the stale
// descriptor when the port belongs to the console.
int Init_MainUart(int baudIndex, int parity, int dataBits, int stopBits, int xonXoff);
// One byte of the main port (blocks); 0 at once when nothing is open.
int GetMainRX();
void WriteMainTX_FIFO(uint8_t byte);
// Writes a block to the main port; the bytes written, or -1.
int WriteMainBlock(const uint8_t* data, int length);
int bIsMain232Available();
int bUSBAvailable();
void DecodePortOption();
int bGetOptionBits();
void DisconnectMainISR();
void ConnectMainISR();
int GetRS422RX();
// Opens the application's serial port, the one the hardware model and the console
// setting choose (gAppPortOpener: the UART "/tyCo/0" or the USB virtual serial port
// "/tyCo/1"); "/tyCo/0" while no chooser is installed. The descriptor or -1.
int sysAppPortOpen();
extern int (*gAppPortOpener)();

// Status queries without hardware on this board: all 0.
int bIs422Available();
int bIs422And232Available();
int bIsAuxAvailable();
int bMainDataInProgress();
int bMainTXFIFO_HasRoom();
int b485DataInProgress();
int b485TXFIFO_HasRoom();
int bAuxDataInProgress();
int bAuxTXFIFO_HasRoom();

// Line-control hooks that do nothing here; each returns its argument.
int TransmitterOn(int v);
int TransmitterOff(int v);
int bMainFLOWControl(int v);
int bRs422FLOWControl(int v);
int Init_422Uart(int v);
int WriteRS422TX_FIFO(int v);
