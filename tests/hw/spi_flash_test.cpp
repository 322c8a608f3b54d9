// The SPI NOR flash on ECSPI1 chip select 0, driven as the board's flash driver drives
// it: one chip-select-framed burst per command, bytes packed most significant first
// into FIFO words, the first word carrying the remainder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/kernel.h>

#include "vx_test.h"

namespace {

// Talks to the flash through the ECSPI registers and checks what the chip then reports and stores.
// The helpers build on xfer, which returns one byte for each byte sent, so a reply's data starts
// after the command and address bytes. A test picks its chip, runs spiInit, then calls unprotect
// before it expects erases or programs to work. SpiFlashTest repeats its cases for both families,
// while SpiFlashChipTest holds those that concern one family, the controller or the backing file.
constexpr uint32_t kEcspi1 = 0x02008000;
enum : uint32_t { RXDATA = 0x00, TXDATA = 0x04, CONREG = 0x08, CONFIGREG = 0x0C, STATREG = 0x18,
                  TESTREG = 0x20 };
constexpr uint32_t kEn = 1, kXch = 4, kMasterCs0 = 1u << 4, kTc = 1u << 7, kRo = 1u << 6, kRr = 1u << 3;
using Bytes = std::vector<uint8_t>;

void spiInit() {
    // Disabling the controller empties both FIFOs, so words left by an earlier user cannot turn up
    // in the first reply.
    REG32(kEcspi1 + CONREG) = 0;
    REG32(kEcspi1 + CONREG) = kEn | kMasterCs0 | (2u << 12) | (7u << 20);
    REG32(kEcspi1 + CONFIGREG) = 0;
    // These flags clear by writing ones. A stale completion flag would satisfy the check in xfer
    // before its own burst had run.
    REG32(kEcspi1 + STATREG) = kTc | kRo;
}

// Needs 1 to 256 bytes: the length field holds bits less one, which an empty burst cannot express,
// and 256 bytes already fill the 64-word FIFO in each direction.
Bytes xfer(const Bytes& out) {
    // For 5 bytes this gives 2 words with 1 byte in the first; for 8 bytes, 2 words with 4 in the
    // first.
    size_t n = out.size(), words = (n + 3) / 4, first = n % 4 ? n % 4 : 4;
    // Keeps the low 20 setup bits and replaces only the length: 4 bytes give 4 * 8 - 1 = 31.
    REG32(kEcspi1 + CONREG) = (REG32(kEcspi1 + CONREG) & 0x000FFFFFu) | uint32_t(n * 8 - 1) << 20;
    size_t i = 0;
    for (size_t w = 0; w < words; ++w) {
        uint32_t v = 0;
        for (size_t k = 0; k < (w == 0 ? first : 4); ++k) v = v << 8 | out[i++];
        REG32(kEcspi1 + TXDATA) = v;
    }
    // Started only once the whole burst is queued, so the controller has every word it must send.
    REG32(kEcspi1 + CONREG) |= kXch;
    // Read once without polling: the burst has to be complete as soon as the start write returns.
    EXPECT_TRUE(REG32(kEcspi1 + STATREG) & kTc);
    REG32(kEcspi1 + STATREG) = kTc;
    Bytes in;
    for (size_t w = 0; w < words; ++w) {
        // Each read takes a word out of the FIFO. Even a reply nobody wants must be drained, or it
        // would head the next one.
        uint32_t v = REG32(kEcspi1 + RXDATA);
        size_t cnt = w == 0 ? first : 4;
        // A short first word holds its bytes at the low end: a count of 1 takes only bits 0 to 7,
        // a count of 4 shifts by 24, 16, 8 and 0.
        for (size_t k = cnt; k-- > 0;) in.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return in;
}

// Index 1, because byte 0 came in while the command was still going out.
uint8_t status() { return xfer({0x05, 0})[1]; }

// Polls the busy bit like the driver; returns the wait in model time.
uint64_t waitReady() {
    uint64_t start = vxClockNs(), deadline = start + 2000000000ull;
    while ((status() & 1) && vxClockNs() < deadline) {
    }
    // Reads the status afresh, so a wait that ran into the 2 second deadline is reported as a
    // failure, yet the caller still gets its elapsed time and goes on.
    EXPECT_FALSE(status() & 1);
    return vxClockNs() - start;
}

void cmd(uint8_t c) { xfer({c}); }

// Three address bytes, highest first, so bits above 23 are dropped: 0x1FF000 goes out as 1F F0 00.
Bytes addr(uint8_t c, uint32_t a) { return {c, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}; }

// At most 252 data bytes per burst: the command word and 63 more fill the FIFO.
Bytes readFlash(uint32_t a, size_t n) {
    Bytes got;
    while (got.size() < n) {
        size_t chunk = std::min<size_t>(n - got.size(), 252);
        // Each burst restarts at the first byte not yet read; 600 bytes take bursts of 252, 252
        // and 96.
        Bytes out = addr(0x03, uint32_t(a + got.size()));
        out.resize(4 + chunk, 0);
        Bytes in = xfer(out);
        got.insert(got.end(), in.begin() + 4, in.end());
    }
    return got;
}

// The SST25 clears its protection bits with a status write, which is refused unless 0x50 comes
// directly before it. The SST26 takes an unlock command after the write enable.
void unprotect(HwFlashChip chip) {
    if (chip == HwFlashChip::SST25) {
        cmd(0x50);
        xfer({0x01, 0x00});
    } else {
        cmd(0x06);
        cmd(0x98);
    }
}

void eraseSector(uint32_t a) {
    cmd(0x06);
    xfer(addr(0x20, a));
    waitReady();
}

// Writes erased flash the way each family programs.
void writeFlash(HwFlashChip chip, uint32_t a, const Bytes& data) {
    size_t i = 0;
    if (chip == HwFlashChip::SST26) {
        while (i < data.size()) {
            // The burst must fit the FIFO and stop at the page end, since a page program wraps
            // inside its page. 600 bytes from 0x0FF5 go as 11, 252, 4, 252, 4 and 77.
            size_t chunk = std::min<size_t>({data.size() - i, 252, 256 - ((a + i) & 0xFF)});
            cmd(0x06);
            Bytes out = addr(0x02, uint32_t(a + i));
            out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + chunk));
            xfer(out);
            waitReady();
            i += chunk;
        }
        cmd(0x04);
        return;
    }
    // Word programming starts at an even address, so an odd start gets one byte program first. For
    // 600 bytes from 0x0FF5, that leaves 299 words from 0x0FF6 and a last byte at 0x124C.
    if ((a & 1) && i < data.size()) {
        cmd(0x06);
        Bytes out = addr(0x02, a);
        out.push_back(data[i++]);
        xfer(out);
        waitReady();
    }
    if (data.size() - i >= 2) {
        cmd(0x06);
        Bytes out = addr(0xAD, uint32_t(a + i));
        out.push_back(data[i]);
        out.push_back(data[i + 1]);
        xfer(out);
        i += 2;
        waitReady();
        EXPECT_TRUE(status() & 0x40);   // in the word-program sequence
        while (data.size() - i >= 2) {
            // Only the first word carries an address; the chip moves on by two for each further
            // word.
            xfer({0xAD, data[i], data[i + 1]});
            i += 2;
            waitReady();
        }
        // Ends the word sequence, which must happen before the last odd byte or a read. The check
        // below covers the sequence bit 0x40 and the write-enable latch 0x02.
        cmd(0x04);
        EXPECT_FALSE(status() & 0x42);
    }
    if (i < data.size()) {
        cmd(0x06);
        Bytes out = addr(0x02, uint32_t(a + i));
        out.push_back(data[i]);
        xfer(out);
        waitReady();
    }
}

