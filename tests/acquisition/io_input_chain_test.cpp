// The input chain from the pins to the application: edges on the trigger, input 1 and
// input 2 pins of the GPIO model pass the filter, debounce and delay timers and reach
// the reader's trigger routine, the new-master request and the hold-to-default restore
// as the settings say. Times are measured on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <hw/board.h>
#include <msgQLib.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/gpt_timer.h"
#include "board/gpio.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

using Event = std::pair<uint64_t, UNSIGNED>;   // time, level
std::vector<Event> gTrigger;
int gNewMaster;

void recordTrigger(UNSIGNED level) { gTrigger.push_back({vxClockNs(), level}); }
void countNewMaster() { ++gNewMaster; }

constexpr uint64_t kUs = 1000, kMs = 1000000;
constexpr uint64_t kSlackNs = 60 * kUs;

class InputChainTest : public vxtest::VirtualClockTest {
protected:
    void bringUp() {
        gTrigger.clear();
        gNewMaster = 0;
        sysGpioInit();
        for (int pin : {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_OUT1, PIN_OUT2, PIN_OUT3})
            SetPinDirection(pin, 2);
        InitGPIOApp();
        for (int pin : {PIN_TRIGGER, PIN_INPUT1, PIN_INPUT2}) hwPinDrive(pin, true);
        ASSERT_EQ(timer_init(), 0);
        ASSERT_EQ(sysDigitEnable(), 0);
        gAppIoServices = AppIoServices{};
        gAppIoServices.extTrigger = recordTrigger;
        gAppIoServices.newMasterRequest = countNewMaster;
    }

    // Edge trigger, active while the input reads low, filter 32 counts = 1,024 us.
    void edgeTrigger(uint8_t mode = 3, uint16_t leading = 32, uint16_t trailing = 0) {
        gRamPara.triggerMode = mode;
        gRamPara.externalTriggerState = 0;
        gRamPara.triggerFilterLeading = leading;
        gRamPara.triggerFilterTrailing = trailing;
        InitExternalTrigger();
    }

    // Drives `pin` through the given levels at times relative to `t0`.
    static void drive(int pin, uint64_t t0, std::initializer_list<std::pair<uint64_t, bool>> edges) {
        for (const auto& [at, high] : edges) hwPinDriveAt(pin, high, t0 + at);
    }

    static void expectNear(uint64_t actual, uint64_t expected, uint64_t slack = kSlackNs) {
        EXPECT_GE(actual + kUs, expected);
        EXPECT_LE(actual, expected + slack);
    }
};

TEST_F(InputChainTest, ABouncingEdgeGivesOneTriggerAFilterTimeAfterTheLastEdge) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger();
        EXPECT_TRUE(gTrigger.empty());
        uint64_t t0 = vxClockNs() + kMs;
        drive(PIN_TRIGGER, t0, {{0, false}, {300 * kUs, true}, {600 * kUs, false}, {30 * kMs, true}});
        taskDelay(60);
        ASSERT_EQ(gTrigger.size(), 2u);
        EXPECT_EQ(gTrigger[0].second, 1u);
        expectNear(gTrigger[0].first, t0 + 600 * kUs + 1024 * kUs);
        EXPECT_EQ(gTrigger[1].second, 0u);
        expectNear(gTrigger[1].first, t0 + 30 * kMs + 1024 * kUs);
        EXPECT_EQ(GetLED4(), 1);   // the trigger LED shows the input's level (high again)
        // The latch carries the time of the last filtered transition, since start.
        LATCH_INFO l;
        sysDigitCopyLatchInfo(&l);
        EXPECT_EQ(l.SensorIO, 0x40);
        uint64_t stampNs = (uint64_t(l.secs) * 1000000 + uint64_t(l.usecs)) * kUs;
        expectNear(stampNs, gTrigger[1].first, 10 * kUs);
    });
}

