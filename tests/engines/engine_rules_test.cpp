// The engine's own rules on what zxing-cpp reads: symbologies switched off, length
// ranges, check digits, start/stop characters and add-ons, as the configuration
// attributes set them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

using EngineRules = EngineTest;

struct RuleCase {
    const char* name;
    const char* zintType;
    const char* encode;
    const char* extra;
    std::vector<std::pair<const char*, const char*>> attributes;   // slot 0
    std::vector<std::string> reported;                             // data, none when empty
};

const RuleCase kRules[] = {
    // Interleaved 2 of 5, 8 digits (zint adds no check digit to this type).
    {"i2of5 in the default range 6..16", "3", "12345678", "", {}, {"12345678"}},
    {"i2of5 below a range 10..12", "3", "12345678", "", {{"i2of5.length1", "12"}, {"i2of5.length2", "10"}}, {}},
    {"i2of5 range given high first", "3", "12345678", "", {{"i2of5.length1", "4"}, {"i2of5.length2", "8"}},
     {"12345678"}},
    {"i2of5 two fixed lengths, one matches", "3", "12345678", "",
     {{"i2of5.rangeMode", "0"}, {"i2of5.length1", "8"}, {"i2of5.length2", "14"}}, {"12345678"}},
    {"i2of5 two fixed lengths between", "3", "12345678", "",
     {{"i2of5.rangeMode", "0"}, {"i2of5.length1", "6"}, {"i2of5.length2", "10"}}, {}},
    // 1234567 with its mod-10 check digit 0, then a wrong one.
    {"i2of5 check digit kept out", "3", "12345670", "", {{"i2of5.checkDigit", "1"}}, {"1234567"}},
    {"i2of5 check digit output", "3", "12345670", "", {{"i2of5.checkDigit", "1"}, {"i2of5.checkDigitOut", "1"}},
     {"12345670"}},
    {"i2of5 wrong check digit", "3", "12345678", "", {{"i2of5.checkDigit", "1"}}, {}},
    {"code 128 fixed length matches", "20", "LEN-7AB", "", {{"code128.fixedLength", "1"}, {"code128.length1", "7"}},
     {"LEN-7AB"}},
    {"code 128 fixed length differs", "20", "LEN-7AB", "", {{"code128.fixedLength", "1"}, {"code128.length1", "8"}},
     {}},
    {"code 128 switched off", "20", "OFF-128", "", {{"code128.enabled", "0"}}, {}},
    // Code 39 with its mod-43 check character ("CODE39" + "W").
    {"code 39 check character kept out", "8", "CODE39W", "", {{"code39.checkDigit", "1"}}, {"CODE39"}},
    {"code 39 wrong check character", "8", "CODE39X", "", {{"code39.checkDigit", "1"}}, {}},
    {"codabar start and stop kept out", "18", "A40156A", "", {{"codabar.startStopOut", "0"}}, {"40156"}},
    {"codabar start and stop must match", "18", "A40156B", "", {}, {}},
    {"codabar unmatched start and stop allowed", "18", "A40156B", "", {{"codabar.startStopMatch", "0"}},
     {"A40156B"}},
    {"upc add-on ignored", "34", "01234567890+12", "--addongap=9", {}, {"012345678905"}},
    {"upc add-on read", "34", "01234567890+12", "--addongap=9", {{"upc.supplementalMode", "1"}}, {"01234567890512"}},
    {"upc add-on with separator", "34", "01234567890+12", "--addongap=9",
     {{"upc.supplementalMode", "1"}, {"upc.separatorStatus", "1"}, {"upc.separator", "-"}}, {"012345678905-12"}},
    {"upc add-on required and missing", "34", "01234567890", "", {{"upc.supplementalMode", "2"}}, {}},
    {"upc two-digit add-on, five-digit ones only", "34", "01234567890+12", "--addongap=9",
     {{"upc.supplementalMode", "1"}, {"upc.supplementalType", "2"}}, {"012345678905"}},
    {"upc five-digit add-on, five-digit ones only", "34", "01234567890+12345", "--addongap=9",
     {{"upc.supplementalMode", "1"}, {"upc.supplementalType", "2"}}, {"01234567890512345"}},
    {"upc two-digit add-on required, five-digit ones only", "34", "01234567890+12", "--addongap=9",
     {{"upc.supplementalMode", "2"}, {"upc.supplementalType", "2"}}, {}},
    {"code 128 plain where GS1-128 is required", "20", "PLAIN", "", {{"code128.modeEAN", "2"}}, {}},
    {"gs1-128 where GS1-128 is required", "16", "[01]98898765432106", "", {{"code128.modeEAN", "2"}},
     {"0198898765432106"}},
    {"ean-13 without the EAN mode", "13", "590123412345", "", {{"upc.modeEAN", "0"}}, {}},
    {"upc-a without the EAN mode", "34", "01234567890", "", {{"upc.modeEAN", "0"}}, {"012345678905"}},
    {"data matrix switched off", "71", "no matrix", "", {{"datamatrix.enabled", "0"}}, {}},
    {"qr code switched off", "58", "no qr", "", {{"qr2005.model2", "0"}}, {}},
};

TEST_F(EngineRules, AttributesDecideWhatIsReported) {
    for (const RuleCase& c : kRules) {
        SCOPED_TRACE(c.name);
        ResetApplication();
        ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
        zqInterface.SetSymbologyField(0, ZQ_BIT_ALL);
        for (const auto& [name, value] : c.attributes) ASSERT_EQ(zqInterface.SetNamedAttribute(0, name, value), 1) << name;
        Image img(1280, 960);
        Draw(img, ZintModules(c.zintType, c.encode, c.extra), 3, 640, 480, 0);
        Decode(img);
        EXPECT_EQ(Data(), c.reported);
    }
}

TEST_F(EngineRules, SymbologyFieldLimitsTheSearch) {
    Image img(1280, 960);
    Draw(img, ZintModules("20", "FIELD-128"), 2.5, 320, 480, 0);
    Draw(img, ZintModules("71", "field matrix"), 5, 960, 480, 0);
    struct Case { uint32_t bits; std::vector<std::string> reported; };
    const Case kCases[] = {
        {ZQ_BIT_DATAMATRIX, {"field matrix"}},
        {ZQ_BIT_CODE128, {"FIELD-128"}},
        {ZQ_BIT_QR | ZQ_BIT_CODE39, {}},
        {0, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bits);
        ResetApplication(2);
        zqInterface.SetSymbologyField(0, c.bits);
        Decode(img);
        EXPECT_EQ(Data(), c.reported);
    }
}

TEST_F(EngineRules, SymbologiesWithoutADecoderAreNotFound) {
    // Known to the configuration, read by no decoder of this engine. A Data Matrix beside
    // each shows that the engine did search the image: it alone is reported.
    struct Case { const char* name; const char* type; const char* data; };
    const Case kCases[] = {
        {"postnet", "40", "12345"}, {"pharmacode", "51", "1234"}, {"bc412", "146", "AQ45670"},
        {"micropdf", "84", "micro pdf"}, {"databar limited", "30", "0121234567890"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ResetApplication();
        zqInterface.SetSymbologyField(0, 0xFFFFFFFEu);
        zqInterface.SetPostal(0, 1, true, true, true);
        Image img(1280, 960);
        Modules m = ZintModules(c.type, c.data);
        ASSERT_GT(m.width, 0);
        Draw(img, m, 3, 480, 480, 0);
        Draw(img, ZintModules("71", "beside it"), 5, 1120, 480, 0);
        Decode(img);
        EXPECT_EQ(Data(), std::vector<std::string>{"beside it"});
    }
}

}  // namespace
