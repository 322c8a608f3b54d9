// The board's maintenance and test commands in the target shell, called as service
// staff call them: on the console (where what they print appears, and where they read
// their keys) and on the shell port, with the console's text checked.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using systest::ReaderProcess;

namespace {

class ShellToolsTest : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};

    void SetUp() override { ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console(); }

    struct Result {
        long long value = -1;
        std::string printed;   // what the console showed from the call to its value
        bool done = false;
    };
    // One call on the console, with `keys` typed after its line; waits for its value.
    Result console(const std::string& line, const std::string& keys = "", int timeoutMs = 20000) {
        Result r;
        size_t from = reader.console().size();
        reader.sendConsole(line + "\n" + keys);
        size_t at = reader.waitForConsole("value = ", from, timeoutMs);
        if (at == std::string::npos) {
            r.printed = reader.console().substr(from);
            return r;
        }
        std::string all = reader.console();
        r.printed = all.substr(from, at - from);
        r.value = std::atoll(all.c_str() + at);
        r.done = true;
        return r;
    }
    // One call on the shell port: its value; what the function printed is on the
    // console from `from` on.
    long long port(const std::string& line, size_t* from = nullptr) {
        if (from) *from = reader.console().size();
        std::string out = reader.shellPortCall(line, 20000);
        size_t at = out.find("value = ");
        return at == std::string::npos ? -1000 : std::atoll(out.c_str() + at + 8);
    }
    fs::path card() const { return fs::path(reader.stateDir()) / "state" / "sd0"; }
};

TEST_F(ShellToolsTest, ConsoleKeyWatchesTakeTheKeyTypedAfterTheCall) {
    Result r = console("sysSerialPortMonitor 'q', 5", "q");
    ASSERT_TRUE(r.done) << r.printed;
    EXPECT_EQ(r.value, 1);
    // Another key, or none, is no "q".
    r = console("sysSerialPortMonitor 'q', 1", "x");
    EXPECT_EQ(r.value, 0) << r.printed;
    EXPECT_EQ(port("sysSerialPortMonitor 'q', 1"), 0);

    // The start-up job load (configured from the factory) is skipped with ESC, and
    // stays skipped.
    r = console("sysLoadJobSkip");
    EXPECT_NE(r.printed.find("\r\nPress ESC within 2 seconds to skip job load...\r\n"), std::string::npos) << r.printed;
    EXPECT_EQ(r.value, 0);
    r = console("sysLoadJobSkip", "\x1b");
    EXPECT_EQ(r.value, 1);
    EXPECT_NE(r.printed.find("\rDetected ESC char on serial port, skipping flash job load\r\r\n"), std::string::npos)
        << r.printed;
    r = console("sysLoadJobSkip");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.printed.find("Press ESC"), std::string::npos);

    // Keeping the console: "q" within 2 seconds stores console setting 2.
    r = console("sysConsolePortOverride", "q");
    EXPECT_TRUE(r.value == 1 || r.value == 2) << r.value;
    EXPECT_EQ(console("sysConsolePortOverride").value, 2);
}

TEST_F(ShellToolsTest, ConsoleAndNetworkTools) {
    size_t from = 0;
    EXPECT_EQ(port("myDebugTrace \"cycle %d of %d\", 3, 7", &from), 0);
    EXPECT_NE(reader.waitForConsole(") cycle 3 of 7", from), std::string::npos);
    EXPECT_NE(reader.console().find("(taskID 0x", from), std::string::npos);

    Result r = console("sysConsolePortHelp");
    EXPECT_NE(r.printed.find("VX_SHELL_CONSOLE -> "), std::string::npos) << r.printed;

    // A static address is taken; text that is no address is refused.
    EXPECT_EQ(port("sysIp \"10.9.8.7\", \"255.0.0.0\", \"10.0.0.1\", \"cell-4\""), 0);
    EXPECT_EQ(port("sysIp \"10.9.8\", \"255.0.0.0\", \"10.0.0.1\", \"cell-4\"", &from), -1);
    EXPECT_NE(reader.waitForConsole("sysIp: give the address, mask and gateway as dotted text", from), std::string::npos);
}

