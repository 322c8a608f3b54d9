// Auto-calibration in the real reader, started by the host's calibration command: a dark,
// a bright and a defocused scene that the reader cannot read with its settings, each
// read by a triggered cycle once the calibration has passed; the search passes' trial
// lines; a scene without a symbol that fails the calibration and leaves the settings as
// they were; and the no-read refocus of a focusing unit when the scene moves. The
// calibration's result also reaches the field bus: the device-status word of EtherNet/IP
// input assembly 102 (auto-calibration running 0x400, ended 0x800, passed 0x20000).
#include "card_state.h"
#include "host_client.h"
#include "host_session.h"
#include "reader_process.h"
#include "symbol_scene.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using systest::Clock;
using systest::ReaderProcess;
using systest::shellValue;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCalRunning = 0x400, kCalEnded = 0x800, kCalPassed = 0x20000;
constexpr const char* kText = "CAL-TEST-1";

// EtherNet/IP explicit messaging, just enough to read an input assembly: RegisterSession,
// then Get_Attribute_Single of class 4 instance 102 attribute 3 through SendRRData.
// Returns the assembly's device-status word (bytes 4..7), or -1.
long assembly102Status(int port) {
    int fd = systest::connectTcp(port);
    if (fd < 0) return -1;
    auto header = [](uint16_t command, uint16_t length, uint32_t session) {
        std::string h(24, '\0');
        std::memcpy(&h[0], &command, 2);
        std::memcpy(&h[2], &length, 2);
        std::memcpy(&h[4], &session, 4);
        return h;
    };
    auto frame = [&](const std::string& request) {
        if (!systest::sendAll(fd, request)) return std::string();
        return systest::readUntil(fd, [](const std::string& got) {
            if (got.size() < 24) return false;
            uint16_t length;
            std::memcpy(&length, got.data() + 2, 2);
            return got.size() >= 24u + length;
        }, 10000);
    };
    std::string reg = frame(header(0x65, 4, 0) + std::string("\x01\x00\x00\x00", 4));
    long status = -1;
    if (reg.size() >= 28) {
        uint32_t session;
        std::memcpy(&session, reg.data() + 4, 4);
        const std::string mr("\x0E\x03\x20\x04\x24\x66\x30\x03", 8);
        std::string cpf = std::string("\0\0\0\0\x0A\0\x02\0\0\0\0\0\xB2\0", 14) + static_cast<char>(mr.size()) + '\0' + mr;
        std::string reply = frame(header(0x6F, static_cast<uint16_t>(cpf.size()), session) + cpf);
        // Header, interface and time-out, item count, the null item, the data item's
        // type and length, then the reply: service, reserved, status, extra size, data.
        const size_t at = 24 + 6 + 2 + 4 + 4;
        if (reply.size() >= at + 4 + 8 && static_cast<uint8_t>(reply[at]) == 0x8E && reply[at + 2] == 0) {
            uint32_t word;
            std::memcpy(&word, reply.data() + at + 4 + 4, 4);
            status = word;
        }
    }
    ::close(fd);
    return status;
}

class AutoCalSystemTest : public systest::HostSessionTest {
protected:
    // Serial-data triggering and a one-second cycle, so that each trigger ends in the
    // symbol or the no-read message.
    void connect(ReaderProcess& reader) { HostSessionTest::connect(reader, "<K200,4><K220,0,100>"); }
    // One triggered cycle: its output line.
    std::string read() {
        systest::drain(tcp, 200, 2000);
        systest::sendAll(tcp, "< >");
        std::string got = systest::readUntil(tcp, "\r\n", 15000);
        return got.substr(0, got.find("\r\n"));
    }
    // The calibration command and everything the calibration sent, up to its result.
    std::string calibrate() {
        systest::drain(tcp, 200, 2000);
        systest::sendAll(tcp, "<@CAL>");
        return systest::readUntil(tcp, [](const std::string& got) {
            for (const char* end : {"Calibration PASSED.\r\n", "Calibration FAILED.\r\n", "Calibration ABORTED.\r\n"})
                if (got.find(end) != std::string::npos) return true;
            return false;
        }, 180000);
    }
    std::string query(const std::string& k) {
        systest::drain(tcp, 200, 2000);
        systest::sendAll(tcp, "<" + k + "?>");
        return systest::readUntil(tcp, ">\r\n", 5000);
    }
};

