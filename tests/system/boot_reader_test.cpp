// The real reader's boot as its console and its state folder show it: the first start
// on an empty card, a later start on the same card, and the one safe-mode start that a
// flag in the stored boot line asks for.
#include "card_state.h"
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using systest::ReaderProcess;
using systest::kNvramOffset;
using systest::writeFlashWithBootLine;

namespace {

// Reads the NUL-terminated string at kNvramOffset in a flash image. getline stops at the
// terminator, so the binary data behind the boot line stays out of the result; a file that cannot
// be opened gives an empty string.
std::string storedBootLine(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(kNvramOffset);
    std::string line;
    std::getline(f, line, '\0');
    return line;
}

// Takes the file in binary mode, so carriage returns and NUL bytes reach the comparisons and the
// checksum unchanged. A missing file comes back as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What the setup tool's model query (op 10) names as the model.
std::string modelOf(const ReaderProcess& reader) {
    // The offset belongs to this reader process, so the query goes to its own port.
    int fd = systest::connectTcp(2001 + reader.portOffset(), 20000);
    if (fd < 0) return "(no connection)";
    systest::sendAll(fd, "<op,010>");
    // The reply is read up to the DESCRIPTION= key, which relies on the model field arriving
    // before it.
    std::string got = systest::readUntil(fd, "DESCRIPTION=", 20000);
    ::close(fd);
    size_t at = got.find("MODEL=");
    // The value starts 6 characters after the key and ends before the next comma: in "MODEL=AB,"
    // the comma is at 8, so 8 - 0 - 6 gives 2 characters. Without the key the whole reply is
    // returned, so a failed comparison shows what came instead.
    return at == std::string::npos ? got : got.substr(at + 6, got.find(',', at) - at - 6);
}

// The edition's definition is unpacked onto the card at every start: a new reader has
// the built-in one with its footer, and one edited on the card is put back.
TEST(ReaderStartUp, TheEditionsDefinitionIsUnpackedAtEveryStart) {
    // Declared outside both reader scopes, so the second start finds the card that the first one
    // left.
    systest::TempDir dir;
    std::string state = dir.path() + "/s";
    std::string oem = state + "/sd0/Config/Profile/oem.def";
    std::string unpacked;
    {
        ReaderProcess reader({"--state", state});
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 20000), std::string::npos) << reader.console();
        EXPECT_EQ(modelOf(reader), "Tesselume Kapri");
        unpacked = readFile(oem);
        ASSERT_EQ(unpacked.rfind("// OEM Definition File\r\nOEM ID\t\t\t\t00\r\n", 0), 0u) << unpacked;
        size_t footer = unpacked.rfind("//FC:");
        // The footer is the last 9 bytes: the 5 characters of the marker and a 4-byte value.
        ASSERT_EQ(footer, unpacked.size() - 9) << unpacked.substr(unpacked.size() - 20);
        uint16_t crc = systest::crc16(unpacked.substr(0, footer));
        // The checksum covers everything before the marker and is stored low byte first, then two
        // zero bytes: 0x1234 would be 34 12 00 00.
        EXPECT_EQ(unpacked.substr(footer + 5), std::string({static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8), 0, 0}));
        EXPECT_EQ(reader.stop(), 0);
    }
    std::string edited = unpacked;
    size_t at = edited.find("%PROD% Kapri");
    ASSERT_NE(at, std::string::npos);
    // Both strings have 12 characters, so the file keeps its size and the footer its place; the
    // footer's checksum is not recomputed for the edited text.
    edited.replace(at, 12, "%PROD% Other");
    std::ofstream(oem, std::ios::binary | std::ios::trunc) << edited;
    {
        ReaderProcess reader({"--state", state});
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 20000), std::string::npos) << reader.console();
        EXPECT_EQ(modelOf(reader), "Tesselume Kapri");
        // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
        EXPECT_TRUE(readFile(oem) == unpacked);
        EXPECT_EQ(reader.stop(), 0);
    }
}

