// Update packages and browser-UI installs, with archives made by the zip tool.
#include "bpm_fixture.h"

#include "settings/update_package.h"

namespace bpmtest {
namespace {

// Builds real zip archives on the test card and installs them with BPM_UpdatePackage and
// BPM_UpdateWeb. The kernel, boot code and completion hooks are replaced by lambdas that capture
// nothing, so they record into these namespace-level variables. A test then compares the recorded
// calls and the files under "http" with what it expects. The variables outlive a test, so SetUp
// empties them before each one.
std::vector<std::string> gCalls;
int gKernelResult = 0;
std::vector<int> gReports;

class UpdatePackageTest : public BpmTest {
protected:
    fs::path src_;

    void SetUp() override {
        BpmTest::SetUp();
        src_ = root_ / "src";
        gCalls.clear();
        gReports.clear();
        gKernelResult = 0;
        // Just the file name is recorded, so the expected lists don't depend on the folder a
        // member was unpacked to. The result is read at call time, which lets a test pick success
        // or failure after SetUp.
        gBpmServices.updateKernel = [](const char* p) {
            gCalls.push_back(std::string("kernel ") + fs::path(p).filename().string());
            return gKernelResult;
        };
        gBpmServices.burnBootCode = [](const char* p) {
            gCalls.push_back(std::string("boot ") + fs::path(p).filename().string());
            return 0;
        };
        gBpmServices.codeUpdateComplete = [](int ok) { gReports.push_back(ok); };
        // A fixed 1073741824 keeps the tests independent of the space left on the host's disk.
        gBpmServices.flashAvail = [] { return uint64_t{1} << 30; };
    }

