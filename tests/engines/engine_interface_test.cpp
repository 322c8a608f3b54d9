// The full engine's entries as the application calls them through zqInterface: the
// configuration slots and their XML, named attributes in every echo mode, the
// symbology bit field, merging and postal selection, optimizing and training with
// their enciphered blocks, the report elements, the timing report and the symbol
// record's flags and quality block.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "engine_test_support.h"
#include "vx_test.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"
#include "xml/xml_node.h"

using namespace enginetest;

namespace {

using EngineInterface = EngineTest;

// The built-in default configuration, as the parameter files carry it.
const char kDefaultConfig[] =
    "<vGridConfig version=\"1.0.0\">"
    "<code39 enabled=\"1\" checkDigit=\"0\" checkDigitOut=\"0\" characterGap=\"0\" fixedLength=\"0\" length1=\"10\" "
    "fullAscii=\"0\"/>"
    "<code128 enabled=\"1\" fixedLength=\"0\" length1=\"10\" modeEAN=\"0\" formatEAN=\"0\" enableEANRecSep=\"0\" "
    "EANRecSep=\",\" enableEANBracket=\"0\" enableEANPad=\"1\"/>"
    "<codabar enabled=\"0\" startStopMatch=\"1\" startStopOut=\"1\" characterGap=\"0\" fixedLength=\"0\" "
    "length1=\"10\" checkDigit=\"0\" checkDigitOut=\"0\"/>"
    "<code93 enabled=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<i2of5 enabled=\"1\" checkDigit=\"0\" checkDigitOut=\"0\" length1=\"16\" length2=\"6\" guardBar=\"0\" "
    "rangeMode=\"1\"/>"
    "<bc412 enabled=\"0\" checkDigitOut=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<databar14 enabled=\"0\"/><databarLimited enabled=\"0\"/>"
    "<databarExpanded enabled=\"0\" fixedLength=\"0\" length1=\"14\"/>"
    "<upc enabled=\"1\" modeEAN=\"1\" supplementalMode=\"0\" separatorStatus=\"0\" separator=\",\" "
    "supplementalType=\"0\" formatEasA=\"1\"/>"
    "<pharmaCode enabled=\"0\" polarity=\"1\" fixedLength=\"0\" length1=\"5\" minimumBars=\"4\" barWidthMode=\"0\" "
    "decodeReverse=\"0\" barThreshold=\"10\"/>"
    "<postal mode=\"0\" postnet=\"1\" planet=\"1\" intelligentMail=\"1\" austrailiaPost=\"0\" royalMail=\"0\" "
    "dutchPost=\"0\" japanPost=\"0\" upu=\"0\"/>"
    "<pdf417 enabled=\"0\" fixedLength=\"0\" length1=\"10\"/><micropdf enabled=\"0\" fixedLength=\"0\" length1=\"10\"/>"
    "<composite mode=\"0\" separatorStatus=\"0\" separator=\",\"/><datamatrix enabled=\"1\"/>"
    "<convolutionalDM ecc000=\"0\" ecc010=\"0\" ecc040=\"0\" ecc050=\"0\" ecc060=\"0\" ecc070=\"0\" ecc080=\"0\" "
    "ecc090=\"0\" ecc100=\"0\" ecc110=\"0\" ecc120=\"0\" ecc130=\"0\" ecc140=\"0\"/>"
    "<qr2005 model1=\"1\" model2=\"1\" micro=\"1\"/><aztec enabled=\"0\"/><dotCode enabled=\"0\" rotationMode=\"0\"/>"
    "<preProcessing skew=\"0\" lowResolution=\"0\" morphEnable=\"0\" morphType=\"0\" morphSize=\"3\" "
    "linearApertureStatus=\"0\" linearApertureSize=\"0\"/>"
    "<advanced1D security=\"0\" damaged=\"0\"/>"
    "<advancedReport symbolHistogram=\"0\"><linear analog=\"0\" digital=\"0\"/><rawData status=\"0\"/>"
    "</advancedReport></vGridConfig>";

TEST_F(EngineInterface, BuiltInConfigurationAndItsRoundTrip) {
    ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);   // fresh defaults
    std::string text = zqInterface.GetConfiguration(0);
    EXPECT_EQ(text.size(), 1885u);
    EXPECT_EQ(text, kDefaultConfig);
    EXPECT_EQ(std::string(zqInterface.GetConfiguration(1)), kDefaultConfig);

