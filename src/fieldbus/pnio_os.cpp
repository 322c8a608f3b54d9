// The PROFINET stack's OS layer: threads are tasks, queues are message queues, mutexes
// and semaphores are semaphores, timers are watchdogs whose expiries the timer thread
// turns into callbacks on its own task.
#include "fieldbus/pnio_os.h"

#include <errnoLib.h>
#include <intLib.h>
#include <msgQLib.h>
#include <semLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <wdLib.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fieldbus/pnio_board.h"
#include "fieldbus/pnio_nvdata.h"
#include "runtime/process_task.h"

// Gives the PROFINET stack numbered threads, locks, semaphores, timers, memory blocks and log
// output on top of VxWorks. OsInit has to run first, because the entry points that call needInit
// stop the calling task until it has. A created thread calls OsWaitOnEnable and stays there until
// OsStartThread releases it through a message handshake; after that it lives on its own queue. A
// timer expiry travels the same way: TxTimerCallback posts the timer's number to the timer thread,
// and TaskOsTimer runs the callback there. Thread, timer and semaphore numbers are indexes into
// fixed tables in this file.
uint32_t PnioLogDest;
// Messages handled, indexed by thread number; in this file TaskOsTimer counts here.
uint32_t TaskCnt[OS_MAX_THREADS];
uint32_t CircBufEnabled;

namespace {

// Real depth of each queue. OsSendMessage already refuses at OS_QUEUE_FULL, while the direct
// msgQSend calls can use the full depth.
constexpr uint32_t kQueueMessages = 360;
constexpr size_t kStackSize = 0x6000;
constexpr uint32_t kMessageMarker = 0x5AC3E17Bu;   // extended messages carry it
// The start reply is recognised by the address of this array, not by its text, so both sides must
// use this one object.
const char kStartReply[] = "4321";

struct Message {
    uintptr_t word;     // the message: a pointer or a number
    uintptr_t spare;
};

// Two-word message on the heap. The queue carries its address, and whoever reads it with
// OsReadMessageBlockedX frees it.
struct ExtMessage {
    uintptr_t first, second;
    uint32_t marker;
};

// Thread numbers are indexes into gThreads. Entry 0 is never handed out, because 0 means "no
// thread" in return values and in the start handshake.
struct Thread {
    uint32_t inUse;
    volatile uint32_t startState;   // 0, 1 start requested, 2 running
    uint32_t stackSize;
    MSG_Q_ID queue;
    TASK_ID task;
    char name[32];
};

// The factor is fixed by OsAllocTimer; the time, period and user value are set anew by each
// OsStartTimer. The period is in system ticks.
struct Timer {
    uint32_t allocated;
    uint32_t running;
    WDOG_ID wd;
    void (*callback)(uint16_t, uint32_t);
    uint32_t userValue;
    uint32_t factor;
    uint32_t type;
    uint32_t time;
    uint32_t period;
};

// A ring of values with its statistics. count is the total number of stores and is not capped at
// the ring size; startTick is 0 while no measurement has been started.
struct CircBuf {
    uint32_t writeIndex, count, max, min, startTick;
    uint32_t values[OS_CIRCBUF_ENTRIES];
};

Thread gThreads[OS_MAX_THREADS];
SEM_ID gMutex[OS_MAX_MUTEX];
SEM_ID gSemB[OS_MAX_SEMB];
uint32_t gSemBAllocated[OS_MAX_SEMB];
Timer gTimers[OS_MAX_TIMERS];
CircBuf gCircBuf[OS_MAX_CIRCBUF];
uint32_t gInitialised;
int gIntKey;
char gFormat[512];
uint32_t gTimerThread;

// Never returns. The loop suspends the task again if somebody resumes it, so code after a failed
// check is not reached.
[[noreturn]] void osAssert() {
    PNIO_TrcPrintf("OS_ASSERT\n");
    for (;;) taskSuspend(0);
}

void needInit() {
    if (!gInitialised) osAssert();
}

bool validThread(uint32_t id) { return id >= 1 && id < OS_MAX_THREADS && gThreads[id].inUse; }

// Maps a task to its thread number, or 0 if the task is not in the table, as for a task created
// outside this layer or one whose creator has not stored its handle yet.
uint32_t threadOf(TASK_ID task) {
    for (uint32_t id = 1; id < OS_MAX_THREADS; ++id)
        if (gThreads[id].inUse && gThreads[id].task == task) return id;
    return 0;
}

// A thread entry with its queue; the task is filled in by the caller.
uint32_t newEntry(const char* name, uint32_t stackSize) {
    for (uint32_t id = 1; id < OS_MAX_THREADS; ++id) {
        if (gThreads[id].inUse) continue;
        Thread& t = gThreads[id];
        // Clears what an earlier user of the entry left behind, above all startState, which would
        // otherwise upset the start handshake.
        std::memset(&t, 0, sizeof t);
        t.queue = msgQCreate(kQueueMessages, sizeof(Message), MSG_Q_PRIORITY);
        if (!t.queue) PNIO_TrcPrintf("Error OsCreateMsgQueue2: can't create message Q\n");
        t.inUse = 1;
        t.stackSize = stackSize;
        // Names longer than 31 characters are cut here, so OsGetThreadIdByName cannot find them by
        // their full name.
        std::snprintf(t.name, sizeof t.name, "%s", name ? name : "");
        return id;
    }
    return 0;
}

// Runs as the watchdog handler, where blocking is not allowed. It therefore just re-arms the timer
// and posts its number; the user callback runs later in TaskOsTimer.
void TxTimerCallback(_Vx_usr_arg_t arg) {
    uint32_t id = static_cast<uint32_t>(arg);
    if (id >= OS_MAX_TIMERS) {
        PNIO_TrcPrintf("Error Maxnum of Timers reached\n");
        return;
    }
    Timer& t = gTimers[id];
    if (!t.allocated || !t.running) return;   // stopped meanwhile
    // A one-shot is marked stopped as soon as it expires, so a later OsStopTimer returns 11 and
    // OsFreeTimer accepts it without a stop. A cyclic timer re-arms itself with the same period.
    if (t.type == OS_TIMER_ONESHOT) {
        t.running = 0;
    } else if (wdStart(t.wd, static_cast<int>(t.period), reinterpret_cast<FUNCPTR>(TxTimerCallback), arg) != OK) {
        PNIO_TrcPrintf("Error TxTimerCallback()\n");
        return;
    }
    if (validThread(gTimerThread)) {
        Message m{id, 0};
        // With NO_WAIT an expiry that meets a full queue is dropped; a cyclic timer has already
        // been re-armed and goes on.
        msgQSend(gThreads[gTimerThread].queue, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    }
}

// Runs the callbacks of all timers one after another, so a callback that blocks delays every other
// timer.
void TaskOsTimer() {
    OsWaitOnEnable();
    uint32_t self = OsGetThreadId();
    for (;;) {
        void* message = nullptr;
        if (OsReadMessageBlocked(&message, self) != 1) continue;
        ++TaskCnt[self];
        // The message is the timer number itself, not a pointer. Timer 0 arrives as a null pointer
        // and is valid, which is why the plain read is used and null is not rejected.
        uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(message));
        if (id >= OS_MAX_TIMERS) continue;
        // TxTimerCallback has already cleared running for an expired one-shot, so the check below
        // can ask for running only with cyclic timers.
        Timer& t = gTimers[id];
        // An expiry that was queued before the timer was stopped or freed is dropped.
        if (t.allocated && t.callback && (t.running || t.type == OS_TIMER_ONESHOT))
            t.callback(static_cast<uint16_t>(id), t.userValue);
    }
}

void vprint(bool flush, const char* format, va_list ap) {
    vprintf(format, ap);
    if (flush) fflush(stdout);
}

}  // namespace

