// Helpers of the board tests: the flash chip under test and a scratch folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <hw/board.h>

#include "board/spi_flash.h"

namespace boardtest {

// Picks the chip, sets the controller up and identifies the chip as start-up does.
inline void bringUpFlash(HwFlashChip chip) {
    hwFlashSetChip(chip);
    sysEcspiInit(0, 0);
    SpiFlashDeviceType = 2;
    sysSpiFlashReadID();
}

inline std::vector<uint8_t> peek(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> v(length);
    hwFlashPeek(offset, v.data(), length);
    return v;
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return v;
}

inline std::string scratchDir() {
    char tmpl[] = "/tmp/boardtestXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

inline const char* chipName(HwFlashChip c) { return c == HwFlashChip::SST25 ? "SST25" : "SST26"; }

}  // namespace boardtest
