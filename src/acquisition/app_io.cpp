/*
 * Drives the reader's discrete signals: aimer, green flood, LEDs, logic outputs, and the trigger,
 * new-master and hold-to-default inputs. A request sets its pin at once, and a timer or watchdog
 * routine finishes what must end later, such as an output pulse or a flash. Input hooks compare
 * the latched level with a stored state and pass changes on through gAppIoServices, whose entries
 * may be null. InitIO_Timers creates the timers and installs the process-request work, InitAppIO
 * puts the pins into their idle state and connects two input hooks, and InitExternalTrigger sets
 * up the trigger.
 */
#include "acquisition/app_io.h"

#include <ctime>
#include <initializer_list>

#include <intLib.h>
#include <logLib.h>
#include <stdio.h>
#include <sysLib.h>
#include <taskLib.h>
#include <wdLib.h>

#include "acquisition/digital_io.h"
#include "board/gpio.h"
#include "hostports/host_ports.h"
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

AppIoServices gAppIoServices;
void (*gIndIOSetDeviceStatus)(uint32_t bit, int on);

uint8_t bTargetOverride;
int g_ShowTargetInImage;
uint8_t gbTargetNeeded;
EXT_TRIGGER gExtTrigger;
// The bCurrent variables hold the level read last; gbNewMasterState and bDefaultState hold the
// level the hook saw before, so that a hook can tell a change from a repeated call.
uint8_t bCurrentNewMasterState, gbNewMasterState;
uint8_t bDefaultState, bCurrentDefaultState;
int32_t lDefaultStateMachine;
int32_t defaultCheckPass;
BEEP_PATTERN gBeep;
GREEN_FLASH gGreenFl;
WDOG_ID GreenFLoodTimerId;
WDOG_ID beeperTimerId;
// The sweep window is five set bits, of which bits 5 to 9 are shown. 0x3E0 >> 5 = 0x1F, so the
// first step lights all five LEDs.
int32_t state = 0x3E0, dir;
int g_DebugVessimoHWIODigit;

namespace {

// Index 0 to 2 selects the same output here, in kOutputStatus and in gRamPara.output, so the
// orders must agree.
constexpr int kOutputPins[3] = {PIN_OUT1, PIN_OUT2, PIN_OUT3};
constexpr uint32_t kOutputStatus[3] = {FB_STATUS_OUT1, FB_STATUS_OUT2, FB_STATUS_OUT3};
constexpr int kLedPins[5] = {PIN_LED1, PIN_LED2, PIN_LED3, PIN_LED4, PIN_LED5};
// Values of an output's outputOn setting that change how LogicOut times it: 7 follows the read
// cycle, and 8 on output 3 gets no pulse timer.
constexpr uint8_t kInReadCycle = 7, kExternalStrobe = 8;
constexpr UNSIGNED kReaderConfigBarcode = 0x2;
constexpr UNSIGNED kStatusReadCycle = 0x20;
constexpr UNSIGNED kPrcSoftReset = 29;
constexpr UNSIGNED kRestoreDefaults = 17;

void drivePin(int pin, int on) {
    if (on) SetGpioPin(pin);
    else ClrGpioPin(pin);
}

// logMsg hands the format and arguments to the log task, which prints them later. Strings passed
// here must therefore outlive the caller; literals and __func__ do. It may be called at interrupt
// level, where the input hooks run.
void trace(const char* text, long a = 0, long b = 0, long c = 0, long d = 0) {
    if (g_DebugVessimoHWIODigit) logMsg(text, a, b, c, d, 0, 0);
}

bool readingAllowed() { return gAppIoServices.readingAllowed == nullptr || gAppIoServices.readingAllowed() != 0; }

void allLeds(int on) {
    for (int pin : kLedPins) drivePin(pin, on);
}

// The mask is inverted because operation 5 takes the bits to keep: the named bits are its zeros.
void clearEvIo(UNSIGNED bits) { SetEventFlags(&event_io, ~bits, 5); }

}  // namespace

// ---- aimer --------------------------------------------------------------------------------------

void TargetXLED(int32_t on) {
    // The request is stored even when the laser setting keeps the pin dark, because TargetRestore
    // decides by it. The override and g_ShowTargetInImage win over a request of 0: with
    // bTargetOverride 1, TargetXLED(0) leaves the aimer lit.
    gbTargetNeeded = static_cast<uint8_t>(on);
    bool lit = bTargetOverride || g_ShowTargetInImage != 0 || (BPM_GetLaserSetting() != 0 && on == 1);
    drivePin(PIN_AIMER, lit);
}

