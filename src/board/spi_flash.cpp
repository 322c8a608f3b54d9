/*
 * Turns flash commands into SPI exchanges: a frame is laid out as bytes in stream order, packed
 * into FIFO words, exchanged by sysEcspiXfer and unpacked the same way. sysEcspiInit has to run
 * first, then sysSpiFlashReadID, because the device type it stores selects both the unlock
 * commands and the programming method. Erases and block writes share one order: lift the block
 * protection, set the write enable, send the command, then read the status until busy clears. The
 * word buffers are shared by all flash commands, so two overlapping calls would mix their frames.
 */
#include "board/spi_flash.h"

#include <cstdio>
#include <cstring>

#include <taskLib.h>

#include "board/poll_pause.h"
#include "board/regs.h"

uint32_t SpiFlashDeviceType = 2;
// After identification this holds raw id bytes, which need not be printable; "NOT" stands until
// then.
char FlashIDStr[4] = "NOT";
const uint32_t sysEcspiBase[5] = {0x02008000, 0x0200C000, 0x02010000, 0x02014000, 0x02018000};
uint32_t g_PercentSPIComplete = 0;

namespace {

enum EcspiReg : uint32_t {
    RXDATA = 0x00, TXDATA = 0x04, CONREG = 0x08, CONFIGREG = 0x0C, INTREG = 0x10,
    DMAREG = 0x14, STATREG = 0x18, PERIODREG = 0x1C, TESTREG = 0x20,
};
constexpr uint32_t CON_EN = 1u << 0;
constexpr uint32_t CON_XCH = 1u << 2;
constexpr int CON_CHANNEL_MODE_SHIFT = 4;
constexpr int CON_PRE_DIVIDER_SHIFT = 12;
constexpr int CON_CHANNEL_SELECT_SHIFT = 18;
constexpr int CON_BURST_LENGTH_SHIFT = 20;
constexpr uint32_t STAT_TE = 1u << 0;
constexpr uint32_t STAT_RO = 1u << 6;
constexpr uint32_t STAT_TC = 1u << 7;

constexpr uint8_t CMD_READ = 0x03;
constexpr uint8_t CMD_PROGRAM = 0x02;
constexpr uint8_t CMD_WREN = 0x06;
constexpr uint8_t CMD_WRDI = 0x04;
constexpr uint8_t CMD_RDSR = 0x05;
constexpr uint8_t CMD_EWSR = 0x50;
constexpr uint8_t CMD_WRSR = 0x01;
constexpr uint8_t CMD_SECTOR_ERASE = 0x20;
constexpr uint8_t CMD_AAI = 0xAD;
constexpr uint8_t CMD_ULBPR = 0x98;
constexpr uint8_t CMD_JEDEC_ID = 0x9F;
constexpr uint8_t CMD_CHIP_ERASE = 0xC7;
constexpr uint8_t CMD_CHIP_ERASE_LEGACY = 0x60;
constexpr uint8_t STATUS_BUSY = 0x01;
constexpr uint8_t STATUS_WEL = 0x02;

// A count of status reads, 16,777,216, and not a time: how long it lasts depends on the transfer
// and the pause between reads.
constexpr uint32_t kBusyPolls = 0x1000000;
constexpr int kXferPolls = 256;
constexpr int kFlashController = 0;
constexpr int kMaxXfer = 256;
// 256 bytes per exchange less the four for the command and its 24-bit address. The SST26 page
// writer uses the same limit.
constexpr uint32_t kReadChunk = 252;
constexpr uint64_t kStatusPollNs = 1000;   // a status read at 20 MHz and its overhead

// Shared by every flash operation (see the header: one caller at a time).
uint32_t spiTxBuf[kMaxXfer / 4];
uint32_t spiRxBuf[kMaxXfer / 4];
int ecspiChipSelect[5];

uint32_t reg(int controller, uint32_t off) { return sysEcspiBase[controller] + off; }

// One exchange of `n` bytes in stream order through the shared buffers.
int flashXfer(const uint8_t* out, int n, uint8_t* in) {
    // n must not exceed 256: the packing fills spiTxBuf before sysEcspiXfer checks the count.
    PackPartial(out, n, spiTxBuf);
    if (sysEcspiXfer(kFlashController, spiTxBuf, spiRxBuf, n) != 0) return -1;
    // SPI receives while it sends, so `in` also gets the bytes clocked in during the command. The
    // reply starts behind them: at in[1] for a status read, at in[4] for a data read.
    if (in != nullptr) UnpackPartial(spiRxBuf, n, in);
    return 0;
}

void put24(uint8_t* p, uint32_t address) {
    p[0] = static_cast<uint8_t>(address >> 16);
    p[1] = static_cast<uint8_t>(address >> 8);
    p[2] = static_cast<uint8_t>(address);
}

bool rangeOk(uint32_t offset, uint32_t length) {
    // Subtracting from the size instead of adding offset and length keeps a huge length from
    // wrapping round. Offset 0x1FFFFF passes with length 1 and is refused with length 2.
    return offset < SPI_FLASH_SIZE && length != 0 && length <= SPI_FLASH_SIZE - offset;
}

// Polls the status until busy clears, charging the shared budget.
int waitNotBusy(uint32_t* budget) {
    // The budget belongs to the caller, so a write of many words can spend one allowance over all
    // its waits and a slow chip cannot restart the count at each word.
    while (*budget > 0) {
        --*budget;
        int status = sysSpiFlashStaRegRead();
        if (status < 0) return -1;
        if ((status & STATUS_BUSY) == 0) return 0;
        boardPollPause(kStatusPollNs);
    }
    return -1;
}

int unprotect() {
    // An SST26 takes a global unlock command after a write enable. The other branch, which also
    // serves a chip not yet identified, clears the protection bits by writing 0 to the status
    // register. Both use up the write enable, so callers send a new one before they erase or
    // program.
    if (SpiFlashDeviceType == 1) {
        if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
        return sysSpiFlashCmdSend(CMD_ULBPR);
    }
    if (sysSpiFlashCmdSend(CMD_EWSR) != 0) return -1;
    const uint8_t wrsr[2] = {CMD_WRSR, 0x00};
    return flashXfer(wrsr, 2, nullptr);
}

const char* const kProgressHead = "\rWriting file to SPI flash...";
const char* const kProgressWarn = "DO NOT DISCONNECT POWER!";
const char* const kProgressBlank = "                               ";   // 31 blanks

// The warning blinks: shown after an even percentage, blanked after an odd one.
void progress(uint32_t percent) {
    std::printf("%s%d%%   ", kProgressHead, static_cast<int>(percent));
    std::printf("%s\r", (g_PercentSPIComplete & 1) == 0 ? kProgressWarn : kProgressBlank);
    std::fflush(stdout);
    g_PercentSPIComplete = percent;
}

void progressDone(uint32_t percent) {
    std::printf("%s%d%%   %s\n\r", kProgressHead, static_cast<int>(percent), kProgressBlank);
    std::fflush(stdout);
    g_PercentSPIComplete = percent;
}

uint32_t percentOf(uint32_t done, uint32_t total) {
    // Rounds down: 64 of 4,096 bytes gives 1. The total must not be 0; the writers call this only
    // after programming some bytes.
    return static_cast<uint32_t>(static_cast<uint64_t>(done) * 100 / total);
}

}  // namespace

