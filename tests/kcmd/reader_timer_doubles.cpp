// The expiry routines of the reader engine's timers, which the linked start-up code
// names; the command tests never arm those timers.
#include "runtime/app_timers.h"

void entry_HISR_read_timer(UNSIGNED) {}
void entry_HISR_IP_timer(UNSIGNED) {}
void entry_HISR_led_timer(UNSIGNED) {}
void entry_HISR_output_timer(UNSIGNED) {}
void entry_HISR_target_timer(UNSIGNED) {}
void DefaultCheckCallback(UNSIGNED) {}
void EndDefaultWindowCallback(UNSIGNED) {}
void expiration_routine_vbus_timer(UNSIGNED) {}
