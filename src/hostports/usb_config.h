// The reader as a USB device: which of the two USB ports it uses, which functions it
// offers (virtual serial port, HID command channel, keyboard wedge; the network and
// mass-storage functions where the platform has them), with which identity, bus- or
// self-powered, and when it attaches; the link events of the USB network; the
// board-level port set-up and the shell tools for USB diagnostics.
//
// Start-up order (board hooks): USB_ReadBootLineFlag chooses the controller,
// usbZenby_ReadBootline takes the identity from the boot line, Verify_USB_Drivers
// starts the stack and the functions and attaches the device.
#pragma once

#include <cstdint>

struct OEM_USB_DESC {
    uint32_t vendorId;
    uint32_t productId;
    char manufacturer[256];
    char product[256];
    char serialNumber[256];
};
extern OEM_USB_DESC gOemUsbDesc;

// 0 not decided, 1 the host was seen on port 1, 2 on port 2.
extern int gUSB_OTG_RESULT;
extern int g_usbNetworkInit;          // the network function has started
extern uint32_t lastEventTime;        // tick of the last accepted network link event
extern int gUsbPhy2CurrentTempSetting;
extern int g_msc_test;
extern const char* usbFslTcdSerialString;   // "1112233"
extern int usbTgtRndisBufSize;              // 1,536, or 9,036 with jumbo frames
extern int usbEndMtu;                       // 1,500, or 9,000 with jumbo frames

// Completion hooks of the functions' start-up (installed by Verify_USB_Drivers).
extern void (*ptr_usbTgtSerInit_Completed)(int count);
extern void (*ptr_usbTgtRndisInit_Completed)();
extern void (*ptr_usbTgtRndisLinkStatus)(int event);

// 1 when the device uses port 2: the probe found the host there (1: it found it on
// port 1), else bit 0x2000 of the boot-line flags in SPI flash.
int OTG2_Enabled();
// Chooses the device controller from the boot line in SPI flash (model 0 probes both
// ports for a host first).
void USB_ReadBootLineFlag();
// 1 or 2 for the port on which a host reset the bus within 200 ms, else 0.
int usb_CheckOTGPorts();
void usbZenby_ReadBootline();
// Starts the USB functions and attaches the device. 0, or -1 when the stack does not
// start.
int Verify_USB_Drivers();
int usrUsbTgtInit();
int usrUsbTgtFuncInit();
int usrUsbTgtNetworkInit();
// 1 when the platform's stack has the USB network function (0 here).
int usrUsbTgtNetworkAvailable();
struct BOOT_PARAMS_EXT;
// The boot-line change's check (Check_USB_Function_Drivers): when no USB function is
// registered, or the serial function is enabled but absent, tells the user to reset
// (one message at most; the network function is checked where the stack has one). 0.
int usbCheckFunctionDrivers(const BOOT_PARAMS_EXT* record);
int usbFslTcdInit();

int usbZenby_SetTCDDescriptors();
// Stores the identity's set fields in the boot line (NVRAM). 0, or -1 when it could
// not be stored.
int usbZenby_SetBootline(const OEM_USB_DESC* identity);
const char* usbZenby_TgtMscGetVendorName();
const char* usbZenby_TgtMscGetProductName();
void usrUsbTgtMscGetVendorName(char* buffer);
void usbUsbTgtMscGetProductName(char* buffer);
int Update_TCD_SerialNumber();
int usb_Update_TCD_SerialNumber(const char* text);

// Cables: the run bit of each port's controller. The cycles wait 200 ms, detach,
// wait 3 s and attach.
void DropUSBCable();
void RaiseUSBCable();
void DropUSB2Cable();
void RaiseUSB2Cable();
int CycleUSBCable();
int CycleUSB2Cable();
int USBConnected();
// 1 when the active port shows an attached, enabled port.
int USBCable_Status();
int ManageBusPowerCable();
int ShouldUseBusPowerOverrides();
int BusPowerEnable(int on);
int Get_USBStatus();
int usb_displayInfo();
int usb_DisplayDriverInfo();
int TCDFunc_Count();
// 1 when a function of that name is registered.
int Find_TCDFunc(const char* name);
int SwitchTTY();

// The USB network's link.
void USB_RNDISInited();
// 1 connect, 0 suspend, other values disconnect; debounced to one change per 5,000
// ticks: a change that comes sooner is applied when the 5,000 ticks are over, if the
// link still differs then.
void USB_RNDIS_LinkStatus(int event);
void END_LinkStatus(int link);
void AddACMCompleteEvent();
void AddRndisCompleteEvent();
void USBACM_StartTask(int count);

// PHY diagnostics (ports 1 and 2).
int usb_SetFS(int port);
int usb_SetHS(int port);
int usb_SetPortTest(int port, int mode, int menu);
int usb2_SetHS_TP(int port);
int usbPhy1TempCheck(int celsius);
int usbPhy2TempCheck(int celsius);

// Port hardware: port 2, then port 1.
void Init_USB_Port();
void USBPort_One_HWInit();
void USBPort_Two_HWInit();
void sysUsbOtgDeviceInit();

// Appends a line to "/sd0:0/Diagnostics/USB/MSC/MSC_LogFile.txt". 0 or -1.
int usbTgtMscBulkWriteLogFile(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shell commands of the USB configuration and its functions. 0 or -1.
int UsbShellRegister();