// ---- controller ------------------------------------------------------------------------

int sysEcspiInit(int controller, int chipSelect) {
    hwWrite32(reg(controller, CONREG), 0);   // disable: also empties the FIFOs
    uint32_t podf = (hwRead32(imx6::CCM_CSCDR2) >> 19) & 0x3F;
    uint32_t clock = 60000000u / (podf + 1);
    // The quotient plus one keeps the serial clock below 25 MHz for any divider: 60 MHz gives 2
    // and 20 MHz, 30 MHz gives 1 and 15 MHz, 20 MHz gives 0 and stays 20 MHz.
    uint32_t pre = clock / 25000000u;   // serial clock = clock / (pre + 1): 20 MHz at 60 MHz
    ecspiChipSelect[controller] = chipSelect & 3;
    // The channel mode bit of the chosen select makes that channel a master. The burst length of 8
    // bits is a placeholder that sysEcspiXfer replaces for each exchange.
    uint32_t con = CON_EN | (1u << (CON_CHANNEL_MODE_SHIFT + (chipSelect & 3))) |
                   ((pre & 0xF) << CON_PRE_DIVIDER_SHIFT) |
                   (static_cast<uint32_t>(chipSelect & 3) << CON_CHANNEL_SELECT_SHIFT) |
                   (7u << CON_BURST_LENGTH_SHIFT);
    // The enable bit has to be set before the other registers are written, so CONREG comes first.
    hwWrite32(reg(controller, CONREG), con);
    hwWrite32(reg(controller, CONFIGREG), 0);   // mode 0, chip select framed per burst
    hwWrite32(reg(controller, INTREG), 0);
    hwWrite32(reg(controller, DMAREG), 0);
    // These status bits clear when written with 1.
    hwWrite32(reg(controller, STATREG), STAT_TC | STAT_RO);
    return 0;
}

