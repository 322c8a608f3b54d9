// The push button driven through its pin on the GPIO model (pin 108, high = pressed),
// on the virtual clock: the modes, the hold positions with their LED, beep and green
// flash feedback, and the actions as the reader and the process task receive them.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <hw/board.h>
#include <hw/pins.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "acquisition/push_button.h"
#include "board/gpio.h"
#include "reader/read_cycle.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/queues.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

constexpr uint64_t kMs = 1000000;
using Request = std::pair<UNSIGNED, UNSIGNED>;
using Requests = std::vector<Request>;

// A test calls bringUp, adjusts settings if it needs to, then calls start and press. The pin
// listeners collect timed edges in edges_, and msToFirstRise and rises read them relative to
// pressedAt_, so both describe the latest press only.
class PushButtonTest : public vxtest::VirtualClockTest {
protected:
    // Leaves the button tasks unstarted, so a test can still change the mode or the outputs before
    // start(). `enabled` goes to the button's enable flag with the trigger flag at 0.
    void bringUp(uint8_t enabled = 1, bool heldAtStart = false) {
        // The boot parameters stay in RAM: no card, no flash.
        gBpmServices = BpmServices{};
        gBpmServices.paramMode = [] { return 2; };
        sysGpioInit();
        for (int pin : {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_OUT1, PIN_OUT2, PIN_OUT3, PIN_AIMER,
                        PIN_GREEN_FLOOD, PIN_BOARD_LINE})
            SetPinDirection(pin, 2);
        // Driven before start(), so with heldAtStart the tasks' first sample already finds the
        // button down.
        hwPinDrive(PIN_BUTTON, heldAtStart);
        InitGPIOApp();
        ASSERT_EQ(sysDigitEnable(), 0);
        ASSERT_EQ(InitAppTimerDefer_OS(), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_io, "ev_io"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        ASSERT_EQ(InitIO_Timers(), 0);
        char error[128] = {};
        ASSERT_EQ(InitProcess_OS(error), 0);
        BPM_SetSpeakerOn(1);
        BPM_SetBtnGlobals(enabled, 0);
        gRamPara.buttonMode = BTN_MODE_ENABLED;
        // Entry i is the action of hold position i + 1: one full second selects action 7
        // (targeting), two seconds action 2 (calibration), three action 1, four action 3.
        const uint8_t kOpts[4] = {7, 2, 1, 3};
        for (int i = 0; i < 4; ++i) gRamPara.buttonOpt[i] = kOpts[i];
        bInitReaderPending = 0;
        // Listening begins after the GPIO set-up, so the edges that set-up makes are not recorded.
        listen(PIN_GREEN_FLOOD);
        for (int pin : {PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5, PIN_AIMER}) listen(pin);
    }

    // Settings that must hold from the tasks' first sample have to be in place before this call.
    void start() {
        ActivateButton();
        taskDelay(10);   // the tasks take their first sample
    }

    // The callback captures `this` and indexes edges_ by pin number, so the pin must be below 256
    // and the listener must be removed before the fixture dies. TearDown does that through ids_.
    void listen(int pin) {
        edges_[pin].clear();
        ids_.push_back(hw::pinListen(static_cast<unsigned>(pin), [this](unsigned p, bool level, uint64_t t) {
            edges_[p].push_back({t, level});
        }));
    }

    // The listeners go first, so nothing the base class does while tearing down can reach edges_
    // any more.
    void TearDown() override {
        for (int id : ids_) hw::pinUnlisten(id);
        VirtualClockTest::TearDown();
    }

    // Press now, release after holdMs (0: stay pressed).
    void press(uint64_t holdMs) {
        // The edge lies 1 ms ahead, and the hold counts from the edge, not from the call.
        // press(2500) raises the pin at 1 ms and drops it at 2501 ms, so a check after 2500 ticks
        // of delay still sees the button held.
        uint64_t t0 = vxClockNs() + kMs;
        hwPinDriveAt(PIN_BUTTON, true, t0);
        // With holdMs 0 no release is scheduled; the test drives the pin low itself when it wants
        // one.
        if (holdMs) hwPinDriveAt(PIN_BUTTON, false, t0 + holdMs * kMs);
        pressedAt_ = t0;
    }

    // Empties the queue in arrival order without waiting, so each call returns just the requests
    // made since the previous one.
    static Requests drain() {
        Requests out;
        PROCESS_REQ r{};
        UNSIGNED count = 0;
        while (qReceive(&que_process, &r, 2, &count, 0) == 1) out.push_back({r.code, r.argument});
        return out;
    }

    // Time from the press to the pin's first rise, ms; -1 when it never rose.
    int64_t msToFirstRise(int pin) const {
        // Earlier edges are skipped, and the division cuts to whole milliseconds: a rise
        // 1,050,700,000 ns after the press gives 1050.
        for (const auto& [t, level] : edges_[pin])
            if (level && t >= pressedAt_) return static_cast<int64_t>((t - pressedAt_) / kMs);
        return -1;
    }

    // Falling edges do not count, so a complete on-off flash adds one.
    int rises(int pin) const {
        int n = 0;
        for (const auto& [t, level] : edges_[pin]) n += level && t >= pressedAt_ ? 1 : 0;
        return n;
    }

    std::vector<std::pair<uint64_t, bool>> edges_[256];
    std::vector<int> ids_;
    // Zero until the first press, which makes every recorded edge count as later than it.
    uint64_t pressedAt_ = 0;
};

// The default action queues these two requests, in this order.
const Request kLedsIdle{PRC_LEDS_IDLE, 0};
const Request kReaderReinit{PRC_READER_REINIT, 1};

TEST_F(PushButtonTest, AShortPressRunsTheDefaultAction) {
    runTask(100, [&] {
        bringUp();
        start();
        // The target override, the aimer and two event bits are switched on beforehand, so the
        // checks below prove that the default action clears them and not merely that they were
        // never set.
        SetTargetOverride(1);
        TargetXLED(1);
        SetEventFlags(&event_reader, RDR_EV_READ_RATE | RDR_EV_BARCODE_CONFIG, 4);
        press(500);
        taskDelay(1000);
        EXPECT_EQ(drain(), (Requests{kLedsIdle, kReaderReinit}));
        EXPECT_EQ(event_reader.current & (RDR_EV_READ_RATE | RDR_EV_BARCODE_CONFIG), 0u);
        EXPECT_NE(event_reader.current & RDR_EV_END_CYCLE, 0u);
        EXPECT_EQ(GetTargetOverride(), 0);
        EXPECT_EQ(hwPinLevel(PIN_AIMER), false);
        EXPECT_EQ(msToFirstRise(PIN_LED2), -1);   // no position was reached
    });
}

// The position is the number of full seconds held, so 2.5 s gives position 2 and the release runs
// buttonOpt[1].
TEST_F(PushButtonTest, EachFullSecondHeldLightsAnotherLedAndTheReleaseRunsThatPosition) {
    runTask(100, [&] {
        bringUp();
        start();
        press(2500);
        taskDelay(1500);
        EXPECT_EQ(GetLED2(), 1);
        EXPECT_EQ(GetLED3(), 0);
        EXPECT_EQ(gBeep.count, 1);
        taskDelay(1000);   // 2.5 s: position 2, just before the release
        EXPECT_EQ(GetLED3(), 1);
        EXPECT_EQ(gBeep.count, 2);
        taskDelay(1000);
        int64_t led2 = msToFirstRise(PIN_LED2), led3 = msToFirstRise(PIN_LED3);
        EXPECT_GE(led2, 1000);
        // The LED may lag the full second by up to 100 ms, but may never come before it.
        EXPECT_LE(led2, 1100);
        EXPECT_GE(led3, 2000);
        EXPECT_LE(led3, 2100);
        EXPECT_EQ(rises(PIN_GREEN_FLOOD), 3);   // one flash, then two
        EXPECT_EQ(GetLED2(), 0);                // the release put them out
        EXPECT_EQ(GetLED3(), 0);
        EXPECT_EQ(drain(), (Requests{{PRC_AUTOCAL, 1}}));   // "Button Opt 2": calibration
    });
}

// At five full seconds the default action runs without waiting for the release, in place of any
// position's configured action.
TEST_F(PushButtonTest, AFiveSecondHoldEndsByItselfAndTheLaterReleaseIsIgnored) {
    runTask(100, [&] {
        bringUp();
        start();
        press(7000);
        // 4499 ms into the hold: four positions have lit their LEDs and beeped, and nothing is
        // queued yet.
        taskDelay(4500);
        EXPECT_EQ(GetLED5(), 1);
        EXPECT_EQ(gBeep.count, 4);
        EXPECT_TRUE(drain().empty());
        taskDelay(1000);   // 5.5 s, still held
        EXPECT_EQ(GetLED2() + GetLED3() + GetLED4() + GetLED5(), 0);
        EXPECT_EQ(drain(), (Requests{kLedsIdle, kReaderReinit}));
        bInitReaderPending = 0;
        // Ends 8000 ms after press() was called, 999 ms past the release at 7001 ms, so a request
        // caused by that release would show up here.
        taskDelay(2500);   // released at 7 s
        EXPECT_TRUE(drain().empty());
    });
}

// Position 1 holds action 7, which takes effect as soon as the position is reached, 1299 ms into
// the hold at the first check.
TEST_F(PushButtonTest, TheTargetActionLightsTheAimerWhileStillHeld) {
    runTask(100, [&] {
        bringUp();
        start();
        press(1500);
        taskDelay(1300);
        EXPECT_TRUE(hwPinLevel(PIN_AIMER));
        EXPECT_EQ(GetTargetOverride(), 1);
        taskDelay(1000);
        // The action sets the light and does not toggle it, or the second run would have put it
        // out.
        EXPECT_TRUE(hwPinLevel(PIN_AIMER));   // the release ran the same action again
        EXPECT_TRUE(drain().empty());
    });
}

TEST_F(PushButtonTest, ReleasePositionsRunTheirConfiguredActions) {
    struct Case { uint8_t opt; uint64_t holdMs; Requests requests; UNSIGNED bits; uint8_t newMaster; };
    // Each 1.5 s hold reaches position 1, so the action under test always goes in buttonOpt[0].
    // Action 3, for example, must queue PRC_SOFT_RESET with argument 6 and set the end-of-cycle
    // bit, while action 6 must leave no trace in what is checked.
    const Case kCases[] = {
        {1, 1500, {}, RDR_EV_READ_RATE, 0},
        {3, 1500, {{PRC_SOFT_RESET, 6}}, RDR_EV_END_CYCLE, 0},
        {5, 1500, {}, 0, 1},
        {6, 1500, {}, 0, 0},
        {9, 1500, {}, RDR_EV_BARCODE_CONFIG | RDR_EV_END_CYCLE, 0},
        {4, 1500, {kLedsIdle, kReaderReinit}, RDR_EV_END_CYCLE, 0},
    };
    runTask(100, [&] {
        bringUp();
        start();
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "action " << int(c.opt));
            // Changed while the button tasks are running: the setting is picked up without a
            // restart.
            gRamPara.buttonOpt[0] = c.opt;
            // The state outlives a case and the bits are compared for equality, so a leftover from
            // the case before would fail this one.
            event_reader.current = 0;
            gReadCycleInfo.bNewMasterRequest = 0;
            gReadCycleParam.bReadRateDisplay = 0;
            bInitReaderPending = 0;
            press(c.holdMs);
            taskDelay(static_cast<int>(c.holdMs) + 300);
            EXPECT_EQ(drain(), c.requests);
            EXPECT_EQ(event_reader.current, c.bits);
            EXPECT_EQ(gReadCycleInfo.bNewMasterRequest, c.newMaster);
            if (c.opt == 1) { EXPECT_EQ(gReadCycleParam.bReadRateDisplay, 1); }
        }
    });
}