// Stores the flag without touching the pin; the aimer follows at the next TargetXLED call.
void SetTargetOverride(uint8_t on) { bTargetOverride = on; }
uint8_t GetTargetOverride() { return bTargetOverride; }

// Finder modes 1 and 3 light the aimer between cycles, but not while reading is disallowed.
void SetIdleXTarget() {
    uint8_t mode = gRamPara.xFinderMode;
    TargetXLED(readingAllowed() && (mode == 1 || mode == 3) ? 1 : 0);
}

// Writes the pin directly and leaves gbTargetNeeded alone, so that TargetRestore still knows the
// aimer was wanted. The override does not prevent blanking, but g_ShowTargetInImage does.
void TargetBlank() {
    if (g_ShowTargetInImage == 0) drivePin(PIN_AIMER, 0);
}

void TargetRestore() {
    if (gbTargetNeeded || bTargetOverride || g_ShowTargetInImage) TargetXLED(1);
}

// An earlier target timer is stopped first; otherwise its expiry could switch off the aimer before
// the new time is up.
void TargetDuration(UNSIGNED ms) {
    DisableTargetTimer();
    TargetXLED(1);
    SetTargetTimer(ms);
}

void entry_HISR_target_timer(UNSIGNED) { TargetXLED(0); }

// ---- green flood -------------------------------------------------------------------------------

void SetGreenFlood(int on) { drivePin(PIN_GREEN_FLOOD, on == 1); }
int GetGreenFlood() { return GetPinState(PIN_GREEN_FLOOD); }

// Switches the flood off and stops the watchdog, but keeps the watchdog itself for the next
// sequence.
void DisableGreenFloodTimer() {
    SetGreenFlood(0);
    if (GreenFLoodTimerId != nullptr) wdCancel(GreenFLoodTimerId);
}

// Makes the watchdog at first use. wdCreate allocates memory and so must not run at interrupt
// level; there a missing watchdog means that nothing is started.
void SetGreenFloodTimer(int ms) {
    if (GreenFLoodTimerId == nullptr) {
        if (intContext()) return;
        GreenFLoodTimerId = wdCreate();
        if (GreenFLoodTimerId == nullptr) return;
    }
    // The 64-bit product cannot overflow for long times. The division rounds down: at 60 ticks per
    // second, 50 ms gives 3 ticks and 10 ms gives 0.
    int ticks = static_cast<int>(static_cast<int64_t>(ms) * sysClkRateGet() / 1000);
    wdStart(GreenFLoodTimerId, ticks, reinterpret_cast<FUNCPTR>(entry_HISR_greenfl_timer), 0);
}

// Stopping the old sequence before clearing the done bit keeps a late expiry from reporting the
// old one as the end of the new one.
int RepeatGreenFlood(int flashes, int flashMs, int pauseMs) {
    DisableGreenFloodTimer();
    clearEvIo(IO_EV_GREEN_FLASH_DONE);
    if (flashMs == 0) return 0;
    // Without its watchdog the sequence could never end: from interrupt level, where the
    // watchdog cannot be made, the flash is left out.
    if (GreenFLoodTimerId == nullptr && intContext()) return 0;
    // The sequence is written before the watchdog starts, since the expiry routine reads it at
    // interrupt level.
    gGreenFl = {flashes, flashMs, pauseMs, 1};
    SetGreenFlood(1);
    SetGreenFloodTimer(flashMs);
    return 0;
}

// Steps the sequence at each expiry, where phase 1 means that a flash has just ended. For 2
// flashes of 50 ms with a 30 ms pause: off, wait 30; count 2 to 1, on for 50; off, wait 30; count
// 1 to 0, done. The done bit thus comes after the last pause.
void entry_HISR_greenfl_timer(_Vx_usr_arg_t) {
    SetGreenFlood(0);
    if (gGreenFl.phase == 1 && gGreenFl.pauseMs != 0) {
        gGreenFl.phase = 0;
        SetGreenFloodTimer(gGreenFl.pauseMs);
        return;
    }
    // A count of 0 or less also ends here, so such a request still gives one flash. With pauseMs 0
    // the expiry of a flash comes straight to this test, and the next flash follows without a gap.
    if (gGreenFl.flashes-- <= 1) {
        gGreenFl.flashes = 0;
        SetEventFlags(&event_io, IO_EV_GREEN_FLASH_DONE, 4);
        return;
    }
    gGreenFl.phase = 1;
    SetGreenFlood(1);
    SetGreenFloodTimer(gGreenFl.flashMs);
}

