// The device table (longest-match resolution, default path, host pass-through),
// memory devices and stdio streams over device files.
#include <dosFsLib.h>
#include <ioLib.h>
#include <iosLib.h>
#include <memDrv.h>
#include <vx/io.h>

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Works the ordinary file calls over a table of devices and checks the outcome through
// descriptors, streams and the host's own file system. Each test starts with a temporary host
// folder mounted as /sd0:0 and the memory driver installed, and ends with the I/O system reset. A
// path goes to the device with the longest matching name; failing that, a relative name goes to
// the device of the default path and an absolute one to the host. Memory devices work directly on
// the caller's array, which is why the tests make those arrays static.
class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/vx-io-dev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        state_ = tmpl;
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (state_ + "/sd0").c_str(), 8u << 20), 0);
        ASSERT_EQ(memDrv(), OK);
    }
    void TearDown() override {
        // The reset comes first, so that the volume is no longer mounted when its folder is
        // removed.
        vxIoReset();
        fs::remove_all(state_);
    }
    std::string state_;
};

TEST_F(DevicesTest, LongestMatchingDeviceNameWins) {
    static char a[] = "A", b[] = "B";
    ASSERT_EQ(memDevCreate("/mem", a, 1), OK);
    ASSERT_EQ(memDevCreate("/mem/long", b, 1), OK);
    // "/mem/lon" is one letter short of the longer name and falls back to "/mem". The tail is
    // whatever follows the matched name, with its slash if there is one.
    struct Case { const char* path; const char* device; const char* tail; } cases[] = {
        {"/mem", "/mem", ""},
        {"/mem/lon", "/mem", "/lon"},
        {"/mem/long", "/mem/long", ""},
        {"/mem/longer/x", "/mem/long", "er/x"},   // names match as plain prefixes
        {"/sd0:0/Config", "/sd0:0", "/Config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* tail = nullptr;
        DEV_HDR* d = iosDevFind(c.path, &tail);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, c.device);
        EXPECT_STREQ(tail, c.tail);
    }
    int fd = open("/mem/long", O_RDONLY);
    char c = 0;
    ASSERT_EQ(read(fd, &c, 1), 1);
    // The byte comes from the second block, so open picks the device by the same rule as
    // iosDevFind.
    EXPECT_EQ(c, 'B');
    close(fd);
    EXPECT_EQ(memDevCreate("/mem", a, 1), ERROR);
    EXPECT_EQ(errno, EEXIST);

    // The table in order of installation.
    std::vector<std::string> names;
    for (DEV_HDR* d = iosNextDevGet(nullptr); d; d = iosNextDevGet(d)) names.push_back(d->name);
    // The volume comes first because SetUp mounted it before the test made its devices.
    EXPECT_EQ(names, (std::vector<std::string>{"/sd0:0", "/mem", "/mem/long"}));
}

