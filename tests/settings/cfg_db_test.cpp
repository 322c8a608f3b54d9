// The configuration database: which entry each capture and each decode uses, and the
// copies between the current settings and an entry.
#include "runtime/app_timers.h"
#include "settings/cfg_db.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"

#include "vx_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

// The database timer's arming code lives beside the other application timers, whose
// expiry routines belong to modules this test does not link.
#define NO_OWNER_HERE(name) __attribute__((weak)) void name(UNSIGNED) {}
// Checks which database entry cfgDB_Index picks for each capture, and which further entry
// cfgDB_GetNextIP offers for decoding the same image again. Both work from the global gRamPara, so
// a test fills in its settings first and then calls cfgDB_Initialize, which also restarts the
// cycle at entry 0. Other tests copy settings between the current set and an entry through service
// hooks, and the last one steps entries with a real kernel timer. The empty routines are weak, so
// a real definition linked in would take their place.
NO_OWNER_HERE(DefaultCheckCallback)
NO_OWNER_HERE(EndDefaultWindowCallback)
NO_OWNER_HERE(entry_HISR_IP_timer)
NO_OWNER_HERE(entry_HISR_led_timer)
NO_OWNER_HERE(entry_HISR_output_timer)
NO_OWNER_HERE(entry_HISR_read_timer)
NO_OWNER_HERE(entry_HISR_target_timer)
NO_OWNER_HERE(expiration_routine_vbus_timer)

namespace {

class CfgDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        RamParaLoadDefaults(&gRamPara);
        gSettingsServices = SettingsServices{};
        // Exposures run from 1000 for entry 0 to 10000 for entry 9, so no two entries share a
        // camera unless a test copies one over another.
        for (int n = 0; n < 10; ++n) gRamPara.cfgDb[n].camera.exposure = 1000 * (n + 1);
    }
    void TearDown() override { gSettingsServices = SettingsServices{}; }

    // Each call to cfgDB_Index counts as a capture and moves the cycle on, so the list can't be
    // read twice with the same result.
    std::vector<int> captures(int n) {
        std::vector<int> v;
        for (int k = 0; k < n; ++k) v.push_back(cfgDB_Index());
        return v;
    }
};

TEST_F(CfgDbTest, DatabaseOff) {
    gRamPara.activeIndexes = 0;
    gRamPara.ipLooping = 1;
    cfgDB_Initialize();
    // With no active entries the index is 10, one past the last valid entry, 9. Callers must not
    // use it to index cfgDb.
    EXPECT_EQ(captures(3), (std::vector<int>{10, 10, 10}));
    uint8_t idx = 0;
    EXPECT_EQ(cfgDB_GetNextIP(&idx), 0);
}

TEST_F(CfgDbTest, CyclingByCaptureMode) {
    struct Case { uint8_t capture, mode; uint16_t count; std::vector<int> expected; };
    // Three entries are active, so the step after entry 2 wraps to 0. In the second case a count
    // of 3 holds entry 0 for captures one to three, and the tenth capture is back at 0.
    const Case kCases[] = {
        {0, 1, 1, {0, 1, 2, 0, 1}},            // rapid: a step at every image
        {1, 1, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2, 0}},   // frames: three images per entry
        {1, 1, 1, {0, 1, 2, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "capture " << int(c.capture) << " count " << c.count);
        gRamPara.activeIndexes = 3;
        gRamPara.captureMode = c.capture;
        gRamPara.dbMode = c.mode;
        gRamPara.dbCountTime = c.count;
        cfgDB_Initialize();
        EXPECT_EQ(captures(static_cast<int>(c.expected.size())), c.expected);
    }
}

TEST_F(CfgDbTest, IpLoopingDecodesAgainWithEntriesSharingTheCamera) {
    gRamPara.activeIndexes = 4;
    gRamPara.captureMode = 0;
    gRamPara.ipLooping = 1;
    gRamPara.cfgDb[1].camera = gRamPara.cfgDb[0].camera;   // 0 and 1 share the camera
    // Only the decode half differs from entry 0, so one image can serve both entries.
    gRamPara.cfgDb[1].decode.symbologies = 0x10;
    cfgDB_Initialize();
    EXPECT_EQ(cfgDB_Index(), 0);
    uint8_t idx = 0;
    EXPECT_EQ(cfgDB_GetNextIP(&idx), 1);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(cfgDB_GetNextIP(&idx), 0);   // entry 2 has another camera
    EXPECT_EQ(cfgDB_Index(), 2);           // the next capture skips the shared entry
    EXPECT_EQ(cfgDB_Index(), 3);
    EXPECT_EQ(cfgDB_Index(), 0);

    // Entries 0 and 1 still share a camera, but with sorting on no second decode is offered.
    gRamPara.sortDatabase = 1;
    cfgDB_Initialize();
    cfgDB_Index();
    EXPECT_EQ(cfgDB_GetNextIP(&idx), 0);
}

TEST_F(CfgDbTest, WindowCountsOnlyUnderImageDimWoi) {
    gRamPara.cfgDb[1].camera = gRamPara.cfgDb[0].camera;
    // The window column is now the only difference between the two cameras, so the comparison
    // result depends on imageDim alone: 0 means same, 1 means different.
    gRamPara.cfgDb[1].camera.colPointer = 64;
    gRamPara.imageDim = 0;
    EXPECT_EQ(cfgDB_CompareCamera(0, 1), 0);
    gRamPara.imageDim = 1;
    EXPECT_EQ(cfgDB_CompareCamera(0, 1), 1);
    cfgDB_Initialize();
    EXPECT_EQ(ROI_Area_Map[0], 0);
    EXPECT_EQ(ROI_Area_Map[1], 1);
    EXPECT_EQ(ROI_Area_Map[2], 2);
}

