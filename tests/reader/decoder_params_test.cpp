// The decoder-parameter files on the card, the combined text, the base64 transfers of
// the setup tool and the calibration slot.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "decode_fixture.h"
#include "reader/decoder_params.h"
#include "settings/ram_para.h"

using namespace decodetest;

namespace {

// Follows the engine's parameter text on its way between a FakeEngine, a file on the test card and
// the RAM copy in flashDecoderParam. DecoderParameters collects the text, WriteDecoderParameters
// stores it behind a header and updates the RAM copy, and ReadDecoderParameters checks the file
// and hands its text to the engine. The tests look at all three places, because a failure must not
// leave them half updated. The base64 transfers and the calibration slot work on the engine
// directly, without a file.
constexpr const char* kFile = "/sd0:0/Config/power_on_decoder_params.bin";

class DecoderParamsTest : public DecodeTest {
protected:
    // Not connected by SetUp; a test calls installFakeEngine itself, which leaves room for
    // checking what happens before an engine is there.
    FakeEngine engine_;

    // The two globals outlive a test, so text left by an earlier one would otherwise pass for text
    // that was just read.
    void SetUp() override {
        DecodeTest::SetUp();
        flashDecoderParam.clear();
        flashLoadFile.clear();
    }

    // Reads the file from the host's side, where /sd0:0 is the folder sd0 under root_, so the
    // check does not depend on the code being tested. A file that cannot be opened gives an empty
    // string.
    std::string hostFile() {
        std::ifstream in(root_ / "sd0" / "Config" / "power_on_decoder_params.bin", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The parts keep a fixed order, configuration, optimization, training, with one newline between
// them. Leaving out the optimization moves the training up without an empty line.
TEST_F(DecoderParamsTest, CombinedTextCarriesOptimizationAndTrainingOnlyWhenThere) {
    run([&] {
        installFakeEngine(&engine_);
        const std::string config = engine_.config[0];
        EXPECT_EQ(DecoderParameters(), config);
        engine_.optimized = true;
        EXPECT_EQ(DecoderParameters(), config + "\n<vGridOptimization/>");
        engine_.trained = true;
        EXPECT_EQ(DecoderParameters(), config + "\n<vGridOptimization/>\n<vGridTraining/>");
        engine_.optimized = false;
        EXPECT_EQ(DecoderParameters(), config + "\n<vGridTraining/>");
    });
}

// The change check compares the engine's present text with flashDecoderParam, so it is false right
// after a write and true once the engine's text differs.
TEST_F(DecoderParamsTest, WrittenFileReadsBackIntoTheEngine) {
    run([&] {
        installFakeEngine(&engine_);
        engine_.trained = true;
        const std::string text = DecoderParameters();
        EXPECT_EQ(WriteDecoderParameters(kFile), 1);
        EXPECT_EQ(flashDecoderParam, text);
        EXPECT_FALSE(IsDecoderParmetersChangedFromFlash());
        std::string file = hostFile();
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(file.rfind("TKR_crcFile:", 0), 0u);
        // The text is the last thing in the file, so its length is enough to cut it out without
        // knowing how long the header is.
        EXPECT_EQ(file.substr(file.size() - text.size()), text);

        engine_.attr[0]["code39.length1"] = "33";
        engine_.config[0] += " ";   // the engine's text changes with it
        EXPECT_TRUE(IsDecoderParmetersChangedFromFlash());

        // A second engine with untouched counters shows that what it receives comes from the file
        // and not from the first engine.
        FakeEngine fresh;
        installFakeEngine(&fresh);
        EXPECT_EQ(ReadDecoderParameters(kFile), 1);
        EXPECT_EQ(fresh.setConfigCalls, 1);
        EXPECT_EQ(fresh.lastOptimizationSet, text);   // the whole text to each
        EXPECT_EQ(fresh.lastTrainingSet, text);
        EXPECT_EQ(flashDecoderParam, text);
    });
}

TEST_F(DecoderParamsTest, WriteReportsWhatHappened) {
    run([&] {
        // No engine yet: the file gets what the engine will be given, the defaults
        // when nothing was read.
        flashDecoderParam.clear();
        EXPECT_EQ(WriteDecoderParameters(kFile), 1);
        std::string file = hostFile();
        // Stops here if the file is too short, as the unsigned subtraction below would wrap round
        // to a huge position.
        ASSERT_GE(file.size(), strlen(kDefaultDecoderConfiguration));
        EXPECT_EQ(file.substr(file.size() - strlen(kDefaultDecoderConfiguration)), kDefaultDecoderConfiguration);
        flashDecoderParam = "<vGridConfig>read at start</vGridConfig>";
        EXPECT_EQ(WriteDecoderParameters(kFile), 1);
        file = hostFile();
        EXPECT_EQ(file.substr(file.size() - flashDecoderParam.size()), flashDecoderParam);
        installFakeEngine(&engine_);
        flashDecoderParam = "before";
        // The folder does not exist, so the file cannot be created. The result is 0, and
        // flashDecoderParam keeps its old text because it is replaced only on success.
        EXPECT_EQ(WriteDecoderParameters("/sd0:0/NoSuchFolder/decoder.bin"), 0);
        EXPECT_EQ(flashDecoderParam, "before");
        EXPECT_EQ(WriteDefaultDecoderParameters("/sd0:0/NoSuchFolder/decoder.bin"), 0);
        EXPECT_EQ(flashDecoderParam, "before");
    });
}

// Writing the defaults changes the file and the RAM copy but not the running engine, whose own
// configuration text has to survive the call.
TEST_F(DecoderParamsTest, DefaultWriteKeepsTheBuiltInConfigurationAndLeavesTheEngine) {
    run([&] {
        installFakeEngine(&engine_);
        engine_.config[0] = "<vGridConfig>mine</vGridConfig>";
        EXPECT_EQ(WriteDefaultDecoderParameters(kFile), 1);
        EXPECT_EQ(flashDecoderParam, kDefaultDecoderConfiguration);
        // Pins the length of the built-in text; an edit to it has to change this number and the
        // one used to cut the file below.
        EXPECT_EQ(strlen(kDefaultDecoderConfiguration), 1885u);
        EXPECT_EQ(engine_.config[0], "<vGridConfig>mine</vGridConfig>");
        std::string file = hostFile();
        EXPECT_EQ(file.substr(file.size() - 1885), kDefaultDecoderConfiguration);
    });
}

TEST_F(DecoderParamsTest, DamagedOrMissingFileIsLoggedAndForgotten) {
    run([&] {
        installFakeEngine(&engine_);
        ASSERT_EQ(WriteDecoderParameters(kFile), 1);
        // one data byte changed: the CRC no longer matches
        fs::path host = root_ / "sd0" / "Config" / "power_on_decoder_params.bin";
        std::string file = hostFile();
        // The third byte from the end lies within the text, behind the header, and the XOR changes
        // a single bit of it.
        file[file.size() - 3] ^= 0x20;
        std::ofstream(host, std::ios::binary | std::ios::trunc) << file;
        // The result is 1 for a damaged and for a missing file too; the failure shows in the
        // emptied flashDecoderParam and in the engine not being called.
        EXPECT_EQ(ReadDecoderParameters(kFile), 1);
        EXPECT_EQ(flashDecoderParam, "");
        EXPECT_EQ(engine_.setConfigCalls, 0);
        EXPECT_TRUE(IsDecoderParmetersChangedFromFlash());
        EXPECT_EQ(ReadDecoderParameters("/sd0:0/Config/missing.bin"), 1);
        // The message can reach the console after the call has returned, so the check polls for
        // it.
        EXPECT_TRUE(waitFor([&] {
            return consoleLog().find("Unable to load decoder paramaters from file /sd0:0/Config/missing.bin err") !=
                   std::string::npos;
        }));
    });
}

TEST_F(DecoderParamsTest, Base64TransfersAreBoundedByTheCallersBuffer) {
    run([&] {
        installFakeEngine(&engine_);
        const std::string encoded = "PHZHcmlkT3B0aW1pemF0aW9uLz4=";
        char buffer[64];
        // The filler is not a base64 character, so any byte that still holds it was not written.
        memset(buffer, '#', sizeof buffer);
        // The text of 20 characters encodes to 28. One byte less, 27, is refused as a whole with 0
        // and not cut short.
        EXPECT_EQ(GetOptimizeParams(buffer, static_cast<uint32_t>(encoded.size() - 1)), 0);
        EXPECT_EQ(buffer[0], '#');   // nothing written
        EXPECT_EQ(GetOptimizeParams(buffer, sizeof buffer), encoded.size());
        EXPECT_EQ(std::string(buffer, encoded.size()), encoded);
        EXPECT_EQ(buffer[encoded.size()], '#');   // no terminator
        EXPECT_EQ(GetTrainParams(nullptr, 100), 0);

        // The length goes in separately and counts no terminator, matching what the Get functions
        // deliver.
        EXPECT_EQ(SetOptimizeParams(encoded.c_str(), static_cast<uint16_t>(encoded.size())), 1);
        EXPECT_EQ(engine_.lastOptimizationSet, "<vGridOptimization/>");
        const std::string training = "PHZHcmlkVHJhaW5pbmcvPg==";   // "<vGridTraining/>"
        EXPECT_EQ(SetTrainParams(training.c_str(), static_cast<uint16_t>(training.size())), 1);
        EXPECT_EQ(engine_.lastTrainingSet, "<vGridTraining/>");
        EXPECT_EQ(SetTrainParams("!!!!", 4), 0);   // the engine refuses what is not its XML
    });
}

// The expected length1 fits the smaller of the user's two lengths, limited to 6: 16 and 6 give 6,
// 4 and 10 give 4, 20 and 30 give 6.
TEST_F(DecoderParamsTest, CalibrationSlotReadsInterleavedTwoOfFiveInRangeMode) {
    struct Case {
        const char* length1;
        const char* length2;
        const char* expected;
    };
    const Case kCases[] = {{"16", "6", "6"}, {"4", "10", "4"}, {"20", "30", "6"}};
    run([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.expected);
            // A new engine for each row keeps the values written to slot 1 in one round from
            // satisfying the next.
            FakeEngine engine;
            installFakeEngine(&engine);
            engine.attr[0]["i2of5.length1"] = c.length1;
            engine.attr[0]["i2of5.length2"] = c.length2;
            engine.attr[0]["i2of5.rangeMode"] = "0";
            // the user slot's text as the engine would give it
            engine.config[0] = "<vGridConfig version=\"1.0.0\"><i2of5 enabled=\"1\" length1=\"" +
                               std::string(c.length1) + "\" length2=\"" + c.length2 +
                               "\" rangeMode=\"0\"/></vGridConfig>";
            InitCalibrationDecodeParameters();
            EXPECT_EQ(engine.attr[1]["i2of5.length1"], c.expected);
            EXPECT_EQ(engine.attr[1]["i2of5.length2"], "64");
            EXPECT_EQ(engine.attr[1]["i2of5.rangeMode"], "1");
            // The calibration slot gets all symbology bits except bit 12.
            EXPECT_EQ(engine.symbols[1], 0xFFFFEFFFu);
            EXPECT_EQ(engine.attr[0]["i2of5.length1"], c.length1);   // the user slot is left alone
        }
    });
}

}  // namespace
