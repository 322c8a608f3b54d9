/*
 * Chooses the serial device for the application console and for the shell console, opens it, and
 * keeps the descriptor and display name in globals. The rule functions return a Port or null, and
 * openApp and openShell turn that answer into an open descriptor or -1. sysDigitShellPortOpen
 * resets the state of both consoles before it opens the shell, so it has to run before the
 * application port is opened. The rest picks the default network adapter and runs the endless link
 * loop, which drives LED2 and reports Ethernet link changes.
 */
#include "acquisition/console_port.h"

#include <fcntl.h>
#include <ioLib.h>
#include <taskLib.h>
#include <vx/shell.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "acquisition/digital_io.h"
#include "hostports/net_config.h"
#include "runtime/debug_log.h"
#include "settings/boot_params.h"

int consoleApp = -1;
int consoleShell = -1;
char szConsoleApp[16] = "NO CONNECTION";
char szConsoleShell[16] = "NO CONNECTION";
// Starting at 1 makes a link that is down on the first pass count as a change, while a link that
// is already up needs gFirstTimeLinkUp to be reported.
uint8_t gLastLinkState = 1;
uint8_t gFirstTimeLinkUp = 1;
ConsolePortServices gConsolePortServices;

namespace {

constexpr const char* kNoConnection = "NO CONNECTION";
constexpr int kLinkPassTicks = 2000;
constexpr uint32_t kLed2 = 0x02;

// The name is copied into a 16-byte array, so it may have at most 15 characters.
struct Port {
    const char* device;
    const char* name;
};
constexpr Port kUart = {"/tyCo/0", "UART"};
constexpr Port kVcom = {"/tyCo/1", "VCOM"};

uint8_t consoleTTY() {
    // Starts at 0, so a call that stores nothing leaves both request bits clear.
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    return tty;
}

int cablePresent() { return gConsolePortServices.usbCableStatus ? gConsolePortServices.usbCableStatus() : 0; }
// Does not ask for a cable; rules that need one use vcomWithCable instead.
bool vcomUsable() { return BPM_GetUSBActive() && BPM_GetCOMEnable(); }
bool vcomWithCable() { return vcomUsable() && cablePresent(); }

int openPort(const Port& port, char* name) {
    int fd = open(port.device, O_RDWR, 0);
    // The name changes only after a successful open. After a failure the array keeps its earlier
    // text, which is "NO CONNECTION" following sysDigitShellPortOpen.
    if (fd >= 0) std::strcpy(name, port.name);
    return fd;
}

// The choice of each rule: the port, or null for none.
const Port* appEngine(uint8_t tty) {
    if (!(tty & 1)) return nullptr;
    // The UART wins whenever it is active; VCOM is the fallback and needs a cable. With tty 1, an
    // inactive UART and no cable, the application gets no port.
    if (BPM_GetUARTActive()) return &kUart;
    return vcomWithCable() ? &kVcom : nullptr;
}

const Port* appByModel() {
    uint8_t tty = consoleTTY();
    switch (BPM_GetDevCapsHWModel()) {
    case 0: return appEngine(tty);
    case 1: return (tty & 1) && vcomUsable() ? &kVcom : nullptr;
    case 2:
        // Without bus power, model 2 follows the engine rule. On bus power only VCOM is possible,
        // and it is opened without asking for a cable.
        if (!BPM_GetDevCapsBusPower()) return appEngine(tty);
        return (tty & 1) && vcomUsable() ? &kVcom : nullptr;
    case 3: return (tty & 1) && BPM_GetUARTActive() ? &kUart : nullptr;
    default: return nullptr;
    }
}

const Port* shellEngine(uint8_t tty) {
    bool uart = BPM_GetUARTActive() != 0;
    // With bit 1 set the shell has first claim on the UART and falls back to VCOM, just as
    // appEngine does for bit 0.
    if (tty & 2) {
        if (uart) return &kUart;
        return vcomWithCable() ? &kVcom : nullptr;
    }
    // With bit 1 clear the shell takes only what the application leaves. An active UART belongs to
    // the application, so VCOM is free; with the UART inactive the application itself falls back
    // to VCOM and the shell gets nothing. For tty 1 with UART and cable, the application is on
    // UART and the shell on VCOM.
    if (!uart) return nullptr;
    return vcomWithCable() ? &kVcom : nullptr;
}

const Port* shellByModel() {
    uint8_t tty = consoleTTY();
    switch (BPM_GetDevCapsHWModel()) {
    case 0: return shellEngine(tty);
    case 1: return (tty & 2) && vcomUsable() ? &kVcom : nullptr;
    case 2:
        if (!BPM_GetDevCapsBusPower()) return shellEngine(tty);
        return (tty & 2) && vcomUsable() ? &kVcom : nullptr;
    case 3: return (tty & 2) && BPM_GetUARTActive() ? &kUart : nullptr;
    default: return nullptr;
    }
}

int openApp(const Port* port) {
    // A null port gives -1 and leaves the name array as it was.
    consoleApp = port ? openPort(*port, szConsoleApp) : -1;
    return consoleApp;
}

int openShell(const Port* port) {
    consoleShell = port ? openPort(*port, szConsoleShell) : -1;
    return consoleShell;
}

const char* abled(int on) { return on ? "en" : "dis"; }

void printStates() {
    printf("   UART is %sabled\n", abled(BPM_GetUARTActive()));
    printf("   COM is %sabled\n", abled(BPM_GetCOMEnable()));
    printf("   USB cable is %sconnected\n", cablePresent() ? "" : "dis");
}

void printEngineTable() {
    printf("\nDEFAULT MAPPING\n");
    printf("+-------+--------------+--------------+\n");
    printf("|       | consoleTTY=1 | consoleTTY=2 |\n");
    printf("| VCOM  | VX_SHELL     | No connect   |\n");
    printf("| UART  | VS_APP*      | VX_SHELL*    |\n");
    printf("+-------+--------------+--------------+\n\n");
}

void printT2Table() {
    printf("+-------+-----------------------------+-----------------------------+\n");
    printf("|       |        EXTERNAL POWER       |          BUS POWER          |\n");
    printf("+-------+--------------+--------------+--------------+--------------+\n");
    printf("|       | consoleTTY=1 | consoleTTY=2 | consoleTTY=1 | consoleTTY=2 |\n");
    printf("| VCOM  | VX_SHELL     | No connect   | VS_APP       | VX_SHELL     |\n");
    printf("| UART  | VS_APP*      | VX_SHELL*    | No connect   | No connect   |\n");
    printf("+-------+--------------+--------------+--------------+--------------+\n");
    bool bus = BPM_GetDevCapsBusPower() != 0;
    bool app = (consoleTTY() & 1) != 0;
    // Places the caret under the table column in force. On external power with bit 0 clear, 31
    // spaces put it below the second consoleTTY heading, which spans character positions 25 to 36.
    // The numbers depend on the column widths printed above, so change both together.
    int spaces = bus ? (app ? 45 : 61) : (app ? 16 : 31);
    printf("%s^\n", std::string(static_cast<size_t>(spaces), ' ').c_str());
    printf("NOTES: \n\r");
    printf("  In order to map a port to VCOM, USB must be active and COM must be enabled\n\r");
    printf("  In order to map a port to UART, UART must be active with an external power cable\n\n\r");
}

// One look at the link: LED2, then the Ethernet driver on a change.
void linkPass(int enetActive, int rndisActive, bool& blinkOn) {
    // This flag silences only the LED; the driver is still told about link changes below.
    if (bDisplayLnkAct) {
        bool lit;
        if (gSystemUsesDHCPApipaIp) {
            // Toggled once per pass, so one full blink takes two passes of the loop.
            blinkOn = !blinkOn;
            lit = blinkOn;
        } else {
            // A new link-local spell starts its blinking lit.
            blinkOn = false;
            lit = (rndisActive && gLinkUSB) || (enetActive && gLinkENET);
        }
        if (lit) sysDigitLedSet(kLed2);
        else sysDigitLedClr(kLed2);
    }
    if (!enetActive) return;
    uint8_t link = gLinkENET;
    // If the link is up at start, both bytes are 1 and only the first-time flag lets the report
    // through. If it is down at start, 0 differs from 1, so DOWN is logged and the flag cleared;
    // the later rise is then an ordinary change.
    if (link != gLastLinkState || (link && gFirstTimeLinkUp)) {
        DebugWndMsg(0x80010000, "Link status change detected: %s\n", link ? "UP" : "DOWN");
        // Only a rising link is passed to the driver; a falling one is logged and remembered.
        if (link && gConsolePortServices.endLinkStatus) gConsolePortServices.endLinkStatus(link);
        gFirstTimeLinkUp = 0;
        gLastLinkState = link;
    }
}

}  // namespace

