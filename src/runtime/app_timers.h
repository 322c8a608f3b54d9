// Application timers: one-shot or periodic tick timers whose routine runs in task
// context. The kernel watchdog fires at interrupt level and only posts the timer record
// to "q_OsTmr" (256 entries; an expiry that finds it full is lost); the deferred-timer
// task "t_TmrDfr" (priority 10) calls routine(id) for each record in posting order.
// A disable does not withdraw an expiry already queued: its routine still runs once.
//
// The active mark: 0 while the timer is disarmed, 1 once it is enabled; an expiry
// leaves it set (a one-shot then waits, stopped, for a disable). An active timer cannot
// be reset and an enable of it does nothing, so arming routines disable first. A new
// timer is disarmed until it is first enabled.
#pragma once

#include "runtime/nucleus.h"
#include "runtime/queues.h"

#include <wdLib.h>

typedef void (*NU_TIMER_ROUTINE)(UNSIGNED id);

struct NU_TIMER_OBJ {
    WDOG_ID wd;
    char name[NU_MAX_NAME];
    NU_TIMER_ROUTINE routine;
    UNSIGNED id;                  // the routine's argument
    uint8_t active;
    UNSIGNED restartWithReschedule;   // always 0: every start uses the initial time
    UNSIGNED initialTime;         // ticks
    UNSIGNED rescheduleTime;      // ticks; 0 = one-shot, else the period
};

constexpr UNSIGNED APP_TIMER_DEFER_MSGS = 256;

extern NU_QUEUE_OBJ que_AppTimerDefer;   // "q_OsTmr"
extern NU_TASK_OBJ task_AppTimerDefer;   // "t_TmrDfr"
extern uint8_t DeferedHandlerInitted;

// Creates "q_OsTmr" and the running task "t_TmrDfr" once; later calls return 0 at
// once. Prints "Timer System Create Fail! " when the queue cannot be made (a later call
// tries again). 0, or -6.
STATUS InitAppTimerDefer_OS();

// Creates the watchdog and fills the record ("wdCreate Failed " when the kernel has no
// watchdog). Enable 5 arms the timer at once; 4 leaves it disarmed. Creates the
// deferral objects on first use. Returns 0.
STATUS NU_Create_Timer(NU_TIMER_OBJ* timer, const char* name, NU_TIMER_ROUTINE routine,
                       UNSIGNED id, UNSIGNED initialTime, UNSIGNED rescheduleTime,
                       OPTION enable);

// 5: arms a disarmed timer with its initial time ("wdStart Failed for %s " when the
// kernel refuses). 4: disarms an active timer. Other values and repeats do nothing.
// Always 0.
STATUS NU_Control_Timer(NU_TIMER_OBJ* timer, OPTION enable);

// -35 while the timer is active; else stores routine and times and arms it when enable
// is 5; 0. The id is kept.
STATUS NU_Reset_Timer(NU_TIMER_OBJ* timer, NU_TIMER_ROUTINE routine, UNSIGNED initialTime,
                      UNSIGNED rescheduleTime, OPTION enable);

// Watchdog routine (interrupt level): posts the record and restarts a periodic timer.
void osTimerExpirationHdler(NU_TIMER_OBJ* timer);
// Posts a record to "q_OsTmr" the same way.
void wdt_ISR_To_Defer(NU_TIMER_OBJ* timer);
// Body of "t_TmrDfr".
void NucToVxDeferHandler(UNSIGNED argc, void* argv);

// --- The application's timers and their arming routines ----------------------------

extern NU_TIMER_OBJ apptmr_diagnostic;       // "tmr_Diag"
extern NU_TIMER_OBJ apptmr_output[3];        // "tmr_out", ids 0..2
extern NU_TIMER_OBJ apptmr_leds;             // "tmr_led"
extern NU_TIMER_OBJ apptmr_beeper;           // "tmr_bpr"
extern NU_TIMER_OBJ apptmr_greenfl;          // "tmr_grn"
extern NU_TIMER_OBJ apptmr_target;           // "tmr_tgt"
extern NU_TIMER_OBJ apptmr_button_filter;    // "tmr_bf"
extern NU_TIMER_OBJ apptmr_default_window;   // "tmr_DfWin"
extern NU_TIMER_OBJ apptmr_default_process;  // "tmr_DfProc"
extern NU_TIMER_OBJ apptmr_database;         // "tmr_db"
extern NU_TIMER_OBJ apptmr_reader;           // "tmr_rdr"
extern NU_TIMER_OBJ apptmr_ip;               // "tmr_ip"
extern NU_TIMER_OBJ tmr_poll;                // "tmr_poll"
extern NU_TIMER_OBJ apptmr_ip_arp;           // "tmr_ip_arp"
extern NU_TIMER_OBJ apptmr_vbus;             // never created on this board

// Expiry routines, each defined by the module that owns the timer.
void entry_HISR_read_timer(UNSIGNED id);       // reader: cycle time-out 0x80
void entry_HISR_IP_timer(UNSIGNED id);         // image processing: decode time-out 0x400
void entry_HISR_led_timer(UNSIGNED id);
void entry_HISR_output_timer(UNSIGNED id);
void entry_HISR_target_timer(UNSIGNED id);
void entry_HISR_database_timer(UNSIGNED id);
void DefaultCheckCallback(UNSIGNED id);
void EndDefaultWindowCallback(UNSIGNED id);
void expiration_routine_vbus_timer(UNSIGNED id);

// Each returns the result of its last timer call.
// Restarts the cycle time-out: disarms, clears 0x80 of event_reader, arms ms ticks.
STATUS SetReadTimer(UNSIGNED ms);
// on: arms the decode time-out once (nothing for ms 0 or while already armed by an
// earlier call); off: disarms it.
STATUS SetIPTimer(uint8_t on, UNSIGNED ms);
STATUS SetLEDTimer(UNSIGNED ms);
STATUS SetDefaultTimer(UNSIGNED ms);
STATUS StartDefaultWindow(UNSIGNED ms);
// The callers of these disarm first with the matching Disable call.
STATUS SetDatabaseTimer(UNSIGNED ms);
STATUS SetTargetTimer(UNSIGNED ms);
STATUS SetOutputTimer(UNSIGNED n, UNSIGNED ms);
STATUS SetVBUSTimer(UNSIGNED ms);
STATUS DisableDefaultTimer();
STATUS DisableDatabaseTimer();
STATUS DisableTargetTimer();
STATUS DisableOutputTimer(UNSIGNED n);
STATUS DisableVBUSTimer();
