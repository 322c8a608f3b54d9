// The digital IO core: the chain each digitizer input passes after its GPIO interrupt
// (filter, optional debounce, optional delay, then the installed hook and an IO
// transition), the latch record, field-IO access under the digitizer mutex, and the
// lighting control (mode, level, source, light-on time, power strobe, external strobe).
//
// Input slots follow the field-IO map: 0 input 1 (bit 0x01), 5 input 2 (0x20), 6 the
// trigger (0x40). The trigger's filter and debounce run on the trigger-filter compare
// channel in microseconds; the other inputs use watchdogs (whole ticks). Every timer
// and context is made once at start; the chain allocates nothing. The chain and the
// hooks run at interrupt level (GPIO interrupt, watchdogs, compare channel): a hook
// must not block. Field-IO calls take sysDigitSem in task context and skip it at
// interrupt level.
#pragma once

#include <cstdint>

#include <semLib.h>
#include <wdLib.h>

#include "acquisition/digitizer.h"
#include "acquisition/io_trans.h"

// An input hook as the chain calls it: the hook's argument and the transition record.
// Installed through sysDigitIntConnect as a DIGIT_HOOK (cast there and back).
typedef int (*DIGIT_IO_HOOK)(long argument, IO_TRANS* record);

constexpr int DIGIT_INPUT_SLOTS = 28;
constexpr int DIGIT_DELAY_SLOTS = 100;
constexpr int DIGIT_SLOT_IN1 = 0, DIGIT_SLOT_IN2 = 5, DIGIT_SLOT_TRIGGER = 6;
constexpr uint32_t FIO_IN1 = 0x01, FIO_OUT1 = 0x02, FIO_OUT2 = 0x04, FIO_OUT3 = 0x08, FIO_IN2 = 0x20,
                   FIO_TRIGGER = 0x40;

extern uint32_t trigFilterTable[DIGIT_INPUT_SLOTS][2];
extern uint32_t trigDebounceTable[DIGIT_INPUT_SLOTS][2];
extern uint32_t trigDelayTable[DIGIT_DELAY_SLOTS][2];
extern int delayTimerCtr;
extern LATCH_INFO latch_data;
extern uint32_t sysDigitIRQEnables;
extern uint32_t physicalInputMask;      // 0x61
extern uint32_t sysDigitFieldIOMask;    // 0x21
extern uint32_t sysDigitFieldIOOutputs;
extern int prevFIOState;
extern uint8_t bDisplayLnkAct, bDisplayTrigLED;
extern int g_DebugLighting, g_DebugLightingPowerStrobe, g_DebugLightingExtrStrobe;
extern uint32_t g_FixedLightOnTime, g_LightOnDelayTime;

struct SYS_DIGIT_STROBE {
    int32_t mode;              // 0 off, 1 continuous, 2 strobe, 3 power strobe, 4 external, 5 external lighting; -1
    int32_t source;            // 0 white, 1 red, 2 outer, -1 none
    int32_t pwrMaxOnUs;        // 1,000
    int32_t pwrMinOffUs;       // 5,000
    SEM_ID coolDown;           // empty while the power strobe cools down
    uint8_t extOutput;         // logic output 0..2, 255 none
    int32_t extOnDelayUs;
    int32_t extOffDelayUs;
    int32_t extOnWaitUs;
    int32_t extOffWaitUs;
    int32_t lightOnUs;
    int32_t lightOnDelayUs;
    int32_t sensorHwDelayUs;
};
extern SYS_DIGIT_STROBE sysDigitStrobeObj;

// ---- input chain and timing (slot 0..27; setters and getters give 1 for a bad slot) ----
int sysDigitFilterTimerSet(int slot, uint32_t us, int unused = 0);
int sysDigitDebounceTimerSet(int slot, uint32_t us, int unused = 0);
int sysDigitDelayTimerSet(int slot, uint32_t us, int unused = 0);
uint32_t sysDigitFilterTimerGet(int slot);
uint32_t sysDigitDebounceTimerGet(int slot);
uint32_t sysDigitDelayTimerGet(int slot);
int sysDigitDelayTimerIndex();
void sysDigitTimerPoolInit();
void sysDigitStartFilter(int slot, int transition);
void sysDigitStartDebounce(int slot, int transition);
// 0, or -1 when no delay slot or watchdog could be had (the transition is lost).
int sysDigitStartDelay(int slot, int transition, int immediate);
void sysDigitFilterTimerExpired(long context);
void sysDigitDebounceTimerExpired(long context);
void sysDigitDelayTimerExpired(long context);

// ---- latch -------------------------------------------------------------------------------
void sysDigitLatchStampInfo();
void sysDigitSetLatchInfo(const LATCH_INFO* record);
void sysDigitCopyLatchInfo(LATCH_INFO* out);