// A press already there at the first sample counts as the resting state, so the release that
// follows has no press to finish.
TEST_F(PushButtonTest, AButtonHeldAtStartIsNotReportedSoItsReleaseDoesNothing) {
    runTask(100, [&] {
        bringUp(1, true);
        start();
        hwPinDrive(PIN_BUTTON, false);
        taskDelay(1000);
        EXPECT_TRUE(drain().empty());
        press(500);   // the next press counts
        taskDelay(1000);
        EXPECT_EQ(drain(), (Requests{kLedsIdle, kReaderReinit}));
    });
}

TEST_F(PushButtonTest, TriggerModeSetsTheTriggerBitsAndState) {
    runTask(100, [&] {
        bringUp();
        gRamPara.buttonMode = BTN_MODE_TRIGGER;
        start();
        // The second round shows that a release leaves the button ready to report another press.
        for (int n = 0; n < 2; ++n) {
            event_reader.current = 0;
            press(0);
            taskDelay(200);
            EXPECT_EQ(event_reader.current, RDR_EV_TRIGGER);
            EXPECT_EQ(gbTriggerState, 1);
            hwPinDrive(PIN_BUTTON, false);
            taskDelay(200);
            // The press bit is still set: the release adds its own bit, and nothing in this test
            // consumes either.
            EXPECT_EQ(event_reader.current, RDR_EV_TRIGGER | RDR_EV_TRIGGER_RELEASED);
            EXPECT_EQ(gbTriggerState, 0);
        }
        EXPECT_TRUE(drain().empty());
        EXPECT_EQ(GetLED2(), 0);   // the sequencing task heard nothing
    });
}

