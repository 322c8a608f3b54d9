// Queues and mailboxes of the RTOS layer.
#include "runtime/mailbox.h"
#include "runtime/queues.h"

#include <taskLib.h>
#include <tickLib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "vx_test.h"

namespace {

// Checks queues and mailboxes: capacity, order, behaviour when full or empty, and the answers
// given for a record that was never created. Queue sizes and counts are in UNSIGNED words, while
// MBX_Receive reports bytes. Return values differ between the call families, so a check for
// success in one cannot be carried over to another. Where a call has to block, it runs in a task
// at 50, which reaches its wait before the body at 100 continues.
class QueueTest : public vxtest::VirtualClockTest {};

TEST_F(QueueTest, CapacityIsSizeOverMessageSize) {
    // Capacity is the whole number of messages that fit: 10 words in messages of 3 give 3. A
    // fixed-size queue records the 9 words it can use, while a variable one keeps the 10 asked
    // for.
    struct Case {
        UNSIGNED size, messageSize;
        OPTION kind;
        UNSIGNED capacity, recordedSize;
    };
    const Case kCases[] = {
        {160, 2, NU_FIXED_SIZE, 80, 160},
        {10, 3, NU_FIXED_SIZE, 3, 9},
        {10, 3, NU_VARIABLE_SIZE, 3, 10},
        {256, 1, NU_FIXED_SIZE, 256, 256},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.messageSize));
            NU_QUEUE_OBJ q;
            ASSERT_EQ(NU_Create_Queue(&q, "q_test", nullptr, c.size, c.kind, c.messageSize, NU_FIFO), 0);
            EXPECT_EQ(q.size, c.recordedSize);
            UNSIGNED msg[3] = {1, 2, 3};
            for (UNSIGNED i = 0; i < c.capacity; ++i) {
                // This answers whether there is room to send, not whether a message is waiting: 1
                // until the queue is full, then 0.
                ASSERT_EQ(QUE_Available(&q), 1) << i;
                ASSERT_EQ(qSend(&q, msg, c.messageSize), 1);
            }
            EXPECT_EQ(QUE_Available(&q), 0);
            EXPECT_EQ(lQUE_HowManyMsgs(&q), static_cast<long>(c.capacity));
        }
    });
}

// A full queue makes a task-level qSend log and wait until a receiver makes room.
TEST_F(QueueTest, SendToFullQueueLogsAndWaits) {
    runTask(100, [&] {
        NU_QUEUE_OBJ q;
        // 160 words in messages of 2 hold 80 messages, which the loop below fills exactly.
        ASSERT_EQ(NU_Create_Queue(&q, "q_proc", nullptr, 160, NU_FIXED_SIZE, 2, NU_FIFO), 0);
        UNSIGNED msg[2] = {23, 0};
        for (int i = 0; i < 80; ++i) ASSERT_EQ(qSend(&q, msg, 2), 1);
        testing::internal::CaptureStdout();
        std::atomic<int> sent{-1};
        // The poster overtakes the body, finds the queue full and writes its log line before the
        // wait, so the capture has to be running already.
        spawn("tPoster", 50, [&] {
            UNSIGNED last[2] = {81, 81};
            sent = qSend(&q, last, 2);
        });
        taskDelay(20);
        EXPECT_EQ(sent.load(), -1);   // still waiting for room
        UNSIGNED got[2] = {0, 0};
        UNSIGNED count = 0;
        EXPECT_EQ(qReceive(&q, got, 2, &count, 0), 1);
        ASSERT_TRUE(waitFor([&] { return sent.load() != -1; }));
        EXPECT_EQ(sent.load(), 1);
        taskDelay(5);
        std::string out = testing::internal::GetCapturedStdout();
        // Searched for instead of compared whole, so other output in the capture does no harm.
        EXPECT_NE(out.find("QUE_Send queue q_proc is full waiting until available\n"),
                  std::string::npos)
            << out;
        // One of the 80 first messages is already taken, so 79 remain ahead of the poster's. The
        // receive after this loop must then yield 81, which shows that the delayed message went to
        // the end.
        for (int i = 0; i < 79; ++i) ASSERT_EQ(qReceive(&q, got, 2, &count, 0), 1);
        EXPECT_EQ(qReceive(&q, got, 2, &count, 0), 1);
        EXPECT_EQ(got[0], 81u);
    });
}

