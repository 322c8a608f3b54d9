// The microsecond event scheduler on the global-timer comparator: events run at their
// due times on the model clock, far events wait out whole wheel revolutions, periodic
// routines stay on their grid.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/sys_event.h"
#include "vx_test.h"

namespace {

class EventSchedulerTest : public vxtest::VirtualClockTest {};

std::vector<uint64_t> gRuns;
std::vector<int32_t> gOrder;
int32_t gRepeat;
int gRepeatLeft;

int32_t recordOnce(int32_t tag, int32_t, int32_t, int32_t) {
    gRuns.push_back(vxClockNs());
    gOrder.push_back(tag);
    return 0;
}

int32_t recordRepeating(int32_t, int32_t, int32_t, int32_t) {
    gRuns.push_back(vxClockNs());
    return --gRepeatLeft > 0 ? gRepeat : 0;
}

SYS_EVENT makeEvent(SYS_EVENT_ROUTINE routine, int32_t delayUs, int32_t tag = 0) {
    SYS_EVENT e{};
    e.routine = routine;
    e.args[0] = tag;
    e.usecsInFuture = delayUs;
    return e;
}

// Now, and the time the scheduler rounds a delay to (the 100 us grid of its time base).
uint64_t dueNs(int32_t delayUs) {
    int32_t secs, usecs;
    sysEventGetTime(&secs, &usecs);
    int64_t f = delayUs + usecs + 50;
    return (uint64_t(secs) * 1000000 + uint64_t(f / 100 * 100)) * 1000;
}

constexpr uint64_t kLateNs = 250000;   // the comparator's interrupt reaches the CPU at a switch point

TEST_F(EventSchedulerTest, DelaysBelowHalfAMillisecondAreRefused) {
    runTask(100, [] {
        ASSERT_EQ(sysEventInit(), 0);
        SYS_EVENT early = makeEvent(recordOnce, 499);
        SYS_EVENT ok = makeEvent(recordOnce, 500);
        EXPECT_EQ(sysEventAdd(&early), -1);
        EXPECT_EQ(sysEventAdd(&ok), 0);
    });
}

TEST_F(EventSchedulerTest, EventsRunAtTheirDueTimesNearAndBeyondARevolution) {
    struct Case { int32_t delayUs; };
    const Case kCases[] = {{700}, {5300}, {20000}, {45000}, {60000}};
    runTask(100, [&] {
        ASSERT_EQ(sysEventInit(), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "delay " << c.delayUs);
            gRuns.clear();
            gOrder.clear();
            SYS_EVENT e = makeEvent(recordOnce, c.delayUs);
            uint64_t due = dueNs(c.delayUs);
            ASSERT_EQ(sysEventAdd(&e), 0);
            taskDelay(c.delayUs / 1000 + 5);
            ASSERT_EQ(gRuns.size(), 1u);
            EXPECT_GE(gRuns[0] + 1000, due);
            EXPECT_LE(gRuns[0], due + kLateNs);
            taskDelay(45);   // nothing left to run: the wheel is empty again
            EXPECT_EQ(gRuns.size(), 1u);
        }
    });
}

TEST_F(EventSchedulerTest, APeriodicRoutineRunsOnItsOwnGrid) {
    runTask(100, [] {
        ASSERT_EQ(sysEventInit(), 0);
        gRuns.clear();
        gRepeat = 1000;
        gRepeatLeft = 6;
        SYS_EVENT e = makeEvent(recordRepeating, 2000);
        uint64_t first = dueNs(2000);
        ASSERT_EQ(sysEventAdd(&e), 0);
        taskDelay(20);
        ASSERT_EQ(gRuns.size(), 6u);
        for (size_t i = 0; i < gRuns.size(); ++i) {
            SCOPED_TRACE(i);
            uint64_t due = first + i * 1000000;
            EXPECT_GE(gRuns[i] + 1000, due);
            EXPECT_LE(gRuns[i], due + kLateNs);
        }
    });
}

TEST_F(EventSchedulerTest, TwoEventsOfOneBucketRunNewestFirst) {
    runTask(100, [] {
        ASSERT_EQ(sysEventInit(), 0);
        gRuns.clear();
        gOrder.clear();
        SYS_EVENT a = makeEvent(recordOnce, 3000, 1);
        SYS_EVENT b = makeEvent(recordOnce, 3000, 2);
        taskLock();   // both land in the same 100 us bucket
        ASSERT_EQ(sysEventAdd(&a), 0);
        ASSERT_EQ(sysEventAdd(&b), 0);
        taskUnlock();
        taskDelay(10);
        EXPECT_EQ(gOrder, (std::vector<int32_t>{2, 1}));
    });
}

}  // namespace