TEST_F(DevicesTest, DefaultPathTakesRelativeNames) {
    ASSERT_EQ(mkdir("/sd0:0/Dir", 0777), 0);
    ASSERT_EQ(ioDefPathSet("/sd0:0/Dir"), OK);
    char buf[PATH_MAX];
    ioDefPathGet(buf);
    EXPECT_STREQ(buf, "/sd0:0/Dir");

    std::FILE* f = fopen("rel.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("relative", f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_TRUE(fs::exists(state_ + "/sd0/Dir/rel.txt"));
    // The relative name gets the default path in front, and the mount point is then replaced by
    // the host folder behind it.
    EXPECT_EQ(vxHostPath("rel.txt"), state_ + "/sd0/Dir/rel.txt");

    // A name on no device finds the default path's device, whole name as the tail.
    const char* tail = nullptr;
    DEV_HDR* d = iosDevFind("nowhere/x", &tail);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "/sd0:0");
    EXPECT_STREQ(tail, "nowhere/x");

    // chdir sets the default path; getcwd reports it.
    ASSERT_EQ(chdir("/sd0:0"), 0);
    EXPECT_STREQ(getcwd(buf, sizeof buf), "/sd0:0");
    struct stat st;
    // The same file now needs Dir/ in its name, as relative names start from the new default path.
    EXPECT_EQ(stat("Dir/rel.txt", &st), 0);
    EXPECT_EQ(chdir("/sd0:0/Dir/rel.txt"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ioDefPathSet("nodevice"), ERROR);
    ioDefPathGet(buf);
    // Neither refused change, the chdir to a plain file nor the path on no device, has altered the
    // default path.
    EXPECT_STREQ(buf, "/sd0:0");
}

TEST_F(DevicesTest, AbsolutePathsOnNoDeviceAreHostPaths) {
    const std::string host = state_ + "/host.txt";
    std::FILE* f = fopen(host.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("on the host", f);
    std::fclose(f);
    int fd = open(host.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf - 1), 11);
    EXPECT_STREQ(buf, "on the host");
    close(fd);
    EXPECT_EQ(vxHostPath(host.c_str()), host);
    // Only relative names fall back to the default path's device; an absolute name that matches
    // nothing finds no device at all.
    EXPECT_EQ(iosDevFind(host.c_str(), nullptr), nullptr);
}

TEST_F(DevicesTest, MemoryDeviceReadsAndSeeksLikeAFile) {
    static char block[] = "0123456789";
    ASSERT_EQ(memDevCreate("/VGrid4", block, 10), OK);
    int fd = open("/VGrid4", O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // The steps share one descriptor, so each starts where the last one ended. After "0123" the
    // position is 4; reading "89" takes it to the end at 10, where the next read gives nothing; 3
    // back from the end is 7, and "78" leaves it at 9; 5 back from there is 4, which gives "456".
    struct Step { off_t seek; int whence; size_t len; const char* expect; } steps[] = {
        {0, SEEK_CUR, 4, "0123"},
        {8, SEEK_SET, 4, "89"},
        {0, SEEK_CUR, 4, ""},
        {-3, SEEK_END, 2, "78"},
        {-5, SEEK_CUR, 3, "456"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.expect);
        ASSERT_GE(lseek(fd, s.seek, s.whence), 0);
        std::memset(buf, 0, sizeof buf);
        ssize_t n = read(fd, buf, s.len);
        EXPECT_EQ(n, static_cast<ssize_t>(std::strlen(s.expect)));
        EXPECT_STREQ(buf, s.expect);
    }
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(lseek(fd, -1, SEEK_SET), -1);
    // Writes change the block but never grow it.
    ASSERT_EQ(lseek(fd, 8, SEEK_SET), 8);
    // Two bytes remain from position 8 of 10, so the write is cut to "XY". The next one starts at
    // the end, has no room at all and fails instead of returning 0.
    EXPECT_EQ(write(fd, "XYZ", 3), 2);
    EXPECT_EQ(std::string(block, 10), "01234567XY");
    EXPECT_EQ(write(fd, "Z", 1), -1);
    int nread = -1;
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    ASSERT_EQ(ioctl(fd, FIONREAD, &nread), 0);
    // Counts from the current position to the end: 10 - 6.
    EXPECT_EQ(nread, 4);

    // Deleting the device keeps open descriptors working; new opens fail.
    ASSERT_EQ(memDevDelete("/VGrid4"), OK);
    EXPECT_EQ(open("/VGrid4", O_RDONLY), -1);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, buf, 1), 1);
    close(fd);
    EXPECT_EQ(memDevDelete("/VGrid4"), ERROR);
}

