/*
 * Reads the 64-bit system timer in 0.1 us steps and offers it as seconds with microseconds, as a
 * raw count split into two words, or as seconds in a double. Differences, sums, millisecond ticks
 * and elapsed times build on these forms, and the JovGetClock readings refresh the shared jovTime
 * first. Sleeps go through the kernel tick, while short waits spin on the timer itself. The rest
 * is independent of the clock: interlocked operations under a lock, memory and stack queries, and
 * a subtractive random generator with one global and one per-object state.
 */
#include "runtime/clock.h"

#include <intLib.h>
#include <memPartLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <vxWorks.h>

#include <cstdio>
#include <cstring>

#include "vx/kernel.h"

JovTimer jovTime;
int32_t g_JovTimerShowStruct = 0;
// JovTimerTest runs while this is nonzero and clears it on an error, so it must be set again
// before another run.
int32_t clkLoop = 1;
int32_t myDelay = 100;

namespace {

// The board's 64-bit system timer in 0.1 us steps.
uint64_t readSystemTimer() { return vxClockNs() / 100; }

void refreshTimer() {
    jovTime.hires = 1;
    jovTime.timefreq = static_cast<double>(kJovTimerFreq);
    jovTime.timefreq64 = static_cast<double>(kJovTimerFreq);
    jovTime.freq = kJovTimerFreq;
    int rate = sysClkRateGet();
    // The fallback of 1000 keeps the division below from dividing by zero.
    jovTime.clk_rate = rate > 0 ? rate : 1000;
    // Half a tick in whole milliseconds: 8 at 60 ticks per second, and 0 at 1000.
    jovTime.half_clk_period = 500 / jovTime.clk_rate;
}

// Gives second minus first, borrowing a second when the microseconds would go negative: from
// 1.900000 to 3.100000 is 1.200000. Both microsecond parts must be below 1000000.
INT_TIME_UNIT subtract(const INT_TIME_UNIT& first, const INT_TIME_UNIT& second) {
    INT_TIME_UNIT r;
    if (second.useconds >= first.useconds) {
        r.seconds = second.seconds - first.seconds;
        r.useconds = second.useconds - first.useconds;
    } else {
        r.seconds = second.seconds - 1 - first.seconds;
        r.useconds = second.useconds + 1000000 - first.useconds;
    }
    return r;
}

// The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t rawToCount(const RAW_TIME_UNIT& r) { return (static_cast<uint64_t>(r.high) << 32) | r.low; }

RAW_TIME_UNIT countToRaw(uint64_t c) {
    return RAW_TIME_UNIT{static_cast<uint32_t>(c), static_cast<uint32_t>(c >> 32)};
}

// Interrupt lock plus, in task context, the scheduler lock.
struct Atomic {
    // An interrupt handler has no task to hold, so it takes only the interrupt lock. Release runs
    // in reverse order: interrupts return while the scheduler is still held, and a task switch
    // waits for taskUnlock.
    Atomic() : task(!intContext()) {
        if (task) taskLock();
        key = intLock();
    }
    ~Atomic() {
        intUnlock(key);
        if (task) taskUnlock();
    }
    bool task;
    int key;
};

}  // namespace

void JovGetClock(INT_TIME_UNIT& out) {
    refreshTimer();
    out = JovCountToTime(readSystemTimer());
}

void JovGetClock(INT_TIME_UNIT* out) {
    if (out) JovGetClock(*out);
}

void JovGetClock(RAW_TIME_UNIT& out) {
    refreshTimer();
    out = countToRaw(readSystemTimer());
}

void JovGetClock(double& seconds) {
    refreshTimer();
    seconds = static_cast<double>(readSystemTimer()) / jovTime.timefreq;
}

void JovGetClock(double* seconds) {
    if (seconds) JovGetClock(*seconds);
}

// Gives the raw counts per second, the divisor that turns a raw difference into seconds.
void JovGetClockRawFreq(RAW_TIME_UNIT& out) {
    refreshTimer();
    out = countToRaw(jovTime.freq);
}

extern "C" void JovGetClockWrapper(INT_TIME_UNIT* out) { JovGetClock(out); }

void JovElapsedTime(INT_TIME_UNIT& out, const INT_TIME_UNIT& start) {
    INT_TIME_UNIT now;
    JovGetClock(now);
    out = subtract(start, now);
}