// ---- initialisation --------------------------------------------------------------------------------

uint32_t OsInit() {
    // Output is off from here on, so messages sent through PNIO_TrcPrintf during start-up do not
    // appear unless the destination is set again.
    PnioLogDest = 0;
    gInitialised = 0;
    std::memset(TaskCnt, 0, sizeof TaskCnt);
    std::memset(gThreads, 0, sizeof gThreads);
    int priority = 0;
    taskPriorityGet(taskIdSelf(), &priority);
    // The calling task gets an entry of its own, so that it has a queue on which OsStartThread can
    // receive the start reply.
    uint32_t self = newEntry("", kStackSize);
    if (self) gThreads[self].task = taskIdSelf();
    for (uint32_t i = 0; i < OS_MAX_MUTEX; ++i) {
        // Priority inheritance (SEM_INVERSION_SAFE) is accepted by VxWorks only together with
        // priority queuing. These mutexes can be taken again by the task that holds them.
        gMutex[i] = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (!gMutex[i]) {
            PNIO_TrcPrintf("TX SVC return error = 0x%x\n", static_cast<unsigned>(i));
            return 0;
        }
    }
    for (uint32_t i = 0; i < OS_MAX_SEMB; ++i) {
        gSemB[i] = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        gSemBAllocated[i] = 0;
    }
    std::memset(gTimers, 0, sizeof gTimers);
    // Must come after the locks exist and before the next calls: OsCreateThread and OsStartThread
    // would suspend this task while the flag is 0.
    gInitialised = 1;
    std::srand(static_cast<unsigned>(tickGet()));
    if (OsCreateThread(TaskOsTimer, "Task_OS_Timer", 2, &gTimerThread) == 1) OsStartThread(gTimerThread);
    // Needs the locks and thread functions from above, since it starts a writer thread and its
    // data is guarded by an OS lock.
    Bsp_nv_data_init();
    BspLed_Open();
    return 1;
}

