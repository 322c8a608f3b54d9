// The SD/eMMC card stack against the uSDHC and card models: identification, block
// transfers with their recovery retries, write protection, the reset entry point, the
// fresh-card check, tuning by clock band, the block-device requests, the card data for
// the bootloader, and the maintenance tools on a card with files (raw tests, wipes and
// re-initialisation).
#include <gtest/gtest.h>

#include <dosFsLib.h>
#include <errno.h>
#include <tickLib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <hw/board.h>
#include <hw/bus.h>
#include <vx/io.h>

#include "../runtime/core_console.h"
#include "board/boot_log.h"
#include "board/flash_fs.h"
#include "board/sd_mmc.h"
#include "board/startup.h"
#include "board_test_util.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, which serves as the content of the card's volume. The
// card itself, gSdCard, is global and outlives the fixture, so a test that changes it has to put
// it back.
class SdMmcTest : public vxtest::KernelTest {
protected:
    fs::path root_ = boardtest::scratchDir();
    // Must stay declared after root_, because members are initialised in the order of declaration
    // and this path is built from that one.
    fs::path card_ = root_ / "sd0";
    std::unique_ptr<ConsoleCapture> console_;

    void SetUp() override {
        fs::create_directories(card_);
        KernelTest::SetUp();
        // Capture begins after the base set-up, so text() holds only what is printed from here on.
        console_ = std::make_unique<ConsoleCapture>();
        // Injected faults live in the card model, not in the fixture, so one left by an earlier
        // test would hit this one.
        hwSdCardClearFaults();
    }
    void TearDown() override {
        // Undone in reverse: the capture ends first, and the volumes are dropped by vxIoReset
        // before their folder is deleted.
        console_.reset();
        KernelTest::TearDown();
        vxIoReset();
        fs::remove_all(root_);
    }
    // The card as the start-up finds it, with its volume on the test's folder.
    void start(unsigned long long capacity = 64ull << 20) {
        // The volume is mounted before the card is started. Its size of 64 MB by default is
        // separate from the card model's own 1 GB.
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str(), capacity), 0);
        ASSERT_EQ(sdMmcStart(), 0);
    }
    // One file in a folder and one at the top, so that the wipe test can check both levels.
    void files() {
        fs::create_directories(card_ / "Config");
        std::ofstream(card_ / "Config" / "power_on_params.bin") << "settings";
        std::ofstream(card_ / "note.txt") << "a note";
    }
    std::string text() { return console_->text(); }
};

TEST_F(SdMmcTest, IdentificationFindsTheCardAndItsSpeed) {
    runTask(100, [&] {
        start();
        const SDMMC_CARD& c = gSdCard;
        EXPECT_EQ(c.present, 1);
        EXPECT_EQ(c.capacity, 1ull << 30);
        // 2^30 bytes / 512 bytes per block = 2097152 blocks. Later tests use this number as the
        // end of the card.
        EXPECT_EQ(c.blocks, 2097152u);
        EXPECT_EQ(c.readBlkLen, 512u);
        EXPECT_EQ(c.specVersion, 4u);
        EXPECT_EQ(c.busWidth, 4);
        EXPECT_EQ(c.highSpeed, 1);
        EXPECT_EQ(c.highCapacity, 0);
        EXPECT_GT(c.clockHz, 25000000u);
        EXPECT_LE(c.clockHz, 52000000u);
        EXPECT_EQ(c.writeProtect, 0);
        // The card data for the bootloader.
        uint32_t clock;
        uint64_t blocks, capacity;
        // The block is plain bytes with fixed places: the clock at 0, the block count at 24, the
        // capacity at 32. memcpy reads them without relying on alignment.
        std::memcpy(&clock, gBootloaderMmcInfo, 4);
        std::memcpy(&blocks, gBootloaderMmcInfo + 24, 8);
        std::memcpy(&capacity, gBootloaderMmcInfo + 32, 8);
        EXPECT_EQ(clock, c.clockHz);
        EXPECT_EQ(blocks, 2097152u);
        EXPECT_EQ(capacity, 1ull << 30);
        // Dual data rate: 4-bit DDR is taken, another width is refused.
        EXPECT_EQ(sdMmcEnableDDR(&gSdCard, 7), -1);
        // Here 1 is refused and 0 accepted, and the accepted call sets ddr on the global card.
        EXPECT_EQ(sdhcEnableDDR(1), -1);
        EXPECT_EQ(sdhcEnableDDR(0), 0);
        EXPECT_EQ(gSdCard.ddr, 1);
        // Remembers where the console text ends, so that the searches below match only what the
        // next call prints.
        size_t at = text().size();
        CheckSDBUSSPerformance();
        EXPECT_NE(text().find("SD BUS Width = 4 BIT\r\nSD SPEED REG = 0x", at), std::string::npos) << text();
        EXPECT_NE(text().find("DDR MODE is Enabled\r\n", at), std::string::npos);
    });
}

