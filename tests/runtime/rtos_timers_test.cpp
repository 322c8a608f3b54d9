// Application timers and the deferred-timer task, on the virtual clock.
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/queues.h"
#include "runtime/rtos_objects.h"
#include "runtime/virtual_trigger.h"

#include <taskLib.h>
#include <tickLib.h>
#include <vx/shell.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vx_test.h"

namespace {

// Tests application timers from arming to the run of their routine. An expiry is posted at
// interrupt level to que_AppTimerDefer, and the task "t_TmrDfr" takes it off and calls the
// routine, which logs its name and the current tick in gFired. The tests compare that log with
// ticks counted from the moment of arming. TimerTest::run sets up the queue and the task before
// each body, since the timers depend on both.
std::mutex gFiredLock;
std::vector<std::pair<std::string, UNSIGNED>> gFired;   // routine name and tick

// The tick is that of the routine's run, not of the expiry; the two differ when the deferred task
// is busy.
void fired(const std::string& what) {
    std::lock_guard<std::mutex> lock(gFiredLock);
    gFired.emplace_back(what, static_cast<UNSIGNED>(tickGet()));
}

// Returns a copy, so a test can compare it while the deferred task goes on appending.
std::vector<std::pair<std::string, UNSIGNED>> firedSoFar() {
    std::lock_guard<std::mutex> lock(gFiredLock);
    return gFired;
}

UNSIGNED now() { return static_cast<UNSIGNED>(tickGet()); }

// The id in the text proves that the timer's own id reaches the routine: id 7 logs "A7".
void routineA(UNSIGNED id) { fired("A" + std::to_string(id)); }
void routineB(UNSIGNED id) { fired("B" + std::to_string(id)); }

}  // namespace

// Expiry routines of the modules that own the timers, as those modules define them.
void entry_HISR_read_timer(UNSIGNED) {
    // Raises the time-out bit that SetReadTimer clears and that the reader's wait below ends on.
    SetEventFlags(&event_reader, 0x80, 4);
    fired("read");
}
void entry_HISR_IP_timer(UNSIGNED) { fired("ip"); }
void entry_HISR_led_timer(UNSIGNED) { fired("led"); }
void entry_HISR_output_timer(UNSIGNED id) { fired("out" + std::to_string(id)); }
// These empty routines have external linkage, like the logging ones above, so that the timer code
// can link; no test here looks at them.
void entry_HISR_target_timer(UNSIGNED) {}
void entry_HISR_database_timer(UNSIGNED) {}
void DefaultCheckCallback(UNSIGNED) {}
void EndDefaultWindowCallback(UNSIGNED) {}
void expiration_routine_vbus_timer(UNSIGNED) {}
void entry_HISR_ExtTrigger(UNSIGNED level) { fired("trigger" + std::to_string(level)); }

namespace {

class TimerTest : public vxtest::VirtualClockTest {
protected:
    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        // The log is shared by the whole file, and the tests check absolute positions and sizes,
        // so each must start with it empty.
        gFired.clear();
    }
    // The test task runs below "t_TmrDfr" (10), as application tasks do.
    void run(const std::function<void()>& body) {
        runTask(100, [&] {
            // A failed assertion returns from this lambda only, which is enough to keep the body
            // from running without the deferral objects.
            ASSERT_EQ(InitAppTimerDefer_OS(), 0);
            body();
        });
    }
};

TEST_F(TimerTest, DeferralObjectsAreMadeOnce) {
    run([&] {
        EXPECT_EQ(DeferedHandlerInitted, 1);
        // Compares a fixed eight characters, so the check does not rely on a terminator in the
        // name field.
        EXPECT_EQ(std::string(task_AppTimerDefer.name, 8), "t_TmrDfr");
        EXPECT_EQ(TASK_GetPriority(&task_AppTimerDefer), 10);
        EXPECT_EQ(task_AppTimerDefer.stackSize, 16384u);
        EXPECT_EQ(task_AppTimerDefer.started, 1);
        EXPECT_EQ(std::string(que_AppTimerDefer.name, 7), "q_OsTmr");
        EXPECT_EQ(que_AppTimerDefer.size / que_AppTimerDefer.messageSize, 256u);
        // Neither a second initialisation nor creating a timer may replace the queue, because
        // expiries are posted to it by this id.
        MSG_Q_ID q = que_AppTimerDefer.id;
        EXPECT_EQ(InitAppTimerDefer_OS(), 0);
        NU_TIMER_OBJ t;
        NU_Create_Timer(&t, "tmr_x", routineA, 0, 1, 0, NU_DISABLE_TIMER);
        EXPECT_EQ(que_AppTimerDefer.id, q);
    });
}

