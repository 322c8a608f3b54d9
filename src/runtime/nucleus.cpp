/*
 * Provides Nucleus-style tasks, semaphores, HISRs and memory calls on top of VxWorks kernel
 * objects. Task and semaphore records keep their creation parameters beside the kernel id, so a
 * reset can build a fresh kernel object from the record alone. Created tasks are linked into one
 * list under a mutex, which is how a running task finds its own record. A HISR is an ordinary task
 * that waits on a binary semaphore and runs its entry when activated. Records belong to the caller
 * and must outlive their use here.
 */
#include "runtime/nucleus.h"

#include <errnoLib.h>
#include <intLib.h>
#include <logLib.h>
#include <memLib.h>
#include <memPartLib.h>
#include <objLib.h>

#include <cstdlib>
#include <cstring>

NU_TASK_LIST Created_Task_List;
UNSIGNED Total_Created_Tasks;
// Guards the list and its count. It stays null until the first task is listed, and the functions
// that walk the list test for that.
SEM_ID Sem_TaskList;

// Pads with zeros, but a name of n or more characters leaves no terminator: "CameraTask" fills a
// ten-byte field completely. A null name gives all zeros.
void nuCopyName(char* field, const char* name, std::size_t n) {
    std::memset(field, 0, n);
    if (name) std::strncpy(field, name, n);
}

namespace {

// Kernel calls want a terminated name; record names are exactly ten bytes.
struct TermName {
    char text[NU_MAX_NAME + 1];
    explicit TermName(const char* field) {
        std::memcpy(text, field, NU_MAX_NAME);
        text[NU_MAX_NAME] = '\0';
    }
};

bool noTask(TASK_ID tid) { return tid == TASK_ID{} || tid == TASK_ID_ERROR; }

// Works from the record only, so creation and TASK_Reset build the same task. taskCreate leaves it
// suspended until taskActivate.
TASK_ID createKernelTask(NU_TASK_OBJ* t) {
    TermName name(t->name);
    // Host threads own their stacks: a given stack address is recorded, the size is used.
    TASK_ID tid = taskCreate(name.text, t->priority, VX_FP_TASK, t->stackSize,
                      reinterpret_cast<FUNCPTR>(t->entry),
                      static_cast<_Vx_usr_arg_t>(t->argc),
                      reinterpret_cast<_Vx_usr_arg_t>(t->argv));
    // Turns the kernel's error id into the null id, so the record has one value for "no task".
    return tid == TASK_ID_ERROR ? TASK_ID{} : tid;
}

// The caller holds Sem_TaskList. Only addresses are compared, because a record about to be created
// may hold arbitrary bytes and its own links cannot be relied on.
bool isListed(const NU_TASK_OBJ* t) {
    for (NU_TASK_OBJ* n = Created_Task_List.head; n; n = n->next)
        if (n == t) return true;
    return false;
}

// A record created a second time must not be linked twice (the list would loop).
void unlistTask(NU_TASK_OBJ* t) {
    // Without the semaphore no task was ever listed, so there is nothing to unlink.
    if (Sem_TaskList == SEM_ID{}) return;
    semTake(Sem_TaskList, WAIT_FOREVER);
    if (isListed(t)) {
        // A missing neighbour means the record is at that end of the list, so head or tail moves
        // instead.
        if (t->prev) t->prev->next = t->next; else Created_Task_List.head = t->next;
        if (t->next) t->next->prev = t->prev; else Created_Task_List.tail = t->prev;
        --Total_Created_Tasks;
    }
    semGive(Sem_TaskList);
}

void listTask(NU_TASK_OBJ* t) {
    if (Sem_TaskList == SEM_ID{}) {
        // First creation happens on the start-up task before any other task runs.
        Sem_TaskList = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
        Created_Task_List.head = Created_Task_List.tail = nullptr;
    }
    semTake(Sem_TaskList, WAIT_FOREVER);
    t->next = nullptr;
    t->prev = Created_Task_List.tail;
    if (Created_Task_List.tail)
        Created_Task_List.tail->next = t;
    else
        Created_Task_List.head = t;
    Created_Task_List.tail = t;
    ++Total_Created_Tasks;
    semGive(Sem_TaskList);
}

}  // namespace

// --- Tasks -------------------------------------------------------------------------

