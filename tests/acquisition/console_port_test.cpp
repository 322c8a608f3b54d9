// The console choice by model and boot parameters, opened on the two serial devices of
// the I/O system; the default network adapter; and the link task's LED2 and driver
// notice following the network state on the virtual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hw/board.h>
#include <taskLib.h>
#include <vx/io.h>
#include <vx/kernel.h>

#include "acquisition/app_io.h"
#include "acquisition/console_port.h"
#include "acquisition/digital_io.h"
#include "board/gpio.h"
#include "hostports/net_config.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/bpm_record.h"
#include "vx_test.h"

namespace {

// These live at namespace scope so that the service lambdas, which capture nothing, can reach
// them: the answer of the cable query, and the states handed to endLinkStatus in call order.
int gCable;
std::vector<int> gEndCalls;

// The boot parameters in RAM only, for one hardware model with the given interfaces.
struct Interfaces {
    // Models 0 to 3 are the ones the tables call engine, T1, T2 and T3; 5 serves as an unknown
    // one.
    int model;
    uint8_t tty;
    // The first three become DEVF_UART, DEVF_USB and DEVF_USB_ACM. The cable is answered by a
    // service, and bus power is a device capability.
    bool uart, usb, com, cable, bus;
};

void setBootParams(const Interfaces& i) {
    // Starting from empty services drops hooks left by an earlier case. The mode is installed
    // before the first BPM_Set call, so the setters already run under it.
    gBpmServices = BpmServices{};
    gBpmServices.paramMode = [] { return 2; };
    BPM_SetDevCapsHWModel(i.model);
    BPM_SetDevCapsBusPower(i.bus ? 1 : 0);
    BPM_SetConsoleTTY(i.tty);
    uint32_t& f = g_BootParams.devFlags;
    // Only these three flags are rewritten. The others, such as DEVF_ENET, keep their earlier
    // value, so a test that depends on them must set them after this call.
    f &= ~(DEVF_UART | DEVF_USB | DEVF_USB_ACM);
    if (i.uart) f |= DEVF_UART;
    if (i.usb) f |= DEVF_USB;
    if (i.com) f |= DEVF_USB_ACM;
    gCable = i.cable ? 1 : 0;
    // This clears every console service, endLinkStatus included, so a test that wants its own must
    // install it after setBootParams.
    gConsolePortServices = ConsolePortServices{};
    gConsolePortServices.usbCableStatus = [] { return gCable; };
}

class ConsolePortTest : public vxtest::KernelTest {
protected:
    // Resetting the I/O system removes the serial devices a test created.
    // AMissingDeviceOpensNothing relies on this, as it expects to find none.
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
    }
};

struct ConsoleCase {
    // The expected port names are compared with szConsoleApp and szConsoleShell; null stands for
    // the text NO CONNECTION and a negative descriptor.
    const char* what;
    Interfaces in;
    const char* app;     // null: none
    const char* shell;
};

// The inner values are model, tty, uart, usb, com, cable, bus. For the engine with tty 1 and UART
// on, the application takes the UART and the shell gets VCOM, but only with a cable. With UART off
// the application moves to VCOM and the shell gets nothing. T1 reaches VCOM without a cable, and
// T2 changes from UART to VCOM when it is bus powered.
const ConsoleCase kConsoleCases[] = {
    {"engine, shell wanted, UART off, cable", {0, 2, false, true, true, true, false}, nullptr, "VCOM"},
    {"engine, shell wanted, UART off, no cable", {0, 2, false, true, true, false, false}, nullptr, nullptr},
    {"engine, shell wanted, UART on", {0, 2, true, true, true, true, false}, nullptr, "UART"},
    {"engine, app wanted, UART on", {0, 1, true, true, true, true, false}, "UART", "VCOM"},
    {"engine, app wanted, UART on, no cable", {0, 1, true, true, true, false, false}, "UART", nullptr},
    {"engine, app wanted, UART off", {0, 1, false, true, true, true, false}, "VCOM", nullptr},
    {"engine, app wanted, COM off", {0, 1, false, true, false, true, false}, nullptr, nullptr},
    {"T1, UART on", {1, 3, true, true, true, false, false}, "VCOM", "VCOM"},
    {"T1, USB off", {1, 3, true, false, true, true, false}, nullptr, nullptr},
    {"T2 external power", {2, 1, true, true, true, false, false}, "UART", nullptr},
    {"T2 bus power", {2, 3, true, true, true, false, true}, "VCOM", "VCOM"},
    {"T3", {3, 3, true, true, true, true, false}, "UART", "UART"},
    {"T3, UART off", {3, 3, false, true, true, true, false}, nullptr, nullptr},
    {"unknown model", {5, 3, true, true, true, true, false}, nullptr, nullptr},
};

