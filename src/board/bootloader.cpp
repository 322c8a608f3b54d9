/*
 * Replaces the bootloader at the start of SPI flash and reports on the installed one.
 * BurnBootCodeFromFile loads a file into RAM, SaveBootloaderFileToFlash checks it and drives up to
 * four attempts, and ReprogramBootCode does the erase and the write within each. An attempt first
 * proves the body by CRC, then programs the header fields, and sets the status mark last, so the
 * mark is reached only after everything before it has been read back. The version, date and build
 * getters return copies that stay empty until sysBootloaderStringsRead has run and are not
 * refreshed by a burn.
 */
#include "board/bootloader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/board_state.h"
#include "board/flash_map.h"
#include "board/spi_flash.h"
#include "runtime/crc16.h"

namespace {

constexpr uint32_t kFileReadMax = 0x210000;
constexpr int kAttempts = 4;
constexpr uint32_t kIdCompareLen = 29;   // the text and its zero

// Each buffer is one byte longer than the text kept in it, for the zero that readFlashString adds.
char bootVersion[17];
char bootDate[13];
char bootBuild[5];
char bootId[30];

// A string of the installed bootloader; empty when unreadable or erased.
void readFlashString(uint32_t offset, char* out, uint32_t readLength, uint32_t keep) {
    // readLength may be at most 32, and keep no more than readLength; out needs keep + 1 bytes.
    // Only the first byte is tested for 0xFF, the value of erased flash.
    char tmp[32] = {};
    if (sysSpiFlashRead(offset, readLength, tmp) != 0 || static_cast<uint8_t>(tmp[0]) == 0xFF) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, tmp, keep);
    out[keep] = '\0';
}

// Stores the low byte first whatever the alignment of p: 0x1234 becomes 34 12.
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

int ReprogramBootCode(const uint8_t* image, uint32_t length) {
    // Rounds up to whole sectors and adds one more: an image of exactly one sector erases two, and
    // one byte more erases three.
    const uint32_t sectors = (length + SPI_FLASH_SECTOR_SIZE - 1) / SPI_FLASH_SECTOR_SIZE + 1;
    std::printf("Erasing %d sectors\n\r", static_cast<int>(sectors));
    for (uint32_t s = 0; s < sectors; ++s) {
        std::printf("\rErasing sector %d...", static_cast<int>(s));
        std::fflush(stdout);
        // Erasing comes before the write because programming flash can only clear bits. A failure
        // here returns at once, with the earlier sectors already erased.
        if (sysSpiFlashBlockErase(s * SPI_FLASH_SECTOR_SIZE, SPI_FLASH_SECTOR_SIZE) != 0) {
            std::printf("FLASH ERASE FAILURE @ %08x \r\n", static_cast<unsigned>(s * SPI_FLASH_SECTOR_SIZE));
            return -1;
        }
    }
    std::printf("COMPLETE!\n\r");
    return sysSpiFlashWrite(0, length, image);
}

