// Task lifetime and queries: delete, restart, hooks, safety, names, the task list,
// stack use, per-task errno, posix threads, and ids that are bad or stale.
#include <vx_test.h>

#include <errnoLib.h>
#include <msgQLib.h>
#include <objLib.h>
#include <semLib.h>
#include <taskHookLib.h>
#include <taskLib.h>
#include <wdLib.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>

using vxtest::Marks;

// Checks how tasks begin, end and are looked up, both through the task library and through
// pthreads, and what a kernel start and stop leave behind. Tests typically spawn a task, wait
// until it is pended so its state is settled, act on it from the body, and then look at its id,
// errno or marks. Tasks at 50 run during the spawn itself, because the body has priority 100. The
// last test uses no fixture, since it starts and stops the kernel itself.
class KernelTask : public vxtest::KernelTest {};

namespace {
std::atomic<int> gHookCalls;
TASK_ID gHookTid;
// Counts deletions and remembers the last task deleted. The TCB pointer is cast to a task id, and
// the test relies on the two being the same value.
int deleteHook(WIND_TCB* tcb) {
    ++gHookCalls;
    gHookTid = reinterpret_cast<TASK_ID>(tcb);
    return 0;
}
}  // namespace

TEST_F(KernelTask, DeleteRunsHooksAndFreesTheId) {
    runTask(100, [&] {
        // The counter is a global, so it is reset before the hook is added.
        gHookCalls = 0;
        ASSERT_EQ(taskDeleteHookAdd(reinterpret_cast<FUNCPTR>(deleteHook)), OK);
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID t = spawn("tVictim", 150, [&] { semTake(never, WAIT_FOREVER); });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(t); }));
        EXPECT_EQ(taskDelete(t), OK);
        EXPECT_EQ(gHookCalls.load(), 1);
        EXPECT_EQ(gHookTid, t);
        EXPECT_EQ(taskIdVerify(t), ERROR);
        SEM_INFO info;
        semInfoGet(never, &info);
        // No task is left waiting, so deleting a pended task also takes it off the semaphore's
        // queue.
        EXPECT_EQ(info.numTasks, 0u);
        // A task that returns from its entry is deleted too.
        TASK_ID r = spawn("tReturns", 50, [] {});
        EXPECT_EQ(gHookCalls.load(), 2);
        EXPECT_EQ(taskIdVerify(r), ERROR);
        // Removes the hook so that later deletions no longer reach it.
        EXPECT_EQ(taskDeleteHookDelete(reinterpret_cast<FUNCPTR>(deleteHook)), OK);
    });
}

TEST_F(KernelTask, TaskSafeDefersDeleteAndForceDoesNot) {
    runTask(100, [&] {
        SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID t = spawn("tSafe", 150, [&] {
            taskSafe();
            semTake(go, WAIT_FOREVER);
            mark("unsafe");
            // The delete that was held back takes effect inside taskUnsafe, so "never" is not
            // marked.
            taskUnsafe();
            mark("never");
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(t); }));
        // tGo is the lowest of the three, so its give happens only while taskDelete is blocking
        // this task.
        spawn("tGo", 200, [&] { semGive(go); });
        EXPECT_EQ(taskDelete(t), OK);
        EXPECT_EQ(marks(), (Marks{"unsafe"}));
        // tSafe used up the single give, so tForced pends on an empty semaphore while still
        // protected. taskDeleteForce ends it without waiting for taskUnsafe.
        TASK_ID f = spawn("tForced", 150, [&] {
            taskSafe();
            semTake(go, WAIT_FOREVER);
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(f); }));
        EXPECT_EQ(taskDeleteForce(f), OK);
        EXPECT_EQ(taskIdVerify(f), ERROR);
    });
}

TEST_F(KernelTask, RestartRunsTheEntryAgainUnderTheSameId) {
    runTask(100, [&] {
        // These are static because the entry must be a plain function pointer, so its lambda
        // cannot capture locals.
        static std::atomic<int> runs;
        static SEM_ID block;
        runs = 0;
        block = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // The unary plus turns the lambda into a function pointer, which the cast needs. At
        // priority 50 the entry has already added 5 when taskSpawn returns.
        TASK_ID t = taskSpawn("tAgain", 50, 0, 16384, reinterpret_cast<FUNCPTR>(+[](long step) {
                                  runs += int(step);
                                  semTake(block, WAIT_FOREVER);
                              }), 5);
        EXPECT_EQ(runs.load(), 5);
        // The restart calls the entry with the same argument, 5, so the sum goes from 5 to 10,
        // although the task was blocked in semTake.
        EXPECT_EQ(taskRestart(t), OK);
        EXPECT_EQ(runs.load(), 10);
        EXPECT_EQ(taskIdVerify(t), OK);
        EXPECT_STREQ(taskName(t), "tAgain");
    });
}

