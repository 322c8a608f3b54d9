// Decoder-attribute fields through the host's K commands and the direct "set" and
// "get" commands: values reach the engine's user slot as attribute text, echoes show
// the engine's texts, and a value the engine refuses is a range error that stores
// nothing and runs no apply hook.
#include <gtest/gtest.h>

#include <string>

#include <ioLib.h>

#include "../kcmd/kcmd_fixture.h"
#include "decode_fixture.h"
#include "reader/decoder_attributes.h"
#include "reader/image_task.h"

using decodetest::FakeEngine;

namespace {

int gApplyRuns;
void countApply() { ++gApplyRuns; }

class AttributeFieldsTest : public kcmdtest::KCmdTest {
protected:
    FakeEngine engine_;

    void SetUp() override {
        kcmdtest::KCmdTest::SetUp();
        gApplyRuns = 0;
    }
    void TearDown() override {
        decodetest::removeFakeEngine();
        kcmdtest::KCmdTest::TearDown();
    }

    // A reader with the engine loaded, as after a start.
    void bootWithEngine() {
        decodetest::installFakeEngine(&engine_);
        DecodeInstallServices();
        boot();
    }

    // The error state of one K command as the command task leaves it.
    static uint8_t errorOf(const std::string& command) {
        uint8_t e = KCommandProcess(kcmdtest::kPort, command.c_str(), static_cast<uint16_t>(command.size()));
        commandErrorHandler(e);
        return e;
    }

    std::string& slot0(const char* name) { return engine_.attr[0][name]; }
};

TEST_F(AttributeFieldsTest, SevenFieldsSetTheirAttributesInFieldOrderAndEchoBack) {
    run([&] {
        bootWithEngine();
        EXPECT_EQ(exchange("<K470,0,1,1,1,1,12,1>"), "");
        const char* names[] = {"code39.enabled",     "code39.checkDigit", "code39.checkDigitOut",
                               "code39.characterGap", "code39.fixedLength", "code39.length1",
                               "code39.fullAscii"};
        const char* values[] = {"0", "1", "1", "1", "1", "12", "1"};
        for (int i = 0; i < 7; i++) EXPECT_EQ(slot0(names[i]), values[i]) << names[i];
        EXPECT_EQ(exchange("<K470?>"), "<K470,0,1,1,1,1,12,1>\r\n");
    });
}

TEST_F(AttributeFieldsTest, DefaultsOfTheTableReachTheEngine) {
    run([&] {
        bootWithEngine();
        // the K defaults differ from the engine's built-in ones here
        EXPECT_EQ(slot0("code93.enabled"), "1");
        EXPECT_EQ(slot0("code128.enableEANPad"), "0");
        // a placeholder echoes "0"
        EXPECT_EQ(exchange("<K476?>"), "<K476,1,0,0,10,0,0>\r\n");
    });
}

TEST_F(AttributeFieldsTest, TextFieldValuesAreCheckedAndRefusalsStoreNothing) {
    struct Case {
        const char* command;
        uint8_t error;
        const char* stored;   // the attribute afterwards
    };
    const std::string tooLong = "<K561," + std::string(65, 'x') + ">";
    const std::string longest = "<K561," + std::string(64, 'y') + ">";
    const Case kCases[] = {
        {"<K561,ABC>", KERR_NONE, "ABC"},
        {tooLong.c_str(), KERR_RANGE, "ABC"},
        {longest.c_str(), KERR_NONE, nullptr},
        {"<K561,DEF>", KERR_NONE, "DEF"},
        {"<K561,REFUSED>", KERR_RANGE, "DEF"},     // the engine says no
        {"<K561h,414243>", KERR_NONE, "ABC"},
        {"<K561h,41G3>", KERR_SYNTAX, "ABC"},
        {"<K561h,414>", KERR_SYNTAX, "ABC"},
        {"<K561h,52454655534544>", KERR_RANGE, "ABC"},   // "REFUSED" in hex
    };
    run([&] {
        bootWithEngine();
        uint16_t row = GetKCommandIndex(561);
        ASSERT_NE(row, KCMD_NO_ROW);
        KCMD_APPLY saved = gKCommand[row].apply;
        gKCommand[row].apply = countApply;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.command);
            int before = gApplyRuns;
            std::string text(c.command + 2);   // after "<K"
            EXPECT_EQ(errorOf(text), c.error);
            if (c.stored) EXPECT_EQ(slot0("customFeatures.commandString"), c.stored);
            else EXPECT_EQ(slot0("customFeatures.commandString"), std::string(64, 'y'));
            EXPECT_EQ(gApplyRuns - before, c.error == KERR_NONE ? 1 : 0);
        }
        gKCommand[row].apply = saved;
        EXPECT_EQ(exchange("<K561,REFUSED>"), "");
        EXPECT_EQ(status(), "<?/01>\r\n");
    });
}

