// Reading end to end: the real reader looks at a scene made here from symbols that
// zint draws, a host sets it up with K commands and triggers it over TCP, and the
// results are checked as the hosts receive them (TCP and the main serial port).
#include "host_client.h"
#include "reader_process.h"
#include "zint_dump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using systest::Clock;
using systest::ReaderProcess;
using systest::connectTcp;
using systest::drain;
using systest::readUntil;
using systest::sendAll;

namespace fs = std::filesystem;

namespace {

constexpr int kPaper = 200, kInk = 30, kScale = 4, kQuiet = 12, kGap = 60;

// One symbol's modules; a linear symbol's one row is drawn 40 modules high. `type` is
// zint's symbology number (71 Data Matrix, 20 Code 128).
std::vector<std::vector<uint8_t>> zintModules(const std::string& data, const std::string& type = "71") {
    std::vector<std::vector<uint8_t>> rows = vxtest::zintDump(type, data);
    if (rows.size() == 1) rows.assign(40, rows[0]);
    return rows;
}

// Data Matrix symbols side by side on grey paper, written as a PGM; "" when zint failed.
// Without a distance in its name the scene is in focus wherever the lens is.
std::string writeScene(const systest::TempDir& dir, const std::vector<std::string>& texts,
                       const std::string& type = "71") {
    std::vector<std::vector<std::vector<uint8_t>>> symbols;
    int width = 2 * kQuiet * kScale, height = 0;
    for (const std::string& t : texts) {
        symbols.push_back(zintModules(t, type));
        if (symbols.back().empty()) return "";
        width += static_cast<int>(symbols.back()[0].size()) * kScale;
        height = std::max(height, static_cast<int>(symbols.back().size()) * kScale);
    }
    width += kGap * kScale * (static_cast<int>(texts.size()) - 1);
    height += 2 * kQuiet * kScale;
    std::string pixels(static_cast<size_t>(width) * height, static_cast<char>(kPaper));
    int x0 = kQuiet * kScale;
    for (const auto& m : symbols) {
        int w = static_cast<int>(m[0].size()) * kScale, h = static_cast<int>(m.size()) * kScale;
        int y0 = (height - h) / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (m[y / kScale][x / kScale]) pixels[static_cast<size_t>(y0 + y) * width + x0 + x] = kInk;
        x0 += w + kGap * kScale;
    }
    std::string path = dir.path() + "/scene.pgm";
    std::ofstream(path, std::ios::binary) << "P5\n" << width << ' ' << height << "\n255\n" << pixels;
    return path;
}


size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A fixed exposure that reads the paper scene well (the auto-photometry of the boot-time
// mode leaves a far shorter one); the host's trigger and output setup follows it.
constexpr const char* kFixedExposure = "<K541,5000,33>";
constexpr const char* kSerialTrigger = "<K200,4>";
// A 30 s cycle time-out: a cycle that reads its symbols ends at the read, however slowly
// a loaded host decodes.
constexpr const char* kLongCycle = "<K220,0,3000>";
constexpr const char* kTrigger = "< >";

void kNoPrepare(const std::string&) {}

class ReaderReadsTest : public ::testing::Test {
protected:
    systest::TempDir sceneDir;
    std::unique_ptr<ReaderProcess> reader;
    int tcp = -1;

    void TearDown() override {
        if (tcp >= 0) ::close(tcp);
    }

    // Boots a reader (its card prepared by `prepare` first), connects TCP 2001, sends
    // `settings` and then puts `scenePath` in front of the camera. Until the settings
    // are answered the camera sees a grey card: the boot-time continuous mode never sees
    // the symbols, so none of its cycles can report one into the exchanges that follow.
    // A test of continuous reading itself looks at its scene from the start.
    enum class Scene { AfterSettings, FromBoot };
    void boot(const std::string& scenePath, const std::string& settings,
              const std::function<void(const std::string&)>& prepare = [](const std::string&) {},
              Scene when = Scene::AfterSettings) {
        ASSERT_FALSE(scenePath.empty()) << "zint could not draw the scene";
        std::string first = when == Scene::FromBoot ? scenePath : systest::greyCardScene(sceneDir);
        reader = std::make_unique<ReaderProcess>(prepare, std::vector<std::string>{"--scene", first});
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n"), std::string::npos) << console();
        tcp = connectTcp(2001 + reader->portOffset());
        ASSERT_GE(tcp, 0) << console();
        ASSERT_NO_FATAL_FAILURE(configure(settings));
        if (when == Scene::AfterSettings) {
            ASSERT_TRUE(reader->setScene(scenePath)) << console();
        }
    }
    void configure(const std::string& settings) {
        ASSERT_TRUE(sendAll(tcp, std::string(kFixedExposure) + settings + "<K541?>"));
        // The reply, to the end of its line (whatever framing the settings chose); an
        // automatic photometry mode may have changed the exposure by then.
        auto answered = [](const std::string& g) {
            size_t at = g.find("<K541,");
            return at != std::string::npos && g.find('\n', at) != std::string::npos;
        };
        std::string got = readUntil(tcp, answered, 10000);
        ASSERT_TRUE(answered(got)) << got << console();
    }
    // The end of the console, for failure messages.
    std::string console() {
        std::string all = reader ? reader->console() : "";
        return "\nconsole (end): " + (all.size() > 1500 ? all.substr(all.size() - 1500) : all);
    }
    // The part-number reply, to the end of its line (the engine's field is the last).
    std::string partNumbers() {
        if (!sendAll(tcp, "<#>")) return "(send failed)";
        return readUntil(tcp, [](const std::string& g) {
            size_t at = g.find("<#d/");
            return at != std::string::npos && g.find("\r\n", at) != std::string::npos;
        }, 10000);
    }
    // One triggered cycle: what arrives up to and including `end`.
    std::string triggeredRead(const std::string& end, int timeoutMs = 10000) {
        if (!sendAll(tcp, kTrigger)) return "(send failed)";
        return readUntil(tcp, end, timeoutMs);
    }
};

TEST_F(ReaderReadsTest, ASerialTriggerSendsTheFramedSymbolToTcpAndTheMainSerialPort) {
    // STX before and ETX CR LF after every result.
    ASSERT_NO_FATAL_FAILURE(
        boot(writeScene(sceneDir, {"SYS-0042"}), std::string(kSerialTrigger) + kLongCycle + "<K141,1,\x02><K142,1,\x03\r\n>"));
    int serial = systest::openMainSerialPort(*reader);
    ASSERT_GE(serial, 0);
    drain(serial, 100);
    const std::string line = "\x02SYS-0042\x03\r\n";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(triggeredRead(line), line) << console();
        EXPECT_EQ(readUntil(serial, line, 10000), line);
    }
    // One result per trigger, on both.
    EXPECT_EQ(drain(tcp, 500), "");
    EXPECT_EQ(drain(serial, 100), "");
    ::close(serial);
}

TEST_F(ReaderReadsTest, AGreyCardGivesTheNoReadMessageAtTheCycleTimeout) {
    // "Timeout" ends the cycle after 40 x 10 ms.
    ASSERT_NO_FATAL_FAILURE(
        boot(systest::greyCardScene(sceneDir), std::string(kSerialTrigger) + "<K220,0,40><K714,1,NO SYMBOL HERE>"));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(triggeredRead("NO SYMBOL HERE\r\n"), "NO SYMBOL HERE\r\n") << console();
    EXPECT_GE(msSince(start), 390);   // the first tick of the time-out may be partial
    EXPECT_EQ(drain(tcp, 500), "");
}

TEST_F(ReaderReadsTest, OneLabelNeededEndsTheCycleLongBeforeItsTimeout) {
    // Two symbols in view, one needed, a 60 s time-out: the first good read ends it.
    ASSERT_NO_FATAL_FAILURE(
        boot(writeScene(sceneDir, {"LABEL-A1", "LABEL-B2"}), std::string(kSerialTrigger) + "<K220,0,6000><K222,1,|>"));
    Clock::time_point start = Clock::now();
    std::string got = triggeredRead("\r\n", 30000);
    EXPECT_LT(msSince(start), 30000);
    EXPECT_TRUE(got == "LABEL-A1\r\n" || got == "LABEL-B2\r\n") << got << console();
    EXPECT_EQ(drain(tcp, 500), "");
}

TEST_F(ReaderReadsTest, TwoLabelsComeOutWithTheSeparatorBetweenThem) {
    ASSERT_NO_FATAL_FAILURE(
        boot(writeScene(sceneDir, {"LABEL-A1", "LABEL-B2"}), std::string(kSerialTrigger) + kLongCycle + "<K222,2,|>"));
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        std::string got = triggeredRead("\r\n");
        EXPECT_TRUE(got == "LABEL-A1|LABEL-B2\r\n" || got == "LABEL-B2|LABEL-A1\r\n") << got << console();
    }
}

