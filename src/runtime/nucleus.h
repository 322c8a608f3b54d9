// Nucleus-style RTOS layer over VxWorks: the application owns every control record
// (a global named for its role, such as task_reader or sem_process), creates it once at
// start-up and passes it by address to every call. Status codes are the Nucleus ones
// below; option values are the same numbers throughout the layer.
//
// Tasks and semaphores map one to one onto kernel objects. Event groups (event_flags.h)
// keep their bits in the record under the interrupt lock, so interrupt handlers and
// timer routines may set them. Queues and mailboxes are in queues.h and mailbox.h,
// application timers in app_timers.h, pipes in pipes.h.
#pragma once

#include <vxWorks.h>
#include <taskLib.h>
#include <semLib.h>

#include <cstddef>
#include <cstdint>

typedef uint32_t UNSIGNED;
typedef uint8_t OPTION;

// Status codes of the layer.
enum : int {
    NU_SUCCESS = 0,
    NU_INT_CONTEXT = -1,          // semaphore take attempted at interrupt level
    NU_OBJECT_FAILED = -6,        // create, give, take or delete refused by the kernel
    NU_EVENT_TABLE_FULL = -8,
    NU_HISR_FAILED = -9,
    NU_MAILBOX_FAILED = -10,
    NU_NO_MEMORY = -11,
    NU_PIPE_FAILED = -14,
    NU_TIMER_ACTIVE = -35,
    NU_NOT_PRESENT = -36,
    NU_TIMEOUT = -50,
};

// Option values.
constexpr UNSIGNED NU_NO_SUSPEND = 0;
constexpr UNSIGNED NU_SUSPEND = 0xFFFFFFFFu;
constexpr OPTION NU_FIFO = 6;
constexpr OPTION NU_PRIORITY = 11;
constexpr OPTION NU_FIXED_SIZE = 7;
constexpr OPTION NU_VARIABLE_SIZE = 13;
constexpr OPTION NU_START = 12;
constexpr OPTION NU_NO_START = 9;
constexpr OPTION NU_PREEMPT = 10;
constexpr OPTION NU_ENABLE_TIMER = 5;
constexpr OPTION NU_DISABLE_TIMER = 4;
constexpr OPTION NU_OR = 0;
constexpr OPTION NU_OR_CONSUME = 1;
constexpr OPTION NU_AND = 2;
constexpr OPTION NU_AND_CONSUME = 3;

constexpr std::size_t NU_MAX_NAME = 10;

typedef void (*NU_TASK_ENTRY)(UNSIGNED argc, void* argv);

struct NU_TASK_OBJ {
    NU_TASK_OBJ* next;            // Created_Task_List links
    NU_TASK_OBJ* prev;
    TASK_ID tid;                  // 0 = no task
    char name[NU_MAX_NAME];       // not necessarily terminated
    uint8_t valid;
    uint8_t priority;
    uint8_t preemptable;
    uint8_t started;              // 1 once the task has been activated
    void* stackAddress;           // null = the kernel allocates
    uint32_t reserved[2];
    uint32_t stackSize;
    uint32_t stackSize2;
    NU_TASK_ENTRY entry;
    UNSIGNED argc;
    void* argv;
};

struct NU_SEMAPHORE_OBJ {
    SEM_ID id;
    char name[NU_MAX_NAME];
    UNSIGNED initialCount;
    uint8_t fifo;                 // 1: waiters in arrival order, 0: by priority
    int32_t kind;                 // 0 counting, 1 binary, 2 mutex
    int32_t inherit;              // mutexes only
};

struct NU_HISR_OBJ {
    SEM_ID sem;
    TASK_ID tid;
    char name[NU_MAX_NAME];
    uint8_t priority;
    void* stackAddress;
    UNSIGNED stackSize;
    void (*entry)();
};

// The list of every task record created through NU_Create_Task, guarded by Sem_TaskList.
struct NU_TASK_LIST {
    NU_TASK_OBJ* head;
    NU_TASK_OBJ* tail;
};
extern NU_TASK_LIST Created_Task_List;
extern UNSIGNED Total_Created_Tasks;
extern SEM_ID Sem_TaskList;

// --- Tasks -------------------------------------------------------------------------

// Creates a floating-point kernel task for the record and lists it; with start 12 it runs
// at once, with 9 it waits for TASK_Resume. Returns 0, or -6 (record not listed).
STATUS NU_Create_Task(NU_TASK_OBJ* task, const char* name, NU_TASK_ENTRY entry, UNSIGNED argc,
                      void* argv, void* stackAddress, UNSIGNED stackSize, OPTION priority,
                      UNSIGNED timeSlice, OPTION preempt, OPTION start);