// ---- threads and messages -------------------------------------------------------------------------------

uint32_t OsCreateThread(void (*entry)(), const char* name, uint32_t priority, uint32_t* threadId) {
    needInit();
    uint32_t id = newEntry(name, kStackSize);
    if (!id) {
        printf("Error in OsStartTask()\n");
        osAssert();
    }
    TASK_ID t = taskSpawn(name, static_cast<int>(priority), VX_FP_TASK, kStackSize, reinterpret_cast<FUNCPTR>(entry),
                          0);
    if (t == TASK_ID_ERROR) {
        msgQDelete(gThreads[id].queue);
        gThreads[id].inUse = 0;
        return 0;
    }
    // The new task may already be running at this point. OsWaitOnEnable copes by polling until
    // this handle is in the table.
    gThreads[id].task = t;
    if (threadId) *threadId = id;
    return 1;
}

// Nothing to do, because newEntry has already made the queue along with the thread entry.
uint32_t OsCreateMsgQueue(uint32_t) { return 1; }

// Releases a created thread and returns once it runs. The starter's number is sent as the first
// message, and the thread answers with kStartReply. That number must be the first message in its
// queue, so nothing may be sent to a thread before it is started.
uint32_t OsStartThread(uint32_t id) {
    needInit();
    if (!validThread(id)) return 0;
    uint32_t self = intContext() ? 0 : threadOf(taskIdSelf());   // a starter outside the table waits without a reply
    // Set before the message is sent, because the thread checks for state 1 after reading it.
    gThreads[id].startState = 1;
    OsSendMessage(id, reinterpret_cast<void*>(static_cast<uintptr_t>(self)), 0);
    if (self) {
        // Messages for the starter that arrive meanwhile are kept for it.
        Message kept[16];
        int n = 0;
        for (;;) {
            Message m{};
            if (msgQReceive(gThreads[self].queue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER) < 0) break;
            if (reinterpret_cast<const char*>(m.word) == kStartReply) break;
            // Up to 16 foreign messages are held back; further ones are discarded. The kept ones
            // go to the end of the queue in their old order, behind anything that has arrived in
            // the meantime.
            if (n < 16) kept[n++] = m;
        }
        for (int i = 0; i < n; ++i)
            msgQSend(gThreads[self].queue, reinterpret_cast<char*>(&kept[i]), sizeof kept[i], NO_WAIT, MSG_PRI_NORMAL);
    }
    while (gThreads[id].startState != 2) taskDelay(2);
    return 1;
}

// The thread's half of the handshake, to be called once at the top of its entry function. It takes
// the first queued message as the starter's number, so a normal message must not arrive earlier.
uint32_t OsWaitOnEnable() {
    needInit();
    uint32_t self = 0;
    while ((self = threadOf(taskIdSelf())) == 0) taskDelay(2);   // the creator has not registered it yet
    void* starter = nullptr;
    OsReadMessageBlocked(&starter, self);
    while (gThreads[self].startState != 1) taskDelay(2);
    gThreads[self].startState = 2;
    uint32_t to = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(starter));
    // A starter number of 0 fails validThread and gets no reply; that starter polls startState
    // instead.
    if (validThread(to)) OsSendMessage(to, const_cast<char*>(kStartReply), 0);
    return 1;
}

uint32_t OsGetThreadId() {
    if (intContext()) return 0;
    uint32_t id = threadOf(taskIdSelf());
    if (!id) PNIO_TrcPrintf("invalid task not found\n");
    return id;
}

uint32_t OsSetThreadPrio(uint32_t id, uint32_t priority) {
    if (!validThread(id) || taskPrioritySet(gThreads[id].task, static_cast<int>(priority)) != OK) {
        PNIO_TrcPrintf("Error OsSetThreadPrio\n");
        return 0;
    }
    return 1;
}

