// The digital IO core: the light for one exposure (light-on time, the power strobe's
// cool-down, which interrupt level never waits for), field-output writes as IO
// transitions, the transition interest tables and software IO registers, and the IO
// self test, which ends once it has seen every input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include <hw/board.h>
#include <taskLib.h>
#include <vx/kernel.h>
#include <wdLib.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/illumination.h"
#include "acquisition/io_trans.h"
#include "board/gpio.h"
#include "vx_test.h"

namespace {

// Nanoseconds in a millisecond, the unit of vxClockNs.
constexpr uint64_t kMs = 1000000;

class DigitalIoTest : public vxtest::VirtualClockTest {
protected:
    // The pins get their direction before InitGPIOApp, and the timers run before the IO is
    // enabled. A failed ASSERT in here only leaves this function; the test body goes on.
    void bringUp() {
        sysGpioInit();
        for (int pin : {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_OUT1, PIN_OUT2, PIN_OUT3, PIN_GREEN_FLOOD})
            SetPinDirection(pin, 2);
        InitGPIOApp();
        // The inputs are active low, so high is their idle level. Driving them before
        // sysDigitEnable keeps the interrupts from starting with an input that looks active.
        for (int pin : {PIN_TRIGGER, PIN_INPUT1, PIN_INPUT2}) hwPinDrive(pin, true);
        ASSERT_EQ(timer_init(), 0);
        ASSERT_EQ(sysDigitEnable(), 0);
    }
};

TEST_F(DigitalIoTest, LightOnTimeByLightingMode) {
    struct Case { int mode; int32_t delayUs; uint32_t exposure; int32_t lightOn; };
    // Modes 1 and 2 light for the exposure. Mode 3 adds the delay, 800 + 50 = 850, but leaves out
    // a delay of 60 and holds a 2000 us exposure to 1000. Mode 4 gives 500 + 30 = 530, and mode 0
    // no light.
    const Case kCases[] = {
        {2, 0, 800, 800},     {1, 0, 1200, 1200}, {3, 50, 800, 850}, {3, 60, 800, 800},
        {3, 50, 2000, 1000},  {4, 30, 500, 530},  {0, 0, 900, 0},
    };
    runTask(100, [&] {
        bringUp();
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " exposure " << c.exposure);
            sysDigitStrobeObj.mode = c.mode;
            sysDigitStrobeObj.lightOnDelayUs = c.delayUs;
            // No case expects -1, so a call that fails to set the time cannot pass on the value of
            // the row before.
            sysDigitStrobeObj.lightOnUs = -1;
            // The exposure comes back unchanged even where the light is shorter than it.
            EXPECT_EQ(sysDigitLightOnTimeSet(c.exposure), c.exposure);
            EXPECT_EQ(sysDigitStrobeObj.lightOnUs, c.lightOn);
        }
        // The last row left mode 0, which by itself gives no light; the fixed time overrides both
        // the mode and the exposure of 100.
        sysDigitFixedLightOnTimeSet(3000);
        sysDigitLightOnTimeSet(100);
        EXPECT_EQ(sysDigitStrobeObj.lightOnUs, 3000);
        // The fixed time outlasts the call, so it is set back to 0 for the tests that follow.
        sysDigitFixedLightOnTimeSet(0);
    });
}

TEST_F(DigitalIoTest, ExternalStrobeSelectionLeavesTheLevelAlone) {
    runTask(100, [&] {
        bringUp();
        sysDigitSetIllumType(0, 0);
        EXPECT_EQ(GetStrobeSetting(), 4);
        EXPECT_EQ(sysDigitStrobeObj.source, -1);
        // With the external source selected, a new level must not replace the strobe setting 4.
        sysDigitSetIllumLevel(3);
        EXPECT_EQ(GetStrobeSetting(), 4);
        EXPECT_EQ(isShutterCapped(), 0);
    });
}

// Written at interrupt level and read by the waiting task, hence atomic. The value -1 means the
// routine has not run yet; 0 and 1 give the light pin as it found it.
std::atomic<int> gIsrLit{-1};
void strobeFromInterrupt(_Vx_usr_arg_t) {
    sysDigitStrobe(1);
    // The pin is read inside the routine, right after the request, so the answer is the state that
    // this very call left behind.
    gIsrLit = hwPinLevel(ILLUM_WHITE_PIN) ? 1 : 0;
}

