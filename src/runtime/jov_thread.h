// The core library's task object. Create starts a kernel task that runs entry(arg);
// the creator can wait until the task has begun and until the entry has returned.
// Every live thread is kept in the process-wide thread map. JovThrottler, an optional
// background thread, can cap the processor share of threads marked as throttled by
// suspending and resuming them in a measured duty cycle (nothing enables it here).
//
// Each thread's own lock serialises its suspend, resume and priority changes;
// TempChangePriority keeps it until ResetToBasePriority, so both run on one task.
#pragma once

#include <taskLib.h>
#include <vxWorks.h>

#include <cstdint>
#include <list>
#include <string>

#include "runtime/clock.h"
#include "runtime/csema.h"

constexpr uint32_t JOV_E_THREAD_TIMEOUT = 0x80040D00u;
constexpr uint32_t JOV_E_THREAD_NOTASK = 0x80040D01u;
constexpr uint32_t JOV_E_THREAD_EXISTS = 0x80040D02u;
constexpr uint32_t JOV_E_THREAD_NONAME = 0x80040D03u;
constexpr uint32_t JOV_E_THREAD_FAIL = 0x80004005u;

typedef uint32_t (*JOV_THREAD_ENTRY)(void* arg);

class JovThread {
public:
    JovThread();
    virtual ~JovThread();
    JovThread(const JovThread&) = delete;
    JovThread& operator=(const JovThread&) = delete;

    // Spawns the task (stack 0 = 20,480 bytes), sets its priority, waits until it runs
    // unless createSuspended, enters it in the map. 0; 0x80040D02 a task exists (only the
    // base priority changes); 0x80040D03 empty name; 0x80004005 the task did not start.
    uint32_t Create(const char* name, JOV_THREAD_ENTRY entry, void* arg, int priority,
                    uint32_t stackBytes = 0, bool createSuspended = false);
    uint32_t Create(const std::string& name, JOV_THREAD_ENTRY entry, void* arg, int priority,
                    uint32_t stackBytes = 0, bool createSuspended = false);

    // 0 at once unless created suspended; then waits for the start: 0x80040D00 when that
    // wait fails. 0x80040D01 without a task.
    uint32_t WaitForStart(int32_t timeoutMs);
    // Resumes; a thread created suspended is started and waited for. 0x80040D01 without a task.
    uint32_t Resume();
    uint32_t Suspend();

    uint32_t ChangePriority(int priority);
    uint32_t TempChangePriority(int priority);
    uint32_t ResetToBasePriority();
    uint32_t ChokeDownPriority(int priority);
    uint32_t RemoveChoke();

    // 1 while the task id still names a task.
    int IsThreadStillRunning();
    int Throttled() const { return m_throttled; }
    int SuspendedByThrottler() const { return m_suspendedByThrottler; }
    int Choked() const { return m_choked; }
    int ThrottleLocked() const { return m_throttleLockCount > 0; }
    void ThrottleLock(bool mapLocked = false);
    void ThrottleUnlock(bool mapLocked = false);
    uint32_t ThrottleSuspend();
    uint32_t ThrottleResume();
    void EnableThrottle(bool on);

    // Waits until the entry has returned: 0 (also when it has already), 0x80040D00 on a
    // time-out, 0x80040D01 without a task. Removes the thread from the map.
    uint32_t WaitForCloseEx(int32_t timeoutMs, int flag);
    uint32_t WaitForClose(int32_t timeoutMs);
    // Removes the thread from the map and deletes its semaphores; the task itself runs on.
    void Close();
    // Removes the thread from the map and deletes its task, unless called by the thread itself.
    void Terminate(bool force);

    TASK_ID TaskId() const { return m_taskId; }
    const char* Name() const { return m_name; }
    uint32_t ExitCode() const { return m_exitCode; }
    int CurrentPriority() const { return m_currentPriority; }

private:
    friend int JovTaskEntry(Csema** exitSem, JOV_THREAD_ENTRY entry, void* arg, JovThread* thread,
                            Csema* startSem);

    uint8_t m_throttled = 0;
    uint8_t m_suspendedByThrottler = 0;
    int32_t m_throttleLockCount = 0;
    uint8_t m_enabling = 0;
    uint8_t m_createdSuspended = 0;
    int32_t m_basePriority = 55;
    int32_t m_tempPriority = 55;
    int32_t m_currentPriority = 55;
    uint8_t m_tempActive = 0;
    uint8_t m_choked = 0;
    char m_name[30] = {};
    TASK_ID m_taskId = TASK_ID_NULL;
    Csema* m_exitSem = nullptr;
    Csema* m_startSem = nullptr;
    Csema m_lock;
    uint32_t m_exitCode = 0;
};

// The task body of every JovThread.
int JovTaskEntry(Csema** exitSem, JOV_THREAD_ENTRY entry, void* arg, JovThread* thread, Csema* startSem);

class JovThreadMap {
public:
    JovThreadMap();
    void Lock();
    void Unlock();
    void Add(JovThread* thread);
    void RemoveThread(JovThread* thread, bool mapLocked);
    std::list<JovThread*> threads;

private:
    Csema m_lock;
};

extern JovThreadMap* g_pJovThreadMap;
extern int32_t g_LockCount;
extern int32_t g_DebugJovThread;

void LockThreadMap();
void UnlockThreadMap();
// The calling task's thread, null when none.
JovThread* GetMyJovThread(bool mapLocked);
std::list<JovThread*> GetThreadsWithName(const char* name);
void ThrottleLock();
void ThrottleUnlock();

class JovThrottler : public JovThread {
public:
    JovThrottler();
    ~JovThrottler() override;
    void AddThread(JovThread* thread, bool mapLocked);
    void RemoveThread(JovThread* thread, bool mapLocked);
    int NumThreads();
    static uint32_t Throttle_(void* self);
    uint32_t Throttle();
    uint32_t ThrottleSlowPCs();
    static void ThrottleSleep(int32_t ms);

private:
    uint32_t loop(bool capped);
    Csema m_mutex;
    volatile uint8_t m_stop = 0;
    uint8_t m_spare = 0;
};

extern JovThrottler* g_pThrottler;
extern std::list<JovThread*> g_listThrottle;
extern double g_ThrottleDwellPercent;
extern uint8_t bDumpThrottleInfo;

void SetThrottleDwellPercent(double fraction);
void _SetThrottleDwellPercentGlobal(double fraction);
void ThrottleDump();
void _ThrottleDump();
