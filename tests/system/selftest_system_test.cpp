// The factory self test in the real reader, one test selected at a time with K10 (and
// its arguments with K11), answered on the same TCP port as a technician answers the
// test console: a run with no test, the dirt, cluster, field-of-view and illumination
// tests on the monochrome sensor, the white balance on the colour sensor, and the
// peak-focus finder, the distance-curve calibration and the focus set-up loop of a unit
// with the liquid lens. A run ends with the soft reset, which writes the factory record
// only when every test passed.
#include "card_state.h"
#include "host_client.h"
#include "host_session.h"
#include "reader_process.h"
#include "symbol_scene.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using systest::Clock;
using systest::ReaderProcess;
using systest::shellValue;

namespace fs = std::filesystem;

namespace {

// The console's answers: wait for a text, then send a key (or nothing).
using Dialogue = std::vector<std::pair<std::string, std::string>>;

class SelfTestSystemTest : public systest::HostSessionTest {
protected:
    // Serial triggering, saved for power-on: every self test ends in a soft reset, which
    // brings back the power-on settings.
    void connect(ReaderProcess& reader) {
        HostSessionTest::connect(reader, "<K200,4><Z>");
        systest::readUntil(tcp, "<A?/", 20000);
    }
    std::string factoryRecord() const { return state + "/sd0/Config/factoryparams.bin"; }
    fs::file_time_type factoryWritten() const { return fs::last_write_time(factoryRecord()); }

