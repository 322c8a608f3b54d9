// Software test trigger for the target shell: a watchdog that calls the reader's
// trigger hook with 1 every period, as if the trigger input fired.
#pragma once

#include "runtime/nucleus.h"

#include <wdLib.h>

extern WDOG_ID virtualTrig;
extern int ResTime;               // period in ticks

// The reader's trigger hook (1 starts a triggered cycle, 0 is the release).
void entry_HISR_ExtTrigger(UNSIGNED level);

// Creates virtualTrig on first use, keeps the period and starts it.
void StartVirtT(int period);
void StopVirtT();
// Watchdog routine: restarts with ResTime and triggers.
void SendTrig(_Vx_usr_arg_t unused);

// Enters StartVirtT and StopVirtT in the target shell's command table (once, at start).
STATUS RegisterVirtualTriggerCommands();
