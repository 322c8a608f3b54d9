/*
 * Wraps kernel tasks as thread objects and can slow chosen ones by suspending them for part of the
 * time. Create starts a task in JovTaskEntry, which signals m_startSem, runs the user entry and
 * finally gives and deletes m_exitSem, on which WaitForClose waits. g_pJovThreadMap lists the
 * created threads, and its lock also guards the throttle list. EnableThrottle makes a throttler
 * thread when there is none and retires it with the last member; its loop alternately suspends and
 * resumes the listed threads. A thread object must outlive its task, which writes the exit code
 * into it.
 */
#include "runtime/jov_thread.h"

#include <errnoLib.h>
#include <objLib.h>
#include <sysLib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/debug_log.h"

JovThreadMap* g_pJovThreadMap = nullptr;
int32_t g_LockCount = 0;
int32_t g_DebugJovThread = 0;

JovThrottler* g_pThrottler = nullptr;
std::list<JovThread*> g_listThrottle;
double g_ThrottleDwellPercent = 0.05;
uint8_t bDumpThrottleInfo = 0;

// The throttler's measurements, printed by _ThrottleDump.
long dwell100 = 0;
INT_TIME_UNIT timeStampSus, timeStampSus1, elapsedSus, timeStampRes, timeStampRes1, elapsedRes;
long sus_act_usec = 0, res_calc0_usec = 0, res_error_usec = 0, res_calc_usec = 0, res_act_usec = 0,
     res_theory_usec = 0, duty_act100 = 0;

namespace {

constexpr uint32_t kDefaultStack = 20480;
constexpr int kSpawnPriority = 91;

// A failed wait on a semaphore that was deleted under us means the other side is done.
bool waitedOrGone(int32_t takeResult) {
    if (takeResult == 0) return true;
    // Deletion wakes a waiter with OBJ_DELETED, and a wait begun afterwards fails with
    // OBJ_ID_ERROR; both count as finished, while a timeout gives false.
    int e = errnoGet();
    return e == S_objLib_OBJ_DELETED || e == S_objLib_OBJ_ID_ERROR;
}

}  // namespace

// ---- thread map ----

JovThreadMap::JovThreadMap() : m_lock(CSEMA_MUTEX_INV) {}

// g_LockCount is raised after the lock is taken and lowered before it is given, so these updates
// never overlap.
void JovThreadMap::Lock() {
    m_lock.Take(-1);
    ++g_LockCount;
}

void JovThreadMap::Unlock() {
    --g_LockCount;
    m_lock.Give();
}

void JovThreadMap::Add(JovThread* thread) {
    Lock();
    threads.push_back(thread);
    Unlock();
}

// mapLocked says that the caller already holds the map lock. Removing an unlisted thread does
// nothing, so WaitForClose and a following Close can both call this.
void JovThreadMap::RemoveThread(JovThread* thread, bool mapLocked) {
    if (!mapLocked) Lock();
    threads.remove(thread);
    if (!mapLocked) Unlock();
}

void LockThreadMap() {
    if (g_pJovThreadMap) g_pJovThreadMap->Lock();
}

void UnlockThreadMap() {
    if (g_pJovThreadMap) g_pJovThreadMap->Unlock();
}

// Compares kernel task ids, so it gives null for a task not made through Create, and for a new
// thread until Create has added it.
JovThread* GetMyJovThread(bool mapLocked) {
    if (!g_pJovThreadMap) return nullptr;
    if (!mapLocked) LockThreadMap();
    JovThread* mine = nullptr;
    const TASK_ID self = taskIdSelf();
    for (JovThread* t : g_pJovThreadMap->threads)
        if (t->TaskId() == self) {
            mine = t;
            break;
        }
    if (!mapLocked) UnlockThreadMap();
    return mine;
}

std::list<JovThread*> GetThreadsWithName(const char* name) {
    std::list<JovThread*> found;
    if (!g_pJovThreadMap || !name) return found;
    LockThreadMap();
    for (JovThread* t : g_pJovThreadMap->threads)
        if (strcmp(t->Name(), name) == 0) found.push_back(t);
    UnlockThreadMap();
    return found;
}

