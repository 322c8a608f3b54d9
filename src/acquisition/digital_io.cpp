/*
 * Turns edges on the digital inputs into IO_TRANS records, and drives the outputs and the strobe
 * lighting. An input passes from the filter through its debounce and delay timers to
 * sysDigitDelayTimerExpired, which calls the hook and posts the record. The stages share
 * latch_data, which is copied with interrupts locked because timers and tasks both use it.
 * sysDigitTimerPoolInit clears the timing tables, so timings are set after it. On the lighting
 * side a selected mode and an on time are stored in sysDigitStrobeObj, and sysDigitStrobe acts on
 * them with chained one-shot timers.
 */
#include "acquisition/digital_io.h"

#include <cstring>
#include <initializer_list>

#include <intLib.h>
#include <logLib.h>
#include <stdio.h>
#include <sysLib.h>
#include <taskLib.h>

#include "acquisition/acquisition_services.h"
#include "acquisition/app_io.h"
#include "acquisition/camera_capture.h"
#include "acquisition/gpt_timer.h"
#include "acquisition/illumination.h"
#include "acquisition/sensor.h"
#include "acquisition/sys_event.h"
#include "board/sys_timer.h"
#include "commands/kcmd_apply.h"
#include "focus/factory_params.h"
#include "settings/boot_params.h"

// In these three tables the first index is the slot and the second the transition: 0 when the pin
// bit reads set, 1 when it reads clear. Times are in microseconds.
uint32_t trigFilterTable[DIGIT_INPUT_SLOTS][2];
uint32_t trigDebounceTable[DIGIT_INPUT_SLOTS][2];
uint32_t trigDelayTable[DIGIT_DELAY_SLOTS][2];
// Pool entry at which the next search for a free delay timer begins.
int delayTimerCtr;
LATCH_INFO latch_data;
// Software copy of the interrupt enable mask. Each hardware enable or disable in this code is
// paired with an update here, and sysDigitIRQGet reports this copy.
uint32_t sysDigitIRQEnables;
// Bits 0, 5 and 6. It limits both the combined report to hook 8 and the physical points whose
// interrupt sysDigitEnableEvent may turn on.
uint32_t physicalInputMask = 0x61;
uint32_t sysDigitFieldIOMask = 0x21;
uint32_t sysDigitFieldIOOutputs;
// -1 means that no state has been stored yet; see sysDigitHwFIOValid.
int prevFIOState = -1;
uint8_t bDisplayLnkAct = 1, bDisplayTrigLED = 1;
int g_DebugLighting, g_DebugLightingPowerStrobe, g_DebugLightingExtrStrobe;
uint32_t g_FixedLightOnTime, g_LightOnDelayTime;
SYS_DIGIT_STROBE sysDigitStrobeObj = {-1, -1, 1000, 5000, nullptr, 255, 0, 0, 0, 0, 0, 0, 0};