// A new timer is disarmed: a first reset arms it, as every arming routine expects.
TEST_F(TimerTest, NewTimerCanBeResetAndEnabled) {
    run([&] {
        NU_TIMER_OBJ t, u;
        ASSERT_EQ(NU_Create_Timer(&t, "tmr_rdr", routineA, 7, 1, 1, NU_DISABLE_TIMER), 0);
        ASSERT_EQ(NU_Create_Timer(&u, "tmr_ip", routineB, 3, 40, 0, NU_DISABLE_TIMER), 0);
        EXPECT_EQ(t.active, 0);
        UNSIGNED start = now();
        // The reset replaces the creation's times of 1 and 1 with 25 and 0, so the timer fires
        // once at start + 25 instead of on every tick. The other timer is only enabled and keeps
        // its own 40.
        EXPECT_EQ(NU_Reset_Timer(&t, routineA, 25, 0, NU_ENABLE_TIMER), 0);
        EXPECT_EQ(NU_Control_Timer(&u, NU_ENABLE_TIMER), 0);
        taskDelay(100);
        EXPECT_EQ(firedSoFar(), (std::vector<std::pair<std::string, UNSIGNED>>{
                                    {"A7", start + 25}, {"B3", start + 40}}));
        // An expired one-shot stays active until disabled.
        EXPECT_EQ(t.active, 1);
        EXPECT_EQ(NU_Reset_Timer(&t, routineA, 25, 0, NU_ENABLE_TIMER), NU_TIMER_ACTIVE);
        EXPECT_EQ(NU_Control_Timer(&t, NU_DISABLE_TIMER), 0);
        // Accepted now that the timer is disabled. The call carries no id, so 7 is kept, and the
        // last argument leaves the timer disarmed.
        EXPECT_EQ(NU_Reset_Timer(&t, routineB, 25, 0, NU_DISABLE_TIMER), 0);
        EXPECT_EQ(t.id, 7u);
        EXPECT_EQ(t.active, 0);
    });
}

TEST_F(TimerTest, ActiveTimerRefusesResetAndRepeatedEnable) {
    run([&] {
        NU_TIMER_OBJ t;
        NU_Create_Timer(&t, "tmr_a", routineA, 0, 50, 0, NU_DISABLE_TIMER);
        UNSIGNED start = now();
        NU_Control_Timer(&t, NU_ENABLE_TIMER);
        taskDelay(30);
        NU_Control_Timer(&t, NU_ENABLE_TIMER);   // does not restart
        EXPECT_EQ(NU_Reset_Timer(&t, routineB, 5, 0, NU_ENABLE_TIMER), NU_TIMER_ACTIVE);
        // Ends at tick 70. A restart at 30 would move the expiry to 80 and leave the log empty; an
        // accepted reset would log B0 at 35. Only the untouched timer gives A0 at 50.
        taskDelay(40);
        EXPECT_EQ(firedSoFar(), (std::vector<std::pair<std::string, UNSIGNED>>{{"A0", start + 50}}));
    });
}

TEST_F(TimerTest, PeriodicTimerFiresAfterInitialThenEveryPeriod) {
    run([&] {
        NU_TIMER_OBJ t;
        NU_Create_Timer(&t, "tmr_ip_arp", routineA, 0, 1, 2000, NU_DISABLE_TIMER);
        UNSIGNED start = now();
        NU_Control_Timer(&t, NU_ENABLE_TIMER);
        // Covers the expiries at 1, 2001 and 4001 and stops before 6001. The further 4000 ticks
        // pass 6001 and 8001, where a timer still running would show up.
        taskDelay(4500);
        NU_Control_Timer(&t, NU_DISABLE_TIMER);
        taskDelay(4000);
        EXPECT_EQ(firedSoFar(), (std::vector<std::pair<std::string, UNSIGNED>>{
                                    {"A0", start + 1}, {"A0", start + 2001}, {"A0", start + 4001}}));
    });
}

