// The CPU, the ready queues, interrupt level, the clock threads, start and stop.
#include "core.h"

#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vxk {

// Runs each task on a host thread of its own and lets one holder at a time have the simulated CPU,
// named by K.cpu: a task, K.intCpu for interrupt level, or null when idle. A thread sleeps in
// waitCpu until K.cpu names it, and whoever gives the CPU up calls dispatchFree to choose the next
// holder. A running task is not stopped from outside: others raise attention, and the task
// switches in schedPoint, reached through afterCall or vxSwitchPoint. Separate threads drive the
// clock, idle-time interrupts and model timers. K.mu guards the shared state.
Kernel& kernel() {
    // Never destroyed: task threads left in host calls may touch it after exit starts.
    static Kernel* k = new Kernel;
    return *k;
}

// The task this host thread runs; it stays null on threads that are not kernel tasks.
thread_local Tcb* tlSelf = nullptr;
// True while this thread runs interrupt routines. It can be a task's own thread, because
// runInterruptLevel borrows whichever thread holds the CPU.
thread_local bool tlIsr = false;

uint64_t realNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nanoseconds since the kernel started. On the real clock a startReal of 0 means the kernel is not
// started, and the time reads 0.
uint64_t clockNs() {
    if (K.cfg.virtualClock) return K.vclock.load(std::memory_order_acquire);
    uint64_t s = K.startReal;
    return s ? realNs() - s : 0;
}

// Counts from the origin of the current rate, so t must not lie before originTick. At 1000 ticks
// per second with both origins 0, tick 5 is at 5,000,000 ns.
uint64_t tickToNs(uint64_t t) {
    return K.originNs + (t - K.originTick) * K.tickNs;
}

// Rounds down to the last full tick: with 1,000,000 ns per tick, 5,999,999 ns is still tick 5.
static uint64_t nsToTick(uint64_t ns) {
    return K.originTick + (ns - K.originNs) / K.tickNs;
}

uintptr_t newHandle() {
    // Handles are never reused, so an id of a deleted object stays invalid.
    K.nextHandle += 0x10;
    return K.nextHandle;
}

// The id is used as a key and never dereferenced, so a stale or random value simply is not found.
// An object of another type counts as not found too.
Obj* lookup(const void* id, ObjType type) {
    auto it = K.objs.find(reinterpret_cast<uintptr_t>(id));
    if (it == K.objs.end() || it->second->type != type) return nullptr;
    return it->second;
}

// A null id means the calling task. The generation test turns away threads that outlived an
// earlier run of the kernel.
Tcb* resolveTask(TASK_ID tid) {
    if (tid == nullptr) {
        Tcb* self = tlSelf;
        return (self && K.running && self->generation == K.generation && !self->exitNow) ? self : nullptr;
    }
    return static_cast<Tcb*>(lookup(tid, ObjType::Task));
}

bool atTaskLevel() {
    return tlSelf && !tlIsr && K.running && K.cpu == tlSelf;
}

// Unlike atTaskLevel this does not ask whether the task holds the CPU; it rules out tasks inside a
// host call and threads of an earlier run.
bool canBlock() {
    return tlSelf && !tlIsr && K.running && tlSelf->generation == K.generation && !tlSelf->inHost;
}

// ---- ready queues ----

Tcb* highestReady() {
    // One bit per priority in four 64-bit words, where the lowest set bit is the most urgent. Bit
    // 10 of word 1 is priority 1 * 64 + 10 = 74. The zero test is needed because __builtin_ctzll
    // is undefined for 0.
    for (int w = 0; w < 4; ++w)
        if (K.rqBits[w]) return K.rq[w * 64 + __builtin_ctzll(K.rqBits[w])].front();
    return nullptr;
}

// The head is for a preempted task, which keeps its turn among equals. Priority must not change
// while inRq is set, since rqRemove finds the list through t->prio.
void rqPush(Tcb* t, bool head) {
    auto& q = K.rq[t->prio];
    if (head)
        q.push_front(t);
    else
        q.push_back(t);
    K.rqBits[t->prio >> 6] |= 1ull << (t->prio & 63);
    t->inRq = true;
}

void rqRemove(Tcb* t) {
    if (!t->inRq) return;
    auto& q = K.rq[t->prio];
    for (auto it = q.begin(); it != q.end(); ++it)
        if (*it == t) {
            q.erase(it);
            break;
        }
    // The bit goes only with the last task of that priority. A bit left over an empty list would
    // make highestReady read the front of nothing.
    if (q.empty()) K.rqBits[t->prio >> 6] &= ~(1ull << (t->prio & 63));
    t->inRq = false;
}