TEST_F(QueueTest, ReceiveReportsTheWordsReceived) {
    runTask(100, [&] {
        NU_QUEUE_OBJ q;
        ASSERT_EQ(NU_Create_Queue(&q, "q_var", nullptr, 30, NU_VARIABLE_SIZE, 3, NU_FIFO), 0);
        UNSIGNED one = 0x11111111, three[3] = {1, 2, 3};
        ASSERT_EQ(qSend(&q, &one, 1), 1);
        ASSERT_EQ(qSend(&q, three, 3), 1);
        UNSIGNED buf[3] = {0, 0, 0};
        UNSIGNED count = 99;
        // The buffer takes 2 words but the message has 1, so count tells how much of the buffer is
        // valid.
        EXPECT_EQ(qReceive(&q, buf, 2, &count, 0), 1);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(buf[0], one);
        // The last argument allows waiting, but a message is there and the call returns at once.
        EXPECT_EQ(qReceive(&q, buf, 3, nullptr, 1), 1);   // count may be null
        EXPECT_EQ(buf[2], 3u);
        // Empty and not waiting: 0, buffer and count untouched.
        buf[0] = 0xAA;
        count = 42;
        EXPECT_EQ(qReceive(&q, buf, 3, &count, 0), 0);
        EXPECT_EQ(buf[0], 0xAAu);
        EXPECT_EQ(count, 42u);
    });
}