// The i * 7 part repeats every 256 bytes, so i >> 8 sets pages apart: with seed 3, byte 0 is 3 and
// byte 256 is 4. Data landing in the wrong page therefore shows.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

class SpiFlashTest : public vxtest::KernelTest, public ::testing::WithParamInterface<HwFlashChip> {};

TEST_P(SpiFlashTest, JedecIdNamesTheFamily) {
    runTask(100, [] {
        hwFlashSetChip(GetParam());
        spiInit();
        Bytes id = xfer({0x9F, 0, 0, 0});
        uint8_t type = GetParam() == HwFlashChip::SST25 ? 0x25 : 0x26;
        EXPECT_EQ(id, (Bytes{0xFF, 0xBF, type, 0x41}));
    });
}

TEST_P(SpiFlashTest, ProgramEraseReadAcrossSectorAndPageBoundaries) {
    runTask(100, [] {
        const HwFlashChip chip = GetParam();
        hwFlashSetChip(chip);
        spiInit();
        // Locked at power-up: erase and program are ignored.
        cmd(0x06);
        xfer(addr(0x20, 0x1000));
        EXPECT_FALSE(status() & 1);
        writeFlash(chip, 0x0FF0, {0x00, 0x00});
        EXPECT_EQ(readFlash(0x0FF0, 2), (Bytes{0xFF, 0xFF}));

        unprotect(chip);
        // Odd start 10 bytes before a page end, across the sector boundary at 0x1000.
        const uint32_t start = 0x0FF5;
        Bytes data = pattern(600, 3);
        writeFlash(chip, start, data);
        EXPECT_EQ(readFlash(start, data.size()), data);
        // The bytes on either side must stay erased, which catches a program that wrapped or
        // started one address off.
        EXPECT_EQ(readFlash(start - 1, 1), Bytes{0xFF});
        EXPECT_EQ(readFlash(start + uint32_t(data.size()), 1), Bytes{0xFF});

        // Programming only clears bits.
        writeFlash(chip, start, {0xF0});
        // data[0] is 0x03, so programming 0xF0 over it leaves 0x00, not 0xF0.
        EXPECT_EQ(readFlash(start, 1), Bytes{uint8_t(data[0] & 0xF0)});

        // Erasing the second sector leaves the first alone.
        eraseSector(0x1000);
        // Compares 0x0FF6 to 0x0FFF, skipping the first byte because the step above changed it.
        EXPECT_EQ(readFlash(start + 1, 0x1000 - start - 1), Bytes(data.begin() + 1, data.begin() + (0x1000 - start)));
        EXPECT_EQ(readFlash(0x1000, 64), Bytes(64, 0xFF));
    });
}

