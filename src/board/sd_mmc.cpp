/*
 * Runs the card on the uSDHC4 controller by polling: identification, block transfers, the volume's
 * life on the card, and shell tests. A raw transfer passes from sdhcBlkRead or sdhcBlkWrite, which
 * cut it into pieces, through sdMmcBlkRead or sdMmcBlkWrite, which retry, to blockCommand, which
 * issues the command and moves the data. The state shared by these steps is gSdCard, filled by
 * sdMmcIdentify, and the volume's host folder and size, saved by sdMmcStart. sdMmcStart has to run
 * first, since range checks use the block count and remounting uses the folder.
 */
#include "board/sd_mmc.h"

#include <dosFsLib.h>
#include <errnoLib.h>
#include <taskLib.h>
#include <tickLib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hw/bus.h>
#include <vx/io.h>
#include <vx/shell.h>

#include "board/boot_log.h"
#include "board/startup.h"

// Starts as zeros, so until sdMmcIdentify has found the size, blockCommand refuses each transfer
// as beyond the end.
SDMMC_CARD gSdCard;

namespace {

constexpr uint32_t kUsdhc4 = 0x0219C000;
constexpr uint32_t kIomuxc = 0x020E0000;
enum : uint32_t {
    BLK_ATT = 0x04, CMD_ARG = 0x08, CMD_XFR_TYP = 0x0C, CMD_RSP0 = 0x10, DATA_PORT = 0x20, PRES_STATE = 0x24,
    PROT_CTRL = 0x28, SYS_CTRL = 0x2C, INT_STATUS = 0x30, MIX_CTRL = 0x48, CLK_TUNE = 0x68, VEND_SPEC = 0xC0,
};
// Status bits of INT_STATUS: command complete, transfer complete, buffer ready for writing and
// buffer ready for reading. Writing a 1 clears a bit.
constexpr uint32_t kIntCc = 1u << 0, kIntTc = 1u << 1, kIntBwr = 1u << 4, kIntBrr = 1u << 5;
constexpr uint32_t kIntErrors = 0xFFFF0000u;
constexpr uint32_t kPresCihb = 1u << 0, kPresCdihb = 1u << 1;
constexpr uint32_t kSysRsta = 1u << 24, kSysRstc = 1u << 25, kSysInita = 1u << 27;
constexpr uint32_t kMixDdr = 1u << 3, kMixRead = 1u << 4, kMixMulti = 1u << 5, kMixBlockCount = 1u << 1;
constexpr uint32_t kXfrData = 1u << 21, kXfrIndexCheck = 1u << 20, kXfrCrcCheck = 1u << 19;
constexpr uint32_t kBaseClockHz = 198000000;
// A number of register reads, not a time: how long a time-out lasts depends on the bus.
constexpr int kPolls = 100000;
// Bit 31 of the card's answer is set once its power-up is finished; bit 30 says that it is
// addressed by sector instead of by byte.
constexpr uint32_t kOcrBusy = 0x80000000u, kOcrSector = 0x40000000u;
constexpr const char* kCardVolume = "/sd0:0";
// The pads of SD4 (CMD, CLK, DAT0-3) and their settings per clock band.
constexpr uint32_t kSd4Pads[] = {0x0690, 0x0694, 0x0698, 0x069C, 0x06A0, 0x06A4};
constexpr uint32_t kPadLow = 0x17059, kPadHigh = 0x170B9, kPadUltra = 0x170F9;

// The values go unchanged into bits 17:16 of CMD_XFR_TYP. The last one is the 48-bit response
// after which the card may signal busy.
enum Resp : uint32_t { RSP_NONE = 0, RSP_136 = 1, RSP_48 = 2, RSP_48B = 3 };

uint32_t rd(uint32_t off) { return hwRead32(kUsdhc4 + off); }
void wr(uint32_t off, uint32_t value) { hwWrite32(kUsdhc4 + off, value); }

void flush() { std::fflush(stdout); }

// The host folder behind the card's volume, kept for making the block device again.
std::string gVolumeHostDir;
// The default holds until sdMmcStart finds a mounted volume and takes its size.
unsigned long long gVolumeCapacity = kVxSd0Capacity;
bool gStackCompleteRaised;

// One command; waits (bounded) for its end. 0, or -1 on a time-out or error.
int command(uint32_t index, uint32_t arg, Resp resp, bool data, bool read, uint32_t* out) {
    // Clears what the command before left behind; an old command-complete bit would otherwise end
    // the wait below at once.
    wr(INT_STATUS, 0xFFFFFFFFu);
    // The argument must be in place before CMD_XFR_TYP is written, because that write starts the
    // command.
    wr(CMD_ARG, arg);
    // Command 17 with data gives 0x11000000 + 0x20000 for the response + 0x180000 for both checks
    // + 0x200000 for data = 0x113A0000.
    uint32_t x = index << 24 | static_cast<uint32_t>(resp) << 16;
    if (resp == RSP_48 || resp == RSP_48B) x |= kXfrIndexCheck | kXfrCrcCheck;
    // A 136-bit response does not carry the command index, so just its CRC can be checked.
    if (resp == RSP_136) x |= kXfrCrcCheck;
    if (data) {
        x |= kXfrData;
        // Keeps the DDR bit that sdhcDDRSetup has set and builds the rest anew, so no direction is
        // left over from the previous transfer.
        wr(MIX_CTRL, (rd(MIX_CTRL) & kMixDdr) | (read ? kMixRead : 0) | kMixMulti | kMixBlockCount);
    }
    wr(CMD_XFR_TYP, x);
    for (int i = 0; i < kPolls; ++i) {
        uint32_t s = rd(INT_STATUS);
        // Errors are looked at before completion, as one read can show both and the command must
        // then count as failed.
        if (s & kIntErrors) {
            wr(INT_STATUS, s & kIntErrors);
            return -1;
        }
        if (s & kIntCc) {
            wr(INT_STATUS, kIntCc);
            // Four words are stored whatever the response type, so out needs room for four.
            if (out)
                for (uint32_t k = 0; k < 4; ++k) out[k] = rd(CMD_RSP0 + 4 * k);
            return 0;
        }
    }
    return -1;
}

// The data phase of the command just issued, by programmed I/O.
int dataIn(uint8_t* p, size_t bytes) {
    for (size_t at = 0; at < bytes; at += 4) {
        int i = 0;
        // Transfer complete also ends the wait: the last words can still lie in the buffer after
        // the card has finished sending.
        while (!(rd(INT_STATUS) & (kIntBrr | kIntTc)) && ++i < kPolls) {}
        if (i >= kPolls) return -1;
        uint32_t w = rd(DATA_PORT);
        // A length that is not a multiple of 4 takes just the needed bytes of the last word.
        std::memcpy(p + at, &w, bytes - at < 4 ? bytes - at : 4);
    }
    wr(INT_STATUS, kIntBrr | kIntTc);
    return 0;
}

int dataOut(const uint8_t* p, size_t bytes) {
    for (size_t at = 0; at < bytes; at += 4) {
        int i = 0;
        while (!(rd(INT_STATUS) & kIntBwr) && ++i < kPolls) {}
        if (i >= kPolls) return -1;
        uint32_t w = 0;
        std::memcpy(&w, p + at, bytes - at < 4 ? bytes - at : 4);
        wr(DATA_PORT, w);
    }
    // The data is in the controller after the loop, but the write counts as done only when the
    // transfer completes.
    int i = 0;
    while (!(rd(INT_STATUS) & kIntTc) && ++i < kPolls) {}
    wr(INT_STATUS, kIntBwr | kIntTc);
    return i < kPolls ? 0 : -1;
}

// One read or write command of count blocks.
int blockCommand(SDMMC_CARD* card, uint64_t first, uint32_t count, uint8_t* in, const uint8_t* out) {
    // The sum is formed in 64 bits. A count of 0 is an error here, whereas inPieces takes it as
    // nothing to do.
    if (count == 0 || first + count > card->blocks) return -1;
    // High-capacity cards count in blocks, others in bytes: block 100 is sent as 100 or as 51200.
    const uint32_t address = static_cast<uint32_t>(card->highCapacity ? first : first * 512);
    // Block count in the upper half, block size in the lower: 8 blocks give 0x00080200. It must be
    // set before the command starts.
    wr(BLK_ATT, count << 16 | 512);
    const bool write = out != nullptr;
    // A given out pointer makes it a write. Several blocks need the open-ended commands 25 and 18,
    // which run until command 12 stops them.
    const uint32_t index = write ? (count > 1 ? 25 : 24) : (count > 1 ? 18 : 17);
    if (command(index, address, RSP_48, true, !write, nullptr) != 0) return -1;
    int r = write ? dataOut(out, static_cast<size_t>(count) * 512) : dataIn(in, static_cast<size_t>(count) * 512);
    // Sent even when the data phase failed, or the card would stay in its transfer and refuse the
    // next command. Its own result does not change r.
    if (count > 1) command(12, 0, RSP_48B, false, false, nullptr);
    return r;
}

// One block command, and up to four retries after a failure, each after clearing the
// command line, 2 ticks and a status request.
template <class F> int withRetries(SDMMC_CARD* card, F attempt) {
    for (int n = 0; n < 5; ++n) {
        if (n > 0) {
            // Each retry costs about 102 ticks, 100 of them inside CLearInterfaceError, so a
            // lasting failure takes some 408 ticks.
            CLearInterfaceError();
            taskDelay(2);
            SynchCardReady(card);
        }
        if (attempt() == 0) return 0;
    }
    return -1;
}

// A transfer in pieces of at most 512 blocks.
template <class P, class F> int inPieces(uint64_t first, uint32_t count, P* p, F piece) {
    while (count > 0) {
        // 1,300 blocks go as 512, 512 and 276. A failing piece ends the transfer, and the pieces
        // written before it stay on the card.
        uint32_t n = count < 512 ? count : 512;
        if (piece(first, n, p) != 0) return -1;
        first += n;
        count -= n;
        p += static_cast<size_t>(n) * 512;
    }
    return 0;
}

// The blocks a format of the card's volume lays out before its data area; 0 when no
// volume is on the card.
uint64_t formatAreaBlocks() {
    DOS_VOLUME_DESC_ID d = dosFsVolDescGet(kCardVolume, nullptr);
    if (!d) return 0;
    // What is left of the total after the clusters: 1,000 sectors with 100 clusters of 8 leave 200
    // in front of the data.
    uint64_t data = static_cast<uint64_t>(d->nClust) * d->secPerClust;
    return d->totalSec > data ? d->totalSec - data : 0;
}

int writeBlocks(SDMMC_CARD* card, uint64_t first, uint32_t count, const void* buffer, bool fileSystemOwn) {
    // Refused before the retries, since trying again cannot help.
    if (card->writeProtect) {
        errno = EACCES;
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    int r = withRetries(card, [&] { return blockCommand(card, first, count, nullptr, p); });
    // A raw write over the boot sector and tables is the end of the file system on it.
    if (r == 0 && !fileSystemOwn && first < formatAreaBlocks()) vxIoVolumeDestroy(kCardVolume);
    return r;
}

uint32_t csdBits(const SDMMC_CARD* card, int hi, int lo) {
    uint32_t v = 0;
    for (int b = hi; b >= lo; --b) {
        // Bits 83 to 80 of the register therefore sit at 75 to 72, which is word 2, bits 11 to 8.
        // lo must be at least 8, and the field at most 32 bits wide.
        int at = b - 8;   // the stored response lacks the CRC byte
        v = v << 1 | ((card->csd[at / 32] >> (at % 32)) & 1u);
    }
    return v;
}

// Prescaler (a power of two, 2 to 256) and divisor (1 to 16) for at most the clock.
uint32_t clockSet(uint32_t hz) {
    uint32_t best = 0, bestP = 2, bestD = 16;
    for (uint32_t p = 2; p <= 256; p *= 2)
        for (uint32_t d = 1; d <= 16; ++d) {
            uint32_t f = kBaseClockHz / (p * d);
            // The strict comparison keeps the first pair among equals. A limit of 400,000 gives 32
            // * 16 = 512 and 386,718 Hz; 25,000,000 gives 2 * 4 and 24.75 MHz. When nothing fits,
            // best stays 0 with divisor 16 and prescaler 2.
            if (f <= hz && f > best) {
                best = f;
                bestP = p;
                bestD = d;
            }
        }
    uint32_t sys = rd(SYS_CTRL) & ~0x000FFFF0u;
    // The register takes half the prescaler and the divisor less one: 2 and 4 become 0x100 and
    // 0x30. The top field is the data time-out.
    sys |= (bestP / 2) << 8 | (bestD - 1) << 4 | 0xEu << 16;
    wr(SYS_CTRL, sys);
    // The pads follow the clock really reached, not the one asked for.
    sysSdhcBoardTuning(&imx6_sd, best);
    return best;
}

int waitReady(SDMMC_CARD* card) {
    for (int i = 0; i < 100; ++i) {
        int r = SynchCardReady(card);
        // A failed status request (-1) and a busy card (0) both lead to another try, up to 100
        // with a tick between them.
        if (r > 0) return 0;
        taskDelay(1);
    }
    return -1;
}

int switchByte(SDMMC_CARD* card, uint32_t index, uint32_t value) {
    // Access mode 3 writes one byte of the extended register: index 183 with value 1 gives the
    // argument 0x03B70100.
    if (command(6, 3u << 24 | index << 16 | value << 8, RSP_48B, false, false, nullptr) != 0) return -1;
    return waitReady(card);
}

// A single attempt without retries; sdMmcIdentify also uses it as a test that data gets through in
// the new bus mode.
int readExtCsd(SDMMC_CARD* card) {
    wr(BLK_ATT, 1u << 16 | 512);
    if (command(8, 0, RSP_48, true, true, nullptr) != 0) return -1;
    return dataIn(card->extCsd, sizeof card->extCsd);
}

void pads(uint32_t value) {
    for (uint32_t off : kSd4Pads) hwWrite32(kIomuxc + off, value);
}

void xbdEvent(void* device, const char* event) {
    Add_BL_Msg("[xbdIoctl]: xbd (0x%08x) %s\n\r", static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)), event);
}

