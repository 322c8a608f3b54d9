// The NVRAM sector: bounds, the boot line and MAC addresses, the setters on the current
// line, an update cut short, and the stored line surviving a restart of the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bootLib.h>
#include <hw/board.h>

#include "board/boot_line.h"
#include "board/flash_map.h"
#include "board/nvram.h"
#include "board/spi_flash.h"
#include "board_test_util.h"
#include "vx_test.h"

namespace {

// Carries the flash file's path from the first process to the second, and its presence also picks
// the side: BootLineSurvivesARestart skips when it is set, NvRamSecondStart skips when it is not.
constexpr const char* kEnvRestartFile = "BOARD_TEST_NVRAM_FILE";
// The tests below count on these values: f=0x40 is the DHCP flag, o= the serial number and c=0x3
// the capabilities, so changing one here means changing the expected numbers there.
constexpr const char* kLine = "motfec(0,0)bootHost:/sd0:0/vxWorks e=10.0.0.2:ffffff00 f=0x40 o=SN42 c=0x3";

// Each test calls up() first, inside its task, because the other helpers work on the flash. An
// ASSERT that fails in a helper returns from that helper alone, and the test body goes on.
class NvRamTest : public vxtest::KernelTest {
protected:
    void up(HwFlashChip chip = HwFlashChip::SST26) { boardtest::bringUpFlash(chip); }
    void store(const char* line) {
        // The length is strlen + 1 so that the terminator reaches the flash with the text.
        ASSERT_EQ(sysNvRamSet(line, static_cast<int>(std::strlen(line)) + 1, 0), 0);
        // Brings the line just written into sysBootLine, the copy in memory that has to match
        // before a setter changes it.
        ASSERT_EQ(sysBootLineLoad(), 0);
    }
    std::string stored() {
        // sysNvRamGet adds no terminator, so the extra zeroed byte ends the string even when all
        // BOOT_LINE_BUF_SIZE bytes are filled.
        char text[BOOT_LINE_BUF_SIZE + 1] = {};
        EXPECT_EQ(sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0), 0);
        return text;
    }
    // Marks the backup copy so that a rewrite of the sector shows.
    void markBackup() { ASSERT_EQ(sysSpiFlashByteProgram(NVRAM_BACKUP_OFFSET + 4000, 0x00), 0); }
    // Programming can only clear bits, so the 0x00 stays until the backup sector is erased. Byte
    // 4000 is blank in the NVRAM sector itself, so a rewrite of the backup brings 0xFF back.
    bool backupMarked() { return boardtest::peek(NVRAM_BACKUP_OFFSET + 4000, 1)[0] == 0x00; }
};

TEST_F(NvRamTest, BoundsAndNoTerminatorPastTheLength) {
    runTask(100, [&] {
        up();
        char data[100];
        std::memset(data, 'a', sizeof data);
        // 4000 + 97 = 4097 is one byte past the 4096-byte sector, while the 96 bytes written next
        // end exactly on its last byte.
        EXPECT_EQ(sysNvRamSet(data, 97, 4000), -1);
        // The refused write must not have programmed even the part that would fit.
        EXPECT_EQ(boardtest::peek(NVRAM_OFFSET + 4000, 1)[0], 0xFF);
        EXPECT_EQ(sysNvRamSet(data, 96, 4000), 0);
        EXPECT_EQ(sysNvRamSet(data, -1, 0), -1);
        EXPECT_EQ(sysNvRamSet(data, 1, -1), -1);

        char out[8];
        // The filler makes a stray terminator visible: a zero written after the four bytes asked
        // for would replace the '#' in out[4].
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(sysNvRamGet(out, 4, 4000), 0);
        EXPECT_EQ(std::string(out, 4), "aaaa");
        EXPECT_EQ(out[4], '#');   // nothing written past the length asked for
        EXPECT_EQ(sysNvRamGet(out, 97, 4000), -1);
    });
}

