// Firmware built with 64-bit file offsets calls open64, fopen64, stat64, lseek64 and
// readdir64; they reach the device table too.
#define _FILE_OFFSET_BITS 64

#include <memDrv.h>
#include <vx/io.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes two small memory files through open, seek, read, stat and directory listing with 64-bit
// offsets switched on, so that each plain call in the source becomes its 64-bit counterpart. The
// macro has to stand above the includes, because the system headers choose the names as they are
// read.
TEST(LargeFile, SixtyFourBitNamesReachTheDrivers) {
    static char a[] = "large", b[] = "b";
    static MEM_DRV_DIRENTRY files[] = {{const_cast<char*>("a"), a, nullptr, 5},
                                       {const_cast<char*>("b"), b, nullptr, 1}};
    ASSERT_EQ(memDevCreateDir("/m64", files, 2), OK);
    int fd = open("/m64/a", O_RDONLY);   // open64
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 2, SEEK_SET), 2);   // lseek64
    char buf[8] = {};
    // Of 5 bytes 2 were skipped, so 3 remain although 8 were asked for.
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "rge");
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);   // fstat64
    EXPECT_EQ(st.st_size, 5);
    close(fd);
    EXPECT_EQ(stat("/m64/b", &st), 0);   // stat64
    EXPECT_EQ(st.st_size, 1);
    std::FILE* f = fopen("/m64/a", "r");   // fopen64
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'l');
    std::fclose(f);
    std::set<std::string> names;
    DIR* d = opendir("/m64");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);   // readdir64
    closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    // There is no fixture to clean up, so the test itself takes /m64 out of the device table.
    vxIoReset();
}

} // namespace
