// The ranges (<Knnn?#>) and the first-start settings of a new reader, on every hardware
// model and sensor it can be started as: the capture window follows the sensor, the
// exposure and gain defaults the sensor, a fixed-focus unit offers only its factory
// distance, the illumination its model's light source and brightness, K149 its
// model's USB defaults, the network settings and names the edition's. Restoring the
// defaults then needs no restart.
#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using systest::ReaderProcess;
using systest::readUntil;
using systest::sendAll;

namespace {

struct Hardware {
    int model;
    const char* sensor;
    int rows, cols;   // the sensor
    int gain;         // its default gain
    bool globalShutter;
};

const Hardware kHardware[] = {
    {0, "ar0134", 960, 1280, 0, true},    {1, "ar0134", 960, 1280, 0, true},
    {2, "ar0134", 960, 1280, 0, true},    {3, "ar0134", 960, 1280, 0, true},
    {1, "mt9v024", 480, 752, 33, true},   {1, "ov5653", 1944, 2592, 33, false},
    {3, "ov5653", 1944, 2592, 33, false},
};


// A line of the boot parameters' print-out ("  Focus Type      : FIXED").
std::string bootValue(const std::string& console, const std::string& key) {
    size_t at = console.find(key);
    if (at == std::string::npos) return "";
    at = console.find(':', at);
    size_t end = console.find_first_of("\r\n", at);
    std::string v = console.substr(at + 1, end - at - 1);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
}

// The fields of a reply "<Knnn?#,a,b,c>" or "<Knnn,a,b,c>".
std::vector<std::string> fields(const std::string& reply) {
    std::vector<std::string> out;
    size_t open = reply.find('<'), close = reply.find('>', open);
    if (open == std::string::npos || close == std::string::npos) return out;
    std::string body = reply.substr(open + 1, close - open - 1);
    size_t start = body.find(',');
    while (start != std::string::npos) {
        size_t next = body.find(',', start + 1);
        out.push_back(body.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
        start = next;
    }
    return out;
}

std::string value(int lo, int hi, int def) {
    return "Value " + std::to_string(lo) + "-" + std::to_string(hi) + ":Def=" + std::to_string(def);
}

class HardwareRanges : public ::testing::TestWithParam<Hardware> {
protected:
    systest::TempDir sceneDir;
    std::unique_ptr<ReaderProcess> reader;
    int fd = -1;

    void SetUp() override {
        const Hardware& h = GetParam();
        reader = std::make_unique<ReaderProcess>(std::vector<std::string>{
            "--scene", systest::greyCardScene(sceneDir), "--model", std::to_string(h.model), "--sensor", h.sensor});
        ASSERT_NE(reader->waitForConsole("Load successful", 0, 30000), std::string::npos) << reader->console();
        // TCP where the model has Ethernet, else the main serial port.
        fd = systest::connectTcp(2001 + reader->portOffset(), 2000);
        if (fd < 0) fd = systest::openMainSerialPort(*reader);
        ASSERT_GE(fd, 0) << reader->console();
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }

    // The reply to a query, to the end of its line; "" when none came.
    std::string ask(const std::string& query, const std::string& start) {
        if (!sendAll(fd, query)) return "";
        std::string got = readUntil(
            fd, [&](const std::string& g) { return g.find(start) != std::string::npos && g.find('>', g.find(start)) != std::string::npos; },
            10000);
        size_t at = got.find(start);
        return at == std::string::npos ? "" : got.substr(at, got.find('>', at) - at + 1);
    }
};

TEST_P(HardwareRanges, RangesAndFirstStartSettingsFollowTheHardware) {
    const Hardware& h = GetParam();
    std::string console = reader->console();
    bool fixedFocus = bootValue(console, "Focus Type") != "LIQUID";
    bool powerStrobe = bootValue(console, "Power Strobe") == "ENABLED";
    bool busPowered = bootValue(console, "Bus Power Cable") == "YES";
    bool extIllum = bootValue(console, "Expansion Illum") != "NONE" && !bootValue(console, "Expansion Illum").empty();
    ASSERT_FALSE(bootValue(console, "Focus Type").empty()) << console;

    // The window of K516 and of every K255 entry.
    std::vector<std::string> windowRanges = {value(0, h.rows, 0), value(0, h.cols, 0), value(3, h.rows, h.rows),
                                             value(8, h.cols, h.cols)};
    std::vector<std::string> k516 = fields(ask("<K516?#>", "<K516?#"));
    EXPECT_EQ(k516, windowRanges);
    std::vector<std::string> k255 = fields(ask("<K255?#>", "<K255?#"));
    ASSERT_EQ(k255.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(k255.begin() + 5, k255.begin() + 9), windowRanges);
    EXPECT_EQ(k255[1], value(25, 100000, 2500));
    EXPECT_EQ(k255[2], value(0, 100, h.gain));
    EXPECT_EQ(fields(ask("<K541?#>", "<K541?#")),
              (std::vector<std::string>{value(25, 100000, 2500), value(0, 100, h.gain)}));
    std::string window = std::to_string(h.rows) + "," + std::to_string(h.cols);
    EXPECT_EQ(ask("<K516?>", "<K516,"), "<K516,0,0," + window + ">");
    // A database entry as the first start stored it (the current exposure and gain
    // already follow the automatic exposure of the boot-time mode).
    std::vector<std::string> entry = fields(ask("<K255?,10>", "<K255,10,"));
    ASSERT_EQ(entry.size(), 12u);
    EXPECT_EQ(entry[1] + "," + entry[2], "2500," + std::to_string(h.gain));
    EXPECT_EQ(entry[5] + "," + entry[6] + "," + entry[7] + "," + entry[8], "0,0," + window);

    // Focus.
    if (fixedFocus) {
        std::vector<std::string> k525 = fields(ask("<K525?#>", "<K525?#"));
        ASSERT_EQ(k525.size(), 4u);
        EXPECT_EQ(k525[0], value(102, 102, 102));
        EXPECT_EQ(k525[1].substr(0, 9), "List 0-0:");
        EXPECT_EQ(k525[2], "List 0-0:0=:Def=0");
        EXPECT_EQ(k255[3], value(102, 102, 102));
        EXPECT_EQ(ask("<K525?>", "<K525,"), "<K525,102,0,0,5>");
        EXPECT_EQ(entry[3], "102");
    }

    // Illumination: K536 brightness and light source.
    std::vector<std::string> k536 = fields(ask("<K536?#>", "<K536?#"));
    ASSERT_EQ(k536.size(), 4u);
    int brightnessMax = (!powerStrobe || !h.globalShutter || busPowered) ? 3 : 5;
    EXPECT_EQ(k536[0].substr(0, 9), "List 0-" + std::to_string(brightnessMax) + ":");
    int lightDefault = 0, lightMax = 0;
    if ((h.model == 2 || h.model == 3) && extIllum) {
        lightDefault = 3;
        lightMax = 3;
    } else {
        lightDefault = h.globalShutter ? 2 : 1;
        lightMax = 2;
    }
    std::string lightRange = "List " + std::to_string(busPowered ? 1 : 0) + "-" + std::to_string(lightMax) + ":";
    EXPECT_EQ(k536[1].substr(0, lightRange.size()), lightRange);
    EXPECT_EQ(k536[1].substr(k536[1].rfind(":Def=")), ":Def=" + std::to_string(lightDefault));
    EXPECT_EQ(fields(ask("<K536?>", "<K536,")), (std::vector<std::string>{"3", std::to_string(lightDefault), "0", "0"}));

    // USB functions by model (model 3 has none to set).
    static const char* const kUsb[3][4] = {{"0", "0", "1", "1"}, {"0", "0", "1", "0"}, {"0", "0", "0", "1"}};
    if (h.model <= 2) {
        std::vector<std::string> k149 = fields(ask("<K149?#>", "<K149?#"));
        ASSERT_EQ(k149.size(), 5u);
        for (int i : {0, 1, 3, 4}) {
            SCOPED_TRACE(i);
            int at = i < 3 ? i : i - 1;
            EXPECT_EQ(k149[i].substr(k149[i].rfind(":Def=") + 5), kUsb[h.model][at]);
        }
    }

    // The filter's data string is one to 64 bytes.
    std::vector<std::string> k744 = fields(ask("<K744?#>", "<K744?#"));
    ASSERT_EQ(k744.size(), 8u);
    EXPECT_EQ(k744[5], "HexString 1-64:Def=");

    // The network and name defaults and the model name come from the edition's
    // definition, for this model.
    static const char* const kModelNames[] = {"Engine", "Kapri", "Lomet", "Nuvel"};
    EXPECT_EQ(fields(ask("<K126?>", "<K126,")),
              (std::vector<std::string>{"1", "192.168.188.2", h.model == 3 ? "255.255.0.0" : "255.255.255.248", "0.0.0.0",
                                        h.model == 3 ? "0" : "1"}));
    std::string mac = bootValue(console, "MAC Address");
    ASSERT_EQ(mac.size(), 17u) << console;
    EXPECT_EQ(ask("<K412?>", "<K412,"), "<K412,Tesselume" + mac.substr(9, 2) + mac.substr(12, 2) + mac.substr(15, 2) + ">");
    std::string model = ask("<op,010>", "<op,010,");
    EXPECT_NE(model.find(std::string("MODEL=Tesselume ") + kModelNames[h.model] + ","), std::string::npos) << model;

    // Nothing a restart needs differs from what the reader started with: queries and
    // restoring the defaults keep the host connected.
    for (const char* step : {"<K149?>", "<Ad>", "<Zd>"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(ask(std::string(step) + "<A?>", "<A?/"), "<A?/0>");
        EXPECT_NE(ask("<K143?>", "<K143,"), "") << reader->console();
    }
    EXPECT_EQ(reader->console().find("START APP INIT", reader->console().find("START APP INIT") + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Models, HardwareRanges, ::testing::ValuesIn(kHardware),
                         [](const ::testing::TestParamInfo<Hardware>& i) {
                             return "model" + std::to_string(i.param.model) + "_" + i.param.sensor;
                         });

}  // namespace