// Queues the value of the pointer, not what it points to, so the data must live until the receiver
// is done with it. Never waits: a return of 0 means nothing was queued and the caller still owns
// the data. The third argument has no effect.
uint32_t OsSendMessage(uint32_t id, void* message, uint32_t) {
    if (!validThread(id) || !gThreads[id].queue) return 0;
    if (msgQNumMsgs(gThreads[id].queue) >= static_cast<int>(OS_QUEUE_FULL)) return 0;
    Message m{reinterpret_cast<uintptr_t>(message), 0};
    if (msgQSend(gThreads[id].queue, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        PNIO_TrcPrintf("Error No. %x h in OsSendMessage()", static_cast<unsigned>(errnoGet()));
        return 0;
    }
    return 1;
}

// Waits without a time limit. It does not check that the caller owns the queue, so passing another
// thread's number takes that thread's messages.
uint32_t OsReadMessageBlocked(void** message, uint32_t id) {
    if (id < 1 || id >= OS_MAX_THREADS || !gThreads[id].queue) {
        printf("Error in OsReadMessageBlocked: invalid Task Id()");
        return 0;
    }
    Message m{};
    if (msgQReceive(gThreads[id].queue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER) < 0) return 0;
    if (message) *message = reinterpret_cast<void*>(m.word);
    return 1;
}

// The receiver must use OsReadMessageBlockedX, which frees the block; a plain read would yield the
// block's address instead of the two words. If sending fails, the block is freed here.
uint32_t OsSendMessageX(uint32_t id, uintptr_t first, uintptr_t second, uint32_t priority) {
    ExtMessage* x = new ExtMessage{first, second, kMessageMarker};
    if (OsSendMessage(id, x, priority) == 1) return 1;
    delete x;
    return 0;
}

uint32_t OsReadMessageBlockedX(uintptr_t* first, uintptr_t* second, uint32_t id) {
    void* m = nullptr;
    if (OsReadMessageBlocked(&m, id) != 1) return 0;
    if (!m) {
        PNIO_TrcPrintf("NULL-pointer received\n");
        return 0;
    }
    ExtMessage* x = static_cast<ExtMessage*>(m);
    // Catches a plain message sent to a thread that expects extended ones; the task is suspended
    // rather than working with wrong words.
    if (x->marker != kMessageMarker) osAssert();
    if (first) *first = x->first;
    if (second) *second = x->second;
    delete x;
    return 1;
}

void OsPrintTaskProp() {
    for (uint32_t id = 1; id < OS_MAX_THREADS; ++id)
        if (gThreads[id].inUse && gThreads[id].task) printf("TaskID=%d,  Name=%s\n", static_cast<int>(id), gThreads[id].name);
}

void* OsGetThreadTask(uint32_t id) { return validThread(id) ? gThreads[id].task : nullptr; }

// Returns the lowest number with that name, or 0 for a null or unknown name. An empty name finds
// the task that ran OsInit, whose entry has no name.
uint32_t OsGetThreadIdByName(const char* name) {
    for (uint32_t id = 1; id < OS_MAX_THREADS && name; ++id)
        if (gThreads[id].inUse && std::strcmp(gThreads[id].name, name) == 0) return id;
    return 0;
}

uint32_t OsInitialised() { return gInitialised; }

// ---- locks --------------------------------------------------------------------------------------

void OsEnterX(uint32_t n) {
    if (intContext()) {
        PNIO_TrcPrintf("SVC call from INT context\n");
        return;
    }
    needInit();
    if (n >= OS_MAX_MUTEX || semTake(gMutex[n], WAIT_FOREVER) != OK) osAssert();
}

void OsExitX(uint32_t n) {
    if (intContext()) {
        PNIO_TrcPrintf("SVC call from INT context\n");
        return;
    }
    needInit();
    if (n >= OS_MAX_MUTEX || semGive(gMutex[n]) != OK) osAssert();
}

// Lock 0 is also the one OsAllocTimer takes while claiming a timer.
void OsEnter() { OsEnterX(0); }
void OsExit() { OsExitX(0); }

// Keeps other tasks from running but leaves interrupts on, so it does not protect data shared with
// a watchdog or interrupt handler.
void OsEnterShort() {
    if (!intContext()) taskLock();
}
void OsExitShort() {
    if (!intContext()) taskUnlock();
}
// The key is kept in one shared variable, so pairs of OsIntDisable and OsIntEnable must not be
// nested.
void OsIntDisable() { gIntKey = intLock(); }
void OsIntEnable() { intUnlock(gIntKey); }

// Returns the new value. The key is local, so this may be called with interrupts already locked.
uint32_t __InterlockedIncrement(uint32_t* counter) {
    int key = intLock();
    uint32_t v = ++*counter;
    intUnlock(key);
    return v;
}

uint32_t __InterlockedDecrement(uint32_t* counter) {
    int key = intLock();
    uint32_t v = --*counter;
    intUnlock(key);
    return v;
}

// Hands out the number of a semaphore that OsInit has created. Interrupts are locked during the
// search so that two callers cannot get the same one.
uint32_t OsAllocSemB(uint16_t* semId) {
    int key = intLock();
    for (uint16_t i = 0; i < OS_MAX_SEMB; ++i)
        if (!gSemBAllocated[i]) {
            gSemBAllocated[i] = 1;
            intUnlock(key);
            if (semId) *semId = i;
            return 1;
        }
    intUnlock(key);
    PNIO_TrcPrintf("no more binary semaphore ressources\n");
    return 0;
}

uint32_t OsTakeSemB(uint16_t id) {
    if (id >= OS_MAX_SEMB || semTake(gSemB[id], WAIT_FOREVER) != OK) {
        PNIO_TrcPrintf("error bin semaphore %d\n", id);
        return 0;
    }
    return 1;
}

uint32_t OsGiveSemB(uint16_t id) {
    if (id >= OS_MAX_SEMB || semGive(gSemB[id]) != OK) {
        PNIO_TrcPrintf("error bin semaphore %d\n", id);
        return 0;
    }
    return 1;
}

uint32_t OsFreeSemB(uint16_t id) {
    if (id >= OS_MAX_SEMB) {
        PNIO_TrcPrintf("Error OsFreeSemaph\n");
        return 0;
    }
    gSemBAllocated[id] = 0;
    return 1;
}

// ---- timers --------------------------------------------------------------------------------------

uint32_t OsAllocTimer(uint16_t* timerId, uint32_t type, uint32_t timeBase, void (*callback)(uint16_t, uint32_t)) {
    needInit();
    if (type != OS_TIMER_ONESHOT && type != OS_TIMER_CYCLIC) {
        PNIO_TrcPrintf("pcpnio_alloc_timer:!timer_typ\n");
        return OS_RESULT_ERROR;
    }
    static const uint32_t kFactors[] = {1, 10, 100, 1000};
    if (timeBase < OS_TIMER_BASE_1MS || timeBase > OS_TIMER_BASE_1S) {
        PNIO_TrcPrintf("pcpnio_alloc_timer:!timer_base\n");
        return OS_RESULT_ERROR;
    }
    for (uint32_t id = 0; id < OS_MAX_TIMERS; ++id) {
        // The lock covers just the test and the claim. Once allocated is set the entry belongs to
        // this caller, and the rest is filled in without the lock.
        OsEnterX(0);
        bool free = !gTimers[id].allocated;
        if (free) gTimers[id].allocated = 1;
        OsExitX(0);
        if (!free) continue;
        Timer& t = gTimers[id];
        t.wd = wdCreate();
        if (!t.wd) {
            t.allocated = 0;
            PNIO_TrcPrintf("Error OsAllocTimer\n");
            return 0;
        }
        t.running = 0;
        t.callback = callback;
        t.type = type;
        // Turns the time base into ticks per unit: the first base gives 1, the next 10, then 100
        // and 1000. The bases must therefore be consecutive numbers.
        t.factor = kFactors[timeBase - OS_TIMER_BASE_1MS];
        if (timerId) *timerId = static_cast<uint16_t>(id);
        return 1;
    }
    PNIO_TrcPrintf("Error in OsAllocTimer\n");
    return OS_RESULT_ERROR;
}

uint32_t OsStartTimer(uint16_t id, uint32_t userValue, uint16_t time) {
    if (id >= OS_MAX_TIMERS || !gTimers[id].allocated) return OS_RESULT_ERROR;
    Timer& t = gTimers[id];
    t.userValue = userValue;
    t.time = time;
    // For example, time 5 with factor 100 gives 500 ticks. The largest case, 65535 * 1000, still
    // fits the int that wdStart takes.
    t.period = time * t.factor;
    // A time of 0 becomes one tick, so that a cyclic timer cannot re-arm itself without any delay.
    if (t.period == 0) t.period = 1;
    // Set before wdStart, because the timer may expire at once and TxTimerCallback ignores a timer
    // that is not running.
    t.running = 1;
    if (wdStart(t.wd, static_cast<int>(t.period), reinterpret_cast<FUNCPTR>(TxTimerCallback), id) != OK) {
        t.running = 0;
        PNIO_TrcPrintf("Error OsStartTimer()\n");
        return OS_RESULT_ERROR;
    }
    return 1;
}

// Returns 11 if the timer is not running, which includes a one-shot that has already expired.
uint32_t OsStopTimer(uint16_t id) {
    if (id >= OS_MAX_TIMERS || !gTimers[id].allocated) return OS_RESULT_ERROR;
    Timer& t = gTimers[id];
    if (!t.running) return 11;
    // Cleared before the cancel, so that an expiry in between returns early instead of arming the
    // watchdog again.
    t.running = 0;
    if (wdCancel(t.wd) != OK) return OS_RESULT_ERROR;
    return 1;
}

uint32_t OsFreeTimer(uint16_t id) {
    if (id >= OS_MAX_TIMERS || !gTimers[id].allocated) return OS_RESULT_ERROR;
    Timer& t = gTimers[id];
    // A running timer is refused with 0xA1; it has to be stopped first.
    if (t.running) return 0xA1;
    if (wdDelete(t.wd) != OK) return OS_RESULT_ERROR;
    // Also clears allocated, and does so last, so that nobody can claim the entry while the old
    // watchdog still exists.
    t = Timer{};
    return 1;
}

// ---- memory ----------------------------------------------------------------------------------------

namespace {
// Sits directly in front of each block handed out. heap is the address malloc returned, which may
// lie below the header. The size of 24 is a multiple of 8, so the block behind the header stays
// aligned to 8.
struct BlockHeader {
    uint32_t length;
    uint32_t pool;
    void* heap;
    uint32_t spare;
    uint32_t pad;
};
static_assert(sizeof(BlockHeader) == 24);
}  // namespace

// Returns 1 and an uninitialised block, or 0 with the pointer set to null for zero length or lack
// of memory. The pool number is recorded in the header but does not choose a heap.
uint32_t OsAllocFX(void** pointer, uint32_t length, uint32_t pool) {
    if (!pointer) return 0;
    *pointer = nullptr;
    if (length == 0) {
        PNIO_TrcPrintf("Alloc: pMem = 0x%x, Length = %d, Pool = %d\n", 0u, 0, static_cast<int>(pool));
        return 0;
    }
    void* heap = std::malloc(length + sizeof(BlockHeader) + 8);
    if (!heap) {
        PNIO_TrcPrintf("no memory\n");
        return 0;
    }
    // Rounds up to a multiple of 8: heap 0x1004 gives a header at 0x1008 and a block at 0x1020. At
    // most 7 bytes are skipped, which the 8 extra bytes in the malloc cover.
    uintptr_t at = (reinterpret_cast<uintptr_t>(heap) + 7) & ~static_cast<uintptr_t>(7);
    BlockHeader* h = reinterpret_cast<BlockHeader*>(at);
    *h = BlockHeader{length, pool, heap, 0, 0};
    *pointer = h + 1;
    return 1;
}

uint32_t OsAllocX(void** pointer, uint8_t fill, uint32_t length, uint32_t pool) {
    if (OsAllocFX(pointer, length, pool) != 1) return 0;
    std::memset(*pointer, fill, length);
    return 1;
}

uint32_t OsAlloc(void** pointer, uint8_t fill, uint32_t length) { return OsAllocX(pointer, fill, length, 0); }
uint32_t OsAllocF(void** pointer, uint32_t length) { return OsAllocFX(pointer, length, 0); }

void* OsCalloc(uint32_t count, uint32_t size) {
    void* p = nullptr;
    // The result need not be checked, because a failed allocation leaves p null; a product of zero
    // also returns null.
    OsAllocX(&p, 0, count * size, 0);
    return p;
}

// Takes only pointers from the allocation functions above, as it reads the header in front of the
// block; null is accepted. The pool argument is ignored.
uint32_t OsFreeX(void* pointer, uint32_t) {
    if (!pointer) return 1;
    BlockHeader* h = static_cast<BlockHeader*>(pointer) - 1;
    std::free(h->heap);
    return 1;
}

uint32_t OsFree(void* pointer) { return OsFreeX(pointer, 0); }

// ---- time and byte order ------------------------------------------------------------------------------

uint32_t OsGetTime_ms() { return static_cast<uint32_t>(tickGet()); }
// Like the other time functions, this counts a tick as one millisecond. The 32-bit result wraps
// after 4,294,967 ticks, about 71 minutes, so compare times by unsigned subtraction.
uint32_t OsGetTime_us() { return static_cast<uint32_t>(tickGet()) * 1000u; }
// Seconds derived from the tick counter, not calendar time.
uint32_t OsGetUnixTime() { return static_cast<uint32_t>(tickGet()) / 1000u; }
uint32_t OsGetTime_us_hw() { return 0; }
uint32_t OsGetTimDiffSinceCycleStart() { return 0; }
void OsWait_ms(uint32_t ms) { taskDelay(static_cast<int>(ms)); }

// Swaps unconditionally, which is right for a little-endian CPU: 0x1234 becomes 0x3412. The swap
// is its own inverse, so OsNtohs can reuse it.
uint16_t OsHtons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint16_t OsNtohs(uint16_t v) { return OsHtons(v); }
uint32_t OsHtonl(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
uint32_t OsNtohl(uint32_t v) { return OsHtonl(v); }

// ---- circular buffers ---------------------------------------------------------------------------------

namespace {
bool circOk(uint32_t b) {
    if (b < OS_MAX_CIRCBUF) return true;
    PNIO_TrcPrintf("invalid circular buffer index\n");
    return false;
}
// Overwrites the oldest value once the ring is full. With extremes false the value is stored but
// leaves max and min alone.
void circStore(CircBuf& c, uint32_t value, bool extremes) {
    c.values[c.writeIndex] = value;
    c.writeIndex = (c.writeIndex + 1) % OS_CIRCBUF_ENTRIES;
    ++c.count;
    if (!extremes) return;
    if (value > c.max) c.max = value;
    if (value < c.min) c.min = value;
}
}  // namespace

void OsInitCircBuf() {
    std::memset(gCircBuf, 0, sizeof gCircBuf);
    // Starts high so that the first smaller value becomes the minimum; until then
    // OsGetMinValCircBuf returns INT_MAX.
    for (CircBuf& c : gCircBuf) c.min = INT_MAX;
    CircBufEnabled = 1;
}

void OsEnableCircBuf(uint32_t on) { CircBufEnabled = on; }

void OsSetEntryCircBufX(uint32_t b, uint32_t value) {
    if (!CircBufEnabled || !circOk(b)) return;
    circStore(gCircBuf[b], value, true);
}

// Mode 1 marks a start, mode 2 stores the ticks since then, and mode 0 stores the current tick. A
// start at 1000 and an end at 1012 store 12.
void OsSetEntryCircBuf(uint32_t b, uint32_t mode) {
    if (!CircBufEnabled || !circOk(b)) return;
    CircBuf& c = gCircBuf[b];
    uint32_t now = static_cast<uint32_t>(tickGet());
    switch (mode) {
    case 1: c.startTick = now; break;
    case 2: {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32. A negative result is stored as 0.
        int32_t elapsed = static_cast<int32_t>(now - c.startTick);
        // Without a start mark the difference is simply the tick count, so it is kept out of max
        // and min.
        circStore(c, elapsed < 0 ? 0 : static_cast<uint32_t>(elapsed), c.startTick != 0);
        break;
    }
    case 0: circStore(c, now, true); break;
    default: break;
    }
}

uint32_t OsGetLastEntryCircBuf(uint32_t b) {
    if (!circOk(b)) return 0;
    const CircBuf& c = gCircBuf[b];
    // Adding the size before subtracting 1 avoids going below zero: with writeIndex 0 this reads
    // the last slot.
    return c.values[(c.writeIndex + OS_CIRCBUF_ENTRIES - 1) % OS_CIRCBUF_ENTRIES];
}

uint32_t OsGetMaxValCircBuf(uint32_t b) { return circOk(b) ? gCircBuf[b].max : 0; }
uint32_t OsGetMinValCircBuf(uint32_t b) { return circOk(b) ? gCircBuf[b].min : 0; }

// A negative number resets every buffer; one that is too large resets none and is just reported.
// Stored values and count remain, but a measurement in progress loses its start mark.
void OsResetMaxMinCircBuf(int32_t b) {
    for (uint32_t i = 0; i < OS_MAX_CIRCBUF; ++i) {
        if (b >= 0 && i != static_cast<uint32_t>(b)) continue;
        gCircBuf[i].max = 0;
        gCircBuf[i].min = INT_MAX;
        gCircBuf[i].startTick = 0;
    }
    if (b >= static_cast<int32_t>(OS_MAX_CIRCBUF)) circOk(static_cast<uint32_t>(b));
}

// ---- print and string functions --------------------------------------------------------------------------

void PNIO_printf(const char* format, ...) {
    if (PnioLogDest != 1 && PnioLogDest != 2) return;
    va_list ap;
    va_start(ap, format);
    vprint(false, format, ap);
    va_end(ap);
}

void PNIO_ConsoleLog(const char* format, ...) {
    if (PnioLogDest != 1) return;
    va_list ap;
    va_start(ap, format);
    vprint(false, format, ap);
    va_end(ap);
}

void PNIO_ConsolePrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(false, format, ap);
    va_end(ap);
}

// Destination 1 prints and flushes at once, 2 hands the line to the trace store, and any other
// value discards it.
void PNIO_TrcPrintf(const char* format, ...) {
    if (PnioLogDest != 1 && PnioLogDest != 2) return;
    va_list ap;
    va_start(ap, format);
    if (PnioLogDest == 1) {
        vprint(true, format, ap);
    } else {
        // Longer text is cut to 511 characters. The buffer lies on the caller's stack, so tasks
        // that trace need room for it.
        char line[512];
        vsnprintf(line, sizeof line, format, ap);
        TrcPrintMsgStore(line);
    }
    va_end(ap);
}

int PNIO_vsprintf(char* buffer, const char* format, va_list args) { return vsprintf(buffer, format, args); }

int PNIO_sprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

int OsSprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

// Returns the length the full text would have had, so a result of size or more means the text was
// cut.
int PNIO_snprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<uint32_t>(n) >= size) PNIO_TrcPrintf("error PNIO_snprintf\n");
    return n;
}