TEST_F(AttributeFieldsTest, TextEchoFollowsTheEchoMode) {
    run([&] {
        bootWithEngine();
        slot0("customFeatures.commandString") = std::string("A\x01Z");
        EXPECT_EQ(exchange("<K561?>"), "<K561,A^AZ>\r\n");
        EXPECT_EQ(exchange("<K561h?>"), "<K561h,41015A>\r\n");
    });
}

TEST_F(AttributeFieldsTest, DirectGetAndSetAddressAttributesByName) {
    run([&] {
        bootWithEngine();
        EXPECT_EQ(exchange("<get object=\"decoder.i2of5.length1\"/>"), "<get value=\"16\"/>\r\n");
        EXPECT_EQ(exchange("<set object=\"decoder.i2of5.length1\" value=\"8\"/>"), "");
        EXPECT_EQ(slot0("i2of5.length1"), "8");
        EXPECT_EQ(exchange("<get object=\"decoder.i2of5.length1\"/>"), "<get value=\"8\"/>\r\n");
        // an attribute the engine does not have is a syntax error
        EXPECT_EQ(exchange("<set object=\"decoder.nosuch.thing\" value=\"1\"/>"), "");
        EXPECT_EQ(status(), "<?/01>\r\n");
    });
}

TEST_F(AttributeFieldsTest, ModuleChoiceStaysOnTheCard) {
    run([&] {
        bootWithEngine();
        std::filesystem::create_directories(root_ / "sd0" / "Firmware" / "Modules");
        ioDefPathSet("/sd0:0");   // as the board's start-up sets it
        EXPECT_EQ(exchange("<set object=\"decoder\" value=\"vgrid9.out\"/>"), "");
        EXPECT_EQ(exchange("<get object=\"decoder\"/>"), "<get value=\"/Firmware/Modules/vgrid9.out\"/>\r\n");
        EXPECT_EQ(exchange("<set object=\"decoder\" value=\"../../etc/x.out\"/>"), "");
        EXPECT_EQ(status(), "<?/01>\r\n");
        EXPECT_EQ(exchange("<get object=\"decoder\"/>"), "<get value=\"/Firmware/Modules/vgrid9.out\"/>\r\n");
    });
}

TEST_F(AttributeFieldsTest, QueuedRepliesAreSentWholeInOrder) {
    run([&] {
        bootWithEngine();
        std::string big(300, 'r');
        WriteRequestData(big.data(), static_cast<uint32_t>(big.size()), kcmdtest::kPort);
        WriteRequestDataString("tail", kcmdtest::kPort);
        WriteRequestData("", 0, kcmdtest::kPort);   // nothing queued
        sent_.clear();
        runProcessTask();
        EXPECT_EQ(sent_, big + "\r\n" + "tail\r\n");   // each with its postamble
    });
}

TEST_F(AttributeFieldsTest, WithoutEngineSetsChangeNothingAndEchoesAreZero) {
    run([&] {
        DecodeInstallServices();
        boot();
        EXPECT_EQ(exchange("<K470?>"), "<K470,0,0,0,0,0,0,0>\r\n");
        EXPECT_EQ(ZQ_GetParameterValue("code39.length1"), 0);
    });
}

}  // namespace
