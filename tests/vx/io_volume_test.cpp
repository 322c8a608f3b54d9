// Host-directory volumes and RAM disks, through the calls firmware code makes.
#include <dosFsLib.h>
#include <ioLib.h>
#include <iosLib.h>
#include <xbdRamDisk.h>
#include <vx/io.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Gives each test a new host directory with an 8 MiB volume mounted on its sd0 folder. The tests
// act through device paths and check the result through std::filesystem, which looks at the host
// directory directly.
class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/vx-io-volume-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        sd0_ = state_ + "/sd0";
        ASSERT_EQ(vxIoMountVolume("/sd0:0", sd0_.c_str(), 8u << 20), 0);
    }
    void TearDown() override {
        // The volume is given up before its host folder is deleted under it.
        vxIoReset();
        fs::remove_all(state_);
    }

    // A failed open returns a marker text, so it cannot be mistaken for an empty file. A read
    // error ends the loop just as end of file does.
    static std::string readAll(const char* path) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) return "<open failed>";
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
        close(fd);
        return s;
    }

    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on
    // with the next statement.
    static void writeFile(const char* path, const std::string& s) {
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        ASSERT_EQ(close(fd), 0);
    }

    // Host names with their exact spelling. The set makes the comparison independent of the order
    // in which the host lists them.
    static std::set<std::string> hostNames(const std::string& dir) {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string state_, sd0_;
};

