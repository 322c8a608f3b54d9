// The IO layer's timers: LEDs, outputs, target, the default window and the default
// check (see timer_arming.cpp for why each owner has its file).
#include "runtime/app_timers.h"

namespace {

// The reschedule time of 0 makes the timer expire once and then stay idle until it is armed again.
STATUS armOneShot(NU_TIMER_OBJ* t, NU_TIMER_ROUTINE routine, UNSIGNED ms) {
    return NU_Reset_Timer(t, routine, ms, 0, NU_ENABLE_TIMER);
}

}  // namespace

// A countdown still running is stopped first, so the time starts again in full. The status of that
// stop is dropped; the caller sees only the status of the re-arm.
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

STATUS SetTargetTimer(UNSIGNED ms) {
    return armOneShot(&apptmr_target, entry_HISR_target_timer, ms);
}

// Outputs 0 to 2 have a timer. With n = 3 nothing is armed and the result is still NU_SUCCESS, so
// success alone does not show that a timer runs.
STATUS SetOutputTimer(UNSIGNED n, UNSIGNED ms) {
    if (n > 2) return NU_SUCCESS;
    return armOneShot(&apptmr_output[n], entry_HISR_output_timer, ms);
}

STATUS DisableDefaultTimer() { return NU_Control_Timer(&apptmr_default_process, NU_DISABLE_TIMER); }
STATUS DisableTargetTimer() { return NU_Control_Timer(&apptmr_target, NU_DISABLE_TIMER); }
STATUS DisableOutputTimer(UNSIGNED n) {
    if (n > 2) return NU_SUCCESS;
    return NU_Control_Timer(&apptmr_output[n], NU_DISABLE_TIMER);
}
