// The digital IO's time base and its microsecond event scheduler.
//
// Time: the system tick count combined with a timestamp counter that counts within the
// current tick, as (seconds, microseconds) since start. Readable from tasks and
// interrupts.
//
// Scheduler: a timing wheel of 200 buckets of 100 us (one revolution is 20 ms) driven by
// the auxiliary clock ("G4 Clock", the core's global-timer comparator here), which is
// reprogrammed so that its next interrupt falls on the next due bucket. Events further
// away than a revolution wait whole revolutions by their skip count. A routine runs at
// interrupt level and returns the delay in us until its next run (0 stops it; below
// 500 drops it), rescheduled from its own due time so periodic routines do not drift.
// The caller owns each SYS_EVENT; it stays linked into the wheel while scheduled.
#pragma once

#include <cstdint>

typedef int32_t (*SYS_EVENT_ROUTINE)(int32_t a, int32_t b, int32_t c, int32_t d);

struct SYS_EVENT {
    SYS_EVENT* next;
    SYS_EVENT_ROUTINE routine;
    int32_t args[4];
    int32_t timesToSkip;     // whole revolutions still to wait
    int32_t usecsInFuture;   // requested delay of the next run, >= 500
    int32_t schedSecs;
    int32_t schedUsecs;      // a multiple of 100
};

constexpr int SYS_EVENT_BUCKETS = 200;
constexpr int32_t SYS_EVENT_BUCKET_US = 100;
constexpr int32_t SYS_EVENT_WHEEL_US = 20000;

extern int32_t cpuTicksPerUsec;
extern SYS_EVENT* sysEventList[SYS_EVENT_BUCKETS];
extern int sysEventNextIndex;   // bucket the clock is programmed for, -1 none
extern int32_t sysEventNextSecs, sysEventNextUsecs;

// Empties the wheel and connects sysEventInt to the auxiliary clock. 0, or the
// connection error ("Error connecting to G4 Clock\n").
int sysEventInit();
// 0, or -1 when usecsInFuture is below 500 ("Timer routine rescheduled too soon %08X %d\n").
int sysEventAdd(SYS_EVENT* event);
void sysEventInt(long unused);
void sysEventWalkList(SYS_EVENT** heads, int bucket);
// 0, or 1 when the time is already due and testDue is set.
int sysEventSetTimer(int32_t secs, int32_t usecs, int bucket, int testDue);
void sysEventGetTime(int32_t* secs, int32_t* usecs);
void sysEventGetTimeRaw(uint32_t* ticks, uint32_t* timestamp);
void sysEventCalcTimeFromRaw(uint32_t ticks, uint32_t timestamp, int32_t* secs, int32_t* usecs);
int sysEventListDump();

// The auxiliary clock ("G4 Clock"): a periodic interrupt at `rate` per second.
int sysAuxClkConnect(void (*routine)(long), long argument);   // 0
int sysAuxClkRateSet(int ticksPerSecond);                     // 0, or -1 outside 1..1,000,000
int sysAuxClkRateGet();
void sysAuxClkEnable();
void sysAuxClkDisable();
// The timestamp counter: counts since the last tick, and its frequency.
uint32_t sysTimestamp();
uint32_t sysTimestampFreq();
