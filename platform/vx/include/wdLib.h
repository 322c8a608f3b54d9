// Watchdog timers: the routine runs once, at interrupt level from the tick, delay ticks
// after wdStart (0 counts as 1). wdStart on a running watchdog restarts it.
#pragma once

#include <vxWorks.h>
#include <objLib.h>

#ifdef __cplusplus
extern "C" {
#endif

WDOG_ID wdCreate(void);
STATUS wdDelete(WDOG_ID wdId);
// pRoutine is called as pRoutine(parameter).
STATUS wdStart(WDOG_ID wdId, int delay, FUNCPTR pRoutine, _Vx_usr_arg_t parameter);
STATUS wdCancel(WDOG_ID wdId);

#ifdef __cplusplus
}
#endif