// With the setting off, a running sequence and the done bit are left as they are.
int GreenFloodDuration(int flashMs) {
    if (BPM_GetGreenFlash() == 0) return 0;
    return RepeatGreenFlood(1, flashMs, 0);
}

// Flashes for one second whatever the green-flash setting says.
void GreenFloodBCCFG() { RepeatGreenFlood(1, 1000, 0); }

// ---- status LEDs ---------------------------------------------------------------------------------

void SetLED1(int on) { drivePin(PIN_LED1, on != 0); }
void SetLED2(int on) { drivePin(PIN_LED2, on != 0); }
void SetLED3(int on) { drivePin(PIN_LED3, on != 0); }
void SetLED4(int on) { drivePin(PIN_LED4, on != 0); }
void SetLED5(int on) { drivePin(PIN_LED5, on != 0); }
int GetLED1() { return GetPinState(PIN_LED1); }
int GetLED2() { return GetPinState(PIN_LED2); }
int GetLED3() { return GetPinState(PIN_LED3); }
int GetLED4() { return GetPinState(PIN_LED4); }
int GetLED5() { return GetPinState(PIN_LED5); }

void SetLEDInner3(int on) {
    SetLED2(on);
    SetLED3(on);
    SetLED4(on);
}

void SetLEDOuter2(int on) {
    SetLED1(on);
    SetLED5(on);
}

void SetLEDAll(int on) { allLeds(on != 0); }

// Bit 0 is LED 1 and bit 4 is LED 5, so 0x5 lights LEDs 1 and 3. Higher bits are ignored, which
// lets the sweep pass its shifted window unmasked.
void SetLEDBinary(uint32_t mask) {
    allLeds(0);
    for (int i = 0; i < 5; ++i)
        if (mask & (1u << i)) drivePin(kLedPins[i], 1);
}

// A bar with one LED per started 20 percent: 20 lights one, 21 two, 41 three, and anything above
// 80 all five.
void ShowPercent_LedPattern(uint32_t percent) {
    allLeds(0);
    if (percent == 0) return;
    SetLED1(1);
    if (percent > 20) SetLED2(1);
    if (percent > 40) SetLED3(1);
    if (percent > 60) SetLED4(1);
    if (percent > 80) SetLED5(1);
}

// Only the inner three LEDs follow the argument; the outer two stay lit, so alternating calls
// blink the middle. Link activity stays disabled until LEDBurnPatternNone enables it again.
void SetLEDBurnPatternActive(int on) {
    sysDigitEnableLinkActivity(0);
    SetLEDInner3(on);
    SetLED1(1);
    SetLED5(1);
}

int LEDBurnPatternNone() {
    sysDigitEnableLinkActivity(1);
    return 1;
}

// Unlike LEDsSetToIdle, this leaves the aimer and the flood as they are.
void StatusLEDsSetToIdle() {
    allLeds(0);
    ClearStatusBit(kStatusReadCycle);
}

void LEDsSetToIdle() {
    TargetXLED(0);
    SetGreenFlood(0);
    allLeds(0);
    ClearStatusBit(kStatusReadCycle);
}

void entry_HISR_led_timer(UNSIGNED) {
    SetLEDBinary(static_cast<uint32_t>(state) >> 5);
    // The window slides fully out at both ends. Going up, five shifts take 0x3E0 to 0x7C00; bit 14
    // is then set, the LEDs are dark, and the direction turns. Going down, it turns at 0x1F, when
    // bit 0 is set.
    if (dir == 0) {
        state <<= 1;
        if (state & (1 << 14)) dir = 1;
    } else {
        state >>= 1;
        if (state & 1) dir = 0;
    }
    // The event is polled without suspending because this runs on the timer task. While the bit is
    // set the routine arms its own next step; once it is clear the sweep stops dark, and state
    // keeps its position for the next start.
    UNSIGNED seen = 0;
    if (NU_Retrieve_Events(&event_reader, kReaderConfigBarcode, 0, &seen, NU_NO_SUSPEND) == 0 &&
        (seen & kReaderConfigBarcode)) {
        SetLEDTimer(100);
    } else {
        allLeds(0);
    }
}

// ---- beep patterns ---------------------------------------------------------------------------------

