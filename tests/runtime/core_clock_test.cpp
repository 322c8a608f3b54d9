// The core library's clock, conversions and helpers.
#include <gtest/gtest.h>

#include <taskLib.h>
#include <tickLib.h>

#include <set>

#include "core_console.h"
#include "runtime/clock.h"
#include "runtime/core_shell.h"
#include "vx/shell.h"
#include "vx_test.h"

namespace {
class CoreClockTest : public vxtest::VirtualClockTest {};
}  // namespace

TEST(CoreClock, Conversions) {
    // The count is in units of 100 ns: 12345678901 is 1234.5678901 s. The microseconds are cut to
    // 567890, not rounded.
    const INT_TIME_UNIT t = JovCountToTime(12345678901ull);
    EXPECT_EQ(t.seconds, 1234u);
    EXPECT_EQ(t.useconds, 567890u);
    // Milliseconds are rounded to the nearest: 1234567.89 becomes 1234568. The 499 and 500
    // microsecond cases below fix the border, with a half going up.
    EXPECT_EQ(ConvertToMsec(t), 1234568u);
    EXPECT_DOUBLE_EQ(ConvertToMsecf(t), 1234567.89);
    EXPECT_EQ(ConvertToMsec(INT_TIME_UNIT{0, 499}), 0u);
    EXPECT_EQ(ConvertToMsec(INT_TIME_UNIT{0, 500}), 1u);
}

TEST(CoreClock, DifferencesAndSums) {
    struct Case {
        INT_TIME_UNIT first, second, diff;
    };
    const Case kCases[] = {
        {{5, 900000}, {7, 100000}, {1, 200000}},
        {{5, 100000}, {7, 900000}, {2, 800000}},
        {{3, 0}, {3, 0}, {0, 0}},
        {{0, 999999}, {1, 0}, {0, 1}},
    };
    for (const Case& c : kCases) {
        INT_TIME_UNIT first = c.first, second = c.second, out{};
        // The result is second minus first. When the microseconds would go negative a second is
        // borrowed: from 5.9 s to 7.1 s is 1 s and 200000 us, not 2 s.
        JovTimeDiff(out, first, second);
        EXPECT_EQ(out.seconds, c.diff.seconds);
        EXPECT_EQ(out.useconds, c.diff.useconds);
        // Neither input is touched.
        EXPECT_EQ(second.seconds, c.second.seconds);
        EXPECT_EQ(second.useconds, c.second.useconds);
        EXPECT_EQ(first.useconds, c.first.useconds);
    }
    INT_TIME_UNIT sum{};
    // The microseconds add up to 1100000, so one second is carried: 1 + 2 + 1 = 4, with 100000
    // left.
    JovAddTime(sum, INT_TIME_UNIT{1, 600000}, INT_TIME_UNIT{2, 500000});
    EXPECT_EQ(sum.seconds, 4u);
    EXPECT_EQ(sum.useconds, 100000u);
    INT_TIME_UNIT a{1, 2}, b{3, 4};
    // The wrapper returns its first argument, and the old content of sum is overwritten, not added
    // to.
    EXPECT_EQ(JovAddTimeWrapper(&sum, &a, &b), &sum);
    EXPECT_EQ(sum.seconds, 4u);
    EXPECT_EQ(sum.useconds, 6u);
    // The low word comes first and the result is again second minus first: (2 * 2^32 + 2) - (2^32
    // + 5) = 2^32 - 3, a borrow across the two words.
    EXPECT_EQ(JovTimeDiff(RAW_TIME_UNIT{5, 1}, RAW_TIME_UNIT{2, 2}), (1ull << 32) - 3);
    // The inputs are in milliseconds and the result is in seconds: 2 ms is 0.002.
    EXPECT_DOUBLE_EQ(JovTimeDiff(1.0, 3.0), 0.002);
}

TEST(CoreClock, TickDifferencesAcrossTheWrap) {
    struct Case {
        uint32_t start, end, ticks;
    };
    const Case kCases[] = {
        {10, 15, 5},
        {0xFFFFFFF0u, 0x10, 0x20},   // exact modulo 2^32
        {0xFFFFFFFFu, 0, 1},
        {7, 7, 0},
    };
    for (const Case& c : kCases) EXPECT_EQ(GetTime(c.start, c.end), c.ticks) << c.start << " " << c.end;
}