extern "C" INT_TIME_UNIT* JovElapsedTimeWrapper(INT_TIME_UNIT* out, const INT_TIME_UNIT* start) {
    if (out && start) JovElapsedTime(*out, *start);
    return out;
}

uint64_t JovElapsedTime(const RAW_TIME_UNIT& start) {
    RAW_TIME_UNIT now;
    JovGetClock(now);
    // The result is in 0.1 us counts, so 25000 means 2.5 ms.
    return rawToCount(now) - rawToCount(start);
}

double JovElapsedTime(const double& startSeconds) {
    double now;
    JovGetClock(now);
    return now - startSeconds;
}

double JovElapsedTime(const double* startSeconds) { return startSeconds ? JovElapsedTime(*startSeconds) : 0.0; }

void JovTimeDiff(INT_TIME_UNIT& out, const INT_TIME_UNIT& first, const INT_TIME_UNIT& second) {
    refreshTimer();
    out = subtract(first, second);
}

uint64_t JovTimeDiff(const RAW_TIME_UNIT& first, const RAW_TIME_UNIT& second) {
    refreshTimer();
    return rawToCount(second) - rawToCount(first);
}

double JovTimeDiff(double first, double second) {
    refreshTimer();
    // Unlike JovElapsedTime on doubles, this divides the difference by 1000: 500 and 2500 give 2.
    return (second - first) / 1000;
}

void JovAddTime(INT_TIME_UNIT& out, const INT_TIME_UNIT& a, const INT_TIME_UNIT& b) {
    refreshTimer();
    // The sums are built in locals, so out may be the same object as a or b. One carry is enough
    // while both microsecond parts are below 1000000: 1.700000 plus 2.600000 gives 4.300000.
    uint32_t us = a.useconds + b.useconds;
    uint32_t s = a.seconds + b.seconds;
    if (us > 999999) {
        us -= 1000000;
        ++s;
    }
    out.seconds = s;
    out.useconds = us;
}

extern "C" INT_TIME_UNIT* JovAddTimeWrapper(INT_TIME_UNIT* out, const INT_TIME_UNIT* a, const INT_TIME_UNIT* b) {
    if (out && a && b) JovAddTime(*out, *a, *b);
    return out;
}

// Rounds to the nearest millisecond, where JovTick cuts off: 1.999500 gives 2000 here and 1999
// there.
uint32_t ConvertToMsec(const INT_TIME_UNIT& t) { return t.seconds * 1000 + (t.useconds + 500) / 1000; }

double ConvertToMsecf(const INT_TIME_UNIT& t) { return t.useconds / 1000.0 + t.seconds * 1000.0; }

uint32_t JovTick() {
    INT_TIME_UNIT now;
    JovGetClock(now);
    return now.seconds * 1000 + now.useconds / 1000;
}

// The tick wraps after 2^32 ms, about 49.7 days, and the unsigned subtraction still gives the
// right span across one wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
uint32_t JovElapsedSince(uint32_t startMs) { return JovTick() - startMs; }

int32_t jovTimerClkRate() {
    refreshTimer();
    return jovTime.clk_rate;
}

int32_t jovTimerHalfClkPeriod() {
    refreshTimer();
    return jovTime.half_clk_period;
}

void jovTimerInit() {
    refreshTimer();
    if (g_JovTimerShowStruct) jovTimerShowStruct();
}

void jovTimerShowStruct() {
    INT_TIME_UNIT now;
    JovGetClock(now);
    printf("jovTimerShowStruct:: hires: %d\n", jovTime.hires);
    printf("                  timefreq: %f\n", jovTime.timefreq);
    printf("                timefreq64: %f\n", jovTime.timefreq64);
    printf("                  clk_rate: %ld\n", static_cast<long>(jovTime.clk_rate));
    printf("           half_clk_period: %ld\n", static_cast<long>(jovTime.half_clk_period));
    printf("                   seconds: %ld\n", static_cast<long>(now.seconds));
    printf("                  useconds: %ld\n", static_cast<long>(now.useconds));
}

void JovMSecSleep(int32_t ms) {
    if (ms < 1) return;
    refreshTimer();
    // Adds half a tick for rounding and one whole tick because the current one is already partly
    // over. At 60 ticks per second, 100 ms gives 60 * 108 / 1000 = 6, plus 1, so 7 ticks. The
    // 64-bit product keeps long sleeps from overflowing.
    int64_t ticks = static_cast<int64_t>(jovTime.clk_rate) * (ms + jovTime.half_clk_period) / 1000 + 1;
    taskDelay(static_cast<int>(ticks));
}

