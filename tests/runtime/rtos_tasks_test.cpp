// Tasks, semaphores and HISRs of the RTOS layer.
#include "runtime/nucleus.h"

#include <taskLib.h>
#include <tickLib.h>
#include <wdLib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "vx_test.h"

namespace {

// Checks the RTOS layer's tasks, semaphores, HISRs and memory helpers on a virtual clock, so waits
// can be compared as exact tick counts. Bodies run through runTask at priority 100; a lower number
// is more urgent in VxWorks, so the layer's tasks created here preempt the body as soon as they
// are ready. Task and HISR entries report through file-level globals, which the body reads back.
// Watchdog timers supply the interrupt-level calls.
class TaskTest : public vxtest::VirtualClockTest {};

UNSIGNED now() { return static_cast<UNSIGNED>(tickGet()); }

std::atomic<int> gRuns{0};
std::atomic<UNSIGNED> gArgc{0};
std::atomic<void*> gArgv{nullptr};
NU_TASK_OBJ* gSelf = nullptr;
char gName[NU_MAX_NAME + 1];

// Suspends itself after each pass, so one resume adds exactly one to gRuns and a test can count
// resumes.
void countingEntry(UNSIGNED argc, void* argv) {
    gArgc = argc;
    gArgv = argv;
    gSelf = NU_Current_Task_Pointer();
    std::memset(gName, 0, sizeof gName);
    TASK_GetCurrenName(gName);
    for (;;) {
        // Counted last: a body that sees the new value can already read the argument, task pointer
        // and name stored above.
        ++gRuns;
        taskSuspend(0);
    }
}

TEST_F(TaskTest, CreateSuspendedThenResume) {
    runTask(100, [&] {
        // Static because the layer links the record itself into Created_Task_List, and the task
        // receives the address of arg; neither may vanish with this lambda's frame.
        static NU_TASK_OBJ t;
        static int arg;
        ASSERT_EQ(NU_Create_Task(&t, "t_proc", countingEntry, 2, &arg, nullptr, 40960, 63, 0,
                                 NU_PREEMPT, NU_NO_START),
                  0);
        EXPECT_EQ(t.valid, 1);
        EXPECT_EQ(t.started, 0);
        EXPECT_EQ(t.preemptable, 1);
        EXPECT_EQ(Total_Created_Tasks, 1u);
        // At priority 63 a started task would run while this body sleeps, so a count still at 0
        // shows that the create left it inactive.
        taskDelay(5);
        EXPECT_EQ(gRuns.load(), 0);
        TASK_Resume(&t);   // first call activates
        ASSERT_TRUE(waitFor([] { return gRuns.load() == 1; }));
        EXPECT_EQ(t.started, 1);
        EXPECT_EQ(gArgc.load(), 2u);
        EXPECT_EQ(gArgv.load(), &arg);
        EXPECT_EQ(gSelf, &t);
        EXPECT_STREQ(gName, "t_proc");
        TASK_Resume(&t);   // later calls resume
        ASSERT_TRUE(waitFor([] { return gRuns.load() == 2; }));
        EXPECT_EQ(TASK_GetPriority(&t), 63);
        TASK_ChangePriority(&t, 70);
        EXPECT_EQ(TASK_GetPriority(&t), 70);

        NU_TASK_OBJ never;
        // A zeroed record stands for a task that was never created. Terminating it gives 0, unlike
        // the stale id below, which gives -1.
        std::memset(&never, 0, sizeof never);
        TASK_Resume(&never);   // nothing to do
        EXPECT_EQ(never.started, 0);
        EXPECT_EQ(TASK_Terminate(&never), 0);

        // The test's own task was not created through the layer.
        EXPECT_EQ(NU_Current_Task_Pointer(), nullptr);
        char out[NU_MAX_NAME];
        EXPECT_EQ(TASK_GetCurrenName(out), nullptr);

        // Saved first because TASK_Terminate clears t.tid; the copy is needed to ask the kernel
        // about the deleted task and to plant a stale id.
        TASK_ID tid = t.tid;
        EXPECT_EQ(TASK_Terminate(&t), OK);
        EXPECT_EQ(t.tid, TASK_ID{});
        EXPECT_NE(taskIdVerify(tid), OK);
        t.tid = tid;   // a stale id
        EXPECT_EQ(TASK_Terminate(&t), -1);
        // The id is cleared even when the terminate fails.
        EXPECT_EQ(t.tid, TASK_ID{});
    });
}

TEST_F(TaskTest, StartAtOnceAndReset) {
    runTask(100, [&] {
        static NU_TASK_OBJ t;
        gRuns = 0;
        ASSERT_EQ(NU_Create_Task(&t, "t_rdr", countingEntry, 0, nullptr, nullptr, 20480, 50, 0,
                                 NU_PREEMPT, NU_START),
                  0);
        EXPECT_EQ(gRuns.load(), 1);   // higher priority: ran before the create returned
        EXPECT_EQ(t.started, 1);
        // The reset replaces the kernel task, so the old id must become invalid while the record
        // holds a new valid one.
        TASK_ID old = t.tid;
        EXPECT_EQ(TASK_Reset(&t), 0);
        EXPECT_EQ(t.started, 0);
        EXPECT_NE(taskIdVerify(old), OK);
        EXPECT_EQ(taskIdVerify(t.tid), OK);
        taskDelay(5);
        EXPECT_EQ(gRuns.load(), 1);   // created again, not started
        // The reset left the record unstarted, so this resume activates the entry from its
        // beginning. gRuns is not cleared there and goes from 1 to 2.
        TASK_Resume(&t);
        ASSERT_TRUE(waitFor([] { return gRuns.load() == 2; }));
        // A second creation of the same record keeps the task list sound.
        ASSERT_EQ(NU_Create_Task(&t, "t_rdr", countingEntry, 0, nullptr, nullptr, 20480, 50, 0,
                                 NU_PREEMPT, NU_START),
                  0);
        // Creating the record twice must leave one list node: the total stays 1, and head and tail
        // are the same record.
        EXPECT_EQ(Total_Created_Tasks, 1u);
        EXPECT_EQ(Created_Task_List.head, &t);
        EXPECT_EQ(Created_Task_List.tail, &t);
    });
}

TEST_F(TaskTest, SemaphoreWaitsAndTimeouts) {
    runTask(100, [&] {
        NU_SEMAPHORE_OBJ s;
        ASSERT_EQ(NU_Create_Semaphore(&s, "s_cnt", 0, NU_FIFO), 0);
        EXPECT_EQ(s.kind, 0);
        EXPECT_EQ(s.fifo, 1);
        UNSIGNED start = now();
        EXPECT_EQ(NU_Obtain_Semaphore(&s, 10), NU_TIMEOUT);
        EXPECT_EQ(now() - start, 10u);
        start = now();
        // SEM_Obtain reports 1 for taken and 0 for not taken, whereas NU_Obtain_Semaphore reports
        // 0 for taken and an error code otherwise.
        EXPECT_EQ(SEM_Obtain(&s, 10), 0);
        EXPECT_EQ(now() - start, 10u);
        EXPECT_EQ(NU_Obtain_Semaphore(&s, 0), NU_OBJECT_FAILED);   // nothing and no wait
        // SEM_Obtain with 1 waits forever, not one tick.
        WDOG_ID wd = wdCreate();
        // The give comes from interrupt level after 300 ticks. A wait of a single tick would have
        // returned 0 long before, so both the result and the elapsed time tell the two cases
        // apart.
        wdStart(wd, 300, reinterpret_cast<FUNCPTR>(semGive), reinterpret_cast<_Vx_usr_arg_t>(s.id));
        start = now();
        EXPECT_EQ(SEM_Obtain(&s, 1), 1);
        EXPECT_EQ(now() - start, 300u);
        EXPECT_EQ(SEM_Release(&s), 0);
        EXPECT_EQ(NU_Release_Semaphore(&s), 0);
        UNSIGNED count = 0;
        EXPECT_EQ(SEM_CurrentCount(&s, &count), 0);
        // The watchdog's give was consumed by the take above, so only the two releases remain.
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(SemInfo(&s), 2);
        // Success is 1 here, not 0, and the count is replaced rather than added to: 2 becomes 5.
        EXPECT_EQ(SemReset(&s, 5), 1);
        EXPECT_EQ(SemInfo(&s), 5);
        EXPECT_EQ(NU_Semaphore_Information(&s), NU_OBJECT_FAILED);
        EXPECT_EQ(NU_Delete_Semaphore(&s), 0);
        // The emptied id makes the calls below fail. SEM_Obtain with 1, which blocked for 300
        // ticks above, now returns at once.
        EXPECT_EQ(s.id, SEM_ID{});

        // Never created: refused at once.
        EXPECT_EQ(SEM_Obtain(&s, 1), 0);
        EXPECT_EQ(SEM_Release(&s), NU_OBJECT_FAILED);
        EXPECT_EQ(NU_Delete_Semaphore(&s), NU_OBJECT_FAILED);
        EXPECT_EQ(SemInfo(&s), -1);
    });
}

TEST_F(TaskTest, BinaryAndMutexSemaphores) {
    runTask(100, [&] {
        NU_SEMAPHORE_OBJ b, m;
        ASSERT_EQ(NU_Create_Binary_Semaphore(&b, "s_bin", 1, NU_PRIORITY), 0);
        EXPECT_EQ(SemInfo(&b), 1);
        EXPECT_EQ(NU_Obtain_Semaphore(&b, NU_NO_SUSPEND), 0);
        EXPECT_EQ(SemInfo(&b), 0);
        EXPECT_EQ(NU_Reset_Semaphore(&b, 1), 0);
        EXPECT_EQ(SemInfo(&b), 1);

        ASSERT_EQ(NU_Create_Mutex_Semaphore(&m, "s_proc", 1), 0);
        EXPECT_EQ(m.kind, 2);
        EXPECT_EQ(m.inherit, 1);
        EXPECT_EQ(SemInfo(&m), 1);
        EXPECT_EQ(NU_Obtain_Semaphore(&m, NU_SUSPEND), 0);
        EXPECT_EQ(NU_Obtain_Semaphore(&m, NU_SUSPEND), 0);   // the holder may take again
        // For a mutex the value is 1 when free and 0 when held; it does not show the nesting
        // depth, which is 2 here.
        EXPECT_EQ(SemInfo(&m), 0);
        // 99 means that no result has arrived yet. The wait below also keeps other and m alive
        // until the spawned task has finished with them.
        std::atomic<int> other{99};
        spawn("tOther", 50, [&] { other = NU_Obtain_Semaphore(&m, 20); });
        ASSERT_TRUE(waitFor([&] { return other.load() != 99; }));
        EXPECT_EQ(other.load(), NU_TIMEOUT);
        // Two takes by the holder need two releases before the mutex reads as free.
        EXPECT_EQ(NU_Release_Semaphore(&m), 0);
        EXPECT_EQ(NU_Release_Semaphore(&m), 0);
        EXPECT_EQ(SemInfo(&m), 1);
        EXPECT_EQ(NU_Reset_Semaphore(&m, 1), 0);
        EXPECT_EQ(SemInfo(&m), 1);
    });
}

// Runs as a watchdog routine; the result of the take is left as a mark for the test task to
// compare.
void takeAtInterruptLevel(_Vx_usr_arg_t sem) {
    auto* s = reinterpret_cast<NU_SEMAPHORE_OBJ*>(sem);
    vxtest::mark("isr:" + std::to_string(NU_Obtain_Semaphore(s, NU_SUSPEND)));
}

TEST_F(TaskTest, TakeAtInterruptLevelIsRefused) {
    runTask(100, [&] {
        NU_SEMAPHORE_OBJ s;
        // Created full, so a refused take can only come from the calling context and not from an
        // empty semaphore.
        ASSERT_EQ(NU_Create_Binary_Semaphore(&s, "s_isr", 1, NU_FIFO), 0);
        testing::internal::CaptureStdout();
        WDOG_ID wd = wdCreate();
        wdStart(wd, 1, reinterpret_cast<FUNCPTR>(takeAtInterruptLevel),
                reinterpret_cast<_Vx_usr_arg_t>(&s));
        taskDelay(10);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(marks(), (vxtest::Marks{"isr:-1"}));
        EXPECT_NE(out.find("NU_Obtain_Semaphore::Take -- called in interrupt context!\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(SemInfo(&s), 1);   // not taken
    });
}

std::atomic<int> gHisrRuns{0};
void hisrEntry() { ++gHisrRuns; }

// wdStart passes one integer-sized argument, so the HISR record travels as a cast pointer.
void activateAtInterruptLevel(_Vx_usr_arg_t hisr) {
    NU_Activate_HISR(reinterpret_cast<NU_HISR_OBJ*>(hisr));
}

TEST_F(TaskTest, HisrRunsOncePerActivation) {
    runTask(100, [&] {
        static NU_HISR_OBJ h;
        ASSERT_EQ(NU_Create_HISR(&h, "h_test", hisrEntry, 20, nullptr, 4096), 0);
        UNSIGNED start = now();
        WDOG_ID wd = wdCreate();
        wdStart(wd, 600, reinterpret_cast<FUNCPTR>(activateAtInterruptLevel),
                reinterpret_cast<_Vx_usr_arg_t>(&h));
        // Sleeps past the activation at tick 600. A count of exactly 1 shows that creation did not
        // run the entry and that one activation did not repeat it.
        taskDelay(700);
        EXPECT_EQ(gHisrRuns.load(), 1);
        HISR_Activate(&h);
        EXPECT_EQ(gHisrRuns.load(), 2);   // higher priority: ran inside the give
        EXPECT_GE(now() - start, 700u);
    });
}

TEST_F(TaskTest, MemoryHelpers) {
    runTask(100, [&] {
        size_t before = memory_avalible();
        EXPECT_GT(before, 0u);
        // Starts nonzero so that the 0 checked below must have been written by the call.
        STATUS st = 1;
        void* p = memory_allocate(&st, 4096, 64);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        EXPECT_LT(memory_avalible(), before);
        free(p);
        // In 32 bits, 0xFFFFFFF0 + 16 wraps to 0. The request must be refused with NU_NO_MEMORY,
        // not turned into a tiny block.
        void* huge = memory_allocate(&st, 0xFFFFFFF0u, 16);
        EXPECT_EQ(huge, nullptr);
        EXPECT_EQ(st, NU_NO_MEMORY);
    });
}

}  // namespace