TEST_F(TimerTest, SetReadTimerFiresOnceAndRestarts) {
    run([&] {
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        ASSERT_EQ(NU_Create_Timer(&apptmr_reader, "tmr_rdr", entry_HISR_read_timer, 0, 1, 1,
                                  NU_DISABLE_TIMER),
                  0);
        // Sets a stale time-out bit, 0x80, beside an unrelated bit, 0x01; arming the timer must
        // clear only the first.
        SetEventFlags(&event_reader, 0x81, 4);
        UNSIGNED start = now();
        EXPECT_EQ(SetReadTimer(500), 0);
        EXPECT_EQ(event_reader.current, 0x01u);   // the old time-out is cleared
        taskDelay(300);
        EXPECT_EQ(SetReadTimer(500), 0);          // restarts the 500 ticks
        UNSIGNED out = 0;
        EXPECT_EQ(ReadEventFlags(&event_reader, 0x80, &out, 3, 2000), 1);
        // The second call came at tick 300, so the expiry is at 300 + 500 = 800 and not at 500.
        EXPECT_EQ(now() - start, 800u);
        // The timer was created with a period of 1; the extra ticks show that SetReadTimer made it
        // a one-shot.
        taskDelay(1000);
        EXPECT_EQ(firedSoFar(),
                  (std::vector<std::pair<std::string, UNSIGNED>>{{"read", start + 800}}));
    });
}

TEST_F(TimerTest, SetIPTimerArmsOncePerOn) {
    struct Step {
        uint8_t on;
        UNSIGNED ms;
    };
    run([&] {
        ASSERT_EQ(NU_Create_Timer(&apptmr_ip, "tmr_ip", entry_HISR_IP_timer, 0, 1, 1,
                                  NU_DISABLE_TIMER),
                  0);
        UNSIGNED start = now();
        const Step kSteps[] = {{1, 0}, {1, 300}, {1, 300}};   // nothing, arm, nothing
        for (const Step& s : kSteps) EXPECT_EQ(SetIPTimer(s.on, s.ms), 0);
        taskDelay(400);
        // The timer expired at 300 but still counts as on, so it must be switched off before it
        // can be armed again. Armed at 400, it expires at 700.
        SetIPTimer(0, 0);
        SetIPTimer(1, 300);   // off then on arms again
        taskDelay(400);
        EXPECT_EQ(firedSoFar(), (std::vector<std::pair<std::string, UNSIGNED>>{
                                    {"ip", start + 300}, {"ip", start + 700}}));
        SetIPTimer(0, 0);
        SetIPTimer(1, 300);
        SetIPTimer(0, 0);     // disarmed before it expires
        // Runs past the 300 ticks of the cancelled timer, so a size still at 2 shows that it never
        // fired.
        taskDelay(400);
        EXPECT_EQ(firedSoFar().size(), 2u);
    });
}

