// The acquisition configuration: its file, its defaults and its callback lists.
#include "bpm_fixture.h"

#include "settings/acq_config.h"

namespace bpmtest {
namespace {

// Loads acquisition settings from text files, changes and rewrites one, and checks the lists of
// calibration callbacks. The callback test needs no kernel or card, so it uses a plain TEST; the
// file test writes its input through the host and runs the object in a task. While an
// AcqCfgVessimo exists, GetAcqCfgObjectPtr returns it, and its destruction clears that pointer,
// which is why the first object lives in its own scope.
class AcqConfigTest : public BpmTest {};

std::vector<std::string> gSeen;
// Writes its arguments as id:gain/exposure/focus/lo-hi, so one string comparison covers the
// values, their order and the identifier handed back.
int seenAutoCal(uint32_t id, int gain, int exposure, int focus, int lo, int hi, int) {
    gSeen.push_back(std::to_string(id) + ":" + std::to_string(gain) + "/" + std::to_string(exposure) + "/" +
                    std::to_string(focus) + "/" + std::to_string(lo) + "-" + std::to_string(hi));
    return 0;
}
int seenWbal(uint32_t id, int r, int b, int g, int) {
    gSeen.push_back("wb" + std::to_string(id) + ":" + std::to_string(r) + "/" + std::to_string(b) + "/" +
                    std::to_string(g));
    return 0;
}

TEST(AcqCallbacks, InvokedInOrderSkippingIdentifierZero) {
    gSeen.clear();
    AddAutoCalCallback(seenAutoCal, 7);
    // One function may be registered repeatedly under different identifiers. Of 7, 0, 3 and 9,
    // zero never gets called and 3 is removed, which leaves 7 and then 9.
    AddAutoCalCallback(seenAutoCal, 0);
    AddAutoCalCallback(seenAutoCal, 3);
    AddAutoCalCallback(seenAutoCal, 9);
    RemoveAutoCalCallback(42);   // not in the list: nothing changes
    RemoveAutoCalCallback(3);
    InvokeAutoCalCallbacks(1, 2, 3, 4, 5, 0);
    AddWBalCalCallback(seenWbal, 5);
    InvokeWBalCalCallbacks(10, 20, 30, 0);
    EXPECT_EQ(gSeen, (std::vector<std::string>{"7:1/2/3/4-5", "9:1/2/3/4-5", "wb5:10/20/30"}));
}

TEST_F(AcqConfigTest, FileValuesDefaultsAndWriteBack) {
    const std::string text =
        "// Acquisition Configuration File\r\n// Version: 1.00\r\n"
        "Camera Name\t\tLine Camera\t// shown to the user\r\n"
        "Digitizer Type\t\t6001\r\n"
        "Gain\t\t\t20\r\n"
        "Exposure\t\t4000\t// us\r\n"
        "File Key\t\tKEY00001\r\n";
    writeHost("acq.def", text.data(), text.size());
    const std::string bare = "Camera Name\tBare\r\n";
    writeHost("bare.def", bare.data(), bare.size());
    run([&] {
        {
            AcqCfgVessimo a;
            EXPECT_EQ(GetAcqCfgObjectPtr(), &a);
            ASSERT_EQ(a.Create("/sd0:0/Config/acq.def"), 1);
            EXPECT_STREQ(a.GetCameraName(), "Line Camera");
            EXPECT_EQ(a.GetDigitizerType(), 6001);
            EXPECT_EQ(a.GetGain(), 20);
            EXPECT_EQ(a.GetExposure(), 4000);
            EXPECT_EQ(a.GetFocus(), 400);   // missing: the default
            // The update changes the value that WriteFile will store, while the saved gain still
            // shows the 20 read from the file.
            a.UpdateGain(35);
            EXPECT_EQ(a.GetSavedGain(), 20);
            ASSERT_EQ(a.WriteFile(), 1);
        }
        EXPECT_EQ(GetAcqCfgObjectPtr(), nullptr);
        std::vector<uint8_t> b = readHost("acq.def");
        std::string s(b.begin(), b.end());
        size_t fc = s.find("//FC:");
        ASSERT_NE(fc, std::string::npos);
        // The trailer is the five characters "//FC:" and two CRC bytes, low byte first, with
        // nothing after them. The CRC covers everything before the marker.
        EXPECT_EQ(s.size(), fc + 7);
        EXPECT_EQ(CalculateCRC16(b.data(), static_cast<uint32_t>(fc)), b[fc + 5] | b[fc + 6] << 8);
        // Only the value is replaced: the tabs of the Gain line survive, and the untouched
        // Exposure line keeps its comment.
        EXPECT_NE(s.find("Gain\t\t\t35\r\n"), std::string::npos);
        EXPECT_NE(s.find("Exposure\t\t4000\t// us\r\n"), std::string::npos);

        AcqCfgVessimo bareCfg;
        bareCfg.Create("/sd0:0/Config/bare.def");
        EXPECT_EQ(bareCfg.GetGain(), 10);
        EXPECT_EQ(bareCfg.GetExposure(), 2500);
        EXPECT_EQ(bareCfg.GetFocus(), 400);
        AcqCfgVessimo none;
        // A missing file makes Create return 0, yet the object stays usable and answers with
        // defaults such as digitizer type 5000.
        EXPECT_EQ(none.Create("/sd0:0/Config/none.def"), 0);
        EXPECT_EQ(none.GetDigitizerType(), 5000);
        EXPECT_EQ(none.UpdateFocusLimits(), -1);
    });
}

}  // namespace
}  // namespace bpmtest
