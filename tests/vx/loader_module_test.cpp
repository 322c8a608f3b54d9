// The loader round trip: a module built beside this test is read from a file and from
// a memory device over its embedded image, linked against what this program exports,
// called, looked up and unloaded; what is not a module is refused cleanly.
#include <loadLib.h>
#include <memDrv.h>
#include <moduleLib.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unldLib.h>

#include <errnoLib.h>
#include <ioLib.h>

#include <vx_test.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Exported to modules by loader_test.exports.
struct LoaderTestHost {
    // Has C++ linkage, so the module finds it by its mangled name. The module repeats this
    // declaration, and the two signatures must stay the same.
    static int triple(int x);
};
int LoaderTestHost::triple(int x) { return 3 * x; }
int loaderTestHostQuad(int x) { return 4 * x; }

extern "C" {
// C linkage keeps these names unmangled, so the tests can look them up by plain string.
int loaderTestHostValue = 7;
int loaderTestHostTwice(int x) { return 2 * x; }
// Defined, but not in the export list: no module may link against it.
__attribute__((used)) int loaderTestHostHidden(int x) { return x; }

// Linker symbols around the embedded module. Start and end mark its bytes, while the size is the
// address of the third symbol itself and not something stored there, hence the cast to an integer
// where it is checked.
extern const char _binary_loader_test_module_bin_start[];
extern const char _binary_loader_test_module_bin_end[];
extern const char _binary_loader_test_module_bin_size[];
}

namespace {

const std::string kModule = LOADER_MODULE_DIR "/loader_test_module.so";
const std::string kUnresolved = LOADER_MODULE_DIR "/loader_unresolved_module.so";
const std::string kSticky = LOADER_MODULE_DIR "/loader_sticky_module.so";

using EntryFn = int (*)(int);
using SeenFn = int* (*)();

class LoaderTest : public vxtest::KernelTest {
protected:
    // Runs even when an assertion ends a test early, so scratch files do not pile up.
    void TearDown() override {
        for (const std::string& f : scratch_) std::remove(f.c_str());
        KernelTest::TearDown();
    }

    // The process id keeps test programs running side by side from overwriting each other's files.
    // The stream is a temporary, so the file is flushed and closed by the end of that statement
    // and can be loaded as soon as the path is returned.
    std::string writeScratch(const std::string& name, const std::string& bytes) {
        std::string path = ::testing::TempDir() + "loader_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        scratch_.push_back(path);
        return path;
    }

    static std::string readHostFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Loads through a descriptor that is closed again before returning, so a module must not
    // depend on it. A file that cannot be opened is recorded as a test failure, so that the
    // nullptr is not mistaken for a refusal by the loader.
    static MODULE_ID loadPath(const std::string& path, unsigned flags = LOAD_GLOBAL_SYMBOLS) {
        int fd = open(path.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            ADD_FAILURE() << path << ": " << std::strerror(errno);
            return nullptr;
        }
        MODULE_ID m = loadModule(fd, flags);
        // close may change errno, and callers check the code that loadModule left.
        int saved = errnoGet();
        close(fd);
        errnoSet(saved);
        return m;
    }

    // Returns the symbol's address as T, a function pointer for code or an object pointer for
    // data. A failed lookup gives nullptr and leaves the error code of symFind for the caller to
    // check.
    template <class T> static T find(const char* name) {
        SYMBOL_DESC d{};
        d.mask = SYM_FIND_BY_NAME;
        d.name = const_cast<char*>(name);
        return symFind(sysSymTbl, &d) == OK ? reinterpret_cast<T>(d.value) : nullptr;
    }

