// Time: ticks, timeouts and delays on the virtual clock (and the real one).
#include <vx_test.h>

#include <errnoLib.h>
#include <msgQLib.h>
#include <objLib.h>
#include <semLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <wdLib.h>

#include <unistd.h>

#include <chrono>

using vxtest::Marks;

// The exact tick and nanosecond figures in these tests need a clock that moves only by kernel
// waits and busy waits. The real-time fixture gets bounds with slack instead. Each body runs
// inside a task, because the calls under test block or act on the calling task.
class KernelVirtualTime : public vxtest::VirtualClockTest {};
class KernelRealTime : public vxtest::KernelTest {};

TEST_F(KernelVirtualTime, SemTakeTimeoutReturnsAfterItsTicks) {
    runTask(100, [&] {
        EXPECT_TRUE(vxVirtualClock());
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ULONG t0 = tickGet();
        errnoSet(0);
        // Nobody gives this semaphore, so only the timeout can end the wait. The error code tells
        // an expired wait from the immediate refusal of NO_WAIT below.
        EXPECT_EQ(semTake(s, 10), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
        EXPECT_EQ(tickGet() - t0, 10u);
        EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    });
}

TEST_F(KernelVirtualTime, LongWaitsTakeNoHostTime) {
    runTask(100, [&] {
        auto start = std::chrono::steady_clock::now();
        ULONG t0 = tickGet();
        uint64_t ns0 = vxClockNs();
        EXPECT_EQ(taskDelay(450), OK);
        EXPECT_EQ(tickGet() - t0, 450u);
        // The bound allows one tick of 1,000,000 ns, so 449,000,000 ns is enough for 450 ticks.
        EXPECT_GE(vxClockNs() - ns0, 450u * 1000000u - 1000000u);
        sleep(60);   // a task's sleep is a kernel delay
        // 450 ticks from taskDelay plus 60 s at 1000 ticks per second make 60450.
        EXPECT_EQ(tickGet() - t0, 60450u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    });
}

TEST_F(KernelVirtualTime, DelaysEndInDeadlineOrder) {
    struct Case { const char* name; int delay; };
    const Case kCases[] = {{"t30", 30}, {"t10", 10}, {"t20", 20}, {"t10b", 10}};
    runTask(100, [&] {
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        for (const Case& c : kCases)
            spawn(c.name, 120, [&, c] {
                taskDelay(c.delay);
                mark(std::string(c.name) + "@" + std::to_string(tickGet()));
                semGive(done);
            });
        // The tasks use done by reference, so this frame must outlive them: one take per task
        // holds it until the last has given.
        for (size_t i = 0; i < std::size(kCases); ++i) semTake(done, WAIT_FOREVER);
        // t10 and t10b share a deadline and come out in spawn order.
        EXPECT_EQ(marks(), (Marks{"t10@10", "t10b@10", "t20@20", "t30@30"}));
    });
}

TEST_F(KernelVirtualTime, ModelTimersAreDeadlinesAndWatchdogsFire) {
    runTask(100, [&] {
        // Static because the watchdog routine must be a plain function pointer, and a lambda with
        // captures does not convert to one.
        static SEM_ID s;
        s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<uint64_t> firedAt{0};
        // 2,500,000 ns falls between ticks 2 and 3, so an exact firedAt shows that model timers
        // are not rounded to ticks.
        vxModelTimerAt(vxClockNs() + 2500000, [&] {
            firedAt = vxClockNs();
            vxtest::mark("model");
        });
        WDOG_ID wd = wdCreate();
        wdStart(wd, 7, reinterpret_cast<FUNCPTR>(+[](long) {
                    vxtest::mark("wd");
                    semGive(s);
                }), 0);
        // The timeout of 100 turns a watchdog that never fires into a failure instead of a hang.
        EXPECT_EQ(semTake(s, 100), OK);
        EXPECT_EQ(tickGet(), 7u);
        EXPECT_EQ(firedAt.load(), 2500000u);
        EXPECT_EQ(marks(), (Marks{"model", "wd"}));
    });
}

TEST_F(KernelVirtualTime, ClockRateChangeKeepsTheCount) {
    runTask(100, [&] {
        EXPECT_EQ(sysClkRateGet(), 1000);
        taskDelay(5);
        // A tick now lasts 10 ms. The count carries on unscaled, 5 + 3 = 8, while the three ticks
        // take 30,000,000 ns.
        EXPECT_EQ(sysClkRateSet(100), OK);
        EXPECT_EQ(sysClkRateGet(), 100);
        uint64_t ns0 = vxClockNs();
        taskDelay(3);
        EXPECT_EQ(tickGet(), 8u);
        EXPECT_EQ(vxClockNs() - ns0, 30000000u);
        EXPECT_EQ(sysClkRateSet(0), ERROR);
        tickSet(1000);
        EXPECT_EQ(tickGet(), 1000u);
        EXPECT_EQ(tick64Get(), 1000u);
    });
}

TEST_F(KernelRealTime, TicksFollowTheMonotonicClock) {
    runTask(100, [&] {
        ULONG t0 = tickGet();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(taskDelay(50), OK);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(tickGet() - t0, 50u);
        EXPECT_GE(ms, 48);   // the first tick of a delay may be partial
        // The count is derived from the clock, so it never drifts from it: it neither
        // lags a clock read made before it nor leads one made after it (signed: a tick
        // may fall between the reads).
        int64_t clockBefore = int64_t(vxClockNs() / 1000000);
        // Dividing nanoseconds by 1,000,000 gives ticks only at a rate of 1000 per second.
        int64_t ticks = int64_t(tickGet());
        int64_t clockAfter = int64_t(vxClockNs() / 1000000);
        EXPECT_LE(clockBefore - ticks, 2);
        EXPECT_LE(ticks - clockAfter, 1);
    });
}

TEST_F(KernelVirtualTime, BusyWaitMovesTheClockAndRunsDueModelEvents) {
    runTask(100, [&] {
        std::atomic<bool> fired{false};
        uint64_t t0 = vxClockNs();
        vxModelTimerAt(t0 + 500000, [&] { fired = true; });
        uint64_t cancelled = vxModelTimerAt(t0 + 700000, [&] { ADD_FAILURE() << "cancelled timer ran"; });
        // Must come before the busy wait, whose 1,000,000 ns span covers this timer's deadline at
        // 700,000.
        vxModelTimerCancel(cancelled);
        // The clock passes the event at 500,000 and still ends exactly at 1,000,000, one full
        // tick.
        vxBusyWaitNs(1000000);
        EXPECT_TRUE(fired.load());
        EXPECT_EQ(vxClockNs() - t0, 1000000u);
        EXPECT_EQ(tickGet(), 1u);
    });
}