namespace {

// Handed to a timer as an integer and read back at expiry, so it must outlive the function that
// starts the timer; hence the static arrays below. When fromDelay is true, timer is an index into
// the delay pool and that entry must be freed at expiry.
struct DIGIT_TIMER_CTX {
    int input;
    int timer;
    bool fromDelay;
    LATCH_INFO latch;
};

// busy is set by the starter and cleared by the timer's expiry, hence volatile. An entry whose
// watchdog could not be created stays busy, so the search never picks it.
struct DELAY_SLOT {
    WDOG_ID wd;
    volatile uint8_t busy;
};

WDOG_ID trigFilterTimerPool[DIGIT_INPUT_SLOTS];
WDOG_ID trigDebounceTimerPool[DIGIT_INPUT_SLOTS];
DELAY_SLOT trigDelayTimerPool[DIGIT_DELAY_SLOTS];
DIGIT_TIMER_CTX filterCtx[DIGIT_INPUT_SLOTS];
DIGIT_TIMER_CTX debounceCtx[DIGIT_INPUT_SLOTS];
DIGIT_TIMER_CTX delayCtx[DIGIT_DELAY_SLOTS];
bool timerPoolInitialized;
// Cleared by the first sysDigitIRQEnable, which takes the starting latch.
bool bFirstTime = true;
IO_TRANS lastTriggerTrans;

// Cached lighting selections.
int lastLightOnMode = -1;
int lastExtDelay, lastPwrDelay;
// Outside the levels 0 to 5, so the first selection of any of them differs and is applied.
int lastIllumLevel = 255;
// No type yet: the first selection always applies, external strobe (0) included.
int lastIllumType = -1;
int lastExtSource = -1;
// Neither 0 nor 1, so the first strobe request is carried out whichever way it goes.
int lastStrobeState = 2;
// Set while the power strobe must stay off; the cool-down semaphore wakes a waiting task.
volatile bool powerStrobeCooling;

void debug(const char* text, long a = 0, long b = 0, long c = 0) {
    if (!g_DebugDigit) return;
    // Interrupt level must not block, so it queues the text with logMsg. In a task the trace also
    // sleeps for 20 ticks, so switching it on changes the timing of the caller.
    if (intContext()) {
        logMsg(text, a, b, c, 0, 0, 0);
    } else {
        printf(text, a, b, c);
        taskDelay(20);
    }
}

void lightTrace(int flag, const char* text, long a = 0) {
    if (flag) logMsg(text, a, 0, 0, 0, 0, 0);
}

uint32_t roundedTime(int slot, uint32_t us) {
    // The trigger keeps its exact microseconds because it runs on the microsecond timer. The other
    // slots run on watchdogs after a cut to whole milliseconds, so 499 becomes 0 and 500 to 999
    // become 1000 instead of being lost in that division.
    if (slot == DIGIT_SLOT_TRIGGER) return us;
    if (us < 500) return 0;
    if (us < 1000) return 1000;
    return us;
}

// The time is first cut to whole milliseconds and the result to whole ticks. At 1000 ticks a
// second 2700 us gives 2 ticks; at 60 ticks a second 10000 us gives 0.
int usToTicks(uint32_t us) { return static_cast<int>(static_cast<uint32_t>(sysClkRateGet()) * (us / 1000) / 1000); }

// A slot outside 0 to 7 gives an empty mask instead of an undefined shift.
uint32_t slotBit(int slot) { return slot >= 0 && slot < 8 ? 1u << slot : 0; }

bool initialised(const char* name) {
    if (sysDigitSem != nullptr) return true;
    printf("%s: Digitizer not initialized\n", name);
    return false;
}

// The digitizer mutex in task context; interrupt level goes without.
struct DigitLock {
    // A semaphore cannot be taken at interrupt level. held records whether this object took it, so
    // the destructor gives back only what was taken.
    DigitLock() : held(!intContext() && sysDigitSem != nullptr) {
        if (held) semTake(sysDigitSem, WAIT_FOREVER);
    }
    ~DigitLock() {
        if (held) semGive(sysDigitSem);
    }
    bool held;
};

void stampRaw(LATCH_INFO* l) {
    uint32_t ticks, stamp;
    sysEventGetTimeRaw(&ticks, &stamp);
    // secs and usecs hold raw tick and timestamp counts here, not time. latch_data stays in this
    // form until sysDigitCopyLatchInfo converts a copy.
    l->secs = static_cast<int32_t>(ticks);
    l->usecs = static_cast<int32_t>(stamp);
}

void liveLatch(LATCH_INFO* l) {
    // Replaces only the pin states; the time and count already in the record stay.
    l->PhysicalIO = static_cast<int32_t>(sysDigitHwIOGet(1));
    l->SensorIO = l->PhysicalIO & 0x40;
}

void fillContext(DIGIT_TIMER_CTX* c, int input, int timer, bool fromDelay) {
    c->input = input;
    c->timer = timer;
    c->fromDelay = fromDelay;
    // The stored copy already has converted time, unlike latch_data itself.
    sysDigitCopyLatchInfo(&c->latch);
}

// These three adapt the watchdog's argument type to the long that the expiry functions take; the
// value is the address of a context.
void filterWd(_Vx_usr_arg_t ctx) { sysDigitFilterTimerExpired(static_cast<long>(ctx)); }
void debounceWd(_Vx_usr_arg_t ctx) { sysDigitDebounceTimerExpired(static_cast<long>(ctx)); }
void delayWd(_Vx_usr_arg_t ctx) { sysDigitDelayTimerExpired(static_cast<long>(ctx)); }

DIGIT_IO_HOOK asIoHook(DIGIT_HOOK h) { return reinterpret_cast<DIGIT_IO_HOOK>(h); }

int setWord(uint32_t (*table)[2], int slots, int slot, uint32_t us) {
    // Returns 1 for a bad slot and 0 when stored. The second bound matters for the delay table,
    // which has its own slot count although only input slots can be set.
    if (slot < 0 || slot >= slots || slot >= DIGIT_INPUT_SLOTS) return 1;
    // Only the entry for transition 0 is written.
    table[slot][0] = roundedTime(slot, us);
    return 0;
}

uint32_t getWord(uint32_t (*table)[2], int slot) {
    if (slot < 0 || slot >= DIGIT_INPUT_SLOTS) return 1;
    return table[slot][0];
}

}  // namespace

// ---- timing tables and pools -----------------------------------------------------------------

int sysDigitFilterTimerSet(int slot, uint32_t us, int) { return setWord(trigFilterTable, DIGIT_INPUT_SLOTS, slot, us); }
int sysDigitDebounceTimerSet(int slot, uint32_t us, int) {
    return setWord(trigDebounceTable, DIGIT_INPUT_SLOTS, slot, us);
}
int sysDigitDelayTimerSet(int slot, uint32_t us, int) { return setWord(trigDelayTable, DIGIT_DELAY_SLOTS, slot, us); }
uint32_t sysDigitFilterTimerGet(int slot) { return getWord(trigFilterTable, slot); }
uint32_t sysDigitDebounceTimerGet(int slot) { return getWord(trigDebounceTable, slot); }
uint32_t sysDigitDelayTimerGet(int slot) { return getWord(trigDelayTable, slot); }
int sysDigitDelayTimerIndex() { return delayTimerCtr; }

void sysDigitTimerPoolInit() {
    // Runs once. A second call returns here and keeps the timings, whereas the first one wipes
    // whatever was set before it.
    if (timerPoolInitialized) return;
    std::memset(trigFilterTable, 0, sizeof trigFilterTable);
    std::memset(trigDebounceTable, 0, sizeof trigDebounceTable);
    std::memset(trigDelayTable, 0, sizeof trigDelayTable);
    for (int i = 0; i < DIGIT_INPUT_SLOTS; ++i) {
        if ((trigFilterTimerPool[i] = wdCreate()) == nullptr)
            debug("sysDigitTimerPoolInit: Filter timer pool create failed for timer %d\n", i);
        if ((trigDebounceTimerPool[i] = wdCreate()) == nullptr)
            debug("sysDigitTimerPoolInit: Debounce timer pool create failed for timer %d\n", i);
    }
    for (int i = 0; i < DIGIT_DELAY_SLOTS; ++i) {
        trigDelayTimerPool[i].wd = wdCreate();
        // Marking an entry without a watchdog as busy takes it out of use for good, so
        // sysDigitStartDelay needs no null check.
        trigDelayTimerPool[i].busy = trigDelayTimerPool[i].wd == nullptr ? 1 : 0;
        if (trigDelayTimerPool[i].wd == nullptr)
            debug("sysDigitTimerPoolInit: Delay timer pool create failed for timer %d\n", i);
    }
    delayTimerCtr = 0;
    timerPoolInitialized = true;
}

// ---- the input chain --------------------------------------------------------------------------

