// Lens writes on the virtual clock: a settled write waits the lens delay of the
// temperature, the delay curve meets the factory's delays, unsettled and unchanged
// writes do not wait; the lens temperature readings and the five-minute filter.
#include <taskLib.h>
#include <tickLib.h>

#include <string>

#include <gtest/gtest.h>

#include "focus_fixture.h"

namespace {

using focustest::FocusTest;

// Ticks a call takes on the virtual clock.
template <class F> unsigned long ticksOf(F&& call) {
    unsigned long start = tickGet();
    call();
    return tickGet() - start;
}

TEST_F(FocusTest, ASettledWriteWaitsTheLensDelayOfTheTemperature) {
    runTask(100, [] {
        startFocus();
        ASSERT_EQ(FocusControlSystem.delayCurveFitted, 1);
        // The factory's delays at 0, 25 and 85 C are 100, 50 and 25 ms; the fitted curve
        // meets each within 5 % above, and lies between them elsewhere.
        struct Case { int celsius; int low, high; };
        const Case kCases[] = {{0, 100, 105}, {25, 50, 53}, {85, 25, 27}, {10, 53, 100}, {60, 26, 50}};
        uint16_t distance = 100;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.celsius);
            setLensTemperature(c.celsius);
            int delay = GetCurrentLensDelay(static_cast<int32_t>(GetBestTempOfLensNow()));
            EXPECT_GE(delay, c.low);
            EXPECT_LE(delay, c.high);
            distance = static_cast<uint16_t>(distance == 100 ? 150 : 100);
            uint32_t applies = hwLensStatus().applies;
            // Output off for the clear time, the new code, then the delay and 10 ticks
            // (the bus transactions may add a tick).
            unsigned long took = ticksOf([&] { EXPECT_EQ(focus_set(distance, 1), 0); });
            EXPECT_GE(took, static_cast<unsigned long>(g_lenscleartime + delay + 10));
            EXPECT_LE(took, static_cast<unsigned long>(g_lenscleartime + delay + 11));
            EXPECT_EQ(hwLensStatus().dac, DistanceToDriveMath(distance, 0, nullptr));
            EXPECT_TRUE(hwLensStatus().outputOn);
            EXPECT_GT(hwLensStatus().applies, applies);
        }
    });
}

TEST_F(FocusTest, WritesThatNeedNoSettlingDoNotWait) {
    runTask(100, [] {
        startFocus();
        ASSERT_EQ(focus_set(100, 1), 0);
        uint16_t code = hwLensStatus().dac;
        // Another distance without settling: written at once.
        EXPECT_EQ(ticksOf([] { focus_set(120, 0); }), 0u);
        EXPECT_NE(hwLensStatus().dac, code);
        // The same distance at another temperature: the code changes, written at once.
        code = hwLensStatus().dac;
        setLensTemperature(70);
        EXPECT_EQ(ticksOf([] { focus_set(120, 1); }), 0u);
        EXPECT_NE(hwLensStatus().dac, code);
        // The same code again: nothing goes to the chip.
        uint32_t applies = hwLensStatus().applies;
        EXPECT_EQ(ticksOf([] { focus_set(120, 1); }), 0u);
        EXPECT_EQ(hwLensStatus().applies, applies);
        // While focus is not allowed nothing moves.
        FocusAllow(0);
        EXPECT_EQ(focus_set(300, 1), 0);
        EXPECT_EQ(hwLensStatus().applies, applies);
        EXPECT_EQ(GetCurrentFocusValue(), 120);
        FocusAllow(1);
        EXPECT_EQ(focus_set(300, 1), 0);
        EXPECT_EQ(GetCurrentFocusValue(), 300);
    });
}

TEST_F(FocusTest, BeforeTheStartNothingIsWritten) {
    runTask(100, [] {
        InitExpansionI2C();
        uint32_t applies = hwLensStatus().applies;
        EXPECT_EQ(focus_set(100, 1), 0);   // focus is not allowed yet
        FocusAllow(1);
        EXPECT_EQ(focus_set(100, 1), -1);  // allowed, but there is no lens lock
        WriteToFocusNow(100);
        EXPECT_EQ(hwLensStatus().applies, applies);
        // The temperature falls back without the lock.
        EXPECT_EQ(ReadLLDriverExternalTemp(), 35);
        EXPECT_EQ(ReadLLDriverInternalTemp(), 30);
    });
}

TEST_F(FocusTest, TheFactoryWriteSendsTheInvertedCodeAndSettles) {
    runTask(100, [] {
        startFocus();
        int delay = GetCurrentLensDelay(static_cast<int32_t>(GetBestTempOfLensNow() + 0.5f));
        unsigned long took = ticksOf([] { WriteToFocusNow(300); });
        EXPECT_GE(took, static_cast<unsigned long>(10 + delay));
        EXPECT_LE(took, static_cast<unsigned long>(10 + delay + 1));
        EXPECT_EQ(hwLensStatus().dac, 1023 - 300);
    });
}