// The file system the block device finds on the card: none without a boot sector.
void checkFileSystem() {
    uint8_t b[512];
    // An unreadable block proves nothing about the file system, so the volume is left alone.
    if (sdMmcBlkRead(&gSdCard, 0, 1, b) != 0) return;
    if (b[510] != 0x55 || b[511] != 0xAA) vxIoVolumeDestroy(kCardVolume);
}

int mountVolume() {
    // The folder is known only after sdMmcStart. The result can be 0 although checkFileSystem has
    // taken the volume off again for want of a boot sector.
    if (gVolumeHostDir.empty()) return -1;
    if (vxIoMountVolume(kCardVolume, gVolumeHostDir.c_str(), gVolumeCapacity) != 0) return -1;
    checkFileSystem();
    return 0;
}

void dumpBlock(const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 16 == 0) std::printf("\n\r%04x: ", i);
        std::printf("%02X ", b[i]);
    }
    std::printf("\n\r");
}

void pattern(uint8_t* b, uint64_t block) {
    // The added block >> 8 keeps blocks 256 apart different: block 0 starts with 0, block 256 with
    // 1. A transfer to the wrong block thus shows up in the comparison.
    for (int i = 0; i < 512; ++i) b[i] = static_cast<uint8_t>(block * 7 + static_cast<uint64_t>(i) * 13 + (block >> 8));
}