void sysDigitStartFilter(int slot, int transition) {
    (void)transition;
    // Each slot has one filter context, so a restart for the same slot overwrites the previous
    // one.
    if (slot < 0 || slot >= DIGIT_INPUT_SLOTS) return;
    DIGIT_TIMER_CTX* c = &filterCtx[slot];
    fillContext(c, slot, slot, false);
    // The trigger uses the microsecond timer; the other slots use a watchdog, whose resolution is
    // one system tick.
    if (slot == DIGIT_SLOT_TRIGGER) {
        start_TriggerFilterTimer(trigFilterTable[slot][0], sysDigitFilterTimerExpired, reinterpret_cast<long>(c));
        return;
    }
    if (trigFilterTimerPool[slot] == nullptr ||
        wdStart(trigFilterTimerPool[slot], usToTicks(trigFilterTable[slot][0]), reinterpret_cast<FUNCPTR>(filterWd),
                reinterpret_cast<_Vx_usr_arg_t>(c)) != OK)
        debug("\t sysDigitStartFilter:: Error starting filter timer %d\n", slot);
}

void sysDigitFilterTimerExpired(long context) {
    DIGIT_TIMER_CTX* c = reinterpret_cast<DIGIT_TIMER_CTX*>(context);
    int slot = c->input;
    // Refreshes the stored pin states and the time stamp first; the copy then gets the live pins
    // on top, so the level judged below is the one present after the filter time.
    sysDigitLatchStampInfo();
    LATCH_INFO copy = latch_data;
    liveLatch(&copy);
    // Slot and bit serve as starting values for the lookup, which may replace them with the point
    // and mask that belong to the slot.
    int point = slot;
    uint32_t mask = slotBit(slot);
    sysDigitHwIOIndex(slot, &point, &mask);
    // A set bit is transition 0 and a clear bit transition 1. PhysicalIO 0x41 with mask 0x40 gives
    // 0; 0x01 gives 1.
    int transition = (static_cast<uint32_t>(copy.PhysicalIO) & mask) ? 0 : 1;
    sysDigitSetLatchInfo(&copy);
    // Debounce is started before the delay stage, so the input's interrupt is already masked while
    // the hooks run.
    if (sysDigitDebounceTimerGet(slot) != 0) sysDigitStartDebounce(slot, transition);
    // With no delay the last stage is called directly on this context. fromDelay must be false
    // there, or the callee would free a delay entry that was never taken.
    if (trigDelayTable[slot][transition] == 0) {
        c->latch = copy;
        c->fromDelay = false;
        sysDigitDelayTimerExpired(context);
        // The delay stage may have stored its own latch; this puts back the one from filter
        // expiry, with a fresh stamp.
        sysDigitSetLatchInfo(&copy);
    } else if (sysDigitStartDelay(slot, transition, 0) != 0) {
        debug("\t sysDigitFilterTimerExpired:: Unable to start trigger delay for GPIN%d\n", slot);
    }
}

void sysDigitStartDebounce(int slot, int transition) {
    if (slot < 0 || slot >= DIGIT_INPUT_SLOTS) return;
    uint32_t bit = slotBit(slot);
    // The input is deaf from here until the debounce timer expires, so contact bounce raises no
    // further interrupts.
    sysDigitHwIrqDisable(bit);
    sysDigitIRQEnables &= ~bit;
    DIGIT_TIMER_CTX* c = &debounceCtx[slot];
    fillContext(c, slot, slot, false);
    uint32_t us = trigDebounceTable[slot][transition & 1];
    // Shares the microsecond timer with the trigger's filter. The filter has already expired by
    // the time its expiry function starts the debounce.
    if (slot == DIGIT_SLOT_TRIGGER) {
        start_TriggerFilterTimer(us, sysDigitDebounceTimerExpired, reinterpret_cast<long>(c));
        return;
    }
    if (trigDebounceTimerPool[slot] == nullptr ||
        wdStart(trigDebounceTimerPool[slot], usToTicks(us), reinterpret_cast<FUNCPTR>(debounceWd),
                reinterpret_cast<_Vx_usr_arg_t>(c)) != OK) {
        // If the timer did not start, no expiry will come to restore the interrupt, so it is
        // turned back on here; otherwise the input would stay dead.
        sysDigitHwIrqEnable(bit);
        sysDigitIRQEnables |= bit;
        debug("\t \t sysDigitStartDebounce:: Error starting debounce timer %d\n", slot);
    }
}

void sysDigitDebounceTimerExpired(long context) {
    DIGIT_TIMER_CTX* c = reinterpret_cast<DIGIT_TIMER_CTX*>(context);
    uint32_t bit = slotBit(c->input);
    // The acknowledge comes before the enable, so an edge left pending from the masked period does
    // not fire at once.
    sysDigitHwIntAck(static_cast<int>(bit));
    sysDigitHwIrqEnable(bit);
    sysDigitIRQEnables |= bit;
    // The pin may have moved while its interrupt was off, so the latch is brought up to the live
    // state.
    LATCH_INFO copy = latch_data;
    liveLatch(&copy);
    sysDigitSetLatchInfo(&copy);
}

int sysDigitStartDelay(int slot, int transition, int immediate) {
    int d = delayTimerCtr;
    int tries = 0;
    // Round-robin search from the last position. The context belongs to the pool entry and not to
    // the input, so several delayed edges of one input can be under way together. When a full turn
    // finds no free entry, the edge is dropped with a log message and -1 is returned.
    while (trigDelayTimerPool[d].busy && tries < DIGIT_DELAY_SLOTS) {
        d = (d + 1) % DIGIT_DELAY_SLOTS;
        ++tries;
    }
    if (tries >= DIGIT_DELAY_SLOTS) {
        logMsg("Trigger overrun detected by ISR\n", 0, 0, 0, 0, 0, 0);
        return -1;
    }
    DIGIT_TIMER_CTX* c = &delayCtx[d];
    fillContext(c, slot, d, true);
    // Set before the watchdog starts, because the expiry clears it; the other order could leave a
    // finished entry marked busy.
    trigDelayTimerPool[d].busy = 1;
    // An immediate request still goes through a watchdog, with a fixed 3 ticks, and so shares the
    // expiry path.
    int ticks = immediate ? 3 : usToTicks(trigDelayTable[slot][transition & 1]);
    if (wdStart(trigDelayTimerPool[d].wd, ticks, reinterpret_cast<FUNCPTR>(delayWd),
                reinterpret_cast<_Vx_usr_arg_t>(c)) != OK) {
        // No expiry will follow a failed start, so the entry is released here.
        trigDelayTimerPool[d].busy = 0;
        logMsg("sysDigitStartDelay:: DelayISR timer failed -- WDOG_ID 0x%x for timer %d -- ignoring\n",
               reinterpret_cast<long>(trigDelayTimerPool[d].wd), d, 0, 0, 0, 0);
        return -1;
    }
    delayTimerCtr = (d + 1) % DIGIT_DELAY_SLOTS;
    return 0;
}

