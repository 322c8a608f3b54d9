// Semaphores, message queues and watchdogs.
#include "core.h"

#include <wdLib.h>

#include <algorithm>
#include <cstring>

namespace vxk {

// Implements blocking objects on top of the scheduler: public calls work under K.mu, turn the
// caller's id into an object through lookup, change its state and, where tasks may have been
// woken, finish in afterCall so a more urgent one can run before the call returns. Ids are handles
// into K.objs, not pointers, so a stale id fails the lookup. A waiter gets its result from whoever
// wakes it: a give hands the semaphore over directly and a send copies straight into the
// receiver's buffer. Watchdogs sit in K.wdq, ordered by due tick, until announceTicks fires them.
void freeObject(Obj* o) {
    delete o;
}

// A task that ends holding mutexes leaves them taken (semMGiveForce frees them).
void semOwnerGone(Tcb* t) {
    for (Sem* s : t->held) {
        s->owner = nullptr;
        // The handle of the ended task marks the mutex as still taken: semTake treats a mutex as
        // free when both owner and orphanOf are clear, and semInfoGet reports this handle as the
        // owner.
        s->orphanOf = t->handle;
    }
    t->held.clear();
}

// Undoes the task side of takeOwnership: the held list, the delete safety count and the priority.
// The owner and recurse fields stay as they are until passMutex resets them, so callers run this
// first and passMutex second.
static void releaseHeld(Tcb* t, Sem* s) {
    auto it = std::find(t->held.begin(), t->held.end(), s);
    if (it != t->held.end()) t->held.erase(it);
    if (s->options & SEM_DELETE_SAFE) {
        // The last delete-safe mutex given back releases the tasks in safeWaiters. The loop ends
        // because wake takes the task off the queue.
        if (t->safeCount > 0 && --t->safeCount == 0)
            while (Tcb* w = t->safeWaiters.front()) wake(w, OK, 0);
    }
    if (s->options & SEM_INVERSION_SAFE) recomputePrio(t);
}

// The mutex must have no owner on entry. t is either the caller of semTake or a waiter chosen by
// passMutex, so nothing here may rely on t being the running task.
static void takeOwnership(Tcb* t, Sem* s) {
    s->owner = t;
    s->orphanOf = 0;
    // Counts the outermost take. Two more takes by the owner make it 3, and semGive then counts 2,
    // 1, 0 and frees the mutex at 0.
    s->recurse = 1;
    t->held.push_back(s);
    if (s->options & SEM_DELETE_SAFE) ++t->safeCount;
    if (s->options & SEM_INVERSION_SAFE) recomputePrio(t);
}

// Passes a free mutex to its first waiter, or leaves it free.
static void passMutex(Sem* s) {
    s->owner = nullptr;
    s->recurse = 0;
    // Ownership moves before the waiter runs, so no other task can take the mutex between the give
    // and the waiter's return from semTake. The waiter leaves the queue before takeOwnership,
    // which may recompute its priority.
    if (Tcb* w = s->q.front()) {
        s->q.remove(w);
        w->pendQ = nullptr;
        w->pendObj = nullptr;
        takeOwnership(w, s);
        wake(w, OK, 0);
    }
}

// Needs K.mu held. An unknown id and an id of another object type both give null with errno set,
// so callers just return ERROR.
static Sem* semOf(SEM_ID id) {
    Sem* s = static_cast<Sem*>(lookup(id, ObjType::Sem));
    if (!s) setErrno(S_objLib_OBJ_ID_ERROR);
    return s;
}

static SEM_ID semNew(SEM_TYPE kind, int options, unsigned count) {
    Lock lk(K.mu);
    if (!K.running) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return nullptr;
    }
    Sem* s = new Sem;
    s->handle = newHandle();
    s->kind = kind;
    s->options = options;
    s->count = count;
    // Without the priority option waiters are not ranked by priority.
    s->q.byPriority = (options & SEM_Q_MASK) == SEM_Q_PRIORITY;
    K.objs[s->handle] = s;
    return reinterpret_cast<SEM_ID>(s->handle);
}

}  // namespace vxk

using namespace vxk;