TEST_F(QueueTest, ResetEmptiesQueue) {
    runTask(100, [&] {
        NU_QUEUE_OBJ q, never;
        // An all-zero record stands for a queue that was never created, which the calls below must
        // recognise.
        std::memset(&never, 0, sizeof never);
        ASSERT_EQ(NU_Create_Queue(&q, "q_reset", nullptr, 10, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        UNSIGNED m = 5;
        for (int i = 0; i < 5; ++i) qSend(&q, &m, 1);
        EXPECT_EQ(QUE_Reset(&q), 0);
        EXPECT_EQ(lQUE_HowManyMsgs(&q), 0);
        // A record whose queue was never created fails at once everywhere.
        UNSIGNED count = 0;
        EXPECT_EQ(QUE_Reset(&never), -1);
        EXPECT_EQ(lQUE_HowManyMsgs(&never), -1);
        EXPECT_EQ(QUE_Available(&never), 0);
        EXPECT_EQ(qSend(&never, &m, 1), 0);
        // Returns at once even though waiting is allowed; otherwise the test would hang here. The
        // 0 is the same answer as for an empty queue, whereas the calls that return a count or a
        // status give -1.
        EXPECT_EQ(qReceive(&never, &m, 1, &count, 1), 0);
        EXPECT_EQ(QUE_WaitingTasks(&never), -1);
    });
}

TEST_F(QueueTest, WaitingTasksCountsReceivers) {
    runTask(100, [&] {
        NU_QUEUE_OBJ q;
        ASSERT_EQ(NU_Create_Queue(&q, "q_wait", nullptr, 4, NU_FIXED_SIZE, 1, NU_FIFO), 0);
        std::atomic<int> got{0};
        spawn("tRx", 50, [&] {
            UNSIGNED m = 0, count = 0;
            got = QUE_WaitForReceive(&q, &m, 1, &count);
        });
        // No delay is needed first: tRx runs ahead of the body and is already blocked in its
        // receive.
        EXPECT_EQ(QUE_WaitingTasks(&q), 1);
        UNSIGNED m = 1;
        EXPECT_EQ(QUE_WaitToSend(&q, &m, 1), 1);
        ASSERT_TRUE(waitFor([&] { return got.load() == 1; }));
        EXPECT_EQ(QUE_WaitingTasks(&q), 0);
    });
}

TEST_F(QueueTest, MailboxReportsWhatHappened) {
    runTask(100, [&] {
        NU_MAILBOX_OBJ mb, never;
        std::memset(&never, 0, sizeof never);
        ASSERT_EQ(NU_Create_Mailbox(&mb, "mb_fgrab", NU_FIFO), 0);
        // A mailbox message has a fixed length of four 32-bit words. The first word carries the
        // sequence number, and the last one shows that the whole message came through.
        uint32_t msg[4] = {1, 2, 3, 4};
        for (uint32_t i = 0; i < MBX_DEFAULT_MSGS; ++i) {
            msg[0] = i;
            ASSERT_EQ(NU_Send_To_Mailbox(&mb, msg, 0), 0) << i;
        }
        EXPECT_EQ(MBX_HasMessage(&mb), 1);
        // Full: the 33rd message is refused and said to be.
        msg[0] = 99;
        EXPECT_EQ(NU_Send_To_Mailbox(&mb, msg, 0), NU_OBJECT_FAILED);
        uint32_t got[4] = {};
        for (uint32_t i = 0; i < MBX_DEFAULT_MSGS; ++i) {
            ASSERT_EQ(NU_Receive_From_Mailbox(&mb, got, 0), 0);
            EXPECT_EQ(got[0], i);
            EXPECT_EQ(got[3], 4u);
        }
        // Exactly the 32 accepted messages came out, in order, so the refused one with 99 left
        // nothing behind.
        EXPECT_EQ(MBX_HasMessage(&mb), 0);
        got[0] = 0x55;
        EXPECT_EQ(NU_Receive_From_Mailbox(&mb, got, 0), NU_OBJECT_FAILED);
        EXPECT_EQ(got[0], 0x55u);
        // The MBX calls have their own results: receive gives -1 when empty and otherwise the 16
        // bytes of a message, while send gives 0 for success.
        EXPECT_EQ(MBX_Receive(&mb, got, 0), -1);
        EXPECT_EQ(MBX_Send(&mb, msg, 0), 0);
        EXPECT_EQ(MBX_Receive(&mb, got, 0), 16);

        EXPECT_EQ(NU_Send_To_Mailbox(&never, msg, 0), NU_MAILBOX_FAILED);
        // A mailbox that was never created has its own error code, distinct from the one for full
        // or empty, and it comes back without waiting.
        EXPECT_EQ(NU_Receive_From_Mailbox(&never, got, 1), NU_MAILBOX_FAILED);
        testing::internal::CaptureStdout();
        // The return value is the same 0 as for an empty mailbox; just the printed line tells the
        // two apart.
        EXPECT_EQ(MBX_HasMessage(&never), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mailbox Error --> [MBX_HasMessage()]\r\n");
    });
}

TEST_F(QueueTest, MailboxReceiveTimeoutAndBlockingSend) {
    runTask(100, [&] {
        NU_MAILBOX_OBJ mb;
        // This mailbox holds a single message, so the second send has to wait. Success is 1 here
        // but 0 from NU_Create_Mailbox.
        ASSERT_EQ(MBX_Create(&mb, 1), 1);
        uint32_t msg[4] = {7, 0, 0, 0}, got[4] = {};
        UNSIGNED start = static_cast<UNSIGNED>(tickGet());
        // With nothing inside, the call uses up its whole timeout of 25 ticks and returns 0; a
        // received message gives 1.
        EXPECT_EQ(MBX_Receive_Timeout(&mb, got, 25), 0);
        EXPECT_EQ(static_cast<UNSIGNED>(tickGet()) - start, 25u);
        ASSERT_EQ(NU_Send_To_Mailbox(&mb, msg, 0), 0);
        std::atomic<int> sent{99};
        spawn("tTx", 50, [&] {
            uint32_t second[4] = {8, 0, 0, 0};
            sent = NU_Send_To_Mailbox(&mb, second, 1);   // waits for room
        });
        EXPECT_EQ(sent.load(), 99);
        // Taking the 7 out makes the room that tTx waits for, and its 8 is then the next message
        // to arrive.
        EXPECT_EQ(MBX_Receive_Timeout(&mb, got, 10), 1);
        EXPECT_EQ(got[0], 7u);
        ASSERT_TRUE(waitFor([&] { return sent.load() != 99; }));
        EXPECT_EQ(sent.load(), 0);
        EXPECT_EQ(NU_Receive_From_Mailbox(&mb, got, 1), 0);
        EXPECT_EQ(got[0], 8u);
    });
}

}  // namespace
