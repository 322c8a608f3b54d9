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

// Line-control hooks. This board has no RS-422 transceiver, no AUX port, no CTS or
// RTS lines and no UART interrupt of its own (the receive task reads the tty), so each
// does nothing and returns its argument. The port layer calls TransmitterOff,
// bMainFLOWControl, bRs422FLOWControl and Init_422Uart.
int SerialPortsPins(int v);
int TransmitterOn(int v);
int TransmitterOff(int v);
int Rs422RxOn(int v);
int Rs422RxOff(int v);
int Intern422CTSOn(int v);
int No422CTS(int v);
int TurnOff232Chip(int v);
int TurnOn232Chip(int v);
int TurnOff232RX(int v);
int TurnOn232RX(int v);
int Extern232CTSOn(int v);
int Intern232CTSOn(int v);
int No232CTS(int v);
int Ext232CTSEdge(int v);
int UseRTSLine(int v);
int UnUseRTSLine(int v);
int RTS_NoData(int v);
int RTS_SendData(int v);
int AuxDisable(int v);
int bMainFLOWControl(int v);
int bRs422FLOWControl(int v);
int WriteMainTX_FIFO_TEST(int v);
int TurnOn_MAIN_RX_ISR(int v);
int TurnOff_MAIN_RX_ISR(int v);
int TurnOn_MAIN_TX_ISR(int v);
int TurnOff_MAIN_TX_ISR(int v);
int RehabTX(int v);
int TurnOn_MAIN_RX_TIME(int v);
int TurnOff_MAIN_RX_TIME(int v);
int Init_422Uart(int v);
int WriteRS422TX_FIFO(int v);

// Forwarders of this layer to the WebSocket senders (Tx_WSData, Tx_WSKcmd), as the
// channels install them; 0 while there is no channel. Nothing calls them.
int Tx_WebSocket_DATA_Block(int length, const uint8_t* data, uint8_t kind);
int Tx_WebSocket_KCMD_Block(int length, const uint8_t* data, uint8_t kind);
