// The auto-calibration's trial rating, smoothing and best list, the iterated parameters
// of the search passes, and the window framing and write-back, on the calibration
// object alone (no capture: the trial accumulators are set as a trial leaves them).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "focus/autocal.h"
#include "focus/autocal_search.h"
#include "focus/factory_params.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

// The settings' camera block is packed and lies at odd offsets: its fields are compared by
// value (unary +), never bound to a reference.

class CalObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        obj = std::make_unique<AUTOCAL_OBJ>();
        std::memset(obj.get(), 0, sizeof(AUTOCAL_OBJ));
        obj->mode = CAL_MODE_SETUP_TOOL;   // no host lines
        obj->pass = CAL_PASS_SEARCH;
        obj->sensorCols = 1280;
        obj->sensorRows = 960;
    }
    // One trial as TryCurrentParam leaves it, rated and smoothed as ProcessParamResults
    // does.
    void trial(int focus, uint16_t decodes, uint16_t quality = 0, uint32_t locateMs = 0, int gain = 0) {
        obj->params[CAL_FOCUS].current = focus;
        obj->params[CAL_GAIN].current = gain;
        obj->decodeCount = decodes;
        obj->qualitySum = quality;
        obj->locateSum = locateMs;
        ProcessParamResults(obj.get());
    }
    struct Entry {
        int32_t rating, focus;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> bestList() const {
        std::vector<Entry> list;
        for (const CAL_TRIAL& b : obj->best)
            if (b.rating) list.push_back({b.rating, b.focus});
        return list;
    }
    std::unique_ptr<AUTOCAL_OBJ> obj;
};

TEST_F(CalObjectTest, ATrialIsRatedFromItsDecodesQualityAndLocateTime) {
    struct Case {
        uint16_t decodes, quality;
        uint32_t locateMs;
        int gain;
        int32_t decodeScore, qualityScore, speedScore, rating;
    };
    const Case kCases[] = {
        {0, 0, 0, 25, 0, 0, 0, 0},                       // nothing decoded: nothing scored
        {1, 50, 10, 25, 2000, 132, 104, 2236},           // quality (4 x 50) x 3 / (25/4 + 3), doubled
        {3, 150, 3000, 0, 6000, 400, 15, 6415},          // 1,000 ms a symbol leaves 5 a decode
        {2, 40, 2100, 100, 4000, 16, 0, 4016},           // 1,050 ms a symbol: no speed score
        {3, 0, 0, 0, 6000, 0, 315, 6315},                // 2,000 per image dominates
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.decodes << " decodes, quality " << c.quality << ", locate "
                                        << c.locateMs << ", gain " << c.gain);
        obj->trialCount = 0;
        obj->params[CAL_GAIN].current = c.gain;
        obj->decodeCount = c.decodes;
        obj->qualitySum = c.quality;
        obj->locateSum = c.locateMs;
        StoreHistoryAndRate(obj.get(), 0);
        const CAL_TRIAL& t = obj->trials[0];
        EXPECT_EQ(t.decodeScore, c.decodeScore);
        EXPECT_EQ(t.qualityScore, c.qualityScore);
        EXPECT_EQ(t.speedScore, c.speedScore);
        EXPECT_EQ(t.rating, c.rating);
    }
}

// A focus sweep whose middle decodes best: every trial becomes the centre of its
// smoothing window once (the last three through FinishRating), the two equal centres of
// the plateau keep their order, and the first of them is the one chosen.
TEST_F(CalObjectTest, TheSweepsPlateauIsChosenAndEqualRatingsKeepTheirOrder) {
    const uint16_t decodes[] = {0, 0, 1, 3, 3, 1, 0};   // images decoded of three
    for (int i = 0; i < 7; ++i) trial(100 + 10 * i, decodes[i]);
    FinishRating(obj.get());
    // Ratings 2,105 an image; smoothed (5 r + 4 r±1 + 3 r±2 + 2 r±3) / 23.
    const std::vector<Entry> expected = {{3111, 130}, {3111, 140}, {2562, 120}, {2562, 150},
                                         {1738, 110}, {1738, 160}, {823, 100}};
    EXPECT_EQ(bestList(), expected);
    EXPECT_EQ(obj->best[0].focus, 130);
}

TEST_F(CalObjectTest, WithExactlyThreeTrialsTheFirstIsItsOwnLeftNeighbour) {
    trial(60, 1);
    trial(70, 2);
    trial(80, 0);
    EXPECT_TRUE(bestList().empty()) << "nothing is smoothed before a fourth trial";
    FinishRating(obj.get());
    // r = 2105, 4210, 0: (14 r0 + 4 r1 + 5 r2) / 23, (9 r0 + 5 r1 + 9 r2) / 23,
    // (5 r0 + 4 r1 + 14 r2) / 23.
    const std::vector<Entry> expected = {{2013, 60}, {1738, 70}, {1189, 80}};
    EXPECT_EQ(bestList(), expected);
}