TEST_F(ConsolePortTest, TheConsolesGoWhereModelAndBootParametersSay) {
    runTask(100, [&] {
        // Both devices must exist before the first open, otherwise every row would end as NO
        // CONNECTION.
        ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr), 0);
        ASSERT_EQ(vxTtyDevCreate("/tyCo/1", nullptr), 0);
        for (const ConsoleCase& c : kConsoleCases) {
            SCOPED_TRACE(c.what);
            setBootParams(c.in);
            int shell = sysDigitShellPortOpen();
            // The call returns the descriptor and also leaves it in the global consoleShell; the
            // two must agree, also when it is -1.
            EXPECT_EQ(shell, consoleShell);
            EXPECT_EQ(shell >= 0, c.shell != nullptr);
            EXPECT_STREQ(szConsoleShell, c.shell ? c.shell : "NO CONNECTION");
            int app = sysDigitAppPortOpen();
            EXPECT_EQ(app >= 0, c.app != nullptr);
            EXPECT_STREQ(szConsoleApp, c.app ? c.app : "NO CONNECTION");
            // Each row opens the ports anew, so its descriptors are given back before the next
            // one. A port that was not opened has a negative descriptor and is skipped.
            for (int fd : {shell, app})
                if (fd >= 0) close(fd);
        }
    });
}

TEST_F(ConsolePortTest, AMissingDeviceOpensNothing) {
    runTask(100, [&] {
        // In the table above T3 with UART on gets the UART for its shell. Here the choice is the
        // same but no device was created, so the open fails and the name falls back.
        setBootParams({3, 3, true, false, false, false, false});
        EXPECT_EQ(sysDigitShellPortOpen(), -1);
        EXPECT_STREQ(szConsoleShell, "NO CONNECTION");
    });
}