// The 1.5 s hold would reach position 1 in the enabled mode; here it must bring neither a request
// nor a green flash.
TEST_F(PushButtonTest, ParameterSwitchHappensOnTheReleaseOnly) {
    runTask(100, [&] {
        bringUp();
        gRamPara.buttonMode = BTN_MODE_PARAM_SWITCH;
        start();
        press(0);
        taskDelay(1500);
        EXPECT_TRUE(drain().empty());
        EXPECT_EQ(GetGreenFlood(), 0);
        hwPinDrive(PIN_BUTTON, false);
        taskDelay(200);
        EXPECT_EQ(drain(), (Requests{{PRC_SOFT_RESET, 14}}));
        EXPECT_EQ(GetGreenFlood(), 1);
        EXPECT_NE(event_reader.current & RDR_EV_END_CYCLE, 0u);
    });
}

TEST_F(PushButtonTest, UnlatchModeReleasesTheLatchedOutputsOnTheRelease) {
    runTask(100, [&] {
        bringUp();
        gRamPara.buttonMode = BTN_MODE_UNLATCH;
        for (OUTPUT_BLOCK& o : gRamPara.output) {
            o.outputOn = 1;
            o.outputState = 0;
            o.outputMode = 1;
            o.pulseWidth = 500;
        }
        start();
        // Output 0 is switched on first, so the test can tell that the press leaves it alone and
        // the release clears it.
        LogicOut(0, 1);
        ASSERT_EQ(GetLogic(0), 1);
        press(0);
        taskDelay(300);
        EXPECT_EQ(GetLogic(0), 1);
        hwPinDrive(PIN_BUTTON, false);
        taskDelay(200);
        EXPECT_EQ(GetLogic(0), 0);
    });
}