TEST_F(CalObjectTest, ResetResultsFillsOrClearsTheBestList) {
    trial(60, 1);
    FinishRating(obj.get());
    ResetResults(obj.get(), 1);
    for (const CAL_TRIAL& b : obj->best) EXPECT_EQ(b.rating, 255);
    EXPECT_EQ(obj->trialCount, 0);
    ResetResults(obj.get(), 0);
    EXPECT_TRUE(bestList().empty());
}

// The values a parameter takes, walked as the nested sweeps walk them.
std::vector<int32_t> valuesOf(AUTOCAL_OBJ* obj, int k) {
    std::vector<int32_t> v{obj->params[k].current};
    while (ChangeIterateParam(obj, k) == 0 && v.size() < 100) v.push_back(obj->params[k].current);
    return v;
}

TEST_F(CalObjectTest, SearchStagesOfShutterAndGain) {
    obj->exposureMode = obj->gainMode = CAL_PARAM_SEARCH;
    InitShutterTable(obj.get());
    ASSERT_EQ(InitQuickPass(obj.get(), CAL_SHUTTER, 0), 2);
    EXPECT_EQ(valuesOf(obj.get(), CAL_SHUTTER), (std::vector<int32_t>{0, 2, 4, 6}));
    InitQuickPass(obj.get(), CAL_SHUTTER, 1);
    EXPECT_EQ(valuesOf(obj.get(), CAL_SHUTTER), (std::vector<int32_t>{1, 3, 5, 7}));
    // The index names the table entry: 1/125 s is 8,000 us.
    SetCalShutter(obj.get(), 2);
    EXPECT_EQ(+obj->camera.exposure, 8000);

    // Gain stays at 25 while the exposure is searched too; alone it takes six values.
    ASSERT_EQ(InitQuickPass(obj.get(), CAL_GAIN, 0), 1);
    EXPECT_EQ(valuesOf(obj.get(), CAL_GAIN), (std::vector<int32_t>{25}));
    obj->exposureMode = CAL_PARAM_OFF;
    InitQuickPass(obj.get(), CAL_GAIN, 0);
    EXPECT_EQ(valuesOf(obj.get(), CAL_GAIN), (std::vector<int32_t>{0, 18, 36, 54, 72, 90}));

    // A parameter that is not searched has no set-up and keeps the camera's value.
    obj->camera.exposure = 4000;
    EXPECT_EQ(InitQuickPass(obj.get(), CAL_SHUTTER, 0), 0);
    EXPECT_EQ(obj->params[CAL_SHUTTER].current, 250);
    EXPECT_EQ(ChangeIterateParam(obj.get(), CAL_SHUTTER), -1);
}

// The focus search runs only with the adjustable-focus capability of the boot
// parameters, whose accessors need the kernel.
class CalFocusSearchTest : public vxtest::VirtualClockTest {};

TEST_F(CalFocusSearchTest, FocusStepsFollowTheDistanceSkipTriedOnesAndEndAtTheMaximum) {
    runTask(100, [] {
        BPM_SetDevCapsFocus(1);
        auto obj = std::make_unique<AUTOCAL_OBJ>();
        std::memset(obj.get(), 0, sizeof(AUTOCAL_OBJ));
        obj->mode = CAL_MODE_SETUP_TOOL;
        obj->pass = CAL_PASS_SEARCH;
        obj->focusMode = CAL_PARAM_SEARCH;
        struct Case {
            uint8_t units;
            uint16_t low, high;
            int stage, stages;
            std::vector<int32_t> values;
        };
        const Case kCases[] = {
            {0, 200, 250, 0, 3, {200, 212, 224, 236, 248, 250}},   // 12 mm below 254 mm
            {0, 254, 320, 0, 3, {254, 278, 302, 320}},             // 24 mm from 254 mm
            {1, 900, 1100, 0, 3, {900, 950, 1000, 1050, 1100}},    // 50 hundredths below 10 inches
            {1, 1000, 1250, 0, 3, {1000, 1100, 1200, 1250}},       // then 100
            {0, 200, 250, 1, 3, {206, 218, 230, 242, 250}},        // stage 1: half a step on
            {0, 200, 250, 2, 3, {203, 209, 215, 221, 227, 233, 239, 245, 250}},   // a quarter on, half the step
            {0, 150, 150, 0, 1, {150}},                            // one point: one stage
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "units " << int(c.units) << " " << c.low << ".." << c.high
                                            << " stage " << c.stage);
            ResetFocusUsed(obj.get());
            obj->units = c.units;
            obj->focusLow = c.low;
            obj->focusHigh = c.high;
            EXPECT_EQ(InitQuickPass(obj.get(), CAL_FOCUS, c.stage), c.stages);
            EXPECT_EQ(obj->searchStage, c.stage);
            EXPECT_EQ(valuesOf(obj.get(), CAL_FOCUS), c.values);
        }
        // Distances tried already are skipped.
        ResetFocusUsed(obj.get());
        obj->units = 0;
        obj->focusLow = 100;
        obj->focusHigh = 160;
        SetCalFocusPos(obj.get(), 124);
        SetCalFocusPos(obj.get(), 136);
        InitQuickPass(obj.get(), CAL_FOCUS, 0);
        EXPECT_EQ(valuesOf(obj.get(), CAL_FOCUS), (std::vector<int32_t>{100, 112, 148, 160}));
        BPM_SetDevCapsFocus(0);
    });
}

