// Reading end to end: the real reader looks at a scene made here from symbols that
// zint draws, a host sets it up with K commands and triggers it over TCP, and the
// results are checked as the hosts receive them (TCP and the main serial port).
#include "host_client.h"
#include "reader_host_fixture.h"
#include "reader_process.h"
#include "symbol_scene.h"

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
using systest::writeScene;

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using systest::kSerialTrigger;
using systest::kTrigger;
using systest::kLongCycle;
using systest::kNoPrepare;

class ReaderReadsTest : public systest::ReaderHostTest {
protected:
    // The part-number reply, to the end of its line (the engine's field is the last).
    std::string partNumbers() {
        if (!sendAll(tcp, "<#>")) return "(send failed)";
        return readUntil(tcp, [](const std::string& g) {
            size_t at = g.find("<#d/");
            return at != std::string::npos && g.find("\r\n", at) != std::string::npos;
        }, 10000);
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

// Results of continuous reading and the replies another host asks for meanwhile (query
// listings of the command server, deferred operational replies) are built by different
// tasks: every line on both connections is a whole result or whole replies, and every
// request is answered once.
TEST_F(ReaderReadsTest, ContinuousResultsAndRepliesToAnotherHostStayWhole) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"CONT-77"}), "<K200,0>"));
    int two = connectTcp(2003 + reader->portOffset());
    ASSERT_GE(two, 0) << console();
    const std::string kRound = "<K100?><!a><K231?><#b>";
    const int kRounds = 30;
    std::string onTwo, onOne;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(sendAll(two, kRound));
        size_t want = static_cast<size_t>(i + 1);
        onTwo += readUntil(
            two, [&](const std::string& g) { return count(onTwo + g, "<#b/") >= want; }, 10000);
        ASSERT_EQ(count(onTwo, "<#b/"), want) << onTwo << console();
        onOne += readUntil(tcp, [](const std::string& g) { return !g.empty(); }, 0);
    }
    onOne += readUntil(tcp, [](const std::string& g) { return count(g, "CONT-77\r\n") >= 1; }, 5000);
    ::close(two);

    auto wholeLines = [](const std::string& text, const std::string& where) {
        size_t from = 0, results = 0;
        for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", from)) {
            std::string line = text.substr(from, end - from);
            from = end + 2;
            if (line == "CONT-77") {
                ++results;
                continue;
            }
            // One or more replies, each "<...>" with nothing between them.
            bool whole = !line.empty();
            for (size_t at = 0; whole && at < line.size();) {
                size_t close = line.find('>', at);
                whole = line[at] == '<' && close != std::string::npos &&
                        line.find('<', at + 1) > close;
                at = close + 1;
            }
            EXPECT_TRUE(whole) << where << ": " << line;
        }
        return results;
    };
    EXPECT_GT(wholeLines(onTwo, "TCP 2"), 0u) << onTwo;
    EXPECT_GT(wholeLines(onOne, "TCP 1"), 0u) << onOne;
    EXPECT_EQ(count(onTwo, "<K100,"), static_cast<size_t>(kRounds));
    EXPECT_EQ(count(onTwo, "<!a/"), static_cast<size_t>(kRounds));
    EXPECT_EQ(count(onTwo, "<K231,"), static_cast<size_t>(kRounds));
    EXPECT_EQ(count(onOne, "<K100,") + count(onOne, "<!a/") + count(onOne, "<K231,"), 0u) << onOne;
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

// A chosen module that is missing leaves the reader reading with the built-in full
// engine, and the console and the decoder part number say which engine runs.
TEST_F(ReaderReadsTest, AMissingModuleIsReplacedByTheBuiltInEngine) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"FALLBACK-7"}), kSerialTrigger, [](const std::string& d) {
        chooseEngine(d, "/Firmware/Modules/gone.mod", false);
    }));
    ASSERT_NE(reader->waitForConsole("Loading default decoder in place of /Firmware/Modules/gone.mod"),
              std::string::npos)
        << console();
    EXPECT_NE(partNumbers().find("<#d/VG4-FULL"), std::string::npos) << console();
    EXPECT_EQ(triggeredRead("FALLBACK-7\r\n"), "FALLBACK-7\r\n") << console();
}

TEST_F(ReaderReadsTest, NoEngineChosenGivesTheNoReadMessage) {
    ASSERT_NO_FATAL_FAILURE(boot(writeScene(sceneDir, {"NOT-READ-1"}), std::string(kSerialTrigger) + "<K714,1,NO ENGINE>",
                                 [](const std::string& d) { chooseEngine(d, "none", false); }));
    ASSERT_NE(reader->waitForConsole("Loading decoder - none"), std::string::npos) << console();
    EXPECT_NE(partNumbers().find("<#d/>"), std::string::npos) << console();
    EXPECT_EQ(triggeredRead("NO ENGINE\r\n", 15000), "NO ENGINE\r\n") << console();
}

}  // namespace