TEST_F(SdMmcTest, AFailedBlockReadIsRetriedAfterOneCommandLineReset) {
    runTask(100, [&] {
        start();
        std::vector<uint8_t> out(4 * 512), in(out.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 3);
        ASSERT_EQ(sdMmcBlkWrite(&gSdCard, 50000, 4, out.data()), 0);
        int before = hwSdCardCommands();
        ASSERT_EQ(sdMmcBlkRead(&gSdCard, 50000, 4, in.data()), 0);
        EXPECT_EQ(hwSdCardCommands() - before, 2);   // the read and its stop
        EXPECT_EQ(in, out);

        hwSdCardFailCommands(1);
        // Clears the first read's data, so a retry that reports success without filling the buffer
        // would be caught.
        std::fill(in.begin(), in.end(), 0);
        before = hwSdCardCommands();
        ULONG t0 = tickGet();
        ASSERT_EQ(sdMmcBlkRead(&gSdCard, 50000, 4, in.data()), 0);
        EXPECT_GE(tickGet() - t0, 102u);   // the command-line reset's 100 ticks and 2 more
        EXPECT_EQ(hwSdCardCommands() - before, 4);   // failed read, status, read, stop
        EXPECT_EQ(in, out);

        // Five failures in a row: the last error reaches the caller.
        hwSdCardFailCommands(5);
        EXPECT_EQ(sdMmcBlkRead(&gSdCard, 50000, 1, in.data()), -1);
        // Without this, a leftover fault could cause the -1 expected next, which has to come from
        // the range check. Valid blocks run from 0 to blocks - 1.
        hwSdCardClearFaults();
        EXPECT_EQ(sdMmcBlkRead(&gSdCard, gSdCard.blocks, 1, in.data()), -1);   // past the end
    });
}

TEST_F(SdMmcTest, AWriteProtectedCardRefusesWritesAtOnce) {
    runTask(100, [&] {
        start();
        uint8_t b[512] = {1, 2, 3};
        // Set directly in the card structure, so the test needs no change to the switch that the
        // board reads.
        gSdCard.writeProtect = 1;
        int before = hwSdCardCommands();
        // Zeroed first so that the 13 (EACCES) below must come from this write.
        errno = 0;
        EXPECT_EQ(sdMmcBlkWrite(&gSdCard, 60000, 1, b), -1);
        EXPECT_EQ(errno, 13);
        // The unchanged command count proves that the refusal comes before the card is addressed.
        EXPECT_EQ(hwSdCardCommands(), before);
        int wp = -1;
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_GETINFO, &wp), 0);
        EXPECT_EQ(wp, 1);
        gSdCard.writeProtect = 0;
    });
}

TEST_F(SdMmcTest, ResetWithoutFlagLeavesTheCardAndTheFreshCardCookieIsFound) {
    runTask(100, [&] {
        start();
        int before = hwSdCardCommands();
        // With 0 the call succeeds but does nothing, as the command count shows.
        EXPECT_EQ(sdhcExecuteSoftwareReset(0), 0);
        EXPECT_EQ(hwSdCardCommands(), before);
        EXPECT_EQ(sdhc_IsNewCard(0), 0);   // a card formatted by dosFs
        uint8_t b[512] = {};
        // The block is zero except for the cookie, so the cookie alone must make the card count as
        // new.
        std::memcpy(b + SDCARD_COOKIE_OFFSET, NEW_SDCARD_COOKIE, SDCARD_COOKIE_SIZE);
        ASSERT_EQ(sdMmcBlkWrite(&gSdCard, 0, 1, b), 0);
        // The check ran with 0 before. With 1 the contents of the block are also expected on the
        // console as a hex dump.
        EXPECT_EQ(sdhc_IsNewCard(1), 1);
        EXPECT_NE(text().find("\n\r0000: 4E 6F 20 62 6F 6F 74 61 62 6C 65 20 70 61 72 74 "), std::string::npos) << text();
        // With the flag the host resets and the card goes idle: it answers again only
        // after identification.
        EXPECT_EQ(sdhcExecuteSoftwareReset(1), 0);
        EXPECT_EQ(sdMmcBlkRead(&gSdCard, 0, 1, b), -1);
        // Needed before the next read: the reset dropped the card's identified state, and the same
        // read has just failed for that reason.
        EXPECT_EQ(sdMmcIdentify(&gSdCard), 0);
        EXPECT_EQ(sdMmcBlkRead(&gSdCard, 0, 1, b), 0);
    });
}

