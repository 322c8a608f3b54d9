// The line-protocol engine under the real command task and main port (a pty of this
// process): the bytes of the host are handed to PollingProtocol as the receiver would,
// and what the reader sends is read from the pty. These cover what a host cannot set
// up from outside (the address prefix of the settings) and the command task's hold
// while a command is still being checked.
#include "../hostports/host_fixture.h"

#include "commands/line_protocol.h"
#include "runtime/app_timers.h"
#include "runtime/rtos_objects.h"

namespace hosttest {
namespace {

constexpr uint8_t RES = 4, REQ = 5, STX = 2, ETX = 3, ACK = 6, NAK = 21;
constexpr uint8_t kPoll = 28, kSelect = 29;   // poll address 1

std::vector<std::string>* gRan;
NU_SEMAPHORE_OBJ gGate;

// "R": records its frame. "W": waits at the gate first, so the command task is busy
// while the host goes on sending.
uint8_t recordHandler(uint8_t, const char* text, uint16_t length) {
    gRan->push_back(std::string(text, length));
    return 0;
}
uint8_t waitHandler(uint8_t port, const char* text, uint16_t length) {
    SEM_Obtain(&gGate, 1);
    return recordHandler(port, text, length);
}

class LineProtocolEngineTest : public MainPortTest {
protected:
    std::vector<std::string> ran_;

    // Polling mode, poll address 1, LRC on, with the address prefix given; the main
    // port open without its receive task (the test is the receiver).
    void start(uint8_t addressPrefix) {
        gRan = &ran_;
        StdOpsInstall('R', recordHandler);
        StdOpsInstall('W', waitHandler);
        ASSERT_EQ(NU_Create_Binary_Semaphore(&gGate, "gate", 0, NU_FIFO), 0);
        PROTOCOL_SETTINGS& p = gRamPara.protocol;
        p.hostProtocol = 5;
        p.pollAddress = 1;
        p.lrcStatus = 1;
        p.protocolApplied = 1;
        p.pollState = addressPrefix;
        p.responseTimeout = 200;   // 2 s: no time-out while the test runs
        ASSERT_EQ(NU_Create_Timer(&tmr_poll, "tmr_poll", entry_HISR_ResponseTime, 0, 100, 100, NU_DISABLE_TIMER), 0);
        openMain(false);
        InitPoll();
    }
    static void feed(const std::string& bytes) {
        for (char c : bytes) PollingProtocol(static_cast<uint8_t>(c));
    }
    static std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
    static std::string command(const std::string& text, bool goodLrc = true) {
        std::string body = text + char(ETX);
        char lrc = 0;
        for (char c : body) lrc ^= c;
        return char(STX) + body + char(goodLrc ? lrc : lrc ^ 1);
    }
};

TEST_F(LineProtocolEngineTest, TheAddressPrefixPrecedesAcknowledgementsAndBlocks) {
    runTask(100, [&] {
        start(1);
        feed(bytes({RES, kSelect, REQ}));
        EXPECT_EQ(readFor(host_, 2), bytes({kSelect, ACK}));
        feed(command("<R1>", false));
        EXPECT_EQ(readFor(host_, 2), bytes({kSelect, NAK}));
        feed(command("<R1>"));
        EXPECT_EQ(readFor(host_, 2), bytes({kSelect, ACK}));
        feed(bytes({RES}));
        ASSERT_TRUE(waitFor([&] { return ran_.size() == 1; }));
        EXPECT_EQ(ran_[0], "1>");

        // A reply for the poll: the poll address, then the block, whose LRC leaves the
        // address and STX out.
        const std::string reply = "OK";
        SendRequestData(2, reinterpret_cast<const uint8_t*>(reply.data()), MAIN_PORT, 0);
        feed(bytes({RES, kPoll, REQ}));
        std::string body = reply + "\r\n" + char(ETX);
        char lrc = 0;
        for (char c : body) lrc ^= c;
        EXPECT_EQ(readFor(host_, body.size() + 3), char(kPoll) + std::string(1, char(STX)) + body + lrc);
        feed(bytes({ACK}));
        EXPECT_EQ(readFor(host_, 1), bytes({RES}));
    });
}

TEST_F(LineProtocolEngineTest, TheCommandTaskNeverRunsACommandBeforeItsLrcIsChecked) {
    runTask(100, [&] {
        start(0);
        // The first command keeps the command task busy in its handler...
        feed(bytes({RES, kSelect, REQ}));
        feed(command("<W1>"));
        feed(bytes({RES}));
        EXPECT_EQ(readFor(host_, 2), bytes({ACK, ACK}));
        // ...while the host selects again and sends a second one up to its ETX: the
        // frame "<R2>" is complete in the ring, its LRC still to come.
        feed(bytes({RES, kSelect, REQ}));
        EXPECT_EQ(readFor(host_, 1), bytes({ACK}));
        std::string second = command("<R2>", false);
        feed(second.substr(0, second.size() - 1));
        SEM_Release(&gGate);   // the task finishes the first and looks at the ring again
        ASSERT_TRUE(waitFor([&] { return ran_.size() == 1; }));
        // The wrong LRC drops the second: it never runs, and the ring holds nothing of it.
        feed(second.substr(second.size() - 1));
        EXPECT_EQ(readFor(host_, 1), bytes({NAK}));
        feed(command("<R3>"));
        EXPECT_EQ(readFor(host_, 1), bytes({ACK}));
        feed(bytes({RES}));
        ASSERT_TRUE(waitFor([&] { return ran_.size() == 2; }));
        EXPECT_EQ(ran_, (std::vector<std::string>{"1>", "3>"}));
        EXPECT_EQ(RxRingCount(gPort[MAIN_PORT]), 0);
    });
}

}  // namespace
}  // namespace hosttest
