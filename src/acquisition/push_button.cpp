/*
 * Polls a push button in one task and turns its edges, by the mode in gRamPara, into reader
 * events, an output unlatch, a parameter-set switch or messages for a second task. That task
 * counts the seconds of a hold from presses, releases and watchdog ticks arriving in the object's
 * mailbox, and the position reached picks an action from gRamPara.buttonOpt. Static flags from the
 * boot parameters gate the path, so Create loads them before it spawns the tasks. Beside this
 * stand a list of teach callbacks and shell tools that feed faked input transitions to an
 * installed digitizer hook.
 */
#include "acquisition/push_button.h"

#include <intLib.h>
#include <semLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <vx/kernel.h>
#include <vx/shell.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "acquisition/app_io.h"
#include "acquisition/digital_io.h"
#include "acquisition/digitizer.h"
#include "commands/kcmd_apply.h"
#include "reader/read_cycle.h"
#include "runtime/event_flags.h"
#include "runtime/process_task.h"
#include "runtime/rtos_objects.h"
#include "settings/acq_config.h"
#include "settings/boot_params.h"
#include "settings/bpm_hooks.h"
#include "settings/ram_para.h"

// Create, PollingTask and ButtonAction each test this flag, so clearing it parks the polling task
// and also drops the action of a hold that is already being counted.
uint8_t AutoButton::m_GlobalEnable;
uint8_t AutoButton::m_TriggerEnable;
std::vector<tagButtonTeachCallback> AutoButton::fpSymbolTeachCallback;

// Both pointers are zero before any constructor runs; the constructors of the two objects below
// then fill them in. The last AutoButton constructed owns pAb.
AutoButton* pAb;
AutoButtonBase* pAbb;
AutoButton AutoButtonOb;
AutoButtonBase AutoButtonBaseOb;

namespace {

constexpr int kPollMs = 50;
constexpr int kIdleTicks = 1001;
constexpr int kHoldMs = 1000;
constexpr int kLastPosition = 4;
constexpr UNSIGNED kSoftResetSavePowerOn = 6;
constexpr UNSIGNED kSoftResetSwapSets = 14;

// The task entries take the object as their one argument.
void pollEntry(long self) { AutoButton::PollingTask(reinterpret_cast<AutoButton*>(self)); }
void sequenceEntry(long self) { AutoButton::SequencingTask(reinterpret_cast<AutoButton*>(self)); }

// The code travels in the first word and the other three stay 0. Pass wait 0 from interrupt level,
// where blocking is not allowed.
void post(AutoButton* self, uint32_t code, uint8_t wait) {
    uint32_t message[4] = {code, 0, 0, 0};
    MBX_Send(&self->mailbox, message, wait);
}

// The code of the next message; 0 when the mailbox cannot be read.
uint32_t nextMessage(AutoButton* self) {
    uint32_t message[4] = {};
    if (MBX_Receive(&self->mailbox, message, 1) < 0) {
        // Without its mailbox the task would spin at priority 61; it waits instead.
        taskDelay(sysClkRateGet());
        // 0 matches none of the BTN_MSG codes: the outer loop of SequencingTask just reads again,
        // and its hold loop re-arms the timer without moving the position.
        return 0;
    }
    return message[0];
}

void sleepMs(uint32_t ms) {
    timespec delay{};
    ConvertMsToTimeSpec(&delay, ms);
    nanosleep(&delay, nullptr);
}

void setReaderBits(UNSIGNED bits) { SetEventFlags(&event_reader, bits, 4); }
// Callers name the bits to drop, as they name the bits to raise in setReaderBits; the complement
// is formed here.
void clearReaderBits(UNSIGNED bits) { SetEventFlags(&event_reader, ~bits, 5); }

void displaysOn() {
    sysDigitEnableLinkActivity(1);
    sysDigitEnableTrigLED(1);
}

// The level last seen in unlatch mode. A release acts when its press was also seen in this mode,
// so a press made under another mode does not unlatch the outputs.
uint8_t& unlatchState() {
    static uint8_t UnlatchState;
    return UnlatchState;
}

uint8_t& paramSwitchState() {
    static uint8_t ParamSwitchState;
    return ParamSwitchState;
}

}  // namespace

