// The command task: frames cut from a port's ring and dispatched by letter, with the
// receivers filling the rings as the hosts' bytes arrive.
#include "vx_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "commands/command_task.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"

namespace {

// One handler call as record() saw it. The text is copied by its length, so it stays valid after
// the handler returns and needs no terminator.
struct Dispatched {
    uint8_t port;
    std::string text;
};
// The handlers get no context argument, so they reach the running test's vectors through these two
// pointers. SetUp must set them before a frame is dispatched.
std::vector<Dispatched>* gRuns;
std::vector<std::pair<uint8_t, uint8_t>>* gErrors;

// The text starts after the letter that chose the handler and still carries the closing bracket:
// "<K200?>" arrives here as "200?>". The 0 returned is what the port reports as its state after a
// good command.
uint8_t record(uint8_t port, const char* text, uint16_t length) {
    gRuns->push_back({port, std::string(text, length)});
    return 0;
}

// The 3 stands for a handler's own failure code. The error test expects it to reach the port
// unchanged.
uint8_t rangeError(uint8_t, const char*, uint16_t) { return 3; }

class CommandTaskTest : public vxtest::KernelTest {
protected:
    std::vector<Dispatched> runs_;
    std::vector<std::pair<uint8_t, uint8_t>> errors_;

    // The recorders are pointed at this test's vectors before any handler is installed, so no
    // early call can meet a null or stale pointer.
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        gRuns = &runs_;
        gErrors = &errors_;
        RamParaLoadDefaults(&gRamPara);
        for (uint8_t p = 0; p < NUM_PORTS; ++p) InitPortStruct(p);
        StdOpsInstall('Z', record);
        StdOpsInstall('K', record);
        StdOpsInstall('R', rangeError);
        gCmdTaskServices.errorHandler = [](uint8_t port, uint8_t state) { gErrors->push_back({port, state}); };
    }
    // The base tear-down goes first, so the error handler is still installed for anything that
    // runs during it.
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        gCmdTaskServices = CMD_TASK_SERVICES{};
    }
    // The command task at its priority; the test's task runs below it, like the hosts.
    void start() {
        // Both event groups exist before the task does: it is created started and preemptive, and
        // 55 is more urgent than the test's 100, so it can run before NU_Create_Task returns.
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        ASSERT_EQ(NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55,
                                 0, NU_PREEMPT, NU_START),
                  0);
    }
    // Puts bytes on the first TCP port as one arrival. An arrival need not be a frame: it may hold
    // part of one, several, or none.
    static void tcp(const std::string& bytes) {
        EthRxAppData(ETH_SER_TCP_PORT_1, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    }
};

// All cases share one task and one ring, so bytes left over from one case would show up in the
// next.
TEST_F(CommandTaskTest, FramesAreCutAndDispatchedByTheirFirstLetter) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> texts;   // what the handlers saw
    };
    // In the second case "xx" is dropped because no frame is open, and "abc" because a new '<'
    // restarts the frame. Only "K200?>" is left, and its K picks the handler.
    const Case kCases[] = {
        {"a K command", {"<K200?>"}, {"200?>"}},
        {"garbage and an open frame discarded", {"xx<abc<K200?>"}, {"200?>"}},
        {"a frame in two parts", {"<K20", "0?>"}, {"200?>"}},
        {"two frames in one turn", {"<Z1><Z2>"}, {"1>", "2>"}},
    };
    runTask(100, [&] {
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Cleared before the bytes go in, since the more urgent command task may dispatch the
            // frame while tcp() is still running.
            runs_.clear();
            for (const std::string& p : c.pieces) tcp(p);
            ASSERT_TRUE(waitFor([&] { return runs_.size() == c.texts.size(); }));
            for (size_t i = 0; i < c.texts.size(); ++i) {
                EXPECT_EQ(runs_[i].port, ETH_SER_TCP_PORT_1);
                EXPECT_EQ(runs_[i].text, c.texts[i]);
            }
            EXPECT_EQ(gEthHostPort, ETH_SER_TCP_PORT_1);
        }
    });
}

TEST_F(CommandTaskTest, ErrorsBecomeThePortsErrorState) {
    struct Case {
        const char* frame;
        uint8_t state;
    };
    // An empty frame and a letter for which the fixture installs no handler both give 2, and R
    // gives its handler's 3. Success is reported too, as 0, which is why the wait below can rely
    // on an error call in every case.
    const Case kCases[] = {{"<>", 2}, {"<q>", 2}, {"<R1>", 3}, {"<Zok>", 0}};
    runTask(100, [&] {
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.frame);
            errors_.clear();
            // The barcode port takes one byte per call, so each frame is also assembled from
            // single arrivals here.
            for (const char* p = c.frame; *p; ++p) BarcodeRx(static_cast<uint8_t>(*p));
            ASSERT_TRUE(waitFor([&] { return !errors_.empty(); }));
            EXPECT_EQ(errors_[0], (std::pair<uint8_t, uint8_t>{BARCODE_PORT, c.state}));
            EXPECT_EQ(gPort[BARCODE_PORT].bErrorState, c.state);
        }
    });
}

