/*
 * Makes the board's maintenance functions callable from the target shell. A constant table,
 * grouped by area, names the functions, and sysBoardShellRegister hands the whole table to
 * vxShellRegister in one call. A static flag inside that function keeps a second call from
 * registering the same names again.
 */
#include "board/board_shell.h"

#include <vx/shell.h>

#include "board/boot_line.h"
#include "board/boot_log.h"
#include "board/bootloader.h"
#include "board/cpu_speed.h"
#include "board/gpio.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "board/sys_timer.h"

namespace {

// A command added here must be declared by one of the headers included above. The order has no
// effect on the count passed on, which is worked out from the array itself. The table has static
// storage, so its address stays valid after registration.
const VxShellCommand kBoardCommands[] = {
    // GPIO and pins
    VX_SHELL_COMMAND(sysGpioShow),
    VX_SHELL_COMMAND(imx6GpioDump),
    VX_SHELL_COMMAND(SetPinDirection),
    VX_SHELL_COMMAND(SetGpioPin),
    VX_SHELL_COMMAND(ClrGpioPin),
    VX_SHELL_COMMAND(GetPinState),
    VX_SHELL_COMMAND(GetGpioIsrState),
    VX_SHELL_COMMAND(sysGpioIntEn),
    VX_SHELL_COMMAND(sysGpioIntDis),
    VX_SHELL_COMMAND(sysGpioIntClr),
    VX_SHELL_COMMAND(GetTheSensori2cVoltage),
    // boot line and NVRAM
    VX_SHELL_COMMAND(ZENBY_bootParamsShow),
    VX_SHELL_COMMAND(UpdateBootloaderParams),
    VX_SHELL_COMMAND(bootChange),
    VX_SHELL_COMMAND(Print_BootLine),
    VX_SHELL_COMMAND(sysQuickBootEnable),
    VX_SHELL_COMMAND(Set_BootDHCPFlag),
    VX_SHELL_COMMAND(Set_BootSerialNumber),
    VX_SHELL_COMMAND(sysEnetAddrSet),
    VX_SHELL_COMMAND(Set_BootMacAddress),
    VX_SHELL_COMMAND(set_BusPowerEnable),
    VX_SHELL_COMMAND(get_BusPowerEnabled),
    VX_SHELL_COMMAND(usrUsbTgt_SetJumboEnabled),
    VX_SHELL_COMMAND(usrUsbTgt_GetJumboEnabled),
    // SPI flash and bootloader
    VX_SHELL_COMMAND(sysSpiFlashReadID),
    VX_SHELL_COMMAND(IsFlashHwConflicForOldApp),
    VX_SHELL_COMMAND(IsEspiPortIdleNow),
    VX_SHELL_COMMAND(GetTxCounterDebug),
    VX_SHELL_COMMAND(GetRxCounterDebug),
    VX_SHELL_COMMAND(WipeTxCounterDebug),
    VX_SHELL_COMMAND(UpdateESPI_ChipSelectDelay),
    VX_SHELL_COMMAND(UpdateESPI_IdleCLKDataDelay),
    VX_SHELL_COMMAND(BurnBootCodeFromFile),
    VX_SHELL_COMMAND(CalcBootCheckSum),
    VX_SHELL_COMMAND(GetBootloaderVersion),
    VX_SHELL_COMMAND(spiErase),
    // CPU speed and temperature
    VX_SHELL_COMMAND(SetCPUFreq),
    VX_SHELL_COMMAND(SetCoreSpeedMode),
    VX_SHELL_COMMAND(QuickSetCoreSpeedShift),
    VX_SHELL_COMMAND(ThrottleChangeBoost),
    VX_SHELL_COMMAND(ThrottleChangeReturn),
    VX_SHELL_COMMAND(GetCurrentCPUFreq),
    VX_SHELL_COMMAND(DisplayCPUTemp),
    VX_SHELL_COMMAND(WhatIsCurretCPUFreq),
    VX_SHELL_COMMAND(WhatIsCurrentCPUFreq),
    VX_SHELL_COMMAND(WhatIsCurretCPUVoltage),
    VX_SHELL_COMMAND(AddShellTempMon),
    VX_SHELL_COMMAND(KillShellTempMon),
    // timers
    VX_SHELL_COMMAND(SeeBigTime),
    VX_SHELL_COMMAND(sysUsDelay),
    VX_SHELL_COMMAND(sysMsDelay),
};

}  // namespace

// The flag is set before the attempt, so registration is tried once per start. The result of
// vxShellRegister therefore reaches only the first caller; later calls return 0 without touching
// the shell.
int sysBoardShellRegister() {
    static bool done = false;
    if (done) return 0;
    done = true;
    // Dividing the table's size by the size of one entry gives the number of commands, so it
    // follows the table when entries are added or removed.
    return vxShellRegister(kBoardCommands, sizeof kBoardCommands / sizeof kBoardCommands[0]) == OK ? 0 : -1;
}