// The pin is high throughout, so the 0 from GetButton comes from the enable flag and not from the
// level.
TEST_F(PushButtonTest, ADisabledButtonReadsReleasedAndHasNoTasks) {
    runTask(100, [&] {
        bringUp(0, true);
        EXPECT_EQ(GetButton(), 0);
        start();
        EXPECT_EQ(taskNameToId("buttonPoll"), TASK_ID_ERROR);
        EXPECT_EQ(taskNameToId("buttonMgmt"), TASK_ID_ERROR);
        BPM_SetBtnGlobals(1, 1);   // the flags follow; the tasks need a restart
        uint8_t enable = 0, trigger = 0;
        AutoButton::GetGlobalsState(&enable, &trigger);
        EXPECT_EQ(enable, 1);
        EXPECT_EQ(trigger, 1);
        // The pin has not moved since bringUp; setting the flag alone makes its level visible.
        EXPECT_EQ(GetButton(), 1);
    });
}

std::vector<IO_TRANS> gInjected;
int recordInjection(long argument, IO_TRANS* record) {
    EXPECT_EQ(argument, 77);
    // Checked inside the hook because the mask bit is set again once the injection is over, as the
    // test confirms at its end.
    EXPECT_EQ(g_sysDigitHWIntMask & 0x40, 0);   // the real input is held off meanwhile
    gInjected.push_back(*record);
    return 0;
}

