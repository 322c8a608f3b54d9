/*
 * Runs routines at chosen times from one hardware interrupt. sysEventAdd turns a delay into a due
 * time, links the event into that time's bucket and reprograms the clock if the event comes before
 * what it is set for. The interrupt enters sysEventInt, which walks the due bucket, runs and
 * refiles its events, then scans forward and programs the next occupied bucket. Both paths share
 * the list heads, sysEventNextIndex and the next interrupt time. Call sysEventInit before adding
 * events, as it empties the wheel and connects the interrupt.
 */
#include "acquisition/sys_event.h"

#include <intLib.h>
#include <logLib.h>
#include <stdio.h>
#include <sysLib.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include "board/regs.h"
#include "board/sys_timer.h"

int32_t cpuTicksPerUsec = 0;
SYS_EVENT* sysEventList[SYS_EVENT_BUCKETS];
int sysEventNextIndex = -1;
int32_t sysEventNextSecs, sysEventNextUsecs;

namespace {

// ---- timestamp counter -------------------------------------------------------------------
// Counts the kernel clock within the current tick.
constexpr uint32_t kTimestampHz = 100000000;

uint64_t tickNs() {
    int rate = sysClkRateGet();
    return 1000000000ull / static_cast<uint64_t>(rate > 0 ? rate : 1000);
}

// The raw pair from one clock reading, so that the two halves always agree.
void rawNow(uint32_t* ticks, uint32_t* stamp) {
    // With a 1000 Hz tick, 5,250,000 ns splits into 5 ticks and 250,000 ns, which is 25,000 counts
    // at 100 MHz, or 250 us once sysEventCalcTimeFromRaw divides by 100.
    uint64_t now = vxClockNs();
    uint64_t period = tickNs();
    *ticks = static_cast<uint32_t>(now / period);
    *stamp = static_cast<uint32_t>((now % period) * (kTimestampHz / 1000000u) / 1000u);
}

// ---- auxiliary clock on the global-timer comparator --------------------------------------
enum GlobalTimerReg : uint32_t {
    GT_COUNTER_LO = 0x00, GT_COUNTER_HI = 0x04, GT_CONTROL = 0x08, GT_ISR = 0x0C,
    GT_COMPARATOR_LO = 0x10, GT_COMPARATOR_HI = 0x14, GT_AUTO_INCREMENT = 0x18,
};
constexpr uint32_t kGtCompEnable = 1u << 1, kGtIrqEnable = 1u << 2, kGtAutoIncrement = 1u << 3;
constexpr int kGlobalTimerIrq = 27;

void (*auxRoutine)(long);
long auxArgument;
int auxRate = 60;
bool auxConnected;

uint32_t gt(uint32_t off) { return imx6::GLOBAL_TIMER_BASE + off; }

// The 64-bit count takes two reads. If the low word wraps between them the high word changes, so
// the pair is read again until both high readings agree.
uint64_t gtCount() {
    for (;;) {
        uint32_t hi = hwRead32(gt(GT_COUNTER_HI));
        uint32_t lo = hwRead32(gt(GT_COUNTER_LO));
        if (hwRead32(gt(GT_COUNTER_HI)) == hi) return (uint64_t{hi} << 32) | lo;
    }
}

void auxIsr(long) {
    hwWrite32(gt(GT_ISR), 1);
    if (auxRoutine != nullptr) auxRoutine(auxArgument);
}

// ---- the wheel ---------------------------------------------------------------------------
SYS_EVENT wakeUp;            // no routine: only brings the clock round for far events
bool wakeUpLinked;

// Seconds can be ignored because 1,000,000 us is exactly 50 revolutions. For example, 375,700 us
// leaves 15,700 within the revolution, which is bucket 157.
int bucketOf(int32_t usecs) { return (usecs % SYS_EVENT_WHEEL_US) / SYS_EVENT_BUCKET_US; }

void push(SYS_EVENT* e) {
    int b = bucketOf(e->schedUsecs);
    e->next = sysEventList[b];
    sysEventList[b] = e;
}

struct CpuLock {
    CpuLock() : task(!intContext()), key(intLock()) { if (task) taskLock(); }
    ~CpuLock() {
        intUnlock(key);
        if (task) taskUnlock();
    }
    bool task;
    int key;
};

}  // namespace

