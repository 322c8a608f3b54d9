// CPU speed steps and the thermal protection against the clock and temperature models.
#include <string>

#include <gtest/gtest.h>

#include <hw/board.h>

#include "board/board_state.h"
#include "board/cpu_speed.h"
#include "board/sys_timer.h"
#include "vx_test.h"

namespace {

// Drives the speed steps and the thermal protection against modelled clock and die temperature. A
// test calls boot for a factory speed, then measureAt for each temperature; the resulting clock is
// the step the application asked for, lowered by what the protection demands. Both live in globals
// that last from one call to the next, so the order of measurements within a test matters.
class CpuSpeedTest : public vxtest::KernelTest {
protected:
    // One measurement by "TempMon" at a die temperature.
    std::string measureAt(double celsius) {
        hwSetDieTemperature(celsius);
        TempMonitorStartMeasure();
        int taken = 0;
        testing::internal::CaptureStdout();
        // Polls until TempMonitorOnce returns 1 for a reading it has taken. Capturing starts after
        // the measurement is started, so the returned text is what the evaluation printed.
        EXPECT_TRUE(waitFor([&] { return (taken = TempMonitorOnce()) == 1; }));
        return testing::internal::GetCapturedStdout();
    }
    void boot(uint32_t factoryHz) {
        testing::internal::CaptureStdout();
        SetCPUFreqOnFactory(factoryHz);
        TempMonitorCalibrate();
        GlobalVessimohw2Done = 1;
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(CpuSpeedTest, SpeedModesGiveTheExpectedClocks) {
    runTask(100, [&] {
        struct Case { int mode; uint32_t mhz; uint32_t step; };
        // Modes 3 and 4 differ in clock but both report step 3, and the unlisted mode 7 gives the
        // same result as mode 2.
        const Case kCases[] = {{3, 792, 3}, {4, 996, 3}, {2, 396, 2}, {1, 248, 1}, {0, 144, 0}, {7, 396, 2}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.mode);
            EXPECT_EQ(SetCoreSpeedMode(c.mode), 0);
            EXPECT_EQ(GetCurrentCPUFreq(), c.mhz * 1000000u);
            EXPECT_EQ(hwArmClockHz(), c.mhz * 1000000ull);
            EXPECT_EQ(GetCurrentSpeedForApp(), c.step);
            // The core timer runs at half the CPU clock: 792 MHz gives 396 MHz.
            EXPECT_EQ(getMPCoreTimerCLKFreq(), c.mhz * 500000u);
        }
    });
}

TEST_F(CpuSpeedTest, FactorySpeedAndSteps) {
    runTask(100, [&] {
        // The rated speed is not what runs afterwards: a 1 GHz part starts at step 2 with 396 MHz,
        // an 800 MHz part at step 3 with 792 MHz.
        SetCPUFreqOnFactory(1000000000);
        EXPECT_EQ(GetCurrentCPUFreq(), 396000000u);
        EXPECT_EQ(OriginalAppDefinedSpeed, 2u);
        ThrottleChangeBoost();
        EXPECT_EQ(GetCurrentCPUFreq(), 792000000u);
        ThrottleChangeReturn();
        EXPECT_EQ(GetCurrentCPUFreq(), 396000000u);
        SetCPUFreqOnFactory(800000000);
        EXPECT_EQ(GetCurrentCPUFreq(), 792000000u);
        EXPECT_EQ(OriginalAppDefinedSpeed, 3u);
        struct Case { uint32_t step; uint32_t mhz; uint32_t stored; };
        // The two lowest steps run at 158 and 264 MHz here, not at the 144 and 248 MHz of the
        // speed modes. Step 4 is stored as 3, whereas 9 falls back to step 1.
        const Case kCases[] = {{0, 158, 0}, {1, 264, 1}, {2, 396, 2}, {3, 792, 3}, {4, 792, 3}, {9, 264, 1}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.step);
            QuickSetCoreSpeedShift(c.step);
            EXPECT_EQ(GetCurrentCPUFreq() / 1000000, c.mhz);
            EXPECT_EQ(RequestedSpeedForApp, c.stored);
        }
    });
}

TEST_F(CpuSpeedTest, ThrottlesAndRecoversAsTheDieHeatsAndCools) {
    runTask(100, [&] {
        boot(800000000);   // step 3, 792 MHz
        struct Case { double celsius; uint32_t mhz; const char* warning; };
        // Each row starts from the state the previous one left, so the rows cannot be reordered.
        // 104 degrees appears twice: coming down from 110 it still holds the CPU one step lower,
        // but after the return to normal at 103 it changes nothing.
        const Case kCases[] = {
            {45, 792, nullptr},
            {107, 396, "WARNING: Current temp forcing CPU to -1 Freq Step...\r\n"},
            {110, 264, "WARNING: Current temp forcing CPU to -2 Freq Step...\r\n"},
            {104, 396, "WARNING: Current temp forcing CPU to -1 Freq Step...\r\n"},   // 106 with hysteresis
            {103, 792, "WARNING: Temp Cooled, returning to Normal Freq...\r\n"},
            {104, 792, nullptr},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.celsius);
            std::string out = measureAt(c.celsius);
            EXPECT_EQ(CurrentCPUTemp, static_cast<int>(c.celsius));
            EXPECT_EQ(GetCurrentCPUFreq() / 1000000, c.mhz);
            if (c.warning) {
                EXPECT_NE(out.find(c.warning), std::string::npos) << out;
                EXPECT_NE(out.find("CPU = " + std::to_string(static_cast<int>(c.celsius)) + "C\r\n"), std::string::npos);
            } else {
                // Without a change of step the measurement must print nothing at all.
                EXPECT_EQ(out, "");
            }
        }
    });
}