// Returns one buffer shared by all callers; the text is valid until the next call, so copy it if
// it must last.
char* pcpnio_sfmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(gFormat, sizeof gFormat, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof gFormat) PNIO_TrcPrintf("buffer overflow\n");
    return gFormat;
}

uint32_t OsStrLen(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }
char* OsStrChr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }
char* OsStrCpy(char* d, const char* s) { return std::strcpy(d, s); }
char* OsStrnCpy(char* d, const char* s, uint32_t n) { return std::strncpy(d, s, n); }
int OsStrCmp(const char* a, const char* b) { return std::strcmp(a, b); }
int OsStrnCmp(const char* a, const char* b, uint32_t n) { return std::strncmp(a, b, n); }
int OsMemCmp(const void* a, const void* b, uint32_t n) { return std::memcmp(a, b, n); }
void* OsMemSet(void* d, int c, uint32_t n) { return std::memset(d, c, n); }
void* OsMemCpy(void* d, const void* s, uint32_t n) { return std::memcpy(d, s, n); }
void* OsMemMove(void* d, const void* s, uint32_t n) { return std::memmove(d, s, n); }
int OsAtoi(const char* s) { return std::atoi(s); }
void OsSrand(uint32_t seed) { std::srand(seed); }
int OsRand() { return std::rand(); }
double PNIO_pow(double x, double y) { return std::pow(x, y); }
double PNIO_log10(double x) { return std::log10(x); }