// A binary semaphore has no owner, so the delete-safe and inversion-safe options are refused along
// with unknown queue orders.
SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
    if ((options & SEM_Q_MASK) > SEM_Q_PRIORITY || (options & (SEM_DELETE_SAFE | SEM_INVERSION_SAFE)) ||
        (initialState != SEM_EMPTY && initialState != SEM_FULL)) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return semNew(SEM_TYPE_BINARY, options, initialState == SEM_FULL ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount) {
    if ((options & SEM_Q_MASK) > SEM_Q_PRIORITY || (options & (SEM_DELETE_SAFE | SEM_INVERSION_SAFE)) ||
        initialCount < 0) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return semNew(SEM_TYPE_COUNTING, options, unsigned(initialCount));
}

// Priority inheritance is accepted only together with a priority-ordered queue. The count passed
// on is 0 and stays unused, since a mutex keeps its state in owner, recurse and orphanOf.
SEM_ID semMCreate(int options) {
    if ((options & SEM_Q_MASK) > SEM_Q_PRIORITY ||
        ((options & SEM_INVERSION_SAFE) && (options & SEM_Q_MASK) != SEM_Q_PRIORITY)) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return semNew(SEM_TYPE_MUTEX, options, 0);
}

STATUS semTake(SEM_ID semId, _Vx_ticks_t timeout) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    Tcb* self = tlSelf;
    // True when the caller is a task that may wait and also holds the CPU. Other callers can still
    // take a binary or counting semaphore that has a count, but not a mutex.
    bool task = canBlock() && K.cpu == self;
    if (s->kind == SEM_TYPE_MUTEX) {
        if (!task) {
            setErrno(S_intLib_NOT_ISR_CALLABLE);
            return ERROR;
        }
        // The owner may take its mutex again without waiting. No other task's state changes, so no
        // switch is needed.
        if (s->owner == self) {
            ++s->recurse;
            return OK;
        }
        // A mutex orphaned by an ended task is not free: the caller falls through and waits, or
        // fails at once with NO_WAIT, until semMGiveForce clears it.
        if (!s->owner && !s->orphanOf) {
            takeOwnership(self, s);
            afterCall(lk);
            return OK;
        }
    } else if (s->count > 0) {
        --s->count;
        afterCall(lk);
        return OK;
    }
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    if (!task) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    self->pendQ = &s->q;
    int r;
    if (s->kind == SEM_TYPE_MUTEX && (s->options & SEM_INVERSION_SAFE)) {
        // Insert first so the owner inherits before the switch.
        self->status |= WIND_PEND;
        self->pendObj = s;
        s->q.insert(self);
        if (timeout != WAIT_FOREVER) addTimeout(self, timeout);
        // Set to failure before sleeping; the result is read back from pendResult once this task
        // has the CPU again.
        self->pendResult = ERROR;
        self->pendErrno = 0;
        // An orphaned mutex has waiters but no owner to raise.
        if (s->owner) recomputePrio(s->owner);
        blockSelf(lk);
        r = self->pendResult;
        // errno belongs to the thread, so the cause is left in the Tcb and copied to errno by the
        // waiting thread itself.
        if (r != OK) errno = self->pendErrno;
    } else {
        r = pend(lk, s->q, s, timeout);
    }
    afterCall(lk);
    return r;
}

// A waiter receives the give directly and the count stays untouched. With two waiters on a
// counting semaphore at 0, three gives wake both and leave a count of 1. On a binary semaphore
// without waiters, three gives still leave 1.
STATUS semGive(SEM_ID semId) {
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    switch (s->kind) {
    case SEM_TYPE_MUTEX: {
        // Tested inside the mutex case, because binary and counting semaphores may be given from
        // interrupt level.
        if (refusedAtInterruptLevel()) return ERROR;
        Tcb* self = tlSelf;
        if (!self || s->owner != self) {
            setErrno(S_semLib_INVALID_OPERATION);
            return ERROR;
        }
        // An inner give of a nested take keeps the ownership, so waiters stay where they are.
        if (--s->recurse > 0) return OK;
        releaseHeld(self, s);
        passMutex(s);
        break;
    }
    case SEM_TYPE_BINARY:
        if (Tcb* w = s->q.front())
            wake(w, OK, 0);
        else
            s->count = 1;
        break;
    case SEM_TYPE_COUNTING:
        if (Tcb* w = s->q.front())
            wake(w, OK, 0);
        else
            ++s->count;
        break;
    }
    afterCall(lk);
    return OK;
}

