// The SD/eMMC card under "/sd0:0": the board's part of the SD host and card stack on the
// fourth uSDHC controller. Block transfers with recovery retries, the identification
// sequence with its speed choice, pad tuning by clock band, the dual-data-rate switch,
// the card-detect and write-protect answers, the block-device control requests, the
// card data handed to the bootloader, the recognition of a freshly prepared card, and
// the maintenance entry points of the reboot hook and the shell.
//
// The card's blocks and the file system on it: the volume "/sd0:0" keeps its files as
// host files, so raw blocks of the data area are the card's alone; but a raw write over
// the area a format lays out (boot sector, tables, root folder) destroys the file
// system, as on the board: its files are gone and it answers as unformatted until it
// is formatted again. A card whose block 0 holds no boot sector when the block device
// is made is unformatted likewise.
//
// Commands are polled; the calling task waits. The stack serialises nothing itself:
// one caller at a time (the start-up, the shell).
#pragma once

#include <cstdint>

struct SDMMC_CARD {
    uint64_t capacity;       // bytes
    uint64_t blocks;         // 512-byte blocks
    uint32_t readBlkLen;     // bytes
    uint32_t writeBlkLen;
    uint32_t specVersion;    // SPEC_VERS of the card-specific data
    int writeProtect;
    int present;
    int highSpeed;           // the card runs at 52 MHz
    int highCapacity;        // sector addressed
    int ddr;                 // dual data rate on
    int busWidth;            // 1, 4 or 8
    uint32_t clockHz;
    uint16_t rca;
    uint32_t ocr;
    uint32_t cid[4];         // as the controller stores R2: bits 127..8
    uint32_t csd[4];
    uint8_t extCsd[512];
};
extern SDMMC_CARD gSdCard;

// Pad tuning record of the SD host.
struct IMX6_SD {
    uint32_t base;
    int clockBand;           // 0 up to 50 MHz, 1 up to 100 MHz, 2 above
    void (*padLowSet)();
    void (*padHighSet)();
    void (*padUltraSet)();
    uint32_t userSetting;    // the vendor register as the platform left it
};
extern IMX6_SD imx6_sd;

// NEW_SDCARD_COOKIE: the 123 bytes at offset 135 of block 0 of a freshly prepared card.
constexpr int SDCARD_COOKIE_OFFSET = 135;
constexpr int SDCARD_COOKIE_SIZE = 123;
extern const uint8_t NEW_SDCARD_COOKIE[SDCARD_COOKIE_SIZE + 1];

// The card data the bootloader finds in its shared memory (RAM 0x8FE00080 on the
// board): host clock and bus width, read and write block lengths, then the block count
// and capacity as 64-bit numbers.
constexpr int MMC_INFO_SIZE = 280;
extern uint8_t gBootloaderMmcInfo[MMC_INFO_SIZE];

// ---- block transfers ------------------------------------------------------------------
// One block command of count blocks; on -1 up to four retries, each after clearing the
// command line (CLearInterfaceError), 2 ticks and a status request. A write to a
// write-protected card is -1 at once with errno 13.
int sdMmcBlkRead(SDMMC_CARD* card, uint64_t first, uint32_t count, void* buffer);
int sdMmcBlkWrite(SDMMC_CARD* card, uint64_t first, uint32_t count, const void* buffer);
// Pieces of at most 512 blocks.
int sdhcBlkRead(SDMMC_CARD* card, uint64_t first, uint32_t count, void* buffer);
int sdhcBlkWrite(SDMMC_CARD* card, uint64_t first, uint32_t count, const void* buffer);
// -1 when the status command fails, else the card's ready-for-data bit.
int SynchCardReady(SDMMC_CARD* card);
// Resets the command line (and waits 100 ticks).
void CLearInterfaceError();

// ---- identification -------------------------------------------------------------------
int sdMmcIdentify(SDMMC_CARD* card);
int sdMmcCalcSize(SDMMC_CARD* card);
// 0 or -1; 35 when the card knows no dual data rate; -1 for a width other than 5 or 6.
int sdMmcEnableDDR(SDMMC_CARD* card, int width);
int sdhcEnableDDR(int unit);
int sdhcDDRSetup(IMX6_SD* host);
int sdMmcCMD2(SDMMC_CARD* card);
int sdMmcCMD3(SDMMC_CARD* card);
int sdMmcCMD15(SDMMC_CARD* card);

// ---- board answers ----------------------------------------------------------------------
void sysSdhcBoardTuning(IMX6_SD* host, uint32_t clockHz);
void sysSdhc4PadLowSet();
void sysSdhc4PadHighSet();
void sysSdhc4PadUltraSet();
int sysSdhcCardDetect();          // 1
int sysSdhcCardWriteProtect();    // 0

// Block-device control requests.
enum : int {
    XBD_GEOMETRY_GET = 1,
    XBD_HARD_EJECT = 2,
    XBD_SOFT_EJECT = 3,
    XBD_GETBASENAME = 4,
    XBD_TEST = 5,
    XBD_STACK_COMPLETE = 6,
    XBD_GETINFO = 7,
    XBD_SYNC = 8,
};
struct XBD_GEOMETRY {
    uint64_t blocks;
    uint32_t blockSize, heads, sectorsPerTrack;
};
// 0 for the served requests (geometry, ejects, base name, test, stack complete,
// information: the write-protect flag into *(int*)arg, sync), 35 for any other; the test
// is -1 without a card.
int sdMmcXbdIoctl(void* device, int request, void* arg);

// ---- maintenance ------------------------------------------------------------------------
// With a non-zero flag resets the host and sends the card to idle. 0, or -1 when the
// host is missing.
int sdhcExecuteSoftwareReset(int flag);
// With a non-zero flag: removes the block device, identifies the card again and, when
// that succeeds, makes the block device again (with its file system checked and its
// standard folders made). The identification's result; 0 with flag 0.
int sdhc_ReInit(int flag);
// 1 when block 0 holds NEW_SDCARD_COOKIE at offset 135, else 0; with the print flag
// the 123 bytes are dumped.
int sdhc_IsNewCard(int print);
void SetTuningRegimx6SD4(uint32_t value);
int GetTuningRegimx6SD4();
void WriteDownMMCInfo(SDMMC_CARD* card);
// Writes a fresh boot sector after the volume was formatted.
int sdMmcVolumeFormatted();
// Identifies the card at start and checks the file system on it. 0 or -1.
int sdMmcStart();

// ---- shell tests --------------------------------------------------------------------------
int sdhcTest(int unit, uint32_t first, uint32_t count);
int sdhcReadTest(int unit, uint32_t first, uint32_t count);
int sdhcWriteTest(int unit, uint32_t first, uint32_t count);
int sdhc_NukeCard(int unit);
int VolErase(const char* path, int options, const char* label);
int CheckSDBUSSPerformance();
int SdCmdTest(int index, uint32_t argument);

// Registers the card's shell commands. 0, or -1 when a name is taken.
int sdMmcShellRegister();