TEST_F(NvRamTest, MacAddressesLiveAfterTheBootLine) {
    runTask(100, [&] {
        up();
        store(kLine);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Set_BootMacAddress(0x00, 0x11, 0x22, 0x33, 0x44, 0x55), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Saving MAC address 00:11:22:33:44:55\n\r"),
                  std::string::npos);
        // The address is stored as six raw bytes at offset 512 of the same sector, so saving it
        // has to carry the boot line over, which the last check confirms.
        EXPECT_EQ(boardtest::peek(NVRAM_OFFSET + 512, 6), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
        uint8_t mac[6];
        EXPECT_EQ(sysEnetAddrGet(1, mac), 0);   // every unit uses unit 0's address
        EXPECT_EQ(mac[5], 0x55);
        EXPECT_EQ(sysNetMacNVRamAddrGet("eth", 0, mac, 6), -1);
        EXPECT_EQ(stored(), kLine);   // the boot line kept
    });
}

TEST_F(NvRamTest, FlagAndSerialSettersChangeOneThingAndStore) {
    runTask(100, [&] {
        up();
        store(kLine);
        EXPECT_EQ(sysQuickBootEnable(1), 0);
        EXPECT_EQ(Set_BootSerialNumber("XY-77"), 0);
        BOOT_PARAMS_EXT r;
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        // kLine brings 0x40 and sysQuickBootEnable adds 0x08, so 0x48 shows the new bit set and
        // the old one kept.
        EXPECT_EQ(r.flags & 0x48, 0x48);
        EXPECT_STREQ(r.other, "XY-77");
        EXPECT_STREQ(r.ead, "10.0.0.2:ffffff00");
        // The setters must leave the flash and the line in memory equal, or the next setter would
        // start from old text.
        EXPECT_EQ(stored(), sysBootLine);
    });
}

TEST_F(NvRamTest, UsbSettersChangeOneBitAndStore) {
    runTask(100, [&] {
        up();
        store(kLine);
        EXPECT_EQ(set_BusPowerEnable(1), 0);
        EXPECT_EQ(usrUsbTgt_SetJumboEnabled(2), 0);
        BOOT_PARAMS_EXT r;
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        // The whole field is compared, not just the new bit, so losing one of the 0x3 bits from
        // kLine would fail here.
        EXPECT_EQ(r.c, 0x3 | CAP_USB_BUS_POWER);
        EXPECT_EQ(r.r3, R3_JUMBO_FRAMES);
        EXPECT_EQ(get_BusPowerEnabled(), 1);
        // The setter was given 2 and the getter answers 1: a nonzero argument counts as on.
        EXPECT_EQ(usrUsbTgt_GetJumboEnabled(), 1);
        EXPECT_EQ(usb_GetForcedFullSpeed(), 0);
        EXPECT_STREQ(r.other, "SN42");
    });
}

TEST_F(NvRamTest, DhcpFlagIsWrittenOnlyWhenItChanges) {
    runTask(100, [&] {
        up();
        store(kLine);   // DHCP flag set
        BOOT_PARAMS_EXT r;
        // The mark goes in after store(), whose own write would have wiped it.
        markBackup();
        // kLine already has 0x40, so asking for 1 changes nothing and the mark must survive. The 0
        // that follows is a real change and rewrites the backup.
        EXPECT_EQ(Set_BootDHCPFlag(1), 0);
        EXPECT_TRUE(backupMarked());
        EXPECT_EQ(Set_BootDHCPFlag(0), 0);
        EXPECT_FALSE(backupMarked());
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        EXPECT_EQ(r.flags & 0x40, 0);
    });
}

