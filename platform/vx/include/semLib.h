// Semaphores: binary, counting and mutual exclusion. A give that readies a
// higher-priority task hands the CPU to it before semGive returns. Waiters queue in
// FIFO order (SEM_Q_FIFO) or by priority (SEM_Q_PRIORITY).
//
// Errors (errno): S_objLib_OBJ_ID_ERROR bad or deleted id, S_objLib_OBJ_UNAVAILABLE
// NO_WAIT and not available, S_objLib_OBJ_TIMEOUT the wait ran out,
// S_objLib_OBJ_DELETED deleted while waiting, S_intLib_NOT_ISR_CALLABLE a take (or a
// mutex give) at interrupt level, S_semLib_INVALID_OPERATION a give of a mutex by a
// task that does not own it, S_semLib_INVALID_OPTION bad create options.
#pragma once

#include <vxWorks.h>
#include <objLib.h>

#define M_semLib (22 << 16)
#define S_semLib_INVALID_STATE (M_semLib | 101)
#define S_semLib_INVALID_OPTION (M_semLib | 102)
#define S_semLib_INVALID_QUEUE_TYPE (M_semLib | 103)
#define S_semLib_INVALID_OPERATION (M_semLib | 104)

#define SEM_Q_MASK 0x3
#define SEM_Q_FIFO 0x0
#define SEM_Q_PRIORITY 0x1
#define SEM_DELETE_SAFE 0x4        // mutex: the owner cannot be deleted
#define SEM_INVERSION_SAFE 0x8     // mutex: the owner inherits its waiters' priority
#define SEM_EVENTSEND_ERR_NOTIFY 0x10
#define SEM_INTERRUPTIBLE 0x20

typedef enum { SEM_EMPTY = 0, SEM_FULL = 1 } SEM_B_STATE;
typedef enum { SEM_TYPE_BINARY = 0, SEM_TYPE_MUTEX = 1, SEM_TYPE_COUNTING = 2 } SEM_TYPE;

typedef struct {
    UINT numTasks;       // tasks waiting
    SEM_TYPE semType;
    int options;
    union {
        UINT count;      // counting
        BOOL full;       // binary
        TASK_ID owner;   // mutex, NULL when free
    } state;
} SEM_INFO;

#ifdef __cplusplus
extern "C" {
#endif

// NULL on failure (S_semLib_INVALID_OPTION; SEM_INVERSION_SAFE needs SEM_Q_PRIORITY).
SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);

// timeout in ticks, NO_WAIT or WAIT_FOREVER. A mutex owner may take again (it must
// give as often).
STATUS semTake(SEM_ID semId, _Vx_ticks_t timeout);
STATUS semGive(SEM_ID semId);
// Readies every waiter of a binary or counting semaphore without changing its state.
STATUS semFlush(SEM_ID semId);
// Waiters get ERROR with S_objLib_OBJ_DELETED.
STATUS semDelete(SEM_ID semId);
// Gives a mutex whoever owns it.
STATUS semMGiveForce(SEM_ID semId);

// Fills idList with up to maxTasks waiting tasks in queue order; returns their number
// (all of them when idList is NULL), ERROR for a bad id.
int semInfo(SEM_ID semId, TASK_ID idList[], int maxTasks);
STATUS semInfoGet(SEM_ID semId, SEM_INFO* pInfo);

#ifdef __cplusplus
}
#endif
