// Programming the bootloader and reading its header back, for both chip types.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hw/board.h>

#include "board/bootloader.h"
#include "board/flash_map.h"
#include "board/spi_flash.h"
#include "board_test_util.h"
#include "runtime/crc16.h"
#include "vx_test.h"

namespace {

// Programs made-up bootloader images into the flash model and checks the 32-byte header, the data
// behind it and the refusals. An image goes from bootloaderImage either through a file to
// BurnBootCodeFromFile or straight to SaveBootloaderFileToFlash, and boardtest::peek then shows
// what the flash holds. Each test must call bringUpFlash first, because it selects and identifies
// the chip. The image has to be long enough for the identifier and for the strings up to byte 107.
std::vector<uint8_t> bootloaderImage(size_t length, unsigned seed) {
    std::vector<uint8_t> v = boardtest::pattern(length, seed);
    std::memcpy(v.data() + BOOTLOADER_ID_OFFSET, BOOTLOADER_ID_TEXT, std::strlen(BOOTLOADER_ID_TEXT) + 1);
    std::memcpy(v.data() + 76, "5.3.1-REL\0\0\0\0\0\0\0", 16);
    // Writes bytes 92 to 99, but the date copied next starts at 96 and replaces the four x. The
    // build number thus ends right against the date without a terminator, and the reader has to
    // stop after four characters by itself.
    std::memcpy(v.data() + 92, "0042xxxx", 8);
    std::memcpy(v.data() + 96, "Dec 21 2026\0", 12);
    return v;
}

// Reads the header's numbers, lowest byte first: 50 17 00 00 gives 0x1750 = 5968. The top byte is
// widened to unsigned before the shift, as a value from 0x80 up would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (uint32_t(v[at + 3]) << 24);
}

std::string writeFile(const std::string& dir, const std::vector<uint8_t>& data) {
    std::string path = dir + "/boot.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

class BootloaderTest : public vxtest::KernelTest, public testing::WithParamInterface<HwFlashChip> {};

TEST_P(BootloaderTest, BurnWritesImageAndCommittedHeader) {
    runTask(100, [&] {
        boardtest::bringUpFlash(GetParam());
        // the shadow copies above the bootloader must survive its programming
        const uint8_t marker[4] = {'S', 'H', 'D', 'W'};
        // Flash programming can only clear bits, so the area is erased before the marker is
        // written.
        ASSERT_EQ(sysSpiFlashErase(SHADOW_AREA_OFFSET, 4096), 0);
        ASSERT_EQ(sysSpiFlashWrite(SHADOW_AREA_OFFSET, 4, marker), 0);
        ASSERT_EQ(sysSpiFlashBlockErase(0, 4096), 0);   // no header yet

        const std::string dir = boardtest::scratchDir();
        const std::vector<uint8_t> file = bootloaderImage(6000, 3);
        const std::string path = writeFile(dir, file);
        testing::internal::CaptureStdout();
        EXPECT_EQ(BurnBootCodeFromFile(path.c_str()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("FTP file found, Size = 6000\r\n"), std::string::npos);
        // The count is the sectors the image occupies plus one more: 6000 bytes need two sectors
        // of 4096, giving 3, and the 4096-byte image further down needs one, giving 2.
        EXPECT_NE(out.find("Erasing 3 sectors\n\r"), std::string::npos);
        EXPECT_NE(out.find("PASSED!\r\n\r\n"), std::string::npos);

        std::vector<uint8_t> flash = boardtest::peek(0, 6000);
        // The checksum leaves out the first 32 bytes, since the header there holds the checksum
        // itself and is filled in during programming.
        const uint16_t crc = CalculateCRC16(file.data() + 32, 6000 - 32);
        // Header layout: bytes 0 to 3 come from the file, 4 to 14 hold the text with its zero, 15
        // to 19 stay erased, 20 and 21 hold "OK", 22 and 23 the checksum, 24 to 27 the length
        // without the header, and 28 to 31 the programming counter.
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + 4, flash.begin()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&flash[4]), 11), std::string("BOOTLOADER\0", 11));
        for (int i = 15; i < 20; ++i) EXPECT_EQ(flash[i], 0xFF);
        EXPECT_EQ(flash[20], 'O');
        EXPECT_EQ(flash[21], 'K');
        EXPECT_EQ(flash[22] | (flash[23] << 8), crc);
        EXPECT_EQ(le32(flash, 24), 6000u - 32);
        EXPECT_EQ(le32(flash, 28), 0u);   // erased flash: 0xFFFFFFFF + 1
        EXPECT_TRUE(std::equal(file.begin() + 32, file.end(), flash.begin() + 32));
        EXPECT_EQ(GetBootCodeChecksum(), crc);
        EXPECT_EQ(CalcBootCheckSum(), crc);
        EXPECT_EQ(boardtest::peek(SHADOW_AREA_OFFSET, 4), (std::vector<uint8_t>{'S', 'H', 'D', 'W'}));

        // Loads the strings from flash; the four getters below are checked against what this call
        // found.
        sysBootloaderStringsRead();
        EXPECT_STREQ(bootloaderVersion(), "5.3.1-REL");
        EXPECT_STREQ(bootloaderBuild(), "0042");
        EXPECT_STREQ(bootloaderDate(), "Dec 21 2026");
        EXPECT_STREQ(bootloaderId(), BOOTLOADER_ID_TEXT);

        // a second programming counts up
        std::vector<uint8_t> again = bootloaderImage(4096, 4);
        testing::internal::CaptureStdout();
        EXPECT_EQ(SaveBootloaderFileToFlash(again.data(), 4096), BOOT_BURN_OK);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Erasing 2 sectors"), std::string::npos);
        EXPECT_EQ(le32(boardtest::peek(0, 32), 28), 1u);
        std::remove(path.c_str());
    });
}

