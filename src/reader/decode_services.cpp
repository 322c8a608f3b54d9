// The decode unit's services, installed into the layers that call them through hooks.
#include <cstring>
#include <string>

#include <vx/shell.h>

#include "commands/kcmd_parser.h"
#include "commands/op_requests.h"
#include "commands/part_build.h"
#include "commands/std_ops.h"
#include "reader/decoder_api.h"
#include "reader/decoder_attributes.h"
#include "reader/decoder_params.h"
#include "reader/image_task.h"
#include "reader/test_images.h"
#include "settings/settings_hooks.h"

// Fills the hook tables of the settings, command and request layers, so that they reach the
// decoder without calling this unit directly. Lambdas are used where a result must be turned into
// the int or pointer the hook expects.
void DecodeInstallServices() {
    SettingsServices& s = gSettingsServices;
    s.writeDecoderParameters = WriteDecoderParameters;
    s.writeDefaultDecoderParameters = WriteDefaultDecoderParameters;
    s.setDecoderParameterFile = SetDecoderParameterFile;
    s.readDecoderParameters = [](const char* path) {
        ReadDecoderParameters(path);
        // Success is judged by the text left in flashDecoderParam after the read: 1 when there is
        // some, 0 when it is empty.
        return flashDecoderParam.empty() ? 0 : 1;
    };
    s.exitCurrentIPLoop = exitCurrentIPLoop;
    s.getCurrentSymbolField = GetCurrentSymbolField;
    s.setCurrentSymbolField = SetCurrentSymbolField;
    // The engine's text lasts only until its next attribute read, and callers read a few
    // attributes before they use them: each answer is kept in a ring of copies.
    s.getDecoderParameter = [](const char* name) -> const char* {
        static std::string answers[4];
        static unsigned next;
        const char* text = GetNamedAttribute(name, ZQ_ATTR_PLAIN);
        if (!text || !*text) return nullptr;
        // A returned pointer holds until the fourth successful call after it, which overwrites the
        // same string. Missing or empty attributes return null and use up no place in the ring.
        std::string& kept = answers[next++ % 4];
        kept = text;
        return kept.c_str();
    };
    s.setDecoderParameter = [](const char* name, const char* value) { ZQ_SetParameter(name, value); };

    gKCmdDecoderIo.setValue = ZQ_CmdFieldSetValue;
    gKCmdDecoderIo.setParse = ZQ_CmdFieldSetParse;
    gKCmdDecoderIo.echo = ZQ_CmdFieldEcho;

    gStdOpsServices.decoderSet = [](const char* name, const char* value) {
        return static_cast<int>(ZQ_DirectSetCommand(name, value));
    };
    gStdOpsServices.decoderGet = ZQ_DirectGetCommand;

    gOpRequestServices.decoderParamsChanged = [] { return IsDecoderParmetersChangedFromFlash() ? 1 : 0; };
    gOpRequestServices.optimizeStatus = [] { return GetOptimizeStatus() ? 1 : 0; };
    gOpRequestServices.trainStatus = [] { return GetTrainStatus() ? 1 : 0; };
    gOpRequestServices.sendRequestDataQueue = SendRequestDataQueue;

    gGetDecoderPartNumber = GetDecoderPartNumber;
}

int DecodeShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(loadImage),
        VX_SHELL_COMMAND(unLoadImage),
        VX_SHELL_COMMAND(decoderDump),
        VX_SHELL_COMMAND(ZQ_PrintParam),
    };
    static bool done = false;
    // Repeated calls return 0 without registering the commands a second time. The table is static,
    // so it outlives this call.
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