TEST(CoreClock, RandomGenerator) {
    // A negative seed restarts the sequence and returns its first number; the argument 0 draws the
    // next one.
    const int32_t first = visrand(-7);
    std::set<int32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        int32_t v = visrand(0);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 1000000000);
        seen.insert(v);
    }
    // Among 10000 draws from a thousand million values a repeat is rare, so fewer than ten are
    // tolerated. A generator stuck in a short cycle fails here.
    EXPECT_GT(seen.size(), 9990u);
    EXPECT_EQ(visrand(-7), first);   // the same negative seed repeats the sequence
    PrivateRandom own;
    // The object has its own state but follows the same algorithm as the global function, so equal
    // seeds give equal numbers.
    EXPECT_EQ(own.visrand(-7), first);
    // ran3 of the published routine from the seed -1.
    const int32_t kRan3[] = {298227348, 715119168, 33021107, 874393600, 534194424};
    PrivateRandom nr;
    EXPECT_EQ(nr.visrand(-1), kRan3[0]);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(nr.visrand(0), kRan3[i]);
}

TEST(CoreClock, InterlockedOperations) {
    volatile int32_t n = 5;
    EXPECT_EQ(InterlockedIncrement(&n), 6);
    EXPECT_EQ(InterlockedDecrement(&n), 5);
    EXPECT_EQ(InterlockedExchange(&n, 9), 5);
    EXPECT_EQ(n, 9);
    int x = 0, y = 0;
    void* volatile p = &x;
    EXPECT_EQ(InterlockedCompareExchange(&p, &y, &y), &x);   // not the expected value: unchanged
    EXPECT_EQ(p, &x);
    // The arguments are the target, the new value and the expected value. The old content is
    // returned whether or not the exchange took place, so a caller compares it with the expected
    // value to learn the outcome.
    EXPECT_EQ(InterlockedCompareExchange(&p, &y, &x), &x);
    EXPECT_EQ(p, &y);
}

TEST_F(CoreClockTest, ClockFollowsTheKernelTime) {
    runTask(100, [&] {
        INT_TIME_UNIT start{};
        JovGetClock(start);
        double startD = 0;
        JovGetClock(startD);
        const uint32_t ms0 = JovTick();
        const uint32_t t0 = GetClockTick();
        taskDelay(1500);
        INT_TIME_UNIT el{};
        JovElapsedTime(el, start);
        EXPECT_EQ(GetTime(t0, GetClockTick()), 1500u);
        EXPECT_EQ(el.seconds, 1u);
        // At 1000 ticks a second, 1500 ticks are 1 s and 500000 us. The tolerance of 2000 us is
        // two ticks, while the tick counter itself must be exact.
        EXPECT_NEAR(el.useconds, 500000u, 2000u);
        EXPECT_NEAR(JovElapsedTime(startD), 1.5, 0.002);
        EXPECT_NEAR(JovElapsedSince(ms0), 1500u, 2u);
        RAW_TIME_UNIT f{};
        JovGetClockRawFreq(f);
        EXPECT_EQ(f.low, 10000000u);
        EXPECT_EQ(jovTimerClkRate(), 1000);
        EXPECT_EQ(jovTimerHalfClkPeriod(), 0);
    });
}

TEST_F(CoreClockTest, SleepsInTicks) {
    runTask(100, [&] {
        struct Case {
            int32_t ms;
            uint32_t ticks;
        };
        // A positive sleep takes one tick more than its milliseconds, because the current tick may
        // be partly gone and the wait must not come out short. Zero and negative times do not wait
        // at all.
        const Case kCases[] = {{0, 0}, {-5, 0}, {1, 2}, {10, 11}};
        for (const Case& c : kCases) {
            const uint32_t t0 = GetClockTick();
            JovMSecSleep(c.ms);
            EXPECT_EQ(GetClockTick() - t0, c.ticks) << c.ms;
        }
        // Waits outside the accepted range are refused with 0, both below zero and at 20001; a
        // wait of 0 is valid and returns 1.
        EXPECT_EQ(JovBusyWaitUsec(-1), 0);
        EXPECT_EQ(JovBusyWaitUsec(20001), 0);
        EXPECT_EQ(JovBusyWaitUsec(0), 1);
        EXPECT_GT(memAvail(), 0u);
        EXPECT_GT(memContig(), 0u);
    });
}

TEST_F(CoreClockTest, ShellTools) {
    runTask(100, [&] {
        ASSERT_EQ(CoreLibShellRegister(), 0);
        ConsoleCapture con;
        std::string out;
        EXPECT_EQ(vxShellExecute("ReadTimeTest", &out), 0);
        EXPECT_EQ(out.find("value = 0 = 0x0"), 0u) << out;
        // The text is emptied so that the match at position 0 can only come from the second
        // command.
        out.clear();
        EXPECT_EQ(vxShellExecute("testLZO 4096", &out), 0);
        EXPECT_EQ(out.find("value = 0 = 0x0"), 0u) << out;
        fflush(stdout);
        const std::string said = con.text();
        EXPECT_NE(said.find("Time Start = "), std::string::npos);
        EXPECT_NE(said.find("Time Delta = 1.100"), std::string::npos) << said;   // the 11th, 1,100 ticks on
        EXPECT_NE(said.find("simple compression/decompresion test passed."), std::string::npos);
    });
}