    // Changed attributes travel through the text into another slot, text values too.
    zqInterface.SetNamedAttribute(0, "i2of5.length1", "12");
    zqInterface.SetNamedAttribute(0, "upc.separator", "&<\"");
    zqInterface.SetNamedAttribute(0, "advancedReport.linear.digital", "1");
    std::string changed = zqInterface.GetConfiguration(0);
    EXPECT_EQ(zqInterface.SetConfiguration(2, changed.c_str()), 1);
    EXPECT_EQ(std::string(zqInterface.GetConfiguration(2)), changed);
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(2, "upc.separator", 0)), "&<\"");
    // The host's custom feature text joins the text once set, and leaves it at default.
    ASSERT_EQ(zqInterface.SetNamedAttribute(0, "customFeatures.commandString", "run<1>"), 1);
    std::string custom = zqInterface.GetConfiguration(0);
    EXPECT_NE(custom.find("<customFeatures commandString=\"run&lt;1&gt;\"/></vGridConfig>"), std::string::npos);
    EXPECT_EQ(zqInterface.SetConfiguration(1, custom.c_str()), 1);
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(1, "customFeatures.commandString", 0)), "run<1>");
    zqInterface.SetNamedAttribute(0, "customFeatures.commandString", " ");
    EXPECT_EQ(std::string(zqInterface.GetConfiguration(0)), changed);
    // ... and back to the defaults from the default text.
    EXPECT_EQ(zqInterface.SetConfiguration(0, kDefaultConfig), 1);
    EXPECT_EQ(std::string(zqInterface.GetConfiguration(0)), kDefaultConfig);
}

TEST_F(EngineInterface, SetConfigurationTakesTheFirstConfigurationElementOnly) {
    ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
    const char* text =
        "<optimizing><optLocate/></optimizing>\n"
        "<vGridConfig version=\"1.0.0\"><code93 enabled=\"1\" unknown=\"7\"/><nothing x=\"1\"/>"
        "<advancedReport><rawData status=\"1\"/></advancedReport></vGridConfig>\n"
        "<vGridConfig version=\"1.0.0\"><aztec enabled=\"1\"/></vGridConfig>";
    EXPECT_EQ(zqInterface.SetConfiguration(0, text), 1);
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "code93.enabled", 0)), "1");
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "rawData.status", 0)), "1");
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "aztec.enabled", 0)), "0");
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "code93.length1", 0)), "10");   // kept
    EXPECT_EQ(zqInterface.SetConfiguration(0, "no xml here"), 1);
    EXPECT_EQ(zqInterface.SetConfiguration(0, nullptr), 1);
}