TEST_F(SdMmcTest, PadsFollowTheClockBandAndTheTuningFieldIsFifteenBits) {
    runTask(100, [&] {
        start();
        struct Case {
            uint32_t hz;
            int band;
            uint32_t pad;
        };
        // The last two rows pin the band's edge: 50000000 still belongs to band 0, and one hertz
        // more moves to band 1 and its pad value.
        const Case kCases[] = {{25000000, 0, 0x17059}, {100000000, 1, 0x170B9}, {200000000, 2, 0x170F9},
                               {50000000, 0, 0x17059}, {50000001, 1, 0x170B9}};
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.hz);
            sysSdhcBoardTuning(&imx6_sd, c.hz);
            EXPECT_EQ(imx6_sd.clockBand, c.band);
            // Reads the pad register back through the bus, so the value must have reached the
            // hardware model and not only the host structure.
            EXPECT_EQ(hwRead32(0x020E0694), c.pad);
        }
        // Twenty one-bits go in and fifteen are kept: 0xFFFFF & 0x7FFF = 0x7FFF. The printed
        // fields F, F and 7F account for 4 + 4 + 7 of them.
        SetTuningRegimx6SD4(0xFFFFF);
        size_t at = text().size();
        EXPECT_EQ(GetTuningRegimx6SD4(), 0x7FFF);
        EXPECT_NE(text().find("Tuning Reg = 00007FFF\n\rDLY_CELL_SET_POST = F\n\rDLY_CELL_SET_OUT = F\n\r"
                              "DLY_CELL_SET_OUT = 7F\n\r",
                              at),
                  std::string::npos)
            << text();
        EXPECT_EQ(sysSdhcCardDetect(), 1);
        EXPECT_EQ(sysSdhcCardWriteProtect(), 0);
    });
}

TEST_F(SdMmcTest, BlockDeviceRequests) {
    runTask(100, [&] {
        start();
        XBD_GEOMETRY g{};
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_GEOMETRY_GET, &g), 0);
        EXPECT_EQ(g.blocks, 2097152u);
        EXPECT_EQ(g.blockSize, 512u);
        // With one head and one sector per track the geometry is purely linear, so the block count
        // alone gives the size.
        EXPECT_EQ(g.heads, 1u);
        EXPECT_EQ(g.sectorsPerTrack, 1u);
        char name[16] = {};
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_GETBASENAME, name), 0);
        // The base name is the device without the volume suffix: /sd0, where the mounted volume is
        // /sd0:0.
        EXPECT_STREQ(name, "/sd0");
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_TEST, nullptr), 0);
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_SYNC, nullptr), 0);
        // An unknown request is answered with the error number 35, not with -1.
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, 99, nullptr), 35);
        // Marks the end of the boot log, so the slice below holds just what the eject appended.
        // This needs the write index to have only grown in between.
        uint32_t w = BL_WriteIndex;
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_SOFT_EJECT, nullptr), 0);
        std::string log(BL_Buffer + w, BL_WriteIndex - w);
        EXPECT_NE(log.find("xbdEventRemove\n\r"), std::string::npos) << log;
        // A removal followed by an insertion: the soft eject brings the card back by itself,
        // without another start.
        EXPECT_NE(log.find("xbdEventSoftInsert\n\r"), std::string::npos) << log;
        // The card's files are all there after the eject.
        files();
        EXPECT_EQ(sdMmcXbdIoctl(&gSdCard, XBD_HARD_EJECT, nullptr), 0);
        // Opened through the volume path and not the host folder, so this also proves that the
        // volume is usable again after the hard eject.
        FILE* f = fopen("/sd0:0/note.txt", "rb");
        ASSERT_NE(f, nullptr);
        fclose(f);
    });
}

