// Tasks: creation, deletion, suspension, priorities, delays, waiting and timeouts.
#include "core.h"

#include <memPartLib.h>
#include <taskHookLib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vxk {

// ---- waiting ----

void PendQ::insert(Tcb* t) {
    if (!byPriority) {
        q.push_back(t);
        return;
    }
    // The task goes in front of the first waiter with a larger number, so equal priorities keep
    // their arrival order: 5 added to 3, 5, 9 becomes the third of 3, 5, 5, 9.
    auto it = std::find_if(q.begin(), q.end(), [t](const Tcb* o) { return o->prio > t->prio; });
    q.insert(it, t);
}

void PendQ::remove(Tcb* t) {
    auto it = std::find(q.begin(), q.end(), t);
    if (it != q.end()) q.erase(it);
}

void addTimeout(Tcb* t, _Vx_ticks_t ticks) {
    catchUp();
    // The due time is absolute and taken from K.dueTick after catchUp() has run; a negative count
    // acts as 0. With dueTick at 100 and 5 ticks, the entry falls due at 105.
    uint64_t at = K.dueTick + uint64_t(ticks < 0 ? 0 : ticks);
    t->tmoTick = at;
    // The iterator is kept so that cancelTimeout() can erase exactly this entry even when other
    // tasks share the same due tick.
    t->tmo = K.timeouts.emplace(at, t);
    t->hasTmo = true;
    t->status |= WIND_DELAY;
    K.clockCv.notify_all();
}

void cancelTimeout(Tcb* t) {
    // t->tmo may be used only while hasTmo is set, so calling this for a task without a timeout
    // just clears the flag and the delay bit.
    if (t->hasTmo) K.timeouts.erase(t->tmo);
    t->hasTmo = false;
    t->status &= ~WIND_DELAY;
}

static void leavePendQ(Tcb* t) {
    // The task must be off the queue before recomputePrio() runs below, because effectivePrio()
    // reads the queue's front and would otherwise still count the leaving waiter.
    if (t->pendQ) t->pendQ->remove(t);
    t->pendQ = nullptr;
    Obj* o = t->pendObj;
    t->pendObj = nullptr;
    t->status &= ~WIND_PEND;
    // A waiter leaving an inversion-safe mutex may lower what its owner inherits.
    if (o && o->type == ObjType::Sem) {
        Sem* s = static_cast<Sem*>(o);
        if (s->kind == SEM_TYPE_MUTEX && (s->options & SEM_INVERSION_SAFE) && s->owner)
            recomputePrio(s->owner);
    }
}

void wake(Tcb* t, int result, int err) {
    // Ends a wait from the waker's side. The outcome is parked in the Tcb, where pend() picks it
    // up once the task runs again. A task that was also suspended keeps that bit, so its status is
    // not 0 and it is not readied here.
    leavePendQ(t);
    cancelTimeout(t);
    t->pendResult = result;
    t->pendErrno = err;
    if (t->status == 0) readyTask(t);
}

void expire(Tcb* t) {
    // Handles a timeout that has come due, for both timed waits and plain delays; it touches
    // neither K.timeouts nor hasTmo.
    t->status &= ~WIND_DELAY;
    if (t->status & WIND_PEND) {
        // The side of the message queue is told from t->pendQ, so this count has to come before
        // leavePendQ() clears that pointer.
        if (t->pendObj && t->pendObj->type == ObjType::MsgQ) {
            MsgQ* m = static_cast<MsgQ*>(t->pendObj);
            if (t->pendQ == &m->sendQ)
                ++m->sendTimeouts;
            else
                ++m->recvTimeouts;
        }
        leavePendQ(t);
        t->pendResult = ERROR;
        t->pendErrno = S_objLib_OBJ_TIMEOUT;
    } else {
        // Without WIND_PEND this was a plain delay, and running to its end counts as success
        // rather than as a timeout.
        t->pendResult = OK;
    }
    if (t->status == 0) readyTask(t);
}