static Tcb* popHighest() {
    Tcb* t = highestReady();
    if (t) rqRemove(t);
    return t;
}

bool irqPending() {
    Kernel& k = K;
    if (k.pendingTicks) return true;
    // raisedLines counts the lines whose level is high, so the scan is skipped when all are low.
    if (k.raisedLines == 0) return false;
    // A line counts when it is raised, enabled and has a routine; a raised line without one stays
    // silent until intConnect.
    for (unsigned l = 0; l < kNumLines; ++l)
        if (k.level[l] && k.enabled[l] && !k.isrs[l].empty()) return true;
    return false;
}

// Read without K.mu by vxSwitchPoint and cleared by schedPoint. It is a hint to look again, and
// schedPoint decides from the real state.
void raiseAttention() {
    K.attention.store(true, std::memory_order_release);
}

// Set while a task computes with the CPU released (cpuComputeBegin): the task it hands
// the CPU to must not wait for this host core, which stays busy.
static thread_local bool tlComputing = false;

// Ties the thread of t to `core`, or lets it run anywhere (-1). A failure (a core outside
// the cgroup) leaves it where it is.
static void tieThread(Tcb* t, pthread_t thread, int core) {
    // Without the original core set there would be no way to untie the thread later, so affinity
    // is then left alone.
    if (core == t->hostCore || !K.hostCoresKnown) return;
    if (core < 0) {
        if (pthread_setaffinity_np(thread, sizeof K.hostCores, &K.hostCores) == 0) t->hostCore = -1;
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (pthread_setaffinity_np(thread, sizeof one, &one) == 0) t->hostCore = core;
}

// The parked thread of t is to be woken by the calling thread, which is about to wait:
// it is woken on this host core (unless this thread computes on).
static void wakeOnThisCore(Tcb* t) {
    if (t == tlSelf) return;
    tieThread(t, t->thread, tlComputing ? -1 : sched_getcpu());
}

// Set by a thread that gives the CPU away and then waits (blockSelf, hostCallBegin): the
// wake of the next task is left in tlWakeLater for sendWakeLater, after K.mu.
static thread_local bool tlWakeAfterUnlock = false;
static thread_local Tcb* tlWakeLater = nullptr;

// K.cpu is set before the notification because waitCpu tests it on waking. The run time and report
// flag restart here, so hogCheck measures a single stay on the CPU.
static void giveCpu(Tcb* t) {
    wakeOnThisCore(t);
    K.cpu = t;
    t->runStartReal = realNs();
    t->hogReported = false;
    if (tlWakeAfterUnlock && !tlWakeLater && t != tlSelf) {
        tlWakeLater = t;
        // Counts a notification that will be sent without K.mu. It keeps the Tcb from being freed
        // before the sender has finished with its cv.
        ++t->wakesInFlight;
        return;
    }
    t->cv.notify_one();
}

// Gives the CPU away (K.mu held) as dispatchFree does, the wake left for sendWakeLater.
static void dispatchFreeWakeLater() {
    tlWakeAfterUnlock = true;
    dispatchFree();
    tlWakeAfterUnlock = false;
}

// Sends the wake dispatchFreeWakeLater left, with K.mu released; lk is unlocked on return.
static void sendWakeLater(Lock& lk) {
    Tcb* w = tlWakeLater;
    tlWakeLater = nullptr;
    if (lk.owns_lock()) lk.unlock();
    if (!w) return;
    w->cv.notify_one();
    // Must be the last access to w: once the count is 0, waitForWakes lets its caller delete the
    // Tcb.
    --w->wakesInFlight;
}

// To be called before a Tcb is deleted, as vxKernelStop does for the root.
void waitForWakes(Tcb* t) {
    while (t->wakesInFlight.load()) std::this_thread::yield();   // the sender needs no lock
}

// Expects K.mu held and the CPU given up by its holder. Pending interrupts come before tasks; with
// neither, the CPU is idle and the clock thread is told, as a virtual clock may now jump.
void dispatchFree() {
    if (K.stopping) {
        K.cpu = nullptr;
        // During a stop the root alone may get the CPU, and only if it is neither waiting nor in a
        // host call.
        if (K.root && K.root->status == 0 && !K.root->inHost) giveCpu(K.root);
        return;
    }
    if (irqPending()) {
        K.cpu = &K.intCpu;
        K.intCv.notify_one();
        return;
    }
    if (Tcb* t = popHighest()) {
        giveCpu(t);
        return;
    }
    K.cpu = nullptr;
    K.clockCv.notify_all();
}

void readyTask(Tcb* t, bool head) {
    // Safe to call twice: a task already queued, running, blocked by a status bit or in a host
    // call is left alone.
    if (t->inRq || K.cpu == t || t->status != 0 || t->inHost) return;
    rqPush(t, head);
    // An idle CPU is handed out at once. A running task is asked to switch only for a strictly
    // smaller priority number, so equals wait. At interrupt level nothing is raised, as the CPU is
    // dispatched again afterwards.
    if (K.cpu == nullptr)
        dispatchFree();
    else if (K.cpu != &K.intCpu && t->prio < K.cpu->prio)
        raiseAttention();
}

void waitCpu(Lock& lk) {
    Tcb* self = tlSelf;
    // Sleeping and other work on this thread may change errno, so it is put back before the task
    // goes on.
    self->savedErrno = errno;
    self->stackCurrent = self->stackHi ? std::size_t(self->stackHi - static_cast<char*>(__builtin_frame_address(0))) : 0;
    // The loop tests K.cpu itself, so spurious wakes are harmless and a CPU granted before the
    // wait began is not missed.
    while (K.cpu != self) {
        if (self->exitNow) threadExit(lk);
        self->cv.wait(lk);
    }
    // A task told to end while it holds the CPU must pass it on first, or nobody else would run.
    if (self->exitNow) {
        K.cpu = nullptr;
        dispatchFree();
        threadExit(lk);
    }
    errno = self->savedErrno;
}

// The caller first records why it stops, in its status, a wait queue or the ready queue. The CPU
// may come straight back, and then waitCpu returns at once. K.mu can be released on the way, so
// state read earlier must be read again.
void blockSelf(Lock& lk) {
    K.cpu = nullptr;
    dispatchFreeWakeLater();
    if (tlWakeLater) {
        sendWakeLater(lk);
        lk.lock();
    }
    waitCpu(lk);
}

static void runInterruptLevel(Lock& lk);

void schedPoint(Lock& lk) {
    Tcb* self = tlSelf;
    // Cleared before the state is examined, so a request raised later survives for the next switch
    // point.
    K.attention.store(false, std::memory_order_relaxed);
    // Each step may release K.mu or give the CPU away, so all conditions are tested again until
    // none applies.
    for (;;) {
        if (self->exitNow) {
            K.cpu = nullptr;
            dispatchFree();
            threadExit(lk);
        }
        // Interrupts stay pending while the task has them locked; intUnlock comes back here when
        // the depth reaches 0.
        if (self->intLockDepth == 0 && irqPending()) {
            runInterruptLevel(lk);
            continue;
        }
        if (self->status & WIND_SUSPEND) {
            blockSelf(lk);
            continue;
        }
        Tcb* h = highestReady();
        // Both a task lock and an interrupt lock hold off preemption.
        if (h && h->prio < self->prio && self->lockCount == 0 && self->intLockDepth == 0) {
            // Preempted: back to the head of its priority.
            rqPush(self, true);
            blockSelf(lk);
            continue;
        }
        break;
    }
}

// Does nothing at interrupt level or on a thread without the CPU. The task that holds it switches
// at its own next switch point.
void afterCall(Lock& lk) {
    if (atTaskLevel()) schedPoint(lk);
}

[[noreturn]] void threadExit(Lock& lk) {
    if (K.stopping || !K.running || tlSelf->generation != K.generation) {
        // At kernel stop a task can be parked anywhere, a destructor included, where
        // unwinding the thread would end the process. Its thread just stays parked, as
        // a task that vanishes on the board leaves nothing to unwind.
        taskThreadEnded(tlSelf);
        lk.unlock();
        for (;;) pause();
    }
    lk.unlock();
    pthread_exit(nullptr);
}

// Interrupt level on the thread that holds the CPU: pending ticks first, then each
// raised, enabled line in line order, one routine at a time.
static void runInterruptLevel(Lock& lk) {
    bool wasIsr = tlIsr;
    // Interrupt routines run on a borrowed thread and must not change the errno of the task they
    // interrupt.
    int savedErrno = errno;
    tlIsr = true;
    K.intActive = true;
    for (;;) {
        if (K.stopping) break;
        if (K.pendingTicks) {
            uint64_t n = K.pendingTicks;
            // Taken and zeroed first: announceTicks releases K.mu around watchdog routines, and
            // ticks that arrive meanwhile must count as new.
            K.pendingTicks = 0;
            announceTicks(lk, n);
            continue;
        }
        unsigned line = kNumLines;
        for (unsigned l = 0; l < kNumLines; ++l)
            if (K.level[l] && K.enabled[l] && !K.isrs[l].empty()) {
                line = l;
                break;
            }
        if (line == kNumLines) break;
        // A copy, because routines run without K.mu and intConnect or intDisconnect may change the
        // list meanwhile.
        std::vector<Isr> routines = K.isrs[line];
        lk.unlock();
        for (const Isr& r : routines) r.routine(r.param);
        lk.lock();
    }
    K.intActive = false;
    tlIsr = wasIsr;
    errno = savedErrno;
}

void announceTicks(Lock& lk, uint64_t n) {
    // Several ticks may arrive at once: from 100 with n = 5 the count goes to 105 first, then all
    // deadlines up to 105 are handled, timeouts before watchdogs.
    uint64_t now = K.tick.load() + n;
    K.tick.store(now, std::memory_order_release);
    while (!K.timeouts.empty() && K.timeouts.begin()->first <= now) {
        Tcb* t = K.timeouts.begin()->second;
        K.timeouts.erase(K.timeouts.begin());
        t->hasTmo = false;
        expire(t);
    }
    while (!K.wdq.empty() && K.wdq.begin()->first <= now && !K.stopping) {
        Wd* w = K.wdq.begin()->second;
        K.wdq.erase(K.wdq.begin());
        // The watchdog is idle before its routine runs, so the routine can start it again. Routine
        // and parameter are copied because the object may be deleted once K.mu is released.
        w->armed = false;
        FUNCPTR fn = w->routine;
        _Vx_usr_arg_t p = w->param;
        lk.unlock();
        fn(p);
        lk.lock();
    }
}

// Ticks the clock has reached: queue them for interrupt level.
void clockReached(uint64_t ns) {
    // dueTick is what the clock has reached, tick what has been announced. With both at 100, a
    // clock at 103 and a timeout at 102, pendingTicks becomes 3 and tick stays 100 until interrupt
    // level runs.
    uint64_t due = nsToTick(ns);
    if (due <= K.dueTick) return;
    bool work = (!K.timeouts.empty() && K.timeouts.begin()->first <= due) ||
                (!K.wdq.empty() && K.wdq.begin()->first <= due);
    // The shortcut needs pendingTicks at 0. Otherwise announceTicks would later add ticks that are
    // already in the count.
    if (!work && K.pendingTicks == 0) {
        // Nothing falls due: counting needs no trip to interrupt level.
        K.dueTick = due;
        K.tick.store(due, std::memory_order_release);
        return;
    }
    K.pendingTicks += due - K.dueTick;
    K.dueTick = due;
    if (K.cpu == nullptr)
        dispatchFree();
    else
        raiseAttention();
}

// On the virtual clock, time moves only by the clock thread's jumps and vxBusyWaitNs, so there is
// nothing to catch up.
void catchUp() {
    if (K.running && !K.cfg.virtualClock) clockReached(clockNs());
}

static void hogCheck(Lock& lk) {
    Tcb* t = K.cpu;
    if (!t || t == &K.intCpu || t->hogReported || K.cfg.hogReportMs == 0) return;
    uint64_t held = (realNs() - t->runStartReal) / 1000000;
    if (held < K.cfg.hogReportMs) return;
    t->hogReported = true;
    // Copied before K.mu is released, as the task may be gone by the time the message is printed.
    std::string name = t->name;
    uintptr_t id = t->handle;
    lk.unlock();
    std::fprintf(stderr, "vxKernel: task %s (0x%lx) has kept the CPU for %llu ms\n", name.c_str(),
                 static_cast<unsigned long>(id), static_cast<unsigned long long>(held));
    std::fflush(stderr);
    lk.lock();
}

// Virtual time may jump only when nothing is going on: no CPU holder, counted host call, model
// callback or pending interrupt, and no model timer that is already due.
static bool idleForJump() {
    if (K.cpu != nullptr || K.hostCalls || K.modelBusy || K.pendingTicks || irqPending()) return false;
    if (!K.modelQ.empty() && K.modelQ.begin()->first <= K.vclock.load()) return false;
    return true;
}

static void clockMain() {
    Lock lk(K.mu);
    if (K.cfg.virtualClock) {
        while (!K.stopping) {
            if (!idleForJump()) {
                // The 20 ms limit makes hogCheck run even when no notification comes.
                K.clockCv.wait_for(lk, std::chrono::milliseconds(20));
                hogCheck(lk);
                continue;
            }
            // The jump goes to the earliest deadline of the three queues. With a timeout at 5 ms
            // and a model timer at 3.2 ms, the clock first goes to 3.2 ms.
            uint64_t next = kNever;
            if (!K.timeouts.empty()) next = std::min(next, tickToNs(K.timeouts.begin()->first));
            if (!K.wdq.empty()) next = std::min(next, tickToNs(K.wdq.begin()->first));
            if (!K.modelQ.empty()) next = std::min(next, K.modelQ.begin()->first);
            if (next == kNever) {
                K.clockCv.wait_for(lk, std::chrono::milliseconds(20));
                continue;
            }
            if (next > K.vclock.load()) K.vclock.store(next, std::memory_order_release);
            clockReached(K.vclock.load());
            K.modelCv.notify_all();
        }
        return;
    }
    uint64_t next = tickToNs(K.dueTick + 1);
    while (!K.stopping) {
        lk.unlock();
        // Sleeping to an absolute time keeps delays from adding up, and a sleep cut short by a
        // signal resumes with the same target. After a late wake clockReached counts several ticks
        // at once.
        uint64_t abs = K.startReal + next;
        timespec ts{time_t(abs / 1000000000ull), long(abs % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        lk.lock();
        if (K.stopping) break;
        clockReached(clockNs());
        hogCheck(lk);
        next = tickToNs(K.dueTick + 1);
    }
}

// Interrupt level while no task holds the CPU.
static void intMain() {
    Lock lk(K.mu);
    while (!K.stopping) {
        if (K.cpu != &K.intCpu) {
            K.intCv.wait(lk);
            continue;
        }
        runInterruptLevel(lk);
        if (K.stopping) break;
        // dispatchFree looks for interrupts again, so a line raised in the meantime brings the CPU
        // back here.
        if (K.cpu == &K.intCpu) dispatchFree();
    }
    if (K.cpu == &K.intCpu) K.cpu = nullptr;
}

static void modelMain() {
    Lock lk(K.mu);
    while (!K.stopping) {
        if (K.modelQ.empty()) {
            K.modelCv.wait(lk);
            continue;
        }
        uint64_t at = K.modelQ.begin()->first;
        uint64_t now = clockNs();
        if (at > now) {
            if (K.cfg.virtualClock)
                K.modelCv.wait(lk);
            else
                K.modelCv.wait_for(lk, std::chrono::nanoseconds(at - now));
            continue;
        }
        auto it = K.modelQ.begin();
        ModelTimer mt = std::move(it->second);
        // The timer leaves both containers before its callback runs, so a cancel from then on
        // finds nothing and does not stop it.
        K.modelIndex.erase(mt.id);
        K.modelQ.erase(it);
        // Keeps the virtual clock still while the callback runs without K.mu.
        ++K.modelBusy;
        lk.unlock();
        mt.fn();
        lk.lock();
        --K.modelBusy;
        K.clockCv.notify_all();
    }
}

}  // namespace vxk

using namespace vxk;

// Makes the calling thread the root task, which holds the CPU on return. Fails with -1 when a
// kernel runs or is stopping, the thread is already a task, the root priority is out of range or
// memStart fails.
int vxKernelStart(const VxKernelConfig& config) {
    Lock lk(K.mu);
    if (K.running || K.stopping || tlSelf) return -1;
    K.cfg = config;
    K.hostCoresKnown = sched_getaffinity(0, sizeof K.hostCores, &K.hostCores) == 0;
    if (K.cfg.rootPriority < 0 || K.cfg.rootPriority >= kNumPrio) return -1;
    lk.unlock();
    if (memStart(config.arenaBytes) != 0) return -1;
    lk.lock();
    // Marks threads left from an earlier run as foreign, so their later calls do not act on this
    // kernel.
    ++K.generation;
    K.cpu = nullptr;
    K.intActive = false;
    K.attention = false;
    for (auto& q : K.rq) q.clear();
    std::memset(K.rqBits, 0, sizeof K.rqBits);
    // Line levels belong to the device models and may be set before the start.
    for (unsigned l = 0; l < kNumLines; ++l) {
        K.enabled[l] = false;
        K.isrs[l].clear();
    }
    K.pendingTicks = 0;
    K.clkRate = 1000;
    K.tickNs = 1000000;
    K.originNs = 0;
    K.originTick = 0;
    K.dueTick = 0;
    K.tick = 0;
    K.userTickOffset = 0;
    K.vclock = 0;
    K.startReal = realNs();
    K.hostCalls = 0;
    K.liveThreads = 0;
    K.deleteHooks.clear();
    K.createHooks.clear();
    K.nameCounter = 0;
    K.intCpu.name = "interrupt";
    K.intCpu.prio = -1;

    Tcb* root = new Tcb;
    root->handle = newHandle();
    root->name = config.rootName ? config.rootName : "tRootTask";
    root->basePrio = root->prio = K.cfg.rootPriority;
    root->status = 0;
    root->isRoot = true;
    root->seq = K.nextSeq++;
    root->generation = K.generation;
    root->thread = pthread_self();
    K.objs[root->handle] = root;
    K.tasks.push_back(root);
    K.root = root;
    tlSelf = root;
    K.cpu = root;
    root->runStartReal = realNs();
    // Set before the helper threads start; they stop at K.mu until this function releases it.
    K.running = true;
    K.stopping = false;
    K.clockThread = std::thread(clockMain);
    K.intThread = std::thread(intMain);
    K.modelThread = std::thread(modelMain);
    lk.unlock();
    logStart();
    return 0;
}

// Acts only when called by the root task; other callers return with nothing done.
void vxKernelStop() {
    Lock lk(K.mu);
    Tcb* self = tlSelf;
    if (!K.running || !self || !self->isRoot) return;
    // Take the CPU back (the root may be preempted on its way here).
    while (K.cpu != self) {
        if (K.cpu == nullptr) {
            rqRemove(self);
            giveCpu(self);
            break;
        }
        self->cv.wait(lk);
    }
    tieThread(self, pthread_self(), -1);   // the thread goes on as a plain host thread
    // logStop runs while the kernel still works and without K.mu, before stopping is set.
    lk.unlock();
    logStop();
    lk.lock();
    K.stopping = true;
    K.running = false;
    self->intLockDepth = 0;
    self->lockCount = 0;
    // Walks a copy, so the loop does not depend on K.tasks staying unchanged.
    for (Tcb* t : std::vector<Tcb*>(K.tasks.begin(), K.tasks.end())) {
        if (t == self) continue;
        removeTask(t);
        t->exitNow = true;
        t->cv.notify_one();
    }
    K.clockCv.notify_all();
    K.intCv.notify_all();
    K.modelCv.notify_all();
    // Threads parked in the kernel end at once; those inside host calls end when the
    // call returns.
    K.stopCv.wait_for(lk, std::chrono::seconds(2), [] { return K.liveThreads <= K.hostCalls; });
    // The helper threads need K.mu to see stopping, so joining them with it held would deadlock.
    lk.unlock();
    K.clockThread.join();
    K.intThread.join();
    K.modelThread.join();
    lk.lock();
    for (auto& [h, o] : std::unordered_map<uintptr_t, Obj*>(K.objs))
        if (o->type != ObjType::Task) freeObject(o);
    K.objs.clear();
    K.tasks.clear();
    K.timeouts.clear();
    K.wdq.clear();
    K.modelQ.clear();
    K.modelIndex.clear();
    for (auto& q : K.rq) q.clear();
    std::memset(K.rqBits, 0, sizeof K.rqBits);
    K.cpu = nullptr;
    K.root = nullptr;
    K.startReal = 0;
    K.stopping = false;
    tlSelf = nullptr;
    waitForWakes(self);
    delete self;
    lk.unlock();
    memStop();
}

bool vxKernelRunning() {
    return K.running;
}

bool vxIsTask() {
    Tcb* t = tlSelf;
    return t && K.running && t->generation == K.generation && !t->exitNow;
}

// Cheap enough for tight loops: without a request it costs one atomic load and no lock.
void vxSwitchPoint() {
    if (!K.attention.load(std::memory_order_acquire)) return;
    if (!tlSelf || tlIsr) return;
    Lock lk(K.mu);
    afterCall(lk);
}

void vxHostCallBegin() {
    vxk::hostCallBegin(true);
}

// Gives the CPU to other tasks while this thread does host work. external decides whether the call
// counts in hostCalls, which stops the virtual clock from jumping.
void vxk::hostCallBegin(bool external) {
    Tcb* self = tlSelf;
    if (!self || tlIsr) return;
    // Calls nest, and the outermost one alone releases the CPU.
    if (self->hostNest++ > 0) return;
    Lock lk(K.mu);
    // The nesting count is already raised, but inHost stays false, so the matching vxHostCallEnd
    // leaves the scheduler alone.
    if (!K.running || K.cpu != self || self->generation != K.generation) return;
    tieThread(self, pthread_self(), -1);   // a host wait or a long computation may move
    self->inHost = true;
    self->hostCounts = external;
    if (external) ++K.hostCalls;
    self->savedErrno = errno;
    K.cpu = nullptr;
    dispatchFreeWakeLater();
    sendWakeLater(lk);
    errno = self->savedErrno;
}

void vxHostCallEnd() {
    Tcb* self = tlSelf;
    if (!self || tlIsr || self->hostNest == 0) return;
    if (--self->hostNest > 0) return;
    int e = errno;
    Lock lk(K.mu);
    if (!self->inHost) return;
    // Must precede readyTask, which ignores tasks in a host call.
    self->inHost = false;
    // A later start resets the counter, so a thread from an earlier run must not lower it.
    if (self->hostCounts && self->generation == K.generation && K.hostCalls > 0) --K.hostCalls;
    self->hostCounts = false;
    K.stopCv.notify_all();
    if (self->exitNow) threadExit(lk);
    readyTask(self);
    // The task queues like any other and returns when its priority gets it the CPU.
    waitCpu(lk);
    errno = e;
    schedPoint(lk);
    errno = e;
}

// Counts as an external host call, so virtual time does not jump during the computation.
void cpuComputeBegin() {
    tlComputing = true;
    vxHostCallBegin();
    tlComputing = false;
}

void cpuComputeEnd() {
    vxHostCallEnd();
}

void vxIrqSet(unsigned line, bool level) {
    if (line >= kNumLines) return;
    Lock lk(K.mu);
    // An unchanged level is dropped, which keeps raisedLines equal to the number of high lines.
    if (K.level[line] == level) return;
    K.level[line] = level;
    if (level) ++K.raisedLines;
    else --K.raisedLines;
    if (!level || !K.running || !K.enabled[line] || K.isrs[line].empty()) return;
    if (K.cpu == nullptr)
        dispatchFree();
    else
        raiseAttention();
}

bool vxIrqLevel(unsigned line) {
    if (line >= kNumLines) return false;
    Lock lk(K.mu);
    return K.level[line];
}

uint64_t vxClockNs() {
    return clockNs();
}

bool vxVirtualClock() {
    return K.running && K.cfg.virtualClock;
}

// The deadline is absolute, on the scale of clockNs; one already past runs as soon as the model
// thread reaches it. The callback runs on that thread without K.mu.
uint64_t vxModelTimerAt(uint64_t deadlineNs, std::function<void()> fn) {
    Lock lk(K.mu);
    uint64_t id = K.nextModelId++;
    auto it = K.modelQ.emplace(deadlineNs, ModelTimer{id, std::move(fn)});
    K.modelIndex[id] = it;
    K.modelCv.notify_all();
    K.clockCv.notify_all();
    return id;
}

// An id that has fired or is unknown is ignored, and a callback already running is not waited for.
void vxModelTimerCancel(uint64_t id) {
    Lock lk(K.mu);
    auto it = K.modelIndex.find(id);
    if (it == K.modelIndex.end()) return;
    K.modelQ.erase(it->second);
    K.modelIndex.erase(it);
    K.clockCv.notify_all();
}

// ---- interrupt calls ----

int intLock() {
    Tcb* self = tlSelf;
    if (!self || tlIsr || !K.running) return 0;
    // The key is the depth before the call: nested locks return 0 and 1, intUnlock(1) restores
    // depth 1, and intUnlock(0) ends both and lets pending interrupts in.
    return self->intLockDepth++;
}

void intUnlock(int lockKey) {
    Tcb* self = tlSelf;
    if (!self || tlIsr || !K.running) return;
    if (lockKey < 0) lockKey = 0;
    // A key at or above the current depth would not unlock anything, so it is ignored.
    if (lockKey >= self->intLockDepth) return;
    self->intLockDepth = lockKey;
    if (lockKey == 0) {
        Lock lk(K.mu);
        afterCall(lk);
    }
}

BOOL intContext() {
    return tlIsr ? TRUE : FALSE;
}

int intCount() {
    return tlIsr ? 1 : 0;
}

STATUS intConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter) {
    unsigned line = static_cast<unsigned>(IVEC_TO_INUM(vector));
    if (refusedAtInterruptLevel()) return ERROR;
    if (line >= kNumLines || !routine) return ERROR;
    Lock lk(K.mu);
    K.isrs[line].push_back(Isr{routine, parameter});
    // The line may have been raised before it had a routine, so it is served now instead of
    // waiting for a new edge.
    if (K.level[line] && K.enabled[line] && K.running) {
        if (K.cpu == nullptr)
            dispatchFree();
        else
            raiseAttention();
    }
    return OK;
}

// Removes the first entry matching both routine and parameter. A service pass already under way
// works on its own copy and may still call it.
STATUS intDisconnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter) {
    unsigned line = static_cast<unsigned>(IVEC_TO_INUM(vector));
    if (line >= kNumLines) return ERROR;
    Lock lk(K.mu);
    auto& v = K.isrs[line];
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->routine == routine && it->param == parameter) {
            v.erase(it);
            return OK;
        }
    return ERROR;
}

