/*
 * Storage for the application's timer records, which start zeroed as globals and so read as
 * disarmed, with no routine, until NU_Create_Timer fills them.
 */
#include "runtime/app_timers.h"

NU_TIMER_OBJ apptmr_diagnostic;
NU_TIMER_OBJ apptmr_output[3];
NU_TIMER_OBJ apptmr_leds;
NU_TIMER_OBJ apptmr_beeper;
NU_TIMER_OBJ apptmr_greenfl;
NU_TIMER_OBJ apptmr_target;
NU_TIMER_OBJ apptmr_button_filter;
NU_TIMER_OBJ apptmr_default_window;
NU_TIMER_OBJ apptmr_default_process;
NU_TIMER_OBJ apptmr_database;
NU_TIMER_OBJ apptmr_reader;
NU_TIMER_OBJ apptmr_ip;
NU_TIMER_OBJ tmr_poll;
NU_TIMER_OBJ apptmr_ip_arp;
NU_TIMER_OBJ apptmr_vbus;