STATUS semMGiveForce(SEM_ID semId) {
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    if (s->kind != SEM_TYPE_MUTEX || tlIsr) {
        setErrno(S_semLib_INVALID_OPERATION);
        return ERROR;
    }
    // A mutex orphaned by an ended task has no owner, and then there is no held list to correct.
    if (s->owner) releaseHeld(s->owner, s);
    // Must be cleared here because passMutex leaves it alone when nobody waits, and the mutex
    // would still look taken.
    s->orphanOf = 0;
    passMutex(s);
    afterCall(lk);
    return OK;
}

// Releases the present waiters with OK but leaves the count unchanged, so an empty semaphore stays
// empty for the next take. Mutexes are refused because their waiters would return without
// ownership.
STATUS semFlush(SEM_ID semId) {
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    if (s->kind == SEM_TYPE_MUTEX) {
        setErrno(S_semLib_INVALID_OPERATION);
        return ERROR;
    }
    while (Tcb* w = s->q.front()) wake(w, OK, 0);
    afterCall(lk);
    return OK;
}

STATUS semDelete(SEM_ID semId) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    K.objs.erase(s->handle);
    Tcb* o = s->owner;
    if (o) {
        // Does the bookkeeping of releaseHeld by hand, except for the priority, which has to wait
        // until the queue is empty.
        auto it = std::find(o->held.begin(), o->held.end(), s);
        if (it != o->held.end()) o->held.erase(it);
        if ((s->options & SEM_DELETE_SAFE) && o->safeCount > 0 && --o->safeCount == 0)
            while (Tcb* w = o->safeWaiters.front()) wake(w, OK, 0);
        s->owner = nullptr;
    }
    // The object stays allocated until its waiters have left its queue.
    while (Tcb* w = s->q.front()) wake(w, ERROR, S_objLib_OBJ_DELETED);
    // Follows the wakes, so tasks that waited for this mutex no longer stand in its queue when the
    // former owner's priority is worked out.
    if (o) recomputePrio(o);
    delete s;
    afterCall(lk);
    return OK;
}

// With a null idList the result is the number of waiters; otherwise it is the number of ids
// written. For five waiters and maxTasks 3 that is 5 or 3.
int semInfo(SEM_ID semId, TASK_ID idList[], int maxTasks) {
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s) return ERROR;
    int n = 0;
    for (Tcb* t : s->q.q) {
        if (!idList || n >= maxTasks) break;
        idList[n++] = tidOf(t);
    }
    return idList ? n : int(s->q.q.size());
}

STATUS semInfoGet(SEM_ID semId, SEM_INFO* info) {
    Lock lk(K.mu);
    Sem* s = semOf(semId);
    if (!s || !info) return ERROR;
    std::memset(info, 0, sizeof *info);
    info->numTasks = UINT(s->q.q.size());
    info->semType = s->kind;
    info->options = s->options;
    if (s->kind == SEM_TYPE_MUTEX)
        info->state.owner = s->owner ? tidOf(s->owner) : reinterpret_cast<TASK_ID>(s->orphanOf);
    else if (s->kind == SEM_TYPE_BINARY)
        info->state.full = s->count ? TRUE : FALSE;
    else
        info->state.count = s->count;
    return OK;
}

// ---- message queues ----

static MsgQ* qOf(MSG_Q_ID id) {
    MsgQ* q = static_cast<MsgQ*>(lookup(id, ObjType::MsgQ));
    if (!q) setErrno(S_objLib_OBJ_ID_ERROR);
    return q;
}

// Messages of length zero are allowed, but the queue must hold at least one message. Option bits
// outside the known set are refused rather than ignored.
MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options) {
    if (maxMsgs <= 0 || maxMsgLength < 0) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return nullptr;
    }
    if (options & ~(MSG_Q_TYPE_MASK | MSG_Q_EVENTSEND_ERR_NOTIFY | MSG_Q_INTERRUPTIBLE)) {
        setErrno(S_msgQLib_INVALID_QUEUE_TYPE);
        return nullptr;
    }
    Lock lk(K.mu);
    if (!K.running) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return nullptr;
    }
    MsgQ* q = new MsgQ;
    q->handle = newHandle();
    q->maxMsgs = maxMsgs;
    q->maxLen = maxMsgLength;
    q->options = options;
    q->recvQ.byPriority = q->sendQ.byPriority = (options & MSG_Q_TYPE_MASK) == MSG_Q_PRIORITY;
    K.objs[q->handle] = q;
    return reinterpret_cast<MSG_Q_ID>(q->handle);
}

