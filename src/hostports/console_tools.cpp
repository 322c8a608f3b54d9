// The console's shell functions: key watches on the console input (the target shell's
// terminal, whose standard input the shell reads a line at a time, so a key typed after
// the call's line is the call's), the console mapping and the direct trace.
#include "hostports/net_config.h"

#include <ioLib.h>
#include <selectLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <vx/shell.h>

#include "acquisition/console_port.h"
#include "board/boot_log.h"
#include "settings/boot_params.h"

namespace {

constexpr char kEsc = 0x1B;

// Watches the console input for `wanted` at most `ms` milliseconds, looking every
// 100 ms, in raw mode. Other keys are consumed.
bool watchFor(char wanted, int ms) {
    ConsoleRawMode raw;
    for (int waited = 0; waited < ms; waited += 100) {
        char c = 0;
        int r = ConsoleKey(&c, 100);
        if (r < 0) break;   // the console is gone
        if (r == 1 && c == wanted) return true;
    }
    return false;
}

// The shell passes up to ten words; the trace takes a format and six of them.
void debugTraceShell(const char* format, long a, long b, long c, long d, long e, long f) {
    myDebugTrace(format ? format : "", a, b, c, d, e, f);
}

}  // namespace

ConsoleRawMode::ConsoleRawMode() : options_(ioctl(STDIN_FILENO, FIOGETOPTIONS, 0)) {
    ioctl(STDIN_FILENO, FIOSETOPTIONS, OPT_RAW);
}

ConsoleRawMode::~ConsoleRawMode() {
    if (options_ >= 0) ioctl(STDIN_FILENO, FIOSETOPTIONS, options_);
}

int ConsoleKey(char* c, int ms) {
    const int fd = STDIN_FILENO;
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    if (select(fd + 1, &in, nullptr, nullptr, &t) <= 0) return 0;
    return read(fd, c, 1) == 1 ? 1 : -1;
}

int sysConsolePortHelp() { return sysDigitPortHelp(); }

int sysSerialPortMonitor(int character, int seconds) {
    if (seconds <= 0) return 0;
    return watchFor(static_cast<char>(character), seconds * 1000) ? 1 : 0;
}

int sysConsolePortOverride() {
    uint8_t tty = 0;
    BPM_GetConsoleTTY(&tty);
    if (tty == 2) return 2;
    if (watchFor('q', 2000)) {
        BPM_SetConsoleTTY(2);
        return 1;
    }
    if (consoleShell >= 0) {
        close(consoleShell);
        consoleShell = -1;
    }
    return 0;
}

int sysLoadJobSkip() {
    uint32_t load = 0, run = 0;
    BPM_GetLoadRunStartupOptions(&load, &run);
    if (!load) return 0;
    printf("\r\nPress ESC within %d seconds to skip job load...\r\n", 2);
    fflush(stdout);
    taskDelay(sysClkRateGet() / 2);
    if (!watchFor(kEsc, 2000)) return 0;
    printf("\rDetected ESC char on serial port, skipping flash job load\r\r\n");
    fflush(stdout);
    BPM_SetLoadRunStartupOptions(0, run);
    return 1;
}

void myDebugTrace(const char* format, ...) {
    char text[320];
    int n = snprintf(text, sizeof text, "(taskID 0x%08x @ %d) ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(taskIdSelf())),
                     static_cast<int>(tickGet()));
    va_list ap;
    va_start(ap, format);
    if (n >= 0 && static_cast<size_t>(n) < sizeof text) vsnprintf(text + n, sizeof text - n, format, ap);
    va_end(ap);
    SendACharPanic(text);
}

int ConsoleToolsShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(sysConsolePortHelp),
        VX_SHELL_COMMAND(sysSerialPortMonitor),
        VX_SHELL_COMMAND(sysConsolePortOverride),
        VX_SHELL_COMMAND(sysLoadJobSkip),
        vxShellCommand<&debugTraceShell>("myDebugTrace"),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
