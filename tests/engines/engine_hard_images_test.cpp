// The full engine on images as fixed-mount readers see them away from a clean label:
// light symbols on a dark part, ink and paper a few grey levels apart, light falling
// off across the symbol, sensor noise and a soft focus; and patterns that only look
// like symbols, which must read nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "reader/read_cycle.h"

using namespace enginetest;

namespace {

using EngineHardImages = EngineTest;

struct Symbol {
    const char* name;
    Modules modules;
    double scale;
    uint8_t symbology;
    const char* data;
};

// One matrix and one linear symbol of each family the conditions touch.
const std::vector<Symbol>& Symbols() {
    static const std::vector<Symbol> k = {
        {"data matrix", ZintModules("71", "hard DM 42"), 4, 14, "hard DM 42"},
        {"qr code", ZintModules("58", "hard QR code", "--secure=2"), 4, 15, "hard QR code"},
        {"code 128", ZintModules("20", "HARD-128"), 3, 3, "HARD-128"},
        {"ean-13", ZintModules("13", "590123412345"), 3, 5, "5901234123457"},
    };
    return k;
}

std::string ReverseFlag(bool reverse) { return std::string("reverseVideo=\"") + (reverse ? "1" : "0") + "\""; }

// Reads img and expects exactly sym, with the reverse flag as given.
void ExpectRead(Image& img, const Symbol& sym, bool reverse) {
    ResetApplication();
    EngineTest::Decode(img);
    ASSERT_EQ(Captured().size(), 1u) << gZQReport;
    EXPECT_EQ(Captured()[0].data, sym.data);
    EXPECT_EQ(Captured()[0].rec.symbology, sym.symbology);
    EXPECT_NE(gZQReport.find(ReverseFlag(reverse)), std::string::npos) << gZQReport;
}

TEST_F(EngineHardImages, LightSymbolsOnADarkPartAnywhereInTheImage) {
    // The whole image in reverse video, the symbol off the middle and turned a little.
    struct Place { int width, height; double x, y, angle; };
    const Place kPlaces[] = {{1280, 960, 300, 700, 4}, {752, 480, 560, 150, -3}};
    for (const Symbol& sym : Symbols())
        for (const Place& p : kPlaces) {
            SCOPED_TRACE(std::string(sym.name) + " " + std::to_string(p.width));
            Image img(p.width, p.height, 40);
            Draw(img, sym.modules, sym.scale, p.x, p.y, p.angle, 6, 215, 40);
            AddNoise(img, 2, 7);
            ExpectRead(img, sym, true);
        }
    // A long symbol across most of the small sensor's view.
    const Symbol wide = {"wide code 128", ZintModules("20", "REVERSE-VIDEO-128"), 3, 3, "REVERSE-VIDEO-128"};
    Image img(752, 480, 40);
    Draw(img, wide.modules, wide.scale, 376, 250, 2, 6, 215, 40);
    AddNoise(img, 2, 9);
    ExpectRead(img, wide, true);
}

TEST_F(EngineHardImages, ALabelOnADarkPartStillReadsDarkOnLight) {
    // A label cut close around its symbol on a dark part: the dark ground suggests
    // reverse video first, and the symbol must still read as it is printed.
    std::vector<Symbol> symbols = Symbols();
    symbols.push_back({"wide code 128", ZintModules("20", "LABEL-ON-DARK-128"), 3, 3, "LABEL-ON-DARK-128"});
    symbols.push_back({"large data matrix", ZintModules("71", "hard DM 42"), 11, 14, "hard DM 42"});
    for (const Symbol& sym : symbols) {
        SCOPED_TRACE(sym.name);
        Image img(752, 480, 35);
        int rows = 0;
        for (int h : sym.modules.rowHeight) rows += h;
        int lw = static_cast<int>((sym.modules.width + 12) * sym.scale) + 10;
        int lh = static_cast<int>((rows + 12) * sym.scale) + 10;
        int lx = (752 - lw) / 2, ly = (480 - lh) / 2;
        for (int y = ly; y < ly + lh; ++y)
            for (int x = lx; x < lx + lw; ++x) img.pixels[static_cast<size_t>(y) * img.width + x] = 215;
        Draw(img, sym.modules, sym.scale, 376, 240, 0, 6, 40, 215);
        AddNoise(img, 2, 21);
        ExpectRead(img, sym, false);
    }
}

TEST_F(EngineHardImages, InkAndPaperAFewGreyLevelsApart) {
    struct Levels { uint8_t ink, paper; };
    const Levels kLevels[] = {{120, 150}, {120, 140}, {60, 80}};
    for (const Symbol& sym : Symbols())
        for (const Levels& l : kLevels) {
            SCOPED_TRACE(std::string(sym.name) + " " + std::to_string(l.ink) + "/" + std::to_string(l.paper));
            Image img(1280, 960, l.paper);
            Draw(img, sym.modules, sym.scale, 420, 330, 2, 6, l.ink, l.paper);
            AddNoise(img, 2, 11);
            ExpectRead(img, sym, false);
        }
}

TEST_F(EngineHardImages, OneSideOfTheSymbolTwiceAsBrightAsTheOther) {
    for (const Symbol& sym : Symbols())
        for (bool brightRight : {true, false}) {
            SCOPED_TRACE(std::string(sym.name) + (brightRight ? " bright right" : " bright left"));
            Image img(752, 480, 200);
            Draw(img, sym.modules, sym.scale, 376, 240, 3, 6, 40, 200);
            double half = sym.modules.width * sym.scale / 2;
            Gradient(img, 376 - half, 376 + half, brightRight ? 0.45 : 1.25, brightRight ? 1.25 : 0.45);
            AddNoise(img, 2, 13);
            ExpectRead(img, sym, false);
        }
}

TEST_F(EngineHardImages, NoisyAndSoftSymbols) {
    // Sensor noise of 16 grey levels, or a lens out of focus by a blur of 1.7 pixels.
    for (const Symbol& sym : Symbols())
        for (bool noisy : {true, false}) {
            SCOPED_TRACE(std::string(sym.name) + (noisy ? " noise" : " blur"));
            Image img(752, 480, 210);
            Draw(img, sym.modules, sym.scale, 330, 250, -4, 6, 40, 210);
            if (noisy) AddNoise(img, 16, 17);
            else Blur(img, 1.7);
            ExpectRead(img, sym, false);
        }
}

TEST_F(EngineHardImages, DataBarAtASlightSlant) {
    // The library's DataBar readers, met on several lines of one pass, once ended the
    // process in an assertion; these read, and nothing ends.
    struct Case { const char* name; Modules modules; const char* data; };
    const Case kCases[] = {
        {"databar", ZintModules("29", "0101234567890"), "01012345678904"},
        {"databar expanded", ZintModules("31", "[01]98898765432106[3202]012345"), "01988987654321063202012345"},
    };
    for (const Case& c : kCases)
        for (double scale : {2.0, 3.0})
            for (double angle : {3.0, -4.0}) {
                SCOPED_TRACE(std::string(c.name) + " scale " + std::to_string(scale) + " angle " + std::to_string(angle));
                Image img(752, 480, 210);
                Draw(img, c.modules, scale, 376, 240, angle, 6, 40, 210);
                AddNoise(img, 2, 3);
                ExpectRead(img, Symbol{c.name, c.modules, scale, 10, c.data}, false);
            }
}

TEST_F(EngineHardImages, PatternsThatOnlyLookLikeSymbolsReadNothing) {
    // Bars of random widths, a random grid of dark and light cells, plain sensor noise
    // in a patch, each in both polarities: busy regions the locator hands on, which no
    // decoder may take for a symbol.
    std::mt19937 rng(5);
    auto stripes = [&](Image& img, int x0, int y0, int w, int h, uint8_t dark) {
        for (int x = x0; x < x0 + w;) {
            int run = std::uniform_int_distribution<int>(2, 12)(rng);
            bool bar = std::uniform_int_distribution<int>(0, 1)(rng);
            for (int y = y0; y < y0 + h; ++y)
                for (int i = x; i < std::min(x + run, x0 + w); ++i)
                    if (bar) img.pixels[static_cast<size_t>(y) * img.width + i] = dark;
            x += run;
        }
    };
    auto cells = [&](Image& img, int x0, int y0, int n, int size, uint8_t dark) {
        for (int cy = 0; cy < n; ++cy)
            for (int cx = 0; cx < n; ++cx)
                if (std::uniform_int_distribution<int>(0, 1)(rng))
                    for (int y = 0; y < size; ++y)
                        for (int x = 0; x < size; ++x)
                            img.pixels[static_cast<size_t>(y0 + cy * size + y) * img.width + x0 + cx * size + x] = dark;
    };
    auto noise = [&](Image& img, int x0, int y0, int w, int h) {
        std::normal_distribution<double> n(128, 60);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                img.pixels[static_cast<size_t>(y) * img.width + x] = static_cast<uint8_t>(std::clamp(n(rng), 0.0, 255.0));
    };
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "light on dark" : "dark on light");
        uint8_t ground = reverse ? 40 : 210, ink = reverse ? 210 : 40;
        for (int round = 0; round < 3; ++round) {
            Image img(1280, 960, ground);
            stripes(img, 80, 80, 420, 140, ink);
            stripes(img, 700, 600, 300, 200, ink);
            cells(img, 700, 100, 24, 5, ink);
            cells(img, 120, 560, 30, 3, ink);
            noise(img, 560, 360, 120, 120);
            AddNoise(img, 3, 19 + round);
            ResetApplication();
            Decode(img);
            EXPECT_TRUE(Captured().empty()) << Captured()[0].data;
        }
    }
}

}  // namespace