TEST_F(EngineInterface, NamedAttributesInEveryMode) {
    ASSERT_EQ(zqInterface.SetNamedAttribute(0, "code128.EANRecSep", "\x1d|A"), 1);
    ASSERT_EQ(zqInterface.SetNamedAttribute(0, "i2of5.length2", "08"), 1);
    struct Case { const char* name; int mode; const char* text; };
    const Case kCases[] = {
        {"code128.EANRecSep", 0, "\x1d|A"}, {"code128.EANRecSep", 1, "\x1d|A"},
        {"code128.EANRecSep", 2, "1D7C41"}, {"code128.EANRecSep", 3, "^]|A"},
        {"i2of5.length2", 0, "8"},          {"i2of5.length2", 2, "8"},
        {"i2of5.length2", 3, "8"},          {"no.such", 0, ""},
        {"code128", 0, ""},                 {"linear.analog", 0, "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, c.name, c.mode)), c.text);
    }
    EXPECT_EQ(zqInterface.SetNamedAttribute(0, "no.such", "1"), 0);
    EXPECT_EQ(zqInterface.SetNamedAttribute(0, "code39", "1"), 0);
}

TEST_F(EngineInterface, SlotsAndTheCurrentSlot) {
    zqInterface.SetConfigurationIndex(1);
    zqInterface.SetNamedAttribute(7, "code93.length1", "21");   // above 2: the current slot
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(1, "code93.length1", 0)), "21");
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "code93.length1", 0)), "10");
    zqInterface.SetConfigurationIndex(5);                        // unchanged
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(3, "code93.length1", 0)), "21");
    zqInterface.SetConfigurationIndex(2);
    zqInterface.SetSymbologyField(9, ZQ_BIT_AZTEC);
    EXPECT_EQ(zqInterface.GetSymbologyField(2), ZQ_BIT_AZTEC);
}

TEST_F(EngineInterface, SymbologyField) {
    ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
    // Defaults: Data Matrix, QR, Code 128, Code 39, I 2 of 5, UPC, Micro QR, postal.
    EXPECT_EQ(zqInterface.GetSymbologyField(0), 0x5019Eu);
    zqInterface.SetSymbologyField(0, ZQ_BIT_ALL);
    EXPECT_EQ(zqInterface.GetSymbologyField(0), 0xFEFFEu);   // all but bit 0 and Pharmacode
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "convolutionalDM.ecc140", 0)), "1");
    zqInterface.SetSymbologyField(0, ZQ_BIT_CODE39 | ZQ_BIT_COMPOSITE | ZQ_BIT_ALL);
    EXPECT_EQ(zqInterface.GetSymbologyField(0), ZQ_BIT_CODE39 | ZQ_BIT_COMPOSITE);
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "datamatrix.enabled", 0)), "0");
    EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "postal.upu", 0)), "0");
    zqInterface.SetSymbologyField(0, 0);
    EXPECT_EQ(zqInterface.GetSymbologyField(0), 0u);
}

TEST_F(EngineInterface, MergeSwitchesOnAndWidensTheInterleavedRange) {
    struct Case { const char* l1; const char* l2; const char* range; const char* src2;
                  const char* want1; const char* want2; const char* wantRange; };
    const Case kCases[] = {
        {"16", "6", "0", "20", "20", "6", "1"},   // above: the larger bound moves
        {"16", "6", "0", "4", "16", "4", "1"},    // below: the smaller bound moves
        {"6", "16", "0", "4", "4", "16", "1"},
        {"16", "6", "0", "10", "16", "6", "1"},   // inside: only the range mode
        {"16", "6", "0", "6", "16", "6", "0"},    // equal to a bound: nothing
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.l1) + "/" + c.l2 + " + " + c.src2);
        ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
        zqInterface.SetSymbologyField(0, ZQ_BIT_CODE39);
        zqInterface.SetSymbologyField(1, ZQ_BIT_I2OF5 | ZQ_BIT_AZTEC);
        zqInterface.SetNamedAttribute(0, "i2of5.length1", c.l1);
        zqInterface.SetNamedAttribute(0, "i2of5.length2", c.l2);
        zqInterface.SetNamedAttribute(0, "i2of5.rangeMode", c.range);
        zqInterface.SetNamedAttribute(1, "i2of5.length2", c.src2);
        zqInterface.MergeSymbologyConfiguration(0, 1);
        EXPECT_EQ(zqInterface.GetSymbologyField(0), ZQ_BIT_CODE39 | ZQ_BIT_I2OF5 | ZQ_BIT_AZTEC);
        EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "i2of5.length1", 0)), c.want1);
        EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "i2of5.length2", 0)), c.want2);
        EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "i2of5.rangeMode", 0)), c.wantRange);
    }
}