TEST_F(KernelTask, NamesListAndInfo) {
    runTask(100, [&] {
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        TASK_ID t = spawn("tListed", 120, [&] {
            // Filling 8000 bytes of stack gives the high-water checks below a known minimum.
            // Reading deep[100], which is 1, also makes the task's errno 0x1235.
            char deep[8000];
            std::memset(deep, 1, sizeof deep);
            errnoSet(0x1234 + deep[100]);
            semTake(never, WAIT_FOREVER);
        });
        ASSERT_TRUE(waitFor([&] { return taskIsPended(t); }));
        EXPECT_EQ(taskNameToId("tListed"), t);
        EXPECT_EQ(taskNameToId("tNoSuch"), TASK_ID_ERROR);
        EXPECT_EQ(errnoGet(), S_taskLib_NAME_NOT_FOUND);
        // Id 0 stands for the calling task, here the one that runTask runs the body in.
        EXPECT_STREQ(taskName(0), "tRootTask");
        EXPECT_EQ(taskIdSelf(), taskNameToId("tRootTask"));
        TASK_ID ids[16];
        int n = taskIdListGet(ids, 16);
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back(taskName(ids[i]));
        // The whole list is compared, order included, so any further task running at this point
        // would make this fail.
        EXPECT_EQ(names, (std::vector<std::string>{"tRootTask", "tLogTask", "tListed"}));
        TASK_DESC d;
        ASSERT_EQ(taskInfoGet(t, &d), OK);
        EXPECT_STREQ(d.td_name, "tListed");
        EXPECT_EQ(d.td_priority, 120);
        EXPECT_EQ(d.td_status, WIND_PEND);
        EXPECT_EQ(d.td_errorStatus, 0x1235);
        EXPECT_EQ(errnoOfTaskGet(t), 0x1235);
        EXPECT_EQ(d.td_stackSize, 64u * 1024);
        EXPECT_GE(d.td_stackHigh, 8000u);
        size_t size = 0, high = 0;
        EXPECT_EQ(taskStackUse(t, &size, &high), OK);
        EXPECT_GE(high, 8000u);
        char st[12];
        EXPECT_EQ(taskStatusString(t, st), OK);
        EXPECT_STREQ(st, "PEND");
        // The task is still waiting on the semaphore, so it is pended and suspended at once and
        // the string shows both.
        taskSuspend(t);
        EXPECT_EQ(taskStatusString(t, st), OK);
        EXPECT_STREQ(st, "PEND+S");
    });
}

TEST_F(KernelTask, BadAndStaleIdsReturnErrorWithObjIdError) {
    runTask(100, [&] {
        SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_FULL);
        MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_FIFO);
        WDOG_ID wd = wdCreate();
        // tGone returns at once and outranks this task, so its id is already stale when spawn
        // returns.
        TASK_ID t = spawn("tGone", 50, [] {});
        semDelete(sem);
        msgQDelete(q);
        wdDelete(wd);
        // Wraps calls with different parameters in one form, so a single loop can check them all.
        struct Case { const char* what; std::function<int()> call; };
        auto bogus = reinterpret_cast<void*>(uintptr_t(0xdead0));
        char buf[4];
        int prio;
        // The ids are bad in different ways: the object was deleted or has ended, the address is
        // no object at all, the id belongs to another kind of object, or it is null. All must give
        // the same status and errno.
        const Case kCases[] = {
            {"semTake deleted", [&] { return semTake(sem, NO_WAIT); }},
            {"semGive deleted", [&] { return semGive(sem); }},
            {"semDelete twice", [&] { return semDelete(sem); }},
            {"semGive bogus", [&] { return semGive(static_cast<SEM_ID>(bogus)); }},
            {"semGive msgQ id", [&] { return semGive(reinterpret_cast<SEM_ID>(q)); }},
            {"msgQSend deleted", [&] { return msgQSend(q, "x", 1, NO_WAIT, MSG_PRI_NORMAL); }},
            {"msgQReceive deleted", [&] { return int(msgQReceive(q, buf, 4, NO_WAIT)); }},
            {"msgQNumMsgs bogus", [&] { return msgQNumMsgs(static_cast<MSG_Q_ID>(bogus)); }},
            {"wdStart deleted", [&] { return wdStart(wd, 1, reinterpret_cast<FUNCPTR>(+[] {}), 0); }},
            {"wdCancel bogus", [&] { return wdCancel(static_cast<WDOG_ID>(bogus)); }},
            {"taskSuspend ended", [&] { return taskSuspend(t); }},
            {"taskResume bogus", [&] { return taskResume(static_cast<TASK_ID>(bogus)); }},
            {"taskDelete ended", [&] { return taskDelete(t); }},
            {"taskPriorityGet ended", [&] { return taskPriorityGet(t, &prio); }},
            {"taskPrioritySet sem id", [&] { return taskPrioritySet(reinterpret_cast<TASK_ID>(sem), 10); }},
            {"taskIdVerify null", [&] { return taskIdVerify(nullptr); }},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // Clears errno first, since the value left by the previous case would otherwise
            // satisfy the check.
            errnoSet(0);
            EXPECT_EQ(c.call(), ERROR);
            EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
        }
        EXPECT_EQ(taskName(t), nullptr);
        // Priorities run from 0 to 255, so 256 is just past the end, as -1 is below the start.
        EXPECT_EQ(taskSpawn("tBadPrio", 256, 0, 4096, reinterpret_cast<FUNCPTR>(+[] {})), TASK_ID_ERROR);
        EXPECT_EQ(errnoGet(), S_taskLib_ILLEGAL_PRIORITY);
        EXPECT_EQ(taskPrioritySet(0, -1), ERROR);
    });
}