int pend(Lock& lk, PendQ& q, Obj* obj, _Vx_ticks_t timeout) {
    // Blocks the calling task on q. The caller holds K.mu through lk, and whoever ends the wait
    // fills in pendResult and pendErrno.
    Tcb* self = tlSelf;
    self->status |= WIND_PEND;
    self->pendQ = &q;
    self->pendObj = obj;
    q.insert(self);
    if (timeout != WAIT_FOREVER) addTimeout(self, timeout);
    // The failure default is set before blocking, so a return that did not pass through wake() or
    // expire() reads as ERROR.
    self->pendResult = ERROR;
    self->pendErrno = 0;
    blockSelf(lk);
    // errno belongs to the thread, so the waker cannot set it; the woken task copies it over
    // itself.
    if (self->pendResult != OK) errno = self->pendErrno;
    return self->pendResult;
}

// ---- priorities ----

int effectivePrio(const Tcb* t) {
    // Smaller numbers are more urgent. A task with base 100 that holds an inversion-safe mutex
    // whose front waiter has 20 gets 20; once that waiter leaves and no other is queued, it is
    // back at 100.
    int p = t->basePrio;
    for (const Sem* s : t->held)
        if ((s->options & SEM_INVERSION_SAFE) && !s->q.empty()) p = std::min(p, s->q.front()->prio);
    return p;
}

void setPrio(Tcb* t, int p) {
    if (p == t->prio) return;
    bool lower = p > t->prio;
    // A queue's order depends on prio, so a queued task is taken out under its old value and put
    // back under the new one. Changing prio in place would leave it at the wrong position.
    if (t->inRq) {
        rqRemove(t);
        t->prio = p;
        rqPush(t, false);
    } else if (t->pendQ && t->pendQ->byPriority) {
        t->pendQ->remove(t);
        t->prio = p;
        t->pendQ->insert(t);
    } else {
        t->prio = p;
    }
    // A switch may be due in two cases: the running task became less urgent, or a ready task now
    // beats it. With 100 running, a ready task moved from 120 to 90 raises attention, but one
    // moved to 110 does not.
    if (K.cpu && K.cpu != &K.intCpu) {
        if (t == K.cpu && lower)
            raiseAttention();
        else if (t->inRq && t->prio < K.cpu->prio)
            raiseAttention();
    }
}

void recomputePrio(Tcb* t, int depth) {
    // Priority is passed along a chain of mutex owners: if A waits for B and B waits for C, a
    // change in A can reach C. The depth limit ends the walk when the owners form a cycle, as in a
    // deadlock.
    if (depth > 64) return;
    // This comes before the step to the owner, since setPrio() also reorders the wait queue from
    // which the owner's priority is then computed.
    setPrio(t, effectivePrio(t));
    Obj* o = t->pendObj;
    if (o && o->type == ObjType::Sem) {
        Sem* s = static_cast<Sem*>(o);
        if (s->kind == SEM_TYPE_MUTEX && (s->options & SEM_INVERSION_SAFE) && s->owner)
            recomputePrio(s->owner, depth + 1);
    }
}

// ---- task lifetime ----

void removeTask(Tcb* t) {
    // Takes the task out of the kernel's tables and queues but does not free it; the record lives
    // on until its own thread reaches taskThreadEnded(). K.mu must be held.
    rqRemove(t);
    if (t->status & WIND_PEND) leavePendQ(t);
    cancelTimeout(t);
    t->status = WIND_DEAD;
    // After the semaphores, the tasks waiting in deleteTask() for this one to become unsafe are
    // woken with an error. wake() takes the front waiter off the queue, which is what lets the
    // loop end.
    semOwnerGone(t);
    while (Tcb* w = t->safeWaiters.front()) wake(w, ERROR, S_objLib_OBJ_DELETED);
    K.objs.erase(t->handle);
    K.tasks.remove(t);
}

void runDeleteHooks(Lock& lk, Tcb* t) {
    if (K.deleteHooks.empty()) return;
    // The hooks run without K.mu so that they can call kernel functions, and from a copy because
    // such a call may change the list. The task may vanish meanwhile, so a caller acting on
    // another task must look its handle up again.
    std::vector<FUNCPTR> hooks = K.deleteHooks;
    lk.unlock();
    for (FUNCPTR h : hooks) h(reinterpret_cast<WIND_TCB*>(t->handle));
    lk.lock();
}