// Both numbers name the one card in gSdCard.
bool cardUnit(int unit) { return unit == 0 || unit == 3; }

// The blocks a raw test names lie on the card (the message otherwise).
bool testRange(int unit, uint32_t first, uint32_t count) {
    if (!cardUnit(unit) || count == 0) return false;
    // Added in 64 bits, so a start near the end of the 32-bit range cannot wrap round and pass.
    if (static_cast<uint64_t>(first) + count <= gSdCard.blocks) return true;
    std::printf("Test block exceeds the sd card capacity.\n\r");
    flush();
    return false;
}

// A raw transfer with its failure message.
bool transferOrSay(bool write, uint32_t first, uint32_t count, uint8_t* data) {
    int r = write ? sdhcBlkWrite(&gSdCard, first, count, data) : sdhcBlkRead(&gSdCard, first, count, data);
    if (r == 0) return true;
    std::printf(write ? "Write error!\n\r" : "Read error!\n\r");
    flush();
    return false;
}

}  // namespace

// The last value is written to VEND_SPEC by sdMmcIdentify after each controller reset.
IMX6_SD imx6_sd = {kUsdhc4, 0, sysSdhc4PadLowSet, sysSdhc4PadHighSet, sysSdhc4PadUltraSet, 0x20007809};

// Contains zero bytes, so it has to be compared by length with memcmp; a string comparison would
// stop at the first zero.
const uint8_t NEW_SDCARD_COOKIE[SDCARD_COOKIE_SIZE + 1] =
    "No bootable partiton in table\0Invalid Partiton table\0Invalid or damaged Bootable partition\0SystemSoft Boot "
    "Partition Sector";

