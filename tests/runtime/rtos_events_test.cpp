// Event groups and the event-flag wrappers, on the virtual clock.
#include "runtime/event_flags.h"
#include "runtime/nucleus.h"
#include "runtime/rtos_objects.h"
#include "runtime/sw_watchdog.h"

#include <tickLib.h>
#include <wdLib.h>

#include <atomic>
#include <string>

#include "vx_test.h"

namespace {

// Checks event groups at two levels: the NU calls, and the ReadEventFlags and SetEventFlags
// wrappers, which use other operation codes and other return values. Bits are set in a group, a
// request is polled or waited for, and the tests compare the status, the bits handed out and what
// is left in g.current. Waiters are spawned at a higher priority than the body at 100, so they are
// already blocked when the body sets bits. As the clock is virtual, many elapsed times can be
// compared exactly.
class EventTest : public vxtest::VirtualClockTest {};

// Elapsed times are taken as unsigned differences, which stay right even if the counter wraps
// between the two readings.
UNSIGNED now() { return static_cast<UNSIGNED>(tickGet()); }

TEST_F(EventTest, RetrieveWithoutWaitByOperation) {
    // A request that is met hands out initial & requested: 0x0F with 0x31 gives 0x01. Consuming
    // then clears just those bits and leaves 0x0E. An unmet request hands out 0 and changes
    // nothing in the group.
    struct Case {
        const char* what;
        UNSIGNED initial, requested;
        OPTION op;
        STATUS status;
        UNSIGNED out, after;
    };
    const Case kCases[] = {
        {"OR met keeps bits", 0x0F, 0x31, NU_OR, 0, 0x01, 0x0F},
        {"OR+consume takes only requested bits that were set", 0x0F, 0x31, NU_OR_CONSUME, 0, 0x01,
         0x0E},
        {"OR none set", 0x0C, 0x03, NU_OR, NU_NOT_PRESENT, 0, 0x0C},
        {"AND met never clears", 0x07, 0x03, NU_AND, 0, 0x03, 0x07},
        {"AND+consume clears requested", 0x07, 0x03, NU_AND_CONSUME, 0, 0x03, 0x04},
        {"AND partly set", 0x01, 0x03, NU_AND, NU_NOT_PRESENT, 0, 0x01},
        {"AND+consume partly set leaves bits", 0x01, 0x03, NU_AND_CONSUME, NU_NOT_PRESENT, 0, 0x01},
    };
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_test"), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // ANDing with 0 empties the group, so bits left by the previous case cannot satisfy
            // this one.
            NU_Set_Events(&g, 0, NU_AND);
            NU_Set_Events(&g, c.initial, NU_OR);
            // A value no case expects, which proves that out is written on failure too, where it
            // must become 0.
            UNSIGNED out = 0xDEAD;
            EXPECT_EQ(NU_Retrieve_Events(&g, c.requested, c.op, &out, NU_NO_SUSPEND), c.status);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(g.current, c.after);
        }
    });
}

// ReadEventFlags numbers its wait types differently from the NU operations.
TEST_F(EventTest, ReadEventFlagsWaitTypeMapping) {
    // Wait type 0 is AND, 1 is AND with consume, 2 is OR, 3 is OR with consume, and the unlisted
    // value 9 is treated as plain OR. The last row uses the top bit, so masks must be handled as
    // unsigned.
    struct Case {
        const char* what;
        UNSIGNED initial, mask;
        OPTION waitType;
        int result;
        UNSIGNED out, after;
    };
    const Case kCases[] = {
        {"0 AND unmet", 0x01, 0x03, 0, 0, 0, 0x01},
        {"0 AND met keeps", 0x07, 0x03, 0, 1, 0x03, 0x07},
        {"1 AND+consume", 0x07, 0x03, 1, 1, 0x03, 0x04},
        {"1 AND+consume unmet", 0x02, 0x03, 1, 0, 0, 0x02},
        {"2 OR keeps", 0x01, 0x03, 2, 1, 0x01, 0x01},
        {"3 OR+consume", 0x21, 0x20, 3, 1, 0x20, 0x01},
        {"other value is OR", 0x01, 0x03, 9, 1, 0x01, 0x01},
        {"reader idle mask OR", 0x80000000, 0x8000002F, 2, 1, 0x80000000, 0x80000000},
    };
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_map"), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // Operation 5 ANDs and so clears the group with 0; operation 4 then ORs the start bits
            // in.
            SetEventFlags(&g, 0, 5);
            SetEventFlags(&g, c.initial, 4);
            UNSIGNED out = 0xDEAD;
            // The result is 1 for met and 0 for unmet, the reverse of NU_Retrieve_Events, where 0
            // means success.
            EXPECT_EQ(ReadEventFlags(&g, c.mask, &out, c.waitType, 0), c.result);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(g.current, c.after);
        }
        // A consumed bit is gone for the next poll.
        SetEventFlags(&g, 0x20, 4);
        UNSIGNED out = 0;
        EXPECT_EQ(ReadEventFlags(&g, 0x20, &out, 3, 0), 1);
        EXPECT_EQ(out, 0x20u);
        EXPECT_EQ(ReadEventFlags(&g, 0x20, &out, 3, 0), 0);
        EXPECT_EQ(out, 0u);
    });
}