// ---- auxiliary clock -----------------------------------------------------------------------

int sysAuxClkConnect(void (*routine)(long), long argument) {
    int key = intLock();
    auxRoutine = routine;
    auxArgument = argument;
    intUnlock(key);
    if (!auxConnected) {
        if (intConnect(INUM_TO_IVEC(kGlobalTimerIrq), reinterpret_cast<VOIDFUNCPTR>(&auxIsr), 0) != OK) return -1;
        auxConnected = true;
    }
    return 0;
}

int sysAuxClkRateSet(int ticksPerSecond) {
    if (ticksPerSecond < 1 || ticksPerSecond > 1000000) return -1;
    auxRate = ticksPerSecond;
    return 0;
}

int sysAuxClkRateGet() { return auxRate; }

void sysAuxClkEnable() {
    uint32_t hz = getMPCoreTimerCLKFreq();
    uint64_t period = hz / static_cast<uint32_t>(auxRate);
    if (period == 0) period = 1;
    int key = intLock();
    // The comparator is off while its two halves are written, since a half-written value could
    // match the running counter. The flag is cleared too, so an old match does not fire once the
    // interrupt is enabled.
    uint32_t control = hwRead32(gt(GT_CONTROL)) & ~(kGtCompEnable | kGtIrqEnable | kGtAutoIncrement);
    hwWrite32(gt(GT_CONTROL), control);
    hwWrite32(gt(GT_ISR), 1);
    uint64_t compare = gtCount() + period;
    hwWrite32(gt(GT_COMPARATOR_LO), static_cast<uint32_t>(compare));
    hwWrite32(gt(GT_COMPARATOR_HI), static_cast<uint32_t>(compare >> 32));
    hwWrite32(gt(GT_AUTO_INCREMENT), static_cast<uint32_t>(period));
    hwWrite32(gt(GT_CONTROL), control | kGtCompEnable | kGtIrqEnable | kGtAutoIncrement);
    intUnlock(key);
    intEnable(kGlobalTimerIrq);
}

void sysAuxClkDisable() {
    int key = intLock();
    uint32_t control = hwRead32(gt(GT_CONTROL));
    hwWrite32(gt(GT_CONTROL), control & ~(kGtCompEnable | kGtIrqEnable | kGtAutoIncrement));
    hwWrite32(gt(GT_ISR), 1);
    intUnlock(key);
}

uint32_t sysTimestamp() {
    uint32_t ticks, stamp;
    rawNow(&ticks, &stamp);
    return stamp;
}

uint32_t sysTimestampFreq() { return kTimestampHz; }

// ---- time ------------------------------------------------------------------------------------

void sysEventGetTimeRaw(uint32_t* ticks, uint32_t* timestamp) {
    CpuLock lock;
    rawNow(ticks, timestamp);
}

void sysEventCalcTimeFromRaw(uint32_t ticks, uint32_t timestamp, int32_t* secs, int32_t* usecs) {
    if (cpuTicksPerUsec == 0) cpuTicksPerUsec = static_cast<int32_t>(sysTimestampFreq() / 1000000u);
    uint32_t rate = static_cast<uint32_t>(sysClkRateGet());
    if (rate == 0) rate = 1000;
    *secs = static_cast<int32_t>(ticks / rate);
    *usecs = static_cast<int32_t>(static_cast<uint64_t>(ticks % rate) * 1000000u / rate +
                                  timestamp / static_cast<uint32_t>(cpuTicksPerUsec));
}

void sysEventGetTime(int32_t* secs, int32_t* usecs) {
    uint32_t ticks, stamp;
    sysEventGetTimeRaw(&ticks, &stamp);
    sysEventCalcTimeFromRaw(ticks, stamp, secs, usecs);
}

// ---- scheduler ---------------------------------------------------------------------------------

int sysEventInit() {
    {
        CpuLock lock;
        for (SYS_EVENT*& head : sysEventList) head = nullptr;
        wakeUpLinked = false;
    }
    sysAuxClkDisable();
    int status = sysAuxClkConnect(sysEventInt, 0);
    if (status != 0) {
        printf("Error connecting to G4 Clock\n");
        return status;
    }
    cpuTicksPerUsec = static_cast<int32_t>(sysTimestampFreq() / 1000000u);
    sysEventNextIndex = -1;
    sysEventNextSecs = sysEventNextUsecs = 0;
    return 0;
}

