// Layout of the 2 MB SPI NOR flash.
//
//   0x000000  bootloader: 32-byte header, then the image; its programming erases one
//             sector beyond the image, so the image ends one sector below
//             NVRAM_BACKUP_OFFSET at most
//   0x1FC000  the second copy of the NVRAM sector, written before the NVRAM sector so
//             that an update cut short leaves one complete copy
//   0x1FD000  shadow copies of the persistent records (up to 0x1FF000)
//   0x1FF000  NVRAM: the boot line at 0, the MAC addresses from 512
#pragma once

#include <cstdint>

constexpr uint32_t NVRAM_OFFSET = 0x1FF000;
constexpr uint32_t NVRAM_SECTOR = NVRAM_OFFSET / 4096;
constexpr uint32_t NVRAM_SIZE = 4096;
constexpr uint32_t NVRAM_BACKUP_OFFSET = 0x1FC000;
constexpr uint32_t NVRAM_BACKUP_SECTOR = NVRAM_BACKUP_OFFSET / 4096;
constexpr uint32_t SHADOW_AREA_OFFSET = 0x1FD000;
constexpr uint32_t NVRAM_MAC_OFFSET = 512;

// The bootloader's own erase covers its sectors and one more.
constexpr uint32_t BOOTLOADER_MAX_SIZE = NVRAM_BACKUP_OFFSET - 4096;
