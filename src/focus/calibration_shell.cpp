// The target-shell commands of the calibrations, the self test and the factory tests.
#include <vx/shell.h>

#include "focus/autocal.h"
#include "focus/factory_focus.h"
#include "focus/quick_focus.h"
#include "focus/self_test.h"
#include "focus/white_balance.h"

namespace {

int clearRx() {
    ClearRXHistory();
    return 0;
}
int nextCharacter() { return SelfTestGetNextCharacter(); }
int seeKiv() { return SeeKivPoints(); }
long threadMe(void* entry, const char* name, int priority) { return ThreadMe(entry, name, priority); }
// Folds the status and the code of StdDevBestFocus into one shell result: on status 1 the code
// that the search wrote back, otherwise the status negated.
int stdDevBestFocus(int start, int step) {
    // The search takes a pointer to a 16-bit code and writes its answer there, so the copy is both
    // input and output; starts from 0 to 65535 pass through unchanged.
    auto code = static_cast<uint16_t>(start);
    int result = StdDevBestFocus(&code, step);
    return result == 1 ? code : -result;
}
// The trace level of the focus calibrations (666 console, 667 calibration port, 668 boot
// log, 0 off): the shell's way to set gCalFocusTrace.
int CalFocusTrace(int level) {
    gCalFocusTrace = level;
    return level;
}

// Wrapped commands carry the name of the function they call as a string, because the wrapper's own
// name differs from it; a new wrapper needs that string too.
const VxShellCommand kCalibrationCommands[] = {
    VX_SHELL_COMMAND(CalFocusTrace),
    VX_SHELL_COMMAND(SetDebugPortFromShell),
    VX_SHELL_COMMAND(PressReturn),
    vxShellCommand<&clearRx>("ClearRXHistory"),
    vxShellCommand<&nextCharacter>("SelfTestGetNextCharacter"),
    VX_SHELL_COMMAND(Setup_ForcusBurnIn),
    VX_SHELL_COMMAND(ClearFactFocusResultsHistory),
    VX_SHELL_COMMAND(CurrentFactHistoryIndex),
    VX_SHELL_COMMAND(OutputLpMsg),
    VX_SHELL_COMMAND(nothingtodohere),
    vxShellCommand<&threadMe>("ThreadMe"),
    vxShellCommand<&seeKiv>("SeeKivPoints"),
    vxShellCommand<&stdDevBestFocus>("StdDevBestFocus"),
    VX_SHELL_COMMAND(doWhiteBalanceCal),
    VX_SHELL_COMMAND(doWhiteBalanceFact),
    VX_SHELL_COMMAND(ValidateFactWhiteBalGain),
    VX_SHELL_COMMAND(RestoreFactoryWhiteBalance),
    VX_SHELL_COMMAND(GetWhiteBalGain),
    VX_SHELL_COMMAND(GetFactoryWhiteBal),
    VX_SHELL_COMMAND(set_wbROI),
    VX_SHELL_COMMAND(seeColorTemp),
    VX_SHELL_COMMAND(ColorTempOffsets),
    VX_SHELL_COMMAND(ColorTempPercent),
};

}  // namespace

int CalibrationShellRegister() {
    // The count comes from the array itself, so an added row is registered without another edit.
    return vxShellRegister(kCalibrationCommands, sizeof kCalibrationCommands / sizeof kCalibrationCommands[0]) == OK
               ? 0
               : -1;
}
