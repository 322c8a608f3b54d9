// Tasks. Priorities 0 (highest) to 255. Only the task holding the CPU runs; the
// highest-priority ready task holds it, equal priorities take turns in FIFO order, and
// a preempted task resumes before the others of its priority. A call that readies a
// higher-priority task hands over the CPU before it returns.
//
// Every task is a host thread. A task is switched only at a switch point (a kernel
// call, a register access, a wrapped host call, the end of interrupt level), never in
// the middle of its own code: so suspending, deleting or lowering another task takes
// effect at that task's next switch point. The only way that differs from the board is
// a task running inside cpuComputeBegin()/cpuComputeEnd() or a blocking host call: it
// is stopped when it comes back.
//
// A tid of 0 means the calling task wherever VxWorks allows it. Calls that fail return
// ERROR (or TASK_ID_ERROR / NULL) and set errno: S_objLib_OBJ_ID_ERROR for an id that
// is not a live task, S_intLib_NOT_ISR_CALLABLE at interrupt level.
#pragma once

#include <vxWorks.h>
#include <objLib.h>

#define M_taskLib (3 << 16)
#define S_taskLib_NAME_NOT_FOUND (M_taskLib | 101)
#define S_taskLib_TASK_HOOK_TABLE_FULL (M_taskLib | 102)
#define S_taskLib_TASK_HOOK_NOT_FOUND (M_taskLib | 103)
#define S_taskLib_ILLEGAL_PRIORITY (M_taskLib | 104)
#define S_taskLib_ILLEGAL_OPERATION (M_taskLib | 105)
#define S_taskLib_ILLEGAL_STACK_INFO (M_taskLib | 106)

// Options (accepted; the host thread always saves the floating-point state).
#define VX_SUPERVISOR_MODE 0x0001
#define VX_UNBREAKABLE 0x0002
#define VX_DEALLOC_STACK 0x0004
#define VX_FP_TASK 0x0008
#define VX_STDIO 0x0010
#define VX_ADA_DEBUG 0x0020
#define VX_FORTRAN 0x0040
#define VX_PRIVATE_ENV 0x0080
#define VX_NO_STACK_FILL 0x0100     // no 0xee fill: the stack-use query then reports 0
#define VX_TASK_NOACTIVATE 0x2000

// Task status bits (TASK_DESC.td_status).
#define WIND_READY 0x00
#define WIND_SUSPEND 0x01
#define WIND_PEND 0x02
#define WIND_DELAY 0x04
#define WIND_DEAD 0x08

#define VX_TASK_NAME_LENGTH 31

// What taskInfoGet reports; the shell's task list is built from it.
typedef struct {
    TASK_ID td_id;
    char td_name[VX_TASK_NAME_LENGTH + 1];
    int td_priority;          // current, including an inherited priority
    int td_basePriority;      // as set by taskSpawn / taskPrioritySet
    int td_status;            // WIND_* bits
    int td_options;
    FUNCPTR td_entry;
    size_t td_stackSize;      // as requested at spawn
    size_t td_stackHigh;      // most bytes ever used (0 with VX_NO_STACK_FILL)
    size_t td_stackMargin;    // td_stackSize - td_stackHigh, or 0 when over
    size_t td_stackCurrent;   // bytes in use at the last switch
    int td_errorStatus;       // errno at the last switch
    int td_delay;             // ticks left of a delay or timeout, 0 when none
    int td_lockCount;         // taskLock depth
    int td_safeCount;         // taskSafe depth
} TASK_DESC;

#ifdef __cplusplus
extern "C" {
#endif

// Creates and starts a task; name NULL gives "tN". Returns its id or TASK_ID_ERROR
// (S_taskLib_ILLEGAL_PRIORITY for a priority outside 0..255, S_intLib_NOT_ISR_CALLABLE).
TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                  _Vx_usr_arg_t arg1 VX_DEFAULT_ARG, _Vx_usr_arg_t arg2 VX_DEFAULT_ARG, _Vx_usr_arg_t arg3 VX_DEFAULT_ARG,
                  _Vx_usr_arg_t arg4 VX_DEFAULT_ARG, _Vx_usr_arg_t arg5 VX_DEFAULT_ARG, _Vx_usr_arg_t arg6 VX_DEFAULT_ARG,
                  _Vx_usr_arg_t arg7 VX_DEFAULT_ARG, _Vx_usr_arg_t arg8 VX_DEFAULT_ARG, _Vx_usr_arg_t arg9 VX_DEFAULT_ARG,
                  _Vx_usr_arg_t arg10 VX_DEFAULT_ARG);
