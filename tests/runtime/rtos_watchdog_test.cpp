// The software watchdog and its answering hook in the event-flag waits.
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"

#include <taskLib.h>
#include <tickLib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "vx_test.h"

namespace {

class WatchdogTest : public vxtest::VirtualClockTest {};

NU_EVENT_GROUP_OBJ gQuiet;   // never set: the monitored tasks wait on it for ever
std::atomic<int> gDone{0};

void waitForever(UNSIGNED, void*) {
    UNSIGNED out = 0;
    ReadEventFlags(&gQuiet, 0x1, &out, 2, 1);
    ++gDone;
}

void createMonitoredTasks() {
    NU_TASK_OBJ* const tasks[] = {&task_command_proc, &task_KIVHandler, &task_KIVResp,
                                  &task_reader, &task_process};
    const char* const names[] = {"t_CmdPr", "t_KivHdl", "t_KivRsp", "t_rdr", "t_proc"};
    for (int i = 0; i < WDOG_TASKS; ++i)
        ASSERT_EQ(NU_Create_Task(tasks[i], names[i], waitForever, 0, nullptr, nullptr, 16384,
                                 static_cast<OPTION>(55 + i), 0, NU_PREEMPT, NU_START),
                  0);
}

TEST_F(WatchdogTest, WithoutWatchdogTheHookFindsNoMailbox) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&gQuiet, "ev_q"), 0);
        createMonitoredTasks();
        taskDelay(1100);
        for (int i = 0; i < WDOG_TASKS; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(gsWDOG.task[i].hookCalls, 5u);       // one per 200-tick slice
            EXPECT_EQ(gsWDOG.task[i].receiveErrors, 5u);   // no mailbox
            EXPECT_EQ(gsWDOG.task[i].answersSent, 0u);
        }
        // The wait itself is unchanged: it still ends when the bit comes.
        SetEventFlags(&gQuiet, 0x1, 4);
        ASSERT_TRUE(waitFor([] { return gDone.load() == WDOG_TASKS; }));
        // An unmonitored task's hook call does nothing.
        EXPECT_EQ(WDOGTaskMsgHandler(), 0);
    });
}

TEST_F(WatchdogTest, EachTaskIsPingedInTurnAndAnswers) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&gQuiet, "ev_q"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        char error[64] = "";
        ASSERT_EQ(InitWDOG_OS(error), 0);
        EXPECT_STREQ(error, "");
        EXPECT_EQ(TASK_GetPriority(&task_wdog), 64);
        EXPECT_EQ(task_wdog.started, 0);
        createMonitoredTasks();
        TASK_Resume(&task_wdog);
        ASSERT_TRUE(waitFor([] { return gsWDOG.goodRounds >= 2 * WDOG_TASKS; }));
        for (int i = 0; i < WDOG_TASKS; ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(gsWDOG.wd[i].answered, 2u);
            EXPECT_EQ(gsWDOG.wd[i].wrong, 0u);
            EXPECT_GE(gsWDOG.task[i].answersSent, 2u);
        }
        EXPECT_EQ(gsWDOG.badRounds, 0u);
        EXPECT_NE(event_io.current & 0x80000000u, 0u);
        EXPECT_GE(gsWDOG.hwServices, 10u);
    });
}

// A task that stops answering: the hardware watchdog is serviced for nine missed rounds,
// then no more.
TEST_F(WatchdogTest, StoppedTaskEndsServicing) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(InitWDOG_OS(nullptr), 0);
        // t_CmdPr exists but never waits in the wrappers.
        ASSERT_EQ(NU_Create_Task(&task_command_proc, "t_CmdPr",
                                 [](UNSIGNED, void*) { taskSuspend(0); }, 0, nullptr, nullptr,
                                 16384, 55, 0, NU_PREEMPT, NU_START),
                  0);
        TASK_Resume(&task_wdog);
        taskDelay(250 * 20);
        EXPECT_EQ(gsWDOG.hwServices, static_cast<UNSIGNED>(WDOG_MISSED_LIMIT - 1));
        EXPECT_GE(gsWDOG.missedRounds, 20u - 1);
        EXPECT_EQ(gsWDOG.wd[0].sent, 1u);   // the waiting ping is not stacked
    });
}

}  // namespace
