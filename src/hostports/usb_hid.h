// The USB HID command channel: 64-byte vendor reports carry command text to the USB
// host port (port 3) and replies and read results back.
//
// Report (both directions): ID 1, the number of payload bytes (0 to 62), the payload,
// zeros. An OUT report whose count does not fit in the bytes received is dropped.
// Sending: each report waits until the host has taken the previous one, at most
// USB_HID_TX_WAIT_TICKS; a host that does not take it then (stopped polling, gone)
// loses the rest of that reply, and a device that no host has configured drops replies
// at once.
#pragma once

#include <cstdint>

#include <semLib.h>

constexpr int USB_HID_REPORT_SIZE = 64;
constexpr int USB_HID_TX_WAIT_TICKS = 2000;

extern const uint8_t usbTgtHidReportDescriptor[93];
extern SEM_ID semHidReportFree;
extern int gUsbTgtHidInited;
extern int pHidSendingReport;

// The function's configuration entry.
struct USR_USBTGT_HID_CONFIG {
    const char* targetName;
    const char* functionName;
    int configuration;
    const char* deviceId;   // answered to class request IN 0
};
extern const USR_USBTGT_HID_CONFIG usrUsbTgtHidConfigTable[1];

// One instance and its registration. 0, or -1 after destroying what was made.
int usrUsbTgtHidInit();
void usrUsbTgtHidUnInit();
int usbTgtHidInit(int instances);

// The transmit entry of port 3 (TransmitUSBBlock): HID reports when K149 "Quenlaris
// HID IN status" is on, and for system data (kind 0) also typed on the keyboard when
// K149 "Keyboard IN status" is on. Returns length.
int Tx_usbHid_SendReport(int length, const uint8_t* data, uint8_t kind);
// Sends data as reports. 0, or -1 when the rest was dropped.
int usbTgtHid_CreateTxReport(int length, const uint8_t* data);
void Send_HIDCommand_To_CmdPrc(const uint8_t* data, int length);
// Parses one OUT report (64 bytes) into port 3. 1 when its bytes went to the port.
int usbTgtHidRxData(const uint8_t* report);
int usbTgtHid_SendingReport();