int RepeatBeep(int count, int onMs, int offMs, int toneHz) {
    // Stores the pattern only: neither a tone nor a timer starts here. With the speaker setting
    // off, the stored pattern stays untouched.
    if (BPM_GetSpeakerSetting() == 0) return 0;
    DisableBeeperTimer();
    clearEvIo(IO_EV_BEEP);
    gBeep = {count, toneHz, onMs, offMs, 1};
    return 0;
}

void BeepBarcodeConfig() { RepeatBeep(1, 1000, 0, 4000); }
void BeepOnNoRead() { RepeatBeep(1, 50, 0, 4500); }
void BeepOnGoodRead() { RepeatBeep(1, 50, 0, 4500); }

// Unlike the flash watchdog, this one is deleted. Clearing the handle makes a second call return
// at once instead of using a deleted id. wdDelete needs task level.
void DisableBeeperTimer() {
    if (beeperTimerId == nullptr) return;
    wdCancel(beeperTimerId);
    wdDelete(beeperTimerId);
    beeperTimerId = nullptr;
}

// Bookkeeping of the stored pattern. With an off time, each beep takes two calls: count 2 goes to
// phase 0, then count 1 and phase 1, then phase 0, then count 0, where the phase stays 0.
void entry_HISR_beeper_timer(UNSIGNED) {
    if (gBeep.phase == 1 && gBeep.offMs != 0) {
        gBeep.phase = 0;
        return;
    }
    if (gBeep.count-- != 1) gBeep.phase = 1;
}

// The board has no sounder; the confirmation costs the caller nothing.
int BeepLoopDelay(int, int) { return 0; }

// ---- logic outputs ----------------------------------------------------------------------------------

void DriveLogic(int index, int level) {
    if (index < 0 || index > 2) return;
    // The level is the raw pin level, with polarity already applied by LogicOut. Pin and status
    // bit use the same test, so any level other than 1 is low in both.
    drivePin(kOutputPins[index], level == 1);
    if (gIndIOSetDeviceStatus != nullptr) gIndIOSetDeviceStatus(kOutputStatus[index], level == 1 ? 1 : 0);
}

void LogicOut(int index, int on) {
    if (index < 0 || index > 2) return;
    const OUTPUT_BLOCK& o = gRamPara.output[index];
    // A pulse timer still running from an earlier call would end the new state too early, so it is
    // stopped before the pin changes.
    DisableOutputTimer(static_cast<UNSIGNED>(index));
    // outputState 0 is active high: on gives 1, off gives 0. outputState 1 is active low: on gives
    // 0, off gives 1.
    int level = on == 1 ? (o.outputState == 0) : (o.outputState == 1);
    DriveLogic(index, level);
    // Output 3 set to the external strobe gets no pulse timer; its level holds until the next
    // call.
    if (index == 2 && o.outputOn == kExternalStrobe) return;
    // Only pulse mode (0) arms the timer, whose expiry calls LogicOut(index, 0). An output that
    // follows the read cycle is left out because EndReadIO switches it off.
    if (on == 1 && o.outputMode == 0 && o.outputOn != kInReadCycle)
        SetOutputTimer(static_cast<UNSIGNED>(index), o.pulseWidth);
}

int GetLogic(int index) {
    if (index < 0 || index > 2) return 0;
    return GetPinState(kOutputPins[index]);
}

// The timer's id is the output index, as given in the table of InitIO_Timers.
void entry_HISR_output_timer(UNSIGNED id) { LogicOut(static_cast<int>(id), 0); }

// Besides clearing the counters, this points the record at its settings and at LogicOut;
// Unlatch1Outputs drives the output through that pointer.
void ResetTrendVariables(int index) {
    if (index < 0 || index > 2 || gAppIoServices.trendRecord == nullptr) return;
    TREND_RECORD* t = gAppIoServices.trendRecord(index);
    if (t == nullptr) return;
    for (uint8_t& c : t->counters) c = 0;
    t->settings = &gRamPara.output[index];
    t->drive = LogicOut;
}

void InitializeLogicOutputs() {
    for (int n = 0; n < 3; ++n) {
        LogicOut(n, 0);
        ResetTrendVariables(n);
    }
}

// Releases the outputs in latch mode 1. Without a usable trend record it calls LogicOut directly,
// so the release does not depend on the statistics.
void Unlatch1Outputs() {
    for (int n = 0; n < 3; ++n) {
        if (gRamPara.output[n].outputMode != 1) continue;
        TREND_RECORD* t = gAppIoServices.trendRecord ? gAppIoServices.trendRecord(n) : nullptr;
        if (t != nullptr && t->drive != nullptr) t->drive(n, 0);
        else LogicOut(n, 0);
    }
}

