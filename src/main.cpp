// The kernel image's entry: reads the command line, brings the platform up (kernel,
// SD card volume, serial devices), runs the board's boot and the target shell on the console.
#include <taskLib.h>
#include <hw/scene.h>
#include <hw/sensors.h>
#include <vx/board_options.h>
#include <vx/io.h>
#include <vx/kernel.h>
#include <vx/shell.h>
#include <net/end.h>
#include <net/ftp_server.h>
#include <net/net.h>
#include <usb/usb_host.h>

#include "board/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Stopping the process (^C, a test's SIGTERM) removes the RAM disks' host storage; a
// plain host thread waits for the signal so that no task is interrupted by it.
void watchStopSignals(sigset_t stops) {
    std::thread([stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        vxIoReset();
        _exit(0);
    }).detach();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "reader: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    VxBoardOptions options;
    std::string message;
    switch (vxBoardOptionsParse(argc, argv, &options, &message)) {
    case VX_OPTIONS_HELP:
        std::fputs(message.c_str(), stdout);
        return 0;
    case VX_OPTIONS_ERROR:
        std::fprintf(stderr, "reader: %s\n%s", message.c_str(), vxBoardOptionsUsage(argv[0]).c_str());
        return 2;
    case VX_OPTIONS_RUN:
        break;
    }

    // The console is the board's serial line: each line shows as it is written, also
    // when standard output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::error_code ec;
    fs::path state = fs::absolute(options.stateDir, ec);
    fs::create_directories(state / "sd0", ec);
    if (ec) return fail(options.stateDir + ": " + ec.message());
    options.stateDir = state.string();
    vxBoardOptionsSet(options);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);   // every thread started later inherits it
    signal(SIGPIPE, SIG_IGN);                      // a peer that went away is an EPIPE, as on the board
    watchStopSignals(stops);

    VxKernelConfig config;
    config.virtualClock = options.virtualClock;
    config.arenaBytes = static_cast<std::size_t>(options.arenaMiB) << 20;
    if (vxKernelStart(config) != 0) return fail("the kernel does not start");

    if (vxIoMountVolume("/sd0:0", (state / "sd0").c_str()) != 0)
        return fail("/sd0:0: " + std::string(std::strerror(errno)));
    std::string tty0, tty1;
    const char* serial = options.serialDevice.empty() ? nullptr : options.serialDevice.c_str();
    if (vxTtyDevCreate("/tyCo/0", serial, &tty0) != 0)
        return fail("/tyCo/0: " + std::string(std::strerror(errno)));
    // The USB cable's host side: its virtual serial port ("/tyCo/1" once the firmware
    // starts the USB functions) is on a pseudo-terminal.
    if (usbHostStart(state.string(), &tty1) != 0)
        return fail("USB host: " + std::string(std::strerror(errno)));
    std::ofstream(state / "tyCo0.path") << tty0 << "\n";
    // PROFINET's frames go to a host interface only when one is named.
    if (!options.pnioInterface.empty()) {
        std::string why;
        if (netEndAttachHost(options.pnioInterface, &why) != 0) return fail("--pnio-if: " + why);
    }

    std::printf("\nReader firmware, host platform\n"
                "state   %s\n"
                "/tyCo/0 %s\n"
                "/tyCo/1 %s\n\n",
                state.c_str(), tty0.c_str(), tty1.c_str());
    std::fflush(stdout);

    // The network behind the host has a DHCP server that leases the host's own address,
    // so a reader on its default (DHCP) settings is configured at once, as on a plant
    // network.
    NetDhcpServer dhcp;
    char address[16], mask[16];
    if (ifAddrGet("motfec0", address) == 0 && ifMaskGet("motfec0", mask) == 0) {
        dhcp.answers = true;
        dhcp.address = address;
        dhcp.mask = mask;
        netDhcpServerSet(dhcp);
    }

    // The network stack's FTP server gives hosts the SD card (its logins are the
    // firmware's: refused until the network start installs the hook).
    if (ftpdStart(21 + options.portOffset, "/sd0:0") != 0)
        std::fprintf(stderr, "reader: FTP server not served on port %d: %s\n", 21 + options.portOffset,
                     std::strerror(errno));

    // The camera head: the fitted sensor and what it looks at.
    static const struct { const char* name; int code; } kSensors[] = {
        {"ar0134", HW_SENSOR_AR0134}, {"mt9v024", HW_SENSOR_MT9V024},
        {"ov5653", HW_SENSOR_OV5653}, {"none", HW_SENSOR_NONE}};
    for (const auto& s : kSensors)
        if (options.sensor == s.name) hwSensorFit(s.code);
    if (hwSceneStart() != 0) std::fprintf(stderr, "reader: no scene could be loaded; the sensor sees grey\n");

    vxShellPromptSet(sysBoot());   // the board's hooks, then "t_FinBoot" starts the application

    if (options.shellPort != 0 && vxShellPortStart(options.shellPort) != OK)
        return fail("shell port " + std::to_string(options.shellPort) + " not served");
    if (vxShellStart() == TASK_ID_ERROR) return fail("the shell does not start");

    // The root task has nothing more to do; the shell and the tasks run on.
    for (;;) taskSuspend(taskIdSelf());
}
