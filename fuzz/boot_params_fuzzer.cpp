// The boot-parameter file "bootparams.bin" on the card at start: loaded, checked,
// falling back to the flash shadow or the defaults, and the record's texts (the boot
// line among them) taken into the running boot parameters. The last input byte
// chooses whether the file carries a right CRC (so inputs reach the checks of the
// record's fields) or is taken as it is.
#include "fuzz_support.h"

#include <cstring>
#include <vector>

#include "board/spi_flash.h"
#include "runtime/crc16.h"
#include "settings/boot_params.h"
#include "settings/bpm_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2 * BPM_SIZE) return -1;
    const std::string& card = fuzz::kernel();
    static bool started;
    if (!started) {
        started = true;
        sysEcspiInit(0, 0);
        SpiFlashDeviceType = 2;
        sysSpiFlashReadID();
    }
    std::vector<uint8_t> file(data, data + size - 1);
    if ((data[size - 1] & 1) && file.size() > 2) {
        uint16_t crc = CalculateCRC16(file.data() + 2, static_cast<uint32_t>(file.size() - 2));
        file[0] = static_cast<uint8_t>(crc);
        file[1] = static_cast<uint8_t>(crc >> 8);
    }
    if (!fuzz::writeFile(card + "/Config/bootparams.bin", file.data(), file.size())) return 0;
    g_flshIsCreated = 1;   // the loader alone, as BPM_Create runs it
    std::memset(&g_BootParams, 0x5A, sizeof g_BootParams);
    BPM_CreateBootparamFile();
    return 0;
}
