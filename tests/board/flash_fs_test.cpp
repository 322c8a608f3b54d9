// The flash file system on a small SD card volume: room checks with the reserve, safe
// copies, the kernel installation with its rotation and rollback, and the boot-package
// listing, as the card's folders and the console show them.
#include "vx_test.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vx/io.h>

#include "board/boot_packages.h"
#include "board/flash_fs.h"
#include "runtime/crc16.h"

namespace {

namespace fs = std::filesystem;

// Runs the flash file system against a host folder that plays the SD card. The fixture builds the
// card's folders under a temporary root, mount() gives them the device name /sd0:0 and a size, and
// the calls under test change them from inside runTask. The outcome is then read from the host
// side with names() and read(), while the update callback collects its results in reports_. Source
// files lie beside the card folder, so they take no room on the volume. The boot-package tests
// reuse the fixture and compare captured console text.
constexpr unsigned long long kCardBytes = 4ull << 20;
// The callback lambda captures nothing, so it reaches the running test's reports_ through this
// pointer, which SetUp sets before it installs the callback.
std::vector<int>* gReports;

// The same size and seed give the same bytes, so a test can rebuild what it expects. The i >> 9
// term shifts every 512-byte block by one: with seed 3, byte 0 is 51 and byte 512 is 52, so a lost
// or swapped block shows up in a comparison.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

class FlashFsTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path card_;
    std::vector<int> reports_;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/flashfsXXXXXX";
        root_ = mkdtemp(tmpl);
        card_ = root_ / "sd0";
        fs::create_directories(card_ / "Firmware" / "Launch");
        fs::create_directories(card_ / "Firmware" / "Backup");
        fs::create_directories(card_ / "Config");
        gReports = &reports_;
        gTffsServices.codeUpdateComplete = [](int ok) { gReports->push_back(ok); };
    }
    // The callback goes first because it writes into reports_, which dies with the fixture; the
    // folder is removed last, once the volume on it is reset.
    void TearDown() override {
        gTffsServices = TFFS_SERVICES{};
        vxtest::KernelTest::TearDown();
        vxIoReset();
        fs::remove_all(root_);
    }
    // A test that leaves this call out runs without a file system. The folders must exist by then,
    // which SetUp sees to. A failed ASSERT here leaves only this helper, not the calling test.
    void mount(unsigned long long bytes = kCardBytes) {
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str(), bytes), 0);
    }
    void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on disk when
        // put() returns; an existing file is replaced.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so comparing it with expected content fails the
    // check and does not throw.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> v;
        if (fs::exists(dir))
            for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
        // A directory iterator promises no order, so the names are sorted to make the comparisons
        // repeatable. A missing folder gives an empty list.
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Room is what the volume has free less 128 KB: a source of exactly that is copied, one
// byte more is refused and the "$" leftovers of earlier failures are removed.
TEST_F(FlashFsTest, TheReserveDecidesWhetherACopyFits) {
    mount();
    runTask(100, [&] {
        put(card_ / "Firmware" / "old.vs$", "left from a failed copy");
        const fs::path source = root_ / "k.vsf";
        // The size is taken with old.vs$ already on the card, so the source is one byte over the
        // room at the moment of the call.
        put(source, pattern(static_cast<size_t>(sysTffsFlashAvail()) + 1, 3));
        EXPECT_EQ(fileCopy2FS("/sd0:0/Firmware/New/", source.c_str(), nullptr), 1);
        EXPECT_FALSE(fs::exists(card_ / "Firmware" / "old.vs$"));
        EXPECT_FALSE(fs::exists(card_ / "Firmware" / "New" / "k.vsf"));

        // The room is measured again because removing the leftover may have given some back; the
        // earlier figure would no longer be the exact limit.
        const uint64_t room = sysTffsFlashAvail();
        put(source, pattern(static_cast<size_t>(room), 3));
        EXPECT_EQ(fileCopy2FS("/sd0:0/Firmware/New/", source.c_str(), nullptr), 0);
        EXPECT_EQ(fs::file_size(card_ / "Firmware" / "New" / "k.vsf"), room);
        // The working name, with "$" as its last character, must be gone once the copy has its
        // final name.
        EXPECT_FALSE(fs::exists(card_ / "Firmware" / "New" / "k.vs$"));

        // Less than the reserve left: no room at all.
        EXPECT_EQ(sysTffsFlashAvail(), 0u);
        // The previous copy used up everything but the reserve, so even a single byte is refused.
        put(root_ / "small.vsf", "x");
        EXPECT_EQ(fileCopy2FS("/sd0:0/Firmware/New/", (root_ / "small.vsf").c_str(), nullptr), 1);
    });
}