// First call on a never-started record activates the task, later calls resume it; a
// record without a task is left alone.
void TASK_Resume(NU_TASK_OBJ* task);
void TASK_Suspend(NU_TASK_OBJ* task);
void TASK_ChangePriority(NU_TASK_OBJ* task, OPTION priority);
int TASK_GetPriority(NU_TASK_OBJ* task);

// Deletes the task when it still exists and forgets its id. 0 when there was none, -1
// when the id no longer named a task, else the kernel's delete result.
STATUS TASK_Terminate(NU_TASK_OBJ* task);

// Deletes the task when it exists and creates it again, not started, from the record.
// 0, or -6 when the new task cannot be created.
STATUS TASK_Reset(NU_TASK_OBJ* task);

// The record of the calling task; null for a task not created through this layer. Takes
// Sem_TaskList: never at interrupt level.
NU_TASK_OBJ* NU_Current_Task_Pointer();
NU_TASK_OBJ* TASK_CurrentTaskPointer();

// Copies the caller's 10-byte record name into out; null when the caller has no record.
char* TASK_GetCurrenName(char* out);

// Kernel task-delete hook (installed at start-up). Event groups keep no per-task state.
int deleteTaskCleanup(WIND_TCB* tcb);
int CleanUpEventGroups();

int TASK_status(int value);
int HISR_status(int value);

// --- Semaphores --------------------------------------------------------------------

// Counting semaphore; order 6 queues waiters first in first out, else by priority. 0 or -6.
STATUS NU_Create_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, UNSIGNED initialCount,
                           OPTION order);
// Binary semaphore, full when initial is non-zero. 0 or -6.
STATUS NU_Create_Binary_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, UNSIGNED initial,
                                  OPTION order);
// Mutex (priority order, delete-safe, priority inheritance when inherit). 0 or -6.
STATUS NU_Create_Mutex_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, uint8_t inherit);

// 0 taken, -50 when the wait timed out, -6 on any other failure, -1 (with a log line)
// at interrupt level.
STATUS NU_Obtain_Semaphore(NU_SEMAPHORE_OBJ* sem, UNSIGNED suspend);
STATUS NU_Release_Semaphore(NU_SEMAPHORE_OBJ* sem);
// Deletes and clears the id; 0, or -6 with the id kept.
STATUS NU_Delete_Semaphore(NU_SEMAPHORE_OBJ* sem);
// Recreates the semaphore of the recorded kind and order with a new count; 0 or -6.
STATUS NU_Reset_Semaphore(NU_SEMAPHORE_OBJ* sem, UNSIGNED initialCount);
STATUS NU_Semaphore_Information(...);   // not supported: -6

// wait 0 polls, 1 waits forever, n waits n ticks. 1 when taken, 0 otherwise (at once for
// a semaphore that was never created).
int SEM_Obtain(NU_SEMAPHORE_OBJ* sem, UNSIGNED wait);
// Gives the semaphore; 0, or -6 (also for a semaphore that was never created).
STATUS SEM_Release(NU_SEMAPHORE_OBJ* sem);
// 1 when NU_Reset_Semaphore succeeded, else 0.
int SemReset(NU_SEMAPHORE_OBJ* sem, UNSIGNED initialCount);
// Stores the count the kernel reports (a mutex counts 1 while free) and returns 0; -1
// when the kernel query fails.
int SEM_CurrentCount(NU_SEMAPHORE_OBJ* sem, UNSIGNED* count);
// That count, or -1.
int SemInfo(NU_SEMAPHORE_OBJ* sem);

// --- HISRs -------------------------------------------------------------------------

// Creates the record's semaphore and a task that runs entry every time the HISR is
// activated. 0, or -9 when no task results.
STATUS NU_Create_HISR(NU_HISR_OBJ* hisr, const char* name, void (*entry)(), OPTION priority,
                      void* stackAddress, UNSIGNED stackSize);
// Gives the HISR's semaphore; callable at interrupt level. 0 or -6.
STATUS NU_Activate_HISR(NU_HISR_OBJ* hisr);
STATUS HISR_Activate(NU_HISR_OBJ* hisr);
void entry_HISR(NU_HISR_OBJ* hisr);

// --- Memory ------------------------------------------------------------------------

// Free bytes of the system memory partition; 0 when the query fails.
size_t memory_avalible();
// Aligned allocation from the system heap; *status 0, or -11 with a null result.
void* memory_allocate(STATUS* status, UNSIGNED size, UNSIGNED alignment);

// Copies a creation name into a record field: exactly n bytes of the caller's text,
// zero-filled past its end.
void nuCopyName(char* field, const char* name, std::size_t n);
