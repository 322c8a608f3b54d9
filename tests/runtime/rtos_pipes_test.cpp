// Message pipes of the RTOS layer, on the virtual clock.
#include "runtime/pipes.h"

#include <taskLib.h>
#include <tickLib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "vx_test.h"

namespace {

// Checks message pipes: how the size is recorded, how reads and writes report their byte counts,
// and how long a waiting call takes. Sends and receives go through the PIPE calls on a pipe made
// by NU_Create_Pipe. Waiting is done by looking at the pipe at intervals of 200 ticks, so a
// waiting task notices a change at its next look and not when it happens. Waiting tasks run at 50,
// ahead of the body at 100, so their start tick is known.
class PipeTest : public vxtest::VirtualClockTest {};

UNSIGNED now() { return static_cast<UNSIGNED>(tickGet()); }

TEST_F(PipeTest, SizesAndRoom) {
    // The recorded size is cut to whole messages for both kinds: 10 bytes in messages of 3 hold 3
    // messages, so 9; 1003 in messages of 100 becomes 1000.
    struct Case {
        const char* name;
        UNSIGNED size, messageSize;
        OPTION kind;
        UNSIGNED recordedSize;
    };
    const Case kCases[] = {
        {"/pipe/fixed", 2000, 1, NU_FIXED_SIZE, 2000},
        {"/pipe/fixed3", 10, 3, NU_FIXED_SIZE, 9},
        {"/pipe/var", 1003, 100, NU_VARIABLE_SIZE, 1000},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            NU_PIPE_OBJ p;
            ASSERT_EQ(NU_Create_Pipe(&p, c.name, nullptr, c.size, c.kind, c.messageSize, NU_FIFO), 0);
            EXPECT_EQ(p.size, c.recordedSize);
            EXPECT_EQ(PIPE_GetMessageSize(&p), c.messageSize);
            EXPECT_EQ(PIPE_GetAvailableSize(&p), c.recordedSize);
            char byte = 'x';
            EXPECT_EQ(PIPE_Send(&p, &byte, 1, 0), 1);
            // Room is counted in whole messages, whatever their real length. One byte in the
            // variable pipe takes up 100 of the 1000 bytes and leaves 900.
            EXPECT_EQ(PIPE_GetDataSize(&p), c.messageSize);
            EXPECT_EQ(PIPE_GetAvailableSize(&p), c.recordedSize - c.messageSize);
            PIPE_Clear(&p);
            EXPECT_EQ(PIPE_GetDataSize(&p), 0u);
        }
    });
}

