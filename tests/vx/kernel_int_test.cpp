// Interrupt level: lines raised by host threads, intLock, watchdogs from the tick.
#include <vx_test.h>

#include <errnoLib.h>
#include <intLib.h>
#include <objLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <wdLib.h>

#include <atomic>
#include <thread>

using vxtest::Marks;

namespace {

// Checks when interrupt routines get the CPU. Each test creates gIsrSem, connects a routine to a
// line or starts a watchdog, lets the event happen, and compares the sequence of marks with the
// expected one. The routines report through atomics and give gIsrSem, which is how a task learns
// that they ran. The semaphore must therefore exist before the line is raised or the watchdog
// started.
constexpr unsigned kLine = 77;
SEM_ID gIsrSem;
std::atomic<bool> gIsrRan;
std::atomic<bool> gIsrContext;
// Holds a truth value, not a status: 1 when the take at interrupt level failed with the expected
// errno, otherwise 0.
std::atomic<int> gTakeResult;

// The tests pass kLine as the third argument of intConnect, and it arrives here as arg. The flags
// are stored before semGive, so a task woken by the give finds them set.
void lineIsr(long arg) {
    gIsrContext = intContext() == TRUE;
    gTakeResult = semTake(gIsrSem, NO_WAIT) == ERROR && errnoGet() == S_intLib_NOT_ISR_CALLABLE;
    vxtest::mark("isr");
    vxIrqLower(unsigned(arg));   // the model clears its source
    gIsrRan = true;
    semGive(gIsrSem);
}

}  // namespace

class KernelInt : public vxtest::KernelTest {};

TEST_F(KernelInt, HostThreadInterruptRunsAtNextSwitchPointAndItsTaskPreempts) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        gIsrRan = false;
        ASSERT_EQ(intConnect(INUM_TO_IVEC(kLine), reinterpret_cast<VOIDFUNCPTR>(lineIsr), kLine), OK);
        ASSERT_EQ(intEnable(kLine), OK);
        // A lower number is a higher priority, so tDriver at 50 runs inside spawn until it pends
        // on the empty semaphore.
        spawn("tDriver", 50, [&] {
            semTake(gIsrSem, WAIT_FOREVER);
            mark("driver");
        });
        mark("raise");
        std::thread([] { vxIrqRaise(kLine); }).join();
        // No switch point since the raise: the routine has not run yet.
        EXPECT_FALSE(gIsrRan.load());
        mark("before-switch-point");
        // The pending routine runs here. Its give readies tDriver, which outranks this task at
        // 100, so both marks appear before the call returns.
        vxSwitchPoint();
        mark("after-switch-point");
        EXPECT_EQ(marks(), (Marks{"raise", "before-switch-point", "isr", "driver", "after-switch-point"}));
        EXPECT_TRUE(gIsrContext.load());
        EXPECT_TRUE(gTakeResult.load());
        EXPECT_FALSE(intContext());
    });
}

TEST_F(KernelInt, InterruptRunsAtOnceWhenTheCpuIsIdle) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_EQ(intConnect(INUM_TO_IVEC(kLine), reinterpret_cast<VOIDFUNCPTR>(lineIsr), kLine), OK);
        ASSERT_EQ(intEnable(kLine), OK);
        std::thread raiser([] {
            // Raise once the test task waits.
            while (!vxtest::marks().size()) std::this_thread::yield();
            vxIrqRaise(kLine);
        });
        mark("wait");
        // The limit of 2000 ticks turns a lost interrupt into a failure instead of a hang.
        EXPECT_EQ(semTake(gIsrSem, 2000), OK);
        raiser.join();
        EXPECT_EQ(marks(), (Marks{"wait", "isr"}));
    });
}

