// Every symbology the full engine decodes, drawn by an outside encoder into a reader-
// sized image and read through the engine's interface table: the symbology number,
// the AIM identifier and the data the reader gets, at several places and angles, one
// or several symbols per image.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

using namespace enginetest;

namespace {

using EngineDecode = EngineTest;

// One row of the test table. A row names its encoder by filling either zintType or writerFormat
// and leaving the other null, and ModulesOf chooses on that. The last three fields are what the
// engine has to report, so they can differ from the encoded text.
struct SymbologyCase {
    const char* name;
    const char* zintType;        // nullptr: zxing-cpp's writer
    const char* writerFormat;
    const char* encode;
    const char* extra;
    // Empty leaves the encoder's rows as they come. When filled, it is handed to WithRowHeights;
    // the stacked DataBar row gives 5, 1 and 7 for its three rows.
    std::vector<int> rowHeights; // stacked symbols
    double scale;
    uint8_t symbology;
    const char* aim;             // letter and modifier
    const char* data;
};

// Where the encoder adds a check digit, encode and data differ: 590123412345 is drawn and
// 5901234123457 is expected. The expanded DataBar row loses its brackets the same way. EAN-8 uses
// the EAN-13 encoder type, with seven digits instead of twelve, and is told apart only by its
// modifier, E4 against E0, because the EAN and UPC rows share symbology number 5.
const SymbologyCase kSymbologies[] = {
    {"Code 128", "20", nullptr, "ABC-123", "", {}, 3, 3, "C0", "ABC-123"},
    {"Code 39", "8", nullptr, "CODE39", "", {}, 3, 2, "A0", "CODE39"},
    {"Codabar", "18", nullptr, "A40156A", "", {}, 3, 4, "F0", "A40156A"},
    {"Code 93", "25", nullptr, "CODE93", "", {}, 3, 8, "G0", "CODE93"},
    {"Interleaved 2 of 5", "3", nullptr, "12345678", "", {}, 3, 1, "I0", "12345678"},
    {"EAN-13", "13", nullptr, "590123412345", "", {}, 3, 5, "E0", "5901234123457"},
    {"EAN-8", "13", nullptr, "1234567", "", {}, 3, 5, "E4", "12345670"},
    {"UPC-A", "34", nullptr, "01234567890", "", {}, 3, 5, "E0", "012345678905"},
    {"UPC-E", "37", nullptr, "0123456", "", {}, 3, 5, "E0", "01234565"},
    {"PDF417", "55", nullptr, "PDF417 engine", "", {}, 3, 6, "L2", "PDF417 engine"},
    {"GS1 DataBar", "29", nullptr, "0101234567890", "", {}, 3, 10, "e0", "01012345678904"},
    {"GS1 DataBar stacked", "79", nullptr, "0101234567890", "", {5, 1, 7}, 4, 10, "e0", "01012345678904"},
    {"GS1 DataBar expanded", "31", nullptr, "[01]98898765432106[3202]012345[15]991231", "", {}, 3, 10, "e0",
     "0198898765432106320201234515991231"},
    {"Data Matrix", "71", nullptr, "Hello matrix", "", {}, 6, 14, "d1", "Hello matrix"},
    {"QR Code", nullptr, "QRCode", "Hello QR reader", "", {}, 5, 15, "Q1", "Hello QR reader"},
    {"Micro QR Code", "97", nullptr, "12345", "", {}, 6, 16, "Q1", "12345"},
    {"Aztec", nullptr, "Aztec", "Aztec 42", "", {}, 5, 17, "z0", "Aztec 42"},
};

// A null zintType selects the writer, which takes no extra options, so extra has an effect only in
// zint rows. The row heights are applied last, to the finished modules of either encoder.
Modules ModulesOf(const SymbologyCase& c) {
    Modules m = c.zintType ? ZintModules(c.zintType, c.encode, c.extra) : WriterModules(c.writerFormat, c.encode);
    if (!c.rowHeights.empty()) m = WithRowHeights(m, c.rowHeights);
    return m;
}

TEST_F(EngineDecode, EverySymbologyWithItsNumberAimIdentifierAndData) {
    for (const SymbologyCase& c : kSymbologies) {
        SCOPED_TRACE(c.name);
        ResetApplication();
        Modules m = ModulesOf(c);
        // Stops here when the encoder produced nothing, so that an encoder failure is not mistaken
        // for an engine that cannot read the symbol.
        ASSERT_GT(m.width, 0);
        Image img(1280, 960);
        Draw(img, m, c.scale, 640, 480, 0);
        Decode(img);
        // Exactly one, so a symbol reported twice fails as well. It is an ASSERT because the next
        // line indexes the first element.
        ASSERT_EQ(Captured().size(), 1u);
        const Seen& s = Captured()[0];
        EXPECT_EQ(s.rec.symbology, c.symbology);
        EXPECT_EQ(std::string({static_cast<char>(s.rec.aimId), static_cast<char>(s.rec.aimModifier)}), c.aim);
        EXPECT_EQ(s.data, c.data);
        // Compares addresses, not text: the record has to refer to the shared label buffer itself,
        // and an equal copy elsewhere would fail.
        EXPECT_EQ(s.rec.pData, gbPreQualLabelBuffer);
    }
}

struct PlaceCase {
    const char* name;
    double x, y, angle;
};

// Corners and centre of the large sensor's image, upright and turned.
const PlaceCase kPlaces[] = {
    {"top left", 220, 110, 0},      {"top right", 1060, 110, 0},    {"bottom left", 220, 850, 0},
    {"bottom right", 1060, 850, 0}, {"centre", 640, 480, 0},        {"centre 90", 640, 480, 90},
    {"centre 45", 640, 480, 45},    {"top left 45", 200, 200, 45},  {"bottom right 90", 1170, 780, 90},
    {"bottom right 135", 1080, 760, 135},
};

TEST_F(EngineDecode, SymbolsAnywhereInTheWindowAndAtAnyAngle) {
    const Modules kinds[] = {ZintModules("20", "PLACE-128"), ZintModules("71", "Placed DM"),
                             WriterModules("QRCode", "Placed QR")};
    // Runs parallel to kinds and data, all indexed by k; a new kind needs an entry in each of the
    // three and a higher loop limit.
    const uint8_t numbers[] = {3, 14, 15};
    const char* data[] = {"PLACE-128", "Placed DM", "Placed QR"};
    for (int k = 0; k < 3; ++k)
        for (const PlaceCase& p : kPlaces) {
            SCOPED_TRACE(std::string(data[k]) + " " + p.name);
            ResetApplication();
            Image img(1280, 960);
            Draw(img, kinds[k], k == 0 ? 2.5 : 5, p.x, p.y, p.angle);
            Decode(img);
            ASSERT_EQ(Captured().size(), 1u);
            const Seen& s = Captured()[0];
            EXPECT_EQ(s.rec.symbology, numbers[k]);
            EXPECT_EQ(s.data, data[k]);
            double cx = 0, cy = 0;
            // The mean of the four corners is the symbol's centre whichever corner the engine
            // lists first. Dividing by 4.0 keeps the fractions that integer division would drop.
            for (const stPoint& c : s.rec.corner) { cx += c.x / 4.0; cy += c.y / 4.0; }
            EXPECT_NEAR(cx, p.x, 40);
            EXPECT_NEAR(cy, p.y, 40);
            // The angle is the reading direction's; any multiple of 90 for the square
            // matrix symbols, which zxing reports from their own orientation.
            int diff = ((s.rec.symbolAngle - static_cast<int>(p.angle)) % 90 + 90) % 90;
            // The difference is folded into 0 to 89, so a small negative error shows up near 90,
            // which is why both ends are accepted. A reported 43 for a drawn 45 gives -2, then 88,
            // and passes; 358 for a drawn 0 also gives 88.
            EXPECT_TRUE(diff <= 4 || diff >= 86) << s.rec.symbolAngle;
        }
}

TEST_F(EngineDecode, SeveralSymbolsInOneImage) {
    struct Item { Modules m; double scale, x, y, angle; const char* data; };
    const std::vector<Item> five = {
        {ZintModules("20", "FIRST-1"), 2.5, 220, 160, 0, "FIRST-1"},
        {ZintModules("71", "second dm"), 5, 1050, 170, 30, "second dm"},
        {WriterModules("QRCode", "third qr"), 5, 640, 480, 0, "third qr"},
        {ZintModules("3", "12345670"), 3, 260, 780, 90, "12345670"},
        {ZintModules("8", "FIFTH39"), 2.5, 1000, 780, 45, "FIFTH39"},
    };
    // The first pass draws only the first two items, the second draws all five. The same count
    // goes to ResetApplication as the number of labels, so the engine is asked for exactly as many
    // symbols as the image holds.
    for (size_t count : {2u, 5u}) {
        SCOPED_TRACE(count);
        ResetApplication(static_cast<uint16_t>(count));
        Image img(1280, 960);
        std::vector<std::string> want;
        for (size_t i = 0; i < count; ++i) {
            Draw(img, five[i].m, five[i].scale, five[i].x, five[i].y, five[i].angle);
            want.push_back(five[i].data);
        }
        Decode(img);
        std::vector<std::string> got;
        for (const Seen& s : Captured()) got.push_back(s.data);
        // Both lists are sorted because the order in which the engine finds the symbols is not
        // part of what is tested; the comparison still catches a lost, doubled or misread symbol.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // Each symbol has its own decode number.
        for (size_t i = 1; i < Captured().size(); ++i)
            EXPECT_EQ(Captured()[i].rec.decodeSeq, Captured()[i - 1].rec.decodeSeq + 1);
    }
}

TEST_F(EngineDecode, StopsAtTheNumberOfLabelsOnceTheGoodReadIsLatched) {
    Image img(1280, 960);
    const double xs[] = {200, 640, 1080};
    const char* data[] = {"ONE-A", "TWO-B", "THREE-C"};
    for (int i = 0; i < 3; ++i) Draw(img, ZintModules("20", data[i]), 2.5, xs[i], 480, 0);
    struct Case { uint16_t labels; bool latch; size_t reported; };
    // With three symbols in the image, two labels and the latch give two reports, while the same
    // two labels without the latch give all three: the number alone does not stop the pass. With
    // five labels the latch condition is not reached, so all three are reported again.
    const Case kCases[] = {{2, true, 2}, {2, false, 3}, {1, true, 1}, {5, true, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.labels) + (c.latch ? " latched" : " open"));
        ResetApplication(c.labels);
        // The hook below has an empty capture list and can only reach variables of static storage.
        // The value is assigned on its own line because a static's initialiser would run for the
        // first case only.
        static bool latch;
        latch = c.latch;
        // The reader latches its good read as soon as it has "Number of Labels" symbols.
        gOnPostDecode = [] {
            if (latch && Captured().size() >= gRamPara.numberOfLabels) gReadCycleInfo.bGoodRead = 1;
        };
        Decode(img);
        EXPECT_EQ(Captured().size(), c.reported);
    }
    // The calibration's discrimination pass looks at every symbol, for one pass only.
    ResetApplication(1);
    // This hook latches at the very first symbol, which with one label would normally end the pass
    // there. Three reports therefore show that the discrimination request overrides the latch.
    gOnPostDecode = [] { gReadCycleInfo.bGoodRead = 1; };
    zqInterface.SetDiscriminate();
    Decode(img);
    EXPECT_EQ(Captured().size(), 3u);
    // Empties the list so that the next count belongs to the second pass alone. Hook and label
    // count stay as they were, so the drop from three to one can only come from the request having
    // expired.
    Captured().clear();
    Decode(img);
    EXPECT_EQ(Captured().size(), 1u);
}