TEST_F(CalObjectTest, FineWindowsAroundTheCentre) {
    struct Case {
        int centre;
        int32_t lowest;
        int32_t minimum, maximum, step;
    };
    const Case kCases[] = {
        {7, 10, 9250, 10875, 250},   // 10,000 - 3 x 250 .. 10,000 + 1,750 / 2
        {7, 9600, 9750, 11375, 250}, // a lowest above two steps down: one step down, two more up
        {0, 10, 15, 112, 15},        // 30 - 3 x 15 < 10 <= 30 - 15: start one step below
        {3, 400, 400, 900, 100},     // every step below the lowest: from the centre, raised to it
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "centre " << c.centre << " lowest " << c.lowest);
        CAL_PARAM& p = obj->params[CAL_SHUTTER];
        p.centre = c.centre;
        SetParamMinMax(obj.get(), CAL_SHUTTER, 7 * ShutterStepTbl[c.centre], ShutterStepTbl[c.centre], c.lowest,
                       40000);
        EXPECT_EQ(p.minimum, c.minimum);
        EXPECT_EQ(p.maximum, c.maximum);
        EXPECT_EQ(p.step, c.step);
    }
    CAL_PARAM& g = obj->params[CAL_GAIN];
    g.centre = 10;
    SetParamMinMax(obj.get(), CAL_GAIN, 30, 5, 0, 100);
    EXPECT_EQ(g.minimum, 0);
    EXPECT_EQ(g.maximum, 25);
}

TEST_F(CalObjectTest, TheUsedFocusListAnswersInsideItsBounds) {
    uint16_t values[kCalHistory] = {};
    for (int i = 0; i < kCalHistory; ++i) values[i] = static_cast<uint16_t>(100 + i);
    EXPECT_EQ(GetBackFocusDist(values, 0), 100);
    EXPECT_EQ(GetBackFocusDist(values, 72), 172);
    EXPECT_EQ(GetBackFocusDist(values, 73), -1);   // one past the last entry
    values[5] = 0;
    EXPECT_EQ(GetBackFocusDist(values, 5), -1);    // a free slot
    EXPECT_EQ(FocusPosUsed(values, 172), 1);
    EXPECT_EQ(FocusPosUsed(values, 99), 0);
    // A full list records nothing more.
    std::memcpy(obj->usedFocus, values, sizeof values);
    obj->usedFocus[5] = 105;
    EXPECT_EQ(SetCalFocusPos(obj.get(), 300), kCalHistory);
}

