// The core library's time base: the board's 64-bit system timer, 10,000,000 counts per
// second (0.1 us steps), handed out as seconds and microseconds, milliseconds, doubles
// in seconds or raw counts; the kernel tick (1 ms); sleeps; interlocked operations,
// memory statistics and the subtractive random generator. The clock calls may be made
// from any task or interrupt handler. The decoding engines import JovGetClock by name.
#pragma once

#include <cstdint>

struct INT_TIME_UNIT {
    uint32_t seconds;
    uint32_t useconds;   // 0..999,999
};

// A count of 0.1 us steps.
struct RAW_TIME_UNIT {
    uint32_t low;
    uint32_t high;
};

constexpr uint64_t kJovTimerFreq = 10000000;

class JovTimer {
public:
    virtual ~JovTimer() = default;
    uint8_t hires = 1;
    double timefreq = 10000000.0;
    double timefreq64 = 10000000.0;
    uint64_t freq = kJovTimerFreq;
    int32_t clk_rate = 1000;
    int32_t half_clk_period = 0;   // ms, 500 / clk_rate
};
extern JovTimer jovTime;

// The conversion every INT_TIME_UNIT read makes from a 10 MHz count.
inline INT_TIME_UNIT JovCountToTime(uint64_t count) {
    return INT_TIME_UNIT{static_cast<uint32_t>(count / kJovTimerFreq),
                         static_cast<uint32_t>((count % kJovTimerFreq) * 1000000 / kJovTimerFreq)};
}

void JovGetClock(INT_TIME_UNIT& out);
void JovGetClock(INT_TIME_UNIT* out);
void JovGetClock(RAW_TIME_UNIT& out);
void JovGetClock(double& seconds);
void JovGetClock(double* seconds);
void JovGetClockRawFreq(RAW_TIME_UNIT& out);
extern "C" void JovGetClockWrapper(INT_TIME_UNIT* out);

// now - start, borrowing a second for the microseconds when needed.
void JovElapsedTime(INT_TIME_UNIT& out, const INT_TIME_UNIT& start);
extern "C" INT_TIME_UNIT* JovElapsedTimeWrapper(INT_TIME_UNIT* out, const INT_TIME_UNIT* start);
uint64_t JovElapsedTime(const RAW_TIME_UNIT& start);
double JovElapsedTime(const double& startSeconds);
double JovElapsedTime(const double* startSeconds);

// second - first, with borrow; neither input changes.
void JovTimeDiff(INT_TIME_UNIT& out, const INT_TIME_UNIT& first, const INT_TIME_UNIT& second);
uint64_t JovTimeDiff(const RAW_TIME_UNIT& first, const RAW_TIME_UNIT& second);
double JovTimeDiff(double first, double second);   // (second - first) / 1000

// a + b; microseconds above 999,999 carry a second.
void JovAddTime(INT_TIME_UNIT& out, const INT_TIME_UNIT& a, const INT_TIME_UNIT& b);
extern "C" INT_TIME_UNIT* JovAddTimeWrapper(INT_TIME_UNIT* out, const INT_TIME_UNIT* a,
                                            const INT_TIME_UNIT* b);

// seconds x 1000 + (microseconds + 500) / 1000.
uint32_t ConvertToMsec(const INT_TIME_UNIT& t);
double ConvertToMsecf(const INT_TIME_UNIT& t);

// Now in milliseconds, 32-bit, wrapping.
uint32_t JovTick();
// JovTick() - start, exact across the wrap.
uint32_t JovElapsedSince(uint32_t startMs);

int32_t jovTimerClkRate();
int32_t jovTimerHalfClkPeriod();
void jovTimerInit();
void jovTimerShowStruct();
extern int32_t g_JovTimerShowStruct;

// Nothing below 1 ms; else ms + 1 ticks at 1,000 ticks per second.
void JovMSecSleep(int32_t ms);
void TimeCriticalSleep(int32_t ms, int32_t flag);

// Busy-waits 0..20,000 us and returns 1; other values return 0 at once.
int JovBusyWaitUsec(int32_t us);

// The kernel tick count (1 ms per tick).
uint32_t GetClockTick();
// Ticks from start to end, exact modulo 2^32 (the tick counter wraps).
uint32_t GetTime(uint32_t start, uint32_t end);

// Interlocked operations: atomic against tasks and interrupt handlers.
int32_t InterlockedIncrement(volatile int32_t* p);
int32_t InterlockedDecrement(volatile int32_t* p);
int32_t InterlockedExchange(volatile int32_t* p, int32_t value);
void* InterlockedCompareExchange(void* volatile* p, void* value, void* expected);

// Statistics of the system memory partition; 0 at interrupt level.
uint32_t memAvail();
uint32_t memContig();
uint32_t memFrags();
uint32_t memUsedVirtual();

// The calling task's stack high-water mark and current use, in bytes.
uint32_t stackHigh();
uint32_t stackCurrent();

// Shell tests of the clock: ReadTimeTest prints the time 11 times 100 ticks apart;
// JovTimerTest prints it every myDelay ticks while clkLoop is set and stops with an
// error line when time goes backwards.
extern int32_t clkLoop;
extern int32_t myDelay;
int ReadTimeTest();
int JovTimerTest();

// The subtractive generator (Knuth, modulus 1,000,000,000): 0..999,999,999. A negative
// seed, or the first call, re-initialises it from the seed.
int32_t visrand(int32_t seed);

class PrivateRandom {
public:
    int32_t visrand(int32_t seed);

private:
    int32_t ma_[56] = {};
    int inext_ = 0;
    int inextp_ = 0;
    int32_t seed_ = 0;
    bool init_ = false;
};

// Records a name and the time it was made.
class TimeInside {
public:
    explicit TimeInside(const char* name);
    char name[256];
    double start;
};