void sysEcspiDelay() {
    // The volatile counter keeps the compiler from removing the empty loop.
    for (volatile int i = 0; i < 4095;) {
        i = i + 1;
    }
}

int PackPartial(const uint8_t* bytes, int n, uint32_t* words) {
    int w = 0;
    int i = 0;
    // The controller sends just the low-order bits of the first word when the burst is no multiple
    // of 32 bits, so the odd bytes go in front. Six bytes b0 to b5 become 0x0000b0b1 and b2b3b4b5,
    // and 2 is returned. A null source packs zeros.
    int first = n % 4;
    if (first != 0) {
        uint32_t v = 0;
        for (; i < first; ++i) v = (v << 8) | (bytes ? bytes[i] : 0);
        words[w++] = v;
    }
    for (; i < n; i += 4) {
        words[w++] = bytes ? FlashPacker(bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]) : 0;
    }
    return w;
}

void UnpackPartial(const uint32_t* words, int n, uint8_t* bytes) {
    int w = 0;
    int i = 0;
    int first = n % 4;
    if (first != 0) {
        uint32_t v = words[w++];
        // Takes the odd bytes from the low end backwards: with two of them, bytes[1] is v and
        // bytes[0] is v >> 8.
        for (int k = first - 1; k >= 0; --k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * (first - 1 - k)));
        i = first;
    }
    for (; i < n; i += 4) {
        uint32_t v = words[w++];
        bytes[i] = static_cast<uint8_t>(v >> 24);
        bytes[i + 1] = static_cast<uint8_t>(v >> 16);
        bytes[i + 2] = static_cast<uint8_t>(v >> 8);
        bytes[i + 3] = static_cast<uint8_t>(v);
    }
}