TEST_F(VolumeTest, FilesLandInTheHostDirectory) {
    ASSERT_EQ(mkdir("/sd0:0/Config", 0777), 0);
    writeFile("/sd0:0/Config/bootparams.bin", "boot");
    EXPECT_TRUE(fs::is_regular_file(sd0_ + "/Config/bootparams.bin"));
    EXPECT_EQ(readAll("/sd0:0/Config/bootparams.bin"), "boot");
    EXPECT_EQ(vxHostPath("/sd0:0/Config/bootparams.bin"), sd0_ + "/Config/bootparams.bin");
    struct stat st;
    ASSERT_EQ(stat("/sd0:0/Config", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat("/sd0:0/Config/bootparams.bin", &st), 0);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(VolumeTest, LookupIgnoresCaseAndNamesStayAsGiven) {
    ASSERT_EQ(mkdir("/sd0:0/Config", 0777), 0);
    writeFile("/sd0:0/Config/BootParams.bin", "first");

    struct Case { const char* path; } cases[] = {
        {"/sd0:0/config/bootparams.bin"}, {"/sd0:0/CONFIG/BOOTPARAMS.BIN"}, {"/sd0:0/Config/bootPARAMS.Bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readAll(c.path), "first");
    }
    // Writing under another spelling replaces the one file, which keeps its name.
    writeFile("/sd0:0/CONFIG/bootparams.BIN", "second");
    // Comparing whole sets also rules out a second file or folder that differs only in case, which
    // the host file system would allow.
    EXPECT_EQ(hostNames(sd0_), (std::set<std::string>{"Config"}));
    EXPECT_EQ(hostNames(sd0_ + "/Config"), (std::set<std::string>{"BootParams.bin"}));
    EXPECT_EQ(readAll("/sd0:0/Config/BootParams.bin"), "second");
    // mkdir under another spelling finds the folder that is there.
    EXPECT_EQ(mkdir("/sd0:0/CONFIG", 0777), -1);
    EXPECT_EQ(errno, EEXIST);
    // The old path is found whatever its case, while the last part of the new path is stored as
    // spelled here.
    EXPECT_EQ(rename("/sd0:0/config/bootparams.bin", "/sd0:0/config/Renamed.BIN"), 0);
    EXPECT_EQ(hostNames(sd0_ + "/Config"), (std::set<std::string>{"Renamed.BIN"}));
    EXPECT_EQ(unlink("/sd0:0/CONFIG/RENAMED.bin"), 0);
    EXPECT_TRUE(hostNames(sd0_ + "/Config").empty());
    EXPECT_EQ(rmdir("/sd0:0/config"), 0);
    EXPECT_TRUE(hostNames(sd0_).empty());
}

TEST_F(VolumeTest, DotDotNeverLeavesTheVolume) {
    // This file really exists one level above the volume's folder, so a ".." that got out would
    // open it and the ENOENT below would not appear.
    writeFile((state_ + "/outside").c_str(), "host");
    // At the root ".." stays at the root: "/sd0:0/../outside" maps to "outside" inside sd0.
    EXPECT_EQ(vxHostPath("/sd0:0/../outside"), sd0_ + "/outside");
    EXPECT_EQ(open("/sd0:0/../../outside", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // The path is walked part by part, not shortened as text first. "a/../inside" would shorten to
    // "inside" and the file would be created.
    EXPECT_EQ(open("/sd0:0/a/../inside", O_CREAT | O_WRONLY, 0644), -1);   // "a" is missing
    EXPECT_FALSE(fs::exists(sd0_ + "/inside"));
}

TEST_F(VolumeTest, FreeSpaceFollowsTheFiles) {
    struct statfs before, after;
    ASSERT_EQ(statfs("/sd0:0", &before), 0);
    const long cluster = before.f_bsize;
    ASSERT_GT(cluster, 0);
    // The total may fall short of the 8 MiB given at the mount, by less than one: a FAT volume's
    // own tables take room as well.
    EXPECT_GT(static_cast<unsigned long long>(before.f_blocks) * cluster, 7ull << 20);
    EXPECT_LE(static_cast<unsigned long long>(before.f_blocks) * cluster, 8ull << 20);

    writeFile("/sd0:0/data.bin", std::string(3 * cluster + 1, 'x'));   // four clusters
    // Asked through a file's path this time; any path on the volume answers for the whole volume.
    // The one byte beyond three clusters takes a fourth.
    ASSERT_EQ(statfs("/sd0:0/data.bin", &after), 0);
    EXPECT_EQ(before.f_bfree - after.f_bfree, 4u);

    struct statvfs v;
    ASSERT_EQ(statvfs("/sd0:0", &v), 0);
    EXPECT_EQ(v.f_bfree, after.f_bfree);

    int fd = open("/sd0:0/data.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned freeBytes = 0;
    ASSERT_EQ(ioctl(fd, FIONFREE, &freeBytes), 0);
    // FIONFREE answers in bytes while statfs counts clusters, hence the multiplication.
    EXPECT_EQ(freeBytes, after.f_bfree * cluster);
    close(fd);

    // A file put into the host folder from outside is counted at the next query.
    { std::FILE* f = std::fopen((sd0_ + "/outside.bin").c_str(), "w"); std::fputc('x', f); std::fclose(f); }
    ASSERT_EQ(statfs("/sd0:0", &after), 0);
    // The one-byte file takes a whole cluster, 4 + 1 = 5. After data.bin is unlinked only that one
    // remains in use.
    EXPECT_EQ(before.f_bfree - after.f_bfree, 5u);

    ASSERT_EQ(unlink("/sd0:0/data.bin"), 0);
    ASSERT_EQ(statfs("/sd0:0", &after), 0);
    EXPECT_EQ(before.f_bfree - after.f_bfree, 1u);
}

TEST_F(VolumeTest, VolumeDescriptorAndTail) {
    unsigned char* tail = nullptr;
    char path[] = "/sd0:0/Config/x.bin";
    DOS_VOLUME_DESC_ID d = dosFsVolDescGet(path, &tail);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->devName, "/sd0:0");
    EXPECT_STREQ(reinterpret_cast<char*>(tail), "/Config/x.bin");
    EXPECT_EQ(d->bytesPerSec, 512u);
    EXPECT_EQ(d->fatType, 12);   // 8 MiB
    // The first argument may be a device path or a descriptor; a descriptor comes back as itself.
    EXPECT_EQ(dosFsVolDescGet(d, nullptr), d);
    char none[] = "/nodev/x";
    EXPECT_EQ(dosFsVolDescGet(none, nullptr), nullptr);
}

TEST_F(VolumeTest, FormatEmptiesTheVolumeAndStalesOpenFiles) {
    ASSERT_EQ(mkdir("/sd0:0/Images", 0777), 0);
    writeFile("/sd0:0/Images/a.bmp", std::string(5000, 'a'));
    writeFile("/sd0:0/top.txt", "t");
    // Left open across the format on purpose, to see what becomes of a descriptor whose file is
    // gone.
    int fd = open("/sd0:0/top.txt", O_RDONLY);
    ASSERT_GE(fd, 0);

    char name[] = "/sd0:0";
    ASSERT_EQ(dosFsVolFormat(name, DOS_OPT_QUIET | DOS_OPT_FAT32, nullptr), OK);
    EXPECT_TRUE(hostNames(sd0_).empty());
    // The option overrides the type that goes with the size: the same 8 MiB volume reports 12
    // without it.
    EXPECT_EQ(dosFsVolDescGet(name, nullptr)->fatType, 32);
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // The stale descriptor can no longer read, but it still occupies its slot and has to be closed
    // as usual.
    EXPECT_EQ(close(fd), 0);
    writeFile("/sd0:0/after.txt", "ok");   // usable at once
    EXPECT_EQ(readAll("/sd0:0/after.txt"), "ok");
}

TEST_F(VolumeTest, UnmountAndDeviceDelete) {
    writeFile("/sd0:0/keep.txt", "kept");
    int fd = open("/sd0:0/keep.txt", O_RDONLY);
    char name[] = "/sd0:0";
    DOS_VOLUME_DESC_ID d = dosFsVolDescGet(name, nullptr);
    // Unmounting makes open descriptors stale but keeps the device and its files, so the path
    // works again further down.
    ASSERT_EQ(dosFsVolUnmount(d), OK);
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);   // stale after the unmount
    close(fd);
    EXPECT_EQ(readAll("/sd0:0/keep.txt"), "kept");   // the next access mounts again
    // The descriptor fetched before the unmount is still the volume's own and shows the new mount.
    EXPECT_EQ(d->mounted, 1);

    // Takes the device name away and leaves the host files. From here on "/sd0:0/..." is no device
    // path any more.
    ASSERT_EQ(dosFsDevDelete(d), OK);
    EXPECT_EQ(iosDevFind("/sd0:0/keep.txt", nullptr), nullptr);
    EXPECT_EQ(open("/sd0:0/keep.txt", O_RDONLY), -1);   // now a host path, which is not there
    EXPECT_TRUE(fs::exists(sd0_ + "/keep.txt"));
    EXPECT_EQ(dosFsDevDelete(d), ERROR);
}

TEST_F(VolumeTest, FolderListing) {
    ASSERT_EQ(mkdir("/sd0:0/Dir", 0777), 0);
    writeFile("/sd0:0/Dir/One.txt", "1");
    ASSERT_EQ(mkdir("/sd0:0/Dir/Sub", 0777), 0);

    std::set<std::string> seen;
    DIR* d = opendir("/sd0:0/dir");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) seen.insert(e->d_name);
    EXPECT_EQ(closedir(d), 0);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "One.txt", "Sub"}));

    // The root has no "." and "..", as on FAT; FIOREADDIR walks the same entries.
    int fd = open("/sd0:0", O_RDONLY);
    ASSERT_GE(fd, 0);
    // FIOREADDIR gives one entry per call in dd_dirent, using the directory's descriptor from
    // dd_fd. The call after the last entry fails and sets dd_eof.
    VX_DIR rec{};
    rec.dd_fd = fd;
    seen.clear();
    while (ioctl(fd, FIOREADDIR, &rec) == 0) seen.insert(rec.dd_dirent.d_name);
    EXPECT_EQ(rec.dd_eof, 1);
    EXPECT_EQ(seen, (std::set<std::string>{"Dir"}));
    close(fd);

    EXPECT_EQ(opendir("/sd0:0/Dir/One.txt"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(rmdir("/sd0:0/Dir"), -1);   // not empty
}

// Keeps the mounted /sd0:0 of the base class, which the name clash test needs.
class RamDiskTest : public VolumeTest {};

TEST_F(RamDiskTest, FullDiskRefusesWrites) {
    // This makes only the bare disk, 128 sectors of 512 bytes. Until dosFsVolFormat has run there
    // is no volume on it, so opens and descriptor lookups fail.
    device_t dev = xbdRamDiskDevCreate(512, 64 * 1024, FALSE, "/imagesd0");
    ASSERT_NE(dev, NULLDEV);
    EXPECT_EQ(open("/imagesd0/a.bin", O_CREAT | O_WRONLY, 0644), -1);   // not formatted yet
    char name[] = "/imagesd0";
    EXPECT_EQ(dosFsVolDescGet(name, nullptr), nullptr);
    ASSERT_EQ(dosFsVolFormat(name, DOS_OPT_QUIET, nullptr), OK);
    // Gives the host path of a file not created yet. It is kept to check the size later, and the
    // removal of the storage at the end.
    const std::string host = vxHostPath("/imagesd0/a.bin");
    EXPECT_EQ(host.rfind("/dev/shm/", 0), 0u) << host;

    struct statfs s;
    ASSERT_EQ(statfs("/imagesd0", &s), 0);
    const unsigned long long freeBytes = s.f_bfree * s.f_bsize;
    // The file system's own structures take part of the 64 KiB, so the free space lies below that.
    EXPECT_GT(freeBytes, 40u * 1024);
    EXPECT_LT(freeBytes, 64u * 1024);

    int fd = open("/imagesd0/a.bin", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(1000, 'z');
    unsigned long long written = 0;
    // Free space need not be a multiple of 1000. With 61440 bytes free, 61 writes would be
    // complete, the next would return 440 and the one after that -1. The short count is what makes
    // the sum come out exactly.
    ssize_t n;
    while ((n = write(fd, chunk.data(), chunk.size())) > 0) written += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, S_dosFsLib_DISK_FULL);
    EXPECT_EQ(written, freeBytes);   // filled to the last cluster, no further
    close(fd);
    ASSERT_EQ(statfs("/imagesd0", &s), 0);
    EXPECT_EQ(s.f_bfree, 0u);
    EXPECT_EQ(fs::file_size(host), freeBytes);

    // Unlike an empty file, a new directory needs a cluster for its entries, and none is left.
    EXPECT_EQ(mkdir("/imagesd0/dir", 0777), -1);
    EXPECT_EQ(errno, S_dosFsLib_DISK_FULL);
    std::FILE* f = fopen("/imagesd0/b.txt", "w");   // an empty file needs no cluster
    ASSERT_NE(f, nullptr);
    // Only fills the stream's buffer and so succeeds on a full disk. The error shows when fclose
    // writes the buffer out, which is why its result has to be checked.
    EXPECT_GE(fputs("more", f), 0);
    EXPECT_NE(fclose(f), 0);   // the buffered bytes do not fit

    ASSERT_EQ(unlink("/imagesd0/a.bin"), 0);
    ASSERT_EQ(statfs("/imagesd0", &s), 0);
    // All the space is back although b.txt still exists, because its failed write took no cluster.
    EXPECT_EQ(s.f_bfree * s.f_bsize, freeBytes);

    // Deletion is refused while a file is open, and removes the storage.
    fd = open("/imagesd0/b.txt", O_RDONLY);
    EXPECT_EQ(xbdRamDiskDevDelete(dev), ERROR);
    EXPECT_EQ(errno, EBUSY);
    close(fd);
    DOS_VOLUME_DESC_ID d = dosFsVolDescGet(name, nullptr);
    // Taken down from the top: unmount the volume, delete its device, then delete the disk below
    // it.
    ASSERT_EQ(dosFsVolUnmount(d), OK);
    ASSERT_EQ(dosFsDevDelete(d), OK);
    ASSERT_EQ(xbdRamDiskDevDelete(dev), OK);
    EXPECT_FALSE(fs::exists(host));
    EXPECT_FALSE(fs::exists(fs::path(host).parent_path()));
    EXPECT_EQ(xbdRamDiskDevDelete(dev), ERROR);
}

TEST_F(RamDiskTest, BadArgumentsAndNameClash) {
    EXPECT_EQ(xbdRamDiskDevCreate(512, 0, FALSE, "/r"), NULLDEV);
    // The size has to be a whole number of 512-byte blocks, and three bytes are left over here.
    EXPECT_EQ(xbdRamDiskDevCreate(512, 64 * 1024 + 3, FALSE, "/r"), NULLDEV);
    EXPECT_EQ(xbdRamDiskDevCreate(512, 64 * 1024, FALSE, nullptr), NULLDEV);
    // The name belongs to the volume mounted in SetUp. Only for this case is errno checked as
    // well.
    EXPECT_EQ(xbdRamDiskDevCreate(512, 64 * 1024, FALSE, "/sd0:0"), NULLDEV);
    EXPECT_EQ(errno, EEXIST);
}

} // namespace
