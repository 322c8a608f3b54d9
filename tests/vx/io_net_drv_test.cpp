// Network drives over FTP against pyftpdlib: files written through the drive arrive
// whole when closed, read back, list, rename and go; a wrong password and a host that
// went away fail the call that needed them, in bounded time.
#include <ioLib.h>
#include <netDrv.h>
#include <remLib.h>
#include <vx/io.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ftp_server.h"

namespace fs = std::filesystem;

namespace {

// Runs a network drive, mounted as /ftpMount, against an FTP server on the same machine that
// serves a temporary folder. What goes in through the drive is then checked from the other side,
// by reading that folder directly with readHost. The fixture sets the user and password before it
// creates the drive, and single tests change them or stop the server to make calls fail.
std::string readHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class NetDrvTest : public ::testing::Test {
protected:
    // Has to be declared before ftp_: members are initialised in order of declaration, and the
    // server is given this folder.
    std::string dir_ = [] {
        char tmpl[] = "/tmp/vx-netdrv-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    testftp::FtpServer ftp_{dir_, "diag", "s3cret"};

    void SetUp() override {
        if (!testftp::havePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/install-deps)";
        ASSERT_TRUE(ftp_.ready());
        ASSERT_EQ(netDrv(), OK);
        ASSERT_EQ(remCurIdSet("diag", "s3cret"), OK);
        ASSERT_EQ(netDevCreate("/ftpMount", ("127.0.0.1:" + std::to_string(ftp_.port())).c_str(), PROTO_FTP), OK);
    }
    // gtest also calls this after SetUp has skipped or failed, so it may run without a drive
    // having been created.
    void TearDown() override {
        vxIoReset();
        ftp_.stop();
        fs::remove_all(dir_);
    }
};

TEST_F(NetDrvTest, FilesGoWholeAtCloseAndComeBack) {
    std::string bytes(300000, '\0');
    // i * 7 alone would repeat every 256 bytes. The slower i / 251 shifts the pattern, so byte 0
    // is 0 but byte 256 is 1, and a lost or swapped block is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    FILE* f = fopen("/ftpMount/img.bin", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "img.bin"));   // nothing before the close
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(readHost(fs::path(dir_) / "img.bin"), bytes);

    int fd = open("/ftpMount/img.bin", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The 10 spare bytes let the loop notice a drive that returns more than the file holds.
    // Reading goes on until a call gives 0 or an error, since one read may return only part.
    std::string back(bytes.size() + 10, '\0');
    ssize_t n = 0, k;
    while ((k = read(fd, back.data() + n, back.size() - n)) > 0) n += k;
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(back, bytes);
    // The descriptor can go back after it has reached the end of the file.
    EXPECT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    char c;
    ASSERT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, bytes[1000]);
    close(fd);

    struct stat st;
    ASSERT_EQ(stat("/ftpMount/img.bin", &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
    EXPECT_NE(stat("/ftpMount/none.bin", &st), 0);
    EXPECT_EQ(open("/ftpMount/none.bin", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NetDrvTest, FoldersListRenameAndRemove) {
    ASSERT_EQ(mkdir("/ftpMount/SDREAD", 0777), 0);
    // Each file holds its own path as its text, so content that landed in the wrong file would
    // show.
    for (const char* name : {"/ftpMount/a.txt", "/ftpMount/SDREAD/b.txt"}) {
        FILE* f = fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        fputs(name, f);
        ASSERT_EQ(fclose(f), 0);
    }
    EXPECT_EQ(readHost(fs::path(dir_) / "SDREAD" / "b.txt"), "/ftpMount/SDREAD/b.txt");
    std::set<std::string> names;
    DIR* d = opendir("/ftpMount");
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{"SDREAD", "a.txt"}));

    ASSERT_EQ(rename("/ftpMount/a.txt", "/ftpMount/c.txt"), 0);
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "c.txt"));
    ASSERT_EQ(remove("/ftpMount/c.txt"), 0);
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "c.txt"));
    EXPECT_NE(remove("/ftpMount/c.txt"), 0);
}

TEST_F(NetDrvTest, WrongPasswordAndAGoneHostFailTheCall) {
    // The drive was created with the right password. The new one takes effect on the next call, so
    // the identity is not fixed when the drive is made.
    ASSERT_EQ(remCurIdSet("diag", "wrong"), OK);
    EXPECT_EQ(open("/ftpMount/x", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EACCES);
    FILE* f = fopen("/ftpMount/x", "wb");
    // Opening for writing already fails, although the data would not be sent until the close.
    EXPECT_EQ(f, nullptr);

    // The server goes away while a file is open for writing: the close says so.
    ASSERT_EQ(remCurIdSet("diag", "s3cret"), OK);
    f = fopen("/ftpMount/late.bin", "wb");
    ASSERT_NE(f, nullptr);
    fputs("late", f);
    // TearDown stops the server again, so stop has to accept a second call.
    ftp_.stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(fclose(f), 0);
    EXPECT_EQ(open("/ftpMount/x", O_RDONLY, 0), -1);
    // The limit covers the failed close and the failed open together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