TEST_F(DigitalIoTest, PowerStrobeCoolsDownAndInterruptLevelIsRefusedMeanwhile) {
    runTask(100, [&] {
        bringUp();
        init_IllumPWM();
        setIllmDuty(1, 90, 60, 40, 20);
        SetIllumType_HW(1);
        SetIllumBright_HW(5);
        sysDigitStrobeObj.mode = 3;   // a power-strobe unit with a global-shutter sensor
        sysDigitStrobeObj.lightOnDelayUs = 0;
        sysDigitStrobeObj.lightOnUs = 0;
        sysDigitStrobe(1);
        EXPECT_TRUE(hwPinLevel(ILLUM_WHITE_PIN));
        sysDigitStrobe(1);   // a repeat changes nothing
        uint64_t off = vxClockNs();   // the cool-down starts inside the call
        sysDigitStrobe(0);
        EXPECT_FALSE(hwPinLevel(ILLUM_WHITE_PIN));

        // Within the 5 ms cool-down an interrupt routine's request is refused ...
        WDOG_ID wd = wdCreate();
        gIsrLit = -1;
        // One tick puts the routine well inside the 5 ms cool-down that began with the strobe
        // going off.
        wdStart(wd, 1, reinterpret_cast<FUNCPTR>(strobeFromInterrupt), 0);
        ASSERT_TRUE(waitFor([] { return gIsrLit != -1; }));
        EXPECT_EQ(gIsrLit, 0);
        // ... and a task waits for the end of it: 5 ms after the light went out, as the
        // strobe timer counts them (it may end one microsecond short).
        sysDigitStrobe(1);
        // The 1000 ns make up for the one microsecond the timer may end early: 4,999,000 + 1000
        // still reaches 5,000,000.
        EXPECT_GE(vxClockNs() - off + 1000, 5 * kMs);
        EXPECT_TRUE(hwPinLevel(ILLUM_WHITE_PIN));
        sysDigitStrobe(0);
        // Long enough for the second cool-down to run out, so the same request from interrupt
        // level is now granted.
        taskDelay(10);
        gIsrLit = -1;
        wdStart(wd, 1, reinterpret_cast<FUNCPTR>(strobeFromInterrupt), 0);
        ASSERT_TRUE(waitFor([] { return gIsrLit != -1; }));
        EXPECT_EQ(gIsrLit, 1);   // cooled down: lit
        sysDigitStrobe(0);
        wdDelete(wd);
    });
}

TEST_F(DigitalIoTest, FieldOutputWritesPostOneTransitionPerChangedBit) {
    runTask(100, [&] {
        bringUp();
        sysIOInit();
        // This switch is global; it is turned off again at the end so that later tests do not post
        // transitions.
        g_EnableIOTransitions = 1;
        MSG_Q_ID q = AllocIOTransMsgQ();
        ASSERT_NE(q, nullptr);
        // Each point needs registered interest before its changes are queued. The 2 asks for both
        // directions, as the set and the clear of point 1 further down show.
        for (uint16_t point : {1, 2, 3}) {
            IO_EVENT e{point, IOTYPE_PHYSICAL, 2};
            EXPECT_EQ(sysIOEventEnable(&e), 1);
        }
        // The mask 0x06 has bits 1 and 2 set. Bit n is point n for the transitions but index n - 1
        // for GetLogic, so outputs 0 and 1 go on. Two messages follow, lowest point first, each
        // with its own bit as data.
        sysDigitFieldIOSet(0x06);
        EXPECT_EQ(GetLogic(0), 1);
        EXPECT_EQ(GetLogic(1), 1);
        EXPECT_EQ(GetLogic(2), 0);
        IO_TRANS r{};
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.point, 1);
        EXPECT_EQ(r.trans, 0);
        EXPECT_EQ(r.data, 0x02);
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.point, 2);
        EXPECT_EQ(r.data, 0x04);
        // Bit 2 stays set and only bit 1 drops, so one message arrives: trans 1 for the clearing,
        // with data 0. The empty queue below shows that the unchanged bit posted nothing.
        sysDigitFieldIOSet(0x04);
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.point, 1);
        EXPECT_EQ(r.trans, 1);
        EXPECT_EQ(r.data, 0);
        EXPECT_EQ(msgQNumMsgs(q), 0);
        FreeIOTransMsgQ(q);
        g_EnableIOTransitions = 0;
    });
}

TEST_F(DigitalIoTest, InterestCountsRegistrationsAndRejectsBadPoints) {
    runTask(100, [&] {
        // Interest is counted: after two enables the first disable leaves the point enabled, and
        // only the second ends it.
        IO_EVENT p3{3, IOTYPE_PHYSICAL, 0};
        EXPECT_EQ(sysIOEventEnable(&p3), 1);
        EXPECT_EQ(sysIOEventEnable(&p3), 1);
        EXPECT_EQ(sysIOEventDisable(&p3), 1);
        EXPECT_EQ(sysIOEventIsEnabled(&p3), 1);
        EXPECT_EQ(sysIOEventDisable(&p3), 1);
        EXPECT_EQ(sysIOEventIsEnabled(&p3), 0);
        IO_EVENT p9{9, IOTYPE_PHYSICAL, 0};
        EXPECT_EQ(sysIOEventEnable(&p9), 1);
        EXPECT_EQ(sysIOEventDisable(&p9), 0);
        // Type 12 is not a valid one, so both the registration and the query answer 0.
        IO_EVENT bad{0, 12, 0};
        EXPECT_EQ(sysIOEventEnable(&bad), 0);
        EXPECT_EQ(sysIOEventIsEnabled(&bad), 0);
    });
}

