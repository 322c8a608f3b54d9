// The image-processing decode time-out (see timer_arming.cpp for why each owner has
// its file).
#include "runtime/app_timers.h"

namespace {
uint8_t oldstatus;   // the decode time-out is armed
}  // namespace

STATUS SetIPTimer(uint8_t on, UNSIGNED ms) {
    if (on) {
        if (ms == 0 || oldstatus) return NU_SUCCESS;
        STATUS r = NU_Reset_Timer(&apptmr_ip, entry_HISR_IP_timer, ms, 0, NU_ENABLE_TIMER);
        oldstatus = 1;
        return r;
    }
    oldstatus = 0;
    return NU_Control_Timer(&apptmr_ip, NU_DISABLE_TIMER);
}