TEST_F(InputChainTest, TriggerTransitionsReachAnInterestedClient) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger();
        sysIOInit();
        g_EnableIOTransitions = 1;
        MSG_Q_ID q = AllocIOTransMsgQ();
        ASSERT_NE(q, nullptr);
        IO_EVENT interest{0, IOTYPE_SENSOR, 1};   // high-to-low only: the pin going low
        sysIOEventEnable(&interest);
        drive(PIN_TRIGGER, vxClockNs() + kMs, {{0, false}, {10 * kMs, true}});
        taskDelay(20);
        ASSERT_EQ(msgQNumMsgs(q), 1);
        IO_TRANS r{};
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.type, IOTYPE_SENSOR);
        EXPECT_EQ(r.point, 0);
        EXPECT_EQ(r.trans, 1);
        EXPECT_EQ(r.data, 0);
        EXPECT_EQ(r.latch.SensorIO, 0);
        FreeIOTransMsgQ(q);
        g_EnableIOTransitions = 0;
    });
}

TEST_F(InputChainTest, APulseShorterThanTheFilterStartsNothing) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger();
        uint64_t t0 = vxClockNs() + kMs;
        drive(PIN_TRIGGER, t0, {{0, false}, {500 * kUs, true}});
        taskDelay(20);
        EXPECT_TRUE(gTrigger.empty());
    });
}

TEST_F(InputChainTest, ADelayHoldsTheActivationButNotTheRelease) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger();
        ASSERT_EQ(sysDigitDelayTimerSet(DIGIT_SLOT_TRIGGER, 5000), 0);
        uint64_t t0 = vxClockNs() + kMs;
        // Active is the pin going low: a high-to-low transition of the bit, which has no
        // delay word; the release (low-to-high) is the delayed one.
        drive(PIN_TRIGGER, t0, {{0, false}, {20 * kMs, true}});
        taskDelay(40);
        ASSERT_EQ(gTrigger.size(), 2u);
        EXPECT_EQ(gTrigger[0].second, 1u);
        expectNear(gTrigger[0].first, t0 + 1024 * kUs);
        EXPECT_EQ(gTrigger[1].second, 0u);
        // Five ticks of the watchdog after the filter: between four and five ms.
        EXPECT_GE(gTrigger[1].first, t0 + 20 * kMs + 1024 * kUs + 4 * kMs);
        EXPECT_LE(gTrigger[1].first, t0 + 20 * kMs + 1024 * kUs + 5 * kMs + kSlackNs);
    });
}

TEST_F(InputChainTest, TriggerModesThatDoNotUseTheInputIgnoreIt) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger(4);   // serial data
        EXPECT_EQ(gExtTrigger.enabled, 0);
        drive(PIN_TRIGGER, vxClockNs() + kMs, {{0, false}});
        taskDelay(10);
        EXPECT_TRUE(gTrigger.empty());
    });
}

TEST_F(InputChainTest, LevelModeWithTheInputInactiveReleasesAtSetUp) {
    runTask(100, [&] {
        bringUp();
        edgeTrigger(2);
        ASSERT_EQ(gTrigger.size(), 1u);
        EXPECT_EQ(gTrigger[0].second, 0u);
    });
}

TEST_F(InputChainTest, LevelModeWithTheInputAlreadyActiveStartsNothingAtSetUp) {
    runTask(100, [&] {
        bringUp();
        hwPinDrive(PIN_TRIGGER, false);   // active since before the set-up, interrupt off
        edgeTrigger(2);
        EXPECT_TRUE(gTrigger.empty());
        EXPECT_EQ(gbTriggerState, 0);
        drive(PIN_TRIGGER, vxClockNs() + kMs, {{0, true}, {10 * kMs, false}});
        taskDelay(30);
        ASSERT_EQ(gTrigger.size(), 1u);   // the release changed nothing; the next press starts
        EXPECT_EQ(gTrigger[0].second, 1u);
    });
}

TEST_F(InputChainTest, TheFilterTimesAreRoundedButTheTriggersAreNot) {
    runTask(100, [&] {
        bringUp();
        struct Case { int slot; uint32_t set, stored; };
        const Case kCases[] = {{0, 400, 0}, {0, 700, 1000}, {0, 1500, 1500}, {6, 400, 400}, {27, 999, 1000}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "slot " << c.slot << " set " << c.set);
            EXPECT_EQ(sysDigitFilterTimerSet(c.slot, c.set), 0);
            EXPECT_EQ(sysDigitFilterTimerGet(c.slot), c.stored);
        }
        EXPECT_EQ(sysDigitFilterTimerSet(28, 5000), 1);
        EXPECT_EQ(sysDigitDelayTimerGet(28), 1u);
    });
}