// Runs the test once per chip type and ends its name with the chip's name, so a failure tells
// which type it concerns.
INSTANTIATE_TEST_SUITE_P(Chips, BootloaderTest, testing::Values(HwFlashChip::SST25, HwFlashChip::SST26),
                         [](const testing::TestParamInfo<HwFlashChip>& i) {
                             return std::string(boardtest::chipName(i.param));
                         });

class BootloaderRefusalTest : public vxtest::KernelTest {};

TEST_F(BootloaderRefusalTest, BadFilesLeaveTheFlashAlone) {
    runTask(100, [&] {
        boardtest::bringUpFlash(HwFlashChip::SST26);
        const std::vector<uint8_t> before = boardtest::peek(0, 8192);
        struct Case { const char* what; std::vector<uint8_t> image; uint32_t rc; const char* text; };
        std::vector<uint8_t> wrongId = bootloaderImage(5000, 1);
        // The changed first letter also appears in the expected message, which shows that the text
        // found in the image is printed.
        wrongId[BOOTLOADER_ID_OFFSET] = 'X';
        std::vector<uint8_t> tooLarge = bootloaderImage(BOOTLOADER_MAX_SIZE + 1, 1);
        const Case kCases[] = {
            {"identifier", wrongId, BOOT_BURN_BAD_ID, "Invalid bootloader identifier string: [Xuenlaris"},
            {"too short for the identifier", std::vector<uint8_t>(60, 0), BOOT_BURN_BAD_ID, "Invalid bootloader"},
            // the image and its extra erased sector must stay below the records above it
            {"reaches the records", tooLarge, BOOT_BURN_TOO_LARGE, "Bootloader too large:"},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // The table is const but the function takes a writable buffer, so each case passes its
            // own copy.
            std::vector<uint8_t> image = c.image;
            testing::internal::CaptureStdout();
            EXPECT_EQ(SaveBootloaderFileToFlash(image.data(), static_cast<uint32_t>(image.size())), c.rc);
            EXPECT_NE(testing::internal::GetCapturedStdout().find(c.text), std::string::npos);
        }
        EXPECT_EQ(boardtest::peek(0, 8192), before);

        const std::string dir = boardtest::scratchDir();
        // One byte more than 0x200000 (2 MiB). The zero-filled file has no identifier either, so
        // the message also shows that the size is checked first.
        const std::string big = writeFile(dir, std::vector<uint8_t>(0x200001, 0));
        testing::internal::CaptureStdout();
        EXPECT_EQ(BurnBootCodeFromFile(big.c_str()), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "This file is too large for the FLASH\r\nIs this really a bootcode file?\r\n"),
                  std::string::npos);
        EXPECT_EQ(BurnBootCodeFromFile((dir + "/missing.bin").c_str()), -1);
        std::remove(big.c_str());
        EXPECT_EQ(GetBootCodeChecksum(), 0);   // nothing installed
    });
}

TEST_F(BootloaderRefusalTest, SectorEraseNeedsTheFactoryCode) {
    runTask(100, [&] {
        boardtest::bringUpFlash(HwFlashChip::SST26);
        const uint8_t b = 0x12;
        // Address 0x3000 is the start of sector 3, at 4096 bytes per sector; the byte tells later
        // whether that sector was erased.
        ASSERT_EQ(sysSpiFlashWrite(0x3000, 1, &b), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(spiErase(3, 1, "NOTTHECODE"), -1);
        // The code is right here but the range is not: sectors 511 and 512 are asked for, and 511
        // is the last.
        EXPECT_EQ(spiErase(511, 2, "QORVEXTALIPGD"), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Invalid password -- cannot erase SPI flashr\n\r"), std::string::npos);
        EXPECT_NE(out.find("Invalid sector information -- cannot erase SPI flash\n\r"), std::string::npos);
        EXPECT_EQ(boardtest::peek(0x3000, 1)[0], 0x12);
        // A count of zero is accepted and reports success.
        EXPECT_EQ(spiErase(3, 0, "QORVEXTALIPGD"), 0);
        EXPECT_EQ(spiErase(3, 1, "QORVEXTALIPGD"), 0);
        EXPECT_EQ(boardtest::peek(0x3000, 1)[0], 0xFF);
    });
}

}  // namespace