TEST_F(NvRamTest, CapabilityChangeResetsFlagsOnlyForANewModel) {
    runTask(100, [&] {
        up();
        // 0x48 differs from the new model's default of 0x2200, so a reset of the flags cannot go
        // unnoticed.
        store("motfec(0,0)h:f f=0x48 c=0x3");
        int32_t caps = 0x3 | CAP_USB_FULL_SPEED;   // same model, another bit
        EXPECT_EQ(Set_BootHwCapabilities(&caps), 0);
        BOOT_PARAMS_EXT r;
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        EXPECT_EQ(r.flags, 0x48);
        EXPECT_EQ(r.c, caps);

        caps = 0x2;   // a new model: its default flags and device
        EXPECT_EQ(Set_BootHwCapabilities(&caps), 0);
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        // Going from 0x3 to 0x2 counts as a new model and replaces 0x48, whereas adding
        // CAP_USB_FULL_SPEED above left the flags alone.
        EXPECT_EQ(r.flags, 0x2200);
        EXPECT_STREQ(r.bootDev, "usbEnd");
        EXPECT_EQ(bChangingModel, 0);

        markBackup();
        EXPECT_EQ(Set_BootHwCapabilities(&caps), 0);   // equal: nothing written
        EXPECT_TRUE(backupMarked());
    });
}

TEST_F(NvRamTest, EditorWithWrongCodeTouchesNothing) {
    runTask(100, [&] {
        up();
        store(kLine);
        markBackup();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateBootloaderParams("WRONGCODEXXXX"), -1);
        EXPECT_EQ(UpdateBootloaderParams(nullptr), -1);
        // A wrong code and a null pointer are both refused with the same message, once per call.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid password\n\rInvalid password\n\r");
        EXPECT_TRUE(backupMarked());
        EXPECT_EQ(stored(), kLine);
    });
}

TEST_F(NvRamTest, AnUpdateCutShortLeavesACompleteCopy) {
    runTask(100, [&] {
        up(HwFlashChip::SST25);
        store(kLine);
        const std::string next = "motfec(0,0)bootHost:/sd0:0/vxWorks e=10.0.0.9 c=0x3";

        // Cut short while the NVRAM sector itself was rewritten: the backup already holds
        // the new sector, the NVRAM sector is erased or partly programmed (byte 0 last).
        char image[NVRAM_SIZE];
        // 0xFF is the erased state, so the bytes after the line look like untouched flash.
        std::memset(image, 0xFF, sizeof image);
        std::memcpy(image, next.c_str(), next.size() + 1);
        // The low-level write does not stand in for an erase: without this step the new text would
        // be programmed over the old line's cleared bits.
        ASSERT_EQ(sysSpiFlashBlockErase(NVRAM_BACKUP_OFFSET, 4096), 0);
        ASSERT_EQ(sysSpiFlashWrite(NVRAM_BACKUP_OFFSET, NVRAM_SIZE, image), 0);
        ASSERT_EQ(sysSpiFlashBlockErase(NVRAM_OFFSET, 4096), 0);
        // Starts at offset 1 and so leaves byte 0 erased, as an interrupted rewrite would. The
        // read that follows must return the backup's line, not this fragment.
        ASSERT_EQ(sysSpiFlashWrite(NVRAM_OFFSET + 1, 20, image + 1), 0);
        EXPECT_EQ(stored(), next);

        // Cut short while the backup was written: the NVRAM sector is still whole.
        ASSERT_EQ(sysNvRamSet(kLine, static_cast<int>(std::strlen(kLine)) + 1, 0), 0);
        ASSERT_EQ(sysSpiFlashBlockErase(NVRAM_BACKUP_OFFSET, 4096), 0);
        EXPECT_EQ(stored(), kLine);

        // and the next update repairs both copies
        ASSERT_EQ(sysNvRamSet(next.c_str(), static_cast<int>(next.size()) + 1, 0), 0);
        // Compares the full 4096 bytes, so the copies must agree beyond the boot line as well.
        EXPECT_EQ(boardtest::peek(NVRAM_OFFSET, 4096), boardtest::peek(NVRAM_BACKUP_OFFSET, 4096));
        EXPECT_EQ(stored(), next);
    });
}