// ---- construction and configuration -----------------------------------------------------

AutoButton::AutoButton() { pAb = this; }

AutoButton::~AutoButton() {
    // At exit the kernel may be gone already; its objects went with it.
    if (mailbox.id != nullptr && vxKernelRunning()) MBX_Delete(&mailbox);
    mailbox.id = nullptr;
    pAb = nullptr;
    pAbb = nullptr;
}

int AutoButton::Create() {
    // The null id tells the destructor that there is no mailbox to delete.
    if (MBX_Create(&mailbox, MBX_DEFAULT_MSGS) != 1) mailbox.id = nullptr;
    holdTimer = nullptr;
    UpdateGlobalConfig();
    if (!m_GlobalEnable) return 0;
    long self = reinterpret_cast<long>(this);
    TASK_ID poll = taskSpawn("buttonPoll", 60, VX_FP_TASK, 65536, reinterpret_cast<FUNCPTR>(pollEntry), self);
    TASK_ID manage =
        taskSpawn("buttonMgmt", 61, VX_FP_TASK, 65536, reinterpret_cast<FUNCPTR>(sequenceEntry), self);
    (void)poll;
    return manage == TASK_ID_ERROR ? -1 : 0;
}

uint8_t AutoButton::UpdateGlobalConfig() {
    // Starting from 0 leaves the button off if the call writes nothing. Non-zero values are stored
    // as 1, whereas SetGlobalsState stores its arguments as they come, until the next load
    // replaces them.
    uint8_t enable = 0, trigger = 0;
    BPM_GetBtnGlobals(&enable, &trigger);
    m_GlobalEnable = enable != 0 ? 1 : 0;
    m_TriggerEnable = trigger != 0 ? 1 : 0;
    return m_GlobalEnable;
}

void AutoButton::SetGlobalsState(uint8_t enable, uint8_t trigger) {
    m_GlobalEnable = enable;
    m_TriggerEnable = trigger;
}

void AutoButton::GetGlobalsState(uint8_t* enable, uint8_t* trigger) {
    if (enable) *enable = m_GlobalEnable;
    if (trigger) *trigger = m_TriggerEnable;
}

int AutoButton::SetPositionAction(uint32_t position, uint32_t action) {
    if (position > 9) return 0;
    // ButtonAction does not consult this table; it takes its actions from gRamPara.buttonOpt.
    positionActions[position] = action;
    return 1;
}

int AutoButton::GetPositionAction(uint32_t position) {
    if (position > 9) return -1;
    return static_cast<int>(positionActions[position]);
}

// The lowest set bit decides and higher ones are ignored. Mask 0x08 is shifted three times, so the
// action goes from 1 to 4; mask 0x0C gives 3. A position above 9 changes nothing, though the
// result is 0 there too.
int AutoButton::FromEmumDmToButton(uint32_t position, uint32_t mask) {
    if (position > 9) return 0;
    uint32_t action = 0;
    if (mask != 0) {
        action = 1;
        while (!(mask & 1u)) {
            mask >>= 1;
            ++action;
        }
    }
    positionActions[position] = action;
    return 0;
}

void AutoButton::SetControlLockout(uint8_t lockout) { controlLockout = lockout; }
uint8_t AutoButton::ControlState() { return controlLockout; }

int AutoButton::ReadButton() { return GetButton(); }

int AutoButton::ButtonInit() {
    ButtonInitIO();
    initialState = GetButton() == 1 ? 1 : 0;
    return initialState;
}

// ---- the tasks ----------------------------------------------------------------------------