STATUS intEnable(int level) {
    if (level < 0 || unsigned(level) >= kNumLines) return ERROR;
    Lock lk(K.mu);
    K.enabled[level] = true;
    if (K.level[level] && !K.isrs[level].empty() && K.running) {
        if (K.cpu == nullptr)
            dispatchFree();
        else
            raiseAttention();
    }
    // vxSwitchPoint takes K.mu itself. A line that was already raised can thus be served before
    // this call returns to a task.
    lk.unlock();
    vxSwitchPoint();
    return OK;
}

STATUS intDisable(int level) {
    if (level < 0 || unsigned(level) >= kNumLines) return ERROR;
    Lock lk(K.mu);
    K.enabled[level] = false;
    return OK;
}

// ---- tick and clock rate ----

// A late tick thread must not make the count lag the clock: the reader counts the
// ticks that are due itself, and takes them at interrupt level if it can.
static uint64_t currentTick() {
    Lock lk(K.mu);
    catchUp();
    afterCall(lk);
    return K.tick.load();
}

ULONG tickGet() {
    return static_cast<ULONG>(int64_t(currentTick()) + K.userTickOffset);
}

UINT64 tick64Get() {
    return static_cast<UINT64>(int64_t(currentTick()) + K.userTickOffset);
}

void tickSet(ULONG ticks) {
    Lock lk(K.mu);
    // Only the offset changes, so timeouts and watchdogs keep their deadlines. tickSet(0) at count
    // 500 stores -500, and tickGet returns 20 at count 520.
    K.userTickOffset = int64_t(ticks) - int64_t(K.tick.load());
}

