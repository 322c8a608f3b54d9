// Event groups and the event-flag wrappers every task uses.
//
// A group's bits and its five waiter slots live in the record and change only under
// the interrupt lock, so NU_Set_Events and SetEventFlags may be called from interrupt
// handlers and timer routines. A waiting task sleeps on a binary semaphore of its own
// slot; a set wakes every waiter whose request is met, and each woken waiter checks
// the bits again itself. Waits must not be made at interrupt level.
//
// Two numberings of the wait kinds exist, both used by callers:
//   NU operations (NU_Retrieve_Events): 0 OR, 1 OR+consume, 2 AND, 3 AND+consume.
//   ReadEventFlags wait types:          0 AND, 1 AND+consume, 2 OR, 3 OR+consume.
#pragma once

#include "runtime/nucleus.h"

constexpr int NU_EVENT_WAITERS = 5;
constexpr int NU_MAX_EVENT_GROUPS = 25;

struct EVENT_WAITER {
    TASK_ID tid;                  // 0 = slot free
    UNSIGNED requested;
    UNSIGNED operation;
    UNSIGNED reserved;
    UNSIGNED startTick;
    SEM_ID sem;
};

struct NU_EVENT_GROUP_OBJ {
    SEM_ID lock;                  // created with the group; the bits use the interrupt lock
    UNSIGNED index;               // position in Events
    char name[NU_MAX_NAME];
    UNSIGNED current;
    EVENT_WAITER waiters[NU_EVENT_WAITERS];
};

struct EVENT_GROUP_ENTRY {
    TASK_ID creator;
    NU_EVENT_GROUP_OBJ* group;
};
extern EVENT_GROUP_ENTRY Events[NU_MAX_EVENT_GROUPS];
extern UNSIGNED Total_Event_Groups;
extern SEM_ID Sem_EventGroup;

// 0, or -8 ("SEM Create FAIL" to the test-message output) when 25 groups exist.
// Groups are never deleted.
STATUS NU_Create_Event_Group(NU_EVENT_GROUP_OBJ* group, const char* name);

// Operation bit 1 set: AND the bits into the group, clear: OR them in. Wakes every
// waiter whose request is now met. Always 0.
STATUS NU_Set_Events(NU_EVENT_GROUP_OBJ* group, UNSIGNED bits, OPTION operation);

// Request bits with operation 0-3 (bit 1 all bits, bit 0 consume). Returns 0 with the
// satisfying bits in *out; -36 when unmet and suspend is 0; -50 when the wait ended
// unmet (also at once for a woken waiter whose bits another consumed first), out 0.
// AND never consumes unless asked to; OR+consume clears only the requested bits seen.
// When all five waiter slots are taken, the extra waiter polls the group every tick
// for the length of its wait instead of sleeping on a slot.
STATUS NU_Retrieve_Events(NU_EVENT_GROUP_OBJ* group, UNSIGNED requested, OPTION operation,
                          UNSIGNED* out, UNSIGNED suspend);

void EventTaskSuspendCreate(EVENT_WAITER* slot, UNSIGNED requested, UNSIGNED operation);
void EventTaskSuspendDelete(EVENT_WAITER* slot);

// Operation 5 ANDs the bits in (pass the complement of the bits to clear); any other
// value (callers pass 4) ORs them in. Returns 1. Callable at interrupt level.
int SetEventFlags(NU_EVENT_GROUP_OBJ* group, UNSIGNED bits, OPTION operation);

// Wait type: 0 AND, 1 AND+consume, 2 OR, 3 OR+consume, other OR. Wait: 0 one check,
// 1 forever, n at most n ticks; long waits run in slices of 200 ticks, each followed by
// the software watchdog's answer. Returns 1 with the bits that met the request in *out,
// or 0 with *out 0.
int ReadEventFlags(NU_EVENT_GROUP_OBJ* group, UNSIGNED mask, UNSIGNED* out, OPTION waitType,
                   UNSIGNED wait);

constexpr UNSIGNED EVENT_WAIT_SLICE = 200;