void sysDigitDelayTimerExpired(long context) {
    DIGIT_TIMER_CTX* c = reinterpret_cast<DIGIT_TIMER_CTX*>(context);
    IO_TRANS rec;
    std::memset(&rec, 0, sizeof rec);
    // rec carries converted time for the receivers of the record; the pins are then replaced with
    // the live ones. before keeps the latched pins for the comparison further down.
    sysDigitCopyLatchInfo(&rec.latch);
    liveLatch(&rec.latch);
    const LATCH_INFO before = latch_data;
    if (c->input > 7) {
        debug("\t \t \t sysDigitDelayTimerExpired:: Invalid argument %d!!!\n", c->input);
        return;
    }
    // Freed ahead of the early return below, or every edge dropped there would use up a pool
    // entry.
    if (c->fromDelay) trigDelayTimerPool[c->timer].busy = 0;
    int point = c->input;
    uint32_t mask = slotBit(c->input);
    sysDigitHwIOIndex(c->input, &point, &mask);
    bool live = (static_cast<uint32_t>(rec.latch.PhysicalIO) & mask) != 0;
    bool latched = (static_cast<uint32_t>(before.PhysicalIO) & mask) != 0;
    // With a debounce time but no filter time, a level equal to the latched one is not treated as
    // a new edge, and nothing is reported.
    if (live == latched && sysDigitDebounceTimerGet(c->input) != 0 && sysDigitFilterTimerGet(c->input) == 0) return;

    bool hooked = false;
    if (point == DIGIT_SLOT_TRIGGER) {
        rec.type = IOTYPE_SENSOR;
        rec.point = 0;
        // trans runs opposite to the level: a set pin gives trans 0 and data 1, a clear pin trans
        // 1 and data 0.
        rec.trans = live ? 0 : 1;
        rec.data = live ? 1 : 0;
        if (bDisplayTrigLED) {
            if (live) sysDigitLedSet(0x08);
            else sysDigitLedClr(0x08);
        }
        // The latch is stored before the hook runs, so a hook that reads it sees the state that
        // caused the call.
        sysDigitSetLatchInfo(&rec.latch);
        if (sysDigitSensorHookRtn != nullptr) {
            lastTriggerTrans = rec;
            asIoHook(sysDigitSensorHookRtn)(sysDigitSensorHookArg, &rec);
            sysIOPostIOTrans(&rec);
            hooked = true;
        }
    } else if (sysDigitFieldIOHookRtn[8] != nullptr) {
        rec.type = IOTYPE_PHYSICAL;
        // Hook 8 takes precedence over the per-point hooks and gets one report for all inputs
        // instead of a single point. data is the received word cut to the physical inputs: 0x23
        // becomes 0x21.
        rec.point = 0xFFFF;
        rec.trans = IOTRANS_REPORT;
        rec.data = static_cast<int32_t>(sysDigitHwISRReceived() & physicalInputMask);
        asIoHook(sysDigitFieldIOHookRtn[8])(sysDigitFieldIOHookArg[8], &rec);
        sysIOPostIOTrans(&rec);
        hooked = true;
    } else {
        rec.type = IOTYPE_PHYSICAL;
        rec.point = static_cast<uint16_t>(point);
        rec.trans = live ? 0 : 1;
        rec.data = live ? 1 : 0;
        if (sysDigitFieldIOHookRtn[point] != nullptr) {
            asIoHook(sysDigitFieldIOHookRtn[point])(sysDigitFieldIOHookArg[point], &rec);
            sysIOPostIOTrans(&rec);
            hooked = true;
        }
    }
    // Without a hook the transition is still posted, so listeners on the event path do not depend
    // on a hook being installed.
    if (!hooked) {
        if (bDisplayTrigLED) sysDigitLedClr(0x08);
        sysIOPostIOTrans(&rec);
    }
}

// ---- latch ---------------------------------------------------------------------------------------

void sysDigitLatchStampInfo() {
    // The stored input states follow the pins only through the interrupt; an input whose
    // interrupt was off (set-up, debounce) may have moved meanwhile.
    for (int position : {DIGIT_SLOT_IN1, DIGIT_SLOT_IN2, DIGIT_SLOT_TRIGGER}) sysDigitHwUpdatePinCurState(position);
    LATCH_INFO l;
    std::memset(&l, 0, sizeof l);
    l.PhysicalIO = sysDigitFieldIOGet();
    l.SensorIO = l.PhysicalIO & 0x40;
    stampRaw(&l);
    // The record is built outside the lock and copied in one step inside it, so interrupts are
    // held off briefly and no reader sees a half-written latch.
    int key = intLock();
    latch_data = l;
    intUnlock(key);
}

void sysDigitSetLatchInfo(const LATCH_INFO* record) {
    LATCH_INFO l = *record;
    // SensorIO is derived from PhysicalIO again, a count outside 0 to 32 becomes 0, and the
    // caller's time is replaced by a raw stamp of now. Records with converted time can therefore
    // be passed in.
    l.SensorIO = l.PhysicalIO & 0x40;
    if (l.count < 0 || l.count > 32) l.count = 0;
    stampRaw(&l);
    int key = intLock();
    latch_data = l;
    intUnlock(key);
}

