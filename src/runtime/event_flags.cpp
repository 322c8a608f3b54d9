/*
 * Lets tasks wait for bits that other tasks or interrupt handlers change in a shared group.
 * NU_Retrieve_Events first tries to take the bits at once, then claims a waiter slot with a
 * private semaphore and sleeps. NU_Set_Events changes the bits and gives the semaphore of each
 * waiter it satisfies, and a woken task evaluates the bits again for itself. Bits and slots change
 * under the interrupt lock, while the table of groups is filled under Sem_EventGroup.
 */
#include "runtime/event_flags.h"

#include "hostports/test_message.h"
#include "runtime/sw_watchdog.h"

#include <intLib.h>
#include <tickLib.h>

#include <cstring>

EVENT_GROUP_ENTRY Events[NU_MAX_EVENT_GROUPS];
UNSIGNED Total_Event_Groups;
SEM_ID Sem_EventGroup;

namespace {

bool wantsAll(UNSIGNED op) { return (op & 2u) != 0; }
bool consumes(UNSIGNED op) { return (op & 1u) != 0; }

// A request of 0 is never met, since m is then 0. With current 0x05 and requested 0x06, m is 0x04:
// enough for OR, not for AND.
bool requestMet(UNSIGNED requested, UNSIGNED current, UNSIGNED op) {
    UNSIGNED m = requested & current;
    return m != 0 && (!wantsAll(op) || m == requested);
}

// Under the interrupt lock: takes a met request, consuming when asked.
bool takeIfMet(NU_EVENT_GROUP_OBJ* g, UNSIGNED requested, UNSIGNED op, UNSIGNED* out) {
    if (!requestMet(requested, g->current, op)) return false;
    *out = requested & g->current;
    if (consumes(op)) g->current &= ~requested;
    return true;
}

int kernelTimeout(UNSIGNED suspend) {
    if (suspend == NU_SUSPEND) return WAIT_FOREVER;
    // Larger counts would turn negative in the cast, and -1 is the kernel's WAIT_FOREVER, so a
    // long finite wait is capped instead.
    if (suspend > 0x7FFFFFFFu) return 0x7FFFFFFF;
    return static_cast<int>(suspend);
}

// Every slot taken: rather than sleep on a slot that is not there, look at the group
// once a tick for the length of the wait.
STATUS pollWithoutSlot(NU_EVENT_GROUP_OBJ* g, UNSIGNED requested, UNSIGNED op, UNSIGNED* out,
                       UNSIGNED suspend) {
    UNSIGNED waited = 0;
    for (;;) {
        // The delay comes before the check because the caller has just found the request unmet.
        taskDelay(1);
        ++waited;
        int key = intLock();
        bool met = takeIfMet(g, requested, op, out);
        intUnlock(key);
        if (met) return NU_SUCCESS;
        if (suspend != NU_SUSPEND && waited >= suspend) {
            *out = 0;
            return NU_TIMEOUT;
        }
    }
}

}  // namespace

STATUS NU_Create_Event_Group(NU_EVENT_GROUP_OBJ* group, const char* name) {
    // The first group clears the table and makes the mutex, so that call must have finished before
    // a second task creates a group.
    if (Total_Event_Groups == 0) {
        std::memset(Events, 0, sizeof Events);
        if (Sem_EventGroup == SEM_ID{})
            Sem_EventGroup = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    }
    if (Total_Event_Groups >= NU_MAX_EVENT_GROUPS) {
        SendTestMessage("SEM Create FAIL\r\n", TEST_MSG_DEFAULT_PORT);
        return NU_EVENT_TABLE_FULL;
    }
    semTake(Sem_EventGroup, WAIT_FOREVER);
    std::memset(group, 0, sizeof *group);
    nuCopyName(group->name, name, NU_MAX_NAME);
    group->lock = semMCreate(SEM_Q_PRIORITY);
    group->current = 0;
    UNSIGNED index = Total_Event_Groups;
    Events[index].creator = taskIdSelf();
    Events[index].group = group;
    group->index = index;
    ++Total_Event_Groups;
    semGive(Sem_EventGroup);
    return NU_SUCCESS;
}

STATUS NU_Set_Events(NU_EVENT_GROUP_OBJ* group, UNSIGNED bits, OPTION operation) {
    int key = intLock();
    if (wantsAll(operation))
        group->current &= bits;
    else
        group->current |= bits;
    // Waiters are only woken here and nothing is consumed for them, so one set can wake several
    // tasks; the first consumer to run takes the bits and the others may find them gone.
    for (EVENT_WAITER& w : group->waiters) {
        if (w.tid != TASK_ID{} && w.sem != SEM_ID{} &&
            requestMet(w.requested, group->current, w.operation))
            semGive(w.sem);   // the waiter checks and frees its slot itself
    }
    intUnlock(key);
    return NU_SUCCESS;
}

void EventTaskSuspendCreate(EVENT_WAITER* slot, UNSIGNED requested, UNSIGNED operation) {
    slot->requested = requested;
    slot->operation = operation;
    slot->reserved = 0;
    // NU_Retrieve_Events stores its semaphore in the slot beforehand, so nothing is created here
    // while it holds the interrupt lock.
    if (slot->sem == SEM_ID{}) slot->sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    slot->startTick = static_cast<UNSIGNED>(tickGet());
}

