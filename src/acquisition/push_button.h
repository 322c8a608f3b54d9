// The push button (pin 108, polled). "Button Mode" makes it a trigger, the unlatch key
// of the outputs in latch mode 1, the switch between the power-on and the custom
// parameter sets, or the one-button setup: held, each full second moves it one position
// on (LEDs, beeps and green flashes show where it is), and the release runs the action
// "Button Opt" gives that position.
//
// Two tasks: "buttonPoll" (60) samples the button every 50 ms and acts by mode; in mode
// 1 it posts presses and releases to the mailbox of "buttonMgmt" (61), which counts the
// seconds of a hold with a one-second watchdog (its routine posts from interrupt level
// without waiting) and runs the action. The two meet only through the mailbox. Heavy
// actions go to the process task (calibration, soft resets) or to the reader (event
// bits). The tasks exist only when the boot parameters enabled the button at start.
#pragma once

#include <cstdint>
#include <vector>

#include <wdLib.h>

#include "runtime/mailbox.h"

// Mailbox message codes (first word of a 16-byte message).
enum : uint32_t { BTN_MSG_RELEASED = 1, BTN_MSG_PRESSED = 2, BTN_MSG_SECOND = 4 };

// "Button Mode".
enum : uint8_t { BTN_MODE_DISABLED = 0, BTN_MODE_ENABLED = 1, BTN_MODE_TRIGGER = 2, BTN_MODE_UNLATCH = 3,
                 BTN_MODE_PARAM_SWITCH = 4 };

// "Button Opt 1" to "Button Opt 4".
enum : uint8_t { BTN_ACT_DISABLED = 0, BTN_ACT_READ_RATE = 1, BTN_ACT_CALIBRATION = 2, BTN_ACT_SAVE = 3,
                 BTN_ACT_NEW_MASTER = 5, BTN_ACT_UNUSED6 = 6, BTN_ACT_TARGET = 7, BTN_ACT_BARCODE_CONFIG = 9 };

typedef void (*BUTTON_TEACH_CALLBACK)(uint32_t key);
struct tagButtonTeachCallback {
    uint32_t key;
    BUTTON_TEACH_CALLBACK callback;
};

class AutoButton {
public:
    AutoButton();
    ~AutoButton();

    // Creates the mailbox and, when the boot parameters enable the button, the two
    // tasks. The result of the last task creation (0 or -1), or 0 when none was made.
    int Create();
    // Loads the two static flags from the boot parameters; returns m_GlobalEnable.
    uint8_t UpdateGlobalConfig();
    static void SetGlobalsState(uint8_t enable, uint8_t trigger);
    static void GetGlobalsState(uint8_t* enable, uint8_t* trigger);

    // Position 0..9. Set: 1, or 0 above 9. Get: the action, or -1 above 9.
    int SetPositionAction(uint32_t position, uint32_t action);
    int GetPositionAction(uint32_t position);
    // Stores the mask's bit number + 1 (0 for mask 0) as the position's action. 0.
    int FromEmumDmToButton(uint32_t position, uint32_t mask);
    void SetControlLockout(uint8_t lockout);
    uint8_t ControlState();

    int ReadButton();    // GetButton: 0 or 1
    int ButtonInit();    // 1 when the button reads pressed

    static void PollingTask(AutoButton* self);
    static void SequencingTask(AutoButton* self);
    // Posts pressed (non-zero) or released, waiting while the mailbox is full.
    void ChangeOfState(int pressed);
    void SetButtonTimer(int ms);
    static void entry_HISR_button_timer(AutoButton* self);
    void DisableButtonTimer();
    void ButtonFeedback(int position);
    void ButtonAction(int position);

    static void JOLT_ReadRate();
    static void JOLT_Calibrate();
    static void JOLT_Save();
    static void JOLT_Target();
    static void JOLT_BarcodeConfig();
    static void JOLT_NewMaster();
    static void JOLT_Disable();
    static void JOLT_Sleep();

    static void AddTeachCallback(BUTTON_TEACH_CALLBACK callback, uint32_t key);
    // The callback under the key; null when none has it.
    static BUTTON_TEACH_CALLBACK GetTeachCallback(uint32_t key);
    static void DeleteTeachCallback(uint32_t key);
    static void SymbolTeachCallback();

    // Shell injection tools: spawn "t_IOInject" / "TrgInject". 0, or -1 when the task
    // could not be created.
    static int IOInject();
    static int TriggerInject();

    NU_MAILBOX_OBJ mailbox{};
    WDOG_ID holdTimer = nullptr;
    int32_t initialState = 0;
    int32_t skipFirst = 0;
    int32_t abortCalibration = 0;   // nonzero: a press in mode 1 also aborts an auto-calibration
    uint32_t positionActions[10] = {};
    uint8_t controlLockout = 0;

    static uint8_t m_GlobalEnable;
    static uint8_t m_TriggerEnable;
    static std::vector<tagButtonTeachCallback> fpSymbolTeachCallback;
};

class AutoButtonBase {
public:
    AutoButtonBase();
    ~AutoButtonBase();
    // "Disabled" for 0, "Auto Phototmetry and Focus" for 2, "Targeting Laser/Led" for
    // 7 (0); "Disabled" and -1 for any other value. `text` holds at least 32 bytes.
    int GetHumanTextForSetting(char* text, int value);
    int GetButtonSettingValid(int value);   // 1 for 0, 2 and 7
    int GetButtonSettingLimit();            // 9
    int SetPositionAction(uint32_t position, uint32_t action);   // 1, no effect
    int UpdateGlobalConfig();                                     // 0, no effect
    int FromEmumDmToButton(uint32_t position, uint32_t mask);     // 0, no effect
};

extern AutoButton AutoButtonOb;
extern AutoButton* pAb;
extern AutoButtonBase AutoButtonBaseOb;
extern AutoButtonBase* pAbb;

AutoButton* GetAutoButtonPtr();
AutoButtonBase* GetAutoButtonBasePtr();
// Start hook: AutoButton::Create on pAb when it exists.
void ActivateButton();
// The boot parameters' button globals changed.
void updateGlobalAutoButtonState();
// Registers the button's shell commands (the injection tools). 0, or -1 when a name is
// taken by another function.
int ButtonShellRegister();

int IOInjectAPI();
int TriggerInjectAPI();
void InputSpawnThread();
void TriggerSpawnThread();
// The hook installed while an injection runs: does nothing.
int RedirectedTrigCallback(long argument, struct IO_TRANS* record);
// Returns its argument.
int KillKeys(int value);