// Returns a BOOT_BURN_ code. The size, memory and identifier checks all come before the first
// erase, so a refused image leaves flash untouched. The caller's image is modified: its header,
// except the first four bytes, is overwritten.
uint32_t SaveBootloaderFileToFlash(uint8_t* image, uint32_t length) {
    // The image and the extra sector its erase takes must stay below the NVRAM backup
    // and the shadow copies of the persistent records.
    if (length > BOOTLOADER_MAX_SIZE) {
        std::printf("Bootloader too large: %d bytes\n\r", static_cast<int>(length));
        return BOOT_BURN_TOO_LARGE;
    }
    // malloc(0) may return null, which would look like lack of memory, so an empty image asks for
    // one byte and is refused by the identifier check instead.
    std::unique_ptr<uint8_t, decltype(&std::free)> readBack(
        static_cast<uint8_t*>(std::malloc(length ? length : 1)), &std::free);
    if (!readBack) {
        std::printf("Could not malloc %d bytes\n\r", static_cast<int>(length));
        return BOOT_BURN_NO_MEMORY;
    }
    // A file too short to hold the identifier cannot be a bootloader.
    if (image == nullptr || length < BOOTLOADER_ID_OFFSET + kIdCompareLen ||
        std::memcmp(image + BOOTLOADER_ID_OFFSET, BOOTLOADER_ID_TEXT, kIdCompareLen) != 0) {
        // At most 28 characters are copied into this zeroed array, so the text printed is
        // terminated even when the file ends inside the identifier.
        char found[kIdCompareLen + 1] = {};
        if (image != nullptr && length > BOOTLOADER_ID_OFFSET) {
            uint32_t n = length - BOOTLOADER_ID_OFFSET;
            if (n > kIdCompareLen - 1) n = kIdCompareLen - 1;
            std::memcpy(found, image + BOOTLOADER_ID_OFFSET, n);
        }
        std::printf("Invalid bootloader identifier string: [%s]\r\n", found);
        return BOOT_BURN_BAD_ID;
    }

    uint8_t oldHeader[BOOTLOADER_HEADER_SIZE];
    // Read before the erase destroys it. An unreadable or erased header gives 0xFFFFFFFF, which
    // wraps to 0 when one is added; a count of 7 becomes 8, however many attempts are needed,
    // because the old value is taken only once.
    uint32_t oldCount = 0xFFFFFFFFu;
    if (sysSpiFlashRead(0, BOOTLOADER_HEADER_SIZE, oldHeader) == 0)
        oldCount = getLe32(oldHeader + offsetof(BOOTLOADER_HEADER, updateCount));
    // 0xFF leaves these bytes unprogrammed when the image is written, so the fields can be filled
    // in later without another erase.
    std::memset(image + 4, 0xFF, BOOTLOADER_HEADER_SIZE - 4);

    const uint32_t body = length - BOOTLOADER_HEADER_SIZE;
    uint32_t result = BOOT_BURN_WRITE_FAILED;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Set again for each attempt, so a break without its own code reports a write failure and
        // not the previous attempt's result.
        result = BOOT_BURN_WRITE_FAILED;
        do {
            if (ReprogramBootCode(image, length) != 0) {
                std::printf("Could not program bootloader to flash\r\n");
                break;
            }
            std::printf("\r\nValidating CRC...");
            if (sysSpiFlashRead(BOOTLOADER_HEADER_SIZE, body, readBack.get()) != 0) {
                std::printf("Could not read flash to validate CRC %d bytes\r\n", static_cast<int>(length));
                result = BOOT_BURN_READ_FAILED;
                break;
            }
            // Both CRCs leave out the header, whose fields are filled in only after this
            // comparison; the same value is then stored there.
            uint16_t flashCrc = CalculateCRC16(readBack.get(), body);
            uint16_t ramCrc = CalculateCRC16(image + BOOTLOADER_HEADER_SIZE, body);
            if (flashCrc != ramCrc) {
                std::printf("CRC mismatch: FLASH=0x%04X, RAM=0x%04X\r\n", flashCrc, ramCrc);
                result = BOOT_BURN_CRC_MISMATCH;
                break;
            }
            putLe16(image + offsetof(BOOTLOADER_HEADER, crc), ramCrc);
            putLe32(image + offsetof(BOOTLOADER_HEADER, length), body);
            // Eleven bytes: the ten letters and their zero.
            std::memcpy(image + offsetof(BOOTLOADER_HEADER, magic), "BOOTLOADER", 11);
            putLe32(image + offsetof(BOOTLOADER_HEADER, updateCount), oldCount + 1);
            // The header area was written erased with the image, so it programs in place.
            if (sysSpiFlashWrite(4, BOOTLOADER_HEADER_SIZE - 4, image + 4) != 0) {
                std::printf("Couldn't write header to flash\r\n");
                break;
            }
            uint8_t header[BOOTLOADER_HEADER_SIZE];
            if (sysSpiFlashRead(0, BOOTLOADER_HEADER_SIZE, header) != 0) {
                std::printf("Couldn't read header from flash\r\n");
                result = BOOT_BURN_READ_FAILED;
                break;
            }
            // Must run before the status mark is programmed: the image in RAM never receives the
            // mark, so a comparison made afterwards would differ.
            if (std::memcmp(header, image, BOOTLOADER_HEADER_SIZE) != 0) {
                std::printf("Header mismatch\r\n");
                result = BOOT_BURN_HEADER_MISMATCH;
                break;
            }
            // The commit mark: a failure here leaves the bootloader uncommitted.
            if (sysSpiFlashWrite(offsetof(BOOTLOADER_HEADER, status), 2, "OK") != 0) {
                std::printf("Couldn't write header to flash\r\n");
                break;
            }
            std::printf("PASSED!\r\n\r\n");
            result = BOOT_BURN_OK;
        } while (false);
        if (result == BOOT_BURN_OK) break;
        if (attempt < kAttempts) std::printf("\r\nFailed to flash bootloader -- retrying!\r\n");
    }
    return result;
}

