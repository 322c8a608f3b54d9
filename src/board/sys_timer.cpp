#include "board/sys_timer.h"

#include <cstdio>
#include <initializer_list>

#include <intLib.h>
#include <tickLib.h>

#include "board/poll_pause.h"
#include "board/regs.h"

ArmMpCoreTimer* Global_pTimer0 = nullptr;
ArmMpCoreTimer* Global_pTimer1 = nullptr;
uint64_t sysClkIntCount = 0;

namespace {

enum PrivateTimerReg : uint32_t { PT_LOAD = 0x00, PT_COUNTER = 0x04, PT_CONTROL = 0x08, PT_ISR = 0x0C };
constexpr uint32_t PT_ENABLE = 1u << 0;
constexpr uint32_t PT_AUTO_RELOAD = 1u << 1;
constexpr uint32_t PT_IRQ_ENABLE = 1u << 2;
constexpr uint32_t GT_COUNTER_LO = imx6::GLOBAL_TIMER_BASE + 0x00;
constexpr int kPrivateTimerIrq = 29;
constexpr int kWatchdogTimerIrq = 30;

ArmMpCoreTimer timers[2];
uint32_t mpcoreTimerClk = 0;

constexpr uint32_t GT_COUNTER_HI = imx6::GLOBAL_TIMER_BASE + 0x04;

// The 64-bit global timer, read high-low-high so that a carry between the halves is seen.
uint64_t globalCount() {
    for (;;) {
        uint32_t hi = hwRead32(GT_COUNTER_HI);
        uint32_t lo = hwRead32(GT_COUNTER_LO);
        if (hwRead32(GT_COUNTER_HI) == hi) return (uint64_t{hi} << 32) | lo;
    }
}

// Both A9 timers count the same clock, so the system clock's reloads are kept as
// global-timer counts: `lastCrossing` is the count at the last reload that was counted.
// A tick interrupt that comes late (the interrupt lock, a busy interrupt level) then
// still counts every reload that passed, and the time in between reads the same clock.
uint64_t lastCrossing = 0;

uint64_t periodOf(const ArmMpCoreTimer* t) { return uint64_t{t->reload} + 1; }

// Counts the reloads that passed since the last one counted. Interrupts locked.
void countCrossings(ArmMpCoreTimer* t, uint64_t now) {
    const uint64_t period = periodOf(t);
    if (now < lastCrossing + period) return;
    uint64_t crossings = (now - lastCrossing) / period;
    lastCrossing += crossings * period;
    if (t->unit == 0) sysClkIntCount += crossings;
}

uint32_t timerClock() {
    if (mpcoreTimerClk == 0) mpcoreTimerClk = sysMpCoreTimerClkFromRegs();
    return mpcoreTimerClk;
}

// Waits until the global timer has advanced `count` ticks since `start`.
void waitCounts(uint32_t start, uint64_t count) {
    uint64_t sum = 0;
    uint32_t last = start;
    const uint64_t hz = timerClock();
    while (sum < count) {
        uint32_t now = hwRead32(GT_COUNTER_LO);
        sum += static_cast<uint32_t>(now - last);   // unsigned: a wrap-around still counts right
        last = now;
        // On the virtual clock the counter moves only when the wait says how long it is.
        if (sum < count && hz != 0) boardPollPause((count - sum) * 1000000000ull / hz + 1);
    }
}

}  // namespace

uint32_t getMPCoreTimerCLKFreq() { return timerClock(); }
void SetMPCoreTimerClk(uint32_t hz) { mpcoreTimerClk = hz; }

uint32_t sysMpCoreTimerClkFromRegs() {
    uint32_t pll = hwRead32(imx6::ANADIG_PLL_ARM);
    uint32_t podf = hwRead32(imx6::CCM_CACRR) & 7u;
    uint64_t core = 12000000ull * (pll & imx6::PLL_ARM_DIV_MASK) / (podf + 1);
    return static_cast<uint32_t>(core / 2);
}

// ---- the timer driver ------------------------------------------------------------------

