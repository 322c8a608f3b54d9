// Csema, CsemLocker and CmsgQ on the kernel, timing on the virtual clock.
#include <gtest/gtest.h>

#include <intLib.h>
#include <msgQLib.h>
#include <taskLib.h>
#include <tickLib.h>

#include <cstring>

#include "core_console.h"
#include "runtime/cmsgq.h"
#include "runtime/csema.h"
#include "vx_test.h"

namespace {

// Runs the semaphore and message queue wrappers inside kernel tasks and checks return codes,
// elapsed ticks and the order in which tasks get to run. Order is recorded with mark and compared
// as a list. Test bodies run at priority 100 and helper tasks at lower numbers, which are more
// urgent, so a helper runs as soon as it is spawned or woken. Expected console messages are caught
// by a ConsoleCapture created before the call that prints them.
class CoreSyncTest : public vxtest::VirtualClockTest {};

struct Event {
    int id;
    char text[516];
};
// The queues below take sizeof(Event) as their message size: 4 + 516 with no padding.
static_assert(sizeof(Event) == 520);

}  // namespace

TEST_F(CoreSyncTest, TakeTimesOutInTicks) {
    runTask(100, [&] {
        Csema s(CSEMA_BINARY, 0);
        struct Case {
            int32_t ms;
            ULONG ticks;
        };
        // The wait is one tick per millisecond plus one, so 250 ms takes 251 ticks and even 0 ms
        // takes one.
        const Case kCases[] = {{10, 11}, {0, 1}, {250, 251}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.ms);
            const ULONG t0 = tickGet();
            EXPECT_EQ(s.Take(c.ms), -1);
            EXPECT_EQ(tickGet() - t0, c.ticks);
        }
        s.Give();
        // A semaphore that is already given is taken without the clock moving.
        const ULONG t0 = tickGet();
        EXPECT_EQ(s.Take(10), 0);
        EXPECT_EQ(tickGet(), t0);

        Csema full(CSEMA_BINARY, 1);
        EXPECT_EQ(full.Take(0), 0);
        Csema counting(CSEMA_COUNTING, 2);
        EXPECT_EQ(counting.Take(0), 0);
        EXPECT_EQ(counting.Take(0), 0);
        EXPECT_EQ(counting.Take(0), -1);
    });
}

TEST_F(CoreSyncTest, NestedLockersOnOneMutex) {
    runTask(100, [&] {
        for (CsemaType kind : {CSEMA_MUTEX, CSEMA_MUTEX_INV}) {
            SCOPED_TRACE(kind);
            // The loop body runs once for each mutex kind, so marks from the first round must not
            // reach the second.
            vxtest::clearMarks();
            Csema m(kind);
            {
                CsemLocker outer(&m);
                {
                    CsemLocker inner(&m);
                    // At priority 50 this task preempts the body at once and blocks on the mutex.
                    // Leaving the inner scope does not free it, since the outer locker still holds
                    // it. Leaving the outer one does, and the waiter runs before "released" is
                    // marked.
                    spawn("tWaiter", 50, [&] {
                        CsemLocker l(&m);
                        mark("waiter");
                    });
                    mark("inner");
                }
                mark("outer");
            }
            mark("released");
            EXPECT_EQ(marks(), (vxtest::Marks{"inner", "outer", "waiter", "released"}));
        }
        CsemLocker none(nullptr);   // no semaphore: nothing to hold
    });
}

TEST_F(CoreSyncTest, FlushAndPendingCount) {
    runTask(100, [&] {
        Csema s(CSEMA_BINARY, 0);
        spawn("tW1", 90, [&] { EXPECT_EQ(s.Take(-1), 0); mark("w1"); });
        spawn("tW2", 90, [&] { EXPECT_EQ(s.Take(-1), 0); mark("w2"); });
        // Both tasks must be waiting before the flush, which wakes just the tasks already pending.
        ASSERT_TRUE(waitFor([&] { return s.NumTasksPending() == 2; }));
        EXPECT_EQ(s.Flush(), 0);
        ASSERT_TRUE(waitFor([&] { return marks().size() == 2; }));
        EXPECT_EQ(s.NumTasksPending(), 0);
    });
}

