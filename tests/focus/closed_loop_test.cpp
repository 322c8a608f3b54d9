// Closed-loop focus: the climber's rules step by step, the grabber's lens requests, the
// blur measure on real frames, and the climb on scenes at 100 mm and 300 mm, with the
// board's lens rendering each frame at the focus the climber set.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hw/scene.h>

#include "focus/closed_loop.h"
#include "focus_fixture.h"
#include "zint_dump.h"

namespace {

using focustest::FocusTest;

// A Data Matrix on grey paper, 4 pixels a module, as the scene at `distanceMm`; the
// symbol's corners on a 752 x 480 sensor (top left, top right, bottom right, bottom left).
struct SymbolScene {
    FOCUS_GEOMETRY corners{};
    bool drawn = false;
};

constexpr unsigned kCols = 752, kRows = 480;

SymbolScene showSymbol(const std::string& text, double distanceMm) {
    SymbolScene s;
    auto modules = vxtest::zintDump("71", text);
    if (modules.empty()) return s;
    const int scale = 4, quiet = 12;
    int mw = static_cast<int>(modules[0].size()), mh = static_cast<int>(modules.size());
    int w = (mw + 2 * quiet) * scale, h = (mh + 2 * quiet) * scale;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h, 200);
    for (int y = 0; y < mh * scale; ++y)
        for (int x = 0; x < mw * scale; ++x)
            if (modules[y / scale][x / scale]) pixels[static_cast<size_t>(quiet * scale + y) * w + quiet * scale + x] = 30;
    hwSceneSetImage(pixels.data(), w, h, 1, distanceMm);
    int x0 = (static_cast<int>(kCols) - w) / 2 + quiet * scale, y0 = (static_cast<int>(kRows) - h) / 2 + quiet * scale;
    int x1 = x0 + mw * scale - 1, y1 = y0 + mh * scale - 1;
    s.corners = FOCUS_GEOMETRY{0, {x0, x1, x1, x0}, {y0, y0, y1, y1}};
    s.drawn = true;
    return s;
}

// One frame as the sensor takes it now, with the lens where it is.
std::vector<uint8_t> frame() {
    hw::SceneShot shot;
    shot.arrayCols = shot.cols = kCols;
    shot.arrayRows = shot.rows = kRows;
    shot.focusMm = hwLensFocusMm();
    std::vector<uint8_t> out(kCols * kRows);
    hw::sceneRender(shot, out.data());
    return out;
}

float rateFrame(const SymbolScene& s) {
    std::vector<uint8_t> f = frame();
    return FocusQualityRegionHQ(f.data(), kCols, kRows, s.corners);
}

TEST_F(FocusTest, TheClimberMeasuresNearAndFarAndMovesToTheSharpest) {
    runTask(100, [] {
        FocusControlSystem.focusDistance = 100;   // focus is not allowed: the lens stays
        InitClosedLoop(1, 0);
        EXPECT_EQ(stClosedFocus.state, 1);
        EXPECT_EQ(stClosedFocus.position, 100);
        struct Step {
            float rating;
            uint8_t state;
            uint16_t position, offset, base;
        };
        // The first rating alone makes the base; then three ratings a point.
        const Step kSteps[] = {
            {250, 2, 100, 0, 100},
            {200, 2, 100, 0, 100}, {200, 2, 100, 0, 100}, {200, 3, 98, 0, 100},   // base 200, try 98
            {220, 3, 98, 0, 100},  {220, 3, 98, 0, 100},  {220, 4, 102, 2, 100},  // near 220, try 102 (+2)
            {180, 4, 102, 2, 100}, {180, 4, 102, 2, 100}, {180, 2, 102, 2, 102},  // far 180: it wins
            {170, 2, 102, 2, 102}, {170, 2, 102, 2, 102}, {170, 3, 100, 0, 102},
            {160, 3, 100, 0, 102}, {160, 3, 100, 0, 102}, {160, 4, 104, 2, 102},
            {175, 4, 104, 2, 102}, {175, 4, 104, 2, 102}, {175, 2, 100, 0, 100},  // near wins
            {150, 2, 100, 0, 100}, {150, 2, 100, 0, 100}, {150, 3, 98, 0, 100},
            {160, 3, 98, 0, 100},  {160, 3, 98, 0, 100},  {160, 4, 102, 2, 100},
            {155, 4, 102, 2, 100}, {155, 4, 102, 2, 100}, {155, 2, 100, 0, 100},  // both worse: stay
        };
        int n = 0;
        for (const Step& s : kSteps) {
            SCOPED_TRACE(n++);
            UpdateClosedLoopFocus(s.rating, 0);
            EXPECT_EQ(stClosedFocus.state, s.state);
            EXPECT_EQ(stClosedFocus.position, s.position);
            EXPECT_EQ(stClosedFocus.offset, s.offset);
            EXPECT_EQ(stClosedFocus.base.distance, s.base);
        }
        // Equal ratings: the far point wins.
        for (int i = 0; i < 9; ++i) UpdateClosedLoopFocus(150, 0);
        EXPECT_EQ(stClosedFocus.base.distance, 102);
        EXPECT_EQ(stClosedFocus.offset, 2);
        // Off: ratings change nothing.
        InitClosedLoop(0, 0);
        UpdateClosedLoopFocus(100, 0);
        EXPECT_EQ(stClosedFocus.state, 0);
    });
}