// The bookkeeping of a task thread that ends, with K.mu held.
void taskThreadEnded(Tcb* t) {
    // A task removed by deleteTask() or taskRestart() is already WIND_DEAD and is not removed
    // twice. A thread left from another generation must not touch the current kernel's tables or
    // counters, hence the generation tests here and below.
    if (t->status != WIND_DEAD && t->generation == K.generation) {
        removeTask(t);
        if (K.cpu == t) {
            K.cpu = nullptr;
            dispatchFree();
        }
    }
    if (t->inHost && t->hostCounts && t->generation == K.generation && K.hostCalls > 0) --K.hostCalls;
    if (t->generation == K.generation) --K.liveThreads;
    K.stopCv.notify_all();
    tlSelf = nullptr;
    waitForWakes(t);
    // The thread frees its own record under K.mu, so code that has just removed a task can go on
    // using the Tcb until it lets go of the lock.
    delete t;
}

namespace {

// Ends the thread's task when the thread ends, however it ends (entry returned,
// deleted, pthread_exit in a posix thread).
struct ThreadEnd {
    Tcb* t;
    // pthread_exit() unwinds the C++ stack in glibc, so this destructor runs on that path as well
    // as on a plain return.
    ~ThreadEnd() {
        Lock lk(K.mu);
        taskThreadEnded(t);
    }
};

__attribute__((noinline)) void fillStack(Tcb* t) {
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&a, &addr, &size);
    pthread_attr_destroy(&a);
    t->stackLo = static_cast<char*>(addr);
    t->stackHi = t->stackLo + size;
    if (t->options & VX_NO_STACK_FILL) return;
    // The stack grows downwards, so the part below this frame is unused and can be filled with the
    // pattern that stackHigh() looks for. One 4096-byte margin stays clear of the low end and
    // another keeps memset() from overwriting its own frame.
    char* sp = static_cast<char*>(__builtin_frame_address(0));
    char* lo = t->stackLo + 4096;
    char* hi = sp - 4096;
    if (hi > lo) {
        std::memset(lo, 0xee, std::size_t(hi - lo));
        t->stackFilled = true;
    }
}

void* taskThread(void* arg) {
    Tcb* t = static_cast<Tcb*>(arg);
    tlSelf = t;
    fillStack(t);
    ThreadEnd end{t};
    void* ret = nullptr;
    {
        // The entry must not run before the scheduler grants the CPU. The inner scope releases
        // K.mu before task code starts.
        Lock lk(K.mu);
        waitCpu(lk);
    }
    if (t->pthreadFn)
        ret = t->pthreadFn(t->pthreadArg);
    else
        t->entry(t->args[0], t->args[1], t->args[2], t->args[3], t->args[4], t->args[5], t->args[6],
                 t->args[7], t->args[8], t->args[9]);
    {
        Lock lk(K.mu);
        // Returning from the entry counts as deletion, so the delete hooks run here unless the
        // task was already removed. The deleting flag makes deleteTask() refuse it while the hooks
        // run unlocked; ThreadEnd does the actual removal.
        if (t->status != WIND_DEAD && t->generation == K.generation && !t->exitNow) {
            t->deleting = true;
            runDeleteHooks(lk, t);
        }
    }
    pthread_exit(ret);
}

bool checkPrio(int p) {
    if (p < 0 || p >= kNumPrio) {
        setErrno(S_taskLib_ILLEGAL_PRIORITY);
        return false;
    }
    return true;
}

}  // namespace

