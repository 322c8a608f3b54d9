// The focus commands of the target shell.
#include <vx/shell.h>

#include "focus/closed_loop.h"
#include "focus/focus_model.h"
#include "focus/lens_control.h"

namespace {

// Bound to the command name LLUpdate in the table below. It reloads the curve and the lens
// constants from the factory record, so it also discards a curve entered with TryCurvMathValues.
void lensUpdate() { LLUpdate(); }

// The array has static storage, so its entries outlive the registration call. Its length is taken
// from the initialiser, and a new command needs just one more entry here.
const VxShellCommand kFocusCommands[] = {
    VX_SHELL_COMMAND(seeDacVoltage),
    VX_SHELL_COMMAND(seeCurrentDiopter),
    VX_SHELL_COMMAND(seeCurrentDACVal),
    VX_SHELL_COMMAND(SeeCurentCurvMathValues),
    VX_SHELL_COMMAND(TryCurvMathValues),
    VX_SHELL_COMMAND(SetLensVoltageShell),
    VX_SHELL_COMMAND(SeeCoefShiftMag),
    VX_SHELL_COMMAND(SeeTempOffset),
    VX_SHELL_COMMAND(isUHDSupported),
    vxShellCommand<&lensUpdate>("LLUpdate"),
    VX_SHELL_COMMAND(startll),
    VX_SHELL_COMMAND(TestFocusChipSolder),
    VX_SHELL_COMMAND(stopll),
    VX_SHELL_COMMAND(DoFocusChipSolderTesting),
    VX_SHELL_COMMAND(startllwatch),
    VX_SHELL_COMMAND(seeLL),
    VX_SHELL_COMMAND(seeCurrentTemp),
    VX_SHELL_COMMAND(seeMissedTime),
    VX_SHELL_COMMAND(SeeGetBestTemp),
    VX_SHELL_COMMAND(lltseeusr),
    VX_SHELL_COMMAND(TestExternalTempMath),
    VX_SHELL_COMMAND(DecodeStateBits_THERMAL),
    VX_SHELL_COMMAND(DecodeStateBits_VOLTAGE),
    VX_SHELL_COMMAND(DecodeFAILBits_OPEN),
    VX_SHELL_COMMAND(DecodeFAILBits_SHORT),
    VX_SHELL_COMMAND(DecodeFAILBits_COMM),
    VX_SHELL_COMMAND(DecodeFAILBits_LL1),
    VX_SHELL_COMMAND(DecodeSleepModeFlag),
    VX_SHELL_COMMAND(DecodeActiveFlag),
    VX_SHELL_COMMAND(SetCLThresh),
};

}  // namespace

// The sizeof quotient follows the table as it grows or shrinks. Any status other than OK is
// reported as -1.
int FocusShellRegister() {
    return vxShellRegister(kFocusCommands, sizeof kFocusCommands / sizeof kFocusCommands[0]) == OK ? 0 : -1;
}
