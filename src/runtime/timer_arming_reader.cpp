// The reader's cycle time-out (see timer_arming.cpp for why each owner has its file).
#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"

STATUS SetReadTimer(UNSIGNED ms) {
    NU_Control_Timer(&apptmr_reader, NU_DISABLE_TIMER);
    SetEventFlags(&event_reader, ~0x80u, 5);
    return NU_Reset_Timer(&apptmr_reader, entry_HISR_read_timer, ms, 0, NU_ENABLE_TIMER);
}
