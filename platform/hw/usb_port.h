// The USB cores and PHYs of the SoC as the USB stack stand-in (platform/usb) sees them.
//
// How it works. The four cores of the USB block sit 0x200 apart from 0x02184000: core
// 0 is the OTG controller (USB port 1), core 1 the host-1 controller (USB port 2); the
// board uses either as its device controller. Drivers reach them through the register
// bus (hw/bus.h). The bus itself (the host, the cable, enumeration) lives in the USB
// stand-in, which reads what the drivers set (run bit, forced full speed) and shows
// the link (connect, enable, speed, suspend, bus reset) in the status registers
// through the calls below, which the board installs in the stand-in when it comes up
// (usb/usb_core_model.h). VBUS of each port reads in the analog block's detection
// status. Calls take the board lock; none may be made with a lock of the USB stand-in
// held, since a run-bit change reaches the stand-in under the board lock.
#pragma once

#include <cstdint>

namespace hw {

constexpr uint32_t kUsbCoreBase = 0x02184000;   // core n at kUsbCoreBase + 0x200 * n
constexpr uint32_t kUsbPhy1Base = 0x020C9000;
constexpr uint32_t kUsbPhy2Base = 0x020CA000;

// Core registers, offsets from a core's base.
enum UsbCoreReg : uint32_t {
    USB_ID = 0x000, USB_USBCMD = 0x140, USB_USBSTS = 0x144, USB_USBINTR = 0x148,
    USB_DEVICEADDR = 0x154, USB_PORTSC1 = 0x184, USB_OTGSC = 0x1A4, USB_USBMODE = 0x1A8,
};
constexpr uint32_t kUsbCmdRun = 1u << 0, kUsbCmdReset = 1u << 1;
constexpr uint32_t kUsbStsPortChange = 1u << 2, kUsbStsResetReceived = 1u << 6, kUsbStsSuspend = 1u << 8;
constexpr uint32_t kPortConnected = 1u << 0, kPortEnabled = 1u << 2, kPortSuspended = 1u << 7;
constexpr uint32_t kPortForceFullSpeed = 1u << 24, kPortSpeedHigh = 2u << 26;

// The link as the bus shows it to the device port of one core.
struct UsbLinkState {
    bool connected = false;   // a host is on the cable and the run bit is set
    bool enabled = false;     // the host has reset the port
    bool highSpeed = false;
    bool suspended = false;
};

bool usbRunBit(unsigned core);
bool usbForcedFullSpeed(unsigned core);
void usbLinkSet(unsigned core, const UsbLinkState& link);
// A bus reset reached the core: USBSTS shows it until the driver clears it.
void usbBusResetSeen(unsigned core);
// VBUS on USB port 1 or 2 (the analog block's VBUS_VALID).
void usbVbusSet(unsigned port, bool present);

}  // namespace hw