uint8_t gBootloaderMmcInfo[MMC_INFO_SIZE];

// ---- block transfers --------------------------------------------------------------------

void CLearInterfaceError() {
    // Resets the command line logic alone and leaves the clock and bus width in force. The end is
    // not polled; the fixed delay covers it.
    wr(SYS_CTRL, rd(SYS_CTRL) | kSysRstc);
    taskDelay(100);
}

// 1 when the card can take data (bit 8 of its status), 0 while it is busy, -1 when it did not
// answer.
int SynchCardReady(SDMMC_CARD* card) {
    uint32_t r[4];
    if (command(13, static_cast<uint32_t>(card->rca) << 16, RSP_48, false, false, r) != 0) return -1;
    return (r[0] >> 8) & 1;
}

int sdMmcBlkRead(SDMMC_CARD* card, uint64_t first, uint32_t count, void* buffer) {
    if (!card || !buffer) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    return withRetries(card, [&] { return blockCommand(card, first, count, p, nullptr); });
}

int sdMmcBlkWrite(SDMMC_CARD* card, uint64_t first, uint32_t count, const void* buffer) {
    if (!card || !buffer) return -1;
    return writeBlocks(card, first, count, buffer, false);
}

// A count of 0 returns 0 without touching the card.
int sdhcBlkRead(SDMMC_CARD* card, uint64_t first, uint32_t count, void* buffer) {
    return inPieces(first, count, static_cast<uint8_t*>(buffer),
                    [&](uint64_t f, uint32_t n, uint8_t* p) { return sdMmcBlkRead(card, f, n, p); });
}

int sdhcBlkWrite(SDMMC_CARD* card, uint64_t first, uint32_t count, const void* buffer) {
    return inPieces(first, count, static_cast<const uint8_t*>(buffer),
                    [&](uint64_t f, uint32_t n, const uint8_t* p) { return sdMmcBlkWrite(card, f, n, p); });
}

// ---- identification ---------------------------------------------------------------------

int sdMmcCMD2(SDMMC_CARD* card) { return command(2, static_cast<uint32_t>(card->rca) << 16, RSP_136, false, false, card->cid); }

int sdMmcCMD3(SDMMC_CARD* card) {
    // For this card type the host assigns the address: 0x10000 is address 1 in the upper half. It
    // is recorded only once the card has accepted it.
    if (command(3, 0x10000, RSP_48, false, false, nullptr) != 0) return -1;
    card->rca = 1;
    return 0;
}

// The card sends no response, so 0 says just that the command went out. Afterwards the card stays
// inactive until its power is cycled.
int sdMmcCMD15(SDMMC_CARD* card) { return command(15, static_cast<uint32_t>(card->rca) << 16, RSP_NONE, false, false, nullptr); }

int sdMmcCalcSize(SDMMC_CARD* card) {
    card->readBlkLen = 1u << csdBits(card, 83, 80);
    card->writeBlkLen = 1u << csdBits(card, 25, 22);
    // Large cards give their sector count in bytes 212 to 215 of the extended register, so
    // readExtCsd must have run before.
    if (card->specVersion >= 4 && card->highCapacity) {
        uint32_t sectors;
        std::memcpy(&sectors, &card->extCsd[212], 4);
        card->blocks = sectors;
        card->capacity = static_cast<uint64_t>(sectors) * 512;
    } else {
        // With size field 4095, multiplier field 7 and block length field 9: 4096 << 9 = 2,097,152
        // blocks of 512 bytes, or 1 GiB.
        uint64_t count = static_cast<uint64_t>(csdBits(card, 73, 62) + 1) << (csdBits(card, 49, 47) + 2);
        card->capacity = count << csdBits(card, 83, 80);
        card->blocks = card->capacity / 512;
    }
    return 0;
}