void EventTaskSuspendDelete(EVENT_WAITER* slot) {
    SEM_ID sem = slot->sem;
    // The slot is emptied before the semaphore is deleted, so a set passing over the slots does
    // not give a dead one.
    slot->sem = SEM_ID{};
    slot->tid = TASK_ID{};
    if (sem != SEM_ID{}) semDelete(sem);
}

STATUS NU_Retrieve_Events(NU_EVENT_GROUP_OBJ* group, UNSIGNED requested, OPTION operation,
                          UNSIGNED* out, UNSIGNED suspend) {
    UNSIGNED op = operation & 3u;
    int key = intLock();
    bool met = takeIfMet(group, requested, op, out);
    intUnlock(key);
    if (met) return NU_SUCCESS;
    if (suspend == 0) {
        *out = 0;
        return NU_NOT_PRESENT;
    }

    // The slot's semaphore is made before the slot is claimed, so the claim itself is
    // only a few stores under the interrupt lock.
    SEM_ID sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (sem == SEM_ID{}) {
        *out = 0;
        return NU_TIMEOUT;
    }
    EVENT_WAITER* slot = nullptr;
    // Check and claim share one interrupt lock: a set landing between them would find no slot to
    // wake, and the task would sleep although its bits are there.
    key = intLock();
    if (takeIfMet(group, requested, op, out)) {   // set while the semaphore was made
        intUnlock(key);
        semDelete(sem);
        return NU_SUCCESS;
    }
    for (EVENT_WAITER& w : group->waiters) {
        if (w.tid == TASK_ID{}) {
            slot = &w;
            break;
        }
    }
    if (slot) {
        slot->tid = taskIdSelf();
        slot->sem = sem;
        EventTaskSuspendCreate(slot, requested, op);
    }
    intUnlock(key);
    if (!slot) {
        semDelete(sem);
        return pollWithoutSlot(group, requested, op, out, suspend);
    }

    // The result is not needed: after a wake-up and a timeout alike the bits decide, so bits set
    // just as the time ran out still count.
    semTake(sem, kernelTimeout(suspend));

    key = intLock();
    UNSIGNED m = requested & group->current;
    // Cleared under the interrupt lock that NU_Set_Events also holds, so the semaphore is out of
    // its reach before semDelete.
    slot->sem = SEM_ID{};
    slot->tid = TASK_ID{};
    STATUS status;
    if (wantsAll(op)) {
        if (m != requested) {
            *out = 0;
            status = NU_TIMEOUT;
        } else {
            if (consumes(op)) group->current &= ~m;
            *out = m;
            status = NU_SUCCESS;
        }
    } else {
        // With current 0x0B, requested 0x06 and OR with consume, m is 0x02: the caller gets 0x02
        // and the group keeps 0x09.
        if (consumes(op)) group->current &= ~m;
        *out = m;
        status = m ? NU_SUCCESS : NU_TIMEOUT;
    }
    intUnlock(key);
    semDelete(sem);
    return status;
}

int SetEventFlags(NU_EVENT_GROUP_OBJ* group, UNSIGNED bits, OPTION operation) {
    NU_Set_Events(group, bits, operation == 5 ? NU_AND : NU_OR);
    return 1;
}

namespace {

OPTION nuOperation(OPTION waitType) {
    switch (waitType) {
    case 0: return NU_AND;
    case 1: return NU_AND_CONSUME;
    case 2: return NU_OR;
    case 3: return NU_OR_CONSUME;
    default: return NU_OR;
    }
}

}  // namespace

int ReadEventFlags(NU_EVENT_GROUP_OBJ* group, UNSIGNED mask, UNSIGNED* out, OPTION waitType,
                   UNSIGNED wait) {
    OPTION op = nuOperation(waitType);
    STATUS status;
    if (wait == 0) {
        status = NU_Retrieve_Events(group, mask, op, out, NU_NO_SUSPEND);
        return status == NU_SUCCESS ? 1 : 0;
    }
    if (wait == 1) {
        do {
            status = NU_Retrieve_Events(group, mask, op, out, EVENT_WAIT_SLICE);
            WDOGTaskMsgHandler();
        } while (status == NU_TIMEOUT);
        return status == NU_SUCCESS ? 1 : 0;
    }
    UNSIGNED remaining = wait;
    for (;;) {
        // A wait of 450 runs as slices of 200, 200 and 50 ticks; remaining reaches 0 exactly,
        // since a slice is never larger than what is left.
        UNSIGNED slice = remaining < EVENT_WAIT_SLICE ? remaining : EVENT_WAIT_SLICE;
        status = NU_Retrieve_Events(group, mask, op, out, slice);
        WDOGTaskMsgHandler();
        if (status != NU_TIMEOUT) return status == NU_SUCCESS ? 1 : 0;
        remaining -= slice;
        if (remaining == 0) return 0;
    }
}
