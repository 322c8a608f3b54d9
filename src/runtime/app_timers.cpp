/*
 * Runs timer routines in task context on top of kernel watchdogs. When a watchdog expires,
 * osTimerExpirationHdler queues the address of the timer's record and restarts a periodic timer;
 * NucToVxDeferHandler takes the addresses off the queue and calls the routines one after another.
 * Only the pointer travels, so a record must stay in place, and the routine and id used are those
 * it holds when the task reaches it. NU_Create_Timer has to come first for a record, since the
 * other calls rely on its watchdog and active mark.
 */
#include "runtime/app_timers.h"

#include <intLib.h>
#include <logLib.h>

#include <cstdio>
#include <cstring>

NU_QUEUE_OBJ que_AppTimerDefer;
NU_TASK_OBJ task_AppTimerDefer;
uint8_t DeferedHandlerInitted;

namespace {

void print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// wdStart takes a signed count, so a larger unsigned time is held at 0x7FFFFFFF ticks instead of
// turning negative.
int ticks(UNSIGNED t) { return t > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(t); }

// At interrupt level (the periodic restart) only logMsg may print; the name must stay
// valid until the log task runs, and record names are not terminated.
void reportStartFailed(const NU_TIMER_OBJ* t) {
    static char lines[8][48];
    static unsigned next;
    // The lock covers only the choice of line, so that a task and an interrupt reporting together
    // get different ones; the ninth report reuses the first line.
    int key = intLock();
    char* line = lines[next++ % 8];
    intUnlock(key);
    std::snprintf(line, sizeof lines[0], "wdStart Failed for %.10s \r\n", t->name);
    logMsg("%s", reinterpret_cast<_Vx_usr_arg_t>(line));
}

void startWatchdog(NU_TIMER_OBJ* t, UNSIGNED delay) {
    if (t->wd == WDOG_ID{} ||
        wdStart(t->wd, ticks(delay), reinterpret_cast<FUNCPTR>(osTimerExpirationHdler),
                reinterpret_cast<_Vx_usr_arg_t>(t)) != OK)
        reportStartFailed(t);
}

}  // namespace

STATUS InitAppTimerDefer_OS() {
    if (DeferedHandlerInitted) return NU_SUCCESS;
    // The queue comes before the task because the task reads it as soon as it runs. If only the
    // task fails, the queue is kept, and this id test lets the next call go straight to creating
    // the task.
    if (que_AppTimerDefer.id == MSG_Q_ID{} &&
        NU_Create_Queue(&que_AppTimerDefer, "q_OsTmr", nullptr,
                        APP_TIMER_DEFER_MSGS * NU_PTR_WORDS, NU_FIXED_SIZE, NU_PTR_WORDS,
                        NU_FIFO) != NU_SUCCESS) {
        print("Timer System Create Fail! \r\n");
        return NU_OBJECT_FAILED;
    }
    if (NU_Create_Task(&task_AppTimerDefer, "t_TmrDfr", NucToVxDeferHandler, 0, nullptr,
                       nullptr, 16384, 10, 0, NU_PREEMPT, NU_START) != NU_SUCCESS)
        return NU_OBJECT_FAILED;
    DeferedHandlerInitted = 1;
    return NU_SUCCESS;
}

STATUS NU_Create_Timer(NU_TIMER_OBJ* timer, const char* name, NU_TIMER_ROUTINE routine,
                       UNSIGNED id, UNSIGNED initialTime, UNSIGNED rescheduleTime,
                       OPTION enable) {
    if (!DeferedHandlerInitted) InitAppTimerDefer_OS();
    std::memset(timer, 0, sizeof *timer);
    timer->wd = wdCreate();
    if (timer->wd == WDOG_ID{}) print("wdCreate Failed \r\n");
    nuCopyName(timer->name, name, NU_MAX_NAME);
    timer->routine = routine;
    timer->id = id;
    timer->initialTime = initialTime;
    timer->rescheduleTime = rescheduleTime;
    timer->restartWithReschedule = 0;
    // A timer that is not running is not active: a first reset must be able to arm it.
    timer->active = 0;
    if (enable == NU_ENABLE_TIMER) NU_Control_Timer(timer, NU_ENABLE_TIMER);
    return NU_SUCCESS;
}

STATUS NU_Control_Timer(NU_TIMER_OBJ* timer, OPTION enable) {
    // Testing the mark and starting or stopping the watchdog must be one step, or two callers
    // could both find the timer disarmed and arm it twice.
    int key = intLock();
    if (enable == NU_ENABLE_TIMER) {
        if (!timer->active) {
            timer->active = 1;
            startWatchdog(timer, timer->restartWithReschedule ? timer->rescheduleTime
                                                              : timer->initialTime);
        }
    } else if (enable == NU_DISABLE_TIMER) {
        // A one-shot that has fired still counts as active. Its watchdog has nothing left to
        // cancel, but clearing the mark is what allows the next enable or reset.
        if (timer->active) {
            if (timer->wd != WDOG_ID{}) wdCancel(timer->wd);
            timer->active = 0;
        }
    }
    intUnlock(key);
    return NU_SUCCESS;
}

STATUS NU_Reset_Timer(NU_TIMER_OBJ* timer, NU_TIMER_ROUTINE routine, UNSIGNED initialTime,
                      UNSIGNED rescheduleTime, OPTION enable) {
    if (timer->active) return NU_TIMER_ACTIVE;
    timer->routine = routine;
    timer->initialTime = initialTime;
    timer->rescheduleTime = rescheduleTime;
    timer->restartWithReschedule = 0;
    if (enable == NU_ENABLE_TIMER) NU_Control_Timer(timer, NU_ENABLE_TIMER);
    return NU_SUCCESS;
}

void wdt_ISR_To_Defer(NU_TIMER_OBJ* timer) {
    NU_TIMER_OBJ* record = timer;
    qSend(&que_AppTimerDefer, &record, NU_PTR_WORDS);
}

void osTimerExpirationHdler(NU_TIMER_OBJ* timer) {
    wdt_ISR_To_Defer(timer);
    // The period runs from the expiry, not from the end of the routine, so a routine slower than
    // its period lets records pile up in the queue.
    if (timer->rescheduleTime) startWatchdog(timer, timer->rescheduleTime);
}

void NucToVxDeferHandler(UNSIGNED, void*) {
    for (;;) {
        NU_TIMER_OBJ* record = nullptr;
        if (!qReceive(&que_AppTimerDefer, &record, NU_PTR_WORDS, nullptr, 1)) {
            print("Nothing To Do? ERROR\r\n");
            taskDelay(1);   // a broken queue must not keep the CPU at priority 10
            continue;
        }
        // All timers share this task: a routine that blocks or runs long delays every expiry
        // queued behind it.
        if (record && record->routine) record->routine(record->id);
    }
}
