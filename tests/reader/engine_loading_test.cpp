// Loading the decoding engine through the real loader: a small engine module built
// for these tests (tests/reader/test_engine), module files with API footers made by
// the footer tool, the same module linked in as this program's built-in full engine,
// and the choice file on a mounted SD card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ioLib.h>
#include <logLib.h>
#include <memDrv.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <vx/io.h>

#include "reader/base64_rc4.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/decoder_loader.h"
#include "reader/decoder_params.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "settings/param_files.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace {

namespace fs = std::filesystem;

// Runs the real loader from the choice of an engine to the filled interface. LoadDecoder reads the
// choice file, loads the named module or the built-in engine, and leaves the result in
// gDecoderModule and zqInterface, which the tests then question. Modules are accepted by the API
// version in an XML footer, so many tests only vary the bytes at the end of a file. The loader
// calls run in a kernel task, and the fixture unloads the engine afterwards because these globals
// outlive a test. The built-in engine and the module files report this same part number, so it
// proves that an engine answers but not where it came from.
const char kPartNumber[] = "TE-0001-A";

// A file that is missing gives an empty string, the same as an empty file.
std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes by length and in binary mode, so zero bytes inside a module survive, and replaces
// whatever the file held before.
void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string engineFile(const char* name) { return readAll(fs::path(READER_ENGINE_DIR) / name); }

// A counter of the loaded test engine, read by name as the loader finds its entry.
int engineCounter(const char* name) {
    SYMBOL_DESC d;
    // Clears the fields that are not set below, so the lookup does not start from stray values.
    std::memset(&d, 0, sizeof d);
    d.mask = SYM_FIND_BY_NAME;
    d.name = const_cast<char*>(name);
    // The result -1 stands for a symbol that was not found, which a counter that only goes up from
    // 0 cannot produce.
    if (symFind(sysSymTbl, &d) != OK || !d.value) return -1;
    // The symbol's value is the address of the variable, so it is read through a pointer. It must
    // not be kept, because the variable goes away with the module.
    return *static_cast<int*>(d.value);
}

class EngineLoadingTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    fs::path modules_;   // the card's Firmware/Modules
    fs::path console_;
    // Holds a copy of the original standard output while console has descriptor 1 pointing at the
    // log file.
    int savedStdout_ = -1;

    // Builds a new card for each test in a host folder and mounts it as /sd0:0. The loader's
    // globals are cleared here since they keep their values between tests.
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/engineloadXXXXXX";
        root_ = mkdtemp(tmpl);
        modules_ = root_ / "sd0" / "Firmware" / "Modules";
        fs::create_directories(modules_);
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        // Names without a device in front are resolved against this default path.
        ASSERT_EQ(ioDefPathSet("/sd0:0"), OK);
        console_ = root_ / "console.log";
        flashDecoderParam.clear();
        flashLoadFile.clear();
        gForceColdBoot = 0;
        gZQReport.clear();
    }

    // The engine is unloaded while the kernel can still run a task, and the folder is deleted
    // last, after the mount that refers to it has gone.
    void TearDown() override {
        runTask(100, [] { unloadDecoder(); });
        vxtest::KernelTest::TearDown();
        vxIoReset();
        fs::remove_all(root_);
    }

    void choose(const std::string& text) { writeAll(modules_ / "loadDecoder", text); }

    // Runs body with the console (standard output and the log task) going to a file;
    // returns what it showed, the log task drained.
    std::string console(const std::function<void()>& body) {
        // Empties the stdio buffer first, so that earlier text goes to the old output and not into
        // the file.
        fflush(stdout);
        int fd = open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Keeps the original output open under another number, because the dup2 below closes what
        // descriptor 1 refers to.
        savedStdout_ = dup(1);
        dup2(fd, 1);
        // Descriptor 1 now refers to the same open file, so this one is no longer needed.
        close(fd);
        logFdSet(1);
        body();
        fflush(stdout);
        // logMsg only queues a message and the log task writes it later. The marker goes in behind
        // the messages of body, so once it is in the file they are there as well.
        logMsg("<<end>>\n");
        bool drained = waitFor([&] { return readAll(console_).find("<<end>>") != std::string::npos; });
        fflush(stdout);
        dup2(savedStdout_, 1);
        close(savedStdout_);
        // Checked only after standard output is back, so that a failure message appears on the
        // console and not in the captured file.
        EXPECT_TRUE(drained);
        std::string text = readAll(console_);
        // If the marker never came, find gives npos and substr returns the whole text, which still
        // helps in a failure message.
        return text.substr(0, text.find("<<end>>"));
    }
};

