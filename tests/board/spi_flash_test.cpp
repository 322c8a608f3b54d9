// The SPI NOR flash driver against the ECSPI and flash models, for both chip types.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <hw/bus.h>
#include <hw/board.h>

#include "board/spi_flash.h"
#include "board_test_util.h"
#include "vx_test.h"

namespace {

// Runs every test once per chip type, each time in a kernel task on a flash freshly brought up for
// the test parameter. The tests call the driver and compare its return codes, its ID variables and
// the bytes found in the flash, with boardtest::peek giving a view of ranges around a write.
// Ranges are erased before they are programmed, because NOR programming cannot set bits back to
// one.
class SpiFlashTest : public vxtest::KernelTest, public testing::WithParamInterface<HwFlashChip> {};

TEST_P(SpiFlashTest, JedecProbeSelectsTheProtocol) {
    runTask(100, [&] {
        boardtest::bringUpFlash(GetParam());
        const bool sst25 = GetParam() == HwFlashChip::SST25;
        EXPECT_EQ(SpiFlashDeviceType, sst25 ? 0u : 1u);
        // The cast matters where char is signed: 0xBF would otherwise compare as a negative
        // number.
        EXPECT_EQ(static_cast<uint8_t>(FlashIDStr[0]), 0xBF);
        EXPECT_EQ(static_cast<uint8_t>(FlashIDStr[1]), sst25 ? 0x25 : 0x26);
        EXPECT_EQ(FlashIDStr[3], '\0');
        EXPECT_EQ(IsFlashHwConflicForOldApp(), sst25 ? 0 : -1);
    });
}

TEST_P(SpiFlashTest, RoundTripsAcrossPageAndSectorBoundaries) {
    runTask(100, [&] {
        boardtest::bringUpFlash(GetParam());
        ASSERT_EQ(sysSpiFlashErase(0x1000, 0x2000), 0);
        for (uint8_t b : boardtest::peek(0x1000, 0x2000)) ASSERT_EQ(b, 0xFF);

        // Traced: 0x10F6 + 0x10B ends at 0x1201, so the first piece touches three 256-byte pages
        // and puts one byte in the last. The second begins 11 bytes before 0x2000 and ends at
        // 0x2208.
        struct Piece { uint32_t offset; uint32_t length; };
        // odd start and odd length, a start 10 bytes before a page end, a run across
        // the sector boundary at 0x2000, a single byte
        const Piece kPieces[] = {{0x10F6, 0x10B}, {0x1FF5, 0x213}, {0x2401, 1}, {0x2800, 600}};
        // Each piece gets its own pattern; the second piece has seed 2, which the check after the
        // sector erase relies on.
        unsigned seed = 1;
        for (const Piece& p : kPieces) {
            SCOPED_TRACE(p.offset);
            std::vector<uint8_t> data = boardtest::pattern(p.length, seed++);
            ASSERT_EQ(sysSpiFlashWrite(p.offset, p.length, data.data()), 0);
            std::vector<uint8_t> back(p.length);
            ASSERT_EQ(sysSpiFlashRead(p.offset, p.length, back.data()), 0);
            EXPECT_EQ(back, data);
            // nothing programmed around the range
            EXPECT_EQ(boardtest::peek(p.offset - 1, 1)[0], 0xFF);
            // Works because the pieces leave gaps between them and are written in rising order.
            EXPECT_EQ(boardtest::peek(p.offset + p.length, 1)[0], 0xFF);
        }
        // an erase leaves the neighbouring sector alone
        ASSERT_EQ(sysSpiFlashBlockErase(0x1000, 4096), 0);
        for (uint8_t b : boardtest::peek(0x1000, 4096)) ASSERT_EQ(b, 0xFF);
        // The part of the second piece beyond the sector boundary: 531 - 11 = 520 bytes from
        // 0x2000. Its first 11 bytes went with the erased sector, so the expected data is compared
        // from index 11.
        std::vector<uint8_t> second(0x213 - 11);
        ASSERT_EQ(sysSpiFlashRead(0x2000, static_cast<uint32_t>(second.size()), second.data()), 0);
        std::vector<uint8_t> want = boardtest::pattern(0x213, 2);
        EXPECT_TRUE(std::equal(second.begin(), second.end(), want.begin() + 11));

        ASSERT_EQ(sysSpiFlashByteProgram(0x1003, 0x5A), 0);
        EXPECT_EQ(boardtest::peek(0x1003, 1)[0], 0x5A);
    });
}

TEST_P(SpiFlashTest, RefusesBadArgumentsWithoutTouchingTheFlash) {
    runTask(100, [&] {
        boardtest::bringUpFlash(GetParam());
        uint8_t buf[16];
        struct Case { const char* what; int rc; };
        // The calls run while the table is being built; the loop below only judges the stored
        // results.
        const Case kCases[] = {
            {"read of 0 bytes", sysSpiFlashRead(0, 0, buf)},
            {"read past the end", sysSpiFlashRead(0x1FFFF8, 9, buf)},
            {"read at the end", sysSpiFlashRead(0x200000, 1, buf)},
            {"read without buffer", sysSpiFlashRead(0, 4, nullptr)},
            {"erase of 8 KB", sysSpiFlashBlockErase(0, 8192)},
            {"erase off a sector boundary", sysSpiFlashBlockErase(0x800, 4096)},
            {"erase past the end", sysSpiFlashErase(0x1FF000, 0x2000)},
            {"write past the end", sysSpiFlashWrite(0x1FFFFF, 2, buf)},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.rc, -1);
        }
        // Same start as the refused read but one byte shorter: it ends exactly at 0x200000, so the
        // limit itself is allowed.
        EXPECT_EQ(sysSpiFlashRead(0x1FFFF8, 8, buf), 0);
    });
}

TEST_P(SpiFlashTest, TransferThatNeverCompletesIsAFailure) {
    runTask(100, [&] {
        boardtest::bringUpFlash(GetParam());
        hwWrite32(sysEcspiBase[0] + 0x08, 0);   // controller off: no exchange ever completes
        uint8_t buf[8];
        EXPECT_EQ(sysSpiFlashStaRegRead(), -1);
        EXPECT_EQ(sysSpiFlashRead(0, sizeof buf, buf), -1);
        EXPECT_EQ(sysSpiFlashBlockErase(0, 4096), -1);
        // The controller is set up again and the same read succeeds, which shows that the failed
        // transfers left the driver usable.
        sysEcspiInit(0, 0);
        EXPECT_EQ(sysSpiFlashRead(0, sizeof buf, buf), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, SpiFlashTest, testing::Values(HwFlashChip::SST25, HwFlashChip::SST26),
                         [](const testing::TestParamInfo<HwFlashChip>& i) {
                             return std::string(boardtest::chipName(i.param));
                         });

}  // namespace