int sdMmcIdentify(SDMMC_CARD* card) {
    if (!card) return -1;
    // The reset comes before the settings below, which are made on a freshly reset controller.
    sdhcExecuteSoftwareReset(1);
    wr(VEND_SPEC, imx6_sd.userSetting);
    std::memset(card, 0, sizeof *card);
    // Identification has to run at no more than 400 kHz and on one data line.
    clockSet(400000);
    wr(PROT_CTRL, rd(PROT_CTRL) & ~0x6u);
    card->busWidth = 1;
    if (command(0, 0, RSP_NONE, false, false, nullptr) != 0) return -1;
    bool identified = false;
    // Up to seven rounds, each with initialization clocks and up to 100 power-up requests 10 ticks
    // apart. A card that identifies itself ends the rounds; one that never answers makes this a
    // wait of thousands of ticks.
    for (int round = 0; round < 7 && !identified; ++round) {
        taskDelay(2);
        wr(SYS_CTRL, rd(SYS_CTRL) | kSysInita);
        for (int i = 0; i < 100; ++i) {
            uint32_t r[4];
            if (command(1, 0x40FF8080u, RSP_48, false, false, r) == 0 && (r[0] & kOcrBusy)) {
                card->ocr = r[0];
                break;
            }
            taskDelay(10);
        }
        taskDelay(2);
        if (sdMmcCMD2(card) == 0) {
            identified = true;
        } else {
            CLearInterfaceError();
            taskDelay(10);
        }
    }
    if (!identified) return -1;
    card->highCapacity = (card->ocr & kOcrSector) ? 1 : 0;
    taskDelay(2);
    if (sdMmcCMD3(card) != 0) return -1;
    // The register can be read only while the card is addressed but not yet selected, so this
    // stands between commands 3 and 7.
    if (command(9, static_cast<uint32_t>(card->rca) << 16, RSP_136, false, false, card->csd) != 0) return -1;
    if (command(7, static_cast<uint32_t>(card->rca) << 16, RSP_48B, false, false, nullptr) != 0) return -1;
    card->specVersion = csdBits(card, 125, 122);
    card->clockHz = clockSet(25000000);
    if (card->specVersion >= 4) {
        // Wider and faster when the card takes it; a refusal keeps the lower settings.
        wr(PROT_CTRL, (rd(PROT_CTRL) & ~0x6u) | 0x2u);
        // The host is already on four lines here. The card is switched next, and reading the
        // extended register proves that data passes on all of them before busWidth is raised.
        if (switchByte(card, 183, 1) == 0 && command(16, 512, RSP_48, false, false, nullptr) == 0 &&
            readExtCsd(card) == 0) {
            card->busWidth = 4;
            // The clock goes up only after the card has accepted high-speed timing and bit 1 of
            // byte 196 shows that it supports 52 MHz.
            if (switchByte(card, 185, 1) == 0 && readExtCsd(card) == 0 && (card->extCsd[196] & 0x2)) {
                card->highSpeed = 1;
                card->clockHz = clockSet(52000000);
            }
        } else {
            // Puts the host back on one line to match the width still recorded.
            wr(PROT_CTRL, rd(PROT_CTRL) & ~0x6u);
        }
    }
    sdMmcCalcSize(card);
    card->writeProtect = sysSdhcCardWriteProtect();
    card->present = sysSdhcCardDetect();
    WriteDownMMCInfo(card);
    return 0;
}

int sdMmcEnableDDR(SDMMC_CARD* card, int width) {
    // Width 5 is DDR on four lines, 6 on eight. 35 means that the card does not offer DDR and
    // nothing was changed. After a success the card expects DDR, so sdhcDDRSetup must follow
    // before the next data transfer.
    if (width != 5 && width != 6) return -1;
    if (card->specVersion < 4 || !(card->extCsd[196] & 0x4)) return 35;
    if (switchByte(card, 183, static_cast<uint32_t>(width)) != 0) return -1;
    card->ddr = 1;
    return 0;
}

int sdhcDDRSetup(IMX6_SD* host) {
    if (!host) return -1;
    wr(MIX_CTRL, rd(MIX_CTRL) | kMixDdr);
    // Sets the clock in use again, or 52 MHz at most when none is recorded. A rate clockSet
    // produced earlier comes out the same: 49.5 MHz stays 49.5 MHz.
    gSdCard.clockHz = clockSet(gSdCard.clockHz ? gSdCard.clockHz : 52000000);
    taskDelay(2);
    WriteDownMMCInfo(&gSdCard);
    return 0;
}

int sdhcEnableDDR(int unit) {
    if (!cardUnit(unit) || !gSdCard.present) return -1;
    int r = sdMmcEnableDDR(&gSdCard, gSdCard.busWidth == 8 ? 6 : 5);
    if (r != 0) return r;
    return sdhcDDRSetup(&imx6_sd);
}

