// The two serial consoles and the network link indication.
//
// The application console ("VS_APP") and the target-shell console ("VX_SHELL") each go
// to the board UART ("/tyCo/0", "UART") or to the USB virtual serial port ("/tyCo/1",
// "VCOM"), chosen by the hardware model, the boot parameter consoleTTY (bit 0 the
// application console wanted, bit 1 the shell console) and the state of the UART, the
// USB function and the cable. The platform's console code opens them through the calls
// below and uses the descriptors they return.
//
// The task "t_linkLED" (sysDigitLinkLEDControl, priority 150) looks at the link every
// 2,000 ticks: LED2 shows it while its display is enabled (blinking while the address
// is a link-local fallback), and the Ethernet driver hears when the link comes up.
#pragma once

#include <cstdint>

extern int consoleApp, consoleShell;            // descriptors, -1 when not open
extern char szConsoleApp[16], szConsoleShell[16];   // "UART", "VCOM" or "NO CONNECTION"
extern uint8_t gLastLinkState;                  // 1 at start
extern uint8_t gFirstTimeLinkUp;                // 1 at start

// Services of the USB device stack and the Ethernet driver that the consoles and the
// link task use; their owners set them at start (a test may). Null: as stated.
struct ConsolePortServices {
    // USBCable_Status: 1 when a USB cable is connected. Null: no cable.
    int (*usbCableStatus)() = nullptr;
    // END_LinkStatus: the Ethernet link changed to `state` (called when it comes up).
    // Null: nobody is told.
    void (*endLinkStatus)(int state) = nullptr;
};
extern ConsolePortServices gConsolePortServices;

// The application console by model; its name goes into szConsoleApp. The descriptor,
// or -1 (nothing chosen, or the device would not open).
int sysDigitAppPortOpen();
int sysDigitPortOpenAppEngine();
int sysDigitPortOpenAppT2();
// Both names to "NO CONNECTION", both descriptors to -1, then the shell console by
// model into consoleShell. The descriptor, or -1.
int sysDigitShellPortOpen();
int sysDigitPortOpenShell();
int sysDigitPortOpenShellEngine();
int sysDigitPortOpenShellT2();
// Prints the mapping and, for the engine and T2, the port states and the mapping
// table. 0.
int sysDigitPortHelp();

// The default network adapter: 1 Ethernet, 0 USB RNDIS.
int sysDigitHwNetworkAdapter();
// The link byte of that adapter (gLinkENET or gLinkUSB).
int sysDigitHwLinkStatus();
// Models 0 to 2: the address of the host-table entry "host" as dotted text (empty when
// there is none), result 0. Other models: nothing written; the model is returned.
int sysDigitHwGateway(char* buffer);

// The body of "t_linkLED": never returns.
void sysDigitLinkLEDControl();
// Registers the consoles' shell commands (sysDigitPortHelp). 0, or -1 when a name is
// taken by another function.
int ConsolePortShellRegister();