TEST_F(FocusTest, TheDelayCurveAndItsFallback) {
    runTask(100, [] {
        // The curve by hand, with the fallback parameters: t is the temperature below 40
        // and 80 minus it from 40 up.
        struct Curve { double celsius; unsigned ms; };
        const Curve kCurve[] = {{0, 102}, {25, 40}, {39, 28}, {40, 27}, {41, 27}, {85, 8}};
        for (const Curve& c : kCurve) {
            SCOPED_TRACE(c.celsius);
            EXPECT_EQ(LensDelayCurvVar(c.celsius, 0.28860623, 0.0037654204, 0.27043003, 3.0), c.ms);
        }
        // The line between the factory delays 100, 50 and 25 ms; outside a segment the
        // colder end.
        UpdateTheCurveParams(1);
        struct Line { int celsius, ms; };
        const Line kLine[] = {{-10, 100}, {0, 100}, {12, 76}, {25, 50}, {55, 37}, {84, 25}, {85, 25}, {120, 25}};
        for (const Line& c : kLine) {
            SCOPED_TRACE(c.celsius);
            EXPECT_EQ(FailsafeCurrentLensRate(c.celsius), c.ms);
        }
        // Delays the fit cannot meet leave the fallback curve in use, and the lookup then
        // follows the line.
        gRamFactory.lensDelay0 = 999;
        gRamFactory.lensDelay25 = 1;
        gRamFactory.lensDelay85 = 998;
        UpdateTheCurveParams(1);
        EXPECT_EQ(FocusControlSystem.delayCurveFitted, 0);
        EXPECT_FLOAT_EQ(FocusControlSystem.delayCurveD, 3.0f);
        EXPECT_EQ(GetCurrentLensDelay(25), 1);
        EXPECT_EQ(GetCurrentLensDelay(0), 999);   // a cold lens is not taken for a cached 0
    });
}

TEST_F(FocusTest, TheLensTemperatureFromEitherSensor) {
    runTask(100, [] {
        startFocus();
        struct Case { double celsius; uint8_t externalSensor; int low, high; };
        const Case kCases[] = {{0, 1, -1, 1},  {35, 1, 34, 36}, {70, 1, 69, 71},
                               {0, 0, -2, 1},  {35, 0, 33, 36}, {70, 0, 68, 71}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(c.celsius) + (c.externalSensor ? " thermistor" : " internal"));
            gRamFactory.tempSensor = c.externalSensor;
            UpdateTheCurveParams(1);
            InitExpansionI2C();   // selects the sensor the record names
            hwLensSetTemperature(c.celsius, c.celsius);
            int t = GetLensTemperture();
            EXPECT_GE(t, c.low);
            EXPECT_LE(t, c.high);
        }
        // A chip that does not answer reads 0: 35 C from either.
        hwLensFit(false);
        EXPECT_EQ(ReadLLDriverExternalTemp(), 35);
        EXPECT_EQ(ReadLLDriverInternalTemp(), 35);
    });
}

TEST_F(FocusTest, TheFilterKeepsOneSampleInTenSecondsForFiveMinutes) {
    runTask(100, [] {
        ClearTempDampSys(20, 0);
        EXPECT_EQ(PostTempToFocus(20), 1);        // the first sample counts at once
        EXPECT_FLOAT_EQ(GetBestTempOfLensNow(), 20.0f);
        taskDelay(5000);
        EXPECT_EQ(PostTempToFocus(40), -1);       // within 10 s: dropped
        EXPECT_EQ(FocusControlSystem.lensTemperature, 40);
        EXPECT_FLOAT_EQ(GetDampenedTemp(nullptr), 20.0f);
        // One sample: the posted temperature, without the offset.
        FocusControlSystem.tempOffset = -4.0f;
        EXPECT_FLOAT_EQ(GetBestTempOfLensNow(), 40.0f);
        taskDelay(5000);
        EXPECT_EQ(PostTempToFocus(30), 2);
        // Two: the mean plus the offset.
        EXPECT_FLOAT_EQ(GetBestTempOfLensNow(), 25.0f - 4.0f);
        EXPECT_EQ(FocusControlSystem.lensTemperature, 25);
        FocusControlSystem.tempOffset = 0;

        // Thirty more samples 10 s apart: the ring holds the last thirty, 1 .. 30.
        for (int t = 1; t <= 30; ++t) {
            taskDelay(10000);
            EXPECT_EQ(PostTempToFocus(t), 2 + t);
        }
        int32_t count = 0;
        EXPECT_FLOAT_EQ(GetDampenedTemp(&count), 15.5f);
        EXPECT_EQ(count, 30);
        int32_t lo = 0, hi = 0;
        EXPECT_EQ(GetLocalTempSpan(&lo, &hi), 0);
        EXPECT_EQ(lo, 1);
        EXPECT_EQ(hi, 30);
        EXPECT_EQ(FTmin, 1);
        EXPECT_EQ(FTmax, 40);

        ClearTempDampSys(50, 1);                  // as if full of 50
        EXPECT_FLOAT_EQ(GetBestTempOfLensNow(), 50.0f);
        EXPECT_EQ(PostTempToFocus(80), -1);
        ClearTempDampSys(50, 0);
        EXPECT_EQ(GetLocalTempSpan(&lo, &hi), -1);
    });
}

TEST_F(FocusTest, TheChipTestRunsUntilStopped) {
    runTask(100, [] {
        startFocus();
        testing::internal::CaptureStdout();
        EXPECT_EQ(startll(), 0);
        ASSERT_TRUE(waitFor([] { return lltusr != 4096; }, 20000));
        EXPECT_EQ(FocusControlSystem.focusAllowed, 0);   // the test drives the lens itself
        EXPECT_EQ(stopll(), 0);
        ASSERT_TRUE(waitFor([] { return FocusControlSystem.focusAllowed == 1; }, 20000));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Starting Liquid Lens Chip Test. First Read from Temp REG...\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("RUNS: 35C  Tdif[00] HV[OK] LL1[_OK_] "), std::string::npos) << out;
        EXPECT_EQ(out.find("STOPPED"), std::string::npos) << out;
        EXPECT_EQ(lltusr & 3, 3);
    });
}

}  // namespace