// Continuous reading sends every cycle's symbol without any trigger.
TEST_F(ReaderReadsTest, ContinuousReadSendsResultsWithoutATrigger) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"CONT-77"}), "<K200,0>", kNoPrepare, Scene::FromBoot));
    std::string got = readUntil(tcp, [](const std::string& g) { return count(g, "CONT-77\r\n") >= 2; }, 15000);
    EXPECT_GE(count(got, "CONT-77\r\n"), 2u) << got << console();
}

TEST_F(ReaderReadsTest, ContinuousReadAutoSendsResultsWithoutATrigger) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"CONT-77"}), "<K200,6>", kNoPrepare, Scene::FromBoot));
    std::string got = readUntil(tcp, [](const std::string& g) { return count(g, "CONT-77\r\n") >= 2; }, 15000);
    EXPECT_GE(count(got, "CONT-77\r\n"), 2u) << got << console();
}

// Match code against the master symbols; a match and a mismatch are reported by their
// replacement messages. The cases run in order on one reader (the sequence advances).
TEST_F(ReaderReadsTest, MatchCodeReportsMatchAndMismatchByKind) {
    struct Case {
        const char* settings;
        const char* reply;
        const char* masterAfter;   // the master symbol the host reads back after the cycle
    };
    const Case kCases[] = {
        {"<K223,1><K231,1,004711>", "GOOD", nullptr},             // exact
        {"<K223,1><K231,1,004712>", "BAD", nullptr},
        {"<K223,1><K231,1,00471>", "BAD", nullptr},               // a shorter master is no match
        {"<K223,2><K231,1,0047**>", "GOOD", nullptr},             // wild card
        {"<K223,2><K231,1,004711**>", "GOOD", nullptr},           // trailing wild cards past the symbol
        {"<K223,2><K231,1,0048**>", "BAD", nullptr},
        {"<K223,2><K231,1,0047*>", "BAD", nullptr},               // master shorter than the symbol
        // Sequential: a match advances the master by the step; the next cycle's mismatch,
        // after a match, is tried once more against the master advanced again.
        {"<K223,3,0><K228,1><K231,1,004711>", "GOOD", "004712"},
        {"", "BAD", "004713"},
        // "Sequence On Mismatch" advances on a mismatch too, here by a step of 2.
        {"<K228,2><K231,1,004709><K223,3,0,0,1,*,1,1>", "BAD", "004711"},
        {"", "GOOD", "004713"},
    };
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"004711"}),
                                 std::string(kSerialTrigger) + kLongCycle + "<K735,1,GOOD><K736,1,BAD><K224,1>"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.settings) + " -> " + c.reply);
        if (*c.settings) {
            ASSERT_NO_FATAL_FAILURE(configure(c.settings));
        }
        std::string line = std::string(c.reply) + "\r\n";
        EXPECT_EQ(triggeredRead(line), line) << console();
        if (c.masterAfter) {
            std::string master = std::string("<K231,1,") + c.masterAfter + ">";
            ASSERT_TRUE(sendAll(tcp, "<K231?>"));
            EXPECT_EQ(readUntil(tcp, master + "\r\n"), master + "\r\n");
        }
    }
}