TEST_F(EventTest, SetEventFlagsOperationFiveAnds) {
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_set"), 0);
        EXPECT_EQ(SetEventFlags(&g, 0x81, 4), 1);
        EXPECT_EQ(SetEventFlags(&g, 0x10, 0), 1);   // any value but 5 ORs
        EXPECT_EQ(g.current, 0x91u);
        // ANDing keeps the bits named in the mask, so clearing a bit means passing its complement:
        // 0x91 & ~0x80 leaves 0x11.
        EXPECT_EQ(SetEventFlags(&g, ~0x80u, 5), 1);
        EXPECT_EQ(g.current, 0x11u);
    });
}

// Waits that end after a set, for each operation: AND only consumes when asked.
TEST_F(EventTest, WaitedRequestsConsumeOnlyWhenAsked) {
    struct Case {
        OPTION op;
        UNSIGNED after;
    };
    const Case kCases[] = {{NU_AND, 0x07}, {NU_AND_CONSUME, 0x04}, {NU_OR, 0x07}, {NU_OR_CONSUME, 0x04}};
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.op);
            NU_EVENT_GROUP_OBJ g;
            ASSERT_EQ(NU_Create_Event_Group(&g, "ev_wait"), 0);
            // 99 stands for a call that has not returned yet. The same marker is used for waiting
            // tasks in the tests below.
            std::atomic<int> status{99};
            UNSIGNED out = 0;
            // Priority 50 lets the waiter run up to its wait before the body goes on to set bits.
            spawn("tWaiter", 50, [&] { status = NU_Retrieve_Events(&g, 0x03, c.op, &out, 1000); });
            // The waiter sleeps; an AND waiter must sleep on through a partial set.
            NU_Set_Events(&g, 0x04, NU_OR);
            NU_Set_Events(&g, 0x01, NU_OR);
            // Bit 2 of the operation value, tested here, marks the AND forms, and bit 1 marks
            // consume. With 0x05 set, the AND request for 0x03 still lacks 0x02, so the waiter
            // must not have returned.
            if (c.op & 2) {
                EXPECT_EQ(status.load(), 99);
            }
            NU_Set_Events(&g, 0x02, NU_OR);
            // The waiter stores status after the call has filled out, so out may be read once
            // status has changed. The wait also keeps g alive until its waiter is finished.
            ASSERT_TRUE(waitFor([&] { return status.load() != 99; }));
            EXPECT_EQ(status.load(), 0);
            EXPECT_EQ(out, c.op & 2 ? 0x03u : 0x01u);
            // An AND waiter ends at 0x07, and consuming 0x03 leaves 0x04. An OR waiter already
            // ends at the 0x01 set: consuming turns 0x05 into 0x04, and the later 0x02 makes it
            // 0x06.
            EXPECT_EQ(g.current, c.op & 2 ? c.after : (c.op & 1 ? 0x06u : 0x07u));
        }
    });
}

TEST_F(EventTest, AndNeverFullySetTimesOut) {
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_and"), 0);
        NU_Set_Events(&g, 0x01, NU_OR);
        UNSIGNED out = 0xDEAD;
        UNSIGNED start = now();
        EXPECT_EQ(NU_Retrieve_Events(&g, 0x03, NU_AND, &out, 100), NU_TIMEOUT);
        EXPECT_EQ(now() - start, 100u);
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(g.current, 0x01u);
        // A waiter that times out must give its slot back; the group has a fixed number of them,
        // and a leaked one would be lost to later waiters.
        for (const EVENT_WAITER& w : g.waiters) EXPECT_EQ(w.tid, TASK_ID{});
    });
}