// Routines run in posting order on "t_TmrDfr"; a disable does not withdraw an expiry
// that is already queued.
TEST_F(TimerTest, QueuedExpiryRunsAfterDisableInPostingOrder) {
    // Static so that the lambda below can use it without a capture; only a captureless lambda
    // converts to the plain function pointer a timer takes.
    static SEM_ID sBusy;
    run([&] {
        sBusy = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        NU_TIMER_OBJ slow, a, b;
        NU_Create_Timer(&slow, "tmr_slow",
                        [](UNSIGNED) {
                            // Logged before blocking, so the entry carries the expiry tick, start
                            // + 10.
                            fired("slow");
                            semTake(sBusy, WAIT_FOREVER);   // keeps the deferred task busy
                        },
                        0, 10, 0, NU_DISABLE_TIMER);
        NU_Create_Timer(&a, "tmr_a", routineA, 1, 30, 0, NU_DISABLE_TIMER);
        NU_Create_Timer(&b, "tmr_b", routineB, 2, 20, 0, NU_DISABLE_TIMER);
        UNSIGNED start = now();
        NU_Control_Timer(&slow, NU_ENABLE_TIMER);
        NU_Control_Timer(&a, NU_ENABLE_TIMER);
        NU_Control_Timer(&b, NU_ENABLE_TIMER);
        taskDelay(50);
        // The message for slow has already been taken off. Waiting are b, expired at 20, and a,
        // expired at 30, in that order although a was enabled first.
        EXPECT_EQ(lQUE_HowManyMsgs(&que_AppTimerDefer), 2);
        NU_Control_Timer(&a, NU_DISABLE_TIMER);
        NU_Control_Timer(&b, NU_DISABLE_TIMER);
        semGive(sBusy);
        ASSERT_TRUE(waitFor([&] { return firedSoFar().size() == 3; }));
        auto f = firedSoFar();
        EXPECT_EQ(f[0], (std::pair<std::string, UNSIGNED>{"slow", start + 10}));
        // Only the names are checked: these two run when the semaphore is given, not at their
        // expiry ticks.
        EXPECT_EQ(f[1].first, "B2");
        EXPECT_EQ(f[2].first, "A1");
    });
}

// An expiry that finds "q_OsTmr" full is dropped at interrupt level, never waited for.
TEST_F(TimerTest, ExpiryIsDroppedWhenDeferralQueueIsFull) {
    static SEM_ID sBusy;
    run([&] {
        sBusy = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        NU_TIMER_OBJ slow, late;
        NU_Create_Timer(&slow, "tmr_slow", [](UNSIGNED) { semTake(sBusy, WAIT_FOREVER); }, 0, 1, 0,
                        NU_DISABLE_TIMER);
        NU_Create_Timer(&late, "tmr_late", routineA, 5, 20, 0, NU_DISABLE_TIMER);
        NU_Control_Timer(&slow, NU_ENABLE_TIMER);
        // Lets the deferred task take the message for slow and block in it, so that the whole
        // queue is free for the filling below.
        taskDelay(5);
        // Null timer pointers serve as filler: the deferred task drains them later without running
        // a routine.
        NU_TIMER_OBJ* none = nullptr;
        for (UNSIGNED i = 0; i < APP_TIMER_DEFER_MSGS; ++i)
            ASSERT_EQ(qSend(&que_AppTimerDefer, &none, NU_PTR_WORDS), 1);
        EXPECT_EQ(QUE_Available(&que_AppTimerDefer), 0);
        testing::internal::CaptureStdout();
        NU_Control_Timer(&late, NU_ENABLE_TIMER);
        // The late timer expires after 20 ticks, while the queue is still full and its only reader
        // is blocked.
        taskDelay(40);
        semGive(sBusy);
        ASSERT_TRUE(waitFor([&] { return lQUE_HowManyMsgs(&que_AppTimerDefer) == 0; }));
        // An empty queue shows only that the last message was taken; the delay leaves time for it
        // to be handled before the log is checked.
        taskDelay(10);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QUE_Send queue q_OsTmr is full waiting until available\n"),
                  std::string::npos)
            << out;
        // The slow routine logs nothing in this test, so an entry could only have come from the
        // dropped expiry.
        EXPECT_TRUE(firedSoFar().empty());
    });
}

// The shell's software trigger fires the reader's trigger hook every period.
TEST_F(TimerTest, VirtualTriggerRepeatsUntilStopped) {
    run([&] {
        ASSERT_EQ(RegisterVirtualTriggerCommands(), OK);
        std::string out;
        UNSIGNED start = now();
        ASSERT_EQ(vxShellExecute("StartVirtT 100", &out), 0);
        // Stops midway between the triggers at 300 and 400. The next 300 ticks would show further
        // entries if the stop command had not worked.
        taskDelay(350);
        ASSERT_EQ(vxShellExecute("StopVirtT", &out), 0);
        taskDelay(300);
        EXPECT_EQ(firedSoFar(), (std::vector<std::pair<std::string, UNSIGNED>>{
                                    {"trigger1", start + 100},
                                    {"trigger1", start + 200},
                                    {"trigger1", start + 300}}));
    });
}

}  // namespace