TEST_F(PipeTest, CreateFailuresArePrinted) {
    runTask(100, [&] {
        // Pipe names must be unique, so q is refused because p already holds the name.
        NU_PIPE_OBJ p, q;
        ASSERT_EQ(NU_Create_Pipe(&p, "/pipe/dup", nullptr, 100, NU_FIXED_SIZE, 10, NU_FIFO), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(NU_Create_Pipe(&q, "/pipe/dup", nullptr, 100, NU_FIXED_SIZE, 10, NU_FIFO),
                  NU_PIPE_FAILED);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Pipe /pipe/dup Not Created\n");
    });
}

TEST_F(PipeTest, ReceiveNeverWaits) {
    runTask(100, [&] {
        NU_PIPE_OBJ p;
        ASSERT_EQ(NU_Create_Pipe(&p, "p_EIP", nullptr, 400, NU_VARIABLE_SIZE, 100, NU_FIFO), 0);
        char buf[100];
        UNSIGNED count = 99;
        EXPECT_EQ(PIPE_Receive(&p, buf, sizeof buf, &count), 0);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(PIPE_Send(&p, "hello", 5, 1), 5);
        ASSERT_EQ(PIPE_Send(&p, "ab", 2, 1), 2);
        // Messages keep their boundaries: the buffer has room for both, yet one call returns just
        // the 5 bytes of the first. No terminator is relied on, so the text is built from the
        // length.
        EXPECT_EQ(PIPE_Receive(&p, buf, sizeof buf, &count), 5);
        EXPECT_EQ(count, 5u);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(PIPE_Receive(&p, buf, sizeof buf, &count), 2);
        EXPECT_EQ(count, 2u);
    });
}

// The wait looks at the pipe every fifth of a second, cutting the last step short.
TEST_F(PipeTest, WaitForReceiveStepsThroughTheTimeout) {
    // A timeout of 450 is split into 200, 200 and 50. Data sent at 250 misses the look at 200 and
    // is found at 400. A timeout of 0 sets no limit, so data sent at 1100 is found at 1200.
    struct Case {
        const char* what;
        UNSIGNED timeout;
        int sendAfter;        // -1: nothing arrives
        int result;
        UNSIGNED elapsed;
    };
    const Case kCases[] = {
        {"450 without data: 200, 200, 50", 450, -1, 0, 450},
        {"data at 250 is seen at 400", 450, 250, 1, 400},
        {"short timeout is one step", 30, -1, 0, 30},
        {"0 waits until data", 0, 1100, 1, 1200},
    };
    runTask(100, [&] {
        NU_PIPE_OBJ p;
        ASSERT_EQ(NU_Create_Pipe(&p, "p_YModem", nullptr, 2000, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // A message left over from an earlier case would end the next wait at once.
            PIPE_Clear(&p);
            std::atomic<int> result{99};
            std::atomic<UNSIGNED> elapsed{0};
            std::atomic<UNSIGNED> count{0};
            // The task gets to its wait before the body starts its delay, so sendAfter and elapsed
            // count from the same tick.
            spawn("tRecv", 50, [&] {
                char b = 0;
                UNSIGNED n = 0;
                UNSIGNED start = now();
                result = PIPE_WaitForReceive(&p, &b, 1, &n, c.timeout);
                elapsed = now() - start;
                count = n;
            });
            if (c.sendAfter >= 0) {
                taskDelay(c.sendAfter);
                PIPE_Send(&p, "Y", 1, 0);
            }
            ASSERT_TRUE(waitFor([&] { return result.load() != 99; }));
            EXPECT_EQ(result.load(), c.result);
            EXPECT_EQ(elapsed.load(), c.elapsed);
            EXPECT_EQ(count.load(), c.result ? 1u : 0u);
        }
    });
}

TEST_F(PipeTest, SuspendingSendWaitsForRoom) {
    runTask(100, [&] {
        NU_PIPE_OBJ p;
        ASSERT_EQ(NU_Create_Pipe(&p, "p_small", nullptr, 2, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        // Asking to suspend makes no difference while there is room; these two sends return at
        // once and fill the pipe.
        ASSERT_EQ(PIPE_Send(&p, "a", 1, 1), 1);
        ASSERT_EQ(PIPE_Send(&p, "b", 1, 1), 1);
        std::atomic<int> sent{99};
        std::atomic<UNSIGNED> at{0};
        UNSIGNED start = now();
        spawn("tSend", 50, [&] {
            sent = PIPE_Send(&p, "c", 1, 1);
            at = now();
        });
        taskDelay(50);
        EXPECT_EQ(sent.load(), 99);
        char b;
        UNSIGNED n;
        // Room appears at tick 50, but the sender last looked at tick 0 and looks again at 200.
        EXPECT_EQ(PIPE_Receive(&p, &b, 1, &n), 1);
        ASSERT_TRUE(waitFor([&] { return sent.load() != 99; }));
        EXPECT_EQ(sent.load(), 1);
        EXPECT_EQ(at.load() - start, 200u);   // seen at the next fifth of a second
        // Deleting works with messages still inside: "b" and "c" were never read. The sender has
        // returned by then, so no task is using the pipe.
        EXPECT_EQ(PipeDelete(&p), OK);
    });
}

}  // namespace