void sysDigitCopyLatchInfo(LATCH_INFO* out) {
    // Only the copy is made with interrupts locked; the time conversion works on the private copy
    // afterwards.
    int key = intLock();
    LATCH_INFO l = latch_data;
    intUnlock(key);
    int32_t secs, usecs;
    sysEventCalcTimeFromRaw(static_cast<uint32_t>(l.secs), static_cast<uint32_t>(l.usecs), &secs, &usecs);
    l.secs = secs;
    l.usecs = usecs;
    *out = l;
}

// ---- field IO -------------------------------------------------------------------------------------

uint16_t sysDigitFieldIOGet() {
    if (!initialised(__func__)) return 0;
    // Protects against other tasks only, since DigitLock takes nothing at interrupt level.
    DigitLock lock;
    uint16_t bits = static_cast<uint16_t>(sysDigitHwIOGet(0));
    debug("sysDigitFieldIOGet:: Get GPIO bits: %02x\n", bits);
    return bits;
}

// The same read as above without the mutex, the initialisation check or the trace.
uint16_t sysDigitGPIOtoFieldIOGet() { return static_cast<uint16_t>(sysDigitHwIOGet(0)); }

void sysDigitFieldIOSet(uint16_t bits) {
    if (!initialised(__func__)) return;
    DigitLock lock;
    uint32_t before = sysDigitHwIOGet(0);
    sysDigitHwIOSet(bits);
    // Read back instead of assumed, so records are posted only for bits that really changed.
    uint32_t after = sysDigitHwIOGet(0);
    // Keeps bits 1 to 3, the outputs.
    sysDigitFieldIOOutputs = after & 0x0E;
    // From 0x02 to 0x06 the difference is 0x04: one record for point 2 with trans 0 and data 4.
    // Unlike the input records, data holds the bit itself and not 1.
    uint32_t changed = before ^ after;
    for (int point = 0; point < 8; ++point) {
        uint32_t bit = 1u << point;
        if ((changed & bit) == 0) continue;
        IO_TRANS rec;
        std::memset(&rec, 0, sizeof rec);
        rec.type = IOTYPE_PHYSICAL;
        rec.point = static_cast<uint16_t>(point);
        bool set = (after & bit) != 0;
        rec.trans = set ? 0 : 1;
        rec.data = set ? static_cast<int32_t>(bit) : 0;
        sysDigitCopyLatchInfo(&rec.latch);
        sysIOPostIOTrans(&rec);
    }
}

void sysDigitFieldIOInputsSet(uint16_t bits) {
    if (!initialised(__func__)) return;
    // Refused at interrupt level, where DigitLock would not exclude a task that is changing the
    // same masks.
    if (intContext()) {
        logMsg("Should not call sysDigitFieldIOInputsSet in interrupt context\n", 0, 0, 0, 0, 0, 0);
        return;
    }
    DigitLock lock;
    sysDigitHwInputsSet(bits);
}

void sysDigitFieldIOInputsClear(uint16_t bits) {
    if (!initialised(__func__)) return;
    if (intContext()) {
        logMsg("Should not call sysDigitFieldIOInputsClear in interrupt context\n", 0, 0, 0, 0, 0, 0);
        return;
    }
    DigitLock lock;
    sysDigitHwInputsClear(bits);
}

void sysDigitIRQEnable(uint32_t bits) {
    if (!initialised(__func__)) return;
    if (intContext()) {
        logMsg("Should not call sysDigitIRQEnable in interrupt context\n", 0, 0, 0, 0, 0, 0);
        return;
    }
    DigitLock lock;
    // Keeps the hardware mask and its software copy in step for other tasks; it does not hold off
    // interrupts. The mutex is taken first because waiting for it could block, which would let
    // other tasks run despite the lock.
    taskLock();
    // The first enable latches the pins as they stand, giving later edges a state to be compared
    // with.
    if (bFirstTime) {
        bFirstTime = false;
        sysDigitLatchStampInfo();
    }
    sysDigitHwIrqEnable(bits);
    sysDigitIRQEnables |= bits;
    taskUnlock();
    // Traced after taskUnlock because the trace prints and sleeps.
    debug("IRQ Enable %08X\n", bits);
}

void sysDigitIRQDisable(uint32_t bits) {
    if (!initialised(__func__)) return;
    if (intContext()) {
        logMsg("Should not call sysDigitIRQDisable in interrupt context\n", 0, 0, 0, 0, 0, 0);
        return;
    }
    DigitLock lock;
    taskLock();
    sysDigitHwIrqDisable(bits);
    sysDigitIRQEnables &= ~bits;
    taskUnlock();
    debug("IRQ Disable %08X\n", bits);
}

uint32_t sysDigitLocalCopyGet(int kind) {
    // Before initialisation every kind falls through to the message and 0xFFFF. The getters below
    // that return a byte cut this to 0xFF.
    if (sysDigitSem != nullptr) {
        switch (kind) {
        case 1: return sysDigitFieldIOMask;
        case 3: return sysDigitIRQEnables;
        case 4:
        case 7: return 0;
        default: break;
        }
    }
    printf("sysDigitLocalCopyGet: Unknown settings request\n");
    return 0xFFFF;
}

uint16_t sysDigitFieldIOInputsGet() { return static_cast<uint16_t>(sysDigitLocalCopyGet(1)); }
uint32_t sysDigitIRQGet() { return sysDigitLocalCopyGet(3); }
uint8_t sysDigitPolarityGet() { return static_cast<uint8_t>(sysDigitLocalCopyGet(4)); }
uint8_t sysDigitStrobesGet() { return static_cast<uint8_t>(sysDigitLocalCopyGet(7)); }

int sysDigitGetIOPolarity(int bit) {
    if (bit < 0 || bit > 31) return 0;
    // Answers from the last latch, not from the live pin.
    return (static_cast<uint32_t>(latch_data.PhysicalIO) >> bit) & 1u;
}