// Kind 2 unlatches, kinds 1 and 3 to 8 clear counters, and any other kind does nothing.
void DoIn1Mode(int kind) {
    if (kind == 2) {
        Unlatch1Outputs();
    } else if ((kind == 1 || (kind >= 3 && kind <= 8)) && gAppIoServices.clearCounters != nullptr) {
        gAppIoServices.clearCounters(kind);
    }
}

// ---- inputs --------------------------------------------------------------------------------------------

int ExtTriggerActive() {
    // Reads the latched snapshot, not the pin, so a caller outside the input hook must latch
    // first, as InitExternalTrigger does. With Polarity 0 a low input counts as active: v = 0
    // gives 1.
    int v = (latch_data.SensorIO & 0x40) ? 1 : 0;
    return gExtTrigger.Polarity == 1 ? v : 1 - v;
}

int GetExtTriggerPhy() { return ExtTriggerActive(); }

int ExtTriggerCallback(long argument, IO_TRANS* record) {
    uint8_t old = gbTriggerState;
    gbTriggerState = static_cast<uint8_t>(ExtTriggerActive());
    if (record != nullptr)
        trace("%s,%d:arg=%d, trigSrc->trans=%d, trigSrc->data=%d\n", reinterpret_cast<long>(__func__), __LINE__,
              argument, record->trans);
    trace("%s,%d:gbTriggerState=%d,oldstate=%d\n", reinterpret_cast<long>(__func__), __LINE__, gbTriggerState, old);
    // Only a change is reported, so a repeated interrupt at the same level starts no second cycle.
    // The state is stored before the call, so the service sees the new value.
    if (gbTriggerState != old && gAppIoServices.extTrigger != nullptr) gAppIoServices.extTrigger(gbTriggerState);
    return 0;
}

// The interrupt stays off while state, polarity, timers and hook are set up, and is enabled last
// so that the hook never sees half of the setup. In modes other than 2, 3 and 5 it remains off.
void InitExternalTrigger() {
    sysDigitIRQDisable(FIO_TRIGGER);
    gbTriggerState = 0;
    uint8_t mode = gRamPara.triggerMode;
    if (mode != 2 && mode != 3 && mode != 5) {
        gExtTrigger.enabled = 0;
        return;
    }
    gExtTrigger.enabled = 1;
    gExtTrigger.Polarity = gRamPara.externalTriggerState == 0 ? 0 : 1;
    sysDigitLatchStampInfo();
    // Mode 2 stores the opposite of the real state. If the input is inactive, 1 is stored, and the
    // callback below corrects it to 0 and reports a release. If it is active, 0 is stored and
    // nothing is reported here. Modes 3 and 5 store the real state.
    gbTriggerState = static_cast<uint8_t>(mode == 2 ? 1 - ExtTriggerActive() : ExtTriggerActive());
    uint32_t leading = gRamPara.triggerFilterLeading, trailing = gRamPara.triggerFilterTrailing;
    uint32_t filter = leading * 32;
    // The leading time becomes the filter, and the debounce adds what the trailing time has beyond
    // it. Leading 10 and trailing 25 give 320 and 480, together 25 * 32. A shorter trailing time
    // gives 0, since the unsigned difference would wrap to a huge value.
    uint32_t debounce = trailing > leading ? (trailing - leading) * 32 : 0;
    sysDigitDebounceTimerSet(DIGIT_SLOT_TRIGGER, debounce);
    sysDigitFilterTimerSet(DIGIT_SLOT_TRIGGER, filter);
    sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(ExtTriggerCallback), DIGIT_SLOT_TRIGGER, DIGIT_SRC_TRIGGER, 0,
                       nullptr, nullptr);
    if (gbTriggerState == 1) {
        IO_TRANS record{};
        record.trans = IOTRANS_REPORT;
        record.data = gbTriggerState;
        ExtTriggerCallback(DIGIT_SLOT_TRIGGER, &record);
    }
    sysDigitIRQEnable(FIO_TRIGGER);
}

void enable_exttrigger_edge() { sysDigitIRQEnable(FIO_TRIGGER); }
void disable_exttrigger_edge() { sysDigitIRQDisable(FIO_TRIGGER); }