namespace {
Csema* g_isrSema = nullptr;
int32_t g_isrResult = 0;
// The result goes out through globals because the connected routine receives nothing but a long.
// It lowers its own line at the end, which is what the test waits for.
void isrTake(long line) {
    g_isrResult = g_isrSema->Take(0);
    g_isrSema->Give();   // allowed at interrupt level
    vxIrqLower(static_cast<unsigned>(line));
}
}  // namespace

TEST_F(CoreSyncTest, TakeRefusedAtInterruptLevel) {
    runTask(100, [&] {
        ConsoleCapture con;
        Csema s(CSEMA_BINARY, 0);
        g_isrSema = &s;
        const unsigned line = 200;
        ASSERT_EQ(intConnect(INUM_TO_IVEC(line), reinterpret_cast<VOIDFUNCPTR>(isrTake), line), OK);
        intEnable(line);
        vxIrqRaise(line);
        // Also keeps s alive until the interrupt routine has finished with it.
        ASSERT_TRUE(waitFor([&] { return !vxIrqLevel(line); }));
        EXPECT_EQ(g_isrResult, -1);
        EXPECT_EQ(s.Take(0), 0);   // the interrupt routine's give
        EXPECT_TRUE(con.waitFor("Csema::Take -- called in interrupt context!\n"));
    });
}

TEST_F(CoreSyncTest, MessageQueueSendResults) {
    runTask(100, [&] {
        Event e{};
        e.id = 1;
        strcpy(e.text, "first");
        {
            // No queue id has been set, which is reported differently from a queue that was
            // deleted.
            CmsgQ<Event> none;
            EXPECT_EQ(none.Send(&e, 0), JOV_E_MSGQ_NOTCREATED);
        }
        CmsgQ<Event> q;
        // The queue is created by hand with two slots, so the third send below finds it full.
        q.m_queueId = msgQCreate(2, sizeof(Event), MSG_Q_FIFO);
        q.m_capacity = 2;
        ASSERT_NE(q.m_queueId, nullptr);
        EXPECT_EQ(q.Send(&e, 0), 0u);
        e.id = 2;
        EXPECT_EQ(q.Send(&e, 0), 0u);
        EXPECT_EQ(q.Send(&e, 0), JOV_E_MSGQ_FULL);
        const ULONG t0 = tickGet();
        EXPECT_EQ(q.Send(&e, 20), JOV_E_MSGQ_FULL);   // the wait expires
        // Here 20 ms is exactly 20 ticks, without the extra tick of Csema::Take.
        EXPECT_EQ(tickGet() - t0, 20u);

        Event got{};
        ASSERT_EQ(msgQReceive(q.m_queueId, reinterpret_cast<char*>(&got), sizeof got, NO_WAIT),
                  static_cast<ssize_t>(sizeof got));
        EXPECT_EQ(got.id, 1);
        EXPECT_STREQ(got.text, "first");

        // A receiver waiting forever gets a send at once.
        msgQReceive(q.m_queueId, reinterpret_cast<char*>(&got), sizeof got, NO_WAIT);
        // The queue was emptied just above, so this task blocks at once. The send then hands it
        // event 3, and being more urgent it leaves its mark before Send returns.
        spawn("tRecv", 50, [&] {
            Event r{};
            msgQReceive(q.m_queueId, reinterpret_cast<char*>(&r), sizeof r, WAIT_FOREVER);
            mark("got " + std::to_string(r.id));
        });
        e.id = 3;
        EXPECT_EQ(q.Send(&e, -1), 0u);
        EXPECT_EQ(marks(), (vxtest::Marks{"got 3"}));
    });
}

TEST_F(CoreSyncTest, DeletedQueueIsInvalidAndItsDestructorAsserts) {
    runTask(100, [&] {
        ConsoleCapture con;
        Event e{};
        {
            CmsgQ<Event> q;
            q.m_queueId = msgQCreate(2, sizeof(Event), MSG_Q_FIFO);
            ASSERT_EQ(msgQDelete(q.m_queueId), OK);   // deleted behind the object's back
            // The id is still set although the kernel object is gone, so the send reports an
            // invalid queue, and the destructor at the end of this block prints the assertion
            // checked below.
            EXPECT_EQ(q.Send(&e, 0), JOV_E_MSGQ_INVALID);
        }
        EXPECT_TRUE(con.waitFor("Assert Exception (m_queueId == 0):\n--> file ipcore/msgq, line 641\n"));
    });
}
