// The application IO's outputs and indicators on the GPIO model: logic-output polarity,
// pulse widths and latches measured on the pins' edges, the read-cycle output, the
// green-flash sequence and the LED patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <hw/board.h>
#include <hw/pins.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "board/gpio.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

struct Edge { uint64_t timeNs; bool level; };

constexpr uint64_t kMs = 1000000;
// Tick timers end on a tick boundary: an n-tick wait lasts between n - 1 and n ticks.
constexpr uint64_t kTickSlackNs = 2 * kMs;

class AppIoTest : public vxtest::VirtualClockTest {
protected:
    void bringUp() {
        sysGpioInit();
        for (int pin : {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_OUT1, PIN_OUT2, PIN_OUT3, PIN_AIMER,
                        PIN_GREEN_FLOOD, PIN_BOARD_LINE})
            SetPinDirection(pin, 2);
        InitGPIOApp();
        ASSERT_EQ(sysDigitEnable(), 0);
        ASSERT_EQ(InitAppTimerDefer_OS(), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(InitIO_Timers(), 0);
        // gRamPara is global and would carry settings from one test into the next. Every output
        // starts enabled, in state 0, with a 500 ms pulse and mode 0, and a test changes only what
        // it examines.
        for (OUTPUT_BLOCK& o : gRamPara.output) {
            o.outputOn = 1;
            o.outputState = 0;
            o.pulseWidth = 500;
            o.outputMode = 0;
        }
    }

    // Clearing first makes the count start here, so call it after the pin has its idle level, or
    // that edge is counted too. Call it once per pin in a test, as a second listener would record
    // every edge twice.
    void listen(int pin) {
        edges_[pin].clear();
        ids_.push_back(hw::pinListen(static_cast<unsigned>(pin), [this](unsigned p, bool level, uint64_t t) {
            edges_[p].push_back({t, level});
        }));
    }

    void TearDown() override {
        // The listeners hold this fixture's address and must be gone before it is destroyed.
        for (int id : ids_) hw::pinUnlisten(id);
        VirtualClockTest::TearDown();
    }

    std::vector<Edge> edges_[256];
    std::vector<int> ids_;
};

// A 50 ms pulse passes with 49 to 52 ms. The lower tolerance is added to the measured width, since
// taking it off an unsigned width of 0 would wrap. The size assertion leaves before the elements
// are read.
void expectPulse(const std::vector<Edge>& e, bool activeLevel, uint64_t widthNs) {
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, activeLevel);
    EXPECT_EQ(e[1].level, !activeLevel);
    uint64_t width = e[1].timeNs - e[0].timeNs;
    EXPECT_GE(width + kMs, widthNs);
    EXPECT_LE(width, widthNs + kTickSlackNs);
}

TEST_F(AppIoTest, PulseOutputsLastTheirWidthInEitherPolarity) {
    struct Case { int index; int pin; uint8_t state; uint16_t widthMs; };
    const Case kCases[] = {{0, PIN_OUT1, 0, 50}, {1, PIN_OUT2, 1, 20}, {2, PIN_OUT3, 0, 120}};
    runTask(100, [&] {
        bringUp();
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "output " << c.index + 1);
            gRamPara.output[c.index].outputState = c.state;
            gRamPara.output[c.index].pulseWidth = c.widthMs;
            // Drives the idle level before listening starts, so that the two edges recorded are
            // those of the pulse.
            LogicOut(c.index, 0);
            EXPECT_EQ(GetLogic(c.index), c.state == 1 ? 1 : 0);   // idle level
            listen(c.pin);
            LogicOut(c.index, 1);
            // The width in milliseconds is passed as ticks, so the test counts on a tick of 1 ms;
            // the 20 extra let the closing edge arrive.
            taskDelay(c.widthMs + 20);
            expectPulse(edges_[c.pin], c.state == 0, c.widthMs * kMs);
        }
    });
}

TEST_F(AppIoTest, LatchedOutputsStayUntilReleased) {
    runTask(100, [&] {
        bringUp();
        gRamPara.output[0].outputMode = 1;   // until the setup button
        gRamPara.output[1].outputMode = 3;   // until the next cycle
        gRamPara.output[2].outputOn = 8;     // the external strobe: never a pulse
        for (int n = 0; n < 3; ++n) LogicOut(n, 1);
        // Longer than the 500 ms pulse width from bringUp, so an output run by the pulse timer
        // would be off again by now.
        taskDelay(700);
        EXPECT_EQ(GetLogic(0), 1);
        EXPECT_EQ(GetLogic(1), 1);
        EXPECT_EQ(GetLogic(2), 1);
        Unlatch1Outputs();
        EXPECT_EQ(GetLogic(0), 0);
        EXPECT_EQ(GetLogic(1), 1);   // latch mode 3 is not the button's
    });
}