void set_debounce_timer(int index, uint32_t us) {
    sysDigitDebounceTimerSet(index, us);
    sysDigitDebounceTimerSet(index, us);
}

void set_filter_timer(int index, uint32_t us) { sysDigitFilterTimerSet(index, us); }

// This and GetDefault read the latched field-IO word, so they are as old as the last latch;
// GetInput1 reads its pin directly.
int GetNewMaster() { return (latch_data.PhysicalIO & static_cast<int32_t>(FIO_IN1)) ? 1 : 0; }
int GetDefault() { return (latch_data.PhysicalIO & static_cast<int32_t>(FIO_IN2)) ? 1 : 0; }
int GetInput1() { return GetPinState(PIN_INPUT1); }

int GetButton() {
    uint8_t enable = 0, trigger = 0;
    // Both values start at 0, so the button reads as not pressed unless the boot parameters enable
    // it with exactly 1.
    BPM_GetBtnGlobals(&enable, &trigger);
    return enable == 1 && GetPinState(PIN_BUTTON) == 1 ? 1 : 0;
}

int NewMasterInit() {
    sysDigitIRQDisable(FIO_IN1);
    sysDigitLatchStampInfo();
    int v = GetNewMaster();
    // The previous level starts at 0 even when the input is already high, so the first callback at
    // a high level makes a request.
    gbNewMasterState = 0;
    bCurrentNewMasterState = v == 1 ? 1 : 0;
    // With no new-master pin configured, the input's interrupt stays disabled. This is the one
    // path that can return 1, when the input is high.
    if (gRamPara.newMasterPin == 0) return v == 1 ? 1 : 0;
    sysDigitFilterTimerSet(DIGIT_SLOT_IN1, 10000);
    sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(NewMasterCallback), DIGIT_SLOT_IN1, DIGIT_SRC_FIELD_IO,
                       DIGIT_SLOT_IN1, nullptr, nullptr);
    sysDigitIRQEnable(FIO_IN1);
    return 0;
}

int NewMasterCallback(long, IO_TRANS*) {
    int v = GetNewMaster();
    bCurrentNewMasterState = v == 1 ? 1 : 0;
    // Requests a new master on the rising edge only; holding the input high gives no further
    // request until it has gone low and the hook has seen it.
    if (v == 1 && gbNewMasterState == 0 && gAppIoServices.newMasterRequest != nullptr)
        gAppIoServices.newMasterRequest();
    gbNewMasterState = v == 1 ? 1 : 0;
    return 0;
}

void DefaultInit() {
    bDefaultState = 0;
    sysDigitLatchStampInfo();
    bCurrentDefaultState = GetDefault() == 1 ? 1 : 0;
    sysDigitFilterTimerSet(DIGIT_SLOT_IN2, 50000);
    sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(DefaultPinCallback), DIGIT_SLOT_IN2, DIGIT_SRC_FIELD_IO,
                       DIGIT_SLOT_IN2, nullptr, nullptr);
}

// The task lock keeps other tasks from changing the enables between the hardware write and the
// update of their copy. A check sequence that has already begun continues on its own timer.
void EndDefaultWindowCallback(UNSIGNED) {
    taskLock();
    sysDigitHwIrqDisable(FIO_IN2);
    sysDigitIRQEnables &= ~FIO_IN2;
    taskUnlock();
}

int DefaultPinCallback(long, IO_TRANS*) {
    bCurrentDefaultState = GetDefault() == 1 ? 1 : 0;
    // In state 0, the first rise starts the check timer and counts as 1. After that each change
    // adds one: low makes 2 and high again makes 3, the count at which DefaultCheckCallback
    // restores the defaults.
    if (lDefaultStateMachine == 0) {
        if (bCurrentDefaultState == 1 && bDefaultState == 0) {
            SetDefaultTimer(1);
            lDefaultStateMachine = 1;
        }
    } else if (bCurrentDefaultState != bDefaultState) {
        ++lDefaultStateMachine;
    }
    bDefaultState = bCurrentDefaultState;
    return 0;
}