STATUS NU_Create_Task(NU_TASK_OBJ* task, const char* name, NU_TASK_ENTRY entry, UNSIGNED argc,
                      void* argv, void* stackAddress, UNSIGNED stackSize, OPTION priority,
                      UNSIGNED /*timeSlice*/, OPTION preempt, OPTION start) {
    // Must come before the memset, which would erase the links needed to take the record out.
    unlistTask(task);
    std::memset(task, 0, sizeof *task);
    nuCopyName(task->name, name, NU_MAX_NAME);
    task->priority = priority;
    task->preemptable = preempt == NU_PREEMPT;
    task->stackAddress = stackAddress;
    task->stackSize = task->stackSize2 = stackSize;
    task->entry = entry;
    task->argc = argc;
    task->argv = argv;
    task->tid = createKernelTask(task);
    // On failure the record stays unlisted with valid at 0.
    if (noTask(task->tid)) return NU_OBJECT_FAILED;
    task->valid = 1;
    // Listed before activation: a new task of higher priority may run at once, and must already
    // find itself through NU_Current_Task_Pointer.
    listTask(task);
    if (start == NU_START) {
        task->started = 1;
        taskActivate(task->tid);
    }
    return NU_SUCCESS;
}

void TASK_Resume(NU_TASK_OBJ* task) {
    if (noTask(task->tid)) return;
    // A task never activated needs taskActivate for its first run; later calls undo a suspend with
    // taskResume. The flag is set first, as the task may preempt the caller.
    if (!task->started) {
        task->started = 1;
        taskActivate(task->tid);
    } else {
        taskResume(task->tid);
    }
}

void TASK_Suspend(NU_TASK_OBJ* task) {
    if (!noTask(task->tid)) taskSuspend(task->tid);
}

void TASK_ChangePriority(NU_TASK_OBJ* task, OPTION priority) {
    if (noTask(task->tid)) return;
    // Recorded as well, so that a later TASK_Reset creates the task at the new priority.
    task->priority = priority;
    taskPrioritySet(task->tid, priority);
}

int TASK_GetPriority(NU_TASK_OBJ* task) {
    int pri = task->priority;
    if (!noTask(task->tid)) taskPriorityGet(task->tid, &pri);
    return pri;
}

STATUS TASK_Terminate(NU_TASK_OBJ* task) {
    TASK_ID tid = task->tid;
    // Cleared before deletion because taskDelete does not return for the calling task. The record
    // stays in the list, where a null id matches no running task.
    task->tid = TASK_ID{};
    if (noTask(tid)) return 0;
    if (taskIdVerify(tid) != OK) return -1;
    return taskDelete(tid);   // does not return when the task ends itself
}

STATUS TASK_Reset(NU_TASK_OBJ* task) {
    // The calling task is left out: deleting itself would end the function before the new task is
    // created.
    if (!noTask(task->tid) && taskIdVerify(task->tid) == OK && task->tid != taskIdSelf())
        taskDelete(task->tid);
    // The new kernel task waits for TASK_Resume, which activates it because started is 0.
    task->started = 0;
    task->tid = createKernelTask(task);
    return noTask(task->tid) ? NU_OBJECT_FAILED : NU_SUCCESS;
}

NU_TASK_OBJ* NU_Current_Task_Pointer() {
    // An interrupt handler may not take a mutex, and taskIdSelf would name the interrupted task.
    if (Sem_TaskList == SEM_ID{} || intContext()) return nullptr;
    TASK_ID self = taskIdSelf();
    NU_TASK_OBJ* found = nullptr;
    semTake(Sem_TaskList, WAIT_FOREVER);
    for (NU_TASK_OBJ* t = Created_Task_List.head; t; t = t->next) {
        if (t->tid == self) {
            found = t;
            break;
        }
    }
    semGive(Sem_TaskList);
    return found;
}

NU_TASK_OBJ* TASK_CurrentTaskPointer() { return NU_Current_Task_Pointer(); }

// Copies exactly NU_MAX_NAME bytes, so out needs that much room and gets no terminator when the
// name fills the field. Null, with out untouched, when the caller has no record.
char* TASK_GetCurrenName(char* out) {
    NU_TASK_OBJ* t = NU_Current_Task_Pointer();
    if (!t) return nullptr;
    std::memcpy(out, t->name, NU_MAX_NAME);
    return out;
}

int CleanUpEventGroups() { return 0; }

int deleteTaskCleanup(WIND_TCB*) { return CleanUpEventGroups(); }

int TASK_status(int value) { return value; }
int HISR_status(int value) { return value; }

// --- Semaphores --------------------------------------------------------------------