// Creates the task record and its thread, suspended. K.mu held.
Tcb* createTask(const char* name, int priority, int options, std::size_t stackSize, FUNCPTR entry,
                const _Vx_usr_arg_t* args, uintptr_t handle, bool joinable, void* (*pfn)(void*),
                void* parg) {
    Tcb* t = new Tcb;
    // A handle of 0 asks for a new one; taskRestart() passes the old handle so that existing task
    // IDs keep working.
    t->handle = handle ? handle : newHandle();
    if (name)
        t->name = name;
    else
        t->name = "t" + std::to_string(++K.nameCounter);
    t->basePrio = t->prio = priority;
    t->options = options;
    t->stackSize = stackSize;
    t->entry = entry;
    if (args) std::copy(args, args + 10, t->args);
    t->pthreadFn = pfn;
    t->pthreadArg = parg;
    t->joinable = joinable;
    t->seq = K.nextSeq++;
    t->generation = K.generation;
    // The caller clears this bit and calls readyTask() when the task may start.
    t->status = WIND_SUSPEND;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The host thread gets twice the requested stack, at least 256 KiB, rounded up to 4096 bytes:
    // 20000 gives 262144, and 200001 gives 400002, rounded to 401408.
    std::size_t host = std::max<std::size_t>(2 * stackSize, 256 * 1024);
    host = (host + 4095) & ~std::size_t(4095);
    pthread_attr_setstacksize(&attr, host);
    pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    // The fields above must be set by now, because the new thread reads t->options in fillStack()
    // before it takes K.mu. It then stops at that lock until the creator releases it.
    int rc = __real_pthread_create(&t->thread, &attr, taskThread, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to free the record, and it has not been entered in K.objs or K.tasks,
        // so deleting it is all the cleanup needed.
        delete t;
        setErrno(S_memLib_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++K.liveThreads;
    K.objs[t->handle] = t;
    K.tasks.push_back(t);
    return t;
}

void runCreateHooks(Lock& lk, Tcb* t) {
    if (K.createHooks.empty()) return;
    std::vector<FUNCPTR> hooks = K.createHooks;
    // The handle is read while K.mu is held, as a hook may delete the task and later hooks would
    // then read a freed record.
    uintptr_t h = t->handle;
    lk.unlock();
    for (FUNCPTR f : hooks) f(reinterpret_cast<WIND_TCB*>(h));
    lk.lock();
}

}  // namespace vxk

using namespace vxk;

static TASK_ID createCommon(const char* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                            const _Vx_usr_arg_t* args, bool activate) {
    if (tlIsr) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return TASK_ID_ERROR;
    }
    if (!checkPrio(priority)) return TASK_ID_ERROR;
    if (!entryPt) {
        setErrno(S_taskLib_ILLEGAL_OPERATION);
        return TASK_ID_ERROR;
    }
    Lock lk(K.mu);
    if (!K.running) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return TASK_ID_ERROR;
    }
    Tcb* t = createTask(name, priority, options, stackSize, entryPt, args, 0, false, nullptr, nullptr);
    if (!t) return TASK_ID_ERROR;
    TASK_ID id = tidOf(t);
    runCreateHooks(lk, t);
    // The create hooks may have deleted the task while the lock was open, so t is compared with a
    // fresh lookup before it is used. A task left inactive here waits for taskActivate().
    if (activate && !(options & VX_TASK_NOACTIVATE) && lookup(id, ObjType::Task) == t) {
        t->status &= ~WIND_SUSPEND;
        readyTask(t);
        afterCall(lk);
    }
    return id;
}

TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                  _Vx_usr_arg_t a1, _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4, _Vx_usr_arg_t a5,
                  _Vx_usr_arg_t a6, _Vx_usr_arg_t a7, _Vx_usr_arg_t a8, _Vx_usr_arg_t a9, _Vx_usr_arg_t a10) {
    const _Vx_usr_arg_t args[10] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    return createCommon(name, priority, options, stackSize, entryPt, args, true);
}

TASK_ID taskCreate(const char* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                   _Vx_usr_arg_t a1, _Vx_usr_arg_t a2, _Vx_usr_arg_t a3, _Vx_usr_arg_t a4, _Vx_usr_arg_t a5,
                   _Vx_usr_arg_t a6, _Vx_usr_arg_t a7, _Vx_usr_arg_t a8, _Vx_usr_arg_t a9, _Vx_usr_arg_t a10) {
    const _Vx_usr_arg_t args[10] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    return createCommon(name, priority, options, stackSize, entryPt, args, false);
}

