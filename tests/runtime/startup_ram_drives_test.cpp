// The core library's RAM drives as a file user sees them: names, sizes with the file
// system's room, block sizes, free space, and the static scratch drives.
#include "core_console.h"
#include "vx_test.h"

#include <sys/stat.h>
#include <vx/io.h>

#include <cstdio>
#include <memory>

#include "runtime/ram_drives.h"

namespace {

// Checks RAM drives both through the drive object's own getters and through plain stdio on paths
// such as "/testd0/data.bin", so a size or state the object reports is matched by what a file user
// gets. The tests that create drives run their bodies in a kernel task through runTask, and
// refusals are recognised by a return of 0x8000FFFF, in places together with the message caught by
// console_. The capture is made before the base SetUp and released after the base TearDown, so it
// spans the kernel's whole run; vxIoReset comes last and clears the I/O state for the next test.
class RamDriveTest : public vxtest::KernelTest {
protected:
    std::unique_ptr<ConsoleCapture> console_;
    void SetUp() override {
        console_ = std::make_unique<ConsoleCapture>();
        vxtest::KernelTest::SetUp();
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        console_.reset();
        vxIoReset();
    }
};

bool isDir(const char* p) {
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(JovRAMDriveObject, KeepsItsNameAndRoundsTheBlockSize) {
    JovRAMDrive d("filesd0", 200);
    EXPECT_STREQ(d.GetDriveName(), "/filesd0");
    EXPECT_EQ(d.GetBlockSize(), 256u);
    struct Case {
        uint32_t asked, kept;
    };
    // The kept sizes are powers of two, rounded up, with 128 as the floor: 100 and 0 both give
    // 128, 200 gives 256, and 4096 already fits and stays.
    for (Case c : {Case{100, 128}, Case{200, 256}, Case{0, 128}, Case{4096, 4096}}) {
        EXPECT_EQ(d.SetBlockSize(c.asked), 0u);
        EXPECT_EQ(d.GetBlockSize(), c.kept) << c.asked;
    }
    d.DestroyDrive();   // no drive: nothing to do
    EXPECT_EQ(d.GetDriveSizeInBytes(), 0u);
}

TEST_F(RamDriveTest, ADriveHoldsFilesAndIsSizedWithTheFileSystemsRoom) {
    runTask(100, [&] {
        JovRAMDrive d("/testd0", 512);
        ASSERT_EQ(d.CreateDrive(1048576), 0u);
        // The memory exceeds the requested size by a fixed 24576 bytes plus 16384 for the one
        // megabyte asked for: 1048576 + 16384 + 24576 = 1089536.
        EXPECT_EQ(d.GetDriveMemory(), 1048576u + 16384 + 24576);
        EXPECT_EQ(d.GetDriveSizeInBytes(), 1089536u);
        EXPECT_NE(static_cast<DOS_VOLUME_DESC_ID>(d), nullptr);

        uint64_t before = d.GetDriveFreeSpaceInBytes();
        EXPECT_GT(before, 0u);
        FILE* f = fopen("/testd0/data.bin", "w");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(100000, 'x');
        EXPECT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
        fclose(f);
        EXPECT_LT(d.GetDriveFreeSpaceInBytes(), before);
        // With a single file written to a fresh drive the free space is still one run, so the
        // contiguous figure equals the total.
        EXPECT_EQ(d.GetDriveFreeContigSpaceInBytes(), d.GetDriveFreeSpaceInBytes());

        // The metrics are locked while the drive exists.
        EXPECT_EQ(d.SetBlockSize(1024), 0x8000FFFFu);
        EXPECT_TRUE(console_->waitFor("JovRAMDrive::SetBlockSize -- /testd0 cannot change drive metrics while it is created\n"));

        // A larger drive replaces it.
        ASSERT_EQ(d.CreateDrive(2 * 1048576), 0u);
        // Only the 16384 part doubles with the size; the 24576 part stays, giving 2154496 bytes.
        EXPECT_EQ(d.GetDriveMemory(), 2u * 1048576 + 2 * 16384 + 24576);
        // The replacement starts empty, so a caller that enlarges a drive loses the files on it.
        EXPECT_EQ(fopen("/testd0/data.bin", "r"), nullptr);

        d.DestroyDrive();
        EXPECT_EQ(d.GetDriveSizeInBytes(), 0u);
        EXPECT_EQ(static_cast<DOS_VOLUME_DESC_ID>(d), nullptr);
        EXPECT_EQ(fopen("/testd0/new.bin", "w"), nullptr);
    });
}

TEST_F(RamDriveTest, RefusesMissingAndLongNames) {
    runTask(100, [&] {
        JovRAMDrive none("", 512);
        EXPECT_EQ(none.CreateDrive(65536), 0x8000FFFFu);
        EXPECT_TRUE(console_->waitFor("JovRAMDrive::CreateDrive -- missing drive name\n"));
        JovRAMDrive nine("/abcdefgh", 512);    // 9 with the "/"
        EXPECT_EQ(nine.CreateDrive(65536), 0u);
        nine.DestroyDrive();
        // Ten characters with the slash, nine without it, is one more than the limit.
        JovRAMDrive ten("/abcdefghi", 512);
        EXPECT_EQ(ten.CreateDrive(65536), 0x8000FFFFu);
        EXPECT_TRUE(console_->waitFor("drive name too long, must be 8 chars or 9 with '/'"));
    });
}

TEST_F(RamDriveTest, TheStaticDrivesAreCreatedOnDemand) {
    runTask(100, [&] {
        EXPECT_EQ(GetPerlVolDesc(), nullptr);
        ASSERT_EQ(CreatePerlDrive(65536), 1);
        EXPECT_TRUE(isDir("/perld0/perlmod"));
        EXPECT_TRUE(isDir("/perld0/perlmod/support"));
        EXPECT_NE(GetPerlVolDesc(), nullptr);
        DeletePerlDrive();
        EXPECT_EQ(GetPerlVolDesc(), nullptr);

        struct Case {
            const char* file;
            int (*create)(uint32_t);
            void (*remove)();
        };
        const Case kCases[] = {
            {"/filesd0/a", CreateFileSpecDrive, DeleteFileSpecDrive},
            {"/streamd0/a", CreateStreamDrive, DeleteStreamDrive},
            {"/bind0/a", CreateBINDrive, DeleteBINDrive},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.file);
            ASSERT_EQ(c.create(65536), 1);
            FILE* f = fopen(c.file, "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
            c.remove();
            // Opening for writing would create the file if the drive were still there, so a null
            // result shows that the drive itself is gone and not just the file.
            EXPECT_EQ(fopen(c.file, "w"), nullptr);
        }

        EXPECT_EQ(InitModuleDrive(), 0u);    // nothing asked for
        EXPECT_EQ(GetModuleVolDesc(), nullptr);
        _nSizeModuleD0 = 65536;
        // InitModuleDrive returns 0 both when no size is set and when it creates the drive, so
        // only the volume descriptor tells the two outcomes apart.
        EXPECT_EQ(InitModuleDrive(), 0u);
        EXPECT_NE(GetModuleVolDesc(), nullptr);
        DeleteModuleDrive();
    });
}

}  // namespace