TEST_F(KernelInt, DisabledLineWaitsForIntEnable) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_EQ(intConnect(INUM_TO_IVEC(kLine), reinterpret_cast<VOIDFUNCPTR>(lineIsr), kLine), OK);
        vxIrqRaise(kLine);
        taskDelay(2);
        EXPECT_EQ(marks(), Marks{});
        mark("enable");
        // The raise made while the line was disabled is kept, and the routine runs before
        // intEnable returns.
        intEnable(kLine);
        mark("enabled");
        EXPECT_EQ(marks(), (Marks{"enable", "isr", "enabled"}));
        EXPECT_EQ(intEnable(-1), ERROR);
        EXPECT_EQ(intConnect(INUM_TO_IVEC(4096), reinterpret_cast<VOIDFUNCPTR>(lineIsr), 0), ERROR);
    });
}

TEST_F(KernelInt, IntLockHoldsOffInterruptLevelUntilUnlock) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_EQ(intConnect(INUM_TO_IVEC(kLine), reinterpret_cast<VOIDFUNCPTR>(lineIsr), kLine), OK);
        intEnable(kLine);
        // Each intLock returns the state it found. The inner key says "already locked", so
        // unlocking with it changes nothing; only the outer key lets the waiting interrupt in. The
        // keys must be given back in reverse order.
        int outer = intLock();
        int inner = intLock();
        std::thread([] { vxIrqRaise(kLine); }).join();
        mark("locked");
        vxSwitchPoint();
        semGive(semBCreate(SEM_Q_FIFO, SEM_EMPTY));   // kernel calls are switch points too
        intUnlock(inner);
        mark("inner-unlocked");
        intUnlock(outer);
        mark("unlocked");
        EXPECT_EQ(marks(), (Marks{"locked", "inner-unlocked", "isr", "unlocked"}));
    });
}

TEST_F(KernelInt, TaskLockStillLetsInterruptLevelRun) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_EQ(intConnect(INUM_TO_IVEC(kLine), reinterpret_cast<VOIDFUNCPTR>(lineIsr), kLine), OK);
        intEnable(kLine);
        spawn("tDriver", 50, [&] {
            semTake(gIsrSem, WAIT_FOREVER);
            mark("driver");
        });
        taskLock();
        std::thread([] { vxIrqRaise(kLine); }).join();
        // taskLock stops task switches, not interrupts: the routine runs here and readies tDriver,
        // which gets the CPU only inside taskUnlock.
        vxSwitchPoint();
        mark("locked");
        taskUnlock();
        mark("unlocked");
        EXPECT_EQ(marks(), (Marks{"isr", "locked", "driver", "unlocked"}));
    });
}

namespace {
std::atomic<int> gWdHits;
std::atomic<bool> gWdContext;
// Adding arg instead of counting calls shows which start fired: the first adds 3, and the
// cancelled one would make it 4.
void wdRoutine(long arg) {
    gWdContext = intContext() == TRUE;
    gWdHits += int(arg);
    semGive(gIsrSem);
}
}  // namespace

TEST_F(KernelInt, WatchdogRunsAtInterruptLevelAndCanBeCancelled) {
    runTask(100, [&] {
        gIsrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        gWdHits = 0;
        WDOG_ID wd = wdCreate();
        ASSERT_NE(wd, nullptr);
        ASSERT_EQ(wdStart(wd, 5, reinterpret_cast<FUNCPTR>(wdRoutine), 3), OK);
        EXPECT_EQ(semTake(gIsrSem, 2000), OK);
        EXPECT_EQ(gWdHits.load(), 3);
        EXPECT_TRUE(gWdContext.load());
        ASSERT_EQ(wdStart(wd, 5, reinterpret_cast<FUNCPTR>(wdRoutine), 1), OK);
        ASSERT_EQ(wdCancel(wd), OK);
        // Waiting 20 ticks outlasts the 5-tick delay, so the timeout shows that the cancelled
        // watchdog did not fire.
        EXPECT_EQ(semTake(gIsrSem, 20), ERROR);
        EXPECT_EQ(gWdHits.load(), 3);
        EXPECT_EQ(wdDelete(wd), OK);
        EXPECT_EQ(wdStart(wd, 1, reinterpret_cast<FUNCPTR>(wdRoutine), 1), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    });
}
