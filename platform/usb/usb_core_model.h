// Where the USB stand-in meets the board: the USB cores' registers are a device model
// of the board (platform/hw, hw/usb_port.h), which installs these calls when the board
// comes up. The stack reads through them what drivers set (run bit, forced full speed)
// and shows the link the bus gives; until they are installed no core runs and the link
// is shown nowhere. The board calls usbCoreRunBitChanged when a driver's write changed
// a core's run bit (on its model-timer thread, with the board lock held: the call only
// queues the change).
#pragma once

#include <cstdint>

// Core 0 is the OTG controller (USB port 1) at 0x02184000, core 1 the host-1 controller
// (USB port 2) at 0x02184200.
constexpr uint32_t USB_CORE0_BASE = 0x02184000, USB_CORE1_BASE = 0x02184200;

struct USB_CORE_MODEL {
    bool (*runBit)(unsigned core);
    bool (*forcedFullSpeed)(unsigned core);
    void (*linkSet)(unsigned core, bool connected, bool enabled, bool highSpeed, bool suspended);
    void (*busResetSeen)(unsigned core);
    void (*vbusSet)(unsigned port, bool present);   // ports 1 and 2
};

void usbCoreModelInstall(const USB_CORE_MODEL* model);
void usbCoreRunBitChanged(unsigned core);
