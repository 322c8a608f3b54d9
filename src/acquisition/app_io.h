// The application's discrete IO: the aimer, the green flood LED and its flash
// sequences, the five status LEDs, the (silent) beep patterns, the three logic outputs
// with polarity, pulse and latch, and the three inputs as the application uses them:
// the external trigger, the new-master input (input 1, pin 165, field-IO bit 0x01) and
// the hold-to-default input (input 2, pin 164, field-IO bit 0x20).
//
// Who calls what: the reader task brackets each cycle with StartReadIO / EndReadIO and
// shows its result through LogicOut, GreenFloodDuration, BeepOnGoodRead / BeepOnNoRead
// and the LED calls; the process task repeats InitAppIO and InitExternalTrigger at a
// soft reset; timer routines (pulse ends, LED sweep, target, hold-to-default) run on
// "t_TmrDfr"; the input hooks (ExtTriggerCallback, NewMasterCallback, DefaultPinCallback)
// and the green-flash watchdog run at interrupt level and never wait. Pin writes are
// atomic per pin; nothing else here is locked. No call reports an error.
#pragma once

#include <cstdint>

#include "acquisition/digital_io.h"
#include "runtime/nucleus.h"

struct OUTPUT_BLOCK;

// Services of the reader that the IO calls; the reader sets them at its start (a test
// may set them). A null entry means the service is absent and the IO does what a
// reader without it would (given per entry).
struct AppIoServices {
    // entry_HISR_ExtTrigger: 1 starts a triggered cycle, 0 is the trigger release.
    // Called at interrupt level. Null: the trigger input starts nothing.
    void (*extTrigger)(UNSIGNED level) = nullptr;
    // First byte of gReadCycleParam (reading allowed). Null: reading is allowed.
    int (*readingAllowed)() = nullptr;
    // Sets the new-master request of the read cycle (interrupt level). Null: ignored.
    void (*newMasterRequest)() = nullptr;
    // RelaysOffEnterReadCycle: outputs in latch mode 3 released. Null: nothing.
    void (*relaysOffEnterReadCycle)() = nullptr;
    // DoIn1Mode's statistics clears, kind 1 and 3..8 (see DoIn1Mode). Null: nothing.
    void (*clearCounters)(int kind) = nullptr;
    // The trend record of an output (index 0..2) in the reader statistics. Null: none.
    struct TREND_RECORD* (*trendRecord)(int index) = nullptr;
};
extern AppIoServices gAppIoServices;

// Per output, in the reader statistics: the trend counters, the output's settings and
// the routine that drives it (LogicOut).
struct TREND_RECORD {
    uint8_t counters[4];
    OUTPUT_BLOCK* settings;
    void (*drive)(int index, int on);
};

// ---- state (all zero at start unless stated) -----------------------------------------
extern uint8_t bTargetOverride;           // 1 forces the aimer on
extern int g_ShowTargetInImage;           // nonzero keeps the aimer on, also during exposures
extern uint8_t gbTargetNeeded;            // last request through TargetXLED
extern uint8_t gbTriggerState;            // last known active state of the trigger input (the reader's)
struct EXT_TRIGGER { int32_t enabled; int32_t Polarity; };
extern EXT_TRIGGER gExtTrigger;           // Polarity 1: active when the input reads high
extern uint8_t bCurrentNewMasterState, gbNewMasterState;
extern uint8_t bDefaultState, bCurrentDefaultState;
extern int32_t lDefaultStateMachine;      // hold-to-default transitions since the window opened
extern int32_t defaultCheckPass;
struct BEEP_PATTERN { int32_t count, tone, onMs, offMs, phase; };
extern BEEP_PATTERN gBeep;
struct GREEN_FLASH { int32_t flashes, flashMs, pauseMs, phase; };
extern GREEN_FLASH gGreenFl;
extern WDOG_ID GreenFLoodTimerId;
extern WDOG_ID beeperTimerId;
extern int32_t state, dir;                // LED sweep: pattern (0x3E0) and direction
extern int g_DebugVessimoHWIODigit;

// Board pins of the application IO.
constexpr int PIN_INPUT1 = 165, PIN_INPUT2 = 164, PIN_TRIGGER = 155;
constexpr int PIN_OUT1 = 180, PIN_OUT2 = 150, PIN_OUT3 = 177;
constexpr int PIN_AIMER = 125, PIN_GREEN_FLOOD = 109;
constexpr int PIN_LED1 = 84, PIN_LED2 = 151, PIN_LED3 = 156, PIN_LED4 = 116, PIN_LED5 = 158;
constexpr int PIN_BUTTON = 108, PIN_BOARD_LINE = 176;

// "ev_io" bits.
constexpr UNSIGNED IO_EV_GREEN_FLASH_DONE = 0x1, IO_EV_BEEP = 0x10;

// Device-status bits of the outputs in the field-bus status word.
constexpr uint32_t FB_STATUS_OUT1 = 0x40000, FB_STATUS_OUT2 = 0x80000, FB_STATUS_OUT3 = 0x100000;
// The field-bus device status word: mirrors the output pin levels (bits above). The
// field-bus layer sets the hook to its indIO_SetDeviceStatus; null: not mirrored.
extern void (*gIndIOSetDeviceStatus)(uint32_t bit, int on);