TEST_F(EngineInterface, PostalSelection) {
    const char* names[] = {"postnet", "planet", "intelligentMail", "austrailiaPost", "royalMail", "dutchPost",
                           "japanPost", "upu"};
    struct Case { uint32_t type; bool pn, pl, im; const char* want; };
    const Case kCases[] = {
        {1, true, false, true, "10100000"}, {1, false, true, false, "01000000"}, {2, true, true, true, "00010000"},
        {3, true, true, true, "00000010"},  {4, true, true, true, "00001000"},   {5, true, true, true, "00000100"},
        {6, true, true, true, "00000001"},  {0, true, true, true, "00000000"},   {9, true, true, true, "00000000"},
    };
    zqInterface.SetNamedAttribute(0, "postal.mode", "2");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        zqInterface.SetPostal(0, c.type, c.pn, c.pl, c.im);
        std::string got;
        for (const char* n : names) got += zqInterface.GetNamedAttribute(0, (std::string("postal.") + n).c_str(), 0);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::string(zqInterface.GetNamedAttribute(0, "postal.mode", 0)), "2");
    }
}

TEST_F(EngineInterface, OptimizingAndTrainingKeepTheirSymbol) {
    Image img(1280, 960);
    Draw(img, ZintModules("71", "optimize me"), 5, 640, 480, 0);
    EXPECT_FALSE(zqInterface.IsOptimized());
    // Switch on but no pass running (state 0): nothing is kept.
    zqInterface.SetOptimizingStatus(true);
    Decode(img);
    EXPECT_FALSE(zqInterface.IsOptimized());

    gReadCycleParam.bOptimizingState = 3;
    gReadCycleParam.bTrainingState = 3;   // training switch still off
    Decode(img);
    EXPECT_TRUE(zqInterface.IsOptimized());
    EXPECT_FALSE(zqInterface.IsTrained());
    EXPECT_EQ(gReadCycleParam.bOptimizingState, 1);
    EXPECT_EQ(gRamPara.optimizingState, 1);
    EXPECT_EQ(gReadCycleParam.bTrainingState, 3);
    zqInterface.SetTrainingStatus(true);
    Decode(img);
    EXPECT_TRUE(zqInterface.IsTrained());
    EXPECT_EQ(gRamPara.trainingState, 1);

    std::string opt = zqInterface.GetOptimization(0), train = zqInterface.GetTraining(0);
    EXPECT_EQ(opt.rfind("<optimizing><optLocate", 0), 0u) << opt;
    EXPECT_NE(opt.find("<optimizeCellScore"), std::string::npos);
    EXPECT_EQ(train.rfind("<training><trainLocate", 0), 0u) << train;
    EXPECT_NE(train.find("<trainLinear"), std::string::npos);
    // The combined parameter text gives them back to a fresh engine.
    std::string combined = std::string(zqInterface.GetConfiguration(0)) + "\n" + opt + "\n" + train;
    ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
    EXPECT_FALSE(zqInterface.IsOptimized());
    EXPECT_EQ(zqInterface.SetOptimization(0, combined.c_str()), 1);
    EXPECT_EQ(zqInterface.SetTraining(0, combined.c_str()), 1);
    EXPECT_TRUE(zqInterface.IsOptimized());
    EXPECT_TRUE(zqInterface.IsTrained());
    EXPECT_EQ(std::string(zqInterface.GetOptimization(0)), opt);
    EXPECT_EQ(std::string(zqInterface.GetTraining(0)), train);
    // A text without the root element changes nothing; a damaged block is refused.
    EXPECT_EQ(zqInterface.SetOptimization(0, kDefaultConfig), 0);
    EXPECT_EQ(zqInterface.SetTraining(0, "<training><trainData>QUJD</trainData></training>"), 0);
    EXPECT_TRUE(zqInterface.IsOptimized());
    EXPECT_TRUE(zqInterface.IsTrained());
    // An empty block clears the symbol.
    EXPECT_EQ(zqInterface.SetTraining(0, "<training><trainLocate/><trainLinear/><trainData/></training>"), 1);
    EXPECT_FALSE(zqInterface.IsTrained());
}