// Receivers and senders are woken with an error before the delete, since their wait queues are
// part of the object. Messages still queued are dropped.
STATUS msgQDelete(MSG_Q_ID id) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    MsgQ* q = qOf(id);
    if (!q) return ERROR;
    K.objs.erase(q->handle);
    while (Tcb* w = q->recvQ.front()) wake(w, ERROR, S_objLib_OBJ_DELETED);
    while (Tcb* w = q->sendQ.front()) wake(w, ERROR, S_objLib_OBJ_DELETED);
    delete q;
    afterCall(lk);
    return OK;
}

// Urgent messages go to the front, so they overtake each other too: after normal A and B, urgent C
// and then D leave the order D, C, A, B.
static void enqueue(MsgQ* q, const char* buf, std::size_t n, int pri) {
    if (pri == MSG_PRI_URGENT)
        q->msgs.emplace_front(buf, n);
    else
        q->msgs.emplace_back(buf, n);
}

STATUS msgQSend(MSG_Q_ID id, const char* buffer, UINT nBytes, _Vx_ticks_t timeout, int priority) {
    Lock lk(K.mu);
    MsgQ* q = qOf(id);
    if (!q) return ERROR;
    if (int(nBytes) > q->maxLen || (nBytes && !buffer)) {
        setErrno(S_msgQLib_INVALID_MSG_LENGTH);
        return ERROR;
    }
    bool task = canBlock() && K.cpu == tlSelf;
    // Tested before the queue is looked at: a caller that cannot wait must pass NO_WAIT even when
    // there is room.
    if (!task && timeout != NO_WAIT) {
        setErrno(S_msgQLib_NON_ZERO_TIMEOUT_AT_INT_LEVEL);
        return ERROR;
    }
    // A receiver waits only while no message is stored, so handing over directly skips nothing.
    // The copy is cut to the receiver's buffer: 100 bytes for an rxMax of 64 set rxGot to 64 and
    // the rest is lost.
    if (Tcb* r = q->recvQ.front()) {
        std::size_t n = std::min<std::size_t>(nBytes, r->rxMax);
        if (n) std::memcpy(r->rxBuf, buffer, n);
        r->rxGot = n;
        wake(r, OK, 0);
        afterCall(lk);
        return OK;
    }
    if (int(q->msgs.size()) < q->maxMsgs) {
        enqueue(q, buffer, nBytes, priority);
        afterCall(lk);
        return OK;
    }
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    Tcb* self = tlSelf;
    // Only the pointer is kept. The caller's buffer must stay unchanged until msgQReceive copies
    // it into the freed slot, which holds as long as this task sleeps.
    self->txBuf = buffer;
    self->txLen = nBytes;
    self->txPri = priority;
    int r = pend(lk, q->sendQ, q, timeout);
    afterCall(lk);
    return r;
}

ssize_t msgQReceive(MSG_Q_ID id, char* buffer, UINT maxNBytes, _Vx_ticks_t timeout) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    MsgQ* q = qOf(id);
    if (!q) return ERROR;
    if (!q->msgs.empty()) {
        std::string m = std::move(q->msgs.front());
        q->msgs.pop_front();
        std::size_t n = std::min<std::size_t>(m.size(), maxNBytes);
        if (n) std::memcpy(buffer, m.data(), n);
        // The freed slot goes to the first waiting sender under the same lock, so a later sender
        // cannot slip in before it. A full queue of 2 drops to 1 and is back at 2 before anyone
        // else sees it.
        if (Tcb* s = q->sendQ.front()) {
            enqueue(q, s->txBuf, s->txLen, s->txPri);
            wake(s, OK, 0);
        }
        afterCall(lk);
        return ssize_t(n);
    }
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    // Comes after the stored messages, so a caller that cannot wait may still fetch one that is
    // already there.
    if (!canBlock() || K.cpu != tlSelf) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    Tcb* self = tlSelf;
    self->rxBuf = buffer;
    self->rxMax = maxNBytes;
    self->rxGot = 0;
    int r = pend(lk, q->recvQ, q, timeout);
    ssize_t got = ssize_t(self->rxGot);
    afterCall(lk);
    // Zero is a valid result, meaning an empty message; a failed wait gives ERROR.
    return r == OK ? got : ERROR;
}