int sysDigitHwFIOValid(int bit, int* stateWord, int option) {
    // The first call has nothing to compare with, so it stores the whole word and accepts.
    if (prevFIOState == -1) {
        prevFIOState = *stateWord;
        return 1;
    }
    uint32_t m = 1u << (bit & 31);
    bool changed = ((static_cast<uint32_t>(*stateWord) ^ static_cast<uint32_t>(prevFIOState)) & m) != 0;
    // Option 0 accepts a bit that changed, option 1 a bit that did not; any other option accepts
    // both. With 0x01 stored, word 0x21, bit 5 and option 0, the bit changed and the result is 1.
    int result = ((option == 0 && !changed) || (option == 1 && changed)) ? 0 : 1;
    // Only the tested bit is updated, so a change in another bit is still seen when that bit is
    // asked about.
    prevFIOState = static_cast<int>((static_cast<uint32_t>(prevFIOState) & ~m) | (static_cast<uint32_t>(*stateWord) & m));
    return result;
}

int sysDigitEnableEvent(IO_EVENT* event) {
    sysIOEventEnable(event);
    // Only physical points 0 and 5 and sensor point 0 have an interrupt to turn on; other events
    // are just registered.
    if (event->type == IOTYPE_PHYSICAL && (event->point == 0 || event->point == 5) &&
        (physicalInputMask & (1u << event->point)))
        sysDigitIRQEnable(1u << event->point);
    else if (event->type == IOTYPE_SENSOR && event->point == 0)
        sysDigitIRQEnable(0x40);
    return 1;
}

int sysDigitDisableEvent(IO_EVENT* event) {
    // The event is disabled but the input's interrupt stays on.
    sysIOEventDisable(event);
    return 1;
}

// This and the next two functions touch no state: the first answers 1, the others hand back their
// argument.
int sysDigitAcquire(int) { return 1; }
int sysDigitRelease(int any) { return any; }
int sysDigitInstallInputCallbacks(int any) { return any; }
void sysDigitEnableLinkActivity(int on) { bDisplayLnkAct = static_cast<uint8_t>(on); }
void sysDigitEnableTrigLED(int on) { bDisplayTrigLED = static_cast<uint8_t>(on); }

// ---- lighting --------------------------------------------------------------------------------------

void sysDigitStrobeSelect(int mode, int extDelayUs, int pwrDelayUs) {
    SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    // Mode 3 needs both the power strobe capability and a global shutter; otherwise it becomes
    // mode 2 before the comparison below.
    if (mode == 3 && (BPM_GetDevCapsPowerStrobe() != 1 || GlobalShutter() != 1)) {
        lightTrace(g_DebugLighting, "sysDigitStrobeSelect:: lighting mode overwrite to strobe\n");
        mode = 2;
    }
    // A repeat with the same arguments does nothing, so the sensor delay and the output delays
    // used below must be set before the call that first selects the mode.
    if (mode == s.mode && extDelayUs == lastExtDelay && pwrDelayUs == lastPwrDelay) return;
    s.mode = mode;
    lastExtDelay = extDelayUs;
    lastPwrDelay = pwrDelayUs;
    switch (mode) {
    case 0: SetIllumBright_HW(0); break;
    case 1: SetIllumBright_HW(4); break;
    case 2: break;
    case 3:
        SetIllumBright_HW(5);
        s.lightOnDelayUs = pwrDelayUs + s.sensorHwDelayUs;
        break;
    case 4:
        SetIllumBright_HW(0);
        // The light output is switched early enough to cover its own delay. A request of 200 us,
        // an output delay of 500 us and a sensor delay of 50 us give a wait of 650 us. The
        // subtraction is skipped when it would go below zero.
        s.extOnWaitUs = extDelayUs + s.extOnDelayUs;
        s.lightOnDelayUs = s.sensorHwDelayUs;
        s.extOffWaitUs = s.extOffDelayUs;
        if (s.extOnWaitUs >= s.sensorHwDelayUs) s.extOnWaitUs -= s.sensorHwDelayUs;
        break;
    case 5: printf("sysDigitStrobeSelect:: External Lighting ON Not Implemented\n"); break;
    default: break;
    }
    SetBadFrameFlag(1);
}

void sysDigitSetIllumLevel(int level) {
    if (level == lastIllumLevel) return;
    lastIllumLevel = level;
    // Source -1 means external lighting. Internal levels do not apply there, except that level 0
    // turns the internal brightness off.
    if (sysDigitStrobeObj.source == -1) {
        if (level == 0 && sysDigitStrobeObj.mode == 4) SetIllumBright_HW(0);
        return;
    }
    switch (level) {
    case 1:
    case 2:
    case 3:
        // Levels 1 to 3 set the brightness here because mode 2 does not; modes 1 and 3 set their
        // own, 4 and 5.
        SetIllumBright_HW(level);
        sysDigitStrobeSelect(2, 0, 0);
        break;
    case 4: sysDigitStrobeSelect(1, 0, 0); break;
    case 5: sysDigitStrobeSelect(3, 0, static_cast<int>(g_LightOnDelayTime)); break;
    default: sysDigitStrobeSelect(0, 0, 0); break;
    }
}

void sysDigitSetIllumType(int type, int force) {
    // force 1 applies the type again even if it is unchanged.
    if (type == lastIllumType && force != 1) return;
    lastIllumType = type;
    switch (type) {
    case 1: sysDigitStrobeObj.source = 0; SetIllumType_HW(1); break;
    case 2: sysDigitStrobeObj.source = 1; SetIllumType_HW(2); break;
    case 3:
    case 4:
    case 5: sysDigitStrobeObj.source = 2; SetIllumType_HW(type); break;
    default:
        sysDigitStrobeObj.source = -1;
        // Any other type means external lighting in mode 4. The delay is read now, so
        // sysDigitLightOnDelayTimeSet has to come first.
        sysDigitStrobeSelect(4, static_cast<int>(g_LightOnDelayTime), 0);
        break;
    }
}