// Works on its by-value copy and reverses each row, which flips the symbol left to right and
// leaves the caller's modules unchanged.
Modules Mirrored(Modules m) {
    for (auto& row : m.rows) std::reverse(row.begin(), row.end());
    return m;
}

TEST_F(EngineDecode, ReverseVideoAndMirroredSymbols) {
    // Only the first letter of family is looked at: C marks the linear symbol, which is drawn at
    // scale 3 instead of 5 and is expected to carry mirrored="0".
    struct Case { const char* name; Modules m; bool reverse; const char* data; const char* family; };
    const Case kCases[] = {
        {"light data matrix on dark", ZintModules("71", "reverse dm"), true, "reverse dm", "Datamatrix"},
        {"light qr on dark", WriterModules("QRCode", "reverse qr"), true, "reverse qr", "QR"},
        {"light code 128 on dark", ZintModules("20", "REV-128"), true, "REV-128", "Code128"},
        {"mirrored data matrix", Mirrored(ZintModules("71", "mirror dm")), false, "mirror dm", "Datamatrix"},
        {"mirrored qr", Mirrored(WriterModules("QRCode", "mirror qr")), false, "mirror qr", "QR"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ResetApplication();
        uint8_t ground = c.reverse ? 30 : 235, ink = c.reverse ? 235 : 30;
        Image img(1280, 960, ground);
        Draw(img, c.m, c.family[0] == 'C' ? 3 : 5, 500, 400, 0, 6, ink, ground);
        Decode(img);
        ASSERT_EQ(Captured().size(), 1u);
        EXPECT_EQ(Captured()[0].data, c.data);
        // Searches for the flag with its exact value, so a report without the attribute fails just
        // like one with the wrong digit.
        EXPECT_NE(gZQReport.find(std::string("reverseVideo=\"") + (c.reverse ? "1" : "0") + "\""), std::string::npos)
            << gZQReport;
        bool mirrored = !c.reverse && c.family[0] != 'C';
        EXPECT_NE(gZQReport.find(std::string("mirrored=\"") + (mirrored ? "1" : "0") + "\""), std::string::npos);
    }
}

TEST_F(EngineDecode, LowContrastSymbols) {
    // Grey on grey, 40 to 90 levels apart, away from the image's middle line.
    for (int dark : {80, 110, 130})
        for (const char* type : {"71", "20"}) {
            SCOPED_TRACE(std::string(type) + " dark " + std::to_string(dark));
            ResetApplication();
            Image img(1280, 960, 170);
            Draw(img, ZintModules(type, "LOW-SC"), type[0] == '7' ? 5 : 3, 400, 650, 0, 6, static_cast<uint8_t>(dark), 170);
            Decode(img);
            ASSERT_EQ(Data(), std::vector<std::string>{"LOW-SC"});
            // The expected contrast is the grey difference as a percentage of 255 in integer
            // arithmetic: dark 80 on 170 gives 9000 / 255 = 35, dark 110 gives 23 and dark 130
            // gives 15. Each may be off by 4.
            EXPECT_NEAR(Captured()[0].rec.st_quality.contrast, (170 - dark) * 100 / 255, 4);
        }
}

TEST_F(EngineDecode, WindowOfTheImageOnly) {
    // A database entry's region of interest: only the symbol inside the window is
    // read, and its corners come back in the image's pixels.
    Image img(1280, 960);
    Draw(img, ZintModules("71", "inside"), 5, 700, 500, 0);
    Draw(img, ZintModules("71", "outside"), 5, 150, 150, 0);
    glastDecodeTime = 0;
    zqInterface.ProcessStart(nullptr);
    // Top 300 and left 400 with 600 by 400 pixels cover x 400 to 999 and y 300 to 699. The inner
    // symbol's centre is (300, 200) within the window, so corners without the window's offset
    // would miss the expected (700, 500).
    zqInterface.DecodeImage(img.pixels.data(), img.width, 300, 400, 600, 400);
    zqInterface.ProcessEnd();
    ASSERT_EQ(Data(), std::vector<std::string>{"inside"});
    double cx = 0, cy = 0;
    for (const stPoint& c : Captured()[0].rec.corner) { cx += c.x / 4.0; cy += c.y / 4.0; }
    EXPECT_NEAR(cx, 700, 6);
    EXPECT_NEAR(cy, 500, 6);
}

TEST_F(EngineDecode, ExitCheckAbandonsThePass) {
    static int exitNow;
    exitNow = 1;
    // The unary plus turns the lambda into a plain function pointer, which the cast to void*
    // needs. The function reads exitNow at each call, so the test changes the answer later without
    // registering again.
    zqInterface.InitCall(reinterpret_cast<void*>(+[] { return exitNow; }), "ExitCheck");
    Image img(1280, 960);
    Draw(img, ZintModules("20", "ABANDON"), 2.5, 640, 480, 0);
    Decode(img);
    EXPECT_TRUE(Captured().empty());
    exitNow = 0;
    // The same image is read once the answer is 0, which proves that the empty result above came
    // from the abandoned pass and not from an unreadable symbol.
    Decode(img);
    EXPECT_EQ(Captured().size(), 1u);
}

}  // namespace
