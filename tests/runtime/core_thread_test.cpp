// JovThread, the thread map and the throttler on the kernel (virtual clock).
#include <gtest/gtest.h>

#include <taskLib.h>
#include <tickLib.h>

#include <atomic>

#include "runtime/jov_thread.h"
#include "vx_test.h"

namespace {

// Drives JovThread through its life cycle on kernel tasks: create, suspend, wait, change priority,
// terminate and throttle. The test bodies run through runTask at priority 100, and in this kernel
// a lower number runs first, so a thread at 80 gets ahead of the body while one at 120 runs when
// the body waits. Entry functions report back through marks, exit codes and g_seen. The body
// asserts on these after waiting for the thread, so the order of waits and checks matters.
class CoreThreadTest : public vxtest::VirtualClockTest {};

// The argument is the label to leave in marks; the return value is what ExitCode must report
// later.
uint32_t markEntry(void* arg) {
    vxtest::mark(static_cast<const char*>(arg));
    return 0x1234;
}

// The argument is no pointer to data but a tick count carried in the pointer's bits. The mark is
// left after the sleep, so it shows that the entry was not cut short.
uint32_t sleepEntry(void* arg) {
    taskDelay(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    vxtest::mark("slept");
    return 7;
}

// Written in the new thread and read by the test body once WaitForClose has returned.
JovThread* g_seen = nullptr;
uint32_t findSelfEntry(void*) {
    g_seen = GetMyJovThread(false);
    return 0;
}

}  // namespace

TEST_F(CoreThreadTest, CreateRunsTheEntryAndWaitForCloseSeesItsEnd) {
    runTask(100, [&] {
        JovThread t;
        ASSERT_EQ(t.Create("tJov", markEntry, const_cast<char*>("entry"), 80), 0u);
        // A timeout of 0 is enough here, since Create has already brought the task to its start.
        EXPECT_EQ(t.WaitForStart(0), 0u);
        EXPECT_EQ(t.WaitForClose(1000), 0u);
        EXPECT_EQ(t.ExitCode(), 0x1234u);
        EXPECT_EQ(marks(), (vxtest::Marks{"entry"}));
        EXPECT_STREQ(t.Name(), "tJov");
        EXPECT_EQ(t.WaitForClose(0), 0u);   // already returned
    });
}

TEST_F(CoreThreadTest, CreateRefusals) {
    runTask(100, [&] {
        JovThread t;
        // Before the first successful Create there is no task, so these calls report that at once
        // instead of waiting 10 ticks.
        EXPECT_EQ(t.WaitForClose(10), JOV_E_THREAD_NOTASK);
        EXPECT_EQ(t.Resume(), JOV_E_THREAD_NOTASK);
        EXPECT_EQ(t.ChangePriority(60), JOV_E_THREAD_NOTASK);
        EXPECT_EQ(t.Create("", markEntry, nullptr, 80), JOV_E_THREAD_NONAME);
        EXPECT_EQ(t.Create(nullptr, markEntry, nullptr, 80), JOV_E_THREAD_NONAME);
        // At 120 with a 100-tick sleep the first thread is still there when the second Create
        // comes.
        ASSERT_EQ(t.Create(std::string("tLong"), sleepEntry, reinterpret_cast<void*>(100), 120), 0u);
        const TASK_ID id = t.TaskId();
        EXPECT_EQ(t.Create("tAgain", markEntry, nullptr, 90), JOV_E_THREAD_EXISTS);
        EXPECT_EQ(t.TaskId(), id);
        int prio = 0;
        taskPriorityGet(id, &prio);
        EXPECT_EQ(prio, 120);   // only the recorded base priority changed
        EXPECT_EQ(t.WaitForClose(-1), 0u);
    });
}

TEST_F(CoreThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    runTask(100, [&] {
        JovThread t;
        ASSERT_EQ(t.Create("tSusp", markEntry, const_cast<char*>("entry"), 120, 0, true), 0u);
        // The body gives up the CPU for 50 ticks. Without this, empty marks would only show that a
        // thread at 120 cannot overtake a body at 100, not that it is suspended.
        taskDelay(50);
        EXPECT_TRUE(marks().empty());
        EXPECT_EQ(t.WaitForStart(10), JOV_E_THREAD_TIMEOUT);
        mark("resume");
        // Returns once the task has begun; its entry (lower priority) then runs when
        // this task waits.
        EXPECT_EQ(t.Resume(), 0u);
        mark("resumed");
        EXPECT_EQ(t.WaitForClose(1000), 0u);
        EXPECT_EQ(marks(), (vxtest::Marks{"resume", "resumed", "entry"}));
        // The start stays on record: a zero-tick wait succeeds even though the entry has already
        // ended.
        EXPECT_EQ(t.WaitForStart(0), 0u);
    });
}

TEST_F(CoreThreadTest, WaitForCloseTimesOutWhileTheEntryRuns) {
    runTask(100, [&] {
        JovThread t;
        // The 2000-tick sleep outlasts the first wait of 500 and ends well inside the second wait
        // of 5000, so one thread shows both results.
        ASSERT_EQ(t.Create("tSlow", sleepEntry, reinterpret_cast<void*>(2000), 80), 0u);
        const ULONG t0 = tickGet();
        EXPECT_EQ(t.WaitForClose(500), JOV_E_THREAD_TIMEOUT);
        EXPECT_GE(tickGet() - t0, 500u);
        EXPECT_TRUE(t.IsThreadStillRunning());
        EXPECT_EQ(t.WaitForClose(5000), 0u);
        EXPECT_EQ(t.ExitCode(), 7u);
        EXPECT_EQ(marks(), (vxtest::Marks{"slept"}));
        // Polled rather than read once, so the check does not depend on the task being gone the
        // moment WaitForClose returns.
        ASSERT_TRUE(waitFor([&] { return !t.IsThreadStillRunning(); }));
    });
}

TEST_F(CoreThreadTest, ThreadMap) {
    runTask(100, [&] {
        JovThread t;
        // Created suspended, so the map is examined before the entry has run; a thread is listed
        // under its name from Create on.
        ASSERT_EQ(t.Create("tSelf", findSelfEntry, nullptr, 80, 0, true), 0u);
        ASSERT_NE(g_pJovThreadMap, nullptr);
        EXPECT_EQ(GetThreadsWithName("tSelf"), (std::list<JovThread*>{&t}));
        EXPECT_EQ(GetMyJovThread(false), nullptr);   // the test body is no JovThread
        t.Resume();
        EXPECT_EQ(t.WaitForClose(1000), 0u);
        EXPECT_EQ(g_seen, &t);
        // Close takes t out of the map, so the name finds nothing although the object itself still
        // exists.
        t.Close();
        EXPECT_TRUE(GetThreadsWithName("tSelf").empty());
        EXPECT_EQ(g_LockCount, 0);
    });
}

TEST_F(CoreThreadTest, Priorities) {
    runTask(100, [&] {
        JovThread t;
        ASSERT_EQ(t.Create("tPrio", sleepEntry, reinterpret_cast<void*>(1000), 120), 0u);
        // Asks the kernel and not the JovThread, so the checks see the priority really in force.
        // The start value -1 is no valid priority and would expose a failed query.
        auto prio = [&] {
            int p = -1;
            taskPriorityGet(t.TaskId(), &p);
            return p;
        };
        EXPECT_EQ(prio(), 120);
        t.ChangePriority(110);
        EXPECT_EQ(prio(), 110);
        // A temporary change leaves the base alone: 110 goes to 90, and the reset returns to 110,
        // not to the 120 given to Create.
        t.TempChangePriority(90);
        EXPECT_EQ(prio(), 90);
        t.ResetToBasePriority();
        EXPECT_EQ(prio(), 110);
        t.ChokeDownPriority(200);
        EXPECT_EQ(prio(), 200);
        EXPECT_EQ(t.Choked(), 1);
        t.TempChangePriority(90);
        t.ResetToBasePriority();   // choked: back to the choke priority
        EXPECT_EQ(prio(), 200);
        // Lifting the choke brings back the base of 110, which survived both the choke to 200 and
        // the temporary 90.
        t.RemoveChoke();
        EXPECT_EQ(prio(), 110);
        EXPECT_EQ(t.Choked(), 0);
        t.Terminate(true);
        EXPECT_EQ(t.TaskId(), TASK_ID_NULL);
    });
}

TEST_F(CoreThreadTest, TerminateByItselfOnlyForgetsTheTask) {
    runTask(100, [&] {
        // The entry is a lambda without captures, as it must convert to a plain function pointer,
        // so it reaches t through this static.
        static JovThread* self = nullptr;
        JovThread t;
        self = &t;
        auto entry = [](void*) -> uint32_t {
            taskDelay(1);   // let Create finish
            self->Terminate(false);
            vxtest::mark("still running");
            taskDelay(10);
            vxtest::mark("done");
            return 0;
        };
        ASSERT_EQ(t.Create("tTerm", entry, nullptr, 80), 0u);
        // The object has dropped its task id by now, so the end of the task is followed through
        // its two marks instead of WaitForClose.
        ASSERT_TRUE(waitFor([&] { return marks().size() == 2; }));
        EXPECT_EQ(t.TaskId(), TASK_ID_NULL);
        EXPECT_EQ(marks(), (vxtest::Marks{"still running", "done"}));
    });
}

TEST_F(CoreThreadTest, ThrottlerComesAndGoesWithThrottledThreads) {
    runTask(100, [&] {
        JovThread t;
        ASSERT_EQ(t.Create("tThr", sleepEntry, reinterpret_cast<void*>(300), 120), 0u);
        EXPECT_EQ(g_pThrottler, nullptr);
        t.EnableThrottle(true);
        // The throttler does not exist until the first thread asks for throttling; enabling it
        // creates both the object and its task.
        ASSERT_NE(g_pThrottler, nullptr);
        EXPECT_EQ(t.Throttled(), 1);
        const TASK_ID thr = taskNameToId("Throttle");
        EXPECT_TRUE(thr != TASK_ID_NULL && thr != TASK_ID_ERROR);
        EXPECT_EQ(g_pThrottler->NumThreads(), 1);
        t.ThrottleLock();
        EXPECT_EQ(t.ThrottleLocked(), 1);
        t.ThrottleUnlock();
        EXPECT_EQ(t.ThrottleLocked(), 0);
        // The throttled thread still gets to the end of its entry.
        EXPECT_EQ(t.WaitForClose(5000), 0u);
        EXPECT_EQ(marks(), (vxtest::Marks{"slept"}));
        EXPECT_EQ(g_pThrottler, nullptr);   // its last throttled thread closed
        // The pointer is cleared before the throttler's task is sure to be gone, so the name is
        // polled. Either id value counts as not found.
        ASSERT_TRUE(waitFor([] {
            const TASK_ID id = taskNameToId("Throttle");
            return id == TASK_ID_NULL || id == TASK_ID_ERROR;
        }));
    });
}