TEST_F(KernelTask, ErrnoIsPerTask) {
    runTask(100, [&] {
        errnoSet(11);
        SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // Starts at -1 so that the 0 read by a new task can be told from a task that never ran.
        std::atomic<int> seen{-1};
        spawn("tOther", 50, [&] {
            seen = errnoGet();
            errnoSet(22);
            semTake(s, WAIT_FOREVER);
            seen = errnoGet();
        });
        EXPECT_EQ(seen.load(), 0);
        EXPECT_EQ(errnoGet(), 11);
        // tOther wakes and reads errno again before semGive returns. It still finds its own 22,
        // and this task keeps 11, so the switches in between mixed nothing up.
        semGive(s);
        EXPECT_EQ(seen.load(), 22);
        EXPECT_EQ(errnoGet(), 11);
    });
}

TEST_F(KernelTask, PosixThreadsBecomeTasks) {
    runTask(100, [&] {
        // Carries results out of the thread, whose entry is a plain function and cannot capture.
        // It lives on this task's stack, so the join must come before the function ends.
        struct Arg { TASK_ID self; int prio; bool isTask; };
        Arg a{};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 128 * 1024);
        // Without this the new thread would take over its creator's scheduling, and the priority
        // set below would be ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        sched_param sp{};
        // The two scales run in opposite directions: 255 - 95 = 160.
        sp.sched_priority = 95;   // posix 95 is kernel priority 160
        pthread_attr_setschedparam(&attr, &sp);
        pthread_t th;
        mark("create");
        ASSERT_EQ(pthread_create(&th, &attr, +[](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      a->self = taskIdSelf();
                      a->isTask = vxIsTask();
                      taskPriorityGet(0, &a->prio);
                      vxtest::mark("thread");
                      return p;
                  }, &a), 0);
        mark("created");   // lower priority than us: has not run yet
        void* ret = nullptr;
        // Blocking here lets the thread at 160 run, so "thread" is marked last. After the join the
        // fields of a are complete and can be read.
        EXPECT_EQ(pthread_join(th, &ret), 0);
        EXPECT_EQ(ret, &a);
        EXPECT_TRUE(a.isTask);
        EXPECT_EQ(a.prio, 160);
        EXPECT_EQ(taskIdVerify(a.self), ERROR);   // ended with its thread
        EXPECT_EQ(marks(), (Marks{"create", "created", "thread"}));
        pthread_attr_destroy(&attr);
    });
}

TEST(KernelLifecycle, StartsOnlyWhenAskedAndRestartsClean) {
    EXPECT_FALSE(vxKernelRunning());
    EXPECT_FALSE(vxIsTask());
    EXPECT_EQ(semBCreate(SEM_Q_FIFO, SEM_EMPTY), nullptr);
    // The second round shows that the kernel can be started again after a stop that left tasks
    // blocked.
    for (int round = 0; round < 2; ++round) {
        // A host thread (made before the kernel starts, so not a task) that ends when
        // told to; it owns what it waits on.
        std::promise<void> release;
        pthread_t host;
        ASSERT_EQ(pthread_create(&host, nullptr,
                                 [](void* f) -> void* {
                                     // Takes over the future allocated by the test and frees it
                                     // when the thread ends, so the thread does not depend on the
                                     // test's locals.
                                     std::unique_ptr<std::future<void>> gate(static_cast<std::future<void>*>(f));
                                     gate->wait();
                                     return nullptr;
                                 },
                                 new std::future<void>(release.get_future())),
                  0);
        ASSERT_EQ(vxKernelStart(), 0);
        // A second start while the kernel is running is refused with -1.
        EXPECT_EQ(vxKernelStart(), -1);
        EXPECT_TRUE(vxIsTask());
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // Nobody gives this semaphore, so the stop has to deal with five tasks that are still
        // pended.
        for (int i = 0; i < 5; ++i)
            vxtest::spawn(nullptr, 100, [&] { semTake(never, WAIT_FOREVER); });
        // A task stuck in a host call (the join) ends when the call returns, after the
        // stop.
        TASK_ID joiner = vxtest::spawn("tJoin", 50, [host] { pthread_join(host, nullptr); });
        // A task waiting in a host call also counts as pended, so this makes sure tJoin has
        // reached its join before the stop.
        ASSERT_TRUE(vxtest::waitFor([&] { return taskIsPended(joiner); }));
        vxKernelStop();
        vxtest::releaseStoppedTasks();
        // Set only after the stop, so the host thread is still alive, and tJoin still stuck in its
        // join, while the kernel shuts down.
        release.set_value();
        EXPECT_FALSE(vxKernelRunning());
        EXPECT_FALSE(vxIsTask());
    }
}