TEST_F(DevicesTest, MemoryDeviceFolders) {
    static char a[] = "alpha", b[] = "bravo";
    // A file entry has a data pointer and its size in bytes. A folder entry has a null data
    // pointer, points to another table and gives the number of entries in it. The inner table
    // stands first because the outer one takes its address.
    static MEM_DRV_DIRENTRY sub[] = {{const_cast<char*>("b.bin"), b, nullptr, 5}};
    static MEM_DRV_DIRENTRY top[] = {{const_cast<char*>("a.bin"), a, nullptr, 5},
                                     {const_cast<char*>("sub"), nullptr, sub, 1}};
    ASSERT_EQ(memDevCreateDir("/memdir", top, 2), OK);

    std::FILE* f = fopen("/memdir/sub/b.bin", "r");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
    EXPECT_STREQ(buf, "bravo");
    std::fclose(f);

    std::set<std::string> names;
    DIR* d = opendir("/memdir");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    // The set would also hold "." and ".." if the listing returned them; it must not.
    EXPECT_EQ(names, (std::set<std::string>{"a.bin", "sub"}));
    EXPECT_EQ(open("/memdir/c.bin", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DevicesTest, StdioOverAFirmwarePath) {
    std::FILE* f = fopen("/sd0:0/log.txt", "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fprintf(f, "line %d\n", 1), 7);
    EXPECT_GE(std::fputs("line 2\n", f), 0);
    EXPECT_EQ(std::fwrite("line 3\n", 1, 7, f), 7u);
    // The stream may hold the text in its own buffer, so it is flushed before fstat asks the
    // descriptor for the size. Three lines of 7 bytes make 21.
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(std::ftell(f), 21);
    // fileno gives the I/O system's descriptor of the stream.
    int fd = fileno(f);
    char name[PATH_MAX] = {};
    ASSERT_EQ(ioctl(fd, FIOGETNAME, name), 0);
    EXPECT_STREQ(name, "/sd0:0/log.txt");
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 21);

    std::rewind(f);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line 1\n");
    // Offset 14 is the start of the third line. fgetc takes its first letter, so fgets returns
    // only the remainder.
    ASSERT_EQ(std::fseek(f, 14, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(f), 'l');
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "ine 3\n");
    EXPECT_EQ(std::fgetc(f), EOF);
    EXPECT_TRUE(std::feof(f));
    EXPECT_EQ(std::fclose(f), 0);

    EXPECT_EQ(fopen("/sd0:0/missing.txt", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // fdopen of a descriptor of a device file.
    fd = open("/sd0:0/LOG.TXT", O_RDONLY);
    // The file was created as log.txt and is opened here in capitals, so names on the volume are
    // found regardless of case.
    ASSERT_GE(fd, 0);
    f = fdopen(fd, "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line 1\n");
    EXPECT_EQ(fileno(f), fd);
    std::fclose(f);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);   // closed with the stream
}

TEST_F(DevicesTest, DescriptorsAreDistinctFromHostOnes) {
    static char block[] = "x";
    ASSERT_EQ(memDevCreate("/m", block, 1), OK);
    int a = open("/m", O_RDONLY);
    // A host descriptor is opened between two device ones, so numbers handed out from separate
    // counts would collide here.
    int host = open("/dev/null", O_RDONLY);
    int b = open("/m", O_RDONLY);
    EXPECT_GE(a, 3);
    EXPECT_NE(a, host);
    EXPECT_NE(b, host);
    EXPECT_NE(a, b);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(close(host), 0);
    EXPECT_EQ(close(a), -1);
    EXPECT_EQ(errno, EBADF);
    char c;
    EXPECT_EQ(read(b, &c, 1), -1);
}

TEST_F(DevicesTest, FolderByOpenWithDirectoryMode) {
    // VxWorks makes a folder with open(name, O_CREAT, FSTAT_DIR).
    int fd = open("/sd0:0/NewDir", O_CREAT | O_RDWR, S_IFDIR | 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    // Checked on the host side, where an ordinary file of that name would fail.
    EXPECT_TRUE(fs::is_directory(state_ + "/sd0/NewDir"));
}

} // namespace