void AutoButton::PollingTask(AutoButton* self) {
    AcqCfg* acq = GetAcqCfgObjectPtr();
    self->ButtonInit();
    // A button already held at start would otherwise begin a setup nobody asked for. The flag
    // swallows that first press in mode 1; the release that follows is posted, but SequencingTask
    // skips it because it is waiting for a press.
    if (GetButton() == 1) self->skipFirst = 1;
    int previous = 0;
    for (;;) {
        while (m_GlobalEnable == 0) taskDelay(kIdleTicks);
        int now = self->ReadButton();
        if (now != previous) {
            switch (gRamPara.buttonMode) {
            case BTN_MODE_TRIGGER:
                // The level is stored before the event bit is raised, so a reader woken by the bit
                // finds the matching state.
                gbTriggerState = static_cast<uint8_t>(now ? 1 : 0);
                setReaderBits(now ? RDR_EV_TRIGGER : RDR_EV_TRIGGER_RELEASED);
                break;
            case BTN_MODE_UNLATCH:
                if (unlatchState() == 1 && now == 0) Unlatch1Outputs();
                unlatchState() = static_cast<uint8_t>(now);
                break;
            case BTN_MODE_PARAM_SWITCH:
                // Acts on the release of a press seen in this mode. The state is cleared first,
                // then the user gets light and sound, and the soft reset request comes last.
                if (paramSwitchState() == 1 && now == 0) {
                    paramSwitchState() = 0;
                    SetGreenFlood(1);
                    BeepLoopDelay(200, 4500);
                    SuspendProcessReq(PRC_SOFT_RESET, kSoftResetSwapSets, 1);
                } else {
                    paramSwitchState() = static_cast<uint8_t>(now);
                }
                break;
            case BTN_MODE_ENABLED:
                // The abort happens here rather than in the sequencing task, so it takes effect on
                // the press itself and not after the hold has been timed.
                if (now && self->abortCalibration && acq != nullptr) acq->AbortAutoCal();
                if (self->skipFirst) self->skipFirst = 0;
                else self->ChangeOfState(now);
                break;
            default:
                break;
            }
        }
        // Updated in every mode, so a change of mode while the button rests does not look like an
        // edge.
        previous = now;
        sleepMs(kPollMs);
    }
}

// Counts one hold per pass. Held for 2.5 s, the button yields two timer messages, so position is 2
// and the release runs buttonOpt[1]. A tap shorter than a second ends at position 0, which
// ButtonAction turns into JOLT_Disable.
void AutoButton::SequencingTask(AutoButton* self) {
    self->ButtonFeedback(0);
    for (;;) {
        self->DisableButtonTimer();
        // Releases and late timer messages left over from an earlier hold are dropped here.
        if (nextMessage(self) != BTN_MSG_PRESSED) continue;
        int position = 0;
        uint32_t code = 0;
        // The watchdog fires once per start, so each lap arms it anew. The loop also ends without
        // a release when the fifth second makes position 5; that cancels, as position 0 does, and
        // the release that comes later is discarded by the outer loop.
        do {
            self->DisableButtonTimer();
            self->SetButtonTimer(kHoldMs);
            code = nextMessage(self);
            if (gRamPara.buttonMode == BTN_MODE_ENABLED && code == BTN_MSG_SECOND) {
                ++position;
                self->ButtonFeedback(position);
            }
        } while (code != BTN_MSG_RELEASED && position <= kLastPosition);
        self->DisableButtonTimer();
        // Position 5 takes the default branch, which clears the position LEDs before the action
        // starts.
        self->ButtonFeedback(5);
        self->ButtonAction(position);
    }
}

void AutoButton::ChangeOfState(int pressed) { post(this, pressed ? BTN_MSG_PRESSED : BTN_MSG_RELEASED, 1); }