int gLockDepth, gTakes, gPostsInsideLock;
void TestTake() { ++gLockDepth; ++gTakes; }
void TestGive() { --gLockDepth; }

TEST_F(EngineInterface, ReportElementsUnderTheLockAndPostDecodeOutsideIt) {
    zqInterface.Reset(&TestTake, &TestGive);
    ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
    zqInterface.SetSymbologyField(0, ZQ_BIT_ALL);
    gLockDepth = gTakes = gPostsInsideLock = 0;
    gOnPostDecode = [] { gPostsInsideLock += gLockDepth != 0; };
    ResetApplication(2);
    gOnPostDecode = [] { gPostsInsideLock += gLockDepth != 0; };
    Image img(1280, 960);
    const char* tricky = "A<&>\"'B";
    Draw(img, ZintModules("20", tricky), 2.5, 400, 300, 0);
    Draw(img, ZintModules("71", "second"), 5, 900, 700, 0);
    Decode(img);
    ASSERT_EQ(Captured().size(), 2u);
    EXPECT_EQ(gTakes, 2);
    EXPECT_EQ(gLockDepth, 0);
    EXPECT_EQ(gPostsInsideLock, 0);

    std::string doc = "<r>" + gZQReport + "</r>";
    XMLNode root = XMLNode::parseString(doc.c_str(), "r");
    ASSERT_FALSE(root.isEmpty()) << gZQReport;
    ASSERT_EQ(root.nChildNode("decode"), 2);
    for (int i = 0; i < 2; ++i) {
        XMLNode d = root.getChildNode("decode", i);
        const Seen& s = Captured()[i];
        EXPECT_EQ(std::string(d.getAttribute("data")), s.data);
        EXPECT_EQ(std::stoul(d.getAttribute("dId")), s.rec.decodeSeq);
        XMLNode id = d.getChildNode("symbolId");
        EXPECT_EQ(std::string(id.getAttribute("id")), std::string(1, static_cast<char>(s.rec.aimId)));
        XMLNode box = d.getChildNode("boundingBox");
        EXPECT_EQ(std::stoi(box.getAttribute("x0")), s.rec.corner[0].x);
        EXPECT_EQ(std::stoi(box.getAttribute("y2")), s.rec.corner[2].y);
        for (const char* child : {"signal", "bits", "length", "encodation", "histogram"})
            EXPECT_FALSE(d.getChildNode(child).isEmpty()) << child;
    }
    EXPECT_EQ(std::string(root.getChildNode("decode", 0).getAttribute("type")), "Code128");
    EXPECT_FALSE(root.getChildNode("decode", 0).getChildNode("Code128").isEmpty());
    EXPECT_FALSE(root.getChildNode("decode", 1).getChildNode("Datamatrix").isEmpty());
    std::vector<std::string> data = Data();
    EXPECT_NE(std::find(data.begin(), data.end(), tricky), data.end());
}

// With the kernel running, as on "t_ip": the engine releases the CPU around its
// decoders and times the pass with the application's clock.
class EngineOnTask : public vxtest::KernelTest {
protected:
    void SetUp() override {
        vxtest::KernelTest::SetUp();
        ResetApplication();
        zqInterface.Reset(nullptr, nullptr);
        ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
    }
    void TearDown() override {
        zqInterface.Reset(nullptr, nullptr);
        vxtest::KernelTest::TearDown();
    }
};

