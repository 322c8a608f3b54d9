/*
 * Runs the main serial line through VxWorks I/O calls and gives fixed answers for the other serial
 * functions. Init_MainUart opens and configures the line; the descriptor it leaves in fdMainUart
 * is shared by the reader and the writers and is -1 until an open succeeds. Bit 0 of MainUartTTY,
 * refreshed from the boot parameters, tells whether the line may be used by the host port. The
 * WebSocket senders at the end forward to hooks in gHostTxServices.
 */
#include "hostports/serial_port.h"

#include <fcntl.h>
#include <ioLib.h>
#include <sioLib.h>
#include <taskLib.h>
#include <unistd.h>

#include "hostports/transmit.h"
#include "settings/boot_params.h"

int32_t MainUartTTY;
int32_t fdMainUart = -1;
uint8_t gbThisPortOption;

namespace {
constexpr int kBaud[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Goes through a local because the call fills a single byte while MainUartTTY is 32 bits wide.
void refreshTTY() {
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    MainUartTTY = tty;
}
}  // namespace

int BaudFromIndex(int index) {
    // An index outside the table falls back to 115200, the same rate as index 8.
    if (index < 0 || index > 9) return 115200;
    return kBaud[index];
}

// Data bits 0 means 7 and anything else 8; stop bits 1 means two and anything else one; parity 1
// is even, 2 is odd, others none. So (2, 0, 1) gives 7 data bits, odd parity and two stop bits.
// CLOCAL makes the driver ignore the modem control lines.
int HwOptionsFor(int parity, int dataBits, int stopBits) {
    int o = CREAD | CLOCAL;
    o |= dataBits == 0 ? CS7 : CS8;
    if (stopBits == 1) o |= STOPB;
    if (parity == 1) o |= PARENB;
    else if (parity == 2) o |= PARENB | PARODD;
    return o;
}

int (*gAppPortOpener)() = nullptr;

// An installed opener replaces the default device, and its result is used as the descriptor.
int sysAppPortOpen() { return gAppPortOpener ? gAppPortOpener() : open("/tyCo/0", O_RDWR, 0); }

int Init_MainUart(int baudIndex, int parity, int dataBits, int stopBits, int xonXoff) {
    refreshTTY();
    // With bit 0 clear the line is left untouched and the current descriptor is returned, which is
    // -1 if it was not opened before.
    if (!(MainUartTTY & 1)) return fdMainUart;
    // An open line is kept and merely reconfigured, so a reader blocked on this descriptor does
    // not lose it when settings change.
    if (fdMainUart < 0) {
        fdMainUart = sysAppPortOpen();
        if (fdMainUart < 0) return -1;
    }
    ioctl(fdMainUart, SIO_BAUD_SET, BaudFromIndex(baudIndex));
    ioctl(fdMainUart, SIO_HW_OPTS_SET, HwOptionsFor(parity, dataBits, stopBits));
    ioctl(fdMainUart, SIO_MODE_SET, SIO_MODE_INT);
    ioctl(fdMainUart, FIOSETOPTIONS, xonXoff == 1 ? OPT_TANDEM : OPT_RAW);
    // Flushed after the new options are in force, which drops bytes that arrived under the old
    // rate or format.
    ioctl(fdMainUart, FIOFLUSH, 0);
    return fdMainUart;
}

// Returns 0 for a closed line, a failed read and a received zero byte alike, so the caller cannot
// tell them apart.
int GetMainRX() {
    if (fdMainUart < 0) return 0;
    uint8_t c = 0;
    if (read(fdMainUart, &c, 1) != 1) {
        // A line that cannot be read (closed under us) must not spin the CPU at
        // priority 4.
        taskDelay(1);
        return 0;
    }
    return c;
}

void WriteMainTX_FIFO(uint8_t byte) {
    // A failed write is dropped without notice; the cast and negation merely quiet the unused
    // result warning.
    if ((MainUartTTY & 1) && fdMainUart >= 0) (void)!write(fdMainUart, &byte, 1);
}

// May return fewer bytes than asked for, as write does, so the caller has to compare the result
// with length.
int WriteMainBlock(const uint8_t* data, int length) {
    if (fdMainUart < 0) return -1;
    return static_cast<int>(write(fdMainUart, data, static_cast<size_t>(length)));
}

// Reads the boot parameter again on each call, so CommRamShadow works with the current value.
int bIsMain232Available() {
    refreshTTY();
    return MainUartTTY & 1;
}

// Model 3 is the one without USB, and so the one for which CommRamShadow goes on to the RS-232 and
// LRC checks.
int bUSBAvailable() { return BPM_GetDevCapsHWModel() == 3 ? 0 : 1; }

void DecodePortOption() { gbThisPortOption = 2; }
int bGetOptionBits() { return 4; }
void DisconnectMainISR() {}
void ConnectMainISR() {}
int GetRS422RX() { return 0xFF; }

int bIs422Available() { return 0; }
int bIs422And232Available() { return 0; }
int bIsAuxAvailable() { return 0; }
int bMainDataInProgress() { return 0; }
int bMainTXFIFO_HasRoom() { return 0; }
int b485DataInProgress() { return 0; }
int b485TXFIFO_HasRoom() { return 0; }
int bAuxDataInProgress() { return 0; }
int bAuxTXFIFO_HasRoom() { return 0; }

// From here to WriteRS422TX_FIFO each function returns its argument and does nothing else.
// TransmitterOff(0) in InitPortStruct therefore has no effect, and InitRs422Port returns 0.
int SerialPortsPins(int v) { return v; }
int TransmitterOn(int v) { return v; }
int TransmitterOff(int v) { return v; }
int Rs422RxOn(int v) { return v; }
int Rs422RxOff(int v) { return v; }
int Intern422CTSOn(int v) { return v; }
int No422CTS(int v) { return v; }
int TurnOff232Chip(int v) { return v; }
int TurnOn232Chip(int v) { return v; }
int TurnOff232RX(int v) { return v; }
int TurnOn232RX(int v) { return v; }
int Extern232CTSOn(int v) { return v; }
int Intern232CTSOn(int v) { return v; }
int No232CTS(int v) { return v; }
int Ext232CTSEdge(int v) { return v; }
int UseRTSLine(int v) { return v; }
int UnUseRTSLine(int v) { return v; }
int RTS_NoData(int v) { return v; }
int RTS_SendData(int v) { return v; }
int AuxDisable(int v) { return v; }
int bMainFLOWControl(int v) { return v; }
int bRs422FLOWControl(int v) { return v; }
int WriteMainTX_FIFO_TEST(int v) { return v; }
int TurnOn_MAIN_RX_ISR(int v) { return v; }
int TurnOff_MAIN_RX_ISR(int v) { return v; }
int TurnOn_MAIN_TX_ISR(int v) { return v; }
int TurnOff_MAIN_TX_ISR(int v) { return v; }
int RehabTX(int v) { return v; }
int TurnOn_MAIN_RX_TIME(int v) { return v; }
int TurnOff_MAIN_RX_TIME(int v) { return v; }
int Init_422Uart(int v) { return v; }
int WriteRS422TX_FIFO(int v) { return v; }

// Without an installed hook nothing is sent and the result is 0, so callers may run before the
// WebSocket side has registered.
int Tx_WebSocket_DATA_Block(int length, const uint8_t* data, uint8_t kind) {
    return gHostTxServices.wsData ? gHostTxServices.wsData(length, data, kind) : 0;
}
int Tx_WebSocket_KCMD_Block(int length, const uint8_t* data, uint8_t kind) {
    return gHostTxServices.wsKcmd ? gHostTxServices.wsKcmd(length, data, kind) : 0;
}
