// Zip extraction onto the SD card, with archives made by the zip tool (and, for entries
// the tool would never write, by Python's zipfile).
#include "vx_test.h"

#include <vx/io.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/unzipper.h"

namespace {

namespace fs = std::filesystem;

// Extracts real archives with CUnzipper and compares the result with the host's view of the same
// files. A fresh temporary directory holds card_, which is mounted as "/sd0:0": the helpers put
// archives there by host path, the unzipper reaches them by device path inside a kernel task, and
// the checks read the output back through std::filesystem. TearDown stops the kernel first, then
// resets the I/O layer, and only then deletes the directory, so nothing is still mounted on it
// when it goes. The zip and python3 commands must be available on the host.
class UnzipTest : public vxtest::KernelTest {
protected:
    fs::path root_, card_;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/unziptestXXXXXX";
        root_ = mkdtemp(tmpl);
        card_ = root_ / "sd0";
        fs::create_directories(card_);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", card_.c_str()), 0);
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
        fs::remove_all(root_);
    }

    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that can't be opened reads as an empty string, so a comparison with non-empty text
    // also proves that the file exists.
    std::string get(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Runs the zip tool in `dir` on the given members into card/<name>.
    void zipTool(const fs::path& dir, const std::string& name, const std::string& members, const char* opts = "-q") {
        // Changing into the directory first makes the stored entry names relative, such as
        // "web/index.html", instead of carrying the temporary path.
        std::string cmd = "cd '" + dir.string() + "' && zip " + opts + " '" + (card_ / name).string() + "' " + members;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    // Python's zipfile writes names as given, "../" and absolute ones included.
    void pyZip(const std::string& name, const std::string& entries) {
        std::string cmd = "python3 -c \"import zipfile; z=zipfile.ZipFile('" + (card_ / name).string() +
                          "','w'); [z.writestr(n, d) for n, d in " + entries + "]; z.close()\"";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(UnzipTest, FoldersFilesAndIgnoredPaths) {
    fs::path src = root_ / "src";
    put(src / "web" / "index.html", "<html>hello</html>");
    // The folder is named as a member of its own because zip without -r does not descend into it;
    // this yields two entries, the folder and the file.
    zipTool(src, "ui.zip", "web web/index.html");
    runTask(100, [&] {
        {
            // The inner scope matters: statistics can be read only while an unzipper exists, and
            // its destruction at the closing brace is what makes the later getUnzipStats return 0.
            CUnzipper z("/sd0:0/ui.zip");
            EXPECT_EQ(z.GetFileCount(), 2u);
            ASSERT_EQ(z.UnzipTo("/sd0:0/http"), 1);
            EXPECT_EQ(unzipStatus(), 1);
            uint32_t total = 0, done = 0;
            EXPECT_EQ(getUnzipStats(&total, &done), 1);
            EXPECT_EQ(done, 2u);
        }
        EXPECT_EQ(get(card_ / "http" / "web" / "index.html"), "<html>hello</html>");
        uint32_t total;
        EXPECT_EQ(getUnzipStats(&total, nullptr), 0);   // no unzipper now
        // With true the stored folders are dropped, so web/index.html lands directly in flat.
        EXPECT_EQ(CUnzipper::Unzip("/sd0:0/ui.zip", "/sd0:0/flat", true), 1);
        EXPECT_EQ(get(card_ / "flat" / "index.html"), "<html>hello</html>");
        // The default folder: the archive path without its extension.
        CUnzipper z("/sd0:0/ui.zip");
        EXPECT_EQ(z.Unzip(false), 1);
        EXPECT_TRUE(fs::exists(card_ / "ui" / "web" / "index.html"));
    });
}

TEST_F(UnzipTest, FiltersSizesAndRefusals) {
    fs::path src = root_ / "src";
    put(src / "a.txt", std::string(10, 'a'));
    put(src / "b.BIN", std::string(20, 'b'));
    zipTool(src, "two.zip", "a.txt b.BIN");
    put(card_ / "plainfile", "x");
    runTask(100, [&] {
        CUnzipper z("/sd0:0/two.zip");
        EXPECT_EQ(z.GetUncompressedSize(), 30u);
        // The filter takes an extension without its dot and ignores case: a.txt is passed over and
        // b.BIN matches "bin".
        ASSERT_EQ(z.GotoFirstFile("bin"), 1);
        UZ_FileInfo info;
        ASSERT_EQ(z.GetFileInfo(info), 1);
        EXPECT_STREQ(info.szFileName, "b.BIN");
        EXPECT_EQ(z.GotoNextFile("bin"), 0);
        // False as the second argument asks for a comparison that ignores case, so "B.bin" finds
        // b.BIN.
        EXPECT_EQ(z.GotoFile("B.bin", false), 1);
        // Indexes start at zero, so with two entries 2 is already past the end.
        EXPECT_EQ(z.GotoFile(2), 0);
        EXPECT_EQ(z.UnzipTo("/sd0:0/plainfile"), 0);   // the destination is a file
        EXPECT_EQ(get(card_ / "plainfile"), "x");
        CUnzipper none("/sd0:0/missing.zip");
        // An archive that can't be opened reports all bits set, which keeps the failure distinct
        // from an archive whose contents add up to 0 bytes.
        EXPECT_EQ(none.GetUncompressedSize(), 0xFFFFFFFFu);
        EXPECT_EQ(none.UnzipTo("/sd0:0/x"), 0);
    });
}

TEST_F(UnzipTest, EntriesOutsideTheFolderAreRefused) {
    // Seen from dest/inner, the first name would land in dest/evil.txt and the third, after sub is
    // cancelled, in dest/evil2.txt. The other two are absolute, one on the host root and one with
    // a device name.
    const char* const kEvil[] = {"../evil.txt", "/abs.txt", "sub/../../evil2.txt", "/sd0:0/dev.txt"};
    int i = 0;
    for (const char* name : kEvil) {
        SCOPED_TRACE(name);
        std::string zipName = "evil" + std::to_string(i++) + ".zip";
        pyZip(zipName, std::string("[('ok.txt','fine'),('") + name + "','bad')]");
        runTask(100, [&] {
            // One refused entry makes the whole call return 0, even though the acceptable ok.txt
            // stands before it in the archive.
            EXPECT_EQ(CUnzipper::Unzip(("/sd0:0/" + zipName).c_str(), "/sd0:0/dest/inner", false), 0);
        });
        EXPECT_FALSE(fs::exists(card_ / "dest" / "evil.txt"));
        EXPECT_FALSE(fs::exists(card_ / "evil.txt"));
        EXPECT_FALSE(fs::exists(card_ / "dest" / "evil2.txt"));
        EXPECT_FALSE(fs::exists(card_ / "dev.txt"));
        EXPECT_FALSE(fs::exists("/abs.txt"));
    }
}

TEST_F(UnzipTest, AnEntryWithABadCrcFails) {
    fs::path src = root_ / "src";
    put(src / "data.txt", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // Option -0 stores the data uncompressed, so the text appears literally in the archive and can
    // be found by the search below.
    zipTool(src, "stored.zip", "data.txt", "-q -0");
    // Damage one stored data byte: the local header is 30 bytes plus the name.
    {
        std::fstream f(card_ / "stored.zip", std::ios::in | std::ios::out | std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = all.find("ABCDEF");
        ASSERT_NE(at, std::string::npos);
        f.seekp(static_cast<std::streamoff>(at));
        // Overwriting A with Z leaves every length and offset as it was, so the stored CRC is the
        // only thing that no longer agrees.
        f.put('Z');
    }
    runTask(100, [&] { EXPECT_EQ(CUnzipper::Unzip("/sd0:0/stored.zip", "/sd0:0/out", false), 0); });
    // The failed entry must not leave its damaged output on the card.
    EXPECT_FALSE(fs::exists(card_ / "out" / "data.txt"));
}

}  // namespace
