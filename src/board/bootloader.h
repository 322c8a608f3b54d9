// The bootloader at the bottom of the SPI flash: the file as the system accepts it,
// the 32-byte header written in front of it, programming with verification and
// retries, the strings read back for version reports and the installed checksum.
//
// Programming runs for seconds in the caller's task and must not overlap any other
// user of the flash (the flash driver has no lock).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct BOOTLOADER_HEADER {
    uint8_t firstWord[4];   // the file's first four bytes, unchanged
    char magic[11];         // "BOOTLOADER" and a zero
    uint8_t fill[5];        // 0xFF
    char status[2];         // "OK" once verified; 0xFF 0xFF while not committed
    uint16_t crc;           // CRC-16 of the image proper (file bytes 32 to the end)
    uint32_t length;        // length of the image proper
    uint32_t updateCount;   // the previous header's count + 1
};
#pragma pack(pop)
static_assert(sizeof(BOOTLOADER_HEADER) == 32);
static_assert(offsetof(BOOTLOADER_HEADER, magic) == 4);
static_assert(offsetof(BOOTLOADER_HEADER, status) == 20);
static_assert(offsetof(BOOTLOADER_HEADER, crc) == 22);
static_assert(offsetof(BOOTLOADER_HEADER, length) == 24);
static_assert(offsetof(BOOTLOADER_HEADER, updateCount) == 28);

constexpr uint32_t BOOTLOADER_HEADER_SIZE = 32;
constexpr uint32_t BOOTLOADER_ID_OFFSET = 45;
constexpr const char* BOOTLOADER_ID_TEXT = "Quenlaris Vessimo Bootloader";

// Result codes of the programming.
constexpr uint32_t BOOT_BURN_OK = 0;
constexpr uint32_t BOOT_BURN_BAD_ID = 0x80000001;
constexpr uint32_t BOOT_BURN_CRC_MISMATCH = 0x80000002;
constexpr uint32_t BOOT_BURN_HEADER_MISMATCH = 0x80000003;
constexpr uint32_t BOOT_BURN_READ_FAILED = 0x80000004;
constexpr uint32_t BOOT_BURN_WRITE_FAILED = 0x80000005;
constexpr uint32_t BOOT_BURN_NO_MEMORY = 0x80000006;
constexpr uint32_t BOOT_BURN_TOO_LARGE = 0x80000007;

// Programs a bootloader file image (bytes 4 to 31 are overwritten with the header).
// Returns one of the result codes.
uint32_t SaveBootloaderFileToFlash(uint8_t* image, uint32_t length);
// Reads a bootloader file and programs it: the result code, or -1 when the file cannot
// be opened or read, memory is short or the file is larger than the flash.
int BurnBootCodeFromFile(const char* path);
// Erases the bootloader's sectors and one more, then writes the image at 0. 0 or -1.
int ReprogramBootCode(const uint8_t* image, uint32_t length);

// The CRC-16 of the installed image when it equals the header's, else 0.
int GetBootCodeChecksum();
uint16_t CalcBootCheckSum();

// The version strings of the installed bootloader (empty when unreadable or erased).
// sysBootloaderStringsRead fills them from the flash; the start-up calls it.
void sysBootloaderStringsRead();
const char* bootloaderVersion();
const char* bootloaderDate();
const char* bootloaderBuild();
// Reads the identifier text from the flash now.
const char* bootloaderId();
int GetBootloaderVersion();

// Erases `count` sectors from `first` when `accessCode` is the factory access code.
// 0, the failing erase's result, or -1 for a bad range or a wrong code.
int spiErase(int first, int count, const char* accessCode);
