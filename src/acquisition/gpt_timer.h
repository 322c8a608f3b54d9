// The general-purpose timer service: three single-shot microsecond compares that call
// a routine from the timer interrupt (channel 1 trigger filter, 2 rapid capture and the
// microsecond wait, 3 strobe timing), and the rapid-capture scheduler of a read cycle.
//
// The GPT counts freely at 1 us per tick. A start arms its channel's compare and
// enables its interrupt; when the compare fires, tmrISR disables that channel and
// calls the routine once (a compare left enabled would fire again after the counter
// wraps, 71.6 minutes later, and could switch the light off in the middle of an
// exposure). Starts and stops may be called from tasks and from interrupt routines;
// routines run at interrupt level and must not block.
#pragma once

#include <cstdint>

typedef void (*GPT_CALLBACK)(long argument);

constexpr uint32_t GPT_BASE = 0x02098000;
constexpr int GPT_INT_NUM = 87;

// Register shadows: the last value read or written.
extern uint32_t _GPT_CR, _GPT_IR, _GPT_SR;
extern GPT_CALLBACK gptTmrCallBack[6];
extern long gptTmrCallBackArg[6];

extern int rapidTimerEntryDepth, strobeTimerEntryDepth, trigFilterEntryDepth;
extern int rapidTimerReentryCounter, strobeTimerReentryCounter, trigFilterReentryCounterTrig;
extern int rapidTimerGlobalSave, strobeTimerGlobalSave, trigFilterGlobalSave;
extern int g_DebugVessimoHWTimer;   // trace every register access
extern int printTmrISRstat;         // dump the registers from the interrupt before each routine

// The rapid capture reads and writes the reader's cycle records (reader/read_cycle.h):
// the frame count and triggered-capture flag of gReadCycleParam, the requested count
// and timer flag of gReadCycleInfo.

// Programs the timer (free-running, 1 us ticks, all compares masked) and connects tmrISR
// to interrupt 87. Returns 0, or -1 when the interrupt could not be connected.
int timer_init();

// Calls routine(argument) from the timer interrupt after `ticks` us; with 0 ticks calls
// it at once in the caller's context and arms nothing.
void start_TriggerFilterTimer(uint32_t ticks, GPT_CALLBACK routine, long argument);
void start_RapidTimer(uint32_t ticks, GPT_CALLBACK routine, long argument);
void start_StrobeTimer(uint32_t ticks, GPT_CALLBACK routine, long argument);
// Disarm (a pending status of the channel is cleared).
void stop_TriggerFilterTimer();
void stop_RapidTimer();
void stop_StrobeTimer();
// Clear the channel's force-compare bit, then stop it.
void init_TriggerFilterTimer();
void init_RapidTimer();
void init_StrobeTimer();

// Clears status bits and reads the status back into the shadow.
void reset_GPT_SR(uint32_t bits);
void tmrISR(long argument);
// The free-running count, us.
uint32_t gptCount();

// Schedules the next frame request of a read cycle from the capture settings: 1 when a
// request was made or scheduled, 0 otherwise (continuous mode, or all frames requested).
int trig_RapidTimer();
void entry_HISR_RapidCapture(long argument);

// Shell.
int timerRegDump();
int testTrigFilterTimer(int halfPeriod, int count);
int testRapidCapTimer(int halfPeriod, int count);
int testStrobeTimer(int halfPeriod, int count);