TEST_F(PushButtonTest, TriggerInjectionCallsTheHookTwiceAndPutsItBack) {
    runTask(100, [&] {
        bringUp();
        gInjected.clear();
        hwPinDrive(PIN_TRIGGER, true);
        DIGIT_HOOK old = nullptr;
        long oldArg = 0;
        ASSERT_EQ(sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(recordInjection), 77, DIGIT_SRC_TRIGGER, 0, &old,
                                     &oldArg),
                  0);
        // The stamp refreshes the latch before it is copied; bit 0x40 then gives the trigger level
        // that decides which transition is expected first.
        sysDigitLatchStampInfo();
        LATCH_INFO latch{};
        sysDigitCopyLatchInfo(&latch);
        bool high = latch.SensorIO == 0x40;
        // The digitizer mutex held by another task makes the injector wait for it
        // before it locks interrupts.
        SEM_ID held = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // At 90 the holder outranks the test task at 100, since lower numbers are more urgent in
        // VxWorks, so it owns the mutex before the injection is requested. It keeps it until
        // `held` is given.
        spawn("tHolder", 90, [&] {
            semTake(sysDigitSem, WAIT_FOREVER);
            semTake(held, WAIT_FOREVER);
            semGive(sysDigitSem);
        });
        // Returns 0 although the mutex is taken: the waiting happens in another task, not in the
        // caller.
        ASSERT_EQ(TriggerInjectAPI(), 0);
        taskDelay(100);
        EXPECT_TRUE(gInjected.empty());
        semGive(held);
        ASSERT_TRUE(waitFor([] { return gInjected.size() == 2; }));
        // The second record arrives before the injector has finished; the extra ticks let it
        // restore the hook, its argument and the mask.
        taskDelay(20);
        for (const IO_TRANS& r : gInjected) {
            EXPECT_EQ(r.type, IOTYPE_SENSOR);
            EXPECT_EQ(r.point, 0);
        }
        // The pair forms a pulse that ends on the real level. With the input high, the first
        // record is high-to-low with data 0 and the second low-to-high with data 1.
        EXPECT_EQ(gInjected[0].trans, high ? IOTRANS_HIGH_TO_LOW : IOTRANS_LOW_TO_HIGH);
        EXPECT_EQ(gInjected[0].data, high ? 0 : 1);
        EXPECT_EQ(gInjected[1].trans, high ? IOTRANS_LOW_TO_HIGH : IOTRANS_HIGH_TO_LOW);
        EXPECT_EQ(gInjected[1].data, high ? 1 : 0);
        EXPECT_EQ(sysDigitSensorHookRtn, reinterpret_cast<DIGIT_HOOK>(recordInjection));
        EXPECT_EQ(sysDigitSensorHookArg, 77);
        EXPECT_NE(g_sysDigitHWIntMask & 0x40, 0);
    });
}

TEST_F(PushButtonTest, InputInjectionWithoutAHookCallsNothing) {
    runTask(100, [&] {
        bringUp();
        ASSERT_EQ(sysDigitFieldIOHookRtn[DIGIT_SLOT_IN1], nullptr);
        ASSERT_EQ(IOInjectAPI(), 0);
        // The injector's task name stops resolving once the task has ended, so the hook is
        // examined after its work and not during it.
        ASSERT_TRUE(waitFor([] { return taskNameToId("t_IOInject") == TASK_ID_ERROR; }));
        EXPECT_EQ(sysDigitFieldIOHookRtn[DIGIT_SLOT_IN1], nullptr);
    });
}