// An empty file has a CRC of 0 like one file in 65,536 others: it is copied.
TEST_F(FlashFsTest, AFileWhoseCrcIsZeroIsCopied) {
    mount();
    runTask(100, [&] {
        put(root_ / "empty.cfg", "");
        // The return value must tell success from the CRC itself: a copy that took the CRC value 0
        // for a failed read would refuse this file.
        EXPECT_EQ(fileCopy2FS("/sd0:0/Config/", (root_ / "empty.cfg").c_str(), nullptr), 0);
        EXPECT_TRUE(fs::exists(card_ / "Config" / "empty.cfg"));
    });
}

// mount() is not called, so the device has no volume behind it; the answer is zero room, which
// makes a copy fail its room check.
TEST_F(FlashFsTest, WithoutAFileSystemThereIsNoRoom) {
    runTask(100, [&] { EXPECT_EQ(sysTffsFlashAvail(), 0u); });
}

TEST_F(FlashFsTest, AKernelIsInstalledWithThePreviousOneAsBackup) {
    mount();
    // Each image has its own size and seed, so a file that ends up in the wrong folder is
    // recognised by its bytes. Together they are 180,000 bytes, far below the card size, so room
    // plays no part here.
    const std::string running = pattern(60000, 1), previous = pattern(50000, 2), next = pattern(70000, 3);
    put(card_ / "Firmware" / "Launch" / "running.vsf", running);
    put(card_ / "Firmware" / "Backup" / "previous.vsf", previous);
    // The boot choice names a file that the rotation is about to drop; the last check wants the
    // choice removed with it.
    put(card_ / "Firmware" / "CurrentBoot.txt", "/sd0:0/Firmware/Backup/previous.vsf");
    put(root_ / "newCode.vsf", next);
    runTask(100, [&] {
        EXPECT_EQ(sysTffsSmartUpdateKernel((root_ / "newCode.vsf").c_str()), 0);
        // After the installation the application checksum must be that of the new image, not of
        // the one that was running.
        EXPECT_EQ(CalcAppCheckSum(), CalculateCRC16(next.data(), static_cast<uint32_t>(next.size())));
    });
    EXPECT_EQ(reports_, std::vector<int>{1});   // once, after the last step
    EXPECT_EQ(names(card_ / "Firmware" / "Launch"), std::vector<std::string>{"newCode.vsf"});
    EXPECT_EQ(read(card_ / "Firmware" / "Launch" / "newCode.vsf"), next);
    // One generation is kept: the running kernel moves into Backup and the previous one is gone.
    EXPECT_EQ(names(card_ / "Firmware" / "Backup"), std::vector<std::string>{"running.vsf"});
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Launch$"));
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Backup$"));
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "CurrentBoot.txt"));
}

