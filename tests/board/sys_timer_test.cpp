// The system timer and the busy delays across core clock changes.
#include <gtest/gtest.h>

#include <taskLib.h>
#include <tickLib.h>
#include <vx/kernel.h>

#include "board/cpu_speed.h"
#include "board/sys_timer.h"
#include "vx_test.h"

namespace {

// Compares the system timer and the busy delays with the kernel's tick count and clock while the
// core speed changes under them. The timer reports tenths of a microsecond, so one kernel tick is
// 10,000 units at any speed. The speed is set before the timer is started, and later speed steps
// must keep both the running value and the tick length.
class SysTimerTest : public vxtest::KernelTest {};

TEST_F(SysTimerTest, AllOnesBeforeTheClockIsAttached) {
    runTask(100, [&] { EXPECT_EQ(sysTimerGet(), ~0ull); });
}

TEST_F(SysTimerTest, MonotonicAndOneMillisecondTicksAcrossClockChanges) {
    runTask(100, [&] {
        SetCoreSpeedMode(3);   // 792 MHz: the timer counts 396 MHz
        ASSERT_EQ(sysSystemTimerStart(), 0);
        // One millisecond at 396 MHz is 396,000 counts.
        EXPECT_EQ(armMpCoreTimerRolloverGet(Global_pTimer0), 396000u);

        uint64_t last = sysTimerGet();
        // Mixes steps up and down, including jumps over several speeds; 40 rounds go through the
        // list five times.
        const uint32_t steps[] = {2, 0, 3, 1, 2, 3, 0, 1};
        for (int round = 0; round < 40; ++round) {
            QuickSetCoreSpeedShift(steps[round % 8]);
            for (int i = 0; i < 50; ++i) {
                // Read repeatedly straight after the change, when a wrongly rescaled count would
                // make time jump back.
                uint64_t now = sysTimerGet();
                ASSERT_GE(now, last) << "round " << round;
                last = now;
            }
            if (round % 10 == 0) taskDelay(1);
        }

        // after the step from 792 to 396 MHz the reload halves and a tick stays a tick
        QuickSetCoreSpeedShift(3);
        QuickSetCoreSpeedShift(2);
        EXPECT_EQ(armMpCoreTimerRolloverGet(Global_pTimer0), 198000u);
        uint64_t ticks0 = sysTimerGet() / 10000;
        uint32_t kernel0 = tickGet();
        taskDelay(100);
        int64_t ours = static_cast<int64_t>(sysTimerGet() / 10000 - ticks0);
        int64_t kernels = static_cast<int64_t>(tickGet() - kernel0);
        // The two counters are not read at the same instant, hence the small tolerance.
        EXPECT_NEAR(ours, kernels, 5);
        EXPECT_GE(sysClkIntCount, 100u);
        EXPECT_GE(sysTimerGet(), last + 900000);   // at least 90 ms later, in 0.1 us
    });
}

TEST_F(SysTimerTest, DelaysScaleWithTheClock) {
    runTask(100, [&] {
        sysUsDelay(0);
        sys_0dot1_UsDelay(0);
        sysMsDelay(0);
        for (uint32_t step : {3u, 0u}) {
            SCOPED_TRACE(step);
            QuickSetCoreSpeedShift(step);
            uint64_t t0 = vxClockNs();
            sysUsDelay(2000);
            EXPECT_GE(vxClockNs() - t0, 2000ull * (getMPCoreTimerCLKFreq() / 1000000) * 1000000000ull /
                                            getMPCoreTimerCLKFreq());
            // 500 us less the call-overhead trim, in whole counts per 0.1 us
            const uint64_t g = getMPCoreTimerCLKFreq();
            // The division drops the fraction: at 396 MHz it gives 39 counts per 0.1 us, not 39.6,
            // so the bound is 4999 * 39 = 194,961 counts, about 492 us.
            const uint64_t counts = (step == 3 ? 4999 : 4997) * (g / 10000000);
            t0 = vxClockNs();
            sys_0dot1_UsDelay(5000);
            EXPECT_GE(vxClockNs() - t0, counts * 1000000000ull / g);
        }
        EXPECT_EQ(flDelayLoop(17), 17);
    });
}

class SysTimerVirtualClockTest : public vxtest::VirtualClockTest {};

TEST_F(SysTimerVirtualClockTest, DelaysMoveTheVirtualClockOn) {
    runTask(100, [&] {
        SetCoreSpeedMode(2);
        uint64_t t0 = vxClockNs();
        sysUsDelay(2000);
        // The full delay is 2,000,000 ns; the bound allows 0.5 percent less. The shorter delay
        // below is 10,000 ns and may fall short by a tenth.
        EXPECT_GE(vxClockNs() - t0, 1990000u);
        t0 = vxClockNs();
        sys_0dot1_UsDelay(100);
        EXPECT_GE(vxClockNs() - t0, 9000u);
    });
}

}  // namespace