int sysDigitPortOpenAppEngine() { return openApp(appEngine(consoleTTY())); }

int sysDigitPortOpenAppT2() {
    if (!BPM_GetDevCapsBusPower()) return sysDigitPortOpenAppEngine();
    return openApp((consoleTTY() & 1) && vcomUsable() ? &kVcom : nullptr);
}

int sysDigitAppPortOpen() { return openApp(appByModel()); }

int sysDigitPortOpenShellEngine() { return openShell(shellEngine(consoleTTY())); }

int sysDigitPortOpenShellT2() {
    if (!BPM_GetDevCapsBusPower()) return sysDigitPortOpenShellEngine();
    return openShell((consoleTTY() & 2) && vcomUsable() ? &kVcom : nullptr);
}

int sysDigitPortOpenShell() { return openShell(shellByModel()); }

int sysDigitShellPortOpen() {
    // Names are reset first because openPort leaves them alone on failure, and a stale name would
    // then claim a connection.
    std::strcpy(szConsoleApp, kNoConnection);
    std::strcpy(szConsoleShell, kNoConnection);
    consoleApp = -1;
    consoleShell = -1;
    return sysDigitPortOpenShell();
}

int sysDigitPortHelp() {
    printf("VS_APP_CONSOLE   -> %s\n", szConsoleApp);
    printf("VX_SHELL_CONSOLE -> %s\n", szConsoleShell);
    int model = BPM_GetDevCapsHWModel();
    if (model == 0) {
        printf("\nENGINE PORT CONFIGURATION:\n");
        printStates();
        printEngineTable();
    } else if (model == 2) {
        printf("\nLomet PORT CONFIGURATION:\n");
        printStates();
        printT2Table();
    } else {
        // Models other than 0 and 2 have no table, so they get just the two name lines.
        fflush(stdout);
        return 0;
    }
    printf("* Denotes the primary console for the 'consoleTTY' setting.\n");
    printf("  If the UART is disabled, an attempt is made to map the primary console \n");
    printf("  to VCOM provided a cable connection is detected.\n\n");
    fflush(stdout);
    return 0;
}