uint32_t FlashPacker(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

int sysEcspiXfer(int controller, const uint32_t* tx, uint32_t* rx, int n) {
    // 256 bytes are 64 words, which is what the FIFO holds; the whole frame is loaded before the
    // exchange starts.
    if (controller < 0 || controller > 4 || n < 1 || n > kMaxXfer) return -1;
    int words = (n + 3) / 4;
    uint32_t con = hwRead32(reg(controller, CONREG));
    con &= ~(0xFFFu << CON_BURST_LENGTH_SHIFT);
    // The field holds the bit count less one: 31 for 4 bytes, 2,047 for 256. This count makes the
    // whole frame one burst, so the chip select stays active from the command to the last data
    // byte.
    con |= static_cast<uint32_t>(n * 8 - 1) << CON_BURST_LENGTH_SHIFT;
    hwWrite32(reg(controller, CONREG), con);
    // Zeros are sent when there is nothing to transmit, because the clock for receiving comes from
    // sending.
    for (int i = 0; i < words; ++i) hwWrite32(reg(controller, TXDATA), tx ? tx[i] : 0);
    hwWrite32(reg(controller, CONREG), con | CON_XCH);

    // A transfer that never reports completion has failed: its receive data is junk.
    bool done = false;
    for (int poll = 0; poll < kXferPolls; ++poll) {
        if (hwRead32(reg(controller, STATREG)) & STAT_TC) {
            done = true;
            break;
        }
        sysEcspiDelay();
        boardPollPause(5000);
    }
    // Clears the completion flag so that the next exchange cannot take it for its own.
    hwWrite32(reg(controller, STATREG), STAT_TC | STAT_RO);
    // The receive FIFO is emptied even without a receive buffer or after a timeout. Words left in
    // it would come out ahead of the next reply and shift it.
    for (int i = 0; i < words; ++i) {
        uint32_t v = hwRead32(reg(controller, RXDATA));
        if (rx) rx[i] = v;
    }
    return done ? 0 : -1;
}

// ---- flash commands ----------------------------------------------------------------------

int sysSpiFlashReadID() {
    const uint8_t cmd[4] = {CMD_JEDEC_ID, 0, 0, 0};
    uint8_t id[4];
    int rc = flashXfer(cmd, 4, id);
    if (rc != 0) return rc;
    FlashIDStr[0] = static_cast<char>(id[1]);
    FlashIDStr[1] = static_cast<char>(id[2]);
    FlashIDStr[2] = static_cast<char>(id[3]);
    FlashIDStr[3] = '\0';
    // The memory type byte tells the families apart. Another value leaves the stored type as it
    // was, so at start-up it stays 2 and the writers then take the SST25 path.
    if (id[2] == 0x25) SpiFlashDeviceType = 0;
    else if (id[2] == 0x26) SpiFlashDeviceType = 1;
    return 0;
}

int sysSpiFlashCmdSend(uint8_t command) { return flashXfer(&command, 1, nullptr); }

int sysSpiFlashStaRegRead() {
    const uint8_t cmd[2] = {CMD_RDSR, 0};
    uint8_t in[2];
    if (flashXfer(cmd, 2, in) != 0) return -1;
    return in[1];
}

int sysSpiFlashRead(uint32_t offset, uint32_t length, void* buffer) {
    if (buffer == nullptr || !rangeOk(offset, length)) return -1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint8_t frame[kMaxXfer];
    uint8_t in[kMaxXfer];
    while (length > 0) {
        // 600 bytes are read as 252, 252 and 96, each with its own command and address. If a later
        // piece fails, the buffer already holds the earlier ones.
        uint32_t chunk = length < kReadChunk ? length : kReadChunk;
        std::memset(frame, 0, chunk + 4);
        frame[0] = CMD_READ;
        put24(frame + 1, offset);
        if (flashXfer(frame, static_cast<int>(chunk + 4), in) != 0) return -1;
        std::memcpy(out, in + 4, chunk);
        out += chunk;
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

int sysSpiFlashBlockErase(uint32_t offset, uint32_t size) {
    if (size != SPI_FLASH_SECTOR_SIZE || offset % SPI_FLASH_SECTOR_SIZE != 0 ||
        offset >= SPI_FLASH_SIZE)
        return -1;
    if (unprotect() != 0) return -1;
    // The erase needs its own write enable, since unprotect has consumed the one before.
    if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
    uint8_t cmd[4] = {CMD_SECTOR_ERASE};
    put24(cmd + 1, offset);
    if (flashXfer(cmd, 4, nullptr) != 0) return -1;
    uint32_t budget = kBusyPolls;
    return waitNotBusy(&budget);
}

int sysSpiFlashChipErase(int legacy) {
    if (unprotect() != 0) return -1;
    if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
    if (sysSpiFlashCmdSend(legacy ? CMD_CHIP_ERASE_LEGACY : CMD_CHIP_ERASE) != 0) return -1;
    // A chip that does not know the command never turns busy: its write enable stays.
    int status = sysSpiFlashStaRegRead();
    // Busy and write enable both clear means that the command was taken and has already ended, so
    // that case passes. When the command was refused, the write enable is withdrawn so that the
    // chip is not left open to writes.
    if (status < 0 || ((status & STATUS_BUSY) == 0 && (status & STATUS_WEL) != 0)) {
        sysSpiFlashCmdSend(CMD_WRDI);
        return -1;
    }
    uint32_t budget = kBusyPolls;
    return waitNotBusy(&budget);
}

int sysSpiFlashErase(uint32_t offset, uint32_t length) {
    if (offset % SPI_FLASH_SECTOR_SIZE != 0 || length % SPI_FLASH_SECTOR_SIZE != 0 ||
        !rangeOk(offset, length))
        return -1;
    // The range check keeps offset + length within the flash, so the sum cannot wrap. A failure
    // stops the loop with the earlier sectors already erased.
    for (uint32_t a = offset; a < offset + length; a += SPI_FLASH_SECTOR_SIZE)
        if (sysSpiFlashBlockErase(a, SPI_FLASH_SECTOR_SIZE) != 0) return -1;
    return 0;
}

int sysSpiFlashByteProgram(uint32_t offset, uint8_t value) {
    if (SpiFlashDeviceType == 1) return sysSpiFlashWriteSST26(offset, 1, &value);
    if (offset >= SPI_FLASH_SIZE) return -1;
    // This path does not lift the block protection; sysSpiFlashWrite does so before it calls here.
    if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
    uint8_t cmd[5] = {CMD_PROGRAM, 0, 0, 0, value};
    put24(cmd + 1, offset);
    if (flashXfer(cmd, 5, nullptr) != 0) return -1;
    uint32_t budget = kBusyPolls;
    return waitNotBusy(&budget);
}

int sysSpiFlashWrite(uint32_t offset, uint32_t length, const void* data) {
    // For an SST25 the range is split into an optional leading byte, a run of words and an
    // optional last byte. Six bytes at offset 5 become a byte at 5, words at 6 and 8, and a byte
    // at 10.
    if (SpiFlashDeviceType == 1) return sysSpiFlashWriteSST26(offset, length, data);
    if (data == nullptr || !rangeOk(offset, length)) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t total = length;
    if (unprotect() != 0) return -1;

    // Word programming starts on an even address.
    if (offset & 1) {
        if (sysSpiFlashByteProgram(offset, *p) != 0) return -1;
        ++p;
        ++offset;
        if (--length == 0) return 0;
    }

    uint32_t budget = kBusyPolls;
    if (length >= 2) {
        // One write enable covers the whole auto-increment run. The first frame carries the
        // address; later ones carry two data bytes and the chip advances by itself, so offset is
        // kept up only for the progress and the last byte.
        if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
        uint8_t start[6] = {CMD_AAI, 0, 0, 0, p[0], p[1]};
        put24(start + 1, offset);
        if (flashXfer(start, 6, nullptr) != 0 || waitNotBusy(&budget) != 0) return -1;
        p += 2;
        offset += 2;
        length -= 2;
        while (length >= 2) {
            const uint8_t next[3] = {CMD_AAI, p[0], p[1]};
            if (flashXfer(next, 3, nullptr) != 0 || waitNotBusy(&budget) != 0) return -1;
            p += 2;
            offset += 2;
            length -= 2;
            if (offset % 64 == 0) {
                progress(percentOf(total - length, total));
                // The yield falls inside the auto-increment run, when the chip accepts little more
                // than further words, status reads and the write disable. Another task using the
                // flash here would spoil the write.
                taskDelay(1);
            }
        }
        // Write disable ends the auto-increment mode; the chip would not accept the byte program
        // below while it is still in that mode.
        if (sysSpiFlashCmdSend(CMD_WRDI) != 0 || waitNotBusy(&budget) != 0) return -1;
    }
    // Only a byte that belongs to the range is programmed on its own.
    if (length == 1 && sysSpiFlashByteProgram(offset, *p) != 0) return -1;
    progressDone(100);
    return 0;
}

int SST26WaitForEmpty() {
    // Waits for the controller's transmit FIFO, not for the chip. The limit is 4,000 ticks, about
    // 4 seconds at a 1,000 Hz system clock.
    for (int i = 0; i < 2000; ++i) {
        if (hwRead32(reg(kFlashController, STATREG)) & STAT_TE) return 0;
        taskDelay(2);
    }
    return -1;
}

int SST26WaitForWriteDone() {
    for (uint32_t i = 0; i < kBusyPolls; ++i) {
        int status = sysSpiFlashStaRegRead();
        if (status < 0) return -1;
        if ((status & STATUS_BUSY) == 0) return 0;
        boardPollPause(kStatusPollNs);
        // Gives up the processor for a tick after each 1,000 reads, so that a long busy time does
        // not starve lower-priority tasks.
        if (i % 1000 == 999) taskDelay(1);
    }
    return -1;
}

int sysSpiPageWriteSST26(uint32_t offset, uint32_t length, const uint8_t* data) {
    const uint32_t total = length;
    uint8_t frame[kMaxXfer];
    int chunks = 0;
    while (length > 0) {
        // A page program that runs past the page end wraps to the start of the same page, so a
        // chunk stops at the boundary. At offset 0xF0 there is room for 16 bytes; 512 bytes from a
        // page start go out as 252, 4, 252 and 4.
        uint32_t room = SPI_FLASH_PAGE_SIZE - offset % SPI_FLASH_PAGE_SIZE;
        uint32_t chunk = length < kReadChunk ? length : kReadChunk;
        if (chunk > room) chunk = room;
        // The first chunk relies on the write enable set by the caller, sysSpiFlashWriteSST26.
        frame[0] = CMD_PROGRAM;
        put24(frame + 1, offset);
        std::memcpy(frame + 4, data, chunk);
        if (SST26WaitForEmpty() != 0) return -1;
        if (flashXfer(frame, static_cast<int>(chunk + 4), nullptr) != 0) return -1;
        if (SST26WaitForWriteDone() != 0) return -1;
        data += chunk;
        offset += chunk;
        length -= chunk;
        if (++chunks % 4 == 0) progress(percentOf(total - length, total));
        // A finished page program clears the write enable, so it is set again for the next chunk.
        // After the last chunk this is skipped and the chip is left write-disabled below.
        if (length > 0) {
            if (SST26WaitForEmpty() != 0) return -1;
            taskDelay(2);
            if (sysSpiFlashCmdSend(CMD_WRDI) != 0) return -1;
            taskDelay(2);
            if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
        }
    }
    if (SST26WaitForEmpty() != 0) return -1;
    taskDelay(2);
    if (sysSpiFlashCmdSend(CMD_WRDI) != 0) return -1;
    if (SST26WaitForWriteDone() != 0) return -1;
    // Records the end without printing, unlike progressDone on the SST25 path.
    g_PercentSPIComplete = 100;
    return 0;
}

int sysSpiFlashWriteSST26(uint32_t offset, uint32_t length, const void* data) {
    if (data == nullptr || !rangeOk(offset, length)) return -1;
    if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
    if (sysSpiFlashCmdSend(CMD_ULBPR) != 0) return -1;
    // The global unlock used up the first write enable; this one is for the first page program.
    if (sysSpiFlashCmdSend(CMD_WREN) != 0) return -1;
    return sysSpiPageWriteSST26(offset, length, static_cast<const uint8_t*>(data));
}

// A chip not yet identified (type 2) counts as a conflict too.
int IsFlashHwConflicForOldApp() { return SpiFlashDeviceType != 0 ? -1 : 0; }

// ---- debug accessors ------------------------------------------------------------------------

int IsEspiPortIdleNow() {
    return (hwRead32(reg(kFlashController, STATREG)) & STAT_TC) ? 1 : 0;
}

// The count is in FIFO words, not bytes.
int GetTxCounterDebug() { return static_cast<int>(hwRead32(reg(kFlashController, TESTREG)) & 0x7F); }

int GetRxCounterDebug() {
    return static_cast<int>((hwRead32(reg(kFlashController, TESTREG)) >> 8) & 0x7F);
}

int WipeTxCounterDebug() {
    hwWrite32(reg(kFlashController, TESTREG), 0);
    return 0;
}

int UpdateESPI_ChipSelectDelay(int delay) {
    uint32_t v = hwRead32(reg(kFlashController, PERIODREG));
    // Six bits are kept, so a delay of 64 becomes 0; the period in the low bits is preserved.
    v = (v & ~(0x3Fu << 16)) | ((static_cast<uint32_t>(delay) & 0x3F) << 16);
    hwWrite32(reg(kFlashController, PERIODREG), v);
    return 0;
}

int UpdateESPI_IdleCLKDataDelay(int period) {
    uint32_t v = hwRead32(reg(kFlashController, PERIODREG));
    // Fifteen bits are kept, so 0x8000 becomes 0; the chip select delay above them is untouched.
    v = (v & ~0x7FFFu) | (static_cast<uint32_t>(period) & 0x7FFF);
    hwWrite32(reg(kFlashController, PERIODREG), v);
    return 0;
}

int AlwaysHappy_default_callback() { return 0; }
