// An acquisition definition file on the card: read by the camera setup object, its
// values taken, then written back with a fresh footer.
#include "fuzz_support.h"

#include "settings/acq_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string& card = fuzz::kernel();
    if (!fuzz::writeFile(card + "/Config/acq.def", data, size)) return 0;
    AcqCfg config;
    if (config.Create("/sd0:0/Config/acq.def") == 1) {
        config.UpdateGain(config.GetGain() + 1);
        config.WriteFile();
    }
    return 0;
}