// No choice file exists on the new card, and the loader treats that as a request for the built-in
// engine and not as an error.
TEST_F(EngineLoadingTest, WithoutChoiceTheBuiltInEngineIsLoaded) {
    runTask(100, [&] {
        std::string out = console([] { LoadDecoder(); });
        EXPECT_NE(out.find("Loading default decoder\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Load successful\r\n"), std::string::npos) << out;
        EXPECT_NE(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
        // The memory device lives only for the time of the load.
        EXPECT_EQ(memDevDelete("/VGrid4"), ERROR);
    });
}

// White space alone counts as no choice: ReadDecoderFile reduces it to an empty string, which
// leads to the default load.
TEST_F(EngineLoadingTest, EmptyChoiceFileMeansTheBuiltInEngine) {
    choose("  \r\n");
    runTask(100, [&] {
        EXPECT_EQ(ReadDecoderFile(), "");
        std::string out = console([] { LoadDecoder(); });
        EXPECT_NE(out.find("Loading default decoder\r\n"), std::string::npos) << out;
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
    });
}

TEST_F(EngineLoadingTest, NoneLoadsNoEngineAndSaysNothingMore) {
    choose("none");
    runTask(100, [&] {
        std::string out = console([] { LoadDecoder(); });
        // The log task puts its task prefix before each line.
        EXPECT_NE(out.find("Loading decoder - none \r\n"), std::string::npos) << out;
        // Exactly one line end means that the announcement stands alone, with neither a success
        // nor a failure line behind it.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), "");
        EXPECT_EQ(zqInterface.GetSymbologyField(0), 0u);
    });
}

// The leading tab and space are skipped and the name ends at the next space, so the further words
// have no effect.
TEST_F(EngineLoadingTest, ModuleFileNamedByTheFirstWordIsLoadedWithItsSavedConfiguration) {
    writeAll(modules_ / "te.out", engineFile("test_engine_api10.out"));
    choose("\t /Firmware/Modules/te.out  and further words\n");
    flashDecoderParam = "<vGridConfig version=\"1.0.0\"><code39 enabled=\"1\"/></vGridConfig>";
    runTask(100, [&] {
        EXPECT_EQ(ReadDecoderFile(), "/Firmware/Modules/te.out");
        std::string out = console([] { LoadDecoder(); });
        EXPECT_NE(out.find("Loading decoder - /Firmware/Modules/te.out \r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Load successful\r\n"), std::string::npos) << out;
        ASSERT_NE(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
        // The saved text went to the configuration, the optimization and the training.
        EXPECT_STREQ(zqInterface.GetConfiguration(0), flashDecoderParam.c_str());
        // Exactly one call of each kind shows that the saved text is handed over once per load.
        EXPECT_EQ(engineCounter("testEngineConfigCalls"), 1);
        EXPECT_EQ(engineCounter("testEngineOptimizationCalls"), 1);
        EXPECT_EQ(engineCounter("testEngineTrainingCalls"), 1);
        // The application's lock and exit check are in the table.
        EXPECT_EQ(zqInterface.RetrieveCall("Take"), reinterpret_cast<void*>(DecoderTake));
        EXPECT_EQ(zqInterface.RetrieveCall("Give"), reinterpret_cast<void*>(DecoderGive));
        EXPECT_EQ(zqInterface.RetrieveCall("ExitCheck"), reinterpret_cast<void*>(exitCurrentIPLoop));
    });
}

// Loads the built-in engine directly and then checks that module and application share the same
// objects: the engine writes its result into the application's globals, and its own pointers lead
// back to the application's records.
TEST_F(EngineLoadingTest, LoadedEngineReportsItsSymbolThroughTheSharedGlobals) {
    runTask(100, [&] {
        ASSERT_EQ(LoadVGrid4(), 0);
        // Eight rows with a stride of 8 need exactly these 64 bytes.
        uint8_t pixels[64] = {};
        // Buffer and pointer are cleared so that the text found afterwards must come from this
        // decode.
        std::memset(gbPreQualLabelBuffer, 0, sizeof gbPreQualLabelBuffer);
        Label.pData = nullptr;
        zqInterface.DecodeImage(pixels, 8, 0, 0, 8, 8);
        EXPECT_EQ(engineCounter("testEngineDecodeCalls"), 1);
        // Compares addresses: the label has to point at the shared buffer itself and not at a copy
        // with the same text.
        EXPECT_EQ(Label.pData, gbPreQualLabelBuffer);
        EXPECT_EQ(std::string(gbPreQualLabelBuffer, Label.length), "TEST-128");
        EXPECT_EQ(Label.symbology, ZQ_SYM_CODE128);
        EXPECT_EQ(Label.aimId, 'C');
        EXPECT_EQ(glastDecodeTime, 1234u);
        // The engine's data references reach the application's own records and helpers.
        auto pointer = [](const char* name) {
            SYMBOL_DESC d;
            std::memset(&d, 0, sizeof d);
            d.mask = SYM_FIND_BY_NAME;
            d.name = const_cast<char*>(name);
            return symFind(sysSymTbl, &d) == OK ? *static_cast<const void**>(d.value) : nullptr;
        };
        EXPECT_EQ(pointer("testEngineCycleInfo"), &gReadCycleInfo);
        EXPECT_EQ(pointer("testEngineCycleParam"), &gReadCycleParam);
        EXPECT_EQ(pointer("testEngineRamPara"), &gRamPara);
        // Computes the expected dump with the application's own cipher and base64 helpers, so a
        // match shows that the module reached functions that work the same way.
        std::string block = rc4Encode(std::string("block"), 77);
        EXPECT_EQ(std::string(zqInterface.DumpState()),
                  "block:" + base64_encode(reinterpret_cast<const unsigned char*>(block.data()),
                                           static_cast<unsigned>(block.size())));
        EXPECT_NE(gZQReport.find("<decode dId=\"1\" type=\"Code128\" data=\"TEST-128\"/>"), std::string::npos);
        // The configuration slots: a number above 2 means the current one.
        zqInterface.SetConfigurationIndex(1);
        // The number 5 leaves slot 1 current, and the 7 below also stands for the current slot, so
        // the text lands in slot 1 and slot 0 stays empty.
        zqInterface.SetConfigurationIndex(5);
        zqInterface.SetConfiguration(7, "<slot1/>");
        EXPECT_STREQ(zqInterface.GetConfiguration(1), "<slot1/>");
        EXPECT_STREQ(zqInterface.GetConfiguration(0), "");
    });
}

// One row per way a load can fail: what the card holds and what the console must show.
struct FailCase {
    const char* what;
    const char* moduleFile;     // test engine file copied to the card, or null
    // May be null only when moduleFile is null as well, because the test appends it to a
    // std::string. Both null means that no file is written at all.
    const char* extra;          // bytes appended to it (or the whole file when no module)
    const char* message;
};

// The rows run through the stages of a load: file access, footer, version, module load, entry
// point, entry call. The version rows show that 1.1 is refused just like 2.0 and 0.9, and the
// newline row that the file has to end with the element itself. The text that is no module carries
// a good footer, so it gets as far as the module load.
const FailCase kFailCases[] = {
    {"missing file", nullptr, nullptr, "Unable to access decoder!\r\n"},
    {"no footer", "test_engine.so", "", "No valid <dm /> xml footer found!\r\n"},
    {"newline after footer", "test_engine_api10.out", "\n", "No valid <dm /> xml footer found!\r\n"},
    {"footer without api", "test_engine.so", "<dm version=\"1.0\"/>", "No valid <dm /> xml footer found!\r\n"},
    {"api 1.1", "test_engine_api11.out", "", "Decoder version 1.1 is not compatible with application version 1.0\r\n"},
    {"api 2.0", "test_engine_api20.out", "", "Decoder version 2.0 is not compatible with application version 1.0\r\n"},
    {"api 0.9", "test_engine_api09.out", "", "Decoder version 0.9 is not compatible with application version 1.0\r\n"},
    {"not a module", nullptr, "this is no object module <dm api=\"1.0\"/>", "Failed module load!\r\n"},
    {"no entry point", "test_engine_no_entry_api10.out", "", "No decoder initialization routine found!\r\n"},
    {"entry fails", "test_engine_init_fails_api10.out", "", "Failed decoder initialization call!\r\n"},
};

class EngineLoadFailureTest : public EngineLoadingTest, public testing::WithParamInterface<FailCase> {};

// A chosen module that does not load leaves the reader with the built-in full engine,
// which gets the saved configuration, and the console says what happened.
TEST_P(EngineLoadFailureTest, TheBuiltInEngineTakesThePlaceOfAFailedModule) {
    const FailCase& c = GetParam();
    // The row decides between three cards: a test module with bytes added, a file made of the
    // bytes alone, or no file although the choice names one.
    if (c.moduleFile) writeAll(modules_ / "engine.out", engineFile(c.moduleFile) + c.extra);
    else if (c.extra) writeAll(modules_ / "engine.out", c.extra);
    choose("/Firmware/Modules/engine.out");
    flashDecoderParam = "<vGridConfig version=\"1.0.0\"/>";
    runTask(100, [&] {
        std::string out = console([] { LoadDecoder(); });
        // Each later search starts at the previous hit, so the messages must appear in this order:
        // the cause, the failure, the replacement, its success.
        size_t at = out.find(c.message);
        ASSERT_NE(at, std::string::npos) << out;
        size_t failed = out.find("Decoder load failed", at);
        ASSERT_NE(failed, std::string::npos) << out;
        size_t instead = out.find("Loading default decoder in place of /Firmware/Modules/engine.out", failed);
        ASSERT_NE(instead, std::string::npos) << out;
        EXPECT_NE(out.find("Load successful", instead), std::string::npos) << out;
        EXPECT_EQ(gDecoderFallback, 1);
        EXPECT_NE(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
        EXPECT_GE(engineCounter("testEngineConfigCalls"), 1);   // the saved configuration reached it
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineLoadFailureTest, testing::ValuesIn(kFailCases),
                         [](const testing::TestParamInfo<FailCase>& i) {
                             // Googletest accepts only letters, digits and underscores in a row's
                             // name, so api 1.1 becomes api_1_1. Two rows must not end up with the
                             // same name.
                             std::string n;
                             for (const char* p = i.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The module used here has no footer of its own, so the tail of each row alone decides. The scan
// passes over other elements in front of and behind the dm element, needs the opening quote of the
// value, and accepts the value without the closing one.
TEST_F(EngineLoadingTest, FooterScanFindsTheAttributeBehindOtherElements) {
    const std::string module = engineFile("test_engine.so");
    const struct { const char* tail; int result; } cases[] = {
        {"<dm api=\"1.0\"/>", 0},
        {"<dm api=\"1.0\"/><note kind=\"build\"/>", 0},           // the footer is not the last element
        {"<info a=\"b\"/><dm api=\"1.0\" date=\"x\"/>", 0},
        {"<dm api=\"1.0/>", 0},                                  // the closing quote is not required
        {"<dm api=\"1.1\"/><note/>", -1},
        {"<dm api=1.0/>", -1},                                   // no opening quote
        {"/>", -1},
    };
    runTask(100, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tail);
            writeAll(modules_ / "f.out", module + c.tail);
            EXPECT_EQ(loadDecoder("/Firmware/Modules/f.out"), c.result);
            EXPECT_EQ(gDecoderModule != nullptr, c.result == 0);
            // A refused load leaves an earlier engine in place, so without this the next refused
            // row would find gDecoderModule set.
            unloadDecoder();
        }
    });
}

// The version is checked before the running engine is given up, so a refused file costs nothing:
// the same module handle stays and still answers.
TEST_F(EngineLoadingTest, RefusedModuleKeepsTheEngineLoaded) {
    writeAll(modules_ / "good.out", engineFile("test_engine_api10.out"));
    writeAll(modules_ / "new.out", engineFile("test_engine_api20.out"));
    runTask(100, [&] {
        ASSERT_EQ(loadDecoder("/sd0:0/Firmware/Modules/good.out"), 0);
        MODULE_ID loaded = gDecoderModule;
        EXPECT_EQ(loadDecoder("/Firmware/Modules/new.out"), -1);
        EXPECT_EQ(gDecoderModule, loaded);
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
    });
}

// Unloading empties the interface along with the module, lock callbacks included, so no entry is
// left pointing into code that has gone.
TEST_F(EngineLoadingTest, UnloadEmptiesTheInterfaceAndAnEngineLoadsAgain) {
    runTask(100, [&] {
        ASSERT_EQ(LoadVGrid4(), 0);
        unloadDecoder();
        EXPECT_EQ(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), "");
        EXPECT_EQ(zqInterface.RetrieveCall("Take"), nullptr);
        ASSERT_EQ(LoadVGrid4(), 0);
        EXPECT_STREQ(zqInterface.GetPartNumber(), kPartNumber);
        // The counter lives in the module's own data and starts again with each load; 2 would mean
        // that the old copy was still in use.
        EXPECT_EQ(engineCounter("testEngineInitCalls"), 1);   // a fresh copy of the module
    });
}

// The built-in engine is loaded through a memory device named /VGrid4. With that name taken the
// loader cannot create its own, and as there is no further engine to fall back on, the interface
// stays empty.
TEST_F(EngineLoadingTest, BuiltInEngineWithoutItsMemoryDeviceIsNotLoaded) {
    static char block[8];
    runTask(100, [&] {
        ASSERT_EQ(memDrv(), OK);
        ASSERT_EQ(memDevCreate("/VGrid4", block, sizeof block), OK);   // the name is taken
        std::string out = console([] { LoadDecoder(); });
        EXPECT_NE(out.find("Loading default decoder\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Decoder load failed"), std::string::npos) << out;
        EXPECT_EQ(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), "");
        // The device is the test's own and would keep the name occupied for later loads.
        memDevDelete("/VGrid4");
    });
}

TEST_F(EngineLoadingTest, LinearEngineIsAbsentFromThisProgram) {
    runTask(100, [&] {
        EXPECT_EQ(LoadVGrid5(), -1);
        EXPECT_EQ(gDecoderModule, nullptr);
    });
}

// A relative name gets the module folder in front, while none and absolute card paths are written
// as given. An accepted choice also sets gForceColdBoot, which is cleared before each call to make
// that visible.
TEST_F(EngineLoadingTest, SetDecoderLoadFileWritesTheChoice) {
    const struct { const char* name; const char* written; } cases[] = {
        {"vgrid_fast.out", "/Firmware/Modules/vgrid_fast.out"},
        {"none", "none"},
        {"/sd0:0/Engines/e.out", "/sd0:0/Engines/e.out"},
        {"/Firmware/Modules/e.out", "/Firmware/Modules/e.out"},
        {"sub/e.out", "/Firmware/Modules/sub/e.out"},
    };
    runTask(100, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            gForceColdBoot = 0;
            EXPECT_EQ(SetDecoderLoadFile(c.name), 1);
            EXPECT_EQ(readAll(modules_ / "loadDecoder"), c.written);
            EXPECT_NE(gForceColdBoot, 0u);
        }
        gForceColdBoot = 0;
        // An empty name deletes the choice file. The null that follows finds no file any more and
        // still succeeds.
        EXPECT_EQ(SetDecoderLoadFile(""), 1);
        EXPECT_FALSE(fs::exists(modules_ / "loadDecoder"));
        EXPECT_NE(gForceColdBoot, 0u);
        gForceColdBoot = 0;
        EXPECT_EQ(SetDecoderLoadFile(nullptr), 1);
        EXPECT_NE(gForceColdBoot, 0u);
    });
}

// A host may only name a module on the SD card; anything else leaves the choice as it was.
TEST_F(EngineLoadingTest, SetDecoderLoadFileRefusesPathsOffTheCard) {
    choose("/Firmware/Modules/kept.out");
    static char block[16];
    // Parent steps are refused wherever they stand in the name, also where they would begin from a
    // valid card path, and the last row shows that a backslash counts as a separator too.
    const char* const refused[] = {
        "/mem0/engine.out",                    // another device
        "/mem0",
        "/sd0:0x/engine.out",                  // a name that only begins like the card
        "../../etc/passwd",
        "/Firmware/Modules/../../../etc/x",
        "/sd0:0/../outside.out",
        "sub/../../x.out",
        "..",
        "/sd0:0/Firmware/..\\..\\x.out",
    };
    runTask(100, [&] {
        ASSERT_EQ(memDrv(), OK);
        // The other device really exists here, so its rows are refused for being off the card and
        // not for naming something unknown.
        ASSERT_EQ(memDevCreate("/mem0", block, sizeof block), OK);
        for (const char* name : refused) {
            SCOPED_TRACE(name);
            gForceColdBoot = 0;
            EXPECT_EQ(DecoderModulePathOnCard(name), 0);
            EXPECT_EQ(SetDecoderLoadFile(name), 0);
            // The file written at the start must be unchanged, and the flag below still 0, so a
            // refusal has no side effect.
            EXPECT_EQ(readAll(modules_ / "loadDecoder"), "/Firmware/Modules/kept.out");
            EXPECT_EQ(gForceColdBoot, 0u);
        }
        memDevDelete("/mem0");
    });
}

TEST_F(EngineLoadingTest, ChoiceFileThatCannotBeCreatedIsReported) {
    // Without its folder the choice file cannot be created, which gives the result 0 and a console
    // message.
    fs::remove_all(modules_);
    runTask(100, [&] {
        std::string out = console([] { EXPECT_EQ(SetDecoderLoadFile("e.out"), 0); });
        EXPECT_NE(out.find("Unable to create loadDecoder file"), std::string::npos) << out;
    });
}

}  // namespace
