// Internal state of the kernel stand-in, shared by its parts.
//
// One mutex (K.mu) guards everything below. "The CPU" is K.cpu: the task whose host
// thread may run firmware code, &K.intCpu while the interrupt thread runs interrupt
// level on an idle CPU, or nullptr when idle. Every task thread parks on its own
// condition variable until K.cpu names it. Firmware code (task bodies, interrupt,
// watchdog and hook routines) never runs with K.mu held.
//
// A parked thread that is handed the CPU by a thread about to wait is first tied to
// that thread's host core, so that it is woken there as a plain switch and not across
// cores (which costs tens of microseconds on a busy or virtual machine). It stays tied
// while the CPU passes between tasks on that core (no further system call), and moves
// with the CPU when a thread on another core hands it over; the threads that are not
// tasks (interrupt level, the tick, host wakes) run wherever the host puts them, so the
// tasks follow the host's balancing. A task that computes with the CPU released is let
// free, and so is the task it hands the CPU to: its core stays busy. A task entering a
// host call is let free as well, so that the host wakes it on whichever core is idle.
//
// A thread that hands the CPU over and is about to wait itself wakes the next one only
// after it has let K.mu go: woken earlier on the same core, the next thread would run
// at once into the held lock and switch straight back.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <errnoLib.h>
#include <intLib.h>
#include <msgQLib.h>
#include <objLib.h>
#include <semLib.h>
#include <sysLib.h>
#include <tickLib.h>
#include <wdLib.h>
#include <logLib.h>
#include <memPartLib.h>
#include <taskHookLib.h>
#include <taskLib.h>
#include <vx/kernel.h>
#include <vxWorks.h>

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace vxk {

using Lock = std::unique_lock<std::mutex>;

constexpr int kNumPrio = 256;
constexpr unsigned kNumLines = 256;
constexpr uint64_t kNever = UINT64_MAX;

enum class ObjType : uint8_t { Task, Sem, MsgQ, Wd };

struct Obj {
    explicit Obj(ObjType t) : type(t) {}
    virtual ~Obj() = default;
    ObjType type;
    uintptr_t handle = 0;
};

struct Tcb;

// Tasks waiting on one object, in FIFO or priority order.
struct PendQ {
    bool byPriority = false;
    std::deque<Tcb*> q;
    void insert(Tcb* t);
    void remove(Tcb* t);
    bool empty() const { return q.empty(); }
    Tcb* front() const { return q.empty() ? nullptr : q.front(); }
};

struct Sem;

struct Tcb : Obj {
    Tcb() : Obj(ObjType::Task) {}
    std::string name;
    int basePrio = 0;
    int prio = 0;
    int options = 0;
    std::size_t stackSize = 0;
    FUNCPTR entry = nullptr;
    _Vx_usr_arg_t args[10] = {};
    uint64_t seq = 0;
    unsigned generation = 0;
    bool isRoot = false;

    // Posix threads that became tasks.
    void* (*pthreadFn)(void*) = nullptr;
    void* pthreadArg = nullptr;
    bool joinable = false;

    unsigned status = WIND_SUSPEND;   // WIND_* bits
    bool inRq = false;
    std::condition_variable cv;

    int lockCount = 0;
    int safeCount = 0;
    int intLockDepth = 0;
    int hostNest = 0;
    bool inHost = false;
    bool hostCounts = false;  // an outside wait: holds the virtual clock
    // Its thread must end when it next wakes; read without the kernel lock by a task
    // inside a host call (vxIsTask).
    std::atomic<bool> exitNow{false};
    bool deleting = false;
    int hostCore = -1;           // the host core its thread is tied to, -1 none
    std::atomic<int> wakesInFlight{0};   // wakes being sent to it without K.mu held
    bool inheritedShown = false;

    PendQ* pendQ = nullptr;
    Obj* pendObj = nullptr;
    int pendResult = OK;
    int pendErrno = 0;
    bool hasTmo = false;
    std::multimap<uint64_t, Tcb*>::iterator tmo;
    uint64_t tmoTick = 0;

    // Message hand-over while pended on a queue.
    char* rxBuf = nullptr;
    std::size_t rxMax = 0;
    std::size_t rxGot = 0;
    const char* txBuf = nullptr;
    std::size_t txLen = 0;
    int txPri = MSG_PRI_NORMAL;

    std::vector<Sem*> held;     // mutexes owned
    PendQ safeWaiters;          // deleters waiting for taskUnsafe

    pthread_t thread{};
    char* stackLo = nullptr;
    char* stackHi = nullptr;
    bool stackFilled = false;
    std::size_t stackCurrent = 0;
    int savedErrno = 0;
    uint64_t runStartReal = 0;
    bool hogReported = false;
};

struct Sem : Obj {
    Sem() : Obj(ObjType::Sem) {}
    SEM_TYPE kind = SEM_TYPE_BINARY;
    int options = 0;
    unsigned count = 0;
    Tcb* owner = nullptr;
    uintptr_t orphanOf = 0;   // owner was deleted holding it
    int recurse = 0;
    PendQ q;
};

struct MsgQ : Obj {
    MsgQ() : Obj(ObjType::MsgQ) {}
    int maxMsgs = 0;
    int maxLen = 0;
    int options = 0;
    std::deque<std::string> msgs;
    PendQ recvQ, sendQ;
    int sendTimeouts = 0;
    int recvTimeouts = 0;
};

struct Wd : Obj {
    Wd() : Obj(ObjType::Wd) {}
    bool armed = false;
    std::multimap<uint64_t, Wd*>::iterator it;
    FUNCPTR routine = nullptr;
    _Vx_usr_arg_t param = 0;
};

struct Isr {
    VOIDFUNCPTR routine;
    _Vx_usr_arg_t param;
};

struct ModelTimer {
    uint64_t id;
    std::function<void()> fn;
};

struct Kernel {
    std::mutex mu;
    std::atomic<bool> running{false};
    bool stopping = false;
    unsigned generation = 0;
    VxKernelConfig cfg;

    Tcb* cpu = nullptr;
    Tcb intCpu;                 // stands for interrupt level on an idle CPU
    cpu_set_t hostCores;        // the process's host cores at the start (for wakes elsewhere)
    bool hostCoresKnown = false;
    bool intActive = false;
    std::atomic<bool> attention{false};

    std::array<std::deque<Tcb*>, kNumPrio> rq;
    uint64_t rqBits[4] = {};

    std::unordered_map<uintptr_t, Obj*> objs;
    uintptr_t nextHandle = 0;
    uint64_t nextSeq = 0;
    std::list<Tcb*> tasks;      // live tasks in creation order
    Tcb* root = nullptr;
    int liveThreads = 0;        // task threads not yet ended (root excluded)
    int hostCalls = 0;
    std::condition_variable stopCv;
    std::vector<FUNCPTR> deleteHooks, createHooks;
    unsigned nameCounter = 0;

    // Interrupt controller.
    bool level[kNumLines] = {};
    unsigned raisedLines = 0;   // lines whose level is set: most switch points see none
    bool enabled[kNumLines] = {};
    std::vector<Isr> isrs[kNumLines];
    uint64_t pendingTicks = 0;
    std::condition_variable intCv;

    // Time. The internal tick counter counts announced ticks; tickNs maps ticks to
    // clock time from (originNs, originTick).
    int clkRate = 1000;
    uint64_t tickNs = 1000000;
    uint64_t originNs = 0;
    uint64_t originTick = 0;
    uint64_t dueTick = 0;       // ticks the clock has reached (announced or pending)
    std::atomic<uint64_t> tick{0};
    int64_t userTickOffset = 0;
    uint64_t startReal = 0;
    std::atomic<uint64_t> vclock{0};
    std::multimap<uint64_t, Tcb*> timeouts;
    std::multimap<uint64_t, Wd*> wdq;
    std::condition_variable clockCv;

    std::multimap<uint64_t, ModelTimer> modelQ;
    std::unordered_map<uint64_t, std::multimap<uint64_t, ModelTimer>::iterator> modelIndex;
    uint64_t nextModelId = 1;
    int modelBusy = 0;
    std::condition_variable modelCv;

    std::thread clockThread, intThread, modelThread;
};

Kernel& kernel();
#define K (::vxk::kernel())

extern thread_local Tcb* tlSelf;
extern thread_local bool tlIsr;

uint64_t realNs();
uint64_t clockNs();
uint64_t tickToNs(uint64_t t);

// Object table.
uintptr_t newHandle();
Obj* lookup(const void* id, ObjType type);
Tcb* resolveTask(TASK_ID tid);   // 0 = caller
inline TASK_ID tidOf(const Tcb* t) { return reinterpret_cast<TASK_ID>(t->handle); }

// True when the calling thread is the task holding the CPU at task level.
bool atTaskLevel();
// Calling thread may block: a live task, not at interrupt level.
bool canBlock();

// Scheduling (K.mu held).
Tcb* highestReady();
void rqPush(Tcb* t, bool head);
void rqRemove(Tcb* t);
void readyTask(Tcb* t, bool head = false);
void dispatchFree();
void waitCpu(Lock& lk);
void blockSelf(Lock& lk);
void schedPoint(Lock& lk);
void afterCall(Lock& lk);       // switch point at the end of a kernel call
[[noreturn]] void threadExit(Lock& lk);
void taskThreadEnded(Tcb* t);
// Waits (K.mu held) until no wake is being sent to t any more, before t is freed.
void waitForWakes(Tcb* t);
bool irqPending();
void raiseAttention();

// Gives up the CPU around a host wait; external waits (sockets, files) hold the
// virtual clock still, waits for another task (a host mutex it holds) do not.
void hostCallBegin(bool external);

// Waiting (K.mu held).
int pend(Lock& lk, PendQ& q, Obj* obj, _Vx_ticks_t timeout);
void wake(Tcb* t, int result, int err);
void addTimeout(Tcb* t, _Vx_ticks_t ticks);
void cancelTimeout(Tcb* t);
void expire(Tcb* t);

// Priorities.
int effectivePrio(const Tcb* t);
void setPrio(Tcb* t, int p);
void recomputePrio(Tcb* t, int depth = 0);

// Tasks.
void removeTask(Tcb* t);        // out of every queue and the table, K.mu held
void runDeleteHooks(Lock& lk, Tcb* t);

// Objects, for stop.
void freeObject(Obj* o);
void semOwnerGone(Tcb* t);

// Parts started and stopped with the kernel.
int memStart(std::size_t bytes);
void memStop();
void logStart();
void logStop();
void announceTicks(Lock& lk, uint64_t n);
void clockReached(uint64_t ns);
void catchUp();   // real clock: count the ticks that are due (K.mu held)

inline void setErrno(int e) { errno = e; }

// Calls that may block or change task state are refused at interrupt level.
inline bool refusedAtInterruptLevel() {
    if (!tlIsr) return false;
    setErrno(S_intLib_NOT_ISR_CALLABLE);
    return true;
}

}  // namespace vxk