// Runs on the timer task. It blinks the LEDs for about three seconds while it counts
// the input's transitions; three of them restore the defaults. The restore is queued
// to the process task, which runs it at a safe point: no task is suspended (it might
// hold a lock) and the timer task never waits.
void DefaultCheckCallback(UNSIGNED) {
    allLeds(0);
    ++defaultCheckPass;
    // Passes are 100 apart, and the 31st gives up. Both counters return to 0 and the timer is not
    // rearmed, so a later rise can begin a new attempt.
    if (defaultCheckPass > 30) {
        defaultCheckPass = 0;
        lDefaultStateMachine = 0;
        return;
    }
    if (defaultCheckPass & 1) allLeds(1);
    // The next pass is armed before the count is tested, which is why the success branch has to
    // stop the timer again.
    SetDefaultTimer(100);
    if (lDefaultStateMachine >= 3) {
        DisableDefaultTimer();
        allLeds(0);
        defaultCheckPass = 0;
        lDefaultStateMachine = 0;
        PostProcessReq(kPrcSoftReset, kRestoreDefaults, 1);
    }
}

// ---- read cycle and start-up ------------------------------------------------------------------------

void StartReadIO() {
    sysDigitLedClr(0x15);
    SetStatusBit(kStatusReadCycle);
    // Latched outputs are released before the loop below switches on the outputs that follow the
    // cycle; in the other order the release could undo them.
    if (gAppIoServices.relaysOffEnterReadCycle != nullptr) gAppIoServices.relaysOffEnterReadCycle();
    SetLED3(1);
    if (gRamPara.greenLedMode != 5) SetGreenFlood(0);
    // Mode 2 lights the aimer during the cycle and mode 1 only outside it. Other modes leave it as
    // it is, so mode 3, lit by SetIdleXTarget, stays lit throughout.
    if (gRamPara.xFinderMode == 2) TargetXLED(1);
    else if (gRamPara.xFinderMode == 1) TargetXLED(0);
    for (int n = 0; n < 3; ++n)
        if (gRamPara.output[n].outputOn == kInReadCycle) LogicOut(n, 1);
}

void EndReadIO() {
    SetIdleXTarget();
    for (int n = 0; n < 3; ++n)
        if (gRamPara.output[n].outputOn == kInReadCycle) LogicOut(n, 0);
    // In grade LED mode 1, LED 3 keeps its state past the end of the cycle.
    if (gRamPara.gradeLedMode != 1) SetLED3(0);
    ClearStatusBit(kStatusReadCycle);
}

void InitGPIOApp() {
    SetGreenFlood(0);
    TargetXLED(0);
    SetGpioPin(PIN_BOARD_LINE);
    allLeds(0);
    // Drives the outputs low without looking at the settings. An output with outputState 1 idles
    // high and reaches that level when InitAppIO calls LogicOut.
    for (int n = 0; n < 3; ++n) DriveLogic(n, 0);
    for (int pin : {PIN_INPUT1, PIN_INPUT2, PIN_TRIGGER, PIN_BUTTON}) SetPinDirection(pin, 1);
}

// Chooses the aimer by finder mode alone; unlike SetIdleXTarget it does not ask whether reading is
// allowed.
void InitAppIO() {
    uint8_t mode = gRamPara.xFinderMode;
    TargetXLED(mode == 1 || mode == 3 ? 1 : 0);
    SetGreenFlood(0);
    allLeds(0);
    NewMasterInit();
    DefaultInit();
    LogicOut(0, 0);
    LogicOut(1, 0);
    LogicOut(2, 0);
    trace("InitAppIO\n");
}

namespace {

// Fills the routine of "tmr_grn": the flash sequence is timed by its own watchdog instead.
void noTimer(UNSIGNED) {}

// Output actions of the process task: 0-2 switch output 1-3 off and clear its trend
// counters, 3-5 switch output 1-3 on.
void processOutput(UNSIGNED action) {
    if (action <= 2) {
        LogicOut(static_cast<int>(action), 0);
        ResetTrendVariables(static_cast<int>(action));
    } else if (action <= 5) {
        LogicOut(static_cast<int>(action) - 3, 1);
    }
}

void workNewMasterInit(UNSIGNED) { NewMasterInit(); }
void workButtonInitIO(UNSIGNED) { ButtonInitIO(); }
void workLedsIdle(UNSIGNED) { LEDsSetToIdle(); }
void workStatusLedsIdle(UNSIGNED) { StatusLEDsSetToIdle(); }

// The index is the process-request number. Apart from processOutput, these routines ignore the
// action they are given.
void installProcessWork() {
    gProcessReqTable[10].work = processOutput;
    gProcessReqTable[13].work = workNewMasterInit;
    gProcessReqTable[14].work = workButtonInitIO;
    gProcessReqTable[21].work = workLedsIdle;
    gProcessReqTable[22].work = workStatusLedsIdle;
}

}  // namespace