TEST_F(FocusTest, TheClimbersStepFollowsTheDistanceAndUnits) {
    struct Case { uint16_t distance; uint8_t inch; uint16_t step; };
    const Case kCases[] = {{126, 0, 2}, {127, 0, 4}, {1, 0, 2}, {499, 1, 8}, {500, 1, 16}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.distance);
        EXPECT_EQ(ClosedLoopStep(c.distance, c.inch), c.step);
    }
    runTask(100, [] {
        // Hundredths of an inch: the far point is 8 beyond base + step; near a distance of
        // 1 the nearer point stops at 0.
        FocusControlSystem.focusDistance = 400;
        InitClosedLoop(1, 1);
        for (int i = 0; i < 4; ++i) UpdateClosedLoopFocus(200, 0);
        EXPECT_EQ(stClosedFocus.position, 392);
        for (int i = 0; i < 3; ++i) UpdateClosedLoopFocus(200, 0);
        EXPECT_EQ(stClosedFocus.position, 408);
        EXPECT_EQ(stClosedFocus.offset, 8);
        FocusControlSystem.focusDistance = 1;
        InitClosedLoop(1, 0);
        for (int i = 0; i < 4; ++i) UpdateClosedLoopFocus(200, 0);
        EXPECT_EQ(stClosedFocus.position, 0);
    });
}

TEST_F(FocusTest, TheGrabbersRequestFollowsTheClimberOnceItRuns) {
    runTask(100, [] {
        startFocus();
        // Off: the requested distance, settled.
        InitClosedLoop(0, 0);
        ReadFocusManager(100, 1);
        EXPECT_EQ(GetCurrentFocusValue(), 100);
        EXPECT_EQ(hwLensStatus().dac, DistanceToDriveMath(100, 0, nullptr));
        // Started but not yet rated: still as asked.
        InitClosedLoop(1, 0);
        ReadFocusManager(110, 1);
        EXPECT_EQ(GetCurrentFocusValue(), 110);
        // Climbing: the climber's point, whatever is asked.
        UpdateClosedLoopFocus(200, 0);
        for (int i = 0; i < 3; ++i) UpdateClosedLoopFocus(200, 0);
        EXPECT_EQ(stClosedFocus.position, 108);
        ReadFocusManager(150, 1);
        EXPECT_EQ(GetCurrentFocusValue(), 108);
        EXPECT_EQ(hwLensStatus().dac, DistanceToDriveMath(108, 0, nullptr));
    });
}

TEST_F(FocusTest, TheBlurMeasureIsLowestAtTheSharpestFocus) {
    runTask(100, [] {
        startFocus();
        SymbolScene s = showSymbol("FOCUS-RATE", 100);
        ASSERT_TRUE(s.drawn) << "zint could not draw the symbol";
        hwSceneSetNoise(0);
        std::vector<float> ratings;
        for (int mm : {100, 97, 94, 90}) {
            focus_set(static_cast<uint16_t>(mm), 0);
            ratings.push_back(rateFrame(s));
        }
        for (size_t i = 1; i < ratings.size(); ++i) EXPECT_LT(ratings[i - 1], ratings[i]) << i;
        EXPECT_LT(ratings[0], 240);
        EXPECT_LE(ratings.back(), 255);
        // Nothing with contrast: no rating.
        hwSceneSetFlat(120);
        EXPECT_EQ(rateFrame(s), 0.0f);
        hwSceneSetNoise(1);
    });
}

// The reader's loop in small: the lens request before each capture, a frame, its rating
// fed to the climber; the climb ends within one step of the code the optics call sharpest.
TEST_F(FocusTest, TheClimbEndsAtTheSharpestCodeOfTheScene) {
    struct Case { int sceneMm, startMm; };
    const Case kCases[] = {{100, 94}, {300, 285}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sceneMm);
        runTask(100, [&] {
            startFocus();
            SymbolScene s = showSymbol("CLIMB-" + std::to_string(c.sceneMm), c.sceneMm);
            ASSERT_TRUE(s.drawn) << "zint could not draw the symbol";
            focus_set(static_cast<uint16_t>(c.startMm), 1);
            InitClosedLoop(1, 0);
            for (int capture = 0; capture < 120; ++capture) {
                ReadFocusManager(static_cast<uint16_t>(c.startMm), 1);
                float rating = rateFrame(s);
                if (rating > 0) UpdateClosedLoopFocus(rating, 0);
            }
            uint16_t step = ClosedLoopStep(static_cast<uint16_t>(c.sceneMm), 0);
            int sharpest = hwLensCodeFor(c.sceneMm);
            int oneStep = std::abs(DistanceToDriveMath(static_cast<uint16_t>(c.sceneMm + step), 0, nullptr) -
                                   DistanceToDriveMath(static_cast<uint16_t>(c.sceneMm), 0, nullptr));
            int reached = DistanceToDriveMath(stClosedFocus.base.distance, 0, nullptr);
            EXPECT_LE(std::abs(reached - sharpest), std::max(oneStep, 1))
                << "base " << stClosedFocus.base.distance << " mm, code " << reached << ", sharpest " << sharpest;
        });
    }
}

}  // namespace