ArmMpCoreTimer* armMpCoreTimerAttach(int unit) {
    if (unit < 0 || unit > 1) return nullptr;
    ArmMpCoreTimer* t = &timers[unit];
    *t = ArmMpCoreTimer{};
    t->unit = unit;
    // Unit 1 is the core's watchdog run in timer mode: the same registers 0x20 higher.
    t->base = imx6::PRIVATE_TIMER_BASE + (unit == 0 ? 0 : 0x20);
    t->irq = unit == 0 ? kPrivateTimerIrq : kWatchdogTimerIrq;
    t->ticksPerSecond = 1000;
    if (unit == 0) Global_pTimer0 = t;
    else Global_pTimer1 = t;
    return t;
}

int armMpCoreTimerDisable(ArmMpCoreTimer* t) {
    if (t == nullptr) return -1;
    int key = intLock();
    hwWrite32(t->base + PT_CONTROL, 0);
    t->enabled = false;
    intUnlock(key);
    intDisable(t->irq);
    return 0;
}

int armMpCoreTimerEnable(ArmMpCoreTimer* t, int ticksPerSecond) {
    if (t == nullptr || ticksPerSecond < ARM_MPCORE_TIMER_MIN_RATE || ticksPerSecond > ARM_MPCORE_TIMER_MAX_RATE)
        return -1;
    if (t->enabled) armMpCoreTimerDisable(t);
    int key = intLock();
    uint32_t clock = sysMpCoreTimerClkFromRegs();
    SetMPCoreTimerClk(clock);
    t->clockHz = clock;
    t->ticksPerSecond = ticksPerSecond;
    t->reload = clock / static_cast<uint32_t>(ticksPerSecond);
    hwWrite32(t->base + PT_LOAD, t->reload);   // loads the counter as well
    t->control = PT_ENABLE | PT_AUTO_RELOAD | PT_IRQ_ENABLE;   // prescaler 0 at every step
    hwWrite32(t->base + PT_ISR, 1);
    hwWrite32(t->base + PT_CONTROL, t->control);
    if (t->unit == 0) lastCrossing = globalCount();
    t->enabled = true;
    intUnlock(key);
    intConnect(INUM_TO_IVEC(t->irq), reinterpret_cast<VOIDFUNCPTR>(&armMpCoreTimerInt),
               reinterpret_cast<_Vx_usr_arg_t>(t));
    intEnable(t->irq);
    return 0;
}

int armMpCoreTimerISRSet(ArmMpCoreTimer* t, void (*routine)(long), long argument) {
    if (t == nullptr) return -1;
    int key = intLock();
    t->tickRoutine = routine;
    t->tickArgument = argument;
    intUnlock(key);
    return 0;
}

uint32_t armMpCoreTimerCountGet(ArmMpCoreTimer* t) {
    return t ? t->reload - hwRead32(t->base + PT_COUNTER) : 0;
}

uint32_t armMpCoreTimerRolloverGet(ArmMpCoreTimer* t) { return t ? t->reload : 0; }

void armMpCoreTimerInt(long arg) {
    ArmMpCoreTimer* t = reinterpret_cast<ArmMpCoreTimer*>(arg);
    hwWrite32(t->base + PT_ISR, 1);
    // The clock this timer was last programmed for: a clock change that is still on its
    // way (stored, but the timers not yet re-programmed) is UpdateAtimerCLK's to apply.
    uint32_t reload = t->clockHz / static_cast<uint32_t>(t->ticksPerSecond);
    // Writing the load register also restarts the counter: only when the period
    // really changed, or the part of the tick elapsed since the reload would be lost.
    if (hwRead32(t->base + PT_LOAD) != reload) hwWrite32(t->base + PT_LOAD, reload);
    if (t->tickRoutine) t->tickRoutine(t->tickArgument);
    int key = intLock();
    if (t->unit == 0) countCrossings(t, globalCount());
    t->reload = reload;
    intUnlock(key);
}