// One set wakes both waiters; the first to run consumes, the other ends at once.
TEST_F(EventTest, WokenWaiterWhoseBitsWereTakenEndsAtOnce) {
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_race"), 0);
        std::atomic<int> hi{99}, lo{99};
        std::atomic<UNSIGNED> loEnd{0};
        UNSIGNED outHi = 0, outLo = 0xDEAD;
        // At 40 this task runs before tLo at 50, so it takes the bit first once both are woken.
        spawn("tHi", 40, [&] { hi = NU_Retrieve_Events(&g, 0x1, NU_OR_CONSUME, &outHi, 1000); });
        spawn("tLo", 50, [&] {
            lo = NU_Retrieve_Events(&g, 0x1, NU_OR_CONSUME, &outLo, 1000);
            loEnd = now();
        });
        taskDelay(10);
        UNSIGNED setAt = now();
        NU_Set_Events(&g, 0x1, NU_OR);
        ASSERT_TRUE(waitFor([&] { return lo.load() != 99; }));
        EXPECT_EQ(hi.load(), 0);
        EXPECT_EQ(outHi, 0x1u);
        // NU_TIMEOUT does not mean that the full time has passed: the loser returns it in the same
        // tick as the set, with 0 in out and without going back to wait for the rest of its 1000
        // ticks.
        EXPECT_EQ(lo.load(), NU_TIMEOUT);
        EXPECT_EQ(outLo, 0u);
        EXPECT_EQ(loEnd.load(), setAt);
        EXPECT_EQ(g.current, 0u);
    });
}

// Five slots; a sixth waiter must still see the bits and never write past the record.
TEST_F(EventTest, SixWaitersAllSeeTheSet) {
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_six"), 0);
        std::atomic<int> done{0};
        std::atomic<int> failed{0};
        // Plain OR leaves 0x4 in the group, so no waiter can take the bit away from another.
        for (int i = 0; i < 6; ++i) {
            std::string name = "tW" + std::to_string(i);
            spawn(name.c_str(), 50, [&] {
                UNSIGNED out = 0;
                if (NU_Retrieve_Events(&g, 0x4, NU_OR, &out, 1000) != 0 || out != 0x4) ++failed;
                ++done;
            });
        }
        taskDelay(5);
        int used = 0;
        // A slot is in use while its tid is not empty. Six tasks wait here, but the count stops at
        // the number of slots.
        for (const EVENT_WAITER& w : g.waiters) used += w.tid != TASK_ID{};
        EXPECT_EQ(used, NU_EVENT_WAITERS);
        UNSIGNED setAt = now();
        NU_Set_Events(&g, 0x4, NU_OR);
        ASSERT_TRUE(waitFor([&] { return done.load() == 6; }));
        EXPECT_EQ(failed.load(), 0);
        // The waiter without a slot must notice the bits within a tick of the set, not at the end
        // of its 1000-tick wait.
        EXPECT_LE(now() - setAt, 1u);
    });
}

TEST_F(EventTest, TwentySixthGroupIsRefused) {
    runTask(100, [&] {
        // The Events table keeps pointers to these records, so they are static and outlive the
        // lambda. The test needs an empty table at the start, as all 25 creations must succeed.
        static NU_EVENT_GROUP_OBJ groups[NU_MAX_EVENT_GROUPS + 1];
        for (int i = 0; i < NU_MAX_EVENT_GROUPS; ++i)
            ASSERT_EQ(NU_Create_Event_Group(&groups[i], "ev_n"), 0) << i;
        testing::internal::CaptureStdout();
        EXPECT_EQ(NU_Create_Event_Group(&groups[NU_MAX_EVENT_GROUPS], "ev_26"), NU_EVENT_TABLE_FULL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "SEM Create FAIL\r\n\n\r");
        // The refused group is not counted, and the last accepted one keeps slot 24, the highest
        // index of the 25.
        EXPECT_EQ(Total_Event_Groups, static_cast<UNSIGNED>(NU_MAX_EVENT_GROUPS));
        EXPECT_EQ(Events[24].group, &groups[24]);
        EXPECT_EQ(groups[24].index, 24u);
        EXPECT_EQ(Events[0].creator, taskIdSelf());
        // The earlier groups keep working.
        UNSIGNED out = 0;
        SetEventFlags(&groups[24], 0x8, 4);
        EXPECT_EQ(ReadEventFlags(&groups[24], 0x8, &out, 3, 0), 1);
        EXPECT_EQ(out, 0x8u);
    });
}