STATUS taskActivate(TASK_ID tid) {
    Lock lk(K.mu);
    Tcb* t = static_cast<Tcb*>(lookup(tid, ObjType::Task));
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    t->status &= ~WIND_SUSPEND;
    readyTask(t);
    afterCall(lk);
    return OK;
}

static STATUS deleteTask(TASK_ID tid, bool force) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    // A task whose deletion is under way is refused, which keeps its hooks from running a second
    // time.
    if (!t || t->deleting) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    if (t->isRoot) {
        setErrno(S_taskLib_ILLEGAL_OPERATION);
        return ERROR;
    }
    Tcb* self = tlSelf;
    // A task deleting itself hands the CPU on after its removal and ends in threadExit(), which
    // must not return: the code below assumes another task as target.
    if (t == self) {
        t->deleting = true;
        runDeleteHooks(lk, t);
        removeTask(t);
        K.cpu = nullptr;
        dispatchFree();
        t->exitNow = true;
        threadExit(lk);
    }
    // A task protected by taskSafe() is waited for on its safeWaiters queue. The test repeats
    // because it may have protected itself again before this caller got to run.
    while (!force && t->safeCount > 0) {
        if (!canBlock()) {
            setErrno(S_objLib_OBJ_UNAVAILABLE);
            return ERROR;
        }
        // Only the handle is kept across the wait, as the Tcb can be freed in the meantime.
        uintptr_t h = t->handle;
        if (pend(lk, t->safeWaiters, t, WAIT_FOREVER) != OK) {
            setErrno(S_objLib_OBJ_ID_ERROR);
            return ERROR;
        }
        t = static_cast<Tcb*>(lookup(reinterpret_cast<void*>(h), ObjType::Task));
        if (!t || t->deleting) {
            setErrno(S_objLib_OBJ_ID_ERROR);
            return ERROR;
        }
    }
    // Set before the hooks open the lock, so that a second deleter is turned away. If the task
    // ended by itself during the hooks, the lookup finds nothing and the deletion counts as done.
    t->deleting = true;
    uintptr_t h = t->handle;
    runDeleteHooks(lk, t);
    t = static_cast<Tcb*>(lookup(reinterpret_cast<void*>(h), ObjType::Task));
    if (!t) return OK;
    removeTask(t);
    // The record is out of the tables, but its thread still exists; the flag and the notification
    // tell it to end.
    t->exitNow = true;
    if (K.cpu == t) raiseAttention();   // deleted by a host thread: ends at its switch point
    t->cv.notify_one();
    afterCall(lk);
    return OK;
}

STATUS taskDelete(TASK_ID tid) {
    return deleteTask(tid, false);
}

STATUS taskDeleteForce(TASK_ID tid) {
    return deleteTask(tid, true);
}

STATUS taskRestart(TASK_ID tid) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t || t->deleting || t->isRoot || t->pthreadFn) {
        setErrno(t ? S_taskLib_ILLEGAL_OPERATION : S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    std::string name = t->name;
    uintptr_t h = t->handle;
    bool self = t == tlSelf;
    // The old record must go before the new one is created. Both use the same handle, so removing
    // it later would erase the new task's entry in K.objs.
    removeTask(t);
    t->exitNow = true;
    t->cv.notify_one();
    // The new task starts from basePrio, so an inherited priority is not carried over. Neither the
    // delete nor the create hooks run on a restart.
    Tcb* n = createTask(name.c_str(), t->basePrio, t->options, t->stackSize, t->entry, t->args, h, false,
                        nullptr, nullptr);
    if (n) {
        n->status = 0;
        readyTask(n);
    }
    // When a task restarts itself, its successor is already ready at this point and takes part in
    // the dispatch, while the old thread ends.
    if (self) {
        K.cpu = nullptr;
        dispatchFree();
        threadExit(lk);
    }
    afterCall(lk);
    return n ? OK : ERROR;
}

STATUS taskSuspend(TASK_ID tid) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    // The bit is added to the others, so a pended or delayed task goes on waiting and stays
    // suspended after its wait ends.
    t->status |= WIND_SUSPEND;
    rqRemove(t);
    // A running task stops at once if it suspends itself at task level; otherwise attention is
    // raised so that it stops later.
    if (K.cpu == t) {
        if (atTaskLevel())
            schedPoint(lk);
        else
            raiseAttention();
    }
    return OK;
}