namespace {

constexpr int32_t kCounting = 0, kBinary = 1, kMutex = 2;

SEM_ID createKernelSem(const NU_SEMAPHORE_OBJ* s) {
    int order = s->fifo ? SEM_Q_FIFO : SEM_Q_PRIORITY;
    switch (s->kind) {
    case kBinary: return semBCreate(order, s->initialCount ? SEM_FULL : SEM_EMPTY);
    case kMutex:
        // A mutex uses priority order whatever fifo says, since the kernel requires it for
        // priority inheritance. It starts out available; initialCount plays no part.
        return semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | (s->inherit ? SEM_INVERSION_SAFE : 0));
    default: return semCCreate(order, static_cast<int>(s->initialCount));
    }
}

STATUS createSem(NU_SEMAPHORE_OBJ* s, const char* name, UNSIGNED count, bool fifo, int32_t kind,
                 int32_t inherit) {
    // Overwrites the id without deleting a semaphore, so delete a live one before creating into
    // its record again.
    std::memset(s, 0, sizeof *s);
    nuCopyName(s->name, name, NU_MAX_NAME);
    s->initialCount = count;
    s->fifo = fifo;
    s->kind = kind;
    s->inherit = inherit;
    s->id = createKernelSem(s);
    return s->id == SEM_ID{} ? NU_OBJECT_FAILED : NU_SUCCESS;
}

// Nucleus waits: 0 none, 0xFFFFFFFF forever, else ticks.
int kernelTimeout(UNSIGNED suspend) {
    // Limits above the int range are clamped so they do not turn negative: 0x80000000 becomes
    // 0x7FFFFFFF ticks, while 0xFFFFFFFF waits forever.
    if (suspend == NU_SUSPEND) return WAIT_FOREVER;
    if (suspend > 0x7FFFFFFFu) return 0x7FFFFFFF;
    return static_cast<int>(suspend);
}

}  // namespace

STATUS NU_Create_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, UNSIGNED initialCount,
                           OPTION order) {
    return createSem(sem, name, initialCount, order == NU_FIFO, kCounting, 0);
}

STATUS NU_Create_Binary_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, UNSIGNED initial,
                                  OPTION order) {
    return createSem(sem, name, initial ? 1 : 0, order == NU_FIFO, kBinary, 0);
}

STATUS NU_Create_Mutex_Semaphore(NU_SEMAPHORE_OBJ* sem, const char* name, uint8_t inherit) {
    return createSem(sem, name, 1, false, kMutex, inherit ? 1 : 0);
}

STATUS NU_Obtain_Semaphore(NU_SEMAPHORE_OBJ* sem, UNSIGNED suspend) {
    if (intContext()) {
        // logMsg hands the text to the logging task, so it can be called at interrupt level, where
        // printf cannot.
        logMsg("NU_Obtain_Semaphore::Take -- called in interrupt context!\n");
        return NU_INT_CONTEXT;
    }
    if (sem->id == SEM_ID{}) return NU_OBJECT_FAILED;
    if (semTake(sem->id, kernelTimeout(suspend)) == OK) return NU_SUCCESS;
    // Only an expired wait gives NU_TIMEOUT. With suspend 0 the kernel reports an unavailable
    // semaphore by another error, so that returns NU_OBJECT_FAILED.
    return errnoGet() == S_objLib_OBJ_TIMEOUT ? NU_TIMEOUT : NU_OBJECT_FAILED;
}

STATUS NU_Release_Semaphore(NU_SEMAPHORE_OBJ* sem) {
    if (sem->id == SEM_ID{}) return NU_OBJECT_FAILED;
    return semGive(sem->id) == OK ? NU_SUCCESS : NU_OBJECT_FAILED;
}

STATUS NU_Delete_Semaphore(NU_SEMAPHORE_OBJ* sem) {
    if (sem->id == SEM_ID{} || semDelete(sem->id) != OK) return NU_OBJECT_FAILED;
    sem->id = SEM_ID{};
    return NU_SUCCESS;
}

STATUS NU_Reset_Semaphore(NU_SEMAPHORE_OBJ* sem, UNSIGNED initialCount) {
    // Deleting wakes the tasks waiting on the old semaphore with an error; their
    // NU_Obtain_Semaphore returns NU_OBJECT_FAILED. They do not carry over to the new one.
    if (sem->id != SEM_ID{} && semDelete(sem->id) != OK) return NU_OBJECT_FAILED;
    sem->id = SEM_ID{};
    // A binary semaphore holds 0 or 1, so a count of 5 is stored as 1.
    sem->initialCount = sem->kind == kBinary ? (initialCount ? 1 : 0) : initialCount;
    sem->id = createKernelSem(sem);
    return sem->id == SEM_ID{} ? NU_OBJECT_FAILED : NU_SUCCESS;
}