// Runs as a watchdog handler at interrupt level, where blocking is not allowed. The group's
// address travels in the integer argument.
void setFromInterrupt(_Vx_usr_arg_t group) {
    SetEventFlags(reinterpret_cast<NU_EVENT_GROUP_OBJ*>(group), 0x100, 4);
}

TEST_F(EventTest, InterruptLevelSetWakesWaiter) {
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_isr"), 0);
        WDOG_ID wd = wdCreate();
        UNSIGNED start = now();
        wdStart(wd, 30, reinterpret_cast<FUNCPTR>(setFromInterrupt),
                reinterpret_cast<_Vx_usr_arg_t>(&g));
        UNSIGNED out = 0;
        EXPECT_EQ(ReadEventFlags(&g, 0x100, &out, 3, 2000), 1);
        EXPECT_EQ(out, 0x100u);
        // The set at tick 30 ends the wait at once, although the wait could go on for 2000 ticks.
        EXPECT_EQ(now() - start, 30u);
        EXPECT_EQ(g.current, 0u);
    });
}

// Wait values: 0 polls, 1 is forever (never one tick), n is n ticks in slices of 200,
// with the watchdog's answer after each slice.
TEST_F(EventTest, WaitsRunInSlicesOfTwoHundredTicks) {
    struct Case {
        const char* what;
        UNSIGNED wait;
        int setAfter;            // ticks until 0x2 is set, -1 never
        int result;
        UNSIGNED elapsed;
        // Counts one call per slice begun, including a slice that a set cuts short. A set after
        // 700 ticks gives 200, 200, 200 and 100, so 4 calls; a set after 300 gives 2.
        UNSIGNED hookCalls;
    };
    const Case kCases[] = {
        {"450 unmet: 200, 200, 50", 450, -1, 0, 450, 3},
        {"450 met in the second slice", 450, 300, 1, 300, 2},
        {"1 waits forever", 1, 700, 1, 700, 4},
        {"0 polls without the hook", 0, -1, 0, 0, 0},
        {"200 is one slice", 200, -1, 0, 200, 1},
    };
    runTask(100, [&] {
        NU_EVENT_GROUP_OBJ g;
        ASSERT_EQ(NU_Create_Event_Group(&g, "ev_slice"), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            SetEventFlags(&g, 0, 5);
            const Case* pc = &c;
            std::atomic<int> result{99};
            std::atomic<UNSIGNED> elapsed{0};
            // The waiter is the reader task's record, so the watchdog hook counts its calls.
            static const Case* sCase;
            static std::atomic<int>* sResult;
            static std::atomic<UNSIGNED>* sElapsed;
            static NU_EVENT_GROUP_OBJ* sGroup;
            // The task's entry is a lambda without captures, so the case and the result variables
            // reach it through statics. They must be set before the task is created, since it
            // starts right away.
            sCase = pc;
            sResult = &result;
            sElapsed = &elapsed;
            sGroup = &g;
            // The count runs on from case to case unless cleared. Entry 3 is the one that belongs
            // to task_reader.
            gsWDOG.task[3].hookCalls = 0;
            // Priority 50 puts the task ahead of the body, so its start tick is read before the
            // body's delay begins and elapsed can match setAfter exactly.
            ASSERT_EQ(NU_Create_Task(
                          &task_reader, "t_rdr",
                          [](UNSIGNED, void*) {
                              UNSIGNED start = static_cast<UNSIGNED>(tickGet());
                              UNSIGNED out = 0;
                              int r = ReadEventFlags(sGroup, 0x2, &out, 2, sCase->wait);
                              *sElapsed = static_cast<UNSIGNED>(tickGet()) - start;
                              *sResult = r;
                          },
                          0, nullptr, nullptr, 16384, 50, 0, NU_PREEMPT, NU_START),
                      0);
            if (c.setAfter >= 0) {
                taskDelay(c.setAfter);
                SetEventFlags(&g, 0x2, 4);
            }
            ASSERT_TRUE(waitFor([&] { return result.load() != 99; }));
            EXPECT_EQ(result.load(), c.result);
            EXPECT_EQ(elapsed.load(), c.elapsed);
            EXPECT_EQ(gsWDOG.task[3].hookCalls, c.hookCalls);
            EXPECT_EQ(g.current, c.setAfter >= 0 ? 0x2u : 0u);   // OR keeps the bit
        }
    });
}

}  // namespace