    void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string get(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // The cd makes entry names relative to dir. members goes in unquoted, so a space-separated
    // list becomes several arguments. zip adds to an archive that already exists, so use a new
    // output name for new contents. A failed ASSERT leaves this helper, not the test that called
    // it.
    void zipIn(const fs::path& dir, const fs::path& out, const std::string& members) {
        fs::create_directories(out.parent_path());
        std::string cmd = "cd '" + dir.string() + "' && zip -q -r '" + out.string() + "' " + members;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    // A browser-UI archive: its top-level folder "http" with an index page.
    void makeUi(const fs::path& out, const std::string& page) {
        // The source folder is named after the archive, so "good.zip" and "damaged.zip" are packed
        // from separate trees.
        fs::path d = root_ / ("ui_" + out.filename().string());
        put(d / "http" / "index.html", page);
        zipIn(d, out, "http");
    }
    // The index page shows whether an install took place; the file under "user" has to survive
    // both a successful and a failed one.
    void oldUi() {
        put(card() / "http" / "index.html", "old");
        put(card() / "http" / "user" / "mine.txt", "user data");
    }
    fs::path card() { return root_ / "sd0"; }
};

TEST_F(UpdatePackageTest, PackageInstallsItsMembersInOrder) {
    struct Case {
        const char* what;
        bool kernel, web, boot;
        int kernelResult;
        int result;
        std::vector<std::string> calls;
        const char* page;
    };
    // In the failing case the kernel hook returns 7: that becomes the package's result, the boot
    // image is not burned and the old page stays. So the kernel has to go before the other two
    // members.
    const Case kCases[] = {
        {"all three", true, true, true, 0, 0, {"kernel 62-4170051_app.bin", "boot 62-4170048_boot.bin"}, "new"},
        {"kernel fails", true, true, true, 7, 7, {"kernel 62-4170051_app.bin"}, "old"},
        {"bootloader only", false, false, true, 0, 0, {"boot 62-4170048_boot.bin"}, "old"},
        {"browser UI only", false, true, false, 0, 0, {}, "new"},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(card() / "http");
        oldUi();
        fs::path pkgSrc = root_ / ("pkg" + std::to_string(n));
        std::string members;
        if (c.kernel) { put(pkgSrc / "62-4170051_app.bin", "kernel"); members += " 62-4170051_app.bin"; }
        if (c.web) { makeUi(pkgSrc / "58-4170062_ui.zip", "new"); members += " 58-4170062_ui.zip"; }
        if (c.boot) { put(pkgSrc / "62-4170048_boot.bin", "boot"); members += " 62-4170048_boot.bin"; }
        // The number moves on here, after pkgSrc has used it: the first case packs folder "pkg0"
        // into "pkg0.zip", the next "pkg1" into "pkg1.zip".
        std::string pkg = "pkg" + std::to_string(n++) + ".zip";
        zipIn(pkgSrc, card() / pkg, members);
        gCalls.clear();
        gKernelResult = c.kernelResult;
        run([&] { EXPECT_EQ(BPM_UpdatePackage(("/sd0:0/" + pkg).c_str()), c.result); });
        EXPECT_EQ(gCalls, c.calls);
        EXPECT_EQ(get(card() / "http" / "index.html"), c.page);
        EXPECT_EQ(get(card() / "http" / "user" / "mine.txt"), "user data");
        // The unpack folder has to be gone after the failing case too.
        EXPECT_FALSE(fs::exists(card() / "pkgtmp"));
    }
}

TEST_F(UpdatePackageTest, AZipSlipEntryIsNeverWrittenOutside) {
    put(src_ / "62-4170048_boot.bin", "boot");
    fs::create_directories(card());
    // writestr stores the name as given, so no file has to exist at that path. The bad entry comes
    // first and a valid boot image second, which is how an empty gCalls can show that unpacking
    // stopped.
    std::string cmd = "cd '" + src_.string() + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('" +
                      (card() / "evil.zip").string() +
                      "','w'); z.writestr('../escaped.txt','x'); z.write('62-4170048_boot.bin'); z.close()\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    run([&] { BPM_UpdatePackage("/sd0:0/evil.zip"); });
    // ".." leads to the card's root from a folder such as "pkgtmp", and to root_ from the card
    // itself, so both places are checked.
    EXPECT_FALSE(fs::exists(card() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
    EXPECT_TRUE(gCalls.empty());   // the unpack stopped at the bad entry
    EXPECT_FALSE(fs::exists(card() / "pkgtmp"));
}

TEST_F(UpdatePackageTest, AFailedBrowserUiInstallKeepsTheOldOne) {
    oldUi();
    // Not a UI at all, a damaged archive, and a missing one.
    put(src_ / "other" / "readme.txt", "no web root here");
    zipIn(src_, card() / "noroot.zip", "other");
    makeUi(card() / "good.zip", "new");
    std::string bytes = get(card() / "good.zip");
    // Such a short page is stored uncompressed, so its text can be found in the archive's bytes.
    // The damaged archive has the same entry names and sizes, so the offset found in the good one
    // fits it as well.
    size_t at = bytes.find("new");
    ASSERT_NE(at, std::string::npos);
    makeUi(card() / "damaged.zip", "new");
    {
        // Opening for both reading and writing keeps the existing bytes. One changed byte turns
        // "new" into "Xew", which no longer matches the entry's checksum.
        std::fstream f(card() / "damaged.zip", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put('X');
    }
    for (const char* zip : {"/sd0:0/noroot.zip", "/sd0:0/damaged.zip", "/sd0:0/missing.zip"}) {
        SCOPED_TRACE(zip);
        gReports.clear();
        run([&] { EXPECT_EQ(BPM_UpdateWeb(zip), -1); });
        EXPECT_EQ(get(card() / "http" / "index.html"), "old");
        EXPECT_EQ(get(card() / "http" / "user" / "mine.txt"), "user data");
        // Exactly one report per attempt, with 0 for failure; a second report or none would fail
        // the comparison.
        EXPECT_EQ(gReports, std::vector<int>{0});
    }
    gReports.clear();
    run([&] { EXPECT_EQ(BPM_UpdateWeb("/sd0:0/good.zip"), 0); });
    EXPECT_EQ(get(card() / "http" / "index.html"), "new");
    EXPECT_EQ(get(card() / "http" / "user" / "mine.txt"), "user data");
    EXPECT_EQ(gReports, std::vector<int>{1});
    EXPECT_FALSE(fs::exists(card() / "tmp"));
}

TEST_F(UpdatePackageTest, TheVolumeRootIsNeverTheWebRoot) {
    makeUi(card() / "ui.zip", "new");
    run([&] {
        BPM_SetWebRootDirectory("/sd0:0");
        EXPECT_EQ(BPM_UpdateWeb("/sd0:0/ui.zip"), 0);
        char root[64];
        BPM_GetWebRootDirectory(root);
        EXPECT_STREQ(root, "/sd0:0/http");
    });
    EXPECT_EQ(get(card() / "http" / "index.html"), "new");
    // The archive lies in the volume root, so it would be lost if the install had replaced that
    // folder's contents.
    EXPECT_TRUE(fs::exists(card() / "ui.zip"));
}

}  // namespace
}  // namespace bpmtest