int sysEventSetTimer(int32_t secs, int32_t usecs, int bucket, int testDue) {
    int32_t nowSecs, nowUsecs;
    sysEventGetTime(&nowSecs, &nowUsecs);
    int64_t delta = static_cast<int64_t>(secs - nowSecs) * 1000000 + usecs - nowUsecs;
    int32_t interval;
    // Less than 10 us ahead counts as due. With testDue the clock is left alone and the caller
    // must walk the bucket itself; without it the interrupt is set 100 us out, so the event still
    // gets one.
    if (delta > 9) {
        interval = static_cast<int32_t>(delta % SYS_EVENT_WHEEL_US);
        // A due time whole revolutions ahead: come back after one revolution, the skip
        // count waits out the rest.
        if (interval == 0) interval = SYS_EVENT_WHEEL_US;
    } else {
        if (testDue) return 1;
        logMsg("Missed event Usecs %d, scheduling in 100 usec\n %d %d %d %d %d\n", static_cast<long>(delta), secs,
               usecs, nowSecs, nowUsecs, bucket);
        interval = SYS_EVENT_BUCKET_US;
    }
    sysAuxClkDisable();
    // interval is 1 to 20,000, so the rate is 50 to 1,000,000 and is always accepted. Whole
    // division rounds the rate down, which lengthens the wait: 15,000 us gives 66 per second,
    // about 15,152 us.
    sysAuxClkRateSet(1000000 / interval);
    sysAuxClkEnable();
    sysEventNextIndex = bucket;
    int32_t fire = nowUsecs + interval;
    sysEventNextSecs = nowSecs + fire / 1000000;
    sysEventNextUsecs = fire % 1000000;
    return 0;
}

int sysEventAdd(SYS_EVENT* event) {
    if (event->usecsInFuture < 500) {
        logMsg("Timer routine rescheduled too soon %08X %d\n", reinterpret_cast<long>(event->routine),
               event->usecsInFuture, 0, 0, 0, 0);
        return -1;
    }
    // Held to the end, so the interrupt cannot walk the wheel between linking the event and
    // setting the clock.
    CpuLock lock;
    int32_t nowSecs, nowUsecs;
    sysEventGetTime(&nowSecs, &nowUsecs);
    // Adding 50 rounds to the nearest 100 us. At 345,678 us a delay of 30,000 gives f = 375,728,
    // grid = 375,700 and timesToSkip = 30,072 / 20,000 = 1. If f reaches 1,000,000, whole carries
    // into the seconds.
    int32_t f = event->usecsInFuture + nowUsecs + 50;
    int32_t whole = f / 1000000;
    int32_t grid = f / SYS_EVENT_BUCKET_US * SYS_EVENT_BUCKET_US;
    event->schedSecs = nowSecs + whole;
    event->schedUsecs = grid - whole * 1000000;
    event->timesToSkip = (grid - nowUsecs + 50) / SYS_EVENT_WHEEL_US;
    push(event);
    if (sysEventNextIndex < 0) {
        // With the clock idle and the event a revolution or more away, wakeUp is set about 1 ms
        // ahead. When it fires, sysEventInt drops it and its scan programs the clock for the far
        // event.
        if (event->timesToSkip != 0 && !wakeUpLinked) {
            int32_t w = (nowUsecs + 1050) / SYS_EVENT_BUCKET_US * SYS_EVENT_BUCKET_US;
            wakeUp = SYS_EVENT{};
            wakeUp.schedSecs = nowSecs + w / 1000000;
            wakeUp.schedUsecs = w % 1000000;
            int b = ((nowUsecs % SYS_EVENT_WHEEL_US) / SYS_EVENT_BUCKET_US + 10) % SYS_EVENT_BUCKETS;
            wakeUp.next = sysEventList[b];
            sysEventList[b] = &wakeUp;
            wakeUpLinked = true;
            sysEventSetTimer(wakeUp.schedSecs, wakeUp.schedUsecs, b, 0);
        } else {
            sysEventSetTimer(event->schedSecs, event->schedUsecs, bucketOf(event->schedUsecs), 0);
        }
    } else if (event->timesToSkip == 0 &&
               (event->schedSecs < sysEventNextSecs ||
                (event->schedSecs == sysEventNextSecs && event->schedUsecs < sysEventNextUsecs))) {
        // An event with revolutions to skip does not get here, because the clock is never set more
        // than one revolution ahead; the scan in sysEventInt picks it up later.
        sysAuxClkDisable();
        sysEventSetTimer(event->schedSecs, event->schedUsecs, bucketOf(event->schedUsecs), 0);
    }
    return 0;
}