void AutoButton::SetButtonTimer(int ms) {
    if (holdTimer == nullptr) {
        holdTimer = wdCreate();
        // Without a timer no seconds arrive; the hold then lasts until the release and ends at
        // position 0.
        if (holdTimer == nullptr) return;
    }
    // The 64-bit product keeps long times from overflowing. At 60 ticks a second, 1000 ms gives 60
    // ticks.
    int ticks = static_cast<int>(static_cast<int64_t>(ms) * sysClkRateGet() / 1000);
    wdStart(holdTimer, ticks, reinterpret_cast<FUNCPTR>(entry_HISR_button_timer), reinterpret_cast<_Vx_usr_arg_t>(this));
}

void AutoButton::entry_HISR_button_timer(AutoButton* self) { post(self, BTN_MSG_SECOND, 0); }

// Deletes the watchdog as well as stopping it, so SetButtonTimer creates a new one each time.
// Calling it with no timer is harmless.
void AutoButton::DisableButtonTimer() {
    if (holdTimer == nullptr) return;
    wdCancel(holdTimer);
    wdDelete(holdTimer);
    holdTimer = nullptr;
}

// ---- feedback and actions -------------------------------------------------------------------

void AutoButton::ButtonFeedback(int position) {
    switch (position) {
    case 0:
        for (uint32_t m : {0x02u, 0x04u, 0x08u, 0x10u}) sysDigitLedClr(m);
        displaysOn();
        SetGreenFlood(0);
        sysDigitSetTarget(0);
        return;
    case 1:
        for (uint32_t m : {0x02u, 0x04u, 0x06u, 0x08u}) sysDigitLedClr(m);
        displaysOn();
        sysDigitLedSet(0x02);
        break;
    // Positions 2 to 4 add their LED to those already lit, so the row grows as the hold goes on.
    case 2:
        sysDigitLedSet(0x04);
        break;
    case 3:
        sysDigitLedSet(0x08);
        break;
    case 4:
        sysDigitLedSet(0x10);
        break;
    default:
        for (uint32_t m : {0x02u, 0x04u, 0x08u, 0x10u}) sysDigitLedClr(m);
        displaysOn();
        return;
    }
    // Reached with positions 1 to 4 alone, since the other cases return above; the index position
    // - 1 below therefore stays within 0 to 3.
    RepeatBeep(position, 50, 100, 4500);
    RepeatGreenFlood(position, 50, 100);
    // The aimer comes on while the button is still held at its position.
    if (gRamPara.buttonOpt[position - 1] == BTN_ACT_TARGET) ButtonAction(position);
}

void AutoButton::ButtonAction(int position) {
    if (m_GlobalEnable == 0) return;
    // Position 0 (a tap) and position 5 (held too long) both end whatever an earlier action
    // started.
    if (position < 1 || position > kLastPosition) {
        JOLT_Disable();
        return;
    }
    switch (gRamPara.buttonOpt[position - 1]) {
    case BTN_ACT_READ_RATE: JOLT_ReadRate(); break;
    case BTN_ACT_CALIBRATION: JOLT_Calibrate(); break;
    case BTN_ACT_SAVE: JOLT_Save(); break;
    case BTN_ACT_NEW_MASTER: JOLT_NewMaster(); break;
    // Leaves the running state alone, unlike an unlisted value, which falls to the default and
    // disables.
    case BTN_ACT_UNUSED6: break;
    case BTN_ACT_TARGET: JOLT_Target(); break;
    case BTN_ACT_BARCODE_CONFIG: JOLT_BarcodeConfig(); break;
    default: JOLT_Disable(); break;
    }
}

void AutoButton::JOLT_ReadRate() {
    // Set ahead of the event bit, so the reader finds the flag when the bit wakes it.
    gReadCycleParam.bReadRateDisplay = 1;
    setReaderBits(RDR_EV_READ_RATE);
}

void AutoButton::JOLT_Calibrate() { PostProcessReq(PRC_AUTOCAL, 1, 0); }

void AutoButton::JOLT_Save() { SuspendProcessReq(PRC_SOFT_RESET, kSoftResetSavePowerOn, 1); }

void AutoButton::JOLT_Target() {
    SetTargetOverride(1);
    sysDigitSetTarget(1);
}