TEST_F(SdMmcTest, RawTestsOfTheDataAreaKeepTheFilesAndADamagedBlockIsReported) {
    runTask(100, [&] {
        start();
        files();
        size_t at = text().size();
        // Covers blocks 200000 to 200099. The existence check below shows that the test leaves the
        // volume's files in place.
        EXPECT_EQ(sdhcTest(0, 200000, 100), 0);
        EXPECT_NE(text().find("StartBlk: 200000 NumOfBlk: 100 ", at), std::string::npos);
        EXPECT_NE(text().find("Test ok. Validated same data in and out!\n\r", at), std::string::npos) << text();
        EXPECT_TRUE(fs::exists(card_ / "note.txt"));
        EXPECT_EQ(sdhcWriteTest(0, 200000, 2), 0);
        uint8_t b[512];
        // Looks at the model's stored block without going through the driver. 200001 is the second
        // of the two blocks written, so the count is checked too.
        ASSERT_TRUE(hwSdCardPeek(200001, b));
        for (uint8_t x : b) ASSERT_EQ(x, 0xFF);
        at = text().size();
        EXPECT_EQ(sdhcReadTest(0, 200001, 1), 0);
        EXPECT_NE(text().find("\n\r0000: FF FF FF FF ", at), std::string::npos);
        EXPECT_NE(text().find("Test ok!\n\r", at), std::string::npos);
        // Only blocks 2097150 and 2097151 are left on the card, so a request for four runs two
        // past the end.
        EXPECT_EQ(sdhcReadTest(0, 2097150, 4), -1);
        EXPECT_NE(text().find("Test block exceeds the sd card capacity.\n\r"), std::string::npos);

        // A worn block: the check finds it and shows it.
        hwSdCardBadBlock(200050);
        at = text().size();
        EXPECT_EQ(sdhcTest(0, 200000, 100), -1);
        EXPECT_NE(text().find("r/w ERROR at 200050  0x", at), std::string::npos) << text().substr(at);
        EXPECT_TRUE(fs::exists(card_ / "note.txt"));
    });
}

TEST_F(SdMmcTest, WipingTakesTheFilesAndReinitialisationBringsTheFoldersBack) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        int (*wipe)();
    };
    // Three routes to the same end state: an erase of the volume, an erase of the card, and a raw
    // write over block 0, which holds the boot sector.
    const Case kCases[] = {
        {"VolErase", [] { return VolErase("/sd0:0", 0, "CARD"); }},
        {"sdhc_NukeCard", [] { return sdhc_NukeCard(0); }},
        {"raw write of block 0", [] { return sdhcWriteTest(0, 0, 1); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        runTask(100, [&] {
            // start() is not used because it mounts each time. The volume from an earlier round
            // may still exist, so it is mounted only when the lookup finds none.
            if (!dosFsVolDescGet("/sd0:0", nullptr)) {
                ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str(), 64ull << 20), 0);
            }
            ASSERT_EQ(sdMmcStart(), 0);
            sysTffsVerify(1);
            files();
            ASSERT_EQ(c.wipe(), 0);
            EXPECT_FALSE(fs::exists(card_ / "note.txt"));
            EXPECT_FALSE(fs::exists(card_ / "Config"));
            // Opening for writing would normally create the file, so a null result shows that the
            // volume no longer has a usable file system.
            EXPECT_EQ(fopen("/sd0:0/new.txt", "wb"), nullptr);   // no file system to write to
            EXPECT_EQ(sysTffsFlashAvail(), 0u);

            // Builds a new file system and the standard folder tree but restores no contents,
            // which is why note.txt must still be missing afterwards.
            ASSERT_EQ(sdhc_ReInit(1), 0);
            for (const char* folder : {"Config", "Config/Camdefs", "Firmware/Launch", "Firmware/Backup", "User/Images"})
                EXPECT_TRUE(fs::is_directory(card_ / folder)) << folder;
            EXPECT_FALSE(fs::exists(card_ / "note.txt"));
            EXPECT_GT(sysTffsFlashAvail(), 0u);
            // The same open that failed after the wipe must now succeed.
            FILE* f = fopen("/sd0:0/new.txt", "wb");
            ASSERT_NE(f, nullptr);
            fclose(f);
            uint8_t b[512];
            ASSERT_TRUE(hwSdCardPeek(0, b));
            EXPECT_EQ(b[510], 0x55);   // a boot sector again
            EXPECT_EQ(b[511], 0xAA);
        });
    }
    // Refusals change nothing.
    runTask(100, [&] {
        // The volume left by the last round is still in place and freshly initialised, so the
        // refusals are tried on a working card with files to lose.
        files();
        // Three separate refusals: a path that is not the card's volume, the option 0x80, and a
        // label of 14 characters where 11 is the limit.
        EXPECT_EQ(VolErase("/tmp", 0, nullptr), -1);
        EXPECT_EQ(VolErase("/sd0:0", 0x80, nullptr), -1);
        EXPECT_EQ(VolErase("/sd0:0", 0, "LONGER_THAN_11"), -1);
        EXPECT_TRUE(fs::exists(card_ / "note.txt"));
        EXPECT_NE(text().find("Path is invalid\n"), std::string::npos);
        EXPECT_NE(text().find("ERROR: VXLONGNAME support has been deprecated\n"), std::string::npos);
        EXPECT_NE(text().find("Label length is more than 11 characters\n"), std::string::npos);
    });
}

}  // namespace