// ---- aimer ---------------------------------------------------------------------------
void TargetXLED(int32_t on);
void SetTargetOverride(uint8_t on);
uint8_t GetTargetOverride();
void SetIdleXTarget();
void TargetBlank();
void TargetRestore();
void TargetDuration(UNSIGNED ms);
void entry_HISR_target_timer(UNSIGNED id);

// ---- green flood and flash sequences ---------------------------------------------------
void SetGreenFlood(int on);
int GetGreenFlood();
// n flashes of flashMs separated by pauseMs; "ev_io" 0x1 is set when it is over. A new
// request restarts the sequence. flashMs 0: flood off, 0x1 stays clear. Returns 0.
int RepeatGreenFlood(int flashes, int flashMs, int pauseMs);
// One flash when the boot-parameter green-flash setting is on; the result of
// RepeatGreenFlood, or 0.
int GreenFloodDuration(int flashMs);
void GreenFloodBCCFG();
void DisableGreenFloodTimer();
void SetGreenFloodTimer(int ms);
void entry_HISR_greenfl_timer(_Vx_usr_arg_t unused);

// ---- status LEDs (nonzero on) ------------------------------------------------------------
void SetLED1(int on);
void SetLED2(int on);
void SetLED3(int on);
void SetLED4(int on);
void SetLED5(int on);
int GetLED1();
int GetLED2();
int GetLED3();
int GetLED4();
int GetLED5();
void SetLEDInner3(int on);
void SetLEDOuter2(int on);
void SetLEDAll(int on);
void SetLEDBinary(uint32_t mask);
void ShowPercent_LedPattern(uint32_t percent);
void SetLEDBurnPatternActive(int on);
int LEDBurnPatternNone();
void StatusLEDsSetToIdle();
void LEDsSetToIdle();
void entry_HISR_led_timer(UNSIGNED id);

// ---- beep patterns (no sounder on this board) ------------------------------------------
int RepeatBeep(int count, int onMs, int offMs, int toneHz);
void BeepBarcodeConfig();
void BeepOnNoRead();
void BeepOnGoodRead();
void DisableBeeperTimer();
void entry_HISR_beeper_timer(UNSIGNED id);
// Audible confirmation; returns at once (nothing to sound on this board).
int BeepLoopDelay(int durationMs, int toneHz);

// ---- logic outputs (index 0..2 = outputs 1..3) -------------------------------------------
void DriveLogic(int index, int level);
// on 1: the output's active level ("Output State" 0: high), and in "Pulse" mode a pulse
// timer of "Pulse Width mS"; on 0: the idle level. Index above 2 ignored.
void LogicOut(int index, int on);
int GetLogic(int index);
void entry_HISR_output_timer(UNSIGNED id);
void InitializeLogicOutputs();
void ResetTrendVariables(int index);
void Unlatch1Outputs();
void DoIn1Mode(int kind);

// ---- inputs ----------------------------------------------------------------------------------
void InitExternalTrigger();
int ExtTriggerActive();
int GetExtTriggerPhy();
int ExtTriggerCallback(long argument, IO_TRANS* record);
void enable_exttrigger_edge();
void disable_exttrigger_edge();
void set_debounce_timer(int index, uint32_t us);
void set_filter_timer(int index, uint32_t us);
int NewMasterInit();
int NewMasterCallback(long argument, IO_TRANS* record);
int GetNewMaster();
void DefaultInit();
int DefaultPinCallback(long argument, IO_TRANS* record);
void DefaultCheckCallback(UNSIGNED id);
void EndDefaultWindowCallback(UNSIGNED id);
int GetDefault();
int GetInput1();
int GetButton();

// ---- read cycle and start-up -------------------------------------------------------------
void StartReadIO();
void EndReadIO();
void InitGPIOApp();
void InitAppIO();
// The IO group's timers ("tmr_out" 0-2, "tmr_led", "tmr_bpr", "tmr_grn", "tmr_tgt",
// "tmr_bf", "tmr_DfWin", "tmr_DfProc", "tmr_db"), created disarmed, and the IO's work of
// the process requests (10 outputs, 13 new-master input, 14 button IO, 21 and 22 LEDs
// idle). 0 or the status.
STATUS InitIO_Timers();

// Field-bus hooks: 1 or 0.
int EIPAppCamio_In1();
int EIPAppCamio_Trg();
int EIPAppCamio_Newm();
int EIPAppCamio_Out1();
int EIPAppCamio_Out2();
int EIPAppCamio_Out3();
void indIO_camctrl_newm_p2a(int flag);
void indIO_camctrl_unl_p2a(int flag);

// Small helpers.
void SetGPIOpin(int pin);
void ClrGPIOpin(int pin);
void SetGPIOmode(int pin, int direction);
struct timespec;
void ConvertMsToTimeSpec(struct timespec* spec, uint32_t ms);

// Kept from an older platform; they return their argument (or 0) and do nothing.
int Set_BiDirIO_mode(int a);
int ImageSensorWake(int a);
int DebugReadOutUARTPins(int a);
int BeeperOn(int a);
int BeeperOff(int a);
int SetBeeperTimer(int a);
int entry_HISR_button(int a);
int VBUSInit(int a);
int entry_HISR_vbus(int a);
int SetUSBPullup(int a);
int BeepSave(int a);
int ServiceWDT_Hw(int a);
int RetriveAltSetting();
int RetrivePDRSetting();
int GetUSBDetect();
void entry_HISR_button_filter(UNSIGNED id);
void ButtonInitIO();