TEST_P(SpiFlashTest, BusyAndWriteEnableLatchFollowTheWrite) {
    runTask(100, [] {
        const HwFlashChip chip = GetParam();
        hwFlashSetChip(chip);
        spiInit();
        unprotect(chip);
        EXPECT_FALSE(status() & 2);
        cmd(0x06);
        EXPECT_TRUE(status() & 2);
        cmd(0x04);
        EXPECT_FALSE(status() & 2);
        // Without the latch nothing is written.
        xfer({0x02, 0x00, 0x20, 0x00, 0x00});
        EXPECT_EQ(readFlash(0x2000, 1), Bytes{0xFF});
        cmd(0x06);
        xfer(addr(0x20, 0x3000));
        EXPECT_EQ(status() & 3, 3);   // busy, latch still set
        EXPECT_EQ(xfer({0x9F, 0, 0, 0})[1], 0xFF);   // ignored while busy
        uint64_t waited = waitReady();
        EXPECT_GE(waited, 15000000u);  // a sector erase takes tens of milliseconds
        // The latch drops by itself when the erase ends, which is why the helpers send 0x06 again
        // before each erase or program.
        EXPECT_FALSE(status() & 2);
    });
}

TEST_P(SpiFlashTest, ChipEraseSetsEverythingToFF) {
    runTask(100, [] {
        const HwFlashChip chip = GetParam();
        hwFlashSetChip(chip);
        spiInit();
        unprotect(chip);
        // Fills the last 16 bytes of the 2 MB chip with values other than FF, so the final read
        // proves the erase.
        writeFlash(chip, 0x1FFFF0, pattern(16, 1));
        cmd(0x06);
        cmd(0xC7);
        waitReady();
        EXPECT_EQ(readFlash(0x1FFFF0, 16), Bytes(16, 0xFF));
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, SpiFlashTest, ::testing::Values(HwFlashChip::SST25, HwFlashChip::SST26),
                         [](const auto& info) { return info.param == HwFlashChip::SST25 ? "SST25" : "SST26"; });

class SpiFlashChipTest : public vxtest::KernelTest {};

TEST_F(SpiFlashChipTest, Sst26PageProgramWrapsInsideItsPage) {
    runTask(100, [] {
        hwFlashSetChip(HwFlashChip::SST26);
        spiInit();
        unprotect(HwFlashChip::SST26);
        cmd(0x06);
        // Sent by hand because writeFlash would split it. Bytes 1 to 4 fill 0x40FC to 0x40FF, then
        // 5 and 6 land at the page start, 0x4000.
        Bytes out = addr(0x02, 0x40FC);
        for (uint8_t b : {1, 2, 3, 4, 5, 6}) out.push_back(b);
        xfer(out);
        waitReady();
        EXPECT_EQ(readFlash(0x40FC, 4), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(readFlash(0x4000, 2), (Bytes{5, 6}));
        EXPECT_EQ(readFlash(0x4100, 1), Bytes{0xFF});
    });
}

TEST_F(SpiFlashChipTest, Sst25ProtectionCoversTheTopByLevel) {
    runTask(100, [] {
        hwFlashSetChip(HwFlashChip::SST25);
        spiInit();
        EXPECT_EQ(status() & 0x3C, 0x1C);   // everything protected at power-up
        cmd(0x50);
        xfer({0x01, 0x04});                  // BP0 only: the top 64 KB
        EXPECT_EQ(status() & 0x3C, 0x04);
        writeFlash(HwFlashChip::SST25, 0x1F0000, {0x12});
        writeFlash(HwFlashChip::SST25, 0x1EFFFF, {0x34});
        // 0x1EFFFF is the last address below the protected 64 KB and takes its byte; 0x1F0000 is
        // the first inside and stays erased.
        EXPECT_EQ(readFlash(0x1EFFFF, 2), (Bytes{0x34, 0xFF}));
        xfer({0x01, 0x00});                  // no enable before it: refused
        EXPECT_EQ(status() & 0x3C, 0x04);
    });
}

TEST_F(SpiFlashChipTest, ControllerFifoStatusAndCounters) {
    runTask(100, [] {
        spiInit();
        EXPECT_EQ(REG32(kEcspi1 + STATREG) & 0x3Fu, 0x3u);   // transmit empty, wants data
        REG32(kEcspi1 + TXDATA) = 0x9F000000;
        EXPECT_EQ(REG32(kEcspi1 + TESTREG) & 0x7Fu, 1u);
        // 65 words of receive data overflow the 64-word FIFO.
        REG32(kEcspi1 + CONREG) = (REG32(kEcspi1 + CONREG) & 0x000FFFFFu) | (32u * 65 - 1) << 20;
        REG32(kEcspi1 + CONREG) |= kXch;
        uint32_t st = REG32(kEcspi1 + STATREG);
        EXPECT_TRUE(st & kRo);
        EXPECT_TRUE(st & kRr);
        // Bits 8 to 14 count received words. The count stops at 64 and the 65th word only raises
        // the overflow flag.
        EXPECT_EQ((REG32(kEcspi1 + TESTREG) >> 8) & 0x7Fu, 64u);
        REG32(kEcspi1 + STATREG) = kRo | kTc;
        EXPECT_FALSE(REG32(kEcspi1 + STATREG) & (kRo | kTc));
        REG32(kEcspi1 + CONREG) = 0;                           // disabling empties the FIFOs
        EXPECT_EQ(REG32(kEcspi1 + TESTREG), 0u);
    });
}

TEST_F(SpiFlashChipTest, ContentsLiveInTheFileAndSurviveReattach) {
    runTask(100, [] {
        std::string dir = ::testing::TempDir() + "hwflash_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        std::string path = dir + "/flash.bin";
        // Removes any leftover, so the attach has to create the file itself, at full size and
        // erased.
        std::filesystem::remove(path);
        ASSERT_EQ(hwFlashAttach(path.c_str()), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 0x200000u);
        hwFlashSetChip(HwFlashChip::SST26);
        spiInit();
        EXPECT_EQ(readFlash(0x1FF000, 4), Bytes(4, 0xFF));
        unprotect(HwFlashChip::SST26);
        writeFlash(HwFlashChip::SST26, 0x1FF000, {'b', 'o', 'o', 't'});
        // Written through: the file holds it at once.
        std::ifstream f(path, std::ios::binary);
        f.seekg(0x1FF000);
        char got[4] = {};
        f.read(got, 4);
        EXPECT_EQ(std::string(got, 4), "boot");
        // Attaching the file again (a restart) finds it.
        ASSERT_EQ(hwFlashAttach(path.c_str()), 0);
        EXPECT_EQ(readFlash(0x1FF000, 4), (Bytes{'b', 'o', 'o', 't'}));
        EXPECT_STREQ(hwFlashPath(), path.c_str());
        // Attaching creates a file but not its folder, so a path under a missing directory fails.
        EXPECT_EQ(hwFlashAttach((dir + "/missing/flash.bin").c_str()), -1);
        std::filesystem::remove_all(dir);
    });
}

}  // namespace
