// Closed-loop focus in the real reader: a unit with the liquid lens (its capabilities
// in the stored boot line, its lens curve in the factory record on the card) reads a
// symbol continuously while its focus climbs from a little off to the sharpest code of
// the scene, at 100 mm and then at 300 mm; afterwards a triggered read gets the symbol.
// The host chooses the closed-loop focus mode with K525.
#include "card_state.h"
#include "host_client.h"
#include "reader_process.h"
#include "symbol_scene.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

class ClosedLoopFocusTest : public ::testing::Test {
protected:
    systest::TempDir dir;
    std::string state = dir.path() + "/s";
    std::vector<std::string> args;

    std::string console(ReaderProcess& r) {
        std::string all = r.console();
        return "\nconsole (end): " + (all.size() > 1500 ? all.substr(all.size() - 1500) : all);
    }

    // Reads continuously while the climb runs; true once `reads` symbols came and the
    // lens has been sampled `samples` times after that, every sampled code into *codes.
    bool climb(ReaderProcess& reader, int tcp, const std::string& text, int reads, int samples,
               std::vector<long>* codes) {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(150);
        int seen = 0;
        std::string got;
        while (Clock::now() < deadline) {
            got += systest::readUntil(tcp, [&](const std::string& g) { return g.find(text + "\r\n") != std::string::npos; },
                                      1000);
            for (size_t at = got.find(text + "\r\n"); at != std::string::npos; at = got.find(text + "\r\n")) {
                ++seen;
                got.erase(0, at + text.size() + 2);
            }
            if (seen >= reads) {
                codes->push_back(shellValue(reader, "hwLensShow"));
                if (static_cast<int>(codes->size()) >= samples) return true;
            }
        }
        ADD_FAILURE() << seen << " reads of " << text << console(reader);
        return false;
    }

    // Checks that the lens visited the sharpest code of a scene at sceneMm within one
    // climbing step, and never left the climber's three points about it.
    void expectAtTheSharpestCode(ReaderProcess& reader, const std::vector<long>& codes, int sceneMm, int step) {
        long sharpest = shellValue(reader, "hwLensCodeFor " + std::to_string(sceneMm));
        long stepNear = shellValue(reader, "hwLensCodeFor " + std::to_string(sceneMm - step));
        long stepFar = shellValue(reader, "hwLensCodeFor " + std::to_string(sceneMm + step));
        long lowest = shellValue(reader, "hwLensCodeFor " + std::to_string(sceneMm + 2 * step + 2));
        long highest = shellValue(reader, "hwLensCodeFor " + std::to_string(sceneMm - 2 * step));
        ASSERT_GT(sharpest, 0);
        std::string seen;
        bool withinOneStep = false;
        for (long c : codes) {
            seen += std::to_string(c) + " ";
            withinOneStep |= c >= stepFar && c <= stepNear;
            EXPECT_GE(c, lowest - 1);
            EXPECT_LE(c, highest + 1);
        }
        EXPECT_TRUE(withinOneStep) << "sharpest " << sharpest << " [" << stepFar << ", " << stepNear << "], seen "
                                   << seen << console(reader);
    }
};

TEST_F(ClosedLoopFocusTest, TheFocusClimbsToTheSharpestCodeAt100And300mmAndTheSymbolIsRead) {
    fs::create_directories(state);
    systest::writeFlashWithBootLine(state + "/flash.bin", systest::kFocusingUnitBootLine);
    const std::string near = dir.path() + "/label_100mm.pgm";
    const std::string far = dir.path() + "/far.pgm";
    ASSERT_TRUE(systest::writeSceneFile(near, {"FOCUS-100"})) << "zint could not draw the symbol";
    ASSERT_TRUE(systest::writeSceneFile(far, {"FOCUS-300"}));
    std::ofstream(far + ".distance") << "300\n";   // a side file gives this one its distance
    args = {"--state", state, "--scene", near, "--lens", "liquid", "--sensor", "mt9v024"};

    {   // The first start writes the card's records.
        ReaderProcess first(args);
        ASSERT_NE(first.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << console(first);
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(systest::setCalibratedLensCurve(state + "/sd0/Config/factoryparams.bin"));

    ReaderProcess reader(args);
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << console(reader);
    int tcp = systest::connectTcp(2001 + reader.portOffset());
    ASSERT_GE(tcp, 0) << console(reader);

    // The four focus modes are taken; a fifth is refused and changes nothing. (The card's
    // boot-time mode reads continuously: symbols come between the replies.)
    auto k525 = [&](const std::string& set) {
        if (!systest::sendAll(tcp, set + "<K525?>")) return std::string("(send failed)");
        auto replied = [](const std::string& g) {
            size_t at = g.find("<K525,");
            return at != std::string::npos && g.find('>', at) != std::string::npos;
        };
        std::string got = systest::readUntil(tcp, replied, 5000);
        if (!replied(got)) return "(no reply: " + got + ")";
        size_t at = got.find("<K525,");
        return got.substr(at, got.find('>', at) + 1 - at);
    };
    for (const char* mode : {"0", "1", "3", "2"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(k525(std::string("<K525,96,0,") + mode + ">"), std::string("<K525,96,0,") + mode + ",5>")
            << console(reader);
    }
    EXPECT_EQ(k525("<K525,96,0,4>"), "<K525,96,0,2,5>") << console(reader);

    // 100 mm, from 96 mm, in mode 2 (closed loop on decodes): continuous reading without
    // the metering of the boot-time mode, then a fixed exposure and the start distance. (The
    // metering mode owns the exposure, so the fixed one comes after leaving it; the climber
    // only learns from reads: the start and the point a step nearer must read.)
    ASSERT_TRUE(systest::sendAll(tcp, "<K200,0><K541,5000,33><K525,96,0,2>"));
    std::vector<long> codes;
    ASSERT_TRUE(climb(reader, tcp, "FOCUS-100", 70, 12, &codes));
    expectAtTheSharpestCode(reader, codes, 100, 2);
    // The exposure the host chose is still the one in force, though frames were metered
    // until the new trigger mode's re-init ran.
    ASSERT_TRUE(systest::sendAll(tcp, "<K541?>"));
    EXPECT_NE(systest::readUntil(tcp, "<K541,5000,33>", 5000).find("<K541,5000,33>"), std::string::npos)
        << console(reader);

    // 300 mm, from 290 mm, the climb started again by the new distance.
    ASSERT_EQ(shellValue(reader, "hwScene \"" + far + "\""), 0);
    ASSERT_TRUE(systest::sendAll(tcp, "<K525,290,0>"));
    codes.clear();
    ASSERT_TRUE(climb(reader, tcp, "FOCUS-300", 60, 12, &codes));
    expectAtTheSharpestCode(reader, codes, 300, 4);

    // A triggered read at the focus the climb found.
    ASSERT_TRUE(systest::sendAll(tcp, "<K200,4><K220,0,300>"));
    systest::drain(tcp, 500);
    ASSERT_TRUE(systest::sendAll(tcp, "< >"));
    EXPECT_EQ(systest::readUntil(tcp, "FOCUS-300\r\n", 5000), "FOCUS-300\r\n") << console(reader);
    ::close(tcp);
    EXPECT_EQ(reader.stop(), 0);
}

}  // namespace
