// The arming routines name the expiry routines of other modules, so they live apart
// from the timer service, one file per owner of the expiry routines: a program links
// an arming routine only when it arms that timer, and then the owner is linked too.
// This file: the configuration database's timer; the others are in
// timer_arming_<owner>.cpp.
#include "runtime/app_timers.h"

STATUS SetDatabaseTimer(UNSIGNED ms) {
    return NU_Reset_Timer(&apptmr_database, entry_HISR_database_timer, ms, 0, NU_ENABLE_TIMER);
}

STATUS DisableDatabaseTimer() { return NU_Control_Timer(&apptmr_database, NU_DISABLE_TIMER); }