void AutoButton::JOLT_BarcodeConfig() { StartBarcodeConfig(BCCFG_HOST); }

void AutoButton::JOLT_NewMaster() { gReadCycleInfo.bNewMasterRequest = 1; }

// The common way back to normal: aimer off, both reader modes cleared, LEDs requested idle, and
// the reader initialised last, once the bits are gone.
void AutoButton::JOLT_Disable() {
    SetTargetOverride(0);
    sysDigitSetTarget(0);
    clearReaderBits(RDR_EV_READ_RATE | RDR_EV_BARCODE_CONFIG);
    PostProcessReq(PRC_LEDS_IDLE, 0, 0);
    fInit_Reader();
}

void AutoButton::JOLT_Sleep() {}

// ---- teach callbacks --------------------------------------------------------------------------

void AutoButton::AddTeachCallback(BUTTON_TEACH_CALLBACK callback, uint32_t key) {
    for (tagButtonTeachCallback& e : fpSymbolTeachCallback) {
        if (e.key == key) {
            e.callback = callback;
            return;
        }
    }
    fpSymbolTeachCallback.push_back({key, callback});
}

BUTTON_TEACH_CALLBACK AutoButton::GetTeachCallback(uint32_t key) {
    for (const tagButtonTeachCallback& e : fpSymbolTeachCallback)
        if (e.key == key) return e.callback;
    return nullptr;
}

void AutoButton::DeleteTeachCallback(uint32_t key) {
    auto it = std::find_if(fpSymbolTeachCallback.begin(), fpSymbolTeachCallback.end(),
                           [key](const tagButtonTeachCallback& e) { return e.key == key; });
    if (it != fpSymbolTeachCallback.end()) fpSymbolTeachCallback.erase(it);
}

void AutoButton::SymbolTeachCallback() {
    if (fpSymbolTeachCallback.empty()) return;
    // The front is the oldest registration still present. Nothing reads the entry after the call,
    // so a callback may delete its own key.
    const tagButtonTeachCallback& first = fpSymbolTeachCallback.front();
    if (first.callback != nullptr) first.callback(first.key);
}

// ---- injection tools ------------------------------------------------------------------------------

namespace {

// Names one digitizer input: source and index select its hook, irqBit its hardware interrupt, and
// type decides which latch field shows its level.
struct InjectTarget {
    int source;
    int index;
    uint32_t irqBit;
    uint16_t type;
};

// Parks the input's real hook and interrupt, then calls that hook directly with two faked
// transitions, away from the present level and back. Meanwhile a real edge meets the hook that
// does nothing. The saved hook runs with interrupts enabled and the mutex released.
void inject(const InjectTarget& t) {
    taskDelay(30);
    DIGIT_HOOK savedHook = nullptr;
    long savedArgument = 0;
    LATCH_INFO latch{};
    // The digitizer mutex first: the hook swap takes it, and it must never be waited
    // for with interrupts locked. It is recursive, so the swap's own take passes.
    semTake(sysDigitSem, WAIT_FOREVER);
    int key = intLock();
    sysDigitIntConnect(reinterpret_cast<DIGIT_HOOK>(RedirectedTrigCallback), 0, t.source, t.index, &savedHook,
                       &savedArgument);
    sysDigitHwIntConfig(t.irqBit, 0);
    sysDigitCopyLatchInfo(&latch);
    intUnlock(key);
    semGive(sysDigitSem);

    // An input without a hook has nobody to hear the transitions.
    if (t.irqBit != 0 && savedHook != nullptr) {
        DIGIT_IO_HOOK hook = reinterpret_cast<DIGIT_IO_HOOK>(savedHook);
        // The present level decides the direction. If it is high, the first record says high to
        // low with data 0 and the second low to high with data 1; if low, the reverse.
        bool high = t.type == IOTYPE_SENSOR ? latch.SensorIO == 0x40 : (latch.PhysicalIO & 0x01) != 0;
        IO_TRANS record{};
        record.point = 0;
        record.type = t.type;
        record.latch = latch;
        record.trans = high ? IOTRANS_HIGH_TO_LOW : IOTRANS_LOW_TO_HIGH;
        record.data = high ? 0 : 1;
        hook(savedArgument, &record);
        taskDelay(10);
        record.trans = high ? IOTRANS_LOW_TO_HIGH : IOTRANS_HIGH_TO_LOW;
        record.data = high ? 1 : 0;
        hook(savedArgument, &record);
    }

    semTake(sysDigitSem, WAIT_FOREVER);
    key = intLock();
    // The hook goes back before the interrupt is enabled, so the first real edge already finds its
    // owner.
    sysDigitIntConnect(savedHook, savedArgument, t.source, t.index, nullptr, nullptr);
    sysDigitHwIntConfig(t.irqBit, 1);
    intUnlock(key);
    semGive(sysDigitSem);
}

// inject sleeps for at least 40 ticks, so it gets a task of its own and the shell command returns
// at once. A result of 0 says the task exists, not that a hook was called.
int spawnInjector(const char* name, void (*body)()) {
    TASK_ID id = taskSpawn(name, 80, VX_FP_TASK | VX_NO_STACK_FILL, 40000, reinterpret_cast<FUNCPTR>(body), 0);
    return id == TASK_ID_ERROR ? -1 : 0;
}

}  // namespace