int msgQNumMsgs(MSG_Q_ID id) {
    Lock lk(K.mu);
    MsgQ* q = qOf(id);
    return q ? int(q->msgs.size()) : ERROR;
}

STATUS msgQInfoGet(MSG_Q_ID id, MSG_Q_INFO* info) {
    Lock lk(K.mu);
    MsgQ* q = qOf(id);
    if (!q || !info) return ERROR;
    info->numMsgs = int(q->msgs.size());
    // One list is enough: receivers wait when the queue is empty and senders when it is full, and
    // maxMsgs is at least 1.
    const PendQ& waiting = q->recvQ.empty() ? q->sendQ : q->recvQ;
    info->numTasks = int(waiting.q.size());
    info->sendTimeouts = q->sendTimeouts;
    info->recvTimeouts = q->recvTimeouts;
    info->options = q->options;
    info->maxMsgs = q->maxMsgs;
    info->maxMsgLength = q->maxLen;
    // The list pointers and their limits are input that the caller sets beforehand; null lists are
    // skipped.
    if (info->taskIdList) {
        int n = 0;
        for (Tcb* t : waiting.q)
            if (n < info->taskIdListMax) info->taskIdList[n++] = tidOf(t);
    }
    if (info->msgPtrList || info->msgLenList) {
        int n = 0;
        for (std::string& m : q->msgs) {
            if (n >= info->msgListMax) break;
            // Points into the queue's own storage, so it is valid only while that message stays
            // queued.
            if (info->msgPtrList) info->msgPtrList[n] = m.data();
            if (info->msgLenList) info->msgLenList[n] = int(m.size());
            ++n;
        }
    }
    return OK;
}

// ---- watchdogs ----

static Wd* wdOf(WDOG_ID id) {
    Wd* w = static_cast<Wd*>(lookup(id, ObjType::Wd));
    if (!w) setErrno(S_objLib_OBJ_ID_ERROR);
    return w;
}

WDOG_ID wdCreate() {
    if (refusedAtInterruptLevel()) return nullptr;
    Lock lk(K.mu);
    if (!K.running) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return nullptr;
    }
    Wd* w = new Wd;
    w->handle = newHandle();
    K.objs[w->handle] = w;
    return reinterpret_cast<WDOG_ID>(w->handle);
}

STATUS wdDelete(WDOG_ID id) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(K.mu);
    Wd* w = wdOf(id);
    if (!w) return ERROR;
    // An armed watchdog must leave K.wdq before the delete, or announceTicks would follow a
    // dangling pointer.
    if (w->armed) K.wdq.erase(w->it);
    K.objs.erase(w->handle);
    delete w;
    return OK;
}

STATUS wdStart(WDOG_ID id, int delay, FUNCPTR pRoutine, _Vx_usr_arg_t parameter) {
    Lock lk(K.mu);
    Wd* w = wdOf(id);
    if (!w) return ERROR;
    if (!pRoutine || delay < 0) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    // Starting a running watchdog replaces its earlier deadline, so it fires once for the latest
    // start.
    if (w->armed) K.wdq.erase(w->it);
    w->routine = pRoutine;
    w->param = parameter;
    // Brings dueTick up to the present, so the delay does not count from a tick that is already
    // past.
    catchUp();
    // A delay of 0 becomes one tick. At dueTick 100 a delay of 5 fires at 105, and both 0 and 1
    // fire at 101.
    w->it = K.wdq.emplace(K.dueTick + uint64_t(delay ? delay : 1), w);
    w->armed = true;
    K.clockCv.notify_all();
    return OK;
}

// Cancelling an idle watchdog succeeds. A routine that announceTicks has already taken off the
// queue still runs.
STATUS wdCancel(WDOG_ID id) {
    Lock lk(K.mu);
    Wd* w = wdOf(id);
    if (!w) return ERROR;
    if (w->armed) K.wdq.erase(w->it);
    w->armed = false;
    return OK;
}