// ---- board answers ------------------------------------------------------------------------

void sysSdhc4PadLowSet() { pads(kPadLow); }
void sysSdhc4PadHighSet() { pads(kPadHigh); }
void sysSdhc4PadUltraSet() { pads(kPadUltra); }

void sysSdhcBoardTuning(IMX6_SD* host, uint32_t clockHz) {
    if (!host) return;
    int band = clockHz <= 50000000u ? 0 : clockHz <= 100000000u ? 1 : 2;
    // The pads are rewritten only when the band changes. 24.75 and 49.5 MHz are both band 0, so
    // going from one to the other leaves them alone.
    if (band == host->clockBand) return;
    void (*routine)() = band == 0 ? host->padLowSet : band == 1 ? host->padHighSet : host->padUltraSet;
    if (routine) routine();
    host->clockBand = band;
}

int sysSdhcCardDetect() { return 1; }
int sysSdhcCardWriteProtect() { return 0; }

int sdMmcXbdIoctl(void* device, int request, void* arg) {
    switch (request) {
    case XBD_GEOMETRY_GET: {
        auto* g = static_cast<XBD_GEOMETRY*>(arg);
        if (!g) return -1;
        g->blocks = gSdCard.capacity / 512;
        g->blockSize = 512;
        g->heads = 1;
        g->sectorsPerTrack = 1;
        return 0;
    }
    case XBD_HARD_EJECT:
    case XBD_SOFT_EJECT:
        // The file system lets go of the card and finds it again.
        xbdEvent(device, "xbdEventRemove");
        dosFsVolUnmount(kCardVolume);
        xbdEvent(device, request == XBD_HARD_EJECT ? "xbdEventPrimaryInsert" : "xbdEventSoftInsert");
        checkFileSystem();
        return 0;
    case XBD_GETBASENAME:
        // The caller's buffer must hold 5 bytes, the zero included.
        if (arg) std::strcpy(static_cast<char*>(arg), "/sd0");
        return 0;
    case XBD_TEST: return gSdCard.present ? 0 : -1;
    case XBD_STACK_COMPLETE:
        // The first insertion is announced once per start, however often the request comes.
        if (!gStackCompleteRaised) xbdEvent(device, "xbdEventPrimaryInsert");
        gStackCompleteRaised = true;
        return 0;
    case XBD_GETINFO:
        if (arg) *static_cast<int*>(arg) = gSdCard.writeProtect;
        return 0;
    case XBD_SYNC: return 0;
    default: return 35;
    }
}

// ---- maintenance --------------------------------------------------------------------------

int sdhcExecuteSoftwareReset(int flag) {
    if (imx6_sd.base == 0) {
        std::printf("Can not find this sd unit %d.\n\r", 0);
        flush();
        return -1;
    }
    // With flag 0 the call just checks that the host has a base address.
    if (!flag) return 0;
    wr(SYS_CTRL, rd(SYS_CTRL) | kSysRsta);
    // The controller clears the bit when its reset is done; the wait is bounded, so a stuck
    // controller cannot hang the caller.
    for (int i = 0; i < kPolls && (rd(SYS_CTRL) & kSysRsta); ++i) {}
    command(0, 0, RSP_NONE, false, false, nullptr);
    return 0;
}

int sdhc_ReInit(int flag) {
    if (!flag) return 0;
    // The volume goes before the card is identified again, and a failed identification leaves the
    // card without one.
    if (DOS_VOLUME_DESC_ID d = dosFsVolDescGet(kCardVolume, nullptr)) dosFsDevDelete(d);
    int r = sdMmcIdentify(&gSdCard);
    if (r != 0) return r;
    if (mountVolume() == 0) sysTffsVerify(1);
    return 0;
}

int sdhc_IsNewCard(int print) {
    if (gSdCard.capacity == 0) {
        std::printf("Test block exceeds the sd card capacity.\n\r");
        flush();
        return 0;
    }
    uint8_t b[512];
    if (sdMmcBlkRead(&gSdCard, 0, 1, b) != 0) {
        std::printf("Read error!\n\r");
        flush();
        return 0;
    }
    if (print) {
        dumpBlock(b + SDCARD_COOKIE_OFFSET, SDCARD_COOKIE_SIZE);
        flush();
    }
    // A 0 can also mean an unknown capacity or a failed read, each with its message.
    return std::memcmp(b + SDCARD_COOKIE_OFFSET, NEW_SDCARD_COOKIE, SDCARD_COOKIE_SIZE) == 0 ? 1 : 0;
}

// Replaces the low 15 bits and keeps the others.
void SetTuningRegimx6SD4(uint32_t value) { wr(CLK_TUNE, (rd(CLK_TUNE) & ~0x7FFFu) | (value & 0x7FFFu)); }

int GetTuningRegimx6SD4() {
    uint32_t v = rd(CLK_TUNE);
    std::printf("Tuning Reg = %08X\n\r", v);
    std::printf("DLY_CELL_SET_POST = %01X\n\r", v & 0xF);
    std::printf("DLY_CELL_SET_OUT = %01X\n\r", (v >> 4) & 0xF);
    std::printf("DLY_CELL_SET_OUT = %02X\n\r", (v >> 8) & 0x7F);
    flush();
    return static_cast<int>(v);
}

