// The timer service on the timer model: compares fire once at the programmed
// microseconds, and the rapid capture requests its frames at the frame delays.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/gpt_timer.h"
#include "reader/read_cycle.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

class GptRapidTest : public vxtest::VirtualClockTest {};

// The timer count at each call, in the order the routines ran, which gives both how often and when
// they fired.
std::vector<uint32_t> gFired;
void record(long) { gFired.push_back(gptCount()); }

TEST_F(GptRapidTest, ACompareCallsItsRoutineOnceAtTheProgrammedMicrosecond) {
    runTask(100, [] {
        gFired.clear();
        ASSERT_EQ(timer_init(), 0);
        uint32_t t0 = gptCount();
        // The longer time is started first, so the order in gFired follows the compare times and
        // not the order of the starts.
        start_StrobeTimer(700, record, 0);
        start_TriggerFilterTimer(300, record, 0);
        ASSERT_TRUE(waitFor([] { return gFired.size() == 2; }));
        EXPECT_EQ(gFired[0] - t0, 299u);   // the compare is c0 + ticks - 1
        EXPECT_EQ(gFired[1] - t0, 699u);
        // A routine that has run leaves its channel disarmed: nothing more arrives.
        EXPECT_EQ(_GPT_IR & 7u, 0u);
        // Five more ticks give a compare that was still armed the chance to fire again and add a
        // third entry.
        taskDelay(5);
        EXPECT_EQ(gFired.size(), 2u);
    });
}

TEST_F(GptRapidTest, ZeroTicksCallsAtOnceAndArmsNothing) {
    runTask(100, [] {
        gFired.clear();
        ASSERT_EQ(timer_init(), 0);
        start_RapidTimer(0, record, 0);
        // The routine has already run when the call returns; nothing is waited for. The rapid
        // channel, bit 1 of _GPT_IR, therefore stays disarmed and the active flag stays 0.
        EXPECT_EQ(gFired.size(), 1u);
        EXPECT_EQ(_GPT_IR & 2u, 0u);
        EXPECT_EQ(gReadCycleInfo.bRapidTimerActive, 0);
    });
}

TEST_F(GptRapidTest, RunningRapidTimerIsShownActive) {
    runTask(100, [] {
        ASSERT_EQ(timer_init(), 0);
        start_RapidTimer(1000, record, 0);
        EXPECT_EQ(gReadCycleInfo.bRapidTimerActive, 1);
        stop_RapidTimer();
        EXPECT_EQ(gReadCycleInfo.bRapidTimerActive, 0);
    });
}

struct RapidCase {
    const char* name;
    uint16_t frames;
    // Entries not listed in a case are zero, and all eight are copied to gRamPara.
    uint16_t delays[8];      // 32 us units
    std::vector<uint32_t> expectUs;   // request times after the start: each compare is
                                      // c0 + ticks - 1, one us early per timed frame
};

TEST_F(GptRapidTest, RapidCaptureRequestsFramesAtTheFrameDelays) {
    // Each time builds on the one before: 10 * 32 - 1 = 319, then 319 + 640 - 1 = 958, then 958 +
    // 960 - 1 = 1917. All zero delays request every frame within the start call. In the unlimited
    // case a zero delay counts as 96 us: 159 + 96 - 1 = 254, then 349.
    const RapidCase kCases[] = {
        {"delays", 3, {10, 20, 30}, {319, 958, 1917}},
        {"all at once", 3, {0, 0, 0}, {0, 0, 0}},
        {"unlimited, second delay 0", 255, {5, 0}, {159, 254, 349}},
    };
    runTask(100, [&] {
        // The event group outlives the test, so it is created only once even if the test is
        // repeated in one process.
        static bool created = false;
        if (!created) { ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0); created = true; }
        ASSERT_EQ(timer_init(), 0);
        for (const RapidCase& c : kCases) {
            SCOPED_TRACE(c.name);
            gRamPara.captureMode = 0;
            gRamPara.rapidCount = c.frames;
            std::memcpy(gRamPara.frameDelay, c.delays, sizeof c.delays);
            gReadCycleParam.lFrames = c.frames;
            gReadCycleParam.bTriggeredCaptures = 0;
            gReadCycleInfo.lFramesRequested = 0;
            gReadCycleInfo.bRapidTimerActive = 0;
            // Drops a 0x200 flag left by the row before, so that the first wait does not end on an
            // old event.
            SetEventFlags(&event_reader, ~0x200u, 5);
            std::vector<uint32_t> at;
            uint32_t t0 = gptCount();
            EXPECT_EQ(trig_RapidTimer(), 1);
            uint32_t seen = 0;
            while (at.size() < c.expectUs.size()) {
                // One wake-up may stand for several frames, as when all delays are zero; each
                // frame counted since the last look gets the same time.
                if (gReadCycleInfo.lFramesRequested > seen) {
                    for (; seen < gReadCycleInfo.lFramesRequested; ++seen) at.push_back(gptCount() - t0);
                    continue;
                }
                UNSIGNED bits = 0;
                // A timeout leaves the loop, so missing frames show up in the size check instead
                // of hanging the test.
                if (!ReadEventFlags(&event_reader, 0x200, &bits, 3, 100)) break;
            }
            ASSERT_EQ(at.size(), c.expectUs.size());
            for (size_t i = 0; i < at.size(); ++i) {
                // Both bounds allow one microsecond. The 1 is added rather than subtracted because
                // the values are unsigned and an expected time of 0 would wrap.
                EXPECT_GE(at[i] + 1, c.expectUs[i]) << "frame " << i;
                EXPECT_LE(at[i], c.expectUs[i] + 1) << "frame " << i;
            }
            // The unlimited case would otherwise go on requesting frames after its three were
            // seen.
            stop_RapidTimer();
        }
    });
}

TEST_F(GptRapidTest, ContinuousModeLeavesCapturesToTheReader) {
    runTask(100, [] {
        gRamPara.captureMode = 1;
        gReadCycleParam.lFrames = 3;
        gReadCycleParam.bTriggeredCaptures = 0;
        gReadCycleInfo.lFramesRequested = 0;
        gReadCycleInfo.bRapidTimerActive = 0;
        EXPECT_EQ(trig_RapidTimer(), 0);
        EXPECT_EQ(gReadCycleInfo.lFramesRequested, 0u);
        // gRamPara is shared, so the mode is put back for the tests that follow.
        gRamPara.captureMode = 0;
    });
}

}  // namespace
