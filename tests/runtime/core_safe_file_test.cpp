// Whole-file writes and file pairs: what a reset at each step of a pair write leaves,
// and what the recovery before the next read makes of it. Files in a temporary host
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/safe_file.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/safefileXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
};

std::string slurp(const std::string& path) {
    if (!fs::exists(path)) return "(none)";
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The second file's content is "whole" when it ends with "!".
bool whole(const char* path) {
    std::string s = slurp(path);
    return !s.empty() && s.back() == '!';
}

TEST(CoreSafeFile, AWriteReplacesTheFileOnlyWhenItIsWhole) {
    TempDir t;
    std::string f = t.file("a.bin");
    spit(f, "old");
    EXPECT_EQ(SafeFileWrite(f.c_str(), "new", 3), 1);
    EXPECT_EQ(slurp(f), "new");
    EXPECT_FALSE(fs::exists(f + "$"));
    // A temporary file that cannot be created leaves the old file.
    fs::create_directories(f + "$/x");
    EXPECT_EQ(SafeFileWrite(f.c_str(), "newer", 5), -1);
    EXPECT_EQ(slurp(f), "new");
    fs::remove_all(f + "$");
    // Nothing to commit: the file stays.
    EXPECT_EQ(SafeFileCommit(f.c_str()), 0);
    EXPECT_EQ(slurp(f), "new");
}

// A pair write is: first$ written, second$ written, first renamed (the commit), second
// renamed. A reset after each step, and the state the recovery makes of it.
TEST(CoreSafeFile, APairIsTheOldOrTheNewOneAfterAResetAtAnyStep) {
    struct Case {
        const char* step;
        bool firstTemp, secondTemp, committed, secondRenamed;
        bool secondWhole;   // the second temporary file was complete
        const char* first;
        const char* second;
    };
    const Case kCases[] = {
        {"before anything", false, false, false, false, true, "old", "old!"},
        {"inside the first file", true, false, false, false, true, "old", "old!"},
        {"inside the second file", true, true, false, false, false, "old", "old!"},
        {"both written", true, true, false, false, true, "old", "old!"},
        {"after the commit", false, true, true, false, true, "new", "new!"},
        {"done", false, false, true, true, true, "new", "new!"},
        // A second file left half-written by a write of its own (no pair) is dropped.
        {"a lone write of the second file", false, true, false, false, false, "old", "old!"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.step);
        TempDir t;
        std::string a = t.file("params.bin"), b = t.file("decoder.bin");
        spit(a, c.committed ? "new" : "old");
        spit(b, c.secondRenamed ? "new!" : "old!");
        if (c.firstTemp) spit(a + "$", "ne");
        if (c.secondTemp) spit(b + "$", c.secondWhole ? "new!" : "ne");
        SafeFilePairRecover(a.c_str(), b.c_str(), whole);
        EXPECT_EQ(slurp(a), c.first);
        EXPECT_EQ(slurp(b), c.second);
        EXPECT_FALSE(fs::exists(a + "$"));
        EXPECT_FALSE(fs::exists(b + "$"));
    }
}

}  // namespace