TEST_F(CommandTaskTest, TheSerialTriggerCharacterAloneTriggers) {
    runTask(100, [&] {
        start();
        gRamPara.serialTriggerChar = ' ';
        tcp("< >");
        UNSIGNED got = 0;
        // A result of 1 means the awaited flag came. The enabling test below expects 0 from the
        // same call when no flag is set.
        ASSERT_EQ(ReadEventFlags(&event_reader, 0x8, &got, 3, 2000), 1);
        EXPECT_TRUE(errors_.empty());   // the status is left alone
        // Inside a longer frame the same character is an ordinary letter.
        StdOpsInstall(' ', record);
        tcp("< x>");
        ASSERT_TRUE(waitFor([&] { return runs_.size() == 1; }));
        EXPECT_EQ(runs_[0].text, "x>");
    });
}

// start() is not used, because a running task would take each frame as it came. The frames arrive
// in the reverse of the expected order, so serving them by arrival could not pass.
TEST_F(CommandTaskTest, PortsAreServedInTheirOrder) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        // The frames wait in their rings; the task starts and takes one pass.
        EthRxAppData(ETH_SER_TCP_PORT_2, reinterpret_cast<const uint8_t*>("<Z5>"), 4);
        EthRxAppData(ETH_SER_TCP_PORT_1, reinterpret_cast<const uint8_t*>("<Z4>"), 4);
        USBRx('<'), USBRx('Z'), USBRx('3'), USBRx('>');
        BarcodeRx('<'), BarcodeRx('Z'), BarcodeRx('a'), BarcodeRx('>');
        EthRestCommandRx(reinterpret_cast<const uint8_t*>("<Z8>"), 4);   // port 8 has no turn
        ASSERT_EQ(NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55,
                                 0, NU_PREEMPT, NU_START),
                  0);
        // Four and not five: the frame on port 8 must not reach the handler.
        ASSERT_TRUE(waitFor([&] { return runs_.size() == 4; }));
        std::vector<uint8_t> order;
        for (const Dispatched& r : runs_) order.push_back(r.port);
        EXPECT_EQ(order, (std::vector<uint8_t>{BARCODE_PORT, USB_PORT, ETH_SER_TCP_PORT_1, ETH_SER_TCP_PORT_2}));
        // Of the two TCP ports, the second is served last, so it is the one remembered.
        EXPECT_EQ(gEthHostPort, ETH_SER_TCP_PORT_2);
    });
}

// The junk holds no '<', so no frame ever completes to free the ring. The task has to discard the
// bytes itself, or the last frame would find no room.
TEST_F(CommandTaskTest, BytesThatNeverStartAFrameAreThrownAway) {
    runTask(100, [&] {
        start();
        std::string junk(1000, 'j');
        for (int i = 0; i < 200; ++i) tcp(junk);   // 200,000 bytes, three rings' worth
        tcp("<Zstill>");
        ASSERT_TRUE(waitFor([&] { return runs_.size() == 1; }));
        EXPECT_EQ(runs_[0].text, "still>");
    });
}

// No command task is created here, so nothing but enable_CmdProcessor() can take the waiting frame
// or clear its event bit.
TEST_F(CommandTaskTest, EnablingThrowsAwayWaitingFramesAndBits) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_CmdProc, "s_Cmd", 1, NU_FIFO), 0);
        tcp("<Zold>");
        enable_CmdProcessor();
        UNSIGNED got = 0;
        EXPECT_EQ(ReadEventFlags(&Event_CmdRec, EVCOM_ALL, &got, 3, 0), 0);
        EXPECT_EQ(RxRingCount(gPort[ETH_SER_TCP_PORT_1]), 0);
    });
}

// While another task holds the command processor (a soft reset, a camera prime), no
// frame is parsed; the frames wait and run, in order, once it is given back.
TEST_F(CommandTaskTest, FramesWaitWhileTheCommandProcessorIsHeld) {
    runTask(100, [&] {
        // Created with a count of 1, so the lock starts out free and the first frame can run.
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_CmdProc, "s_Cmd", 1, NU_FIFO), 0);
        start();
        tcp("<Zfirst>");
        // The first frame proves that the task works, so the silence that follows can only come
        // from the hold.
        ASSERT_TRUE(waitFor([&] { return runs_.size() == 1; }));
        SuspendCmdProc();
        tcp("<Zheld1>");
        tcp("<Zheld2>");
        // Gives the task time to run the held frames if the lock did not stop it; the count must
        // still be 1 afterwards.
        taskDelay(300);
        EXPECT_EQ(runs_.size(), 1u);
        ReleaseCmdProc();
        ASSERT_TRUE(waitFor([&] { return runs_.size() == 3; }));
        EXPECT_EQ(runs_[1].text, "held1>");
        EXPECT_EQ(runs_[2].text, "held2>");
        // The lock is free again between frames.
        EXPECT_EQ(SEM_Obtain(&sem_CmdProc, 0), 1);
        ReleaseCmdProc();
    });
}

}  // namespace