// Returns -1 when the file cannot be read or is refused here, otherwise the BOOT_BURN_ code of the
// burn.
int BurnBootCodeFromFile(const char* path) {
    if (path == nullptr) return -1;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kFileReadMax));
    if (buffer == nullptr) {
        std::printf("Cannot malloc buffer\r\n");
        std::fclose(f);
        return -1;
    }
    size_t size = std::fread(buffer, 1, kFileReadMax, f);
    // A short count from fread means either end of file or an error, so the error state is taken
    // before the file is closed.
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::free(buffer);
        return -1;
    }
    if (size > SPI_FLASH_SIZE) {
        std::printf("This file is too large for the FLASH\r\n");
        std::printf("Is this really a bootcode file?\r\n");
        std::free(buffer);
        return -1;
    }
    std::printf("FTP file found, Size = %d\r\n", static_cast<int>(size));
    std::printf("Burning Boot Code to FLASH...\r\n");
    uint32_t result = SaveBootloaderFileToFlash(buffer, static_cast<uint32_t>(size));
    std::free(buffer);
    return static_cast<int>(result);
}

// Recomputes the CRC over the installed body and returns it only when it equals the stored one; 0
// reports any failure.
int GetBootCodeChecksum() {
    uint8_t header[BOOTLOADER_HEADER_SIZE];
    if (sysSpiFlashRead(0, BOOTLOADER_HEADER_SIZE, header) != 0) return 0;
    uint16_t stored = static_cast<uint16_t>(header[22] | (header[23] << 8));
    uint32_t length = getLe32(header + offsetof(BOOTLOADER_HEADER, length));
    // An erased header reads as length 0xFFFFFFFF and is rejected here, before it can size the
    // allocation; the upper bound keeps header and body within the flash.
    if (length == 0 || length > SPI_FLASH_SIZE - BOOTLOADER_HEADER_SIZE) return 0;
    std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t*>(std::malloc(length)),
                                                        &std::free);
    if (!data || sysSpiFlashRead(BOOTLOADER_HEADER_SIZE, length, data.get()) != 0) return 0;
    uint16_t crc = CalculateCRC16(data.get(), length);
    return crc == stored ? crc : 0;
}

uint16_t CalcBootCheckSum() { return static_cast<uint16_t>(GetBootCodeChecksum()); }

// The texts lie end to end: version at 76 to 91, build at 92 to 95, date at 96 to 107. The build
// read takes 8 bytes but keeps 4, since the rest belongs to the date.
void sysBootloaderStringsRead() {
    readFlashString(76, bootVersion, 16, 16);
    readFlashString(96, bootDate, 12, 12);
    readFlashString(92, bootBuild, 8, 4);
}

const char* bootloaderVersion() { return bootVersion; }
const char* bootloaderDate() { return bootDate; }
const char* bootloaderBuild() { return bootBuild; }

// Unlike the other getters this reads flash on each call, so it shows a new bootloader at once;
// the next call overwrites the text returned.
const char* bootloaderId() {
    readFlashString(BOOTLOADER_ID_OFFSET, bootId, kIdCompareLen, kIdCompareLen - 1);
    return bootId;
}

int GetBootloaderVersion() {
    std::printf("Bootloader Part Number: %s.%s\n\r", bootVersion, bootBuild);
    std::printf("Made on %s\n\r", bootDate);
    return 0;
}

int spiErase(int first, int count, const char* accessCode) {
    const int last = static_cast<int>(SPI_FLASH_SECTORS) - 1;
    // The last sector to erase is first + count - 1: starting at the last sector, a count of 1
    // passes and 2 is refused. A count of 0 passes and erases nothing.
    if (first < 0 || first > last || count < 0 || first + count - 1 > last) {
        std::printf("Invalid sector information -- cannot erase SPI flash\n\r");
        return -1;
    }
    if (!sysFactoryAccessCodeMatches(accessCode)) {
        std::printf("Invalid password -- cannot erase SPI flashr\n\r");
        return -1;
    }
    for (int s = first; s < first + count; ++s) {
        int rc = sysSpiFlashBlockErase(static_cast<uint32_t>(s) * SPI_FLASH_SECTOR_SIZE, SPI_FLASH_SECTOR_SIZE);
        // Stops at the first sector that fails and returns the driver's code; the sectors before
        // it stay erased.
        if (rc != 0) return rc;
    }
    return 0;
}