void tick64Set(UINT64 ticks) {
    Lock lk(K.mu);
    K.userTickOffset = int64_t(ticks) - int64_t(K.tick.load());
}

int sysClkRateGet() {
    return K.clkRate;
}

STATUS sysClkRateSet(int ticksPerSecond) {
    if (ticksPerSecond < 1 || ticksPerSecond > 10000) return ERROR;
    Lock lk(K.mu);
    // Rebase so the ticks already counted keep their meaning.
    K.originNs = tickToNs(K.dueTick);
    // The origin moves under the old rate before tickNs changes. Going from 1000 to 100 per second
    // at tick 2000 sets it to 2 s, and tick 2001 comes at 2.01 s. Deadlines are kept in ticks, so
    // pending ones shift in time.
    K.originTick = K.dueTick;
    K.clkRate = ticksPerSecond;
    K.tickNs = 1000000000ull / unsigned(ticksPerSecond);
    K.clockCv.notify_all();
    return OK;
}

// On the real clock this spins through switch points, so interrupts and more urgent tasks still
// run. On the virtual clock the time is added at once.
void vxBusyWaitNs(uint64_t ns) {
    if (!vxVirtualClock()) {
        uint64_t end = clockNs() + ns;
        while (clockNs() < end) vxSwitchPoint();
        return;
    }
    {
        Lock lk(K.mu);
        K.vclock.store(K.vclock.load() + ns, std::memory_order_release);
        clockReached(K.vclock.load());
        K.modelCv.notify_all();
        // Let the models catch up with the new time before the driver looks again.
        while (K.modelBusy || (!K.modelQ.empty() && K.modelQ.begin()->first <= K.vclock.load())) {
            if (K.stopping) break;
            // Waiting releases K.mu so the model thread can run its due timers; it notifies
            // clockCv after each one.
            K.clockCv.wait_for(lk, std::chrono::milliseconds(10));
        }
    }
    vxSwitchPoint();
}