TEST_F(EngineOnTask, TimingReport) {
    runTask(67, [&] {
        Image img(752, 480);
        Draw(img, ZintModules("20", "TIMED"), 2, 376, 240, 0);
        EngineTest::Decode(img);
        std::string t = zqInterface.GetTimingReport();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, std::regex("<zqTime hertz=\"1000000\" total=\"(\\d+)\" preProcess=\"\\d+\" "
                                                      "search=\"\\d+\" localize1D=\"(\\d+)\" localize2D=\"\\d+\"/>")))
            << t;
        EXPECT_GT(std::stoul(m[1]), 0u);
        EXPECT_GE(std::stoul(m[1]), std::stoul(m[2]));
        ASSERT_EQ(Captured().size(), 1u);
        EXPECT_GT(glastDecodeTime, 0u);
        EXPECT_LE(glastDecodeTime, std::stoul(m[1]));
    });
}

TEST_F(EngineInterface, DataMatrixConfigurationSymbolFlag) {
    struct Case { const char* type; const char* extra; uint8_t preset; uint8_t want; };
    const Case kCases[] = {
        {"71", "--init", 0, 1},   // reader initialisation symbol
        {"71", "", 1, 0},         // Data Matrix: always its decoder's answer
        {"20", "", 1, 1},         // other symbologies keep what the pass preset
        {"20", "", 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + c.extra);
        ResetApplication();
        Label.bConfigSymbol = c.preset;
        Image img(1280, 960);
        Draw(img, ZintModules(c.type, "CFG-SYMBOL", c.extra), 4, 640, 480, 0);
        Decode(img);
        ASSERT_EQ(Captured().size(), 1u);
        EXPECT_EQ(Captured()[0].rec.bConfigSymbol, c.want);
    }
}

TEST_F(EngineInterface, QualityBlockWhenGradingIsAsked) {
    Modules m = ZintModules("71", "graded matrix", "--square");
    // Dark on light, and light on a dark ground (whose quiet zone is dark), each without
    // and with grading.
    for (int k = 0; k < 4; ++k) {
        bool reverse = k >= 2;
        int grading = k % 2;
        SCOPED_TRACE(std::to_string(grading) + (reverse ? " reverse" : ""));
        Image img(1280, 960, reverse ? 40 : 235);
        Draw(img, m, 8, 640, 480, 0, 6, reverse ? 220 : 40, reverse ? 40 : 220);
        ResetApplication();
        gRamPara.gradingNeeded = static_cast<uint8_t>(grading);
        Decode(img);
        ASSERT_EQ(Captured().size(), 1u);
        const stSymbolQuality& q = Captured()[0].rec.st_quality;
        EXPECT_NEAR(q.contrast, (220 - 40) * 100 / 255, 3);
        if (!grading) {
            EXPECT_EQ(q.columns, 0);
            EXPECT_EQ(q.pixelsPerElement, 0);
            continue;
        }
        EXPECT_EQ(q.columns, m.width);
        EXPECT_EQ(q.rows, static_cast<int>(m.rows.size()));
        EXPECT_NEAR(q.pixelsPerElement, 80, 4);
        EXPECT_EQ(q.eccLevel, 200);
        EXPECT_EQ(q.quietZone, 1);
        EXPECT_LE(q.axialNonUniformity, 3);
    }
}

TEST_F(EngineInterface, DataCutAtTheLabelBuffer) {
    std::string digits;
    for (int i = 0; i < 4000; ++i) digits += static_cast<char>('0' + (i * 7) % 10);
    Image img(1280, 960);
    Draw(img, WriterModules("QRCode", digits), 3, 640, 480, 0);
    Decode(img);
    ASSERT_EQ(Captured().size(), 1u);
    EXPECT_EQ(Captured()[0].rec.length, 3000u);
    EXPECT_EQ(Captured()[0].data, digits.substr(0, 3000));
    EXPECT_NE(gZQReport.find("data=\"" + digits.substr(0, 3000) + "\""), std::string::npos);
}

TEST_F(EngineInterface, PartNumberDumpAndRefusedInitialisation) {
    std::string part = zqInterface.GetPartNumber();
    EXPECT_FALSE(part.empty());
    EXPECT_NE(std::string(zqInterface.DumpState()).find(part), std::string::npos);
    EXPECT_EQ(InitDecoderInterface(nullptr), -1);
}

}  // namespace