// As taskSpawn, but the task stays suspended until taskActivate.
TASK_ID taskCreate(const char* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                   _Vx_usr_arg_t arg1 VX_DEFAULT_ARG, _Vx_usr_arg_t arg2 VX_DEFAULT_ARG, _Vx_usr_arg_t arg3 VX_DEFAULT_ARG,
                   _Vx_usr_arg_t arg4 VX_DEFAULT_ARG, _Vx_usr_arg_t arg5 VX_DEFAULT_ARG, _Vx_usr_arg_t arg6 VX_DEFAULT_ARG,
                   _Vx_usr_arg_t arg7 VX_DEFAULT_ARG, _Vx_usr_arg_t arg8 VX_DEFAULT_ARG, _Vx_usr_arg_t arg9 VX_DEFAULT_ARG,
                   _Vx_usr_arg_t arg10 VX_DEFAULT_ARG);
STATUS taskActivate(TASK_ID tid);

// Deletes a task: its delete hooks run in the caller, then it ends. A task that is
// taskSafe (or holds a SEM_DELETE_SAFE mutex) is deleted when it becomes unsafe; the
// caller waits for that. taskDeleteForce does not wait. Mutexes the task holds stay
// taken, as on the board (semMGiveForce frees them). The root task cannot be deleted
// (S_taskLib_ILLEGAL_OPERATION): it ends with vxKernelStop.
STATUS taskDelete(TASK_ID tid);
STATUS taskDeleteForce(TASK_ID tid);
// Ends the task and starts it again from its entry with its original arguments,
// priority and options, under the same id. Not for the root task or posix threads
// (S_taskLib_ILLEGAL_OPERATION).
STATUS taskRestart(TASK_ID tid);

STATUS taskSuspend(TASK_ID tid);
STATUS taskResume(TASK_ID tid);

// Sets the base priority; an inherited priority stays in force until released.
STATUS taskPrioritySet(TASK_ID tid, int newPriority);
STATUS taskPriorityGet(TASK_ID tid, int* pPriority);

// No other task runs until the matching taskUnlock, unless the caller blocks (then
// others run, and the lock is back in force when it runs again). Interrupt level still
// runs. taskUnlock is a switch point.
STATUS taskLock(void);
STATUS taskUnlock(void);

// Protects the caller from deletion until the matching taskUnsafe.
STATUS taskSafe(void);
STATUS taskUnsafe(void);

// Waits this many ticks; 0 lets the other ready tasks of the same priority run first.
STATUS taskDelay(_Vx_ticks_t ticks);

TASK_ID taskIdSelf(void);
// OK when tid is a live task.
STATUS taskIdVerify(TASK_ID tid);
// The task's name (valid while the task lives), NULL for a bad id.
char* taskName(TASK_ID tid);
// TASK_ID_ERROR and S_taskLib_NAME_NOT_FOUND when no task has that name.
TASK_ID taskNameToId(const char* name);

BOOL taskIsReady(TASK_ID tid);
BOOL taskIsSuspended(TASK_ID tid);
BOOL taskIsPended(TASK_ID tid);
BOOL taskIsDelayed(TASK_ID tid);

// Fills idList with up to maxTasks live task ids, in creation order; returns the count.
int taskIdListGet(TASK_ID idList[], int maxTasks);
// Name, entry, priority, status, stack use and errno of a task.
STATUS taskInfoGet(TASK_ID tid, TASK_DESC* pTaskDesc);
// The shell's status text: "READY", "PEND", "DELAY", "SUSPEND", "PEND+T", "DELAY+S",
// "PEND+S", "PEND+T+S", with "+I" when running at an inherited priority. pString needs
// 12 bytes.
STATUS taskStatusString(TASK_ID tid, char* pString);
// Stack use of a task: the size requested at spawn and the most bytes ever used.
STATUS taskStackUse(TASK_ID tid, size_t* pSize, size_t* pHigh);

#ifdef __cplusplus
}
#endif
