// The board's control calls as target-shell commands.
#include <vx/shell.h>

#include "hw/board.h"
#include "hw/scene.h"

namespace {

int hwSetTemp(int celsius) {
    hwSetDieTemperature(celsius);
    return celsius;
}

const VxShellCommand kBoardCommands[] = {
    VX_SHELL_COMMAND(hwSetTemp),
    VX_SHELL_COMMAND(hwPinDrive),
    VX_SHELL_COMMAND(hwPinLevel),
    VX_SHELL_COMMAND(hwSoftReset),
    VX_SHELL_COMMAND(hwPowerCycle),
    VX_SHELL_COMMAND(hwScene),
    VX_SHELL_COMMAND(hwSceneFlat),
    VX_SHELL_COMMAND(hwSceneAmbient),
};

}  // namespace

int hwShellRegister() {
    return vxShellRegister(kBoardCommands, sizeof kBoardCommands / sizeof kBoardCommands[0]) == OK ? 0 : -1;
}