// Any base other than 16 is read as signed decimal, so "-1" gives 0xFFFFFFFF. Input without a
// number gives 0, the same as an entered 0.
uint32_t OsKeyScan32(const char* prompt, uint32_t base) {
    if (prompt) printf("%s", prompt);
    fflush(stdout);
    char line[64] = {};
    if (!fgets(line, sizeof line, stdin)) return 0;
    unsigned long v = 0;
    if (base == 16) sscanf(line, "%lx", &v);
    else {
        long s = 0;
        sscanf(line, "%ld", &s);
        v = static_cast<unsigned long>(s);
    }
    return static_cast<uint32_t>(v);
}

// Waits for a whole line and returns its first character; an empty line gives the newline
// character, end of input gives 0.
int OsGetChar() {
    char line[128] = {};
    if (!fgets(line, sizeof line, stdin)) return 0;
    return static_cast<unsigned char>(line[0]);
}

void* OsTestPointer(void* pointer) { return pointer; }

// ---- system and log glue ---------------------------------------------------------------------------------

void OsReboot(uint32_t) { LaunchBoot(); }

// The delay is in ticks. The network is shut down before the reboot, since OsReboot does not do
// it.
void OsRebootService() {
    taskDelay(500);
    lsas_com_shutdown_network();
    OsReboot(0);
}