// What the help prints, from standard output.
std::string helpText() {
    // Text still buffered from earlier output must go to the real standard output now, or it would
    // end up in the file and in the result.
    fflush(stdout);
    // mkstemp writes the chosen name into this array, so it has to be writable; unlink uses that
    // name at the end.
    char path[] = "/tmp/porthelpXXXXXX";
    int fd = mkstemp(path);
    // The duplicate keeps the real standard output reachable while descriptor 1 points at the
    // file.
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    sysDigitPortHelp();
    // The help text may still sit in the stdio buffer. It has to be flushed before descriptor 1 is
    // restored, or it would go to the real output and the file would come up short.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    // The duplicated descriptor shares its file offset with fd, so after the writes it stands at
    // the end and reading has to start over from 0.
    lseek(fd, 0, SEEK_SET);
    // The loop ends at end of file (0) as well as on a read error (-1).
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST_F(ConsolePortTest, HelpShowsTheMappingAndTheActiveColumn) {
    runTask(100, [&] {
        setBootParams({0, 2, false, true, true, false, false});
        // The names are set by hand, without opening a port. With these parameters an open would
        // give the shell no connection, yet the help must print VCOM, which shows that it reports
        // the two strings as they stand.
        std::strcpy(szConsoleApp, "NO CONNECTION");
        std::strcpy(szConsoleShell, "VCOM");
        EXPECT_EQ(helpText(),
                  "VS_APP_CONSOLE   -> NO CONNECTION\n"
                  "VX_SHELL_CONSOLE -> VCOM\n"
                  "\nENGINE PORT CONFIGURATION:\n"
                  "   UART is disabled\n"
                  "   COM is enabled\n"
                  "   USB cable is disconnected\n"
                  "\nDEFAULT MAPPING\n"
                  "+-------+--------------+--------------+\n"
                  "|       | consoleTTY=1 | consoleTTY=2 |\n"
                  "| VCOM  | VX_SHELL     | No connect   |\n"
                  "| UART  | VS_APP*      | VX_SHELL*    |\n"
                  "+-------+--------------+--------------+\n\n"
                  "* Denotes the primary console for the 'consoleTTY' setting.\n"
                  "  If the UART is disabled, an attempt is made to map the primary console \n"
                  "  to VCOM provided a cable connection is detected.\n\n");

        // The number of spaces before the caret that marks the active column, one for each pair of
        // power source and consoleTTY: 16 and 31 on external power, 45 and 61 on bus power.
        struct Caret { bool bus; uint8_t tty; size_t spaces; };
        const Caret kCarets[] = {{false, 1, 16}, {false, 2, 31}, {true, 1, 45}, {true, 2, 61}};
        for (const Caret& c : kCarets) {
            SCOPED_TRACE(testing::Message() << "bus " << c.bus << " tty " << int(c.tty));
            setBootParams({2, c.tty, true, true, true, true, c.bus});
            std::string text = helpText();
            EXPECT_NE(text.find("\nLomet PORT CONFIGURATION:\n   UART is enabled\n   COM is enabled\n"
                                "   USB cable is connected\n"),
                      std::string::npos);
            // The end of the table border and its newline are part of the search text, so the
            // spaces are counted from the start of the line. Without them, 16 spaces and a caret
            // would also be found inside a line indented by 31.
            EXPECT_NE(text.find("-+\n" + std::string(c.spaces, ' ') + "^\nNOTES: \n\r"), std::string::npos) << text;
        }
        // Model 3 prints the two mapping lines and nothing else. The names are still the ones set
        // at the top of the test.
        setBootParams({3, 2, true, true, true, true, false});
        EXPECT_EQ(helpText(), "VS_APP_CONSOLE   -> NO CONNECTION\nVX_SHELL_CONSOLE -> VCOM\n");
    });
}

TEST_F(ConsolePortTest, TheDefaultAdapterFollowsModelAndLink) {
    // The adapter is 0 for USB and 1 for Ethernet, as the link status check at the end of the loop
    // shows.
    struct Case { const char* what; int model; bool force, enet, link, usb, rndis, cable; int adapter; };
    // T1 and T2 give USB even with an Ethernet link, and T3 gives Ethernet with everything off.
    // For the engine the order is: a forced USB network wins, then missing Ethernet means USB,
    // then an Ethernet link means Ethernet. Without a link, USB is taken only if both RNDIS and
    // the cable are there; otherwise it stays with Ethernet.
    const Case kCases[] = {
        {"T1", 1, false, true, true, true, true, false, 0},
        {"T2", 2, false, true, true, true, true, false, 0},
        {"T3", 3, false, false, false, false, false, false, 1},
        {"engine, USB network forced", 0, true, true, true, true, true, false, 0},
        {"engine, no Ethernet", 0, false, false, true, true, true, false, 0},
        {"engine, Ethernet with link", 0, false, true, true, true, true, true, 1},
        {"engine, no link, RNDIS, cable", 0, false, true, false, true, true, true, 0},
        {"engine, no link, RNDIS, no cable", 0, false, true, false, true, true, false, 1},
        {"engine, no link, no RNDIS", 0, false, true, false, true, false, true, 1},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            setBootParams({c.model, 2, false, c.usb, false, c.cable, false});
            uint32_t& f = g_BootParams.devFlags;
            // setBootParams leaves these three flags alone, so without this they would carry over
            // from the row before.
            f &= ~(DEVF_ENET | DEVF_USB_RNDIS | DEVF_FORCE_USB_NET);
            if (c.enet) f |= DEVF_ENET;
            if (c.rndis) f |= DEVF_USB_RNDIS;
            if (c.force) f |= DEVF_FORCE_USB_NET;
            // The two links always get opposite states, so the status check can tell which of them
            // was read.
            gLinkENET = c.link ? 1 : 0;
            gLinkUSB = c.link ? 0 : 1;
            EXPECT_EQ(sysDigitHwNetworkAdapter(), c.adapter);
            EXPECT_EQ(sysDigitHwLinkStatus(), c.adapter == 1 ? gLinkENET : gLinkUSB);
        }
    });
}

TEST_F(ConsolePortTest, TheGatewayIsTheHostEntryOnModelsUpToT2) {
    runTask(100, [&] {
        // The host table is emptied before and after, so the entry neither meets an older one nor
        // outlives the test.
        netReset();
        hostAdd("host", "10.1.2.3");
        for (int model : {0, 1, 2, 3}) {
            SCOPED_TRACE(model);
            setBootParams({model, 2, false, false, false, false, false});
            // The marker text shows whether the call wrote anything. Models 0 to 2 copy the host
            // address and return 0; model 3 returns 3 and leaves the buffer as it was. Sixteen
            // bytes hold the longest dotted IPv4 address, 15 characters and the terminator.
            char gateway[16] = "untouched";
            EXPECT_EQ(sysDigitHwGateway(gateway), model == 3 ? 3 : 0);
            EXPECT_STREQ(gateway, model == 3 ? "untouched" : "10.1.2.3");
        }
        netReset();
    });
}

