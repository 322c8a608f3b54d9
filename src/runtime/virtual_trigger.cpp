/*
 * The watchdog routine restarts its own timer before calling the trigger hook with 1, so pulses
 * repeat until StopVirtT cancels it.
 */
#include "runtime/virtual_trigger.h"

#include <vx/shell.h>

WDOG_ID virtualTrig;
int ResTime;

void SendTrig(_Vx_usr_arg_t) {
    wdStart(virtualTrig, ResTime, reinterpret_cast<FUNCPTR>(SendTrig), 0);
    entry_HISR_ExtTrigger(1);
}

void StartVirtT(int period) {
    if (virtualTrig == WDOG_ID{}) virtualTrig = wdCreate();
    ResTime = period;
    // When wdCreate fails the ID stays null and nothing is started.
    if (virtualTrig != WDOG_ID{})
        wdStart(virtualTrig, ResTime, reinterpret_cast<FUNCPTR>(SendTrig), 0);
}

void StopVirtT() {
    if (virtualTrig != WDOG_ID{}) wdCancel(virtualTrig);
}

STATUS RegisterVirtualTriggerCommands() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(StartVirtT),
        VX_SHELL_COMMAND(StopVirtT),
    };
    return vxShellRegister(kCommands, NELEMENTS(kCommands));
}