TEST_F(NvRamTest, KernelStartParseFillsDefaults) {
    runTask(100, [&] {
        up();
        // Leaves out the host, target and user names so that the parse has to supply them, and
        // uses processor 3 to show that given values are kept.
        store("motfec(0,3) e=10.0.0.2 f=0x8 c=0x3");
        testing::internal::CaptureStdout();
        // With nullptr the parse works on the line just stored, as the processor number 3 below
        // shows.
        EXPECT_EQ(ZENBY_usrBootLineParse(nullptr), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Host Name: bootHost \n"), std::string::npos);
        EXPECT_NE(out.find("Target Name: vxTarget \n"), std::string::npos);
        EXPECT_NE(out.find("User: target \n"), std::string::npos);
        EXPECT_STREQ(ZENBY_sysBootParams.hostName, "bootHost");
        EXPECT_EQ(sysBootParams.procNum, 3);
        // The default host name is also written back into the line, between the device and the
        // colon. rfind with position 0 is a test for a prefix.
        EXPECT_EQ(std::string(sysBootLine).rfind("motfec(0,3)bootHost:", 0), 0u) << sysBootLine;

        testing::internal::CaptureStdout();
        // The unknown field qq= makes the whole parse fail. Its output is captured only to keep it
        // out of the test log.
        EXPECT_EQ(ZENBY_usrBootLineParse("motfec(0,0) qq=1"), -1);
        testing::internal::GetCapturedStdout();
    });
}

// On the virtual clock the busy polls move time on, so a write still completes.
class NvRamVirtualClockTest : public vxtest::VirtualClockTest {};

TEST_F(NvRamVirtualClockTest, WriteCompletesOnTheVirtualClock) {
    runTask(100, [&] {
        // Both chips are run because each has to finish its writes under a clock that moves only
        // through the polling.
        for (HwFlashChip chip : {HwFlashChip::SST25, HwFlashChip::SST26}) {
            SCOPED_TRACE(boardtest::chipName(chip));
            boardtest::bringUpFlash(chip);
            ASSERT_EQ(sysNvRamSet(kLine, static_cast<int>(std::strlen(kLine)) + 1, 0), 0);
            char text[BOOT_LINE_BUF_SIZE + 1] = {};
            ASSERT_EQ(sysNvRamGet(text, BOOT_LINE_BUF_SIZE, 0), 0);
            EXPECT_STREQ(text, kLine);
        }
    });
}

// Console input for the editor, through standard input.
class StdinFeed {
public:
    // Swaps descriptor 0 instead of the stdin stream, so code that reads through stdin sees the
    // text. The flush and rewind come before dup2 because both descriptors share one file offset,
    // which must be at the start.
    explicit StdinFeed(const std::string& input) {
        std::FILE* f = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), f);
        std::fflush(f);
        std::rewind(f);
        saved_ = dup(STDIN_FILENO);
        dup2(fileno(f), STDIN_FILENO);
        // Closes only the first descriptor. The temporary file's data stays readable through
        // descriptor 0 until that one is replaced too.
        std::fclose(f);
        // Clears an end-of-file mark left by an earlier feed, which could otherwise make reads
        // fail at once.
        std::clearerr(stdin);
    }
    ~StdinFeed() {
        // Puts the former standard input back before its saved duplicate is closed. The tests hold
        // the object in an inner block so that this happens before the next feed.
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        std::clearerr(stdin);
    }

private:
    int saved_;
};