// The link task looks at the link once per 2000 ticks, so these tests run on the virtual clock.
class LinkLedTest : public vxtest::VirtualClockTest {};

TEST_F(LinkLedTest, LedTwoAndTheDriverFollowTheLink) {
    runTask(100, [&] {
        sysGpioInit();
        SetPinDirection(PIN_LED2, 2);
        setBootParams({0, 2, false, false, false, false, false});
        // Set after setBootParams, which does not touch this flag; the service below must come
        // after it too, because that call clears the services.
        g_BootParams.devFlags |= DEVF_ENET;
        gEndCalls.clear();
        gConsolePortServices.endLinkStatus = [](int state) { gEndCalls.push_back(state); };
        gLinkENET = 1;
        gSystemUsesDHCPApipaIp = 0;
        sysDigitEnableLinkActivity(1);
        ASSERT_NE(taskSpawn("t_linkLED", 150, 0x1000100, 0x50000, reinterpret_cast<FUNCPTR>(sysDigitLinkLEDControl),
                            0),
                  TASK_ID_ERROR);
        // One call spans one period of the link task. Together with the 100 ticks waited first,
        // the checks fall at about 100, 2100, 4100 and so on, clear of the moments at which the
        // task acts.
        auto pass = [] { taskDelay(2000); };
        taskDelay(100);
        EXPECT_EQ(GetLED2(), 0);   // the first look comes after one period
        pass();
        EXPECT_EQ(GetLED2(), 1);
        EXPECT_EQ(gEndCalls, std::vector<int>{1});   // up at start is a change
        pass();
        // The link is still up, so there is no second notice: the driver is told of a change, not
        // of the state in each period.
        EXPECT_EQ(gEndCalls, std::vector<int>{1});
        gLinkENET = 0;
        pass();
        EXPECT_EQ(GetLED2(), 0);
        EXPECT_EQ(gEndCalls, std::vector<int>{1});   // a lost link is only logged
        gLinkENET = 1;
        pass();
        EXPECT_EQ(GetLED2(), 1);
        // Coming back up after the loss counts as a new change and adds a second entry.
        EXPECT_EQ(gEndCalls, (std::vector<int>{1, 1}));

        gSystemUsesDHCPApipaIp = 1;   // link-local: blinking, starting lit
        std::vector<int> blink;
        for (int n = 0; n < 4; ++n) {
            pass();
            blink.push_back(GetLED2());
        }
        EXPECT_EQ(blink, (std::vector<int>{1, 0, 1, 0}));
        // The last blink sample was dark, so the lit LED after this pass comes from the return to
        // steady light.
        gSystemUsesDHCPApipaIp = 0;
        pass();
        EXPECT_EQ(GetLED2(), 1);

        // With the link gone as well, a task still in charge would turn the LED off; that it stays
        // lit shows that the task no longer drives it.
        sysDigitEnableLinkActivity(0);   // the LED is left to others
        gLinkENET = 0;
        pass();
        EXPECT_EQ(GetLED2(), 1);
    });
}

TEST_F(LinkLedTest, WithoutEthernetTheRndisLinkAloneLightsTheLed) {
    runTask(100, [&] {
        sysGpioInit();
        SetPinDirection(PIN_LED2, 2);
        setBootParams({0, 2, false, true, false, false, false});
        // Ethernet is taken away and RNDIS added, which makes USB the adapter in use for the
        // engine.
        g_BootParams.devFlags = (g_BootParams.devFlags & ~DEVF_ENET) | DEVF_USB_RNDIS;
        gEndCalls.clear();
        gConsolePortServices.endLinkStatus = [](int state) { gEndCalls.push_back(state); };
        gLinkENET = 1;   // not the adapter in use
        gLinkUSB = 0;
        gSystemUsesDHCPApipaIp = 0;
        sysDigitEnableLinkActivity(1);
        taskSpawn("t_linkLED", 150, 0, 0x50000, reinterpret_cast<FUNCPTR>(sysDigitLinkLEDControl), 0);
        // This is past the first look of the task, so the dark LED is its decision on the USB link
        // and not just the state at start.
        taskDelay(2100);
        EXPECT_EQ(GetLED2(), 0);
        gLinkUSB = 1;
        taskDelay(2000);
        EXPECT_EQ(GetLED2(), 1);
        // The USB link did come up, but the driver notice belongs to Ethernet and stays unused
        // here.
        EXPECT_TRUE(gEndCalls.empty());
    });
}

}  // namespace
