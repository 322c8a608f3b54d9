// Message queues: order, hand-over to waiting receivers, full queues, interrupt level.
#include <vx_test.h>

#include <errnoLib.h>
#include <intLib.h>
#include <msgQLib.h>
#include <objLib.h>
#include <taskLib.h>
#include <tickLib.h>

#include <cstring>
#include <thread>

using vxtest::Marks;

// Checks message queues by sending short strings and comparing what comes out, and in which order
// tasks run around each call. The send and recv helpers cover the plain cases, while tests that
// expect a failure mostly call the library directly to read its status and errno. Receivers and
// senders at priority 50 outrank the test body at 100, so they run as soon as they are spawned or
// readied. One test sends from an interrupt routine through the shared queue gQ.
class KernelMsgQ : public vxtest::KernelTest {};
// Runs on a virtual clock, which lets the timeout test expect an exact tick count.
class KernelMsgQVirtual : public vxtest::VirtualClockTest {};

namespace {
// For sends that must succeed; a failure is reported with the message text, and the calling task
// carries on.
void send(MSG_Q_ID q, const std::string& s, int pri = MSG_PRI_NORMAL, _Vx_ticks_t tmo = NO_WAIT) {
    EXPECT_EQ(msgQSend(q, s.data(), UINT(s.size()), tmo, pri), OK) << s;
}
// Returns "<error>" on failure so that it shows up in a list of marks. The buffer of 64 exceeds
// the longest message length used here, 16, so nothing is cut.
std::string recv(MSG_Q_ID q, _Vx_ticks_t tmo = NO_WAIT) {
    char buf[64];
    ssize_t n = msgQReceive(q, buf, sizeof buf, tmo);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}
}  // namespace

TEST_F(KernelMsgQ, UrgentMessagesJumpTheQueue) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(8, 16, MSG_Q_FIFO);
        send(q, "n1");
        send(q, "n2");
        // Each urgent message goes to the head, so urgent ones come out newest first: u1 n1 n2
        // becomes u2 u1 n1 n2.
        send(q, "u1", MSG_PRI_URGENT);
        send(q, "u2", MSG_PRI_URGENT);
        EXPECT_EQ(msgQNumMsgs(q), 4);
        Marks got;
        for (int i = 0; i < 4; ++i) got.push_back(recv(q));
        EXPECT_EQ(got, (Marks{"u2", "u1", "n1", "n2"}));
    });
}

TEST_F(KernelMsgQ, SendToWaitingHigherPriorityReceiverSwitches) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(4, 16, MSG_Q_PRIORITY);
        spawn("tRx", 50, [&] { mark("rx:" + recv(q, WAIT_FOREVER)); });
        mark("send");
        send(q, "hello");
        mark("sent");
        EXPECT_EQ(marks(), (Marks{"send", "rx:hello", "sent"}));
    });
}

TEST_F(KernelMsgQ, FullQueueBlocksTheSenderUntilRoom) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(1, 16, MSG_Q_FIFO);
        send(q, "a");
        EXPECT_EQ(msgQSend(q, "b", 1, NO_WAIT, MSG_PRI_NORMAL), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
        spawn("tTx", 50, [&] {
            mark("tx-blocks");
            send(q, "b", MSG_PRI_NORMAL, WAIT_FOREVER);
            mark("tx-done");
        });
        // The argument is evaluated before mark runs. Taking "a" lets tTx queue "b" and mark
        // "tx-done", and only then is "rx:a" recorded.
        mark("rx:" + recv(q));   // lets the waiting sender in, which then runs
        mark("rx:" + recv(q));
        EXPECT_EQ(marks(), (Marks{"tx-blocks", "tx-done", "rx:a", "rx:b"}));
    });
}

TEST_F(KernelMsgQ, LengthsAreCheckedAndLongMessagesTruncatedOnReceive) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
        EXPECT_EQ(msgQSend(q, "123456789", 9, NO_WAIT, MSG_PRI_NORMAL), ERROR);
        EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
        send(q, "12345678");
        char buf[4];
        // The last four bytes are dropped, not kept for the next receive: after "xy" is sent,
        // numMsgs is 1.
        EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), 4);
        EXPECT_EQ(std::memcmp(buf, "1234", 4), 0);
        MSG_Q_INFO info{};
        send(q, "xy");
        ASSERT_EQ(msgQInfoGet(q, &info), OK);
        EXPECT_EQ(info.numMsgs, 1);
        EXPECT_EQ(info.maxMsgs, 2);
        EXPECT_EQ(info.maxMsgLength, 8);
    });
}

TEST_F(KernelMsgQ, DeleteWakesReceiversWithObjDeleted) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
        std::atomic<int> e{0};
        spawn("tRx", 50, [&] {
            char b[8];
            if (msgQReceive(q, b, 8, WAIT_FOREVER) == ERROR) e = errnoGet();
        });
        // tRx is woken with an error and outranks this task, so it has stored its errno before
        // msgQDelete returns.
        EXPECT_EQ(msgQDelete(q), OK);
        EXPECT_EQ(e.load(), S_objLib_OBJ_DELETED);
        EXPECT_EQ(msgQNumMsgs(q), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    });
}

namespace {
MSG_Q_ID gQ;
std::atomic<int> gIsrSendWait, gIsrSendErr, gIsrSendNoWait;
// Tries a send with a 10-tick timeout, then one without. The errno is read between them so that it
// belongs to the first.
void sendIsr(long) {
    gIsrSendWait = msgQSend(gQ, "w", 1, 10, MSG_PRI_NORMAL);
    gIsrSendErr = errnoGet();
    gIsrSendNoWait = msgQSend(gQ, "i", 1, NO_WAIT, MSG_PRI_NORMAL);
    vxIrqLower(90);
}
}  // namespace

TEST_F(KernelMsgQ, SendAtInterruptLevelNeverWaits) {
    runTask(100, [&] {
        gQ = msgQCreate(2, 8, MSG_Q_FIFO);
        intConnect(INUM_TO_IVEC(90), reinterpret_cast<VOIDFUNCPTR>(sendIsr), 0);
        intEnable(90);
        std::thread([] { vxIrqRaise(90); }).join();
        // Getting "i" first shows that the refused "w" never entered the queue.
        EXPECT_EQ(recv(gQ, 1000), "i");
        EXPECT_EQ(gIsrSendWait.load(), ERROR);
        EXPECT_EQ(gIsrSendErr.load(), S_msgQLib_NON_ZERO_TIMEOUT_AT_INT_LEVEL);
        EXPECT_EQ(gIsrSendNoWait.load(), OK);
    });
}

TEST_F(KernelMsgQVirtual, ReceiveTimesOut) {
    runTask(100, [&] {
        MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
        char b[8];
        EXPECT_EQ(msgQReceive(q, b, 8, 25), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
        EXPECT_EQ(tickGet(), 25u);
        MSG_Q_INFO info{};
        msgQInfoGet(q, &info);
        EXPECT_EQ(info.recvTimeouts, 1);
    });
}