TEST(ReaderStartUp, AFirstStartCreatesTheCardsFilesAndReachesTheApplication) {
    ReaderProcess reader;
    size_t at = reader.waitForConsole("START APP INIT...", 0, 20000);
    ASSERT_NE(at, std::string::npos) << reader.console();
    // The search resumes at the earlier match, so the completion message has to follow the start
    // of the application.
    at = reader.waitForConsole("COMPLETE\r\n", at, 20000);
    ASSERT_NE(at, std::string::npos) << reader.console();
    EXPECT_NE(reader.waitForConsole("-> ", 0), std::string::npos) << reader.console();

    std::string sd = reader.stateDir() + "/state/sd0";
    for (const char* f : {"Config/power_on_params.bin", "Config/custom_user_params.bin", "Config/diagdata.bin"})
        EXPECT_TRUE(fs::is_regular_file(sd + "/" + f)) << f;
    EXPECT_EQ(fs::file_size(sd + "/Config/power_on_params.bin"), 12787u);
    for (const char* d : {"Firmware/Modules", "Jobs/Job1/Perlmod/Support", "Tools and Documentation", "User/Images"})
        EXPECT_TRUE(fs::is_directory(sd + "/" + d)) << d;
    EXPECT_TRUE(fs::exists(reader.stateDir() + "/state/flash.bin"));
    // Checked once the prompt has appeared, so the boot messages before it are covered.
    EXPECT_EQ(reader.console().find("Failed"), std::string::npos) << reader.console();

    // The application's tasks are there for the shell.
    std::string list = reader.shellPortCall("i");
    for (const char* task : {"t_proc", "BootupLog", "TempMon"})
        EXPECT_NE(list.find(task), std::string::npos) << task << "\n" << list;
    EXPECT_EQ(reader.stop(), 0);
}

TEST(ReaderStartUp, TheSafeKernelFlagGivesOneSafeStartThenANormalOne) {
    systest::TempDir dir;
    std::string state = dir.path() + "/s";
    // The folder must exist before the flash image is written into it, and the image before the
    // reader starts and looks at its boot line.
    fs::create_directories(state);
    writeFlashWithBootLine(state + "/flash.bin", "motfec(0,0) f=0x4008 c=0x1");
    {
        ReaderProcess reader({"--state", state});
        size_t at = reader.waitForConsole("Safe Mode is active with default communication settings!", 0, 20000);
        ASSERT_NE(at, std::string::npos) << reader.console();
        EXPECT_NE(reader.waitForConsole("[SAFE-KERNEL] ", at), std::string::npos) << reader.console();
        reader.sendConsole("nosuch\n");
        // The expected text joins the error to the prompt after it, so the prompt already on the
        // console cannot satisfy the wait.
        EXPECT_NE(reader.waitForConsole("undefined symbol: nosuch\n[SAFE-KERNEL] ", at), std::string::npos)
            << reader.console();
        // By now the shell has answered a command, so the absence of this message is not just a
        // matter of looking too early.
        EXPECT_EQ(reader.console().find("START APP INIT"), std::string::npos) << reader.console();
        // The edition's identity is there for the USB functions of the safe start too.
        EXPECT_TRUE(fs::is_regular_file(state + "/sd0/Config/Profile/oem.def"));
        EXPECT_EQ(reader.stop(), 0);
    }
    // Read after the reader has stopped: the flag must be gone from the stored line, or the next
    // start would be a safe one again.
    EXPECT_EQ(storedBootLine(state + "/flash.bin").find("0x4008"), std::string::npos)
        << storedBootLine(state + "/flash.bin");
    {
        ReaderProcess reader({"--state", state});
        size_t at = reader.waitForConsole("START APP INIT...", 0, 20000);
        ASSERT_NE(at, std::string::npos) << reader.console();
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", at, 20000), std::string::npos) << reader.console();
        EXPECT_NE(reader.waitForConsole("-> "), std::string::npos);
        EXPECT_EQ(reader.console().find("SAFE-KERNEL"), std::string::npos);
        EXPECT_EQ(reader.stop(), 0);
    }
}

TEST(ReaderStartUp, ASecondStartLoadsTheSettingsTheFirstOneWrote) {
    systest::TempDir dir;
    std::string state = dir.path() + "/s";
    std::string powerOn = state + "/sd0/Config/power_on_params.bin";
    std::vector<char> first;
    // Both passes share one state folder: pass 0 starts on an empty card and keeps the file's
    // bytes, pass 1 must find the same bytes after its own boot.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ReaderProcess reader({"--state", state});
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 20000), std::string::npos) << reader.console();
        std::ifstream f(powerOn, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        if (run == 0) first = bytes;
        else EXPECT_EQ(bytes, first);   // a valid set is loaded, not rewritten
        EXPECT_EQ(reader.stop(), 0);
    }
}

}  // namespace