STATUS NU_Semaphore_Information(...) { return NU_OBJECT_FAILED; }

int SEM_Obtain(NU_SEMAPHORE_OBJ* sem, UNSIGNED wait) {
    if (sem->id == SEM_ID{}) return 0;
    // Here 1 means forever, not one tick: 0 does not wait, and 2 or more is a number of ticks.
    UNSIGNED suspend = wait == 1 ? NU_SUSPEND : wait;
    return NU_Obtain_Semaphore(sem, suspend) == NU_SUCCESS ? 1 : 0;
}

STATUS SEM_Release(NU_SEMAPHORE_OBJ* sem) { return NU_Release_Semaphore(sem); }

int SemReset(NU_SEMAPHORE_OBJ* sem, UNSIGNED initialCount) {
    return NU_Reset_Semaphore(sem, initialCount) == NU_SUCCESS ? 1 : 0;
}

int SEM_CurrentCount(NU_SEMAPHORE_OBJ* sem, UNSIGNED* count) {
    if (sem->id == SEM_ID{}) return -1;
    SEM_INFO info{};
    if (semInfoGet(sem->id, &info) != OK) return -1;
    switch (sem->kind) {
    // A mutex has no count, so it reads 1 while nobody owns it and 0 while it is held.
    case kMutex: *count = info.state.owner == TASK_ID{} ? 1 : 0; break;
    case kBinary: *count = info.state.full ? 1 : 0; break;
    default: *count = info.state.count; break;
    }
    return 0;
}

int SemInfo(NU_SEMAPHORE_OBJ* sem) {
    UNSIGNED count = 0;
    if (SEM_CurrentCount(sem, &count) != 0) return -1;
    return static_cast<int>(count);
}

// --- HISRs -------------------------------------------------------------------------

void entry_HISR(NU_HISR_OBJ* hisr) {
    // Activations during these first 500 ticks are not lost, but the binary semaphore merges them
    // into a single run. The same happens to activations that arrive while the entry is running.
    taskDelay(500);
    for (;;) {
        semTake(hisr->sem, WAIT_FOREVER);
        if (hisr->entry) hisr->entry();
    }
}

STATUS NU_Create_HISR(NU_HISR_OBJ* hisr, const char* name, void (*entry)(), OPTION priority,
                      void* stackAddress, UNSIGNED stackSize) {
    std::memset(hisr, 0, sizeof *hisr);
    nuCopyName(hisr->name, name, NU_MAX_NAME);
    hisr->priority = priority;
    hisr->stackAddress = stackAddress;
    hisr->stackSize = stackSize;
    hisr->entry = entry;
    // Created before the task is spawned, because the task body takes it.
    hisr->sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    TermName tname(hisr->name);
    hisr->tid = taskSpawn(tname.text, priority, VX_FP_TASK, stackSize,
                          reinterpret_cast<FUNCPTR>(entry_HISR),
                          reinterpret_cast<_Vx_usr_arg_t>(hisr));
    if (hisr->tid == TASK_ID_ERROR) hisr->tid = TASK_ID{};
    return noTask(hisr->tid) ? NU_HISR_FAILED : NU_SUCCESS;
}

STATUS NU_Activate_HISR(NU_HISR_OBJ* hisr) {
    // Only gives the semaphore, so an interrupt handler can call this and leave the work to the
    // HISR's task.
    if (hisr->sem == SEM_ID{}) return NU_OBJECT_FAILED;
    return semGive(hisr->sem) == OK ? NU_SUCCESS : NU_OBJECT_FAILED;
}

STATUS HISR_Activate(NU_HISR_OBJ* hisr) { return NU_Activate_HISR(hisr); }

// --- Memory ------------------------------------------------------------------------

size_t memory_avalible() {
    MEM_PART_STATS stats{};
    // A failed query reads as no free memory.
    if (memPartInfoGet(memSysPartId, &stats) != OK) return 0;
    return stats.numBytesFree;
}

void* memory_allocate(STATUS* status, UNSIGNED size, UNSIGNED alignment) {
    void* p = nullptr;
    // Alignment 0 means pointer alignment. A size of 0 allocates nothing and reports NU_NO_MEMORY.
    if (size) p = memalign(alignment ? alignment : sizeof(void*), size);
    *status = p ? NU_SUCCESS : NU_NO_MEMORY;
    return p;
}