// The inspection tools, each called on the console and on the shell port: their value
// and what they print.
TEST_F(ShellToolsTest, InspectionToolsAnswerOnTheConsoleAndTheShellPort) {
    struct Case {
        const char* call;
        long long value;
        std::vector<std::string> printed;
    };
    const Case kCases[] = {
        {"version", 0, {"Bootloader Part Number: ", "Kernel Part Number: 35-9000001-1.0.0\n\r",
                        "VxWorks (for Freescale i.MX6 Cortex-A9 (Vessimo)) version 6.9.\n", "Kernel: WIND version 2.13.\n",
                        "Boot line:\n"}},
        {"printLogo", 0, {"************************************************************\r\n", " CPU Speed: ",
                          "MHz     Sensor Type: ", "  Lens Density: "}},
        {"sysCapsFlagsShow", 0, {"\nCapability Flags: 0x", "MODEL HW", "LENS DNSTY"}},
        {"SeeFlashID", 0, {"FLASH_ID: BF 26 41\r\n  DETECTED: New SST26 Flash\r\n"}},
        {"spiDump 0x1ff000, 32", 0, {"\n\r1ff000: ", "\n\r1ff010: "}},
        {"ReadoutIntPriorities", 0, {"(07)--> [IRQ028] = 10 | [IRQ029] = 01 | "}},
        {"sysCpuAvailableGet", 1, {}},
        {"isColdBoot", 0, {}},
        {"sysMemConfig", 0x1000800, {}},
        {"TestFlash 0x190000, 4096", 0, {"TestFlash: Data was burned and read back Successfully\r\n"}},
        {"BustFlashBackToMfgTool \"guess\"", -1,
         {"BustFlashBackToMfgTool: the factory access code is needed -- nothing erased\r\n"}},
        {"TestmmcWithFile 0", 0, {}},
        {"ReadoutNeon_Q_regs", 0, {"\r\nReg   ___96___ | ___64___ | ___32___ | ___0___  \r\nQ00   "}},
        {"AccessNeonDXXreg 40", static_cast<int32_t>(0xDEADBEEFu), {}},   // the shell shows 32 bits
        {"GetTuningRegimx6SD4", 0, {"Tuning Reg = 00000000\n\r"}},
        {"MiiRegDump", 0, {"\r\nCurrent state of all 32 register addreses in the PHY\r\n", " Reg 1, Value= 0x786D \r\n",
                           " Reg 2, Value= 0x0022 \r\n Reg 3, Value= 0x1561 \r\n", " Reg 31, Value= 0x8190 \r\n"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.call);
        Result r = console(c.call);
        ASSERT_TRUE(r.done) << r.printed;
        EXPECT_EQ(r.value, c.value);
        for (const std::string& text : c.printed) EXPECT_NE(r.printed.find(text), std::string::npos) << text << r.printed;
        size_t from = 0;
        EXPECT_EQ(port(c.call, &from), c.value);
        for (const std::string& text : c.printed)
            EXPECT_NE(reader.waitForConsole(text, from), std::string::npos) << text;
    }
    EXPECT_EQ(fs::file_size(card() / "Memtest"), 800768u);
    // The boot line survived the refused factory erase.
    EXPECT_NE(console("version").printed.find("Boot line:\n"), std::string::npos);
}

TEST_F(ShellToolsTest, GetlineReadsWhatIsTypedOnTheConsole) {
    Result r = console("_getline \"buffer\", 40", "abc\bd e\r");
    ASSERT_TRUE(r.done) << r.printed;
    EXPECT_EQ(r.value, 5);   // "abd e"
    EXPECT_NE(r.printed.find("abc\b \bd e"), std::string::npos) << r.printed;
}

// The card's maintenance on a reader whose card holds files: a wipe takes them, the
// re-initialisation brings the standard folders back, and the reader saves its
// settings there again.
TEST_F(ShellToolsTest, WipeAndReinitialiseTheCard) {
    std::ofstream(card() / "User" / "note.txt") << "kept until the wipe";
    ASSERT_TRUE(fs::exists(card() / "Config"));
    Result r = console("CheckSDBUSSPerformance");
    EXPECT_NE(r.printed.find("SD BUS Width = 4 BIT"), std::string::npos) << r.printed;
    EXPECT_EQ(console("sdhc_IsNewCard 0").value, 0);
    r = console("sdhcTest 0, 500000, 16");
    EXPECT_NE(r.printed.find("Test ok. Validated same data in and out!"), std::string::npos) << r.printed;

    r = console("VolErase \"/sd0:0\", 0, 0");
    EXPECT_EQ(r.value, 0) << r.printed;
    EXPECT_NE(r.printed.find("Formatting /sd0:0 for DOSFS\nFormatting...Writing...Format write\n"), std::string::npos)
        << r.printed;
    EXPECT_FALSE(fs::exists(card() / "User" / "note.txt"));
    EXPECT_FALSE(fs::exists(card() / "Config"));
    EXPECT_EQ(port("sysTffsFlashAvail"), 0);

    EXPECT_EQ(port("sdhc_ReInit 1"), 0);
    for (const char* folder : {"Config", "Firmware/Launch", "Firmware/Backup", "User/Images", "Jobs/Job1"})
        EXPECT_TRUE(fs::is_directory(card() / folder)) << folder;
    EXPECT_FALSE(fs::exists(card() / "User" / "note.txt"));
    EXPECT_GT(port("sysTffsFlashAvail"), 0);

    // The reader writes its settings to the new card.
    int tcp = systest::connectTcp(2001 + reader.portOffset(), 20000);
    ASSERT_GE(tcp, 0);
    ASSERT_TRUE(systest::sendAll(tcp, "<Z>"));
    std::string got = systest::readUntil(tcp, "<A?/", 20000);
    EXPECT_NE(got.find("<A?/0>"), std::string::npos) << got;
    ::close(tcp);
    EXPECT_TRUE(fs::exists(card() / "Config" / "power_on_params.bin"));
}

}  // namespace
