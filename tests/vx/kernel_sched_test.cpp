// Who runs when: the ordering rules of the one-CPU kernel, as sequences of marks.
#include <vx_test.h>

#include <intLib.h>
#include <semLib.h>
#include <taskLib.h>

#include <sched.h>

#include <atomic>
#include <chrono>

using vxtest::Marks;

class KernelSched : public vxtest::KernelTest {};

TEST_F(KernelSched, GiveToHigherPriorityWaiterSwitchesBeforeTheNextStatement) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        spawn("tHi", 50, [&] {
            mark("hi-wait");
            semTake(s, WAIT_FOREVER);
            mark("hi");
        });
        mark("lo-before");
        semGive(s);
        mark("lo-after");
        EXPECT_EQ(marks(), (Marks{"hi-wait", "lo-before", "hi", "lo-after"}));
    });
}

TEST_F(KernelSched, GiveToLowerPriorityWaiterDoesNotSwitch) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID lo = spawn("tLo", 150, [&] {
            semTake(s, WAIT_FOREVER);
            mark("lo");
            semGive(done);
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(lo); }));
        mark("hi-before");
        semGive(s);
        mark("hi-after");
        semTake(done, WAIT_FOREVER);
        EXPECT_EQ(marks(), (Marks{"hi-before", "hi-after", "lo"}));
    });
}

TEST_F(KernelSched, EqualPrioritiesRunInFifoOrder) {
    runTask(100, [&] {
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        for (const char* n : {"a", "b", "c"})
            spawn(n, 120, [&, n] {
                mark(std::string(n) + "1");
                taskDelay(0);
                mark(std::string(n) + "2");
                semGive(done);
            });
        for (int i = 0; i < 3; ++i) semTake(done, WAIT_FOREVER);
        EXPECT_EQ(marks(), (Marks{"a1", "b1", "c1", "a2", "b2", "c2"}));
    });
}

TEST_F(KernelSched, PreemptedTaskResumesBeforeOthersOfItsPriority) {
    runTask(100, [&] {
        SEM_ID wakeHi = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        spawn("tHi", 50, [&] {
            semTake(wakeHi, WAIT_FOREVER);
            mark("hi");
        });
        spawn("tA", 120, [&] {
            mark("a1");
            semGive(wakeHi);   // preempted here by tHi
            mark("a2");
            semGive(done);
        });
        spawn("tB", 120, [&] {
            mark("b");
            semGive(done);
        });
        semTake(done, WAIT_FOREVER);
        semTake(done, WAIT_FOREVER);
        EXPECT_EQ(marks(), (Marks{"a1", "hi", "a2", "b"}));
    });
}

TEST_F(KernelSched, TaskLockHoldsOffSwitchesUntilUnlockAndLapsesWhileBlocked) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID back = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        spawn("tHi", 50, [&] {
            semTake(s, WAIT_FOREVER);
            mark("hi-1");
            semGive(back);
            semTake(s, WAIT_FOREVER);
            mark("hi-2");
        });
        taskLock();
        semGive(s);
        mark("locked-after-give");
        semTake(back, WAIT_FOREVER);   // blocks: tHi runs although we hold the lock
        mark("locked-again");
        semGive(s);
        mark("still-locked");
        taskUnlock();
        mark("unlocked");
        EXPECT_EQ(marks(), (Marks{"locked-after-give", "hi-1", "locked-again", "still-locked", "hi-2", "unlocked"}));
    });
}

TEST_F(KernelSched, TaskDelayZeroWithNoEqualPeerKeepsTheCpu) {
    runTask(100, [&] {
        spawn("tLo", 150, [&] { mark("lo"); });
        mark("a");
        taskDelay(0);
        mark("b");
        waitFor([&] { return marks().size() == 3; });
        EXPECT_EQ(marks(), (Marks{"a", "b", "lo"}));
    });
}

TEST_F(KernelSched, SuspendAndResumeAndPriorityChanges) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID t = spawn("tMid", 120, [&] {
            mark("mid-1");
            semTake(s, WAIT_FOREVER);
            mark("mid-2");
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(t); }));
        EXPECT_EQ(taskSuspend(t), OK);
        semGive(s);                    // readies it, but it stays suspended
        taskDelay(2);
        EXPECT_TRUE(taskIsSuspended(t));
        EXPECT_EQ(marks(), (Marks{"mid-1"}));
        EXPECT_EQ(taskPrioritySet(t, 50), OK);
        mark("resume");
        EXPECT_EQ(taskResume(t), OK);  // now higher than us: runs at once
        mark("after-resume");
        EXPECT_EQ(marks(), (Marks{"mid-1", "resume", "mid-2", "after-resume"}));
    });
}

TEST_F(KernelSched, TaskCreateWaitsForActivate) {
    runTask(100, [&] {
        static std::atomic<int> ran;
        ran = 0;
        TASK_ID t = taskCreate("tLater", 50, 0, 16384, reinterpret_cast<FUNCPTR>(+[](long v) { ran = int(v); }), 7);
        ASSERT_NE(t, TASK_ID_ERROR);
        taskDelay(2);
        EXPECT_EQ(ran, 0);
        EXPECT_TRUE(taskIsSuspended(t));
        EXPECT_EQ(taskActivate(t), OK);
        EXPECT_EQ(ran, 7);
    });
}

// How task threads sit on the host's cores: a task handed the CPU is woken on the host
// core of the task that hands it over (a plain switch there), while a task computing
// with the CPU released, the task it hands the CPU to and the root after the stop may
// run on any core.
TEST(KernelHostCores, HandedOverTasksShareTheGiversCoreAndComputingOnesRunAnywhere) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "the process has one host core";
    auto cores = [] {
        cpu_set_t now;
        return sched_getaffinity(0, sizeof now, &now) == 0 ? CPU_COUNT(&now) : -1;
    };
    const int any = CPU_COUNT(&all);
    ASSERT_EQ(vxKernelStart(), 0);
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY), back = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int pongCores = 0, pongOnItsCore = 0, computing = 0, handedByComputing = 0;
    std::atomic<bool> rootLooked{false};
    vxtest::spawn("tPong", 50, [&] {
        semTake(go, WAIT_FOREVER);   // handed over by the root's give
        pongCores = cores();
        cpu_set_t now;
        sched_getaffinity(0, sizeof now, &now);
        pongOnItsCore = CPU_ISSET(sched_getcpu(), &now);
        cpuComputeBegin();   // the root runs meanwhile
        computing = cores();
        // A pure wait (no kernel or host call) while the root looks.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!rootLooked && std::chrono::steady_clock::now() < until) {
        }
        cpuComputeEnd();
        semGive(back);
    });
    semGive(go);   // tPong runs at once, then hands the CPU back while it computes
    handedByComputing = cores();
    rootLooked = true;
    semTake(back, WAIT_FOREVER);
    vxKernelStop();
    vxtest::releaseStoppedTasks();
    EXPECT_EQ(pongCores, 1);
    EXPECT_EQ(pongOnItsCore, 1);
    EXPECT_EQ(computing, any);
    EXPECT_EQ(handedByComputing, any);
    EXPECT_EQ(cores(), any);
}
