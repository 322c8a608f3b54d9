// The board's control calls as target-shell commands.
#include <cstdio>

#include <vx/shell.h>

#include "hw/board.h"
#include "hw/scene.h"
#include "hw/sensors.h"

namespace {

int hwSetTemp(int celsius) {
    hwSetDieTemperature(celsius);
    return celsius;
}

// The one value goes in as both arguments, so the shell cannot set the two temperatures apart.
int hwLensTemp(int celsius) {
    hwLensSetTemperature(celsius, celsius);
    return celsius;
}

// The lens as the optics see it; the applied code, or -1 without a lens.
int hwLensShow() {
    if (!hwLensFitted()) {
        std::printf("lens: fixed\n");
        return -1;
    }
    HwLensStatus s = hwLensStatus();
    double focus = hwLensFocusMm();
    // Values from kHwFocusBeyondInfinity up mean no finite distance, so they are caught before the
    // millimetre print.
    if (focus >= kHwFocusBeyondInfinity)
        std::printf("lens: code %u, outputs %s, focus beyond infinity\n", s.dac, s.outputOn ? "on" : "off");
    else
        std::printf("lens: code %u, outputs %s, focus %.1f mm\n", s.dac, s.outputOn ? "on" : "off", focus);
    return s.dac;
}

// Gives the table an int(int) function to instantiate on; the shell lists it under the board
// call's name, hwLensCodeFor.
int lensCodeFor(int mm) { return hwLensCodeFor(mm); }

const VxShellCommand kBoardCommands[] = {
    VX_SHELL_COMMAND(hwSetTemp),
    VX_SHELL_COMMAND(hwPinDrive),
    VX_SHELL_COMMAND(hwPinLevel),
    VX_SHELL_COMMAND(hwSoftReset),
    VX_SHELL_COMMAND(hwPowerCycle),
    VX_SHELL_COMMAND(hwScene),
    VX_SHELL_COMMAND(hwSceneFlat),
    VX_SHELL_COMMAND(hwSceneAmbient),
    VX_SHELL_COMMAND(hwLensTemp),
    VX_SHELL_COMMAND(hwLensShow),
    vxShellCommand<&lensCodeFor>("hwLensCodeFor"),
};

}  // namespace

int hwShellRegister() {
    // The count follows the array, so a new row needs no other edit here; OK becomes 0, anything
    // else -1.
    return vxShellRegister(kBoardCommands, sizeof kBoardCommands / sizeof kBoardCommands[0]) == OK ? 0 : -1;
}
