// Semaphores: queueing order, mutex ownership, priority inheritance, delete and flush.
#include <vx_test.h>

#include <errnoLib.h>
#include <objLib.h>
#include <semLib.h>
#include <taskLib.h>

using vxtest::Marks;

// Checks binary, counting and mutex semaphores through return values, errno, semInfoGet and the
// order of marks. Most tests rest on priorities: a spawned task that outranks the test body runs
// at once up to its first blocking take, while a lower one runs only when the body waits. Where
// several tasks take part, a separate semaphore named done often counts their endings, so the body
// compares marks only after they have finished. Tasks capture local variables by reference, so the
// body must not return while they still need them.
class KernelSem : public vxtest::KernelTest {};

// tLow holds the mutex; tHigh wants it; tMid and tLow are readied together.
static void inversionCase(int mutexOptions, const Marks& expect, const char* lowStatus) {
    SEM_ID m = semMCreate(mutexOptions);
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
    // At 200 tLow ranks below the caller at 50, so it first runs in the waitFor below. That wait
    // makes sure it owns the mutex before tHigh asks for it.
    TASK_ID lo = vxtest::spawn("tLow", 200, [&] {
        semTake(m, WAIT_FOREVER);
        vxtest::mark("low-has-mutex");
        semTake(go, WAIT_FOREVER);
        int p = 0;
        // Task id 0 means the calling task, so this reads the priority tLow has at this moment,
        // inherited or its own.
        taskPriorityGet(0, &p);
        vxtest::mark("low-at-" + std::to_string(p));
        semGive(m);
        vxtest::mark("low-released");
        semGive(done);
    });
    ASSERT_TRUE(vxtest::waitFor([&] { return taskIsPended(lo); }));
    TASK_ID mid = vxtest::spawn("tMid", 150, [&] {
        semTake(go, WAIT_FOREVER);
        vxtest::mark("mid");
        semGive(done);
    });
    TASK_ID hi = vxtest::spawn("tHigh", 100, [&] {
        vxtest::mark("high-wants");
        semTake(m, WAIT_FOREVER);
        vxtest::mark("high-has-mutex");
        semGive(m);
        semGive(done);
    });
    // Now tMid waits for go and tHigh for the mutex. With inheritance tLow has already been
    // lifted, which the status string shows as "+I".
    ASSERT_TRUE(vxtest::waitFor([&] { return taskIsPended(mid) && taskIsPended(hi); }));
    char st[12];
    taskStatusString(lo, st);
    EXPECT_STREQ(st, lowStatus);
    // Readies tLow and tMid together, so priority alone decides which goes first once the caller
    // blocks on done.
    semFlush(go);
    for (int i = 0; i < 3; ++i) semTake(done, WAIT_FOREVER);
    EXPECT_EQ(vxtest::marks(), expect);
}

TEST_F(KernelSem, PriorityInheritanceLiftsTheLowPriorityHolder) {
    runTask(50, [&] {
        // tLow inherits 100 from tHigh and beats tMid at 150. Giving the mutex drops it back to
        // 200, so tHigh and then tMid run before it can mark "low-released".
        inversionCase(SEM_Q_PRIORITY | SEM_INVERSION_SAFE,
                      {"low-has-mutex", "high-wants", "low-at-100", "high-has-mutex", "mid", "low-released"},
                      "PEND+I");
    });
}

TEST_F(KernelSem, WithoutInversionSafetyTheMiddleTaskRunsFirst) {
    runTask(50, [&] {
        // Here tLow stays at 200, so tMid at 150 runs first and tHigh has to wait for both.
        inversionCase(SEM_Q_PRIORITY,
                      {"low-has-mutex", "high-wants", "mid", "low-at-200", "high-has-mutex", "low-released"},
                      "PEND");
    });
}