std::map<std::string, std::string> gDecoder;
// The returned pointer belongs to the string in the map, so setting the same name again can
// invalidate it. An unknown name gives null.
const char* getParam(const char* name) {
    auto it = gDecoder.find(name);
    return it == gDecoder.end() ? nullptr : it->second.c_str();
}
void setParam(const char* name, const char* value) { gDecoder[name] = value; }
uint32_t gField = 0;
uint32_t getField() { return gField; }
void setField(uint32_t f) { gField = f; }

TEST_F(CfgDbTest, CopiesBetweenCurrentAndEntries) {
    gSettingsServices.getDecoderParameter = getParam;
    gSettingsServices.setDecoderParameter = setParam;
    gSettingsServices.getCurrentSymbolField = getField;
    gSettingsServices.setCurrentSymbolField = setField;
    gDecoder = {{"preProcessing.morphEnable", "1"}, {"preProcessing.morphType", "2"}, {"preProcessing.morphSize", "5"}};
    gField = 0x1234;
    gRamPara.camera.exposure = 777;
    gRamPara.camera.illumBrightness = 4;
    ASSERT_EQ(cfgDB_CurrentToDB(6), 0);
    EXPECT_EQ(gRamPara.cfgDb[6].camera.exposure, 777);
    EXPECT_EQ(gRamPara.cfgDb[6].decode.symbologies, 0x1234u);
    // Enable flag and type are folded into one number: enabled with type 2 is stored as 3.
    // Operator 0 means off, which is why copying entry 2 back below sets morphEnable to "0".
    EXPECT_EQ(gRamPara.cfgDb[6].decode.morphOperator, 3);
    EXPECT_EQ(gRamPara.cfgDb[6].decode.morphSize, 5);

    // Differs from the current brightness of 4, so a copy that wrongly included this field would
    // show.
    gRamPara.cfgDb[2].camera.illumBrightness = 1;
    gRamPara.cfgDb[2].decode = DECODE_SETUP{0x55, 0, 7, 0, 0};
    ASSERT_EQ(cfgDB_DBtoCurrent(2), 0);
    // Entry 2 still has its exposure from SetUp, 1000 * (2 + 1).
    EXPECT_EQ(gRamPara.camera.exposure, 3000);
    EXPECT_EQ(gRamPara.camera.illumBrightness, 4);   // never taken from the entry
    EXPECT_EQ(gField, 0x55u);
    EXPECT_EQ(gDecoder["preProcessing.morphEnable"], "0");
    EXPECT_EQ(gDecoder["preProcessing.morphSize"], "7");
    EXPECT_EQ(cfgDB_DBtoCurrent(10), -1);
    EXPECT_EQ(cfgDB_CurrentToDB(-1), -1);

    // Every checked entry moves up by one: the 777 in entry 6 arrives in 7, and entry 0 is copied
    // to 1 while keeping its own contents.
    cfgDB_ShiftDown();
    EXPECT_EQ(gRamPara.cfgDb[7].camera.exposure, 777);
    EXPECT_EQ(gRamPara.cfgDb[1].camera.exposure, 1000);
    EXPECT_EQ(gRamPara.cfgDb[0].camera.exposure, 1000);
}

// Timed mode: an entry serves until the database timer ("tmr_db") expires; the next
// capture then steps and arms it again.
class CfgDbTimedTest : public vxtest::KernelTest {};

TEST_F(CfgDbTimedTest, TimerExpiryStepsTheEntry) {
    runTask(100, [&] {
        RamParaLoadDefaults(&gRamPara);
        gSettingsServices = SettingsServices{};
        ASSERT_EQ(InitAppTimerDefer_OS(), 0);
        // Created disabled, since the first capture is what arms it; it must exist before
        // cfgDB_Index runs.
        ASSERT_EQ(NU_Create_Timer(&apptmr_database, "tmr_db", entry_HISR_database_timer, 0, 1, 0, NU_DISABLE_TIMER), 0);
        gRamPara.activeIndexes = 3;
        gRamPara.captureMode = 1;
        // Mode 0 steps by time, so dbCountTime is a duration here and not a number of images.
        gRamPara.dbMode = 0;
        gRamPara.dbCountTime = 30;
        cfgDB_Initialize();
        EXPECT_EQ(cfgDB_Index(), 0);
        EXPECT_EQ(cfgDBinfo.timerExpired, 0);
        EXPECT_EQ(cfgDB_Index(), 0);   // the timer has not run out yet
        ASSERT_TRUE(waitFor([] { return cfgDBinfo.timerExpired == 1; }, 2000));
        EXPECT_EQ(cfgDB_Index(), 1);
        // The capture before this one stepped to entry 1 and armed the timer again, so entry 1
        // stays until the next expiry.
        EXPECT_EQ(cfgDB_Index(), 1);
        ASSERT_TRUE(waitFor([] { return cfgDBinfo.timerExpired == 1; }, 2000));
        EXPECT_EQ(cfgDB_Index(), 2);
    });
}

}  // namespace
