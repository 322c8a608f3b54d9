// The USB keyboard wedge: a boot keyboard that types read results into the host with
// the loaded keyboard layout (or the built-in US layout when none is loaded),
// characters the layout cannot reach directly as Alt with keypad digits.
//
// Typing works from the host's bus reset until the device is detached or
// unconfigured, and pauses while the bus is suspended (it works again after the
// resume). Each report waits until the host has taken the previous one, at most
// USB_KBD_TX_WAIT_TICKS; a host that takes none then (stopped polling) ends the text,
// as does a suspend or a detach.
#pragma once

#include <cstdint>

#include <semLib.h>

constexpr int USB_KBD_TX_WAIT_TICKS = 2000;
constexpr int USB_KBD_MAX_TEXT = 1024;

extern const uint8_t pUSKeyMapTableOriginal[58];
extern const uint8_t pUSKeyMapTableShift[58];
extern const uint8_t usbTgtKbdReportDescriptor[63];
extern SEM_ID gUsbTgtKbdListSem;
extern SEM_ID USBTxSem;
extern int gUsbTgtKbdInited;
extern uint16_t uMngmtCode;
extern uint8_t gUsbTgtKbdLedState;
extern int iSendingReport;

struct usbTgtKbdInst;

struct USR_USBTGT_KBD_CONFIG {
    const char* targetName;
    const char* functionName;
    int configuration;
    const char* deviceId;
};
extern const USR_USBTGT_KBD_CONFIG usrUsbTgtKbdConfigTable[1];

// Creates and registers `count` instances. 0, or -1 after removing all.
int usbTgtKbdInit(int count);
int usbTgtKbdUnInit();

// Types data on every instance (texts over USB_KBD_MAX_TEXT characters are not typed).
void usbTgtKbd_CreateReport(int length, const uint8_t* data);
// Types a text. 0, or -1 when it was not typed (too long, typing stopped).
int usbTgtKbdSend(usbTgtKbdInst* instance, const char* text);
// One character with the loaded layout: 1 typed, 0 not in the layout, -1 a report failed.
int SendScanCodeReports(uint8_t character, usbTgtKbdInst* instance);
// One character with the built-in US layout. 0, or -1 when a report failed.
int usbTgtKbdSendDefaultReport(usbTgtKbdInst* instance, uint8_t character);
int usbTgtKbdSendNumLock(usbTgtKbdInst* instance);
// One 8-byte report. 0, or -1 when it could not be sent.
int usbTgtKbdIntInErpReport(usbTgtKbdInst* instance, const uint8_t* report, int length);
void usbTgtKbdRxData(usbTgtKbdInst* instance, const uint8_t* data);
int usbTgtKbd_SendingReport();
// 1 while typing is possible (after a bus reset, not suspended, detached or
// unconfigured).
int usbTgtKbdTypingAllowed();

// Shell tools.
int usbTgtKbdTestReport();
int usbTgtTest(const char* text);
int usbTgtTestKeyboardLayout();
int usbTgtKeyTest();
int usbTgt_printKbdLayout();
int print_list();
int usbTgtKbdVersion();