TEST_F(CalObjectTest, FramingAroundTheSymbol) {
    // A symbol in sensor pixels, corners clockwise from the top left.
    const int32_t corners[4][2] = {{400, 300}, {600, 310}, {590, 420}, {395, 410}};
    std::memcpy(obj->corners, corners, sizeof corners);
    obj->scanHeight = 64;
    obj->symbolAngle = 3;
    obj->camera = CAMERA_BLOCK{};
    SetImageDimensions(obj.get(), 1, 50);
    EXPECT_EQ(+obj->camera.colPointer, 345);
    EXPECT_EQ(+obj->camera.rowPointer, 250);
    EXPECT_EQ(+obj->camera.colWidth, 305);
    EXPECT_EQ(+obj->camera.rowDepth, 220);

    // A horizontal symbol with straight-line framing: a full-width band of the scan
    // height through the middle of the window.
    SetImageDimensions(obj.get(), 4, 50);
    EXPECT_EQ(+obj->camera.colPointer, 0);
    EXPECT_EQ(+obj->camera.colWidth, 1280);
    EXPECT_EQ(+obj->camera.rowPointer, 360 - 32);
    EXPECT_EQ(+obj->camera.rowDepth, 64);

    // Standing at 90 degrees (its first corners on the right): a full-height band of
    // scan-height columns.
    const int32_t turned[4][2] = {{600, 300}, {600, 420}, {400, 420}, {400, 300}};
    std::memcpy(obj->corners, turned, sizeof turned);
    obj->symbolAngle = 90;
    obj->camera = CAMERA_BLOCK{};
    SetImageDimensions(obj.get(), 1, 50);
    EXPECT_EQ(SetLineScanROI(obj.get()), 0);
    EXPECT_EQ(+obj->camera.rowPointer, 0);
    EXPECT_EQ(+obj->camera.rowDepth, 960);
    EXPECT_EQ(+obj->camera.colPointer, 350 + 300 / 2 - 32);
    EXPECT_EQ(+obj->camera.colWidth, 64);
    // A band that would miss the symbol runs across it instead.
    obj->camera.colPointer = 0;
    obj->camera.colWidth = 100;
    SetLineScanROI(obj.get());
    EXPECT_EQ(+obj->camera.colPointer, 400);
    EXPECT_EQ(+obj->camera.colWidth, 200);
}

TEST_F(CalObjectTest, TheResultGoesIntoTheSettingsAsCalibrated) {
    const CAMERA_BLOCK before = gRamPara.camera;
    gRamPara.camera.colPointer = 100;
    gRamPara.camera.rowPointer = 80;
    gRamPara.camera.colWidth = 640;
    gRamPara.camera.rowDepth = 480;
    gRamPara.ipTimeout = 777;
    obj->savedIpTimeout = 5000;
    obj->gainMode = CAL_PARAM_SEARCH;
    obj->exposureMode = CAL_PARAM_SEARCH;
    obj->focusMode = CAL_PARAM_OFF;
    obj->best[0] = CAL_TRIAL{6000, 0, 0, 0, 6000, 150, 2000, 45};
    obj->symbolSeen = 1;
    obj->framing = 3;   // "Col": the column band, all the rows
    obj->camera.colPointer = 300;
    obj->camera.colWidth = 4;
    obj->camera.rowPointer = 200;
    obj->camera.rowDepth = 100;
    const uint16_t focus = gRamPara.camera.focalDistance;
    UpdateCalParam(obj.get());
    EXPECT_EQ(+gRamPara.camera.gain, 45);
    EXPECT_EQ(+gRamPara.camera.exposure, 500);   // 1 / 2,000 s
    EXPECT_EQ(+gRamPara.camera.focalDistance, focus);   // focus was not calibrated
    EXPECT_EQ(gRamPara.ipTimeout, 5000);
    EXPECT_EQ(+gRamPara.camera.colPointer, 300);
    EXPECT_EQ(+gRamPara.camera.colWidth, 8);     // at least 8
    EXPECT_EQ(+gRamPara.camera.rowPointer, 0);
    EXPECT_EQ(+gRamPara.camera.rowDepth, 960);
    // The calibration window is the settings' again.
    EXPECT_EQ(+obj->camera.rowDepth, 960);

    // A shutter-table index in the best entry names the table's speed.
    InitShutterTable(obj.get());
    obj->best[0].shutter = 1;   // 1/60 s
    obj->symbolSeen = 0;
    UpdateCalParam(obj.get());
    EXPECT_EQ(+gRamPara.camera.exposure, 16666);
    gRamPara.camera = before;
}

TEST_F(CalObjectTest, SearchProgressCountsTheValuesOfEveryStage) {
    obj->exposureMode = obj->gainMode = CAL_PARAM_SEARCH;
    InitShutterTable(obj.get());
    obj->progressBase = 10;
    obj->progressSpan = 25;
    InitQuickPass(obj.get(), CAL_SHUTTER, 0);
    obj->exposureMode = CAL_PARAM_OFF;   // gain alone: 0..90 by 18
    InitQuickPass(obj.get(), CAL_GAIN, 0);
    obj->exposureMode = CAL_PARAM_SEARCH;
    obj->totalSteps = 0;
    obj->stepsDone = 0;
    CalProgress(obj.get());
    // Shutter 4 + 4 values over its two stages, gain 6, focus (not searched) 1.
    EXPECT_EQ(obj->totalSteps, 48);
    EXPECT_EQ(obj->progress, 10);
    for (int i = 1; i < 24; ++i) CalProgress(obj.get());
    EXPECT_EQ(obj->progress, 10 + 25 * 24 / 48);
}

}  // namespace
