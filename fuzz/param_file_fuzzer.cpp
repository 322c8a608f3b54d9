// The power-on parameter file on the card at a cold start: loaded, validated,
// recovered from the custom set or the defaults, its indexed values clamped. The last
// input byte chooses whether the file carries the size word and CRC a save writes (so
// inputs reach the checks of every field behind them) or is taken as it is.
#include "fuzz_support.h"

#include <cstring>
#include <vector>

#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2 * sizeof(RAM_PARA)) return -1;
    const std::string& card = fuzz::kernel();
    static bool started;
    if (!started) {
        started = true;
        g_flshIsCreated = 1;
        BPM_ResetToDefaults();
    }
    std::vector<uint8_t> file(data, data + size - 1);
    if (data[size - 1] & 1) {
        file.resize(sizeof(RAM_PARA));
        auto* record = reinterpret_cast<RAM_PARA*>(file.data());
        RamParaPrepareForSave(record);
    }
    if (!fuzz::writeFile(card + "/Config/power_on_params.bin", file.data(), file.size())) return 0;
    // RAM as after a power cycle.
    std::memset(&gRamPara, 0, sizeof gRamPara);
    std::memset(&shadowCustParam, 0, sizeof shadowCustParam);
    std::memset(&gRamDiags, 0, sizeof gRamDiags);
    gbParamReset = 4;
    gbLastParamSwitch = 4;
    gForceColdBoot = 0;
    gbSystemStart = 1;
    gbProfileValid = 0;
    InitParameters();
    return 0;
}