TEST_F(AppIoTest, TheInReadCycleOutputFollowsTheCycleWithoutATimer) {
    runTask(100, [&] {
        bringUp();
        gRamPara.output[1].outputOn = 7;
        // Much shorter than the 60 ms cycle below: if the pulse timer had a part in this output,
        // it would drop after 10 ms and the level check would fail.
        gRamPara.output[1].pulseWidth = 10;
        gRamPara.gradeLedMode = 0;
        listen(PIN_OUT2);
        StartReadIO();
        EXPECT_EQ(GetLED3(), 1);
        taskDelay(60);
        EXPECT_EQ(GetLogic(1), 1);
        EndReadIO();
        EXPECT_EQ(GetLED3(), 0);
        ASSERT_EQ(edges_[PIN_OUT2].size(), 2u);
        EXPECT_GE(edges_[PIN_OUT2][1].timeNs - edges_[PIN_OUT2][0].timeNs + kMs, 60 * kMs);
        EXPECT_EQ(GetLogic(0), 0);   // the others have no part in it
    });
}

TEST_F(AppIoTest, ProcessRequestsSwitchOutputsAndIdleTheLeds) {
    struct Case { UNSIGNED code, argument; int out1, out3, led1; };
    // The rows build on each other and their order matters: output 1 from the first row is still
    // on in the second. The fourth row must change nothing, and the last one clears the LED but
    // leaves the outputs alone.
    const Case kCases[] = {
        {10, 3, 1, 0, 1},   // output 1 on
        {10, 5, 1, 1, 1},   // output 3 on
        {10, 0, 0, 1, 1},   // output 1 off
        {10, 9, 0, 1, 1},   // no such action
        {21, 0, 0, 1, 0},   // LEDs idle
    };
    runTask(100, [&] {
        bringUp();
        // Without the latch a pulse end could switch an output off between two rows and spoil the
        // levels carried over.
        for (OUTPUT_BLOCK& o : gRamPara.output) o.outputMode = 1;   // latched: no pulse end
        SetLEDAll(1);
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "request " << c.code << "," << c.argument);
            PROCESS_REQ r{c.code, c.argument};
            FullFunction(&r);
            EXPECT_EQ(GetLogic(0), c.out1);
            EXPECT_EQ(GetLogic(2), c.out3);
            EXPECT_EQ(GetLED1(), c.led1);
        }
    });
}

uint32_t gStatusBits;
// Keeps the latest state of each status bit in a mask, so a test can compare all bits at once and
// notice one that should not be set.
void recordStatus(uint32_t bit, int on) {
    if (on) gStatusBits |= bit;
    else gStatusBits &= ~bit;
}

TEST_F(AppIoTest, TheFieldBusStatusMirrorsThePinLevel) {
    runTask(100, [&] {
        bringUp();
        gIndIOSetDeviceStatus = recordStatus;
        gStatusBits = 0;
        gRamPara.output[2].outputState = 1;   // normally closed: off drives the pin high
        gRamPara.output[0].outputMode = 1;
        LogicOut(2, 0);
        LogicOut(0, 1);
        // Both pins are high, output 3 because it is off in state 1 and output 1 because it is on.
        // Switching output 3 on then drives its pin low, and only its bit goes.
        EXPECT_EQ(gStatusBits, FB_STATUS_OUT3 | FB_STATUS_OUT1);
        LogicOut(2, 1);
        EXPECT_EQ(gStatusBits, FB_STATUS_OUT1);
        // The hook is global; left set, it would go on calling recordStatus in later tests.
        gIndIOSetDeviceStatus = nullptr;
    });
}