void sysEventWalkList(SYS_EVENT** heads, int bucket) {
    // The chain is detached first, so events filed back into this bucket are not visited again in
    // this walk.
    SYS_EVENT* e = heads[bucket];
    heads[bucket] = nullptr;
    int32_t nowSecs, nowUsecs;
    sysEventGetTime(&nowSecs, &nowUsecs);
    while (e != nullptr) {
        SYS_EVENT* next = e->next;
        if (e->timesToSkip != 0) {
            // Worked out afresh from the clock rather than counted down, so extra or missed visits
            // do not upset the count. In bucket 157, an event due at 375,700 us and visited at
            // 355,710 leaves 375,700 - 15,700 - 340,000 = 20,000, one more revolution; at 375,710
            // it leaves 0 and runs.
            int64_t remaining = static_cast<int64_t>(e->schedSecs - nowSecs) * 1000000 + e->schedUsecs -
                                SYS_EVENT_BUCKET_US * bucket - nowUsecs / SYS_EVENT_WHEEL_US * SYS_EVENT_WHEEL_US;
            e->timesToSkip = remaining < 0 ? 0 : static_cast<int32_t>(remaining / SYS_EVENT_WHEEL_US);
        }
        if (e->timesToSkip > 0) {
            e->next = heads[bucket];
            heads[bucket] = e;
        } else if (e->routine == nullptr) {
            if (e == &wakeUp) wakeUpLinked = false;
        } else {
            int32_t result = e->routine(e->args[0], e->args[1], e->args[2], e->args[3]);
            if (result >= 500) {
                // Due at 990,000 us with a result of 20,000, u is 1,010,000: one second carries,
                // schedUsecs becomes 10,000 and the event returns to bucket 100 with one
                // revolution to skip.
                int32_t u = (result + e->schedUsecs + 50) / SYS_EVENT_BUCKET_US * SYS_EVENT_BUCKET_US;
                e->schedSecs += u / 1000000;
                e->timesToSkip = (u - e->schedUsecs + 50) / SYS_EVENT_WHEEL_US;
                e->schedUsecs = u % 1000000;
                e->usecsInFuture = result;
                int b = bucketOf(e->schedUsecs);
                e->next = heads[b];
                heads[b] = e;
            }
        }
        e = next;
    }
}

void sysEventInt(long) {
    if (sysEventNextIndex < 0) {
        sysAuxClkDisable();
        return;
    }
    int bucket = sysEventNextIndex;
    sysEventWalkList(sysEventList, bucket);
    sysEventNextIndex = -1;
    // The last step comes back to the starting bucket, which may hold events due exactly a
    // revolution later.
    for (int i = 1; i <= SYS_EVENT_BUCKETS; ++i) {
        int b = (bucket + i) % SYS_EVENT_BUCKETS;
        SYS_EVENT* first = sysEventList[b];
        if (first == nullptr) continue;
        // A result of 1 means the head is due already, so the bucket is walked at once instead of
        // waiting for an interrupt.
        if (sysEventSetTimer(first->schedSecs, first->schedUsecs, b, 1) == 0) return;
        sysEventWalkList(sysEventList, b);
    }
    // No bucket took the clock, so it stops; the next sysEventAdd starts it again.
    sysAuxClkDisable();
}

int sysEventListDump() {
    for (int b = 0; b < SYS_EVENT_BUCKETS; ++b) {
        if (sysEventList[b] == nullptr) continue;
        printf("List %d:\n", b);
        for (SYS_EVENT* e = sysEventList[b]; e != nullptr; e = e->next) {
            printf("Times To Skip: %d Routine %08x Args %d %d %d %d\n", e->timesToSkip,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->routine)), e->args[0], e->args[1],
                   e->args[2], e->args[3]);
            printf("Usecs in Future: %d Sched Time %d.%d\n", e->usecsInFuture, e->schedSecs, e->schedUsecs);
        }
    }
    return 0;
}