// Failures at the copy and at the first rename leave Launch and Backup as they were.
TEST_F(FlashFsTest, AFailedInstallationLeavesLaunchAndBackup) {
    mount();
    const std::string running = pattern(60000, 1), previous = pattern(50000, 2);
    put(card_ / "Firmware" / "Launch" / "running.vsf", running);
    put(card_ / "Firmware" / "Backup" / "previous.vsf", previous);
    // Used after both failures. The contents show that the old files survived, the counts that no
    // part of the new image stayed beside them.
    auto unchanged = [&] {
        EXPECT_EQ(read(card_ / "Firmware" / "Launch" / "running.vsf"), running);
        EXPECT_EQ(read(card_ / "Firmware" / "Backup" / "previous.vsf"), previous);
        EXPECT_EQ(names(card_ / "Firmware" / "Launch").size(), 1u);
        EXPECT_EQ(names(card_ / "Firmware" / "Backup").size(), 1u);
        EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Launch$"));
        EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Backup$"));
    };
    runTask(100, [&] {
        SCOPED_TRACE("no room for the copy");
        put(root_ / "big.vsf", pattern(static_cast<size_t>(sysTffsFlashAvail()) + 1, 4));
        // Lack of room gives 1, while the rolled-back rename further down gives -1.
        EXPECT_EQ(sysTffsSmartUpdateKernel((root_ / "big.vsf").c_str()), 1);
        unchanged();
    });
    EXPECT_EQ(reports_, std::vector<int>{0});

    // The Backup folder cannot be moved aside (a folder already stands in its way when
    // the copy ends): the installation is rolled back.
    static fs::path sBlocker;
    sBlocker = card_ / "Firmware" / "Backup$";
    // The obstacle is set up only when the copy ends. A "$" folder that is there from the start
    // would be cleared by the repair that precedes an installation.
    gTffsServices.ledSet = [](uint32_t mask) {
        if (mask == 0x10) {   // the copy reached 100 %
            fs::create_directories(sBlocker);
            // POSIX lets a folder be renamed onto an empty one, so the blocker needs a file inside
            // to stand in the way.
            std::ofstream(sBlocker / "in-the-way") << "x";
        }
    };
    // Without this the list below would still hold the failure of the first attempt.
    reports_.clear();
    put(root_ / "newCode.vsf", pattern(70000, 5));
    runTask(100, [&] {
        SCOPED_TRACE("the backup cannot be moved");
        EXPECT_EQ(sysTffsSmartUpdateKernel((root_ / "newCode.vsf").c_str()), -1);
        // This also asks that Backup$ be gone, so the rollback has to clear the blocking folder as
        // well.
        unchanged();
    });
    EXPECT_EQ(reports_, std::vector<int>{0});
}

// A power loss in the middle of an installation leaves a "$" folder; the next
// installation puts the card back first.
TEST_F(FlashFsTest, AnInterruptedInstallationIsRepairedByTheNext) {
    mount();
    const std::string previous = pattern(50000, 2), next = pattern(30000, 6);
    put(card_ / "Firmware" / "Launch" / "running.vsf", pattern(60000, 1));
    // SetUp created an empty Backup; it has to go so that only Backup$ exists, as after a cut
    // between the renames.
    fs::remove_all(card_ / "Firmware" / "Backup");
    put(card_ / "Firmware" / "Backup$" / "previous.vsf", previous);   // cut after the first rename
    put(card_ / "Firmware" / "Launch$" / "half.vs$", "half");
    put(root_ / "newCode.vsf", next);
    runTask(100, [&] { EXPECT_EQ(sysTffsSmartUpdateKernel((root_ / "newCode.vsf").c_str()), 0); });
    EXPECT_EQ(names(card_ / "Firmware" / "Launch"), std::vector<std::string>{"newCode.vsf"});
    // Repair and rotation show together: previous.vsf first returns to Backup, then gives way to
    // running.vsf as in an undisturbed installation.
    EXPECT_EQ(names(card_ / "Firmware" / "Backup"), std::vector<std::string>{"running.vsf"});
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Backup$"));
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "Launch$"));
}

// The template is told by the x's in its part number. With digits in their place the call returns
// 1 and keeps the file; with the x's it returns 0 and removes the settings files too.
TEST_F(FlashFsTest, TheFactoryConfigurationIsErasedOnlyWhenItIsTheTemplate) {
    mount();
    const char* kSettings[] = {"cmd.setting", "power_on_params.bin", "custom_user_params.bin"};
    runTask(100, [&] {
        for (const char* f : kSettings) put(card_ / "Config" / f, "s");
        put(card_ / "Config" / "sysdflt.cfg", "part 62-8123411-01\n");
        EXPECT_EQ(sysTffsCfgFileErease(), 1);
        EXPECT_TRUE(fs::exists(card_ / "Config" / "sysdflt.cfg"));
        put(card_ / "Config" / "sysdflt.cfg", "part 62-8xxx11-xx\n");
        EXPECT_EQ(sysTffsCfgFileErease(), 0);
        EXPECT_FALSE(fs::exists(card_ / "Config" / "sysdflt.cfg"));
        for (const char* f : kSettings) EXPECT_FALSE(fs::exists(card_ / "Config" / f)) << f;
    });
}