TEST_F(AutoCalSystemTest, DarkAndBrightScenesAreReadAfterTheCalibrationAndAGreyCardFailsIt) {
    const std::string scene = dir.path() + "/symbol.pgm";
    ASSERT_TRUE(systest::writeSceneFile(scene, {kText})) << "zint could not draw the symbol";
    ReaderProcess reader({"--scene", scene});
    connect(reader);
    const int eip = 44818 + reader.portOffset();
    ASSERT_EQ(read(), kText) << "the scene as it is reads";

    // Dark: 1 % of the light and the reader's own lights off.
    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 1"), 0);
    systest::sendAll(tcp, "<K536,0>");
    ASSERT_EQ(read(), "NOREAD");
    std::string texts = calibrate();
    EXPECT_NE(texts.find("Running Photometry Calibration"), std::string::npos) << texts;
    ASSERT_NE(texts.find("Calibration PASSED."), std::string::npos) << texts << tail(reader);
    EXPECT_EQ(read(), kText) << query("K541");
    long status = assembly102Status(eip);
    EXPECT_EQ(status & (kCalRunning | kCalEnded | kCalPassed), kCalEnded | kCalPassed) << std::hex << status;

    // Bright: twenty times the light at the exposure of the dark scene.
    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 2000"), 0);
    systest::sendAll(tcp, "<K536,3><K541,2500,33>");
    ASSERT_EQ(read(), "NOREAD");
    texts = calibrate();
    ASSERT_NE(texts.find("Calibration PASSED."), std::string::npos) << texts << tail(reader);
    EXPECT_EQ(read(), kText) << query("K541");

    // The search passes (exposure and gain "Enabled"): trials rated from decodes, the
    // best list, and a setting that reads.
    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 1"), 0);
    systest::sendAll(tcp, "<K536,0><K541,2500,33><K529,1,1>");
    ASSERT_EQ(read(), "NOREAD");
    texts = calibrate();
    for (const char* part : {"Running Search Pass", "Running Medium Pass", "Running Fine Tune", "Rating List (Best):"})
        EXPECT_NE(texts.find(part), std::string::npos) << part << "\n" << texts;
    ASSERT_NE(texts.find("Calibration PASSED."), std::string::npos) << texts << tail(reader);
    EXPECT_EQ(read(), kText) << query("K541");

    // The setup tool's calibration (op 6, kind 1) of the dark scene, followed with its
    // progress request (op 7) until it reports the end: status 0, passed.
    systest::sendAll(tcp, "<K529,2,2><K541,2500,33>");
    ASSERT_EQ(read(), "NOREAD");
    systest::sendAll(tcp, "<op,006,1>");
    EXPECT_NE(systest::readUntil(tcp, "<op,006,0,1>", 10000).find("<op,006,0,1>"), std::string::npos);
    std::string progress;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    // Status 1 while it runs (0xC0 before the reader has taken it up); 0 passed, 2 failed.
    while (Clock::now() < deadline) {
        systest::sendAll(tcp, "<op,007>");
        progress = systest::readUntil(tcp, ">", 10000);
        if (progress.find("<op,007,0,") != std::string::npos || progress.find("<op,007,2,") != std::string::npos) break;
    }
    EXPECT_NE(progress.find("<op,007,0,"), std::string::npos) << progress << tail(reader);
    EXPECT_EQ(read(), kText) << query("K541");

    // No symbol: nothing decodes, the calibration fails and the settings stay.
    systest::sendAll(tcp, "<K529,1,1>");
    const std::string exposure = query("K541");
    ASSERT_EQ(shellValue(reader, "hwSceneFlat 128"), 0);
    texts = calibrate();
    EXPECT_NE(texts.find("Calibration FAILED."), std::string::npos) << texts << tail(reader);
    EXPECT_EQ(query("K541"), exposure);
    EXPECT_EQ(read(), "NOREAD");
    status = assembly102Status(eip);
    EXPECT_EQ(status & (kCalRunning | kCalEnded | kCalPassed), 0) << std::hex << status;
    EXPECT_EQ(reader.stop(), 0);
}

TEST_F(AutoCalSystemTest, ADefocusedSceneIsFocusedAndTheNoReadRefocusFollowsTheSceneWhenItMoves) {
    fs::create_directories(state);
    systest::writeFlashWithBootLine(state + "/flash.bin", systest::kFocusingUnitBootLine);
    const std::string far = dir.path() + "/far.pgm", near = dir.path() + "/near.pgm";
    ASSERT_TRUE(systest::writeSceneFile(far, {kText}));
    ASSERT_TRUE(systest::writeSceneFile(near, {kText}));
    std::ofstream(far + ".distance") << "250\n";
    std::ofstream(near + ".distance") << "120\n";
    const std::vector<std::string> args = {"--state", state, "--scene", far, "--lens", "liquid"};
    {   // The first start writes the card's records.
        ReaderProcess first(args);
        ASSERT_NE(first.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << tail(first);
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(systest::setCalibratedLensCurve(state + "/sd0/Config/factoryparams.bin"));

    ReaderProcess reader(args);
    connect(reader);
    // Focused at the default distance, the scene at 250 mm is a blur.
    std::string focus = query("K525");
    ASSERT_LT(std::atoi(focus.c_str() + 6), 150) << focus;
    ASSERT_EQ(read(), "NOREAD") << tail(reader);
    std::string texts = calibrate();
    ASSERT_NE(texts.find("Calibration PASSED."), std::string::npos) << texts << tail(reader);
    focus = query("K525");
    int distance = std::atoi(focus.c_str() + 6);
    EXPECT_NEAR(distance, 250, 12) << focus;
    EXPECT_EQ(read(), kText);

    // The scene moves to 120 mm. In focus mode 1 ("NOREAD_RESET") five cycles without a
    // read bring the quick focus, and the reader reads again at the new distance.
    ASSERT_EQ(shellValue(reader, "hwScene \"" + near + "\""), 0);
    int noReads = 0;
    std::string got;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && (got = read()) != kText) ++noReads;
    EXPECT_EQ(got, kText);
    EXPECT_GE(noReads, 5) << "the refocus waits for its no-read count";
    focus = query("K525");
    EXPECT_NEAR(std::atoi(focus.c_str() + 6), 120, 8) << focus;
    EXPECT_EQ(reader.stop(), 0);
}

}  // namespace
