/*
 * Offers a constant table of the core library's functions to the target shell in a single call, so
 * that they can be run by name from there.
 */
#include "runtime/core_shell.h"

#include <vxWorks.h>

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/jov_thread.h"
#include "runtime/lzo_file.h"
#include "vx/shell.h"

namespace {

const VxShellCommand kCoreLibCommands[] = {
    VX_SHELL_COMMAND(ReadTimeTest),
    VX_SHELL_COMMAND(JovTimerTest),
    VX_SHELL_COMMAND(jovTimerInit),
    VX_SHELL_COMMAND(jovTimerShowStruct),
    VX_SHELL_COMMAND(memAvail),
    VX_SHELL_COMMAND(memContig),
    VX_SHELL_COMMAND(memFrags),
    VX_SHELL_COMMAND(memUsedVirtual),
    VX_SHELL_COMMAND(stackHigh),
    VX_SHELL_COMMAND(stackCurrent),
    VX_SHELL_COMMAND(setAssertLevel),
    VX_SHELL_COMMAND(ThrottleDump),
    VX_SHELL_COMMAND(testLZO),
    VX_SHELL_COMMAND(minilzo_compressFile),
    VX_SHELL_COMMAND(minilzo_decompressFile),
};

}  // namespace

int CoreLibShellRegister() {
    static bool done = false;
    // The flag goes up before the registration, so the table is offered once only; its result
    // reaches the first caller, and later calls return 0.
    if (done) return 0;
    done = true;
    return vxShellRegister(kCoreLibCommands, NELEMENTS(kCoreLibCommands)) == OK ? 0 : -1;
}