void WriteDownMMCInfo(SDMMC_CARD* card) {
    std::memset(gBootloaderMmcInfo, 0, sizeof gBootloaderMmcInfo);
    // Five words fill bytes 0 to 19, bytes 20 to 23 stay zero, and the two 64-bit values follow at
    // 24 and 32. Readers depend on these offsets.
    const uint32_t words[] = {card->clockHz, static_cast<uint32_t>(card->busWidth), static_cast<uint32_t>(card->ddr),
                              card->readBlkLen, card->writeBlkLen};
    std::memcpy(gBootloaderMmcInfo, words, sizeof words);
    std::memcpy(gBootloaderMmcInfo + 24, &card->blocks, 8);
    std::memcpy(gBootloaderMmcInfo + 32, &card->capacity, 8);
}

int sdMmcVolumeFormatted() {
    if (!gSdCard.present) return -1;
    // Bytes 11 and 12 give 512 bytes per sector, low byte first. With the signature at the end,
    // checkFileSystem takes the block as a boot sector.
    uint8_t b[512] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02};
    b[510] = 0x55;
    b[511] = 0xAA;
    // The last argument marks the write as the file system's own; without it writeBlocks would
    // destroy the volume just formatted.
    return writeBlocks(&gSdCard, 0, 1, b, true);
}

int sdMmcStart() {
    // Folder and size are saved first, because checkFileSystem below may destroy the volume, and
    // mountVolume needs them to make it again.
    gVolumeHostDir = vxHostPath(kCardVolume);
    if (DOS_VOLUME_DESC_ID d = dosFsVolDescGet(kCardVolume, nullptr)) gVolumeCapacity = d->totalSec * 512ull;
    sysSdhc4PadLowSet();
    // Matches the pads just set, so the first clock setting does not write them again.
    imx6_sd.clockBand = 0;
    if (sdMmcIdentify(&gSdCard) != 0) return -1;
    sdMmcXbdIoctl(&gSdCard, XBD_STACK_COMPLETE, nullptr);
    checkFileSystem();
    return 0;
}

// ---- shell tests ----------------------------------------------------------------------------

int sdhcTest(int unit, uint32_t first, uint32_t count) {
    if (!testRange(unit, first, count)) return -1;
    std::vector<uint8_t> out(static_cast<size_t>(count) * 512), in(out.size());
    std::printf("StartBlk: %d NumOfBlk: %d Read: 0x%x Write 0x%x\n\r", static_cast<int>(first), static_cast<int>(count),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(in.data())),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(out.data())));
    std::printf("Test buffer addr = 0x%08x.\n\r", static_cast<unsigned>(reinterpret_cast<uintptr_t>(out.data())));
    for (uint32_t i = 0; i < count; ++i) pattern(out.data() + static_cast<size_t>(i) * 512, first + i);
    std::printf("Calculating Speed!\n\r");
    flush();
    ULONG t0 = tickGet();
    if (!transferOrSay(true, first, count, out.data())) return -1;
    std::printf("Write finished, write speed = %d ticks.\n\r", static_cast<int>(tickGet() - t0));
    t0 = tickGet();
    if (!transferOrSay(false, first, count, in.data())) return -1;
    std::printf("Read finished, read speed = %d ticks.\n\r", static_cast<int>(tickGet() - t0));
    for (size_t i = 0; i < out.size(); ++i) {
        if (in[i] == out[i]) continue;
        // Reports the first difference only: byte 1030 is block 2 of the test, offset 6.
        size_t block = i / 512;
        std::printf("r/w ERROR at %d  0x%08x %d \n\r", static_cast<int>(first + block), static_cast<unsigned>(i % 512),
                    in[i]);
        dumpBlock(in.data() + block * 512, 512);
        flush();
        return -1;
    }
    std::printf("Test ok. Validated same data in and out!\n\r");
    flush();
    return 0;
}

int sdhcReadTest(int unit, uint32_t first, uint32_t count) {
    if (!testRange(unit, first, count)) return -1;
    std::vector<uint8_t> in(static_cast<size_t>(count) * 512);
    if (!transferOrSay(false, first, count, in.data())) return -1;
    dumpBlock(in.data(), static_cast<uint32_t>(in.size()));
    std::printf("Test ok!\n\r");
    flush();
    return 0;
}

int sdhcWriteTest(int unit, uint32_t first, uint32_t count) {
    if (!testRange(unit, first, count)) return -1;
    // The blocks are left filled with 0xFF and are not read back.
    std::vector<uint8_t> out(static_cast<size_t>(count) * 512, 0xFF);
    if (!transferOrSay(true, first, count, out.data())) return -1;
    std::printf("Test ok!\n\r");
    flush();
    return 0;
}

int sdhc_NukeCard(int unit) {
    if (!cardUnit(unit) || gSdCard.blocks == 0) return -1;
    uint8_t b[512];
    std::memset(b, 0xFF, sizeof b);
    int r = sdMmcBlkWrite(&gSdCard, 0, 1, b);
    // The last block is written even when the first failed, and either failure makes the result
    // -1.
    if (sdMmcBlkWrite(&gSdCard, gSdCard.blocks - 1, 1, b) != 0) r = -1;
    return r;
}