STATUS InitIO_Timers() {
    // Installed before the timers, so the process requests have their routines even if a timer
    // cannot be created.
    installProcessWork();
    struct Row { NU_TIMER_OBJ* timer; const char* name; NU_TIMER_ROUTINE routine; UNSIGNED id; };
    const Row kRows[] = {
        {&apptmr_output[0], "tmr_out", entry_HISR_output_timer, 0},
        {&apptmr_output[1], "tmr_out", entry_HISR_output_timer, 1},
        {&apptmr_output[2], "tmr_out", entry_HISR_output_timer, 2},
        {&apptmr_leds, "tmr_led", entry_HISR_led_timer, 0},
        {&apptmr_beeper, "tmr_bpr", entry_HISR_beeper_timer, 0},
        {&apptmr_greenfl, "tmr_grn", noTimer, 0},
        {&apptmr_target, "tmr_tgt", entry_HISR_target_timer, 0},
        {&apptmr_button_filter, "tmr_bf", entry_HISR_button_filter, 0},
        {&apptmr_default_window, "tmr_DfWin", EndDefaultWindowCallback, 0},
        {&apptmr_default_process, "tmr_DfProc", DefaultCheckCallback, 0},
        {&apptmr_database, "tmr_db", entry_HISR_database_timer, 0},
    };
    for (const Row& r : kRows) {
        // A reschedule time of 0 makes each timer fire once per arming, so the LED sweep and the
        // default check rearm themselves. The first failure ends the loop and leaves the timers
        // created before it in place.
        STATUS s = NU_Create_Timer(r.timer, r.name, r.routine, r.id, 1, 0, NU_DISABLE_TIMER);
        if (s != NU_SUCCESS) return s;
    }
    return NU_SUCCESS;
}

// ---- field-bus hooks ---------------------------------------------------------------------------------------

int EIPAppCamio_In1() { return GetInput1() == 1 ? 1 : 0; }
int EIPAppCamio_Trg() { return ExtTriggerActive() == 1 ? 1 : 0; }
int EIPAppCamio_Newm() { return GetNewMaster() == 1 ? 1 : 0; }
int EIPAppCamio_Out1() { return GetLogic(0) == 1 ? 1 : 0; }
int EIPAppCamio_Out2() { return GetLogic(1) == 1 ? 1 : 0; }
int EIPAppCamio_Out3() { return GetLogic(2) == 1 ? 1 : 0; }

// There is no edge detection: every call with a nonzero flag makes a request.
void indIO_camctrl_newm_p2a(int flag) {
    if (flag && gAppIoServices.newMasterRequest != nullptr) gAppIoServices.newMasterRequest();
}

void indIO_camctrl_unl_p2a(int flag) {
    if (flag) DoIn1Mode(2);
}

// ---- small helpers --------------------------------------------------------------------------------------

void SetGPIOpin(int pin) { SetGpioPin(pin); }
void ClrGPIOpin(int pin) { ClrGpioPin(pin); }
void SetGPIOmode(int pin, int direction) { SetPinDirection(pin, direction); }

void ConvertMsToTimeSpec(struct timespec* spec, uint32_t ms) {
    if (ms < 1000) {
        spec->tv_sec = 0;
        spec->tv_nsec = static_cast<long>(ms) * 1000000L;
    } else {
        // Splitting off the seconds keeps tv_nsec below one billion, as timespec requires, and
        // within a 32-bit long. 2500 ms gives 2 s and 500000000 ns.
        spec->tv_sec = ms / 1000;
        spec->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    }
}

int Set_BiDirIO_mode(int a) { return a; }
int ImageSensorWake(int a) { return a; }
int DebugReadOutUARTPins(int a) { return a; }
int BeeperOn(int a) { return a; }
int BeeperOff(int a) { return a; }
int SetBeeperTimer(int a) { return a; }
int entry_HISR_button(int a) { return a; }
int VBUSInit(int a) { return a; }
int entry_HISR_vbus(int a) { return a; }
int SetUSBPullup(int a) { return a; }
int BeepSave(int a) { return a; }
int ServiceWDT_Hw(int a) { return a; }
int RetriveAltSetting() { return 0; }
int RetrivePDRSetting() { return 0; }
int GetUSBDetect() { return 0; }
void entry_HISR_button_filter(UNSIGNED) {}
void expiration_routine_vbus_timer(UNSIGNED) {}

void ButtonInitIO() {
    int key = intLock();
    intUnlock(key);
}