void TimeCriticalSleep(int32_t ms, int32_t) { JovMSecSleep(ms); }

int JovBusyWaitUsec(int32_t us) {
    // Outside 0 to 20000 us it returns 0 at once without waiting; the limit bounds how long the
    // caller can hold the CPU by spinning.
    if (us < 0 || us > 20000) return 0;
    // The platform's microsecond delay: a busy wait on the system timer.
    const uint64_t end = readSystemTimer() + static_cast<uint64_t>(us) * 10;
    while (readSystemTimer() < end) {
    }
    return 1;
}

uint32_t GetClockTick() { return static_cast<uint32_t>(tickGet()); }

uint32_t GetTime(uint32_t start, uint32_t end) { return end - start; }

// Returns the new value, as the decrement does; the two exchange functions return the old one.
int32_t InterlockedIncrement(volatile int32_t* p) {
    Atomic a;
    int32_t v = *p + 1;
    *p = v;
    return v;
}

int32_t InterlockedDecrement(volatile int32_t* p) {
    Atomic a;
    int32_t v = *p - 1;
    *p = v;
    return v;
}

int32_t InterlockedExchange(volatile int32_t* p, int32_t value) {
    Atomic a;
    int32_t old = *p;
    *p = value;
    return old;
}

void* InterlockedCompareExchange(void* volatile* p, void* value, void* expected) {
    Atomic a;
    void* old = *p;
    // The store happens only on a match, so the caller knows it succeeded when the returned value
    // equals expected.
    if (old == expected) *p = value;
    return old;
}

namespace {
bool partStats(MEM_PART_STATS& st) {
    // No query is made at interrupt level. The callers then return 0, as they do for a failed
    // query, so 0 need not mean that no memory is free.
    if (intContext()) return false;
    memset(&st, 0, sizeof st);
    return memPartInfoGet(memSysPartId, &st) == OK;
}
}  // namespace

uint32_t memAvail() {
    MEM_PART_STATS st;
    return partStats(st) ? static_cast<uint32_t>(st.numBytesFree) : 0;
}

// The largest free block limits a single allocation, and it can be far smaller than memAvail when
// free memory is split up.
uint32_t memContig() {
    MEM_PART_STATS st;
    return partStats(st) ? static_cast<uint32_t>(st.maxBlockSizeFree) : 0;
}

uint32_t memFrags() {
    MEM_PART_STATS st;
    return partStats(st) ? static_cast<uint32_t>(st.numBlocksFree) : 0;
}

uint32_t memUsedVirtual() {
    MEM_PART_STATS st;
    return partStats(st) ? static_cast<uint32_t>(st.numBytesAlloc) : 0;
}

// The most stack the calling task has used so far, whereas stackCurrent gives its use at this
// moment; both return 0 at interrupt level or when the query fails.
uint32_t stackHigh() {
    TASK_DESC d{};
    if (intContext() || taskInfoGet(taskIdSelf(), &d) != OK) return 0;
    return static_cast<uint32_t>(d.td_stackHigh);
}

uint32_t stackCurrent() {
    TASK_DESC d{};
    if (intContext() || taskInfoGet(taskIdSelf(), &d) != OK) return 0;
    return static_cast<uint32_t>(d.td_stackCurrent);
}

int ReadTimeTest() {
    INT_TIME_UNIT start, now, delta;
    JovGetClock(start);
    printf("Time Start = %ld.%06ld\n\r", static_cast<long>(start.seconds), static_cast<long>(start.useconds));
    for (int i = 0; i < 11; ++i) {
        taskDelay(100);
        JovGetClock(now);
        // Each delta is measured from the first reading, so the printed values grow instead of
        // repeating one interval.
        JovTimeDiff(delta, start, now);
        printf("Time NOW = %ld.%06ld\n\r", static_cast<long>(now.seconds), static_cast<long>(now.useconds));
        printf("Time Delta = %ld.%06ld\n\r", static_cast<long>(delta.seconds), static_cast<long>(delta.useconds));
    }
    return 0;
}