// "Full Cycle Report": the cycle's XML report is the read data; an outside parser
// accepts it, and it carries the symbol, escaped where XML needs it.
TEST_F(ReaderReadsTest, TheFullCycleReportIsWellFormedXmlWithTheSymbol) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"R<1>&'2\""}), std::string(kSerialTrigger) + kLongCycle + "<K707,2>"));
    std::string got = triggeredRead("</cycleReport>\r\n");
    ASSERT_NE(got.find("</cycleReport>\r\n"), std::string::npos) << got << console();
    std::string report = got.substr(got.find("<cycleReport"));
    EXPECT_NE(report.find("<outData>R&lt;1&gt;&amp;&apos;2&quot;\\r\\n</outData>"), std::string::npos) << report;
    EXPECT_NE(report.find("<cycleState misMatchState=\"0\" matchState=\"1\" noReadState=\"0\"/>"), std::string::npos)
        << report;
    FILE* lint = ::popen("xmllint --noout - 2>&1", "w");
    ASSERT_NE(lint, nullptr);
    std::fwrite(report.data(), 1, report.size(), lint);
    EXPECT_EQ(::pclose(lint), 0) << report;
}

// The engine choice on the card: the linear-only engine installed as a module file with
// its footer is loaded in place of the built-in one, and "none" leaves the reader
// without an engine; both at the next start, as a host's choice takes effect.
void chooseEngine(const std::string& stateDir, const std::string& choice, bool installLinear) {
    fs::path modules = fs::path(stateDir) / "sd0" / "Firmware" / "Modules";
    fs::create_directories(modules);
    if (installLinear) fs::copy_file(LINEAR_ENGINE_MODULE_FILE, modules / "vgrid5.mod");
    std::ofstream(modules / "loadDecoder") << choice << "\n";
}

TEST_F(ReaderReadsTest, TheLinearEngineOnTheCardReadsInPlaceOfTheBuiltInOne) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"LINEAR-42"}, "20"), std::string(kSerialTrigger) + kLongCycle, [](const std::string& d) {
        chooseEngine(d, "/Firmware/Modules/vgrid5.mod", true);
    }));
    ASSERT_NE(reader->waitForConsole("Load successful"), std::string::npos) << console();
    EXPECT_NE(partNumbers().find("<#d/VG5-LINEAR"), std::string::npos) << console();
    EXPECT_EQ(triggeredRead("LINEAR-42\r\n"), "LINEAR-42\r\n") << console();
}

TEST_F(ReaderReadsTest, NoEngineChosenGivesTheNoReadMessage) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"NOT-READ-1"}), std::string(kSerialTrigger) + "<K714,1,NO ENGINE>",
                                 [](const std::string& d) { chooseEngine(d, "none", false); }));
    ASSERT_NE(reader->waitForConsole("Loading decoder - none"), std::string::npos) << console();
    EXPECT_NE(partNumbers().find("<#d/>"), std::string::npos) << console();
    EXPECT_EQ(triggeredRead("NO ENGINE\r\n", 15000), "NO ENGINE\r\n") << console();
}

}  // namespace