TEST_F(NvRamTest, EditorWithTheFactoryCodeStoresTheEditedLine) {
    runTask(100, [&] {
        up();
        store(kLine);
        const BOOT_PARAMS_EXT* seen = nullptr;
        // Static so that the lambda below can set it without a capture, which lets it convert to a
        // plain function pointer.
        static const BOOT_PARAMS_EXT* hookNew;
        hookNew = nullptr;
        bootNetSettingsUpdateFunc = [](const BOOT_PARAMS_EXT*, const BOOT_PARAMS_EXT* n) { hookNew = n; };
        {
            StdinFeed in("\n\n\n\n10.0.0.77\n");   // device, processor, host, file kept; new e=
            testing::internal::CaptureStdout();
            EXPECT_EQ(UpdateBootloaderParams("QORVEXTALIPGD"), 1);
            testing::internal::GetCapturedStdout();
        }
        seen = hookNew;
        // Unhooked before the second edit, so neither that edit nor a later test reaches this
        // lambda.
        bootNetSettingsUpdateFunc = nullptr;
        BOOT_PARAMS_EXT r;
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        EXPECT_STREQ(r.ead, "10.0.0.77");
        // No input line was fed for the serial number, so the editor must keep the stored one when
        // the input runs out.
        EXPECT_STREQ(r.other, "SN42");
        ASSERT_NE(seen, nullptr);
        EXPECT_STREQ(seen->ead, "10.0.0.77");

        // a line longer than 255 characters is not stored
        {
            // Neither field is too long alone, but the file name and the serial number together
            // make 300 characters, which passes the 255 limit.
            StdinFeed in("\n\n\n" + std::string(150, 'f') + "\n\n\n\n\n\n\n\n\n" + std::string(150, 's') + "\n");
            testing::internal::CaptureStdout();
            // The result is 1 here as well, so only the warning and the unchanged stored line tell
            // that nothing was saved.
            EXPECT_EQ(UpdateBootloaderParams("QORVEXTALIPGD"), 1);
            EXPECT_NE(testing::internal::GetCapturedStdout().find(
                          "\nWARNING:Bootline longer than BOOT_LINE_SIZE (255 bytes). Not saved to NVRAM\n"),
                      std::string::npos);
        }
        ZENBY_bootStringToStruct(stored().c_str(), &r);
        EXPECT_STREQ(r.ead, "10.0.0.77");
    });
}

// The stored line and MAC survive a restart: a second process attaches the same
// flash file and reads them as the next start would.
TEST_F(NvRamTest, BootLineSurvivesARestart) {
    if (std::getenv(kEnvRestartFile) != nullptr) GTEST_SKIP() << "second start runs the reader side";
    const std::string dir = boardtest::scratchDir();
    const std::string file = dir + "/flash.bin";
    runTask(100, [&] {
        // The file is attached before up(), so that the flash brought up is the one the second
        // process will open.
        ASSERT_EQ(hwFlashAttach(file.c_str()), 0);
        up();
        store(kLine);
        ASSERT_EQ(sysEnetAddrSet(2, 4, 6, 8, 10, 12), 0);
    });
    char self[4096];
    // readlink writes no terminator, hence the byte held back in the size and the explicit zero
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The assignment in front of the command sets the variable for the child alone. The quotes
    // keep paths with spaces whole, and the filter runs just the reader side.
    std::string cmd = std::string(kEnvRestartFile) + "='" + file + "' '" + self +
                      "' --gtest_filter=NvRamSecondStart.* > '" + dir + "/second.log' 2>&1";
    // Zero means the child exited without a failed test. The command is printed on failure so that
    // it can be run by hand.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::remove((dir + "/second.log").c_str());
    // The files go first because rmdir removes only an empty folder.
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// A class of its own gives the reader a suite name that the first process can select with its
// filter.
class NvRamSecondStart : public NvRamTest {};

TEST_F(NvRamSecondStart, ReadsWhatTheFirstStartStored) {
    const char* file = std::getenv(kEnvRestartFile);
    if (file == nullptr) GTEST_SKIP() << "runs as the second start of BootLineSurvivesARestart";
    runTask(100, [&] {
        ASSERT_EQ(hwFlashAttach(file), 0);
        up();
        // Nothing is stored in this process, so the line and the address can only come from the
        // attached file.
        ASSERT_EQ(sysBootLineLoad(), 0);
        EXPECT_STREQ(sysBootLine, kLine);
        uint8_t mac[6];
        sysEnetAddrGet(0, mac);
        EXPECT_EQ(mac[0], 2);
        EXPECT_EQ(mac[5], 12);
    });
}

}  // namespace