TEST_F(AppIoTest, GreenFlashSequenceFlashesPausesAndSignalsTheEnd) {
    runTask(100, [&] {
        bringUp();
        listen(PIN_GREEN_FLOOD);
        uint64_t t0 = vxClockNs();
        RepeatGreenFlood(3, 50, 100);
        UNSIGNED seen = 0;
        // Asks without waiting and must fail, which shows that the end was not signalled before
        // the sequence ran. Otherwise the waiting call below could succeed on an old event.
        EXPECT_NE(NU_Retrieve_Events(&event_io, IO_EV_GREEN_FLASH_DONE, 0, &seen, NU_NO_SUSPEND), 0);
        ASSERT_EQ(NU_Retrieve_Events(&event_io, IO_EV_GREEN_FLASH_DONE, 0, &seen, 1000), 0);
        const std::vector<Edge>& e = edges_[PIN_GREEN_FLOOD];
        ASSERT_EQ(e.size(), 6u);
        // Each flash is 50 ms lit and 100 ms dark, so they start 150 ms apart.
        const uint64_t kOnAt[] = {0, 150, 300};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(e[2 * i].level);
            EXPECT_FALSE(e[2 * i + 1].level);
            // Each start depends on the timers before it, so the allowance grows by 2 ms per
            // flash: the third may begin up to 306 ms after the request.
            EXPECT_LE(e[2 * i].timeNs - t0, kOnAt[i] * kMs + kTickSlackNs * (i + 1));
            uint64_t lit = e[2 * i + 1].timeNs - e[2 * i].timeNs;
            EXPECT_GE(lit + kMs, 50 * kMs);
            EXPECT_LE(lit, 50 * kMs + kTickSlackNs);
        }
    });
}

TEST_F(AppIoTest, ANewFlashRequestRestartsTheSequence) {
    runTask(100, [&] {
        bringUp();
        RepeatGreenFlood(3, 50, 100);
        // Falls into the dark pause between the first flash, over at about 50 ms, and the second,
        // due at about 150 ms. The pin is low when listening starts, and two old flashes are still
        // to come.
        taskDelay(120);
        listen(PIN_GREEN_FLOOD);
        RepeatGreenFlood(1, 30, 0);
        UNSIGNED seen = 0;
        ASSERT_EQ(NU_Retrieve_Events(&event_io, IO_EV_GREEN_FLASH_DONE, 0, &seen, 1000), 0);
        // Runs well past the times at which the old sequence's second and third flash were due, so
        // any left-over would add edges.
        taskDelay(400);
        EXPECT_EQ(edges_[PIN_GREEN_FLOOD].size(), 2u);   // one flash, and nothing of the old one
        EXPECT_EQ(GetGreenFlood(), 0);
    });
}

TEST_F(AppIoTest, LedFiveFlashesGreenAndThePercentPatternCountsInFifths) {
    runTask(100, [&] {
        bringUp();
        listen(PIN_GREEN_FLOOD);
        sysDigitLedSet(0x10);
        EXPECT_EQ(GetLED5(), 1);
        // Waits for the flood's own duration and a little more, so that both edges are recorded
        // before they are checked.
        taskDelay(gFloodDuration + 10);
        expectPulse(edges_[PIN_GREEN_FLOOD], true, static_cast<uint64_t>(gFloodDuration) * kMs);
        sysDigitLedClr(0x10);
        EXPECT_EQ(GetLED5(), 0);

        struct Case { uint32_t percent; int lit[5]; };
        // A fifth that has only begun lights its LED: 20 gives one, 21 already two and 81 all
        // five. The values sit on either side of such a step.
        const Case kCases[] = {{0, {0, 0, 0, 0, 0}}, {20, {1, 0, 0, 0, 0}}, {21, {1, 1, 0, 0, 0}},
                               {81, {1, 1, 1, 1, 1}}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.percent);
            ShowPercent_LedPattern(c.percent);
            int got[5] = {GetLED1(), GetLED2(), GetLED3(), GetLED4(), GetLED5()};
            for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.lit[i]);
        }
    });
}

TEST_F(AppIoTest, TheAimerFollowsItsModeAndTheOverride) {
    runTask(100, [&] {
        bringUp();
        gRamPara.xFinderMode = 0;   // always off
        TargetXLED(1);              // the boot parameters are not loaded: the aimer counts as on
        EXPECT_EQ(hwPinLevel(PIN_AIMER), true);
        SetIdleXTarget();
        EXPECT_EQ(hwPinLevel(PIN_AIMER), false);
        // With the override set, even a request to switch off leaves the aimer lit.
        SetTargetOverride(1);
        TargetXLED(0);
        EXPECT_EQ(hwPinLevel(PIN_AIMER), true);
        SetTargetOverride(0);
        // Switches the aimer off once the override is gone, so that the high level checked next is
        // the work of TargetDuration.
        TargetXLED(0);
        TargetDuration(30);
        EXPECT_EQ(hwPinLevel(PIN_AIMER), true);
        // 10 ms beyond the requested 30, which covers the tick slack.
        taskDelay(40);
        EXPECT_EQ(hwPinLevel(PIN_AIMER), false);
    });
}

}  // namespace