int sysDigitHwNetworkAdapter() {
    int model = BPM_GetDevCapsHWModel();
    // Model 3 answers Ethernet and the other non-engine models USB, without looking at any boot
    // parameter.
    if (model != 0) return model == 3 ? 1 : 0;
    // For the engine the order decides: forced USB, then inactive Ethernet, then a live Ethernet
    // link. Without a link, USB is chosen only if RNDIS is usable and a cable is present, so
    // Ethernet with its wire pulled and no USB cable still answers 1.
    if (BPM_GetForceUSBNet()) return 0;
    if (!BPM_GetENETActive()) return 0;
    if (gLinkENET) return 1;
    if (BPM_GetUSBActive() && BPM_GetRNDISEnable()) return cablePresent() ? 0 : 1;
    return 1;
}

int sysDigitHwLinkStatus() { return sysDigitHwNetworkAdapter() == 1 ? gLinkENET : gLinkUSB; }

int sysDigitHwGateway(char* buffer) {
    int model = BPM_GetDevCapsHWModel();
    if (model < 0 || model > 2) return model;
    if (buffer != nullptr) {
        std::string address = hostGetByName("host");
        // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator; the
        // caller's buffer must be at least that large.
        std::snprintf(buffer, 16, "%s", address.c_str());
    }
    return 0;
}

void sysDigitLinkLEDControl() {
    // Both settings are read once, before the loop, so a later change to them does not reach the
    // running task.
    int enetActive = BPM_GetENETActive();
    int rndisActive = BPM_GetUSBActive() && BPM_GetRNDISEnable();
    bool blinkOn = false;
    for (;;) {
        taskDelay(kLinkPassTicks);
        linkPass(enetActive, rndisActive, blinkOn);
    }
}

int ConsolePortShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(sysDigitPortHelp),
    };
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
