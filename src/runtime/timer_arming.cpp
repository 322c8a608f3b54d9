// The arming routines name the expiry routines of other modules, so they live apart
// from the timer service: a program links them only when it arms these timers.
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"

namespace {

STATUS armOneShot(NU_TIMER_OBJ* t, NU_TIMER_ROUTINE routine, UNSIGNED ms) {
    return NU_Reset_Timer(t, routine, ms, 0, NU_ENABLE_TIMER);
}

uint8_t oldstatus;   // the decode time-out is armed

}  // namespace

STATUS SetReadTimer(UNSIGNED ms) {
    NU_Control_Timer(&apptmr_reader, NU_DISABLE_TIMER);
    SetEventFlags(&event_reader, ~0x80u, 5);
    return armOneShot(&apptmr_reader, entry_HISR_read_timer, ms);
}

STATUS SetIPTimer(uint8_t on, UNSIGNED ms) {
    if (on) {
        if (ms == 0 || oldstatus) return NU_SUCCESS;
        STATUS r = armOneShot(&apptmr_ip, entry_HISR_IP_timer, ms);
        oldstatus = 1;
        return r;
    }
    oldstatus = 0;
    return NU_Control_Timer(&apptmr_ip, NU_DISABLE_TIMER);
}

STATUS SetLEDTimer(UNSIGNED ms) {
    NU_Control_Timer(&apptmr_leds, NU_DISABLE_TIMER);
    return armOneShot(&apptmr_leds, entry_HISR_led_timer, ms);
}

STATUS SetDefaultTimer(UNSIGNED ms) {
    NU_Control_Timer(&apptmr_default_process, NU_DISABLE_TIMER);
    return armOneShot(&apptmr_default_process, DefaultCheckCallback, ms);
}

STATUS StartDefaultWindow(UNSIGNED ms) {
    NU_Control_Timer(&apptmr_default_window, NU_DISABLE_TIMER);
    return armOneShot(&apptmr_default_window, EndDefaultWindowCallback, ms);
}

STATUS SetDatabaseTimer(UNSIGNED ms) {
    return armOneShot(&apptmr_database, entry_HISR_database_timer, ms);
}

STATUS SetTargetTimer(UNSIGNED ms) {
    return armOneShot(&apptmr_target, entry_HISR_target_timer, ms);
}

STATUS SetOutputTimer(UNSIGNED n, UNSIGNED ms) {
    if (n > 2) return NU_SUCCESS;
    return armOneShot(&apptmr_output[n], entry_HISR_output_timer, ms);
}

STATUS SetVBUSTimer(UNSIGNED ms) {
    return armOneShot(&apptmr_vbus, expiration_routine_vbus_timer, ms);
}

STATUS DisableDefaultTimer() { return NU_Control_Timer(&apptmr_default_process, NU_DISABLE_TIMER); }
STATUS DisableDatabaseTimer() { return NU_Control_Timer(&apptmr_database, NU_DISABLE_TIMER); }
STATUS DisableTargetTimer() { return NU_Control_Timer(&apptmr_target, NU_DISABLE_TIMER); }
STATUS DisableOutputTimer(UNSIGNED n) {
    if (n > 2) return NU_SUCCESS;
    return NU_Control_Timer(&apptmr_output[n], NU_DISABLE_TIMER);
}
STATUS DisableVBUSTimer() { return NU_Control_Timer(&apptmr_vbus, NU_DISABLE_TIMER); }
