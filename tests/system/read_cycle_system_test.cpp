// A triggered read cycle of the real reader: the serial trigger character from a host
// on TCP starts a cycle, the camera sees the default scene's symbols, the engine
// decodes them, and the formatted symbol comes back to the host.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using systest::ReaderProcess;
using systest::connectTcp;
using systest::drain;
using systest::readUntil;
using systest::sendAll;

namespace {

// The texts of the default scene (tools/make_scene_symbols.cpp), which a first start
// copies to the card's scene folder.
const char* const kSceneTexts[] = {"READER-0123456789", "DM-2026-TEST", "https://example.com/reader"};

// One of the scene's symbols, alone on its line.
bool holdsSceneSymbolLine(const std::string& got) {
    for (const char* text : kSceneTexts)
        if (got.find(std::string(text) + "\r\n") != std::string::npos) return true;
    return false;
}

class ReadCycleSystemTest : public ::testing::Test {
protected:
    // The new reader reads continuously: it looks at a grey card until it triggers on
    // serial data, so that no continuous cycle ever sees the symbols.
    systest::TempDir sceneDir;
    ReaderProcess reader{{"--scene", systest::greyCardScene(sceneDir)}};
    int fd = -1;

    void SetUp() override {
        ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
        fd = connectTcp(2001 + reader.portOffset());
        ASSERT_GE(fd, 0);
        // Serial-data triggering in place of the continuous reading of a new reader. The
        // query is answered after the re-initialisation the change asked for.
        // A 30 s cycle time-out: a cycle ends at its read, however slowly a loaded host
        // decodes.
        ASSERT_TRUE(sendAll(fd, "<K220,0,3000><K200,4><K200?>"));
        auto answered = [](const std::string& g) {
            size_t at = g.find("<K200,4");
            return at != std::string::npos && g.find('\n', at) != std::string::npos;   // the whole line
        };
        std::string got = readUntil(fd, answered, 10000);
        ASSERT_TRUE(answered(got)) << got;
        ASSERT_TRUE(reader.setScene(READER_DEFAULT_SCENE)) << reader.console();
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(ReadCycleSystemTest, SerialTriggerCharacterReadsTheSceneSymbol) {
    // Without a trigger nothing is read.
    EXPECT_EQ(drain(fd, 700), "");
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(sendAll(fd, "< >"));
        std::string got = readUntil(fd, holdsSceneSymbolLine, 15000);
        EXPECT_TRUE(holdsSceneSymbolLine(got)) << "got: " << got << "\nconsole: " << reader.console();
        // One cycle, one result: the cycle ends at its good read.
        EXPECT_EQ(drain(fd, 700), "");
    }
}

}  // namespace