    // A key as a technician presses it: the console drops keys typed before it waits
    // (it clears the ring after its prompt), so the key goes again until the console
    // answers with something new.
    void press(std::string* all, const std::string& key) {
        for (int i = 0; i < 60; ++i) {
            systest::sendAll(tcp, key);
            std::string more = systest::readUntil(tcp, [](const std::string& got) { return !got.empty(); }, 1500);
            *all += more;
            if (!more.empty()) return;
        }
    }
    // Waits until the console's output holds `text`.
    bool until(std::string* all, const std::string& text, int ms) {
        *all += systest::readUntil(tcp, [&](const std::string& got) { return (*all + got).find(text) != std::string::npos; },
                                   ms);
        return all->find(text) != std::string::npos;
    }
    // Runs a self test: the K10 command (after `before`), the dialogue, then the final
    // Enter; everything the console wrote, up to the reply of the soft reset.
    std::string run(const std::string& k10, const Dialogue& dialogue = {}, const std::string& before = "") {
        systest::drain(tcp, 200, 2000);
        systest::sendAll(tcp, before + "<K10PQWV," + k10 + ">");
        std::string all;
        for (const auto& [expect, key] : dialogue) {
            if (!until(&all, expect, 120000)) return all;
            if (!key.empty()) press(&all, key);
        }
        finish(&all);
        return all;
    }
    // The final Enter, and the soft reset's reply.
    void finish(std::string* all) {
        if (!until(all, "Press ENTER to exit Factory Setup/Selftest", 180000)) return;
        press(all, "\r");
        until(all, "<A?/", 30000);
    }
};

// The white sheet of the sensor tests on the 752 x 480 sensor, lit so that exposure
// 15 us brings its middle row just under the sensor's top: brighter toward the bottom,
// with what a test is to find drawn into it.
constexpr int kCols = 752, kRows = 480;
int sheet(int, int y) { return 200 + 80 * y / kRows; }

TEST_F(SelfTestSystemTest, EachSensorTestAloneOnTheMonochromeSensor) {
    const std::string clean = dir.path() + "/sheet.pgm", dirty = dir.path() + "/dirt.pgm",
                      cluster = dir.path() + "/cluster.pgm", spot = dir.path() + "/spot.pgm",
                      white = dir.path() + "/white.pgm";
    systest::writeGreyImage(clean, kCols, kRows, sheet);
    systest::writeGreyImage(dirty, kCols, kRows, [](int x, int y) {
        return x >= 300 && x < 312 && y >= 300 && y < 312 ? 100 : sheet(x, y);
    });
    systest::writeGreyImage(cluster, kCols, kRows, [](int x, int y) {
        return (x == 400 || x == 401) && (y == 200 || y == 201) ? 0 : sheet(x, y);
    });
    // The field-of-view sheet: the top rows saturate, the rest stays below it; a dark
    // diamond whose darkest row and column cross at (372, 244).
    systest::writeGreyImage(spot, kCols, kRows, [](int x, int y) {
        int d = std::abs(x - 372) + std::abs(y - 244);
        if (d <= 35) return 20 + 6 * d;
        return y <= 40 ? 255 : 230;
    });
    systest::writeGreyImage(white, kCols, kRows, [](int, int) { return 200; });
    ReaderProcess reader({"--state", state, "--scene", clean, "--sensor", "mt9v024"});
    connect(reader);

    // No test selected ("LL Temp" alone starts a run): passed, the factory record written.
    fs::file_time_type written = factoryWritten();
    std::string out = run("0,1");
    EXPECT_NE(out.find("FACTORY SETUP/SELFTEST"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;
    EXPECT_NE(out.find("Resuming Normal Operation"), std::string::npos) << out;
    EXPECT_GT(factoryWritten(), written) << "soft reset kind 11 writes the factory record";

    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 60000"), 0);
    const Dialogue paper = {{"Press ENTER when READY.", "\r"}};
    // Dirt, level 5 %: the clean sheet passes, a dark spot fails.
    out = run("0,0,5", paper);
    EXPECT_NE(out.find("CLEAN SENSOR VALIDATION:"), std::string::npos) << out;
    EXPECT_NE(out.find("Gain = 25, Shutter=15 "), std::string::npos) << out;
    EXPECT_EQ(out.find("Dirt @"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out << tail(reader);
    ASSERT_EQ(shellValue(reader, "hwScene \"" + dirty + "\""), 0);
    written = factoryWritten();
    out = run("0,0,5", paper);
    EXPECT_NE(out.find("Dirt @ X=299, Y=298"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  FAILED"), std::string::npos) << out;
    EXPECT_EQ(factoryWritten(), written) << "a failed run writes nothing";

    // Cluster, level 30 %: a dead 2 x 2 cell.
    ASSERT_EQ(shellValue(reader, "hwScene \"" + cluster + "\""), 0);
    out = run("0,0,0,0,30", paper);
    EXPECT_NE(out.find("SENSOR BAD CLUSTER TEST:"), std::string::npos) << out;
    EXPECT_NE(out.find("Cluster @ X=400, Y=199"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  FAILED"), std::string::npos) << out;
    ASSERT_EQ(shellValue(reader, "hwScene \"" + clean + "\""), 0);
    out = run("0,0,0,0,30", paper);
    EXPECT_EQ(out.find("Cluster @"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;

    // Field of view: the spot 4 columns left of and 4 rows below the middle.
    ASSERT_EQ(shellValue(reader, "hwScene \"" + spot + "\""), 0);
    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 64000"), 0);
    out = run("0,0,0,1", paper);
    EXPECT_NE(out.find("FOV VALIDATION:"), std::string::npos) << out;
    EXPECT_NE(out.find("X=372, Y=244"), std::string::npos) << out;
    EXPECT_NE(out.find("XError=-0.5%"), std::string::npos) << out;
    EXPECT_NE(out.find("YError=+0.8%"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;

    // Illumination of the white group for a median of 150 at 10 ms: the three duties
    // found go into the factory record.
    ASSERT_EQ(shellValue(reader, "hwScene \"" + white + "\""), 0);
    ASSERT_EQ(shellValue(reader, "hwSceneAmbient 5"), 0);
    out = run("1", paper, "<K541,10000,33><K11,150,0,0>");
    EXPECT_NE(out.find("ILLUMINATION CALIBRATION:"), std::string::npos) << out;
    size_t at = out.find("WHITE: HIGH = ");
    ASSERT_NE(at, std::string::npos) << out << tail(reader);
    int high = 0, medium = 0, low = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "WHITE: HIGH = %d MED = %d LOW = %d", &high, &medium, &low), 3);
    EXPECT_GT(high, medium);
    EXPECT_GT(medium, low);
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;
    std::vector<uint8_t> record = systest::readFile(factoryRecord());
    ASSERT_EQ(record.size(), 832u);
    EXPECT_EQ(record[137], high);
    EXPECT_EQ(record[138], medium);
    EXPECT_EQ(record[139], low);
    EXPECT_EQ(reader.stop(), 0);
}

TEST_F(SelfTestSystemTest, WhiteBalanceOnATintedSceneWithTheColourSensor) {
    // A white sheet under a greenish light, filling the 2592 x 1944 sensor.
    const std::string scene = dir.path() + "/tinted.png";
    std::string make = "/usr/bin/python3 -c \"import zlib,struct\n"
                       "w,h=2592,1944\n"
                       "raw=b''.join(b'\\x00'+bytes((150,200,170))*w for _ in range(h))\n"
                       "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
                       "open('" + scene + "','wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
                       "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\"";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ReaderProcess reader({"--state", state, "--scene", scene, "--sensor", "ov5653"});
    connect(reader);
    std::string out = run("0,0,0,0,,1", {{"Press ENTER when READY.", "\r"}});
    EXPECT_NE(out.find("Setting Brightness"), std::string::npos) << out;
    EXPECT_NE(out.find("End of White Balance Calibration:  PASSED"), std::string::npos) << out << tail(reader);
    // Red needs 200/150, blue 200/170 of green, at 1 + 30/1024 per gain step.
    systest::sendAll(tcp, "<K544?>");
    std::string gains = systest::readUntil(tcp, ">\r\n", 5000);
    int red = -1, green = -1, blue = -1;
    size_t k544 = gains.find("<K544,");
    ASSERT_NE(k544, std::string::npos) << gains;
    ASSERT_EQ(std::sscanf(gains.c_str() + k544, "<K544,%d,%d,%d>", &red, &green, &blue), 3) << gains;
    EXPECT_NEAR(red, 11, 1);
    EXPECT_EQ(green, 0);
    EXPECT_NEAR(blue, 6, 1);
    std::vector<uint8_t> record = systest::readFile(factoryRecord());
    ASSERT_EQ(record.size(), 832u);
    EXPECT_EQ(record[824] | record[825] << 8, red);
    EXPECT_EQ(record[826] | record[827] << 8, blue);
    EXPECT_EQ(record[828] | record[829] << 8, green);
    EXPECT_EQ(reader.stop(), 0);
}

TEST_F(SelfTestSystemTest, FocusTestsOfTheLiquidLens) {
    fs::create_directories(state);
    systest::writeFlashWithBootLine(state + "/flash.bin", systest::kFocusingUnitBootLine);
    const std::string target = dir.path() + "/target.pgm";
    ASSERT_TRUE(systest::writeSceneFile(target, {"LINE-PAIRS"}));
    std::ofstream(target + ".distance") << "250\n";
    const std::vector<std::string> args = {"--state", state, "--scene", target, "--lens", "liquid"};
    {
        ReaderProcess first(args);
        ASSERT_NE(first.waitForConsole("COMPLETE\r\n", 0, 30000), std::string::npos) << tail(first);
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(systest::setCalibratedLensCurve(factoryRecord()));
    ReaderProcess reader(args);
    connect(reader);

    // The peak-focus finder: the sharpest code of the target at 250 mm.
    std::string out = run("0,0,0,0,,0,0,0,1", {{"PRESS G to start", "G"}, {"PRESS X to exit", "X"}});
    size_t at = out.find("REAL DAC:  ");
    ASSERT_NE(at, std::string::npos) << out << tail(reader);
    long code = std::strtol(out.c_str() + at + 11, nullptr, 10);
    EXPECT_NEAR(code, shellValue(reader, "hwLensCodeFor 250"), 2) << out;
    EXPECT_NE(out.find("EXITTING TEST..."), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;

    // The distance-curve calibration: at each prompt the target is put at the label
    // position it names (relative to the case: the lens offset of 10 mm added).
    std::vector<int> positions;
    auto atPosition = [&](const std::string& prompt) {
        int mm = std::atoi(prompt.c_str() + std::strlen("lp/mm is @ ")) + 10;
        positions.push_back(mm);
        std::string scene = dir.path() + "/target" + std::to_string(mm) + ".pgm";
        fs::copy_file(target, scene, fs::copy_options::overwrite_existing);
        std::ofstream(scene + ".distance") << mm << "\n";
        EXPECT_EQ(shellValue(reader, "hwScene \"" + scene + "\""), 0);
    };
    // The stage prompts ("... lp/mm is @ 050mm ..."), whole lines.
    auto prompts = [](const std::string& text) {
        int n = 0;
        for (size_t p = text.find("lp/mm is @ "); p != std::string::npos; p = text.find("lp/mm is @ ", p + 1))
            if (text.find("\r\n", p) != std::string::npos) ++n;
        return n;
    };
    systest::drain(tcp, 200, 2000);
    systest::sendAll(tcp, "<K10PQWV,0,0,0,0,,0,0,1>");
    std::string all;
    for (int stage = 0; stage < 4; ++stage) {
        all += systest::readUntil(tcp, [&](const std::string& got) { return prompts(all + got) > stage; }, 120000);
        ASSERT_GT(prompts(all), stage) << all << tail(reader);
        atPosition(all.substr(all.rfind("lp/mm is @ ")));
        press(&all, "k");
    }
    finish(&all);
    at = all.find("START_CURVE_POINTS:\r\n");
    ASSERT_NE(at, std::string::npos) << all << tail(reader);
    const char* p = all.c_str() + at + std::strlen("START_CURVE_POINTS:\r\n");
    double previous = 1e9;
    for (int i = 0; i < 4; ++i) {
        int position = 0;
        double diopter = 0;
        ASSERT_EQ(std::sscanf(p, "%d,  %lf", &position, &diopter), 2) << all;
        EXPECT_EQ(position, positions[i]);
        EXPECT_LT(diopter, previous) << "farther targets need less power";
        previous = diopter;
        p = std::strstr(p, "\r\n") + 2;
    }
    EXPECT_NE(all.find(":END_CURVE_POINTS"), std::string::npos) << all;
    EXPECT_NE(all.find("RESULT: =  PASSED"), std::string::npos) << all;
    std::vector<uint8_t> record = systest::readFile(factoryRecord());
    ASSERT_EQ(record.size(), 832u);
    uint32_t calTemp;
    std::memcpy(&calTemp, record.data() + 496, 4);
    EXPECT_NEAR(calTemp, 35, 1) << "the lens temperature of the calibration (the board's 35 C, filtered)";

    // The focus set-up loop: the contrast, line after line, until Enter.
    out = run("0,0,0,0,,0,1", {{" \r\n\r", "\r"}});
    EXPECT_NE(out.find("Exit Focus Loop."), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT: =  PASSED"), std::string::npos) << out;
    EXPECT_EQ(reader.stop(), 0);
}

}  // namespace