void sysDigitLightingSelect(int source) {
    if (source == sysDigitStrobeObj.source) return;
    sysDigitStrobeObj.source = source;
    switch (source) {
    case 0: SetIllumType_HW(1); break;
    case 1: SetIllumType_HW(2); break;
    case 2: SetIllumType_HW(3); break;
    default: SetIllumType_HW(0); break;
    }
}

uint32_t sysDigitLightOnTimeSet(uint32_t exposureUs) {
    SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    // A fixed time overrides all modes. On every path the exposure is returned unchanged; only the
    // light time is adjusted.
    if (g_FixedLightOnTime != 0) {
        s.lightOnUs = static_cast<int32_t>(g_FixedLightOnTime);
        return exposureUs;
    }
    if (static_cast<int32_t>(exposureUs) == s.lightOnUs && s.mode == lastLightOnMode) return exposureUs;
    lastLightOnMode = s.mode;
    int32_t e = static_cast<int32_t>(exposureUs);
    switch (s.mode) {
    case 1:
    case 2: s.lightOnUs = e; break;
    case 3: {
        // A delay of up to 54 us is not waited out by sysDigitStrobe, which lights at once, so it
        // is added to the on time here. Exposure 300 with delay 40 gives 340, with delay 100 it
        // stays 300, and 980 with 40 is capped at the default limit of 1000. The 54 must match the
        // one in sysDigitStrobe.
        int32_t on = e + (s.lightOnDelayUs <= 54 ? s.lightOnDelayUs : 0);
        s.lightOnUs = on > s.pwrMaxOnUs ? s.pwrMaxOnUs : on;
        break;
    }
    case 4: s.lightOnUs = e + s.lightOnDelayUs; break;
    default: s.lightOnUs = 0; break;
    }
    return exposureUs;
}

void sysDigitStrobe(int on) {
    SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    // Reduced to 0 or 1 so that the comparison with the last state works for any nonzero request.
    on = on ? 1 : 0;
    if (on == lastStrobeState) return;
    // Until the settings select a lighting mode the enable pins follow the request, as
    // they did before this layer took the strobe over.
    if (s.mode == -1) {
        Strobe_HW(on);
        lastStrobeState = on;
        return;
    }
    if (on) {
        switch (s.mode) {
        case 0:
            if (GetGreenFloodAsStrobe()) Strobe_HW(1);
            break;
        case 1:
        case 2: Strobe_HW(1); break;
        case 3:
            // The cool-down must have passed. A task waits for it; interrupt level cannot
            // wait (nor take a semaphore), so there the flash is refused instead: the state
            // stays off and the next request tries again.
            if (powerStrobeCooling) {
                if (intContext()) {
                    lightTrace(g_DebugLightingPowerStrobe, "sysDigitStrobe:: power strobe cooling down\n");
                    return;
                }
                while (powerStrobeCooling && s.coolDown != nullptr) semTake(s.coolDown, WAIT_FOREVER);
            }
            if (s.lightOnDelayUs > 54) {
                start_StrobeTimer(static_cast<uint32_t>(s.lightOnDelayUs), sysDigitLightOnDelayTimerExpired, 0);
            } else {
                Strobe_HW(1);
                // With an on time of 0 no timer is started, and the light stays on until an off
                // request comes.
                if (s.lightOnUs > 0)
                    start_StrobeTimer(static_cast<uint32_t>(s.lightOnUs), sysDigitLightOnTimerExpired, 0);
            }
            break;
        case 4:
            if (s.extOutput != 255) {
                LogicOut(s.extOutput, 1);
                // The wait is spent before the timer starts, so the on time does not include it.
                if (s.extOnWaitUs > 0) sysUsDelay(s.extOnWaitUs);
                if (s.lightOnUs > 0)
                    start_StrobeTimer(static_cast<uint32_t>(s.lightOnUs), sysDigitLightOnTimerExpired, 0);
            }
            break;
        case 5: printf("sysDigitStrobe:: External Lighting ON Not Supported\n"); break;
        default: break;
        }
    } else {
        switch (s.mode) {
        case 0:
            if (GetGreenFloodAsStrobe()) Strobe_HW(0);
            break;
        case 3:
            Strobe_HW(0);
            // The cool-down needs both the semaphore and a nonzero minimum off time. The flag is
            // set before the timer starts because the expiry clears it.
            if (s.coolDown != nullptr && s.pwrMinOffUs != 0) {
                powerStrobeCooling = true;
                start_StrobeTimer(static_cast<uint32_t>(s.pwrMinOffUs), sysDigitPowerStrobeCoolDownTimerExpired, 0);
            }
            break;
        case 4:
            if (s.extOutput != 255) LogicOut(s.extOutput, 0);
            break;
        case 1:
        case 2: Strobe_HW(0); break;
        default: break;
        }
    }
    // A flash refused during cool-down has returned earlier, so the stored state changes only for
    // requests that were handled.
    lastStrobeState = on;
}

void sysDigitPowerStrobeCoolDownTimerExpired(long) {
    // Cleared before the semaphore is given, so a woken task finds the condition false. The
    // semaphore can also be full from an earlier expiry, which is why the waiting side tests the
    // flag in a loop.
    powerStrobeCooling = false;
    if (sysDigitStrobeObj.coolDown != nullptr) semGive(sysDigitStrobeObj.coolDown);
}

void sysDigitLightOnDelayTimerExpired(long) {
    // Second half of a delayed power strobe: the on time is counted from here, not from the
    // request.
    Strobe_HW(1);
    if (sysDigitStrobeObj.lightOnUs > 0)
        start_StrobeTimer(static_cast<uint32_t>(sysDigitStrobeObj.lightOnUs), sysDigitLightOnTimerExpired, 0);
}

// Goes through sysDigitStrobe rather than straight to the hardware, so the stored state follows
// and mode 3 starts its cool-down.
void sysDigitLightOnTimerExpired(long) { sysDigitStrobe(0); }