STATUS taskResume(TASK_ID tid) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    t->status &= ~WIND_SUSPEND;
    readyTask(t);
    afterCall(lk);
    return OK;
}

STATUS taskPrioritySet(TASK_ID tid, int newPriority) {
    if (!checkPrio(newPriority)) return ERROR;
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    // Only the base changes directly. A task set to 150 while an inversion-safe mutex it holds has
    // a front waiter at 20 still runs at 20.
    t->basePrio = newPriority;
    recomputePrio(t);
    afterCall(lk);
    return OK;
}

STATUS taskPriorityGet(TASK_ID tid, int* pPriority) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t || !pPriority) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    *pPriority = t->prio;
    return OK;
}

STATUS taskLock() {
    if (refusedAtInterruptLevel()) return ERROR;
    Tcb* self = tlSelf;
    if (!self || !K.running) return ERROR;
    ++self->lockCount;
    return OK;
}

STATUS taskUnlock() {
    if (refusedAtInterruptLevel()) return ERROR;
    Tcb* self = tlSelf;
    if (!self || !K.running) return ERROR;
    // Locks nest, and the unlock that brings the count from 1 to 0 is the one that lets a
    // held-back switch happen. An unlock without a lock changes nothing and returns OK.
    if (self->lockCount > 0 && --self->lockCount == 0) {
        Lock lk(K.mu);
        afterCall(lk);
    }
    return OK;
}

STATUS taskSafe() {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Tcb* self = resolveTask(nullptr);
    if (!self) return ERROR;
    ++self->safeCount;
    return OK;
}

STATUS taskUnsafe() {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Tcb* self = resolveTask(nullptr);
    if (!self) return ERROR;
    // On the last taskUnsafe() the waiting deleters are woken with OK and go back to the loop in
    // deleteTask(), where they test safeCount again.
    if (self->safeCount > 0 && --self->safeCount == 0)
        while (Tcb* w = self->safeWaiters.front()) wake(w, OK, 0);
    afterCall(lk);
    return OK;
}

STATUS taskDelay(_Vx_ticks_t ticks) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    if (!canBlock() || K.cpu != tlSelf) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    Tcb* self = tlSelf;
    if (ticks == 0) {
        // Yield to the other ready tasks of the same priority.
        Tcb* h = highestReady();
        // The task gives way only to one at least as urgent: at 100 it yields to a ready 100 but
        // keeps the CPU if the best ready task is 120.
        if (h && h->prio <= self->prio) {
            rqPush(self, false);
            blockSelf(lk);
        }
        schedPoint(lk);
        return OK;
    }
    if (ticks == WAIT_FOREVER) {
        // The delay bit is set without an entry in K.timeouts, so no clock tick ends this delay.
        self->status |= WIND_DELAY;
        self->pendResult = OK;
        blockSelf(lk);
    } else {
        addTimeout(self, ticks);
        self->pendResult = OK;
        blockSelf(lk);
    }
    schedPoint(lk);
    return OK;
}

TASK_ID taskIdSelf() {
    Tcb* t = tlSelf;
    return t ? tidOf(t) : TASK_ID_NULL;
}

STATUS taskIdVerify(TASK_ID tid) {
    Lock lk(K.mu);
    // A null ID is an error here, whereas resolveTask() takes it to mean the calling task.
    if (!tid || !lookup(tid, ObjType::Task)) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    return OK;
}

char* taskName(TASK_ID tid) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return nullptr;
    }
    // The pointer leads into the task's own record and is valid only as long as the task exists.
    return t->name.data();
}