    std::vector<std::string> scratch_;
};

TEST_F(LoaderTest, FromAFileLinksAgainstTheProgramAndUnloads) {
    runTask(100, [&] {
        MODULE_ID m = loadPath(kModule);
        // A fatal assertion returns from this lambda only, which is enough to skip the uses of m
        // below.
        ASSERT_NE(m, nullptr) << std::hex << errnoGet();

        EntryFn entry = find<EntryFn>("loaderTestEntry");
        ASSERT_NE(entry, nullptr);
        // Twice 5 is 10, plus the host value 7, plus 1000 set by the module's constructor: 1017.
        // Had the constructor not run, the result would be 17.
        EXPECT_EQ(entry(5), 2 * 5 + 7 + 1000);   // host call, host global, its own constructor
        SeenFn seen = find<SeenFn>("loaderTestHostValueSeen");
        ASSERT_NE(seen, nullptr);
        // Equal addresses prove that the module uses the program's own variable and not a private
        // copy of it.
        EXPECT_EQ(seen(), &loaderTestHostValue);
        EntryFn cxx = find<EntryFn>("loaderTestCxxEntry");   // C++ names of the program
        ASSERT_NE(cxx, nullptr);
        // triple(2) is 6 and loaderTestHostQuad(2) is 8.
        EXPECT_EQ(cxx(2), 6 + 8);

        EXPECT_EQ(moduleFindByName("loader_test_module.so"), m);
        // Only the last path component counts in the lookup, so a folder that does not exist makes
        // no difference.
        EXPECT_EQ(moduleFindByName("/some/folder/loader_test_module.so"), m);
        EXPECT_STREQ(moduleNameGet(m), "loader_test_module.so");

        // From here entry, seen and cxx point into an unloaded module and must not be called.
        EXPECT_EQ(unldByModuleId(m, 0), OK);
        EXPECT_EQ(find<EntryFn>("loaderTestEntry"), nullptr);
        EXPECT_EQ(errnoGet(), S_symLib_SYMBOL_NOT_FOUND);
        EXPECT_EQ(moduleFindByName("loader_test_module.so"), nullptr);
        // A stale id is reported as an error, so unloading twice can be told from unloading once.
        EXPECT_EQ(unldByModuleId(m, 0), ERROR);
        EXPECT_EQ(errnoGet(), S_unldLib_MODULE_NOT_FOUND);
    });
}

TEST_F(LoaderTest, FromAMemoryDeviceOverTheEmbeddedImage) {
    runTask(100, [&] {
        size_t size = static_cast<size_t>(_binary_loader_test_module_bin_end - _binary_loader_test_module_bin_start);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(_binary_loader_test_module_bin_size), size);
        // Ties the embedded copy to the file on disk, so this test and the file test load the same
        // module.
        ASSERT_EQ(std::string(_binary_loader_test_module_bin_start, size), readHostFile(kModule));

        ASSERT_EQ(memDrv(), OK);
        // The const is cast away to fit the parameter; the device is only opened for reading here.
        ASSERT_EQ(memDevCreate("/LoaderImage", const_cast<char*>(_binary_loader_test_module_bin_start),
                               static_cast<int>(size)),
                  OK);
        int fd = open("/LoaderImage", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        MODULE_ID m = loadModule(fd, LOAD_GLOBAL_SYMBOLS);
        close(fd);
        // Deleted before m is asserted, so a failed load does not leave the device behind.
        EXPECT_EQ(memDevDelete("/LoaderImage"), OK);
        ASSERT_NE(m, nullptr) << std::hex << errnoGet();
        // The module takes its name from the device name without the leading slash.
        EXPECT_STREQ(moduleNameGet(m), "LoaderImage");
        EXPECT_EQ(moduleFindByName("/LoaderImage"), m);

        // The module lives on after the device and its descriptor are gone.
        EntryFn entry = find<EntryFn>("loaderTestEntry");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry(1), 2 + 7 + 1000);
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

TEST_F(LoaderTest, BytesAfterTheImageAreIgnored) {
    runTask(100, [&] {
        // Module files on the card end with a version footer after the image.
        std::string path = writeScratch("footer.so", readHostFile(kModule) + "<dm api=\"1.0\"/>");
        MODULE_ID m = loadPath(path);
        ASSERT_NE(m, nullptr) << std::hex << errnoGet();
        // 0 from the host call, 7 from the host value and 1000 from the constructor.
        EXPECT_EQ(find<EntryFn>("loaderTestEntry")(0), 7 + 1000);
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

TEST_F(LoaderTest, WhatIsNotAModuleGetsACleanError) {
    runTask(100, [&] {
        struct Case {
            const char* what;
            std::string path;
            int err;
        };
        // The cases fail at different stages: no readable header, then a real header with the rest
        // cut off after 256 bytes, then a complete module with a reference that cannot be
        // resolved. Each stage has its own code.
        const Case kCases[] = {
            {"text", writeScratch("text.txt", "this is not a module\n"), S_loadLib_HDR_READ},
            {"empty", writeScratch("empty.bin", ""), S_loadLib_HDR_READ},
            {"elf header only", writeScratch("cut.so", readHostFile(kModule).substr(0, 256)), S_loadLib_LINK_ERROR},
            {"reference nobody exports", kUnresolved, S_loadLib_UNDEFINED_REFERENCES},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // Cleared for each case, so that a code left by the one before cannot pass for this
            // one's.
            errnoSet(0);
            EXPECT_EQ(loadPath(c.path), nullptr);
            EXPECT_EQ(errnoGet(), c.err) << std::hex << errnoGet();
        }
        // A bad descriptor fails on the read itself and has a different code from a file too short
        // to hold a header.
        EXPECT_EQ(loadModule(-1, LOAD_GLOBAL_SYMBOLS), nullptr);
        EXPECT_EQ(errnoGet(), S_loadLib_FILE_READ_ERROR);
        // A refused load must leave none of its symbols in the table.
        EXPECT_EQ(find<EntryFn>("loaderUnresolvedEntry"), nullptr);
    });
}

TEST_F(LoaderTest, TheProgramExportsOnlyItsList) {
    runTask(100, [&] {
        char* value = nullptr;
        SYM_TYPE type = 0;
        ASSERT_EQ(symFindByName(sysSymTbl, "loaderTestHostTwice", &value, &type), OK);
        EXPECT_EQ(value, reinterpret_cast<char*>(&loaderTestHostTwice));
        EXPECT_EQ(type, SYM_GLOBAL | SYM_TEXT);
        ASSERT_EQ(symFindByName(sysSymTbl, "loaderTestHostValue", &value, &type), OK);
        EXPECT_EQ(type, SYM_GLOBAL | SYM_DATA);

        // The function exists in the program, so this failure comes from the export list alone.
        EXPECT_EQ(symFindByName(sysSymTbl, "loaderTestHostHidden", &value, &type), ERROR);
        EXPECT_EQ(errnoGet(), S_symLib_SYMBOL_NOT_FOUND);
        // The address of a local variable stands in for a symbol table, to show that the id is
        // checked before the name is searched.
        EXPECT_EQ(symFindByName(reinterpret_cast<SYMTAB_ID>(&value), "loaderTestHostTwice", &value, &type), ERROR);
        EXPECT_EQ(errnoGet(), S_symLib_INVALID_SYMTAB_ID);
    });
}

TEST_F(LoaderTest, SymbolsByValueAndModuleGroups) {
    runTask(100, [&] {
        MODULE_ID m = loadPath(kModule);
        ASSERT_NE(m, nullptr);
        SYMBOL_DESC d{};
        d.mask = SYM_FIND_BY_NAME;
        d.name = const_cast<char*>("loaderTestModuleCounter");
        ASSERT_EQ(symFind(sysSymTbl, &d), OK);
        // The value is the address of the variable, which still holds its initial 5.
        EXPECT_EQ(*static_cast<int*>(d.value), 5);
        EXPECT_EQ(d.type, SYM_GLOBAL | SYM_DATA);
        EXPECT_NE(d.group, 0);

        // Room for seven characters and the terminator, far less than the symbol's name.
        char name[8];
        SYMBOL_DESC v{};
        v.mask = SYM_FIND_BY_VALUE;
        // One byte past the start of the function: the lookup must find the symbol that contains
        // the address and put that symbol's start back into v.value.
        v.value = reinterpret_cast<char*>(find<EntryFn>("loaderTestEntry")) + 1;   // inside it
        v.name = name;
        v.nameLen = sizeof name;
        ASSERT_EQ(symFind(sysSymTbl, &v), OK);
        EXPECT_STREQ(name, "loaderT");   // cut to the buffer
        EXPECT_EQ(v.value, reinterpret_cast<void*>(find<EntryFn>("loaderTestEntry")));
        EXPECT_EQ(v.type, SYM_GLOBAL | SYM_TEXT);
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

TEST_F(LoaderTest, AModuleTheHostCannotUnmapIsGoneAllTheSame) {
    runTask(100, [&] {
        using StickyFn = int (*)();
        MODULE_ID sticky = loadPath(kSticky);
        ASSERT_NE(sticky, nullptr);
        StickyFn entry = find<StickyFn>("loaderStickyEntry");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry(), 1);
        EXPECT_EQ(entry(), 2);
        // Unloading reports success and removes the symbols even though the host keeps the image
        // mapped. entry is not called after this.
        EXPECT_EQ(unldByModuleId(sticky, 0), OK);
        EXPECT_EQ(find<StickyFn>("loaderStickyEntry"), nullptr);

        // The next load is the module asked for, not the one left behind.
        MODULE_ID m = loadPath(kModule);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(find<EntryFn>("loaderTestEntry"), nullptr);
        // Loaded again while the other module is present, so both must be found side by side. The
        // counter is not checked, since its static may have kept its value from the first load.
        MODULE_ID again = loadPath(kSticky);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(find<StickyFn>("loaderStickyEntry"), nullptr);
        EXPECT_EQ(unldByModuleId(again, 0), OK);
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

TEST_F(LoaderTest, WithoutSymbolsTheModuleKeepsThemToItself) {
    runTask(100, [&] {
        // The load still yields an id that can be unloaded; only the symbol table stays without
        // the module's names.
        MODULE_ID m = loadPath(kModule, LOAD_NO_SYMBOLS);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(find<EntryFn>("loaderTestEntry"), nullptr);
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

TEST_F(LoaderTest, LoadAtReportsSegmentsAndRefusesFixedAddresses) {
    runTask(100, [&] {
        int fd = open(kModule.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        void* wanted = reinterpret_cast<void*>(0x10000000);
        // The same descriptor serves the second load without being reopened or rewound, so a
        // refusal must leave it usable.
        EXPECT_EQ(loadModuleAt(fd, LOAD_GLOBAL_SYMBOLS, &wanted, nullptr, nullptr), nullptr);
        EXPECT_EQ(errnoGet(), S_loadLib_ILLEGAL_ADDRESS);

        // A null address and LD_NO_ADDRESS both leave the placement to the loader. The three
        // variables are inputs first and hold the segment addresses after the load.
        void* text = nullptr;
        void* data = LD_NO_ADDRESS;
        void* bss = nullptr;
        MODULE_ID m = loadModuleAt(fd, LOAD_GLOBAL_SYMBOLS, &text, &data, &bss);
        close(fd);
        ASSERT_NE(m, nullptr);
        char* entry = reinterpret_cast<char*>(find<EntryFn>("loaderTestEntry"));
        EXPECT_NE(text, nullptr);
        EXPECT_LE(static_cast<char*>(text), entry);
        int* counter = find<int*>("loaderTestModuleCounter");
        EXPECT_LE(static_cast<char*>(data), reinterpret_cast<char*>(counter));
        // The counter has a non-zero initial value, so it belongs to the data segment, which lies
        // between data and bss.
        EXPECT_LE(reinterpret_cast<char*>(counter), static_cast<char*>(bss));
        EXPECT_EQ(unldByModuleId(m, 0), OK);
    });
}

}  // namespace