int JovTimerTest() {
    INT_TIME_UNIT start, now, prev{0, 0}, el;
    JovGetClock(start);
    printf("Start time = %ld.%06ld\n\r", static_cast<long>(start.seconds), static_cast<long>(start.useconds));
    while (clkLoop) {
        JovElapsedTime(el, start);
        JovGetClock(now);
        // Time since a fixed start must not shrink; if it does, the test prints both values and
        // ends.
        if (el.seconds < prev.seconds || (el.seconds == prev.seconds && el.useconds < prev.useconds)) {
            printf("\r\nERROR! prev = %lu.%06lu, now = %lu.%06lu\n\r", static_cast<unsigned long>(prev.seconds),
                   static_cast<unsigned long>(prev.useconds), static_cast<unsigned long>(el.seconds),
                   static_cast<unsigned long>(el.useconds));
            clkLoop = 0;
            break;
        }
        prev = el;
        // The kernel's count of clock interrupts.
        printf("System Time = %lu.%06lu,   %llu\r", static_cast<unsigned long>(now.seconds),
               static_cast<unsigned long>(now.useconds), static_cast<unsigned long long>(tick64Get()));
        fflush(stdout);
        // A delay of 0 or less becomes one tick, so that lower-priority tasks still get to run.
        taskDelay(myDelay > 0 ? myDelay : 1);
    }
    return 0;
}

namespace {

constexpr int32_t MBIG = 1000000000;
constexpr int32_t MSEED = 161803398;

// References to one generator's state, so that visrand and PrivateRandom share the algorithm but
// keep separate sequences.
struct RandState {
    int32_t* ma;   // 56 entries, 1-based
    int& inext;
    int& inextp;
    bool& init;
};

// A negative seed, or the first call with whatever seed, refills the table from the seed's
// absolute value; later calls with a seed of 0 or more ignore it and draw the next number. Results
// lie between 0 and MBIG - 1.
int32_t ran3(RandState s, int32_t seed) {
    if (seed < 0 || !s.init) {
        int32_t mj = MSEED - (seed < 0 ? -seed : seed);
        mj %= MBIG;
        if (mj < 0) mj += MBIG;
        s.ma[55] = mj;
        int32_t mk = 1;
        for (int i = 1; i <= 54; ++i) {
            // 21 and 55 have no common factor, so the steps 21, 42, 8 and so on reach each slot
            // from 1 to 54 once; slot 55 was set above and slot 0 stays unused.
            int ii = (21 * i) % 55;
            s.ma[ii] = mk;
            mk = mj - mk;
            if (mk < 0) mk += MBIG;
            mj = s.ma[ii];
        }
        // Four passes mix the table, so that nearby seeds do not start with similar numbers. Entry
        // 1 is reduced by entry 32, and entry 25 by entry 1.
        for (int k = 1; k <= 4; ++k)
            for (int i = 1; i <= 55; ++i) {
                s.ma[i] -= s.ma[1 + (i + 30) % 55];
                if (s.ma[i] < 0) s.ma[i] += MBIG;
            }
        // The first draw therefore takes entry 1 minus entry 32. Both indexes advance together and
        // wrap from 55 to 1, which keeps their spacing; changing either start changes the
        // sequence.
        s.inext = 0;
        s.inextp = 31;
        s.init = true;
    }
    if (++s.inext == 56) s.inext = 1;
    if (++s.inextp == 56) s.inextp = 1;
    int32_t mj = s.ma[s.inext] - s.ma[s.inextp];
    if (mj < 0) mj += MBIG;
    // The result replaces the entry just used and so feeds later draws.
    s.ma[s.inext] = mj;
    return mj;
}

int32_t g_ma[56];
int g_inext = 0;
int g_inextp = 0;
bool g_randInit = false;

}  // namespace

int32_t visrand(int32_t seed) { return ran3(RandState{g_ma, g_inext, g_inextp, g_randInit}, seed); }

int32_t PrivateRandom::visrand(int32_t seed) {
    // seed_ only records the latest argument; the sequence itself continues from ma_ and the two
    // indexes.
    seed_ = seed;
    return ran3(RandState{ma_, inext_, inextp_, init_}, seed);
}

TimeInside::TimeInside(const char* n) {
    // A null name becomes empty and a long one is cut to fit. The clock is read afterwards, so
    // this copying is not part of the measured time.
    snprintf(name, sizeof name, "%s", n ? n : "");
    JovGetClock(start);
}