// Acts on the calling task. Holding the map lock keeps the throttler out of its suspend pass, so
// once this returns a throttled task is not picked until the matching ThrottleUnlock.
void ThrottleLock() {
    LockThreadMap();
    if (JovThread* t = GetMyJovThread(true)) t->ThrottleLock(true);
    UnlockThreadMap();
}

void ThrottleUnlock() {
    LockThreadMap();
    if (JovThread* t = GetMyJovThread(true)) t->ThrottleUnlock(true);
    UnlockThreadMap();
}

// ---- the thread ----

int JovTaskEntry(Csema** exitSem, JOV_THREAD_ENTRY entry, void* arg, JovThread* thread, Csema* startSem) {
    if (g_DebugJovThread > 0)
        DebugWndMsg(DBG_INFO, "JovThread::JovTaskEntry:: entering \"%s\" user entry 0x%x(0x%x)\n", thread->m_name,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    // Given before the user entry runs: Create waits for the task to begin, not for its work.
    startSem->Give();
    const uint32_t code = entry(arg);
    // Stored before the exit semaphore is given, so a waiter woken by it finds the code.
    thread->m_exitCode = code;
    // A waiter either sees the semaphore given or sees it gone, never half deleted.
    taskSafe();
    taskLock();
    // exitSem points at the thread's own m_exitSem. Null means that Close has taken it; nulling it
    // here makes a later WaitForClose return 0 at once.
    if (*exitSem) {
        Csema* s = *exitSem;
        *exitSem = nullptr;
        s->Give();
        delete s;
    }
    taskUnlock();
    taskUnsafe();
    if (g_DebugJovThread > 0)
        DebugWndMsg(DBG_INFO, "JovThread::JovTaskEntry:: thread \"%s\" exiting with lasterr 0x%x\n", thread->m_name,
                    code);
    return 0;
}

JovThread::JovThread() : m_lock(CSEMA_MUTEX) {}

// Blocks until the user entry has returned, unless Close or Terminate has already cleared
// m_taskId, which makes WaitForClose return immediately.
JovThread::~JovThread() {
    WaitForClose(-1);
    Close();
}

uint32_t JovThread::Create(const std::string& name, JOV_THREAD_ENTRY entry, void* arg, int priority,
                           uint32_t stackBytes, bool createSuspended) {
    return Create(name.c_str(), entry, arg, priority, stackBytes, createSuspended);
}

uint32_t JovThread::Create(const char* name, JOV_THREAD_ENTRY entry, void* arg, int priority, uint32_t stackBytes,
                           bool createSuspended) {
    m_basePriority = priority;
    if (m_taskId) return JOV_E_THREAD_EXISTS;
    m_createdSuspended = createSuspended ? 1 : 0;
    if (!name || !*name) return JOV_E_THREAD_NONAME;

    delete m_exitSem;
    m_exitSem = new Csema(CSEMA_BINARY, 0);
    delete m_startSem;
    m_startSem = new Csema(CSEMA_BINARY, 0);
    snprintf(m_name, sizeof m_name, "%s", name);

    const size_t stack = stackBytes ? stackBytes : kDefaultStack;
    auto fn = reinterpret_cast<FUNCPTR>(JovTaskEntry);
    const auto a1 = reinterpret_cast<_Vx_usr_arg_t>(&m_exitSem);
    const auto a2 = reinterpret_cast<_Vx_usr_arg_t>(entry);
    const auto a3 = reinterpret_cast<_Vx_usr_arg_t>(arg);
    const auto a4 = reinterpret_cast<_Vx_usr_arg_t>(this);
    const auto a5 = reinterpret_cast<_Vx_usr_arg_t>(m_startSem);
    TASK_ID tid = createSuspended ? taskCreate(m_name, kSpawnPriority, VX_FP_TASK, stack, fn, a1, a2, a3, a4, a5)
                                  : taskSpawn(m_name, kSpawnPriority, VX_FP_TASK, stack, fn, a1, a2, a3, a4, a5);
    if (tid == TASK_ID_ERROR || tid == TASK_ID_NULL) {
        DebugWndMsg(DBG_ERROR, "JovThread::Create:: Failed to start task \"%s\" prio=%d (e=0x%x p=0x%x)\n", m_name,
                    priority, static_cast<unsigned>(errnoGet()),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
        Close();
        return JOV_E_THREAD_FAIL;
    }
    // m_taskId has to be set first, since ChangePriority refuses to work without it. The task is
    // made at kSpawnPriority and gets the requested priority here.
    m_taskId = tid;
    ChangePriority(priority);
    if (!createSuspended) m_startSem->Take(-1);   // the task has begun

    if (!g_pJovThreadMap) g_pJovThreadMap = new JovThreadMap();
    g_pJovThreadMap->Add(this);
    return 0;
}

uint32_t JovThread::WaitForStart(int32_t timeoutMs) {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    if (!m_createdSuspended || !m_startSem) return 0;
    if (!waitedOrGone(m_startSem->Take(timeoutMs))) return JOV_E_THREAD_TIMEOUT;
    if (g_DebugJovThread > 0) DebugWndMsg(DBG_INFO, "JovThread::WaitForStart: task %s started\n", m_name);
    return 0;
}

uint32_t JovThread::Resume() {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    CsemLocker lock(&m_lock);
    // A task created suspended is activated once and its start awaited; m_createdSuspended then
    // drops to 0, so later calls use taskResume.
    if (m_createdSuspended) {
        taskActivate(m_taskId);
        if (m_startSem) m_startSem->Take(-1);
        m_createdSuspended = 0;
    } else {
        taskResume(m_taskId);
    }
    return 0;
}

uint32_t JovThread::Suspend() {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    CsemLocker lock(&m_lock);
    // A task not yet activated is first started, so that a later Resume takes the taskResume
    // branch. Resume takes m_lock again, so its owner must be able to take it repeatedly.
    if (m_createdSuspended) Resume();
    taskSuspend(m_taskId);
    return 0;
}

uint32_t JovThread::ChangePriority(int priority) {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    m_basePriority = m_currentPriority = priority;
    m_tempActive = 0;
    m_choked = 0;
    taskPrioritySet(m_taskId, priority);
    return 0;
}

// On success m_lock stays held, so other tasks calling Suspend, Resume or the choke methods wait
// until the same task calls ResetToBasePriority. After JOV_E_THREAD_NOTASK nothing is held, and
// ResetToBasePriority must not follow.
uint32_t JovThread::TempChangePriority(int priority) {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    m_lock.Take(-1);   // kept until ResetToBasePriority
    m_tempPriority = priority;
    m_tempActive = 1;
    taskPrioritySet(m_taskId, priority);
    return 0;
}

uint32_t JovThread::ResetToBasePriority() {
    uint32_t r = 0;
    // With base 100, choke 200 and temporary 50, the task goes back to 200, not 100; RemoveChoke
    // later restores 100.
    if (m_choked) {
        m_tempActive = 0;
        if (m_taskId) taskPrioritySet(m_taskId, m_currentPriority);
    } else {
        r = ChangePriority(m_basePriority);
    }
    m_lock.Give();
    return r;
}

uint32_t JovThread::ChokeDownPriority(int priority) {
    CsemLocker lock(&m_lock);
    m_currentPriority = priority;
    if (m_taskId) taskPrioritySet(m_taskId, priority);
    m_choked = 1;
    return 0;
}

uint32_t JovThread::RemoveChoke() {
    CsemLocker lock(&m_lock);
    m_choked = 0;
    m_currentPriority = m_basePriority;
    if (m_taskId) taskPrioritySet(m_taskId, m_basePriority);
    return 0;
}

int JovThread::IsThreadStillRunning() { return (m_taskId && taskIdVerify(m_taskId) == OK) ? 1 : 0; }

void JovThread::ThrottleLock(bool mapLocked) {
    if (!mapLocked) LockThreadMap();
    // Counted only while throttled; the floor at 0 in ThrottleUnlock absorbs the partner of a lock
    // that was not counted.
    if (m_throttled) ++m_throttleLockCount;
    if (!mapLocked) UnlockThreadMap();
}

void JovThread::ThrottleUnlock(bool mapLocked) {
    if (!mapLocked) LockThreadMap();
    if (m_throttleLockCount > 0) --m_throttleLockCount;
    if (!mapLocked) UnlockThreadMap();
}

uint32_t JovThread::ThrottleSuspend() {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    CsemLocker lock(&m_lock);
    // A task not yet activated is left alone, because Suspend would start it. The flag marks the
    // suspension as the throttler's, and ThrottleResume acts only on that mark.
    if (!m_createdSuspended) {
        m_suspendedByThrottler = 1;
        Suspend();
    }
    return 0;
}

uint32_t JovThread::ThrottleResume() {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    if (m_suspendedByThrottler) {
        Resume();
        m_suspendedByThrottler = 0;
    }
    return 0;
}

// Does nothing without m_taskId, so Close and Terminate call it before they clear the id.
void JovThread::EnableThrottle(bool on) {
    if (!m_taskId || m_enabling) return;
    m_enabling = 1;
    JovThrottler* retired = nullptr;
    LockThreadMap();
    if (on) {
        // Its Create adds the throttler to the map while this task holds the map lock, so that
        // lock must allow its owner to take it again.
        if (!g_pThrottler) g_pThrottler = new JovThrottler();
        g_pThrottler->AddThread(this, true);
    } else if (g_pThrottler) {
        g_pThrottler->RemoveThread(this, true);
        if (g_pThrottler->NumThreads() == 0) {
            retired = g_pThrottler;
            g_pThrottler = nullptr;
        }
    }
    m_throttled = on ? 1 : 0;
    UnlockThreadMap();
    // Its loop takes the map lock, so it is stopped only once that is free.
    delete retired;
    m_enabling = 0;
}

uint32_t JovThread::WaitForClose(int32_t timeoutMs) { return WaitForCloseEx(timeoutMs, 0); }

uint32_t JovThread::WaitForCloseEx(int32_t timeoutMs, int) {
    if (!m_taskId) return JOV_E_THREAD_NOTASK;
    // Throttling ends first, which also resumes a thread the throttler holds suspended. It stays
    // off even when the wait times out.
    EnableThrottle(false);
    // Read the pointer and start the wait with nobody else running in between: the
    // ending task deletes the semaphore right after giving it.
    taskLock();
    // A task that blocks gives up taskLock while it sleeps, so the ending task can still run; the
    // lock is in force again when Take returns, before errno is read.
    Csema* exitSem = m_exitSem;
    int32_t r = exitSem ? exitSem->Take(timeoutMs) : 0;
    bool done = waitedOrGone(r);
    taskUnlock();
    if (!exitSem) return 0;
    if (!done) return JOV_E_THREAD_TIMEOUT;
    if (g_DebugJovThread > 0) DebugWndMsg(DBG_INFO, "JovThread::WaitForClose: task %s closed\n", m_name);
    if (g_pJovThreadMap) g_pJovThreadMap->RemoveThread(this, false);
    return 0;
}

// Does not stop the task, only drops the object's hold on it. The semaphores go under taskLock
// because the ending task clears and deletes m_exitSem in the same way; whichever comes second
// finds null.
void JovThread::Close() {
    EnableThrottle(false);
    if (g_pJovThreadMap) g_pJovThreadMap->RemoveThread(this, false);
    taskSafe();
    taskLock();
    Csema* exitSem = m_exitSem;
    Csema* startSem = m_startSem;
    m_exitSem = nullptr;
    m_startSem = nullptr;
    delete exitSem;
    delete startSem;
    m_taskId = TASK_ID_NULL;
    taskUnlock();
    taskUnsafe();
}

void JovThread::Terminate(bool force) {
    if (!m_taskId) return;
    EnableThrottle(false);
    if (g_pJovThreadMap) g_pJovThreadMap->RemoveThread(this, false);
    if (g_DebugJovThread > 0)
        DebugWndMsg(DBG_ERROR, "JovThread::Terminate -- task %s (forceDel %d)\n", m_name, force ? 1 : 0);
    // A thread that terminates itself is only forgotten, not deleted. For others, taskDelete waits
    // while the target is inside taskSafe and taskDeleteForce does not. m_taskId is cleared even
    // when the deletion fails.
    if (m_taskId != taskIdSelf()) {
        STATUS st = force ? taskDeleteForce(m_taskId) : taskDelete(m_taskId);
        if (st != OK)
            DebugWndMsg(DBG_WARN, "JovThread::Terminate:: Task %s (forceDel %d) cannot be terminated (Error: 0x%x)\n",
                        m_name, force ? 1 : 0, static_cast<unsigned>(errnoGet()));
    }
    m_taskId = TASK_ID_NULL;
}

// ---- the throttler ----

void SetThrottleDwellPercent(double fraction) { g_ThrottleDwellPercent = fraction; }
void _SetThrottleDwellPercentGlobal(double fraction) { g_ThrottleDwellPercent = fraction; }
// Only raises a flag; the throttler prints at the end of a full cycle, in its own task.
void ThrottleDump() { bDumpThrottleInfo = 1; }

void _ThrottleDump() {
    printf("------------------------------------------------\n");
    printf("Dwell*100       = %ld\n", dwell100);
    printf("TimeStampSus    = %lu.%06lu\n", static_cast<unsigned long>(timeStampSus.seconds),
           static_cast<unsigned long>(timeStampSus.useconds));
    printf("ElapsedSus      = %lu.%06lu\n", static_cast<unsigned long>(elapsedSus.seconds),
           static_cast<unsigned long>(elapsedSus.useconds));
    printf("sus_act_usec    = %ld us\n", sus_act_usec);
    printf("TimeStampRes    = %lu.%06lu\n", static_cast<unsigned long>(timeStampRes.seconds),
           static_cast<unsigned long>(timeStampRes.useconds));
    printf("ElapsedRes      = %lu.%06lu\n", static_cast<unsigned long>(elapsedRes.seconds),
           static_cast<unsigned long>(elapsedRes.useconds));
    printf("res_theory_usec = %ld us\n", res_theory_usec);
    printf("res_calc0_usec  = %ld us\n", res_calc0_usec);
    printf("res_error_usec  = %ld us\n", res_error_usec);
    printf("res_calc_usec   = %ld us\n", res_calc_usec);
    printf("res_act_usec    = %ld us\n", res_act_usec);
    printf("duty_act100     = %ld\n", duty_act100);
    printf("------------------------------------------------\n");
}

JovThrottler::JovThrottler() : m_mutex(CSEMA_MUTEX_INV) {
    // VxWorks counts 0 as the highest priority, so at 1 the loop can run ahead of less urgent
    // threads it slows.
    Create("Throttle", &JovThrottler::Throttle_, this, 1, 20480, false);
}

JovThrottler::~JovThrottler() {
    m_stop = 1;
    WaitForClose(2000);
    Close();
}

uint32_t JovThrottler::Throttle_(void* self) { return static_cast<JovThrottler*>(self)->Throttle(); }

void JovThrottler::AddThread(JovThread* thread, bool mapLocked) {
    if (!mapLocked) LockThreadMap();
    // Listed once only, so that a thread is not suspended twice in a cycle.
    if (std::find(g_listThrottle.begin(), g_listThrottle.end(), thread) == g_listThrottle.end())
        g_listThrottle.push_back(thread);
    if (!mapLocked) UnlockThreadMap();
}

void JovThrottler::RemoveThread(JovThread* thread, bool mapLocked) {
    if (!mapLocked) LockThreadMap();
    g_listThrottle.remove(thread);
    // A member removed while suspended is resumed here; a later ThrottleResume finds the flag
    // cleared and does nothing.
    if (thread->SuspendedByThrottler()) thread->ThrottleResume();
    if (!mapLocked) UnlockThreadMap();
}

int JovThrottler::NumThreads() { return static_cast<int>(g_listThrottle.size()); }

void JovThrottler::ThrottleSleep(int32_t ms) {
    if (ms < 1) return;
    const int rate = sysClkRateGet();
    const int32_t capped = std::min<int32_t>(ms, 2000);
    // The extra tick makes up for the first one being already partly over. Leaving out the half
    // period, 30 ms at 100 ticks a second give 3 + 1 = 4 ticks.
    taskDelay(static_cast<int>(static_cast<int64_t>(rate) * (capped + jovTimerHalfClkPeriod()) / 1000 + 1));
}

uint32_t JovThrottler::Throttle() { return loop(true); }
uint32_t JovThrottler::ThrottleSlowPCs() { return loop(false); }

uint32_t JovThrottler::loop(bool capped) {
    res_error_usec = 0;
    while (!m_stop) {
        // The percentage of time that members spend suspended: 0.05 gives 5. A fraction below 0.01
        // truncates to 0, which could not serve as the divisor further down, so the loop then
        // idles in 300 ms steps.
        dwell100 = static_cast<long>(100 * g_ThrottleDwellPercent);
        res_theory_usec = dwell100 >= 1 ? (100000 - 1000 * dwell100) / dwell100 : 0;
        if (dwell100 < 1) {
            ThrottleSleep(300);
            continue;
        }
        std::list<JovThread*> held;
        LockThreadMap();
        // Suspending under the map lock means that no member is stopped while it owns that lock;
        // otherwise the resume pass below would block on it for good.
        for (JovThread* t : g_listThrottle) {
            if (capped && held.size() >= 30) break;
            if (t->Throttled() && !t->ThrottleLocked() && t->ThrottleSuspend() == 0) held.push_back(t);
        }
        UnlockThreadMap();

        JovGetClock(timeStampSus);
        ThrottleSleep(1);
        JovGetClock(timeStampSus1);
        JovTimeDiff(elapsedSus, timeStampSus, timeStampSus1);
        sus_act_usec = static_cast<long>(elapsedSus.useconds);
        if (elapsedSus.seconds) bDumpThrottleInfo = 1;
        // The running time that balances the measured suspension: at 5 percent, 2,000 us suspended
        // call for 2,000 * 95 / 5 = 38,000 us. If the previous cycle ran 1,500 us too long, 36,500
        // remain, slept as 36 ms.
        res_calc0_usec = sus_act_usec * (100 - dwell100) / dwell100;
        res_calc_usec = res_calc0_usec - res_error_usec;

        LockThreadMap();
        for (JovThread* t : held) t->ThrottleResume();
        UnlockThreadMap();

        JovGetClock(timeStampRes);
        ThrottleSleep(static_cast<int32_t>(res_calc_usec / 1000));
        JovGetClock(timeStampRes1);
        JovTimeDiff(elapsedRes, timeStampRes, timeStampRes1);
        res_act_usec = static_cast<long>(elapsedRes.useconds);
        res_error_usec = res_act_usec - res_calc_usec;
        if (res_error_usec > 5000 || res_error_usec < -5000 || elapsedRes.seconds) bDumpThrottleInfo = 1;
        // Limits what one cycle passes on to the next. The test above sees the full value: an
        // error of 8,000 us requests a dump and is carried on as 5,000.
        res_error_usec = std::clamp<long>(res_error_usec, -5000, 5000);
        duty_act100 = (res_act_usec + sus_act_usec) > 0 ? sus_act_usec * 100 / (res_act_usec + sus_act_usec) : 0;
        if (bDumpThrottleInfo) {
            bDumpThrottleInfo = 0;
            _ThrottleDump();
        }
    }
    return 0;
}
