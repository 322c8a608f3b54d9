// The linear-only engine as the firmware loads it: from the module image linked into
// this program (the memory device "/VGrid5") and from a module file that ends with the
// API footer, through the firmware's loader into zqInterface, then driven through the
// interface's wrappers with the firmware's own Label, report text and decoder lock.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <unistd.h>
#include <vx_test.h>

#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/decoder_loader.h"
#include "reader/read_cycle_records.h"

extern "C" {
// The linker sets these two symbols around the embedded bytes. Their addresses carry the meaning:
// start is the first byte, end is one past the last, and the size is their difference.
extern const char _binary_vgrid5_bin_start[];
extern const char _binary_vgrid5_bin_end[];
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kModuleFile = LINEAR_ENGINE_MODULE_FILE;   // with the footer
const std::string kModuleImage = LINEAR_ENGINE_MODULE;       // the bare module

// A file that can't be opened reads as an empty string, because the stream iterator then equals
// the end at once. The callers' checks on the contents report it.
std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Code 128 symbol drawn by zint into a 1280x960 image, bars 3 pixels per module.
std::vector<uint8_t> imageWithSymbol(const std::string& data) {
    std::vector<uint8_t> px(1280 * 960, 200);
    std::string cmd = "/usr/bin/zint --dump -b 20 -d \"" + data + "\" 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    // One fgets takes a single line of the dump. That is enough for a linear symbol, where one row
    // of modules describes its whole height.
    char line[4096] = {};
    if (!p || !fgets(line, sizeof line, p)) {
        if (p) pclose(p);
        ADD_FAILURE() << "zint gave nothing";
        return px;
    }
    pclose(p);
    std::vector<int> bars;
    for (const char* c = line; *c; ++c) {
        // A hex digit gives its value and any other character, such as a space or the newline,
        // gives -1 and is skipped.
        int v = (*c >= '0' && *c <= '9') ? *c - '0' : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10 : -1;
        if (v < 0) continue;
        // Each digit holds four modules, the leftmost in the highest bit: 'A' is 10 and pushes 1,
        // 0, 1, 0.
        for (int b = 3; b >= 0; --b) bars.push_back((v >> b) & 1);
    }
    // The bars fill rows 600 to 679 from column 700. That leaves 580 columns, room for 193 modules
    // of 3 pixels; a longer symbol would run on into the next row of the image.
    for (int y = 600; y < 680; ++y)
        for (size_t i = 0; i < bars.size(); ++i)
            for (int k = 0; k < 3; ++k)
                if (bars[i]) px[y * 1280 + 700 + i * 3 + k] = 30;
    return px;
}

class LinearLoaderTest : public vxtest::KernelTest {
protected:
    // Runs after a failed assertion too, so an engine left loaded doesn't reach the next test.
    // Some tests arrive here with nothing loaded, so unloadDecoder has to accept that.
    void TearDown() override {
        unloadDecoder();
        for (const std::string& f : scratch_) std::remove(f.c_str());
        KernelTest::TearDown();
    }

    // The process id in the name keeps parallel runs of this program apart. The stream is a
    // temporary, closed at the end of its statement, so the bytes are written out before a caller
    // loads the path. TearDown removes the file.
    std::string writeScratch(const std::string& name, const std::string& bytes) {
        std::string path = ::testing::TempDir() + "linear_loader_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        scratch_.push_back(path);
        return path;
    }

    // What the loaded engine answers through zqInterface.
    void expectLinearEngine() {
        EXPECT_NE(gDecoderModule, nullptr);
        EXPECT_STRNE(zqInterface.GetPartNumber(), "");
        // An exact match: one symbology bit more or less than these four fails.
        EXPECT_EQ(zqInterface.GetSymbologyField(0), ZQ_BIT_CODE128 | ZQ_BIT_CODE39 | ZQ_BIT_I2OF5 | ZQ_BIT_UPC);
        EXPECT_THAT(zqInterface.GetConfiguration(0), StartsWith("<vGridConfig version=\"1.0.0\"><code39 "));
        for (const char* name : {"GetPartNumber", "SetConfiguration", "GetConfiguration", "SetConfigurationIndex",
                                 "SetNamedAttribute", "GetNamedAttribute", "SetSymbologyField", "GetSymbologyField",
                                 "MergeSymbologyConfiguration", "ProcessStart", "ProcessEnd", "DecodeImage",
                                 "GetTimingReport"})
            EXPECT_NE(zqInterface.RetrieveCall(name), nullptr) << name;
        // The entries it leaves empty answer empty, and the lock is the application's.
        for (const char* name : {"IsOptimized", "SetOptimization", "GetTraining", "SetPostal", "PreProcess",
                                 "SetDiscriminate", "DumpState"})
            EXPECT_EQ(zqInterface.RetrieveCall(name), nullptr) << name;
        EXPECT_FALSE(zqInterface.IsOptimized());
        EXPECT_FALSE(zqInterface.IsTrained());
        EXPECT_STREQ(zqInterface.GetOptimization(0), "");
        EXPECT_STREQ(zqInterface.DumpState(), "");
        // The lock must be the firmware's own function, compared by address, so that engine and
        // application exclude each other on the same lock.
        EXPECT_EQ(zqInterface.RetrieveCall("Take"), reinterpret_cast<void*>(&DecoderTake));

        // A decode reaches the firmware's Label and report text.
        std::vector<uint8_t> img = imageWithSymbol("LOADED-5");
        // Report text left from earlier would defeat the StartsWith check below.
        gZQReport.clear();
        zqInterface.ProcessStart(nullptr);
        zqInterface.DecodeImage(img.data(), 1280, 0, 0, 1280, 960);
        zqInterface.ProcessEnd();
        EXPECT_EQ(Label.symbology, ZQ_SYM_CODE128);
        EXPECT_EQ(Label.aimId, 'C');
        // The comparison takes exactly Label.length characters, so it checks the length as well as
        // the text.
        EXPECT_EQ(std::string(gbPreQualLabelBuffer, Label.length), "LOADED-5");
        EXPECT_THAT(gZQReport, StartsWith("<decode dId=\""));
        EXPECT_THAT(gZQReport, HasSubstr("data=\"LOADED-5\""));
        EXPECT_THAT(zqInterface.GetTimingReport(), StartsWith("<zqTime hertz=\""));
    }

    std::vector<std::string> scratch_;
};

TEST_F(LinearLoaderTest, TheBuiltInImageLoadsFromItsMemoryDevice) {
    runTask(100, [&] {
        ASSERT_GT(_binary_vgrid5_bin_end - _binary_vgrid5_bin_start, 0);
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // whole binaries.
        EXPECT_TRUE(std::string(_binary_vgrid5_bin_start, _binary_vgrid5_bin_end) == readHostFile(kModuleImage))
            << "the embedded image is not the built module";
        ASSERT_EQ(LoadVGrid5(), 0);
        EXPECT_STREQ(moduleNameGet(gDecoderModule), "VGrid5");
        expectLinearEngine();
        // Unloading empties the interface again.
        unloadDecoder();
        EXPECT_EQ(gDecoderModule, nullptr);
        // The wrappers must stay callable with no engine behind them and answer with an empty
        // string or 0.
        EXPECT_STREQ(zqInterface.GetPartNumber(), "");
        EXPECT_EQ(zqInterface.GetSymbologyField(0), 0u);
    });
}

TEST_F(LinearLoaderTest, AModuleFileWithTheFooterLoads) {
    runTask(100, [&] {
        std::string file = readHostFile(kModuleFile);
        // Checked first, so that a module file built without its footer fails here and not as an
        // unexplained loader error.
        ASSERT_THAT(file, ::testing::EndsWith("<dm api=\"1.0\"/>"));
        ASSERT_EQ(loadDecoder(writeScratch("vgrid5.mod", file).c_str()), 0);
        expectLinearEngine();
    });
}

TEST_F(LinearLoaderTest, TheBareModuleIsRefusedAsAFile) {
    runTask(100, [&] {
        // The first test loads these same bytes from the memory device. As a file they are refused
        // with -1, and the refusal must leave neither a module nor a filled interface behind.
        EXPECT_EQ(loadDecoder(kModuleImage.c_str()), -1);
        EXPECT_EQ(gDecoderModule, nullptr);
        EXPECT_STREQ(zqInterface.GetPartNumber(), "");
    });
}

}  // namespace