TASK_ID taskNameToId(const char* name) {
    Lock lk(K.mu);
    // Names need not be unique; the task created first wins, as new ones are appended to K.tasks.
    if (name)
        for (Tcb* t : K.tasks)
            if (t->name == name) return tidOf(t);
    setErrno(S_taskLib_NAME_NOT_FOUND);
    return TASK_ID_ERROR;
}

static unsigned shownStatus(const Tcb* t) {
    // A task inside a host call has no pend bit of its own but is reported as pended, so
    // taskIsReady() is false for it.
    return t->status | (t->inHost ? WIND_PEND : 0);
}

static BOOL statusIs(TASK_ID tid, bool (*pred)(unsigned)) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    return t && pred(shownStatus(t)) ? TRUE : FALSE;
}

BOOL taskIsReady(TASK_ID tid) {
    return statusIs(tid, [](unsigned s) { return s == 0; });
}

BOOL taskIsSuspended(TASK_ID tid) {
    return statusIs(tid, [](unsigned s) { return (s & WIND_SUSPEND) != 0; });
}

BOOL taskIsPended(TASK_ID tid) {
    return statusIs(tid, [](unsigned s) { return (s & WIND_PEND) != 0; });
}

BOOL taskIsDelayed(TASK_ID tid) {
    return statusIs(tid, [](unsigned s) { return (s & WIND_DELAY) != 0; });
}

int taskIdListGet(TASK_ID idList[], int maxTasks) {
    Lock lk(K.mu);
    int n = 0;
    for (Tcb* t : K.tasks) {
        if (!idList || n >= maxTasks) break;
        idList[n++] = tidOf(t);
    }
    return n;
}

static std::size_t stackHigh(const Tcb* t) {
    // The scan goes up from the lowest filled byte to the first one that no longer holds the
    // pattern. With 65536 bytes and the first change at offset 60000, the use is 5536. An unfilled
    // stack reports 0.
    if (!t->stackFilled) return 0;
    const char* p = t->stackLo + 4096;
    while (p < t->stackHi && static_cast<unsigned char>(*p) == 0xee) ++p;
    return std::size_t(t->stackHi - p);
}

STATUS taskInfoGet(TASK_ID tid, TASK_DESC* d) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t || !d) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    std::memset(d, 0, sizeof *d);
    d->td_id = tidOf(t);
    std::snprintf(d->td_name, sizeof d->td_name, "%s", t->name.c_str());
    d->td_priority = t->prio;
    d->td_basePriority = t->basePrio;
    d->td_status = int(shownStatus(t));
    d->td_options = t->options;
    d->td_entry = t->entry ? t->entry : reinterpret_cast<FUNCPTR>(t->pthreadFn);
    d->td_stackSize = t->stackSize;
    d->td_stackHigh = stackHigh(t);
    // The host stack is larger than the requested size, so the use can exceed it; the test keeps
    // the unsigned subtraction from wrapping. Size 4096 with 5536 used gives 0.
    d->td_stackMargin = d->td_stackSize > d->td_stackHigh ? d->td_stackSize - d->td_stackHigh : 0;
    d->td_stackCurrent = t->stackCurrent;
    // Another thread's errno cannot be read directly, so its saved copy is reported.
    d->td_errorStatus = t == tlSelf ? errno : t->savedErrno;
    uint64_t now = K.tick.load();
    // Ticks still to go: due at 105 with the clock at 100 gives 5, and a timeout already due gives
    // 0.
    d->td_delay = t->hasTmo && t->tmoTick > now ? int(t->tmoTick - now) : 0;
    d->td_lockCount = t->lockCount;
    d->td_safeCount = t->safeCount;
    return OK;
}

STATUS taskStatusString(TASK_ID tid, char* s) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t || !s) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    unsigned st = shownStatus(t);
    std::string r;
    if (st & WIND_DEAD)
        r = "DEAD";
    else if (st & WIND_PEND)
        r = (st & WIND_DELAY) ? "PEND+T" : "PEND";
    else if (st & WIND_DELAY)
        r = "DELAY";
    else if (st & WIND_SUSPEND)
        r = "SUSPEND";
    else
        r = "READY";
    if ((st & WIND_SUSPEND) && (st & (WIND_PEND | WIND_DELAY))) r += "+S";
    if (t->prio < t->basePrio) r += "+I";
    // The caller's buffer must hold 12 bytes. The longest text, "PEND+T+S+I", takes 11 with its
    // terminator.
    std::snprintf(s, 12, "%s", r.c_str());
    return OK;
}