TEST_F(CpuSpeedTest, TooHotForTheStepLandsOnTheLowestAndWarnsEachTime) {
    runTask(100, [&] {
        boot(250000000);   // step 1
        // Three steps below step 1 would be -2, so the result has to stop at 0 and not wrap round
        // as an unsigned number. The second pass expects the warning again at an unchanged
        // temperature.
        for (int i = 0; i < 2; ++i) {
            std::string out = measureAt(114);
            EXPECT_NE(out.find("WARNING: Current temp forcing CPU to -3 Freq Step...\r\n"), std::string::npos);
            EXPECT_EQ(ProtectionASsignedTemp, 0u);
        }
    });
}

TEST_F(CpuSpeedTest, ThermalOverrideWinsOverTheDecodeBoost) {
    runTask(100, [&] {
        boot(400000000);   // step 2, 396 MHz
        measureAt(106);    // held one step down
        EXPECT_EQ(GetCurrentCPUFreq() / 1000000, 264u);
        ThrottleChangeBoost();   // asks for step 3: still one step below it
        // The reduction applies to the newly requested step: 3 - 1 = 2, hence 396 MHz. The request
        // itself is stored unreduced as 3, so the protection can work from it later.
        EXPECT_EQ(GetCurrentCPUFreq() / 1000000, 396u);
        EXPECT_EQ(RequestedSpeedForApp, 3u);
        EXPECT_EQ(measureAt(106), "");   // the protection agrees with what runs
        ThrottleChangeReturn();
        EXPECT_EQ(GetCurrentCPUFreq() / 1000000, 264u);
        measureAt(100);   // cooled: the application's step again
        EXPECT_EQ(GetCurrentCPUFreq() / 1000000, 396u);
        ThrottleChangeBoost();
        EXPECT_EQ(GetCurrentCPUFreq() / 1000000, 792u);
    });
}

// The callbacks are plain functions, so the temperature is handed to the test through a global.
int lastCallbackTemp = 0;
void cb(int t) { lastCallbackTemp = t; }
void cb2(int) {}

TEST_F(CpuSpeedTest, TemperatureCallbacks) {
    runTask(100, [&] {
        boot(400000000);
        EXPECT_EQ(AddDieTempTickCallback(cb), 1);
        // The same function may take several slots; with cb these three fill the four there are.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(AddDieTempTickCallback(cb2), 1);
        EXPECT_EQ(AddDieTempTickCallback(cb2), 0);   // a fifth finds no slot
        measureAt(61);
        EXPECT_EQ(lastCallbackTemp, 61);
        // One call removes all three entries of cb2, which is why the next one finds nothing.
        EXPECT_EQ(RemoveDieTempTickCallback(cb2), 1);
        EXPECT_EQ(RemoveDieTempTickCallback(cb2), 0);
        testing::internal::CaptureStdout();
        DisplayCPUTemp();
        WhatIsCurretCPUFreq();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CPU = 61C\r\nCPU Freq = 396MHz\r\n");
    });
}

}  // namespace