void UpdateAtimerCLK(ArmMpCoreTimer* t) {
    t->clockHz = getMPCoreTimerCLKFreq();
    const uint32_t reload = t->clockHz / static_cast<uint32_t>(t->ticksPerSecond);
    if (t->unit != 0) {
        // Keep the elapsed share of the tick: the count scales with the new reload.
        uint32_t load = hwRead32(t->base + PT_LOAD);
        uint32_t counter = hwRead32(t->base + PT_COUNTER);
        if (load == 0) load = 1;
        uint64_t fraction = static_cast<uint64_t>(counter) * 0xFFFFF / load;
        uint64_t v = fraction * reload / 0xFFFFF;
        if (v > 60) v -= 50;   // the time this re-programming takes
        if (v > reload) v = reload;
        t->reload = reload;
        // The load first: writing it loads the counter too, so the scaled count goes last.
        hwWrite32(t->base + PT_LOAD, reload);
        hwWrite32(t->base + PT_COUNTER, static_cast<uint32_t>(v));
        return;
    }
    // The system clock keeps its own account of the tick in global-timer counts: reloads
    // that passed at the old rate are counted first, then the elapsed share of the tick
    // carries over to the new period (rounded up, so that time never steps back) and
    // the timer is set to reload when that tick ends.
    const uint64_t now = globalCount();
    countCrossings(t, now);
    const uint64_t oldPeriod = periodOf(t);
    const uint64_t newPeriod = uint64_t{reload} + 1;
    uint64_t into = now - lastCrossing;
    into = (into * newPeriod + oldPeriod - 1) / oldPeriod;
    if (into >= newPeriod) into = newPeriod - 1;
    t->reload = reload;
    lastCrossing = now - into;
    hwWrite32(t->base + PT_LOAD, reload);
    hwWrite32(t->base + PT_COUNTER, static_cast<uint32_t>(newPeriod - 1 - into));
}

void ShoreUpTimersDueToCLKChange() {
    for (ArmMpCoreTimer* t : {Global_pTimer0, Global_pTimer1}) {
        if (t == nullptr || !t->enabled) continue;
        int key = intLock();
        UpdateAtimerCLK(t);
        intUnlock(key);
    }
}

int sysSystemTimerStart() {
    ArmMpCoreTimer* t = Global_pTimer0 ? Global_pTimer0 : armMpCoreTimerAttach(0);
    return armMpCoreTimerEnable(t, 1000);
}

// ---- time and delays ---------------------------------------------------------------------

uint64_t sysTimerGet() {
    ArmMpCoreTimer* t = Global_pTimer0;
    if (t == nullptr) return ~0ull;
    int key = intLock();
    // Reloads that interrupt level has not counted yet (held off by the lock) belong to
    // this reading, or time would step back.
    uint64_t now = globalCount();
    countCrossings(t, now);
    uint64_t ticks = sysClkIntCount;
    uint64_t into = now - lastCrossing;
    uint64_t period = periodOf(t);
    intUnlock(key);
    if (into >= period) into = period - 1;
    return ticks * 10000 + into * 10000 / period;
}

int SeeBigTime() {
    uint64_t t = sysTimerGet();
    std::printf("0.1uS Time incs = %llu \r\n", static_cast<unsigned long long>(t));
    std::printf("ms = %llu.%04llu \r\n ", static_cast<unsigned long long>(t / 10000),
                static_cast<unsigned long long>(t % 10000));
    std::printf("tickGet=%d \r\n", static_cast<int>(tickGet()));
    return 0;
}

void sysUsDelay(int microseconds) {
    if (microseconds <= 0) return;
    uint32_t start = hwRead32(GT_COUNTER_LO);
    uint64_t count = static_cast<uint64_t>(microseconds) * (timerClock() / 1000000);
    waitCounts(start, count);
}

void sysMsDelay(int milliseconds) {
    if (milliseconds <= 0) return;
    sysUsDelay(milliseconds * 1000);
}

void sysDelay() { sysMsDelay(1); }

void sys_0dot1_UsDelay(int n) {
    if (n <= 0) return;
    for (;;) {
        uint32_t start = hwRead32(GT_COUNTER_LO);
        uint32_t g = timerClock();
        // Trim the call overhead, which weighs more at low clocks.
        int trimmed;
        if (g > 350000000u) trimmed = n - 1 < 1 ? 1 : n - 1;
        else if (g <= 175000000u) trimmed = n < 4 ? 1 : n - 3;
        else trimmed = n <= 2 ? 1 : n - 2;
        waitCounts(start, static_cast<uint64_t>(trimmed) * (g / 10000000));
        uint32_t now = timerClock();
        if (now <= g) return;
        // The clock rose during the wait: what was waited counted for less.
        uint32_t r = now / g;
        n = n / static_cast<int>(r);
        if (n < 1) n = 1;
    }
}

int flDelayLoop(int n) { return n; }