// Translates the stack's package number into the one PNIO_Log is given: 37 becomes 16, and a
// number not in the table, such as 40, becomes 99.
uint32_t DecodePackId(uint32_t packId) {
    static const uint8_t kMap[][2] = {{16, 5},  {17, 1},  {18, 13}, {19, 4},  {24, 3},  {25, 2},
                                      {27, 10}, {32, 8},  {33, 11}, {34, 6},  {35, 9},  {37, 16},
                                      {55, 19}, {56, 20}, {57, 17}, {64, 7}};
    for (const auto& m : kMap)
        if (m[0] == packId) return m[1];
    return 99;
}

void pcpnio_log(uint32_t level, uint32_t packId, uint32_t modId, uint32_t line) {
    PNIO_Log(PNIO_SINGLE_DEVICE_HNDL, level, DecodePackId(packId), modId, line);
}

void pcpnio_lsa_log(uint32_t level, uint32_t packId, uint32_t modId, uint32_t line, const LSA_ERROR_RECORD* e) {
    LSA_ERROR_RECORD none{};
    // A missing record is replaced by one of zeros, so the print below can read its fields in
    // either case.
    if (!e) e = &none;
    printf("LSA-ERROR, Comp %d ModId %d line %d, ErrCod0=0x%x ErrCod1=0x%x ErrCod2=0x%x ErrCod3=0x%x Len=%d pDat=0x%x\n",
           static_cast<int>(packId), static_cast<int>(modId), static_cast<int>(line), e->ErrCode[0], e->ErrCode[1],
           e->ErrCode[2], e->ErrCode[3], e->Length, static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->Data)));
    // The log gets the translated package number, whereas the line printed above shows the
    // untranslated one.
    PNIO_Log(PNIO_SINGLE_DEVICE_HNDL, level, DecodePackId(packId), modId, line);
}

// Changes nothing but still returns 1, so callers cannot tell from the result that the level was
// not set.
uint32_t PNIO_set_log_level(uint32_t a, uint32_t b) {
    printf("function PNIO_set_log_level %d %d not supported\n", static_cast<int>(a), static_cast<int>(b));
    return 1;
}