// Input 1 is pin 165, field-IO bit 0x01: a rising edge, once filtered, asks for a new
// master symbol.
TEST_F(InputChainTest, InputOneRisingAsksForANewMaster) {
    runTask(100, [&] {
        bringUp();
        gRamPara.newMasterPin = 1;
        hwPinDrive(PIN_INPUT1, false);
        NewMasterInit();
        uint64_t t0 = vxClockNs() + kMs;
        drive(PIN_INPUT1, t0, {{0, true}, {40 * kMs, false}, {80 * kMs, true}});
        taskDelay(30);
        EXPECT_EQ(gNewMaster, 1);
        taskDelay(100);
        EXPECT_EQ(gNewMaster, 2);
        EXPECT_EQ(bCurrentNewMasterState, 1);
        // Input 2 moving does not touch it.
        drive(PIN_INPUT2, vxClockNs() + kMs, {{0, false}, {60 * kMs, true}});
        taskDelay(200);
        EXPECT_EQ(gNewMaster, 2);
    });
}

TEST_F(InputChainTest, NewMasterInputDisabledInstallsNothing) {
    runTask(100, [&] {
        bringUp();
        gRamPara.newMasterPin = 0;
        EXPECT_EQ(NewMasterInit(), 1);   // the pin reads high
        EXPECT_EQ(sysDigitIRQEnables & FIO_IN1, 0u);
        drive(PIN_INPUT1, vxClockNs() + kMs, {{0, false}, {30 * kMs, true}});
        taskDelay(80);
        EXPECT_EQ(gNewMaster, 0);
    });
}

// Input 2 is pin 164, field-IO bit 0x20: press, release, press within the blink time
// queues the restore of the defaults to the process task; one press only blinks.
class HoldToDefaultTest : public InputChainTest,
                          public testing::WithParamInterface<std::pair<std::vector<uint64_t>, bool>> {};

TEST_P(HoldToDefaultTest, RestoresAfterThreeTransitionsOnly) {
    const auto& [pressesMs, restore] = GetParam();
    runTask(100, [&] {
        bringUp();
        char error[128] = {};
        ASSERT_EQ(InitAppTimerDefer_OS(), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(InitIO_Timers(), 0);
        ASSERT_EQ(InitProcess_OS(error), 0);
        hwPinDrive(PIN_INPUT2, false);
        DefaultInit();
        EXPECT_NE(sysDigitIRQEnables & FIO_IN2, 0u);
        uint64_t t0 = vxClockNs() + kMs;
        bool high = true;
        for (uint64_t at : pressesMs) {
            hwPinDriveAt(PIN_INPUT2, high, t0 + at * kMs);
            high = !high;
        }
        taskDelay(4000);
        ASSERT_EQ(prc_CmdPrcEmpty() == 0, restore);
        if (restore) {
            PROCESS_REQ r{};
            UNSIGNED count = 0;
            ASSERT_EQ(qReceive(&que_process, &r, 2, &count, 0), 1);
            EXPECT_EQ(r.code, 29u);
            EXPECT_EQ(r.argument, 17u);
        }
        EXPECT_EQ(lDefaultStateMachine, 0);
        EXPECT_EQ(GetLED1(), 0);   // the blinking ended with the LEDs off
    });
}

INSTANTIATE_TEST_SUITE_P(Presses, HoldToDefaultTest,
                         testing::Values(std::make_pair(std::vector<uint64_t>{0}, false),
                                         std::make_pair(std::vector<uint64_t>{0, 400, 800}, true)));

TEST_F(InputChainTest, TheDefaultWindowClosesTheInput) {
    runTask(100, [&] {
        bringUp();
        DefaultInit();
        ASSERT_NE(sysDigitIRQEnables & FIO_IN2, 0u);
        EndDefaultWindowCallback(0);
        EXPECT_EQ(sysDigitIRQEnables & FIO_IN2, 0u);
        drive(PIN_INPUT2, vxClockNs() + kMs, {{0, false}, {100 * kMs, true}});
        taskDelay(300);
        EXPECT_EQ(lDefaultStateMachine, 0);
    });
}

}  // namespace