STATUS taskStackUse(TASK_ID tid, size_t* pSize, size_t* pHigh) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return ERROR;
    }
    if (pSize) *pSize = t->stackSize;
    if (pHigh) *pHigh = stackHigh(t);
    return OK;
}

static STATUS hookAdd(std::vector<FUNCPTR>& v, FUNCPTR f, std::size_t max) {
    Lock lk(K.mu);
    if (!f) return ERROR;
    if (v.size() >= max) {
        setErrno(S_taskLib_TASK_HOOK_TABLE_FULL);
        return ERROR;
    }
    // Adding the same hook twice is accepted and makes it run twice; hookDelete() then removes one
    // entry per call.
    v.push_back(f);
    return OK;
}

static STATUS hookDelete(std::vector<FUNCPTR>& v, FUNCPTR f) {
    Lock lk(K.mu);
    auto it = std::find(v.begin(), v.end(), f);
    if (it == v.end()) {
        setErrno(S_taskLib_TASK_HOOK_NOT_FOUND);
        return ERROR;
    }
    v.erase(it);
    return OK;
}

STATUS taskDeleteHookAdd(FUNCPTR h) {
    return hookAdd(K.deleteHooks, h, VX_MAX_TASK_DELETE_RTNS);
}
STATUS taskDeleteHookDelete(FUNCPTR h) {
    return hookDelete(K.deleteHooks, h);
}
STATUS taskCreateHookAdd(FUNCPTR h) {
    return hookAdd(K.createHooks, h, VX_MAX_TASK_CREATE_RTNS);
}
STATUS taskCreateHookDelete(FUNCPTR h) {
    return hookDelete(K.createHooks, h);
}

int errnoGet() {
    return errno;
}

STATUS errnoSet(int errorValue) {
    errno = errorValue;
    return OK;
}

int errnoOfTaskGet(TASK_ID tid) {
    Lock lk(K.mu);
    Tcb* t = resolveTask(tid);
    if (!t) return ERROR;
    return t == tlSelf ? errno : t->savedErrno;
}

// Posix threads created by a task become tasks (see wraps.cpp).
namespace vxk {
int spawnPthread(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    std::size_t stack = 0;
    int detach = PTHREAD_CREATE_JOINABLE;
    int inherit = PTHREAD_INHERIT_SCHED;
    sched_param sp{};
    if (attr) {
        pthread_attr_getstacksize(attr, &stack);
        pthread_attr_getdetachstate(attr, &detach);
        pthread_attr_getinheritsched(attr, &inherit);
        pthread_attr_getschedparam(attr, &sp);
    }
    Lock lk(K.mu);
    // The caller must be a task, since its record is read without a null test.
    Tcb* self = tlSelf;
    // The new thread starts with the creator's current priority, including an inherited one,
    // unless the attributes ask for explicit scheduling: a posix 55 then becomes 200.
    int prio = self->prio;
    // Posix priorities count upwards: 255 is the kernel's 0.
    if (inherit == PTHREAD_EXPLICIT_SCHED) prio = std::clamp(255 - sp.sched_priority, 0, 255);
    std::string name = "pthr" + std::to_string(++K.nameCounter);
    Tcb* t = createTask(name.c_str(), prio, VX_FP_TASK, stack ? stack : 64 * 1024, nullptr, nullptr, 0,
                        detach == PTHREAD_CREATE_JOINABLE, fn, arg);
    if (!t) return EAGAIN;
    *th = t->thread;
    // Unlike taskSpawn(), this starts the task without running the create hooks.
    t->status = 0;
    readyTask(t);
    afterCall(lk);
    return 0;
}
}  // namespace vxk