void InputSpawnThread() { inject({DIGIT_SRC_FIELD_IO, DIGIT_SLOT_IN1, FIO_IN1, IOTYPE_PHYSICAL}); }
void TriggerSpawnThread() { inject({DIGIT_SRC_TRIGGER, 0, FIO_TRIGGER, IOTYPE_SENSOR}); }

int AutoButton::IOInject() { return spawnInjector("t_IOInject", InputSpawnThread); }
int AutoButton::TriggerInject() { return spawnInjector("TrgInject", TriggerSpawnThread); }

int IOInjectAPI() { return AutoButton::IOInject(); }
int TriggerInjectAPI() { return AutoButton::TriggerInject(); }

int RedirectedTrigCallback(long, IO_TRANS*) { return 0; }

int KillKeys(int value) { return value; }

// ---- AutoButtonBase ------------------------------------------------------------------------------

AutoButtonBase::AutoButtonBase() { pAbb = this; }
AutoButtonBase::~AutoButtonBase() { pAbb = nullptr; }

int AutoButtonBase::GetHumanTextForSetting(char* text, int value) {
    const char* name = "Disabled";
    int result = 0;
    if (value == 2) name = "Auto Phototmetry and Focus";
    else if (value == 7) name = "Targeting Laser/Led";
    else if (value != 0) result = -1;
    // The longest name needs 27 bytes with its terminator.
    if (text != nullptr) std::strcpy(text, name);
    return result;
}

int AutoButtonBase::GetButtonSettingValid(int value) { return value == 0 || value == 2 || value == 7 ? 1 : 0; }
int AutoButtonBase::GetButtonSettingLimit() { return 9; }
int AutoButtonBase::SetPositionAction(uint32_t, uint32_t) { return 1; }
int AutoButtonBase::UpdateGlobalConfig() { return 0; }
int AutoButtonBase::FromEmumDmToButton(uint32_t, uint32_t) { return 0; }

// ---- start hooks -----------------------------------------------------------------------------------

AutoButton* GetAutoButtonPtr() { return pAb; }
AutoButtonBase* GetAutoButtonBasePtr() { return pAbb; }

void ActivateButton() {
    // From here on a change of the boot parameters refreshes the static flags; the first load is
    // done by Create itself.
    gBpmServices.buttonStateChanged = updateGlobalAutoButtonState;
    if (pAb != nullptr) pAb->Create();
}

void updateGlobalAutoButtonState() {
    if (pAb != nullptr) pAb->UpdateGlobalConfig();
}

int ButtonShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(IOInjectAPI),
        VX_SHELL_COMMAND(TriggerInjectAPI),
    };
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