void sysDigitStrobeTimerExpiredDoCapture(long argument) {
    // The light goes off before the capture starts. The argument is the address of a capture
    // request, which must stay valid until the timer fires.
    sysDigitLightOnTimerExpired(0);
    camera_StartCapture(reinterpret_cast<CAPTURE_REQUEST*>(argument), 1);
}

void sysDigitExtLightingControl(int source) {
    SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    if (source == lastExtSource) return;
    lastExtSource = source;
    if (source >= 0 && source <= 2) {
        s.extOutput = static_cast<uint8_t>(source);
        // Each output has a pair of entries, on delay then off delay; source 2 reads entries 4 and
        // 5. The values take effect when sysDigitStrobeSelect next works out the waits for mode 4.
        s.extOnDelayUs = static_cast<int32_t>(gRamFactory.outputHwDelay[2 * source]);
        s.extOffDelayUs = static_cast<int32_t>(gRamFactory.outputHwDelay[2 * source + 1]);
    } else {
        s.extOutput = 255;
        s.extOnDelayUs = s.extOffDelayUs = 0;
    }
    if (g_DebugLighting) logMsg("sysDigitExtLightingControl:: Extlighting source 0x%X\n", source, 0, 0, 0, 0, 0);
}

void sysDigitLightingSupportInit() {
    int onDefault = 1, offDefault = 1;
    if (BPM_GetDevCapsHWModel() == 3) {
        onDefault = 500;
        offDefault = 400;
    }
    for (int out = 1; out <= 3; ++out) {
        // Defaults are written only when both entries of an output are all ones, so a pair with
        // even one value set is kept. Output 3 is entries 4 and 5.
        if (gRamFactory.outputHwDelay[2 * (out - 1)] == 0xFFFFFFFFu &&
            gRamFactory.outputHwDelay[2 * (out - 1) + 1] == 0xFFFFFFFFu)
            FPM_UpdateOutputHwDelay(out, static_cast<uint32_t>(onDefault), static_cast<uint32_t>(offDefault));
    }
    SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    s.pwrMaxOnUs = 1000;
    s.pwrMinOffUs = 5000;
    s.extOutput = 255;
    s.mode = -1;
    s.source = -1;
    // Created once and kept when this function runs again, since a task may be waiting on it.
    if (s.coolDown == nullptr) s.coolDown = semBCreate(SEM_Q_FIFO, SEM_FULL);
    s.extOnWaitUs = s.extOnDelayUs = onDefault;
    s.extOffWaitUs = s.extOffDelayUs = offDefault;
    s.lightOnDelayUs = 0;
    s.lightOnUs = static_cast<int32_t>(g_FixedLightOnTime);
    s.sensorHwDelayUs = 0;
    lastStrobeState = 2;
    powerStrobeCooling = false;
    // From here on the acquisition and command code reaches the lighting through these entries, so
    // the strobe state is set up before them.
    gAcquisitionServices.strobe = sysDigitStrobe;
    gAcquisitionServices.isShutterCapped = isShutterCapped;
    gAcquisitionServices.pwrStrobeMaxExposureTime = GetPwrStrobeMaxExposureTime;
    gKCmdApplyServices.setIllumLevel = sysDigitSetIllumLevel;
    gKCmdApplyServices.extLightingControl = sysDigitExtLightingControl;
}

void sysDigitPowerStrobeTimeLimitSet(uint32_t maxOnUs, uint32_t minOffUs) {
    // Only mode 3 uses these limits. A minimum off time of 0 switches the cool-down off.
    sysDigitStrobeObj.pwrMaxOnUs = static_cast<int32_t>(maxOnUs);
    sysDigitStrobeObj.pwrMinOffUs = static_cast<int32_t>(minOffUs);
}

// 0 removes the override. A new value takes effect at the next sysDigitLightOnTimeSet.
void sysDigitFixedLightOnTimeSet(uint32_t us) { g_FixedLightOnTime = us; }
void sysDigitLightOnDelayTimeSet(uint32_t us) { g_LightOnDelayTime = us; }
void sysDigitLightOnHWDelaySet(uint32_t us) { sysDigitStrobeObj.sensorHwDelayUs = static_cast<int32_t>(us); }
int GetStrobeSetting() { return sysDigitStrobeObj.mode; }
uint32_t GetPwrStrobeMaxExposureTime() { return static_cast<uint32_t>(sysDigitStrobeObj.pwrMaxOnUs); }
// Only the power strobe limits the on time, so only mode 3 reports a cap.
int isShutterCapped() { return sysDigitStrobeObj.mode == 3 ? 1 : 0; }

int sysDigitExtLightOutputInfo() {
    const SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    printf("External Strobe HW ON wait time %d us HW OFF wait time %d us\r\n", s.extOnDelayUs, s.extOffDelayUs);
    printf("External Strobe ON wait time %d us OFF wait time %d us\r\n", s.extOnWaitUs, s.extOffWaitUs);
    printf("External Strobe out on 0x%X\r\n", s.extOutput);
    return 0;
}

int sysDigitLightOnInfo() {
    const SYS_DIGIT_STROBE& s = sysDigitStrobeObj;
    printf("Current Light ON time = %d us, ON delay after capture starts = %d us (%d us of which is from sensor HW)\r\n",
           s.lightOnUs, s.lightOnDelayUs, s.sensorHwDelayUs);
    return 0;
}

int sysDigitFixedLightOnTimeGet() {
    printf("Fixed Light ON time = %d us\r\n", static_cast<int>(g_FixedLightOnTime));
    return 0;
}

int sysDigitPowerStrobeTimeLimitGet() {
    printf("Power Strobe ON max = %d us, OFF min %d us\r\n", sysDigitStrobeObj.pwrMaxOnUs,
           sysDigitStrobeObj.pwrMinOffUs);
    return 0;
}

int sysDigitStrobesSet() {
    printf("sysDigitStrobesSet:: FUNCTION OBSOLETE!\n");
    return 0;
}