TEST_F(KernelSem, WaitersQueueFifoOrByPriority) {
    struct Case { int options; Marks expect; };
    // The waiters arrive as 150, 120, 130. FIFO keeps that order, while the priority queue serves
    // the smallest number first.
    const Case kCases[] = {
        {SEM_Q_FIFO, {"p150", "p120", "p130"}},
        {SEM_Q_PRIORITY, {"p120", "p130", "p150"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.options);
        // Both cases run in one test, so the marks of the first would otherwise show up in the
        // second.
        vxtest::clearMarks();
        runTask(200, [&] {
            SEM_ID s = semCCreate(c.options, 0);
            SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
            // Each waiter outranks us, so it reaches its take at once and runs at its give.
            for (int p : {150, 120, 130})
                spawn(nullptr, p, [&, p] { semTake(s, WAIT_FOREVER); mark("p" + std::to_string(p)); semGive(done); });
            for (int i = 0; i < 3; ++i) semGive(s);
            for (int i = 0; i < 3; ++i) semTake(done, WAIT_FOREVER);
            EXPECT_EQ(marks(), c.expect);
        });
    }
}

TEST_F(KernelSem, MutexIsRecursiveForItsOwnerAndOnlyTheOwnerGives) {
    runTask(100, [&] {
        SEM_ID m = semMCreate(SEM_Q_FIFO);
        ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
        ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
        SEM_INFO info;
        ASSERT_EQ(semInfoGet(m, &info), OK);
        EXPECT_EQ(info.semType, SEM_TYPE_MUTEX);
        EXPECT_EQ(info.state.owner, taskIdSelf());
        std::atomic<int> otherGive{0}, otherErr{0}, otherTake{0};
        // tOther outranks this task and never blocks, since its take uses NO_WAIT, so its results
        // are complete when spawn returns.
        spawn("tOther", 50, [&] {
            otherGive = semGive(m);
            otherErr = errnoGet();
            otherTake = semTake(m, NO_WAIT);
        });
        EXPECT_EQ(otherGive.load(), ERROR);
        EXPECT_EQ(otherErr.load(), S_semLib_INVALID_OPERATION);
        EXPECT_EQ(otherTake.load(), ERROR);
        // Two takes need two gives: the first leaves this task as owner, the second clears the
        // owner, and a third fails because nobody holds the mutex.
        EXPECT_EQ(semGive(m), OK);
        EXPECT_EQ(semInfoGet(m, &info), OK);
        EXPECT_EQ(info.state.owner, taskIdSelf());   // still held once
        EXPECT_EQ(semGive(m), OK);
        EXPECT_EQ(semInfoGet(m, &info), OK);
        EXPECT_EQ(info.state.owner, nullptr);
        EXPECT_EQ(semGive(m), ERROR);
    });
}

TEST_F(KernelSem, DeleteWakesWaitersWithObjDeleted) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<int> r{0}, e{0};
        spawn("tWait", 50, [&] {
            r = semTake(s, WAIT_FOREVER);
            e = errnoGet();
        });
        TASK_ID ids[4];
        EXPECT_EQ(semInfo(s, ids, 4), 1);
        // tWait is readied with an error and runs before semDelete returns, so r and e can be read
        // straight away.
        EXPECT_EQ(semDelete(s), OK);
        EXPECT_EQ(r.load(), ERROR);
        EXPECT_EQ(e.load(), S_objLib_OBJ_DELETED);
        EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    });
}

TEST_F(KernelSem, FlushReadiesEveryWaiterAndLeavesTheSemaphoreEmpty) {
    runTask(100, [&] {
        SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        for (const char* n : {"a", "b"}) spawn(n, 50, [&, n] { semTake(s, WAIT_FOREVER); mark(n); });
        mark("flush");
        // Both waiters have equal priority and run in the order they arrived, before semFlush
        // returns. A flush is not a give: the semaphore stays empty, so a later take would still
        // block.
        EXPECT_EQ(semFlush(s), OK);
        EXPECT_EQ(marks(), (Marks{"flush", "a", "b"}));
        SEM_INFO info;
        semInfoGet(s, &info);
        EXPECT_FALSE(info.state.full);
        EXPECT_EQ(info.numTasks, 0u);
        EXPECT_EQ(semFlush(semMCreate(SEM_Q_FIFO)), ERROR);
    });
}

TEST_F(KernelSem, CountingSemaphoreCounts) {
    runTask(100, [&] {
        SEM_ID s = semCCreate(SEM_Q_FIFO, 2);
        EXPECT_EQ(semTake(s, NO_WAIT), OK);
        EXPECT_EQ(semTake(s, NO_WAIT), OK);
        EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
        // The count went from 2 to 0 and the failed take did not lower it, so three gives make it
        // 3.
        for (int i = 0; i < 3; ++i) semGive(s);
        SEM_INFO info;
        semInfoGet(s, &info);
        EXPECT_EQ(info.state.count, 3u);
    });
}

TEST_F(KernelSem, BadCreateOptions) {
    runTask(100, [&] {
        // Inheritance needs a priority queue, and delete safety applies only to mutexes, so each
        // of these combinations yields no semaphore.
        EXPECT_EQ(semMCreate(SEM_Q_FIFO | SEM_INVERSION_SAFE), nullptr);
        EXPECT_EQ(errnoGet(), S_semLib_INVALID_OPTION);
        EXPECT_EQ(semBCreate(SEM_Q_FIFO | SEM_DELETE_SAFE, SEM_FULL), nullptr);
        EXPECT_EQ(semCCreate(SEM_Q_FIFO, -1), nullptr);
    });
}

TEST_F(KernelSem, DeleteSafeMutexDefersDeletionOfItsOwner) {
    runTask(100, [&] {
        SEM_ID m = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
        SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID t = spawn("tOwner", 150, [&] {
            semTake(m, WAIT_FOREVER);
            semTake(go, WAIT_FOREVER);
            mark("owner-gives");
            // The give ends the protection, so the waiting delete takes effect inside this call
            // and the next mark is not reached.
            semGive(m);
            mark("never");
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(t); }));
        // At 200 tGo ranks below this task, so it can run only once taskDelete blocks. Hence
        // "delete" comes before "go".
        spawn("tGo", 200, [&] { mark("go"); semGive(go); });
        mark("delete");
        EXPECT_EQ(taskDelete(t), OK);   // waits until tOwner gives the mutex
        mark("deleted");
        EXPECT_EQ(taskIdVerify(t), ERROR);
        EXPECT_EQ(marks(), (Marks{"delete", "go", "owner-gives", "deleted"}));
    });
}