TEST_F(DigitalIoTest, SoftwareRegistersPostTheirChanges) {
    runTask(100, [&] {
        sysIOInit();
        g_EnableIOTransitions = 1;
        MSG_Q_ID q = AllocIOTransMsgQ();
        IO_EVENT e{5, IOTYPE_SWIO, 2};
        sysSoftwareIOEnable(&e);
        // The first write raises the register to 7 and posts trans 0, the second lowers it to 3
        // and posts trans 1. The third repeats the value and posts nothing, though it still
        // returns 0.
        EXPECT_EQ(sysSoftwareIOSet(5, 7), 0);
        EXPECT_EQ(sysSoftwareIOSet(5, 3), 0);
        EXPECT_EQ(sysSoftwareIOSet(5, 3), 0);
        IO_TRANS r{};
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.trans, 0);
        EXPECT_EQ(r.data, 7);
        ASSERT_EQ(sysIOGetIOTrans(q, &r), 1);
        EXPECT_EQ(r.trans, 1);
        EXPECT_EQ(r.data, 3);
        EXPECT_EQ(msgQNumMsgs(q), 0);
        uint32_t v = 0;
        EXPECT_EQ(sysSoftwareIOGet(5, &v), 0);
        EXPECT_EQ(v, 3u);
        // 2048 is out of range for the registers, for a write as well as for a hook.
        EXPECT_EQ(sysSoftwareIOSet(2048, 1), -1);
        uint32_t buffer[4];
        // A range that runs backwards gives -2, a negative start -1. The second range would not
        // even fit the buffer of four, so it must be refused before anything is copied.
        EXPECT_EQ(sysSoftwareIORangeGet(10, 9, buffer), -2);
        EXPECT_EQ(sysSoftwareIORangeGet(-1, 9, buffer), -1);
        SWIO_HOOK old = nullptr;
        long oldArg = 0;
        // The place for the old hook is required; a null pointer there is refused even though
        // register 5 is valid.
        EXPECT_EQ(sysSoftwareIntConnect(nullptr, 0, 5, nullptr, &oldArg), -1);
        EXPECT_EQ(sysSoftwareIntConnect(nullptr, 0, 2048, &old, &oldArg), -1);
        FreeIOTransMsgQ(q);
        g_EnableIOTransitions = 0;
    });
}

// The value -99 stands for a self test still running; its results, such as 0, cannot be mistaken
// for it.
std::atomic<int> gIoTestResult{-99};

TEST_F(DigitalIoTest, TheIoSelfTestEndsOnceEveryInputWasSeen) {
    runTask(100, [&] {
        bringUp();
        // The first argument has to be the right code; otherwise the call returns -1 at once and
        // no test runs.
        EXPECT_EQ(sysDigitIOTest("not the code", 0, 0, 0, 1), -1);
        gIoTestResult = -99;
        // The self test does not return until it has seen every input, so it needs a task of its
        // own while this one moves the pins.
        spawn("tIoTest", 150, [] { gIoTestResult = sysDigitRunIOTest(0, 0, 0, 1); });
        // The hook of input 2 shows that the self test is listening; an input driven before that
        // could be missed.
        ASSERT_TRUE(waitFor([] { return sysDigitFieldIOHookRtn[DIGIT_SLOT_IN2] != nullptr; }));
        // Input 1 drives output 1, input 2 output 2, the trigger output 3.
        struct Step { int pin; int outputIndex; uint8_t bit; };
        const Step kSteps[] = {{PIN_INPUT1, 0, 0x01}, {PIN_INPUT2, 1, 0x20}, {PIN_TRIGGER, 2, 0x40}};
        for (const Step& s : kSteps) {
            SCOPED_TRACE(s.pin);
            // The pins are pulled low and never released, yet the next step finds the earlier
            // outputs off: only the latest input's output is on.
            hwPinDrive(s.pin, false);
            ASSERT_TRUE(waitFor([&] { return GetLogic(s.outputIndex) == 1; }));
            for (int n = 0; n < 3; ++n) {
                if (n != s.outputIndex) { EXPECT_EQ(GetLogic(n), 0); }
            }
            // Waiting for the bit makes sure that this input was recorded before the next one is
            // driven.
            ASSERT_TRUE(waitFor([&] { return (inputBitCheck & s.bit) != 0; }));
        }
        ASSERT_TRUE(waitFor([] { return gIoTestResult != -99; }));
        EXPECT_EQ(gIoTestResult, 0);
        // All three bits together: 0x01 + 0x20 + 0x40 = 0x61. The last check uses the same mask to
        // see that their interrupts were disabled again.
        EXPECT_EQ(inputBitCheck, 0x61);
        for (int n = 0; n < 3; ++n) EXPECT_EQ(GetLogic(n), 0);   // all outputs off at the end
        EXPECT_EQ(sysDigitIRQEnables & 0x61, 0u);
    });
}

}  // namespace
