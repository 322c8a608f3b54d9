// The system timer and the busy delays. Both Cortex-A9 timers count half the core
// clock, and the core clock changes at run time (speed steps, thermal throttling), so
// the tick re-reads the clock at every interrupt, every clock change re-programs the
// running timers so that a tick stays 1 ms, and the delays scale their counts with the
// current clock. sysTimerGet gives a 64-bit time in 0.1 us.
//
// The delays are plain busy loops on the global timer and may run at interrupt level.
#pragma once

#include <cstdint>

struct ArmMpCoreTimer {
    int unit;                  // 0 is the system clock
    uint32_t base;             // register block
    int irq;
    uint32_t clockHz;          // timer clock the reload was computed from
    int ticksPerSecond;
    uint32_t reload;           // clockHz / ticksPerSecond
    bool enabled;
    void (*tickRoutine)(long);
    long tickArgument;
    uint32_t control;          // enable, auto-reload, interrupt enable
};

extern ArmMpCoreTimer* Global_pTimer0;
extern ArmMpCoreTimer* Global_pTimer1;
extern uint64_t sysClkIntCount;   // ticks of unit 0 since it was enabled

constexpr int ARM_MPCORE_TIMER_MIN_RATE = 25;
constexpr int ARM_MPCORE_TIMER_MAX_RATE = 5000;

// The timer clock as last stored (half the core clock), and setting it.
uint32_t getMPCoreTimerCLKFreq();
void SetMPCoreTimerClk(uint32_t hz);
// Half the core clock as the clock registers select it now.
uint32_t sysMpCoreTimerClkFromRegs();

// Attaches timer `unit` (0 the private timer, the system clock; 1 the watchdog in timer
// mode) and returns it, or null for another unit.
ArmMpCoreTimer* armMpCoreTimerAttach(int unit);
// Starts the timer at `ticksPerSecond` (25..5000): 0, or -1 for a bad rate.
int armMpCoreTimerEnable(ArmMpCoreTimer* timer, int ticksPerSecond);
int armMpCoreTimerDisable(ArmMpCoreTimer* timer);
int armMpCoreTimerISRSet(ArmMpCoreTimer* timer, void (*routine)(long), long argument);
uint32_t armMpCoreTimerCountGet(ArmMpCoreTimer* timer);
uint32_t armMpCoreTimerRolloverGet(ArmMpCoreTimer* timer);
// The tick interrupt.
void armMpCoreTimerInt(long timer);
// Re-programs one running timer for the current clock, keeping the tick's elapsed part.
void UpdateAtimerCLK(ArmMpCoreTimer* timer);
void ShoreUpTimersDueToCLKChange();

// The system clock: unit 0 attached and running at 1,000 ticks per second.
int sysSystemTimerStart();

// 0.1 us since the system clock started; all ones when it is not attached.
uint64_t sysTimerGet();
int SeeBigTime();

void sysUsDelay(int microseconds);
void sysMsDelay(int milliseconds);
void sysDelay();
void sys_0dot1_UsDelay(int tenths);
int flDelayLoop(int n);