// ---- the settings helpers and the callback registry --------------------------------------------

void teachA(uint32_t) {}
// The bodies are empty because the test only compares the addresses.
void teachB(uint32_t) {}
uint32_t gTaught;
void teachRecord(uint32_t key) { gTaught = key; }

TEST(PushButtonTables, TeachCallbacksAreKeptByKeyInOrder) {
    // The registry is static and outlives a test, so it is emptied before the order and size are
    // checked.
    AutoButton::fpSymbolTeachCallback.clear();
    EXPECT_EQ(AutoButton::GetTeachCallback(1), nullptr);
    AutoButton::AddTeachCallback(teachRecord, 5);
    AutoButton::AddTeachCallback(teachA, 6);
    AutoButton::AddTeachCallback(teachB, 7);
    // The entry for key 6 keeps its place and only its function changes. The keys stay 5, 6, 7,
    // and deleting 5 leaves 6 and 7.
    AutoButton::AddTeachCallback(teachB, 6);   // replaces
    EXPECT_EQ(AutoButton::GetTeachCallback(6), teachB);
    EXPECT_EQ(AutoButton::GetTeachCallback(8), nullptr);
    AutoButton::SymbolTeachCallback();
    EXPECT_EQ(gTaught, 5u);
    AutoButton::DeleteTeachCallback(5);
    ASSERT_EQ(AutoButton::fpSymbolTeachCallback.size(), 2u);
    EXPECT_EQ(AutoButton::fpSymbolTeachCallback[0].key, 6u);
    EXPECT_EQ(AutoButton::fpSymbolTeachCallback[1].key, 7u);
}

TEST(PushButtonTables, PositionActionsAndSettingTexts) {
    AutoButton* b = GetAutoButtonPtr();
    ASSERT_NE(b, nullptr);
    struct Mask { uint32_t position, mask; int action; };
    // A one-bit mask becomes its bit number plus one: 0x40 is bit 6, hence action 7. An empty mask
    // gives action 0.
    const Mask kMasks[] = {{0, 0, 0}, {1, 0x1, 1}, {2, 0x2, 2}, {9, 0x40, 7}};
    for (const Mask& m : kMasks) {
        // Success is 0 here, whereas SetPositionAction below reports success as 1 and a refusal as
        // 0.
        EXPECT_EQ(b->FromEmumDmToButton(m.position, m.mask), 0);
        EXPECT_EQ(b->GetPositionAction(m.position), m.action);
    }
    // Position 10 is out of range, so nothing is stored and reading it back gives -1; position 9
    // above still works.
    EXPECT_EQ(b->SetPositionAction(10, 3), 0);
    EXPECT_EQ(b->GetPositionAction(10), -1);
    EXPECT_EQ(b->SetPositionAction(3, 9), 1);
    EXPECT_EQ(b->GetPositionAction(3), 9);

    AutoButtonBase* base = GetAutoButtonBasePtr();
    ASSERT_NE(base, nullptr);
    struct Text { int value; const char* text; int result; int valid; };
    // Values 1 and 9 are refused with -1, yet the buffer still receives "Disabled", so callers
    // have to look at the result and not at the text.
    const Text kTexts[] = {{0, "Disabled", 0, 1},
                           {2, "Auto Phototmetry and Focus", 0, 1},
                           {7, "Targeting Laser/Led", 0, 1},
                           {1, "Disabled", -1, 0},
                           {9, "Disabled", -1, 0}};
    for (const Text& t : kTexts) {
        char text[32] = {};
        EXPECT_EQ(base->GetHumanTextForSetting(text, t.value), t.result);
        EXPECT_STREQ(text, t.text);
        EXPECT_EQ(base->GetButtonSettingValid(t.value), t.valid);
    }
    // The limit is no test of validity: 9 itself is reported as invalid in the table above.
    EXPECT_EQ(base->GetButtonSettingLimit(), 9);
}

}  // namespace
