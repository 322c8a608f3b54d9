// The USB bus-power timer (see timer_arming.cpp for why each owner has its file).
#include "runtime/app_timers.h"

STATUS SetVBUSTimer(UNSIGNED ms) {
    return NU_Reset_Timer(&apptmr_vbus, expiration_routine_vbus_timer, ms, 0, NU_ENABLE_TIMER);
}

STATUS DisableVBUSTimer() { return NU_Control_Timer(&apptmr_vbus, NU_DISABLE_TIMER); }