// ---- boot packages -----------------------------------------------------------------------

class BootPackagesTest : public FlashFsTest {
protected:
    std::string listing() {
        // Text still buffered from before would otherwise be written into the capture; the second
        // flush brings the task's own output in before the capture ends.
        fflush(stdout);
        testing::internal::CaptureStdout();
        std::string out;
        runTask(100, [&] { EXPECT_EQ(sbp(), 0); });
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(BootPackagesTest, PackagesAreNumberedInFolderOrder) {
    mount();
    put(card_ / "Firmware" / "Launch" / "a.vsf", "a");
    put(card_ / "Firmware" / "Launch" / "readme.txt", "not a package");
    put(card_ / "Firmware" / "Backup" / "b.ftp", "b");
    put(card_ / "Firmware" / "BootPackages" / "MachineVision" / "mv.vsf", "m");
    std::string out = listing();
    EXPECT_NE(out.find("Current boot package:  None\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("FTP BOOT IS INACTIVE"), std::string::npos);
    EXPECT_NE(out.find("LAUNCH BOOT OPTIONS\n\r=> 1. /sd0:0/Firmware/Launch/a.vsf\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("BACKUP BOOT OPTIONS\n\r   2. /sd0:0/Firmware/Backup/b.ftp\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("PEMRIX BOOT OPTIONS\n\r"), std::string::npos);
    EXPECT_NE(out.find("MACHINE VISION BOOT OPTIONS\n\r   3. /sd0:0/Firmware/BootPackages/MachineVision/mv.vsf"),
              std::string::npos) << out;
    EXPECT_EQ(gBootPkgTable.count, 3);

    // A choice marks its package; a choice whose file is gone is forgotten.
    put(card_ / "Firmware" / "CurrentBoot.txt", std::string("/sd0:0/Firmware/Backup/b.ftp") + std::string(100, '\0'));
    // The stored path is followed by 100 zero bytes, so the reader has to end the name at the
    // first of them to match the package.
    out = listing();
    EXPECT_NE(out.find("Current boot package:  /sd0:0/Firmware/Backup/b.ftp"), std::string::npos) << out;
    EXPECT_NE(out.find("   1. /sd0:0/Firmware/Launch/a.vsf"), std::string::npos) << out;
    EXPECT_NE(out.find("=> 2. /sd0:0/Firmware/Backup/b.ftp"), std::string::npos) << out;
    fs::remove(card_ / "Firmware" / "Backup" / "b.ftp");
    out = listing();
    EXPECT_NE(out.find("Current boot package:  None"), std::string::npos) << out;
    EXPECT_NE(out.find("BACKUP BOOT OPTIONS\n\r  None discovered"), std::string::npos) << out;
    // The stale choice is deleted from the card and not merely ignored, so it cannot come back if
    // a file of that name is installed later.
    EXPECT_FALSE(fs::exists(card_ / "Firmware" / "CurrentBoot.txt"));

    fflush(stdout);
    testing::internal::CaptureStdout();
    // Number 4 lies beyond the three packages of the first listing and also beyond the two now
    // left.
    runTask(100, [&] { EXPECT_EQ(lbp(4), -1); });
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid boot package selected!"), std::string::npos);
}

// Of the 33 files in Launch, 32 fill the table and the last brings the limit message. Backup is
// listed after Launch, so the message for its 124-character name has to come although the table is
// already full.
TEST_F(BootPackagesTest, TheTableHoldsThirtyTwoPackagesOfShortEnoughNames) {
    mount();
    for (int i = 0; i < 33; ++i) put(card_ / "Firmware" / "Launch" / ("k" + std::to_string(i) + ".vsf"), "k");
    put(card_ / "Firmware" / "Backup" / (std::string(120, 'n') + ".vsf"), "long");
    std::string out = listing();
    EXPECT_EQ(gBootPkgTable.count, 32);
    EXPECT_NE(out.find("Maximum number of boot packages detected!"), std::string::npos);
    // The console text is matched letter for letter, spelling included.
    EXPECT_NE(out.find("Number of characters in filename exceeds maximum size - ignorning this file!"),
              std::string::npos);
}

}  // namespace