// ---- field IO ------------------------------------------------------------------------------
uint16_t sysDigitFieldIOGet();
uint16_t sysDigitGPIOtoFieldIOGet();
void sysDigitFieldIOSet(uint16_t bits);
void sysDigitFieldIOInputsSet(uint16_t bits);
void sysDigitFieldIOInputsClear(uint16_t bits);
void sysDigitIRQEnable(uint32_t bits);
void sysDigitIRQDisable(uint32_t bits);
uint32_t sysDigitLocalCopyGet(int kind);
uint16_t sysDigitFieldIOInputsGet();
uint32_t sysDigitIRQGet();
uint8_t sysDigitPolarityGet();
uint8_t sysDigitStrobesGet();
int sysDigitGetIOPolarity(int bit);
int sysDigitHwFIOValid(int bit, int* stateWord, int option);
int sysDigitEnableEvent(IO_EVENT* event);
int sysDigitDisableEvent(IO_EVENT* event);
int sysDigitAcquire(int any);
int sysDigitRelease(int any);
int sysDigitInstallInputCallbacks(int any);
void sysDigitEnableLinkActivity(int on);
void sysDigitEnableTrigLED(int on);

// ---- lighting ------------------------------------------------------------------------------
void sysDigitSetIllumLevel(int level);
void sysDigitSetIllumType(int type, int force);
void sysDigitLightingSelect(int source);
void sysDigitStrobeSelect(int mode, int extDelayUs, int pwrDelayUs);
uint32_t sysDigitLightOnTimeSet(uint32_t exposureUs);
// 1 on, 0 off, for one exposure; a repeat of the same state is ignored. With the power
// strobe, on waits (task context) until the cool-down has passed.
void sysDigitStrobe(int on);
void sysDigitExtLightingControl(int source);
void sysDigitLightingSupportInit();
void sysDigitPowerStrobeTimeLimitSet(uint32_t maxOnUs, uint32_t minOffUs);
void sysDigitFixedLightOnTimeSet(uint32_t us);
void sysDigitLightOnDelayTimeSet(uint32_t us);
void sysDigitLightOnHWDelaySet(uint32_t us);
int GetStrobeSetting();
uint32_t GetPwrStrobeMaxExposureTime();
int isShutterCapped();
void sysDigitPowerStrobeCoolDownTimerExpired(long argument);
void sysDigitLightOnDelayTimerExpired(long argument);
void sysDigitLightOnTimerExpired(long argument);
void sysDigitStrobeTimerExpiredDoCapture(long argument);
int sysDigitExtLightOutputInfo();
int sysDigitLightOnInfo();
int sysDigitFixedLightOnTimeGet();
int sysDigitPowerStrobeTimeLimitGet();
int sysDigitStrobesSet();

// ---- board layer: pins, input interrupt, LEDs, IO self test ---------------------------------
struct FIO_MAP_ENTRY {
    uint8_t mask;
    uint8_t kind;     // 1 input, 2 output, 0 unused
    uint8_t inPin;    // GPIO number, 0 none
    uint8_t outPin;
    uint8_t state;    // last known pin state
};
extern FIO_MAP_ENTRY fio_map[8];
extern int g_sysDigitHWIntMask;
extern uint8_t inputBitCheck;
extern int gFloodDuration;

void sysDigitHwIntConfig(uint32_t positions, int enable);
void sysDigitHwIrqEnable(uint32_t bits);
void sysDigitHwIrqDisable(uint32_t bits);
uint32_t sysDigitHwISRReceived();
void sysDigitIOIsr(void* registeredBits);
void HandleThisISR(int position);
uint32_t sysDigitHwIOGet(int live);
int sysDigitHwIOSet(uint32_t bits);
int sysDigitHwUpdatePinCurState(int position);
void sysDigitIOInit();
void sysDigitHwIOIndex(int position, int* outPosition, uint32_t* outMask);
void sysDigitLedSet(uint32_t mask);
void sysDigitLedClr(uint32_t mask);
int sysDigitSensorGet();
void sysDigitSetTarget(int on);
void sysDigitDelay(int ticks);
int sysDigitReboot(int cause);
// Shell: with the access code spawns "t_SysIOTest" and returns 0; otherwise -1.
int sysDigitIOTest(const char* accessCode, int debounceOnMs, int debounceOffMs, int delayMs, int mode);
int sysDigitRunIOTest(int debounceOnMs, int debounceOffMs, int delayMs, int mode);
int testIOCallBackSimple(long argument, IO_TRANS* record);
int testIOCallBackComplete(long argument, IO_TRANS* record);
// The IO self-test access code (a setting; default "BRAZEHPOWQ").
extern char gIOTestAccessCode[16];

int sysDigitHwInputsSet(int a);
int sysDigitHwInputsClear(int a);
int sysDigitHwTrigReceived(int a);
int sysDigitHwIntAck(int a);
int sysDigitSpeaker(int a);
int sysDigitCallbackDump(int a);
int sysDigitInterruptTest(int a);
int sysDigitLoopback(int a);