int VolErase(const char* path, int options, const char* label) {
    // Compares just the beginning, so a longer path below the volume passes too.
    if (!path || std::strncmp(path, kCardVolume, std::strlen(kCardVolume)) != 0) {
        std::printf("Path is invalid\n");
        flush();
        return -1;
    }
    if (options & DOS_OPT_VXLONGNAMES) {
        std::printf("ERROR: VXLONGNAME support has been deprecated\n");
        flush();
        return -1;
    }
    if (label && std::strlen(label) > 11) {
        std::printf("Label length is more than 11 characters\n");
        flush();
        return -1;
    }
    std::printf("Formatting %s for DOSFS\n", path);
    flush();
    // The device read again: the area its format lays out.
    uint64_t area = formatAreaBlocks();
    // The size is taken before any write, since the first piece destroys the volume and
    // formatAreaBlocks would then give 0. Without a volume, 8,192 blocks are filled.
    if (area == 0) area = 8192;
    std::printf("Formatting...");
    std::vector<uint8_t> ff(512u * 64, 0xFF);
    std::printf("Writing...");
    flush();
    int r = 0;
    for (uint64_t b = 0; b < area && r == 0; b += 64) {
        // An area of 100 blocks is written as 64 and 36.
        uint32_t n = static_cast<uint32_t>(area - b < 64 ? area - b : 64);
        r = sdhcBlkWrite(&gSdCard, b, n, ff.data());
    }
    std::printf(r == 0 ? "Format write\n" : "Format failed\n");
    flush();
    return r;
}

int CheckSDBUSSPerformance() {
    uint32_t dtw = (rd(PROT_CTRL) >> 1) & 3;
    const char* width = dtw == 0 ? "SD BUS Width = 1 BIT" : dtw == 1 ? "SD BUS Width = 4 BIT" : dtw == 2 ? "SD BUS Width = 8 BIT"
                                                                                                    : "SD BUS Width = ILLEGAL";
    std::printf("%s", width);
    uint32_t sys = rd(SYS_CTRL);
    std::printf("\r\nSD SPEED REG = 0x%08x\r\n", sys);
    // Printed as the raw fields: the divisor less one and half the prescaler, so 3 and 1 stand for
    // 4 and 2.
    std::printf("SD SPEED DVS = %d\r\n", static_cast<int>((sys >> 4) & 0xF));
    std::printf("SD SPEED SDCLKFS = %d\r\n", static_cast<int>((sys >> 8) & 0xFF));
    std::printf((rd(MIX_CTRL) & kMixDdr) ? "DDR MODE is Enabled\r\n" : "DDR MODE is Disable\r\n");
    flush();
    return 0;
}

int SdCmdTest(int index, uint32_t argument) {
    for (int round = 0; (rd(PRES_STATE) & (kPresCihb | kPresCdihb)) != 0; ++round) {
        if (rd(PRES_STATE) & kPresCihb) std::printf("Command Inhibit CIHB\n\r");
        if (rd(PRES_STATE) & kPresCdihb) std::printf("Command Data Inhibit CDIHB\n\r");
        // A line still blocked in the second round is reset, and the command is sent all the same.
        if (round >= 1) {
            std::printf("Always Inhibitedm CLK Controller Now\n\r");
            wr(SYS_CTRL, rd(SYS_CTRL) | kSysRstc);
            break;
        }
        taskDelay(1);
    }
    flush();
    const uint32_t i = static_cast<uint32_t>(index) & 0x3F;
    // Picks the response by command number. No data phase is started, so commands that move blocks
    // are not completed here.
    const Resp resp = i == 0 ? RSP_NONE : (i == 2 || i == 9 || i == 10) ? RSP_136 : RSP_48;
    uint32_t r[4] = {};
    int result = command(i, argument, resp, false, false, r);
    if (resp != RSP_NONE && result == 0)
        for (int k = 0; k < 4; ++k) r[k] = rd(CMD_RSP0 + 4 * static_cast<uint32_t>(k));
    Add_BL_Msg("RESP0 = %08x  RESP1 = %08x  \n\rRESP2 = %08x  RESP3 = %08x  \n\r", r[0], r[1], r[2], r[3]);
    return result;
}

int sdMmcShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(sdhcTest),
        VX_SHELL_COMMAND(sdhcReadTest),
        VX_SHELL_COMMAND(sdhcWriteTest),
        VX_SHELL_COMMAND(sdhc_NukeCard),
        VX_SHELL_COMMAND(VolErase),
        VX_SHELL_COMMAND(CheckSDBUSSPerformance),
        VX_SHELL_COMMAND(SdCmdTest),
        VX_SHELL_COMMAND(GetTuningRegimx6SD4),
        VX_SHELL_COMMAND(SetTuningRegimx6SD4),
        VX_SHELL_COMMAND(sdhc_IsNewCard),
        VX_SHELL_COMMAND(sdhc_ReInit),
        VX_SHELL_COMMAND(sdhcEnableDDR),
        VX_SHELL_COMMAND(sdhcExecuteSoftwareReset),
    };
    static bool done = false;
    if (done) return 0;
    // Later calls return 0 without registering the commands a second time.
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
