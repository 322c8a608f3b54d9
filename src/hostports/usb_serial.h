// The USB virtual serial port (CDC ACM) and its serial channel "/tyCo/1".
//
// The function registers with the USB stack; its serial channel sits under the tty
// layer, so the system opens "/tyCo/1" like any serial device (on hardware model 1 it
// is the main host port). Output goes out through the transmit task "tUsbSerTx1": it
// takes up to 8 KB from the tty at a time and sends it in transfers of 64 bytes (512
// on full-speed-capable application ports, 4,096 as the console). While the
// application has not started or the host cannot take data (not configured,
// suspended), output waits in an 8 KB holding buffer, oldest first, and whatever does
// not fit there is lost, as on a serial line nobody listens to. A host that stops
// taking data in the middle of a transfer holds the sender for at most
// USB_SER_TX_WAIT_TICKS; the bytes not sent then go back to the holding buffer.
// Received bulk-OUT data goes byte by byte to the tty.
#pragma once

#include <cstdint>

#include <sioLib.h>

#include <usb/usb_tgt.h>

extern int usbTgtSerMaxCount;
extern const char* usbTgtSerFuncName;
extern const char* usbTgtSerTargetName;
extern int usbTgtSerTargetUnit;
extern int usbTgtSerConfigNum;
extern int usbTgtSerDefualtBaudrate;
extern int usbTgtSerTxPriority;
extern int usbTgtSerDummyBfrSize;
extern int usbTgtSerDummyBufferEnable;
extern int usbTgtSerRedirectMsgEnable;
extern int usbTgtSerSysConNum;
extern int gAppInited;
extern USB_TARG_PIPE g_AcmPipeHandle[3];   // interrupt IN, bulk IN, bulk OUT

constexpr int USB_SER_TX_WAIT_TICKS = 2000;   // longest wait for the host to take one transfer

// One channel of the virtual serial port, as the tty layer sees it.
struct USBTGT_SER_CHAN {
    SIO_CHAN sio;
    int channel;                  // the last digit of the device name
    int ttyChannel;
    int portState;                // 2 active, 0 suspended
    int baudRate;
    int hwOptions;
    int mode;                     // SIO_MODE_INT or SIO_MODE_POLL
    STATUS (*getTxChar)(void*, ...);
    void* getTxArg;
    STATUS (*putRcvChar)(void*, ...);
    void* putRcvArg;
    int txTaskId;
    int closing;
    uint8_t* holding;             // usbTgtSerDummyBfrSize bytes
    int holdingCount;
    struct usbTgtSerFunc* func;   // the function instance it belongs to
};

extern SIO_DRV_FUNCS usbTgtSerSioDrvFuncs;

// Creates `count` function instances and registers them, then the serial devices
// "/tyCo/1"...; calls ptr_usbTgtSerInit_Completed. 0, or -1 after removing all.
int usbTgtSerInit(int count);
// Unregisters and frees the instances and removes their tty devices. 0.
int usbTgtSerUnInit(int count);
// The channel of a "/tyCo/N" device (created on first call). Null for a bad name.
USBTGT_SER_CHAN* usbTgtSerInstInit(const char* device);
int usbTgtSerInstInit2(const char* device);
int usbTgtSerInstConnect(const char* device);
SIO_CHAN* usbTgtSerSioChanGet(int channel);
int usbTgtSerSioChanConnect(int channel);

int usbTgtSerIoctl(SIO_CHAN* chan, int request, void* arg);
int usbTgtSerTxStartup(SIO_CHAN* chan);
int usbTgtSerCallbackInstall(SIO_CHAN* chan, int type, STATUS (*callback)(void*, ...), void* arg);
int usbTgtSerPollOutput(SIO_CHAN* chan, char c);
int usbTgtSerPollInput(SIO_CHAN* chan, char* c);

void usbTgtSerSetAppInited(int flag);
// Makes "/tyCo/1" (115,200 baud, terminal options) the global standard input, output
// and error. Its descriptor, or -1 when it does not open.
int usbTgtSerGlobalStdSet();
int usbTgtSer_GenericShellInit();
int usbTgtSerShow(int index);
int usbTgtSerShowDetail(int index);
int usbTgtSerTest(const char* device);
