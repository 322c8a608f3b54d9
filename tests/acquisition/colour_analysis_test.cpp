// Colour analysis of test patches: the mean colour, its class and identifier, matching
// against references, the histogram peak, and a region without samples.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/colour_analysis.h"
#include "settings/ram_para.h"

namespace {

// A Bayer image (GRBG cells) of one colour.
std::vector<uint8_t> bayerPatch(int w, int h, int r, int g, int b) {
    // The width is widened to size_t before the multiplication, so the size is not computed in
    // int.
    std::vector<uint8_t> p(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each 2x2 cell reads G R on its even row and B G on its odd row, so green fills two
            // of the four sites, and red and blue one each.
            bool evenRow = (y & 1) == 0, evenCol = (x & 1) == 0;
            p[size_t(y) * w + x] = static_cast<uint8_t>(evenRow ? (evenCol ? g : r) : (evenCol ? b : g));
        }
    return p;
}

// The colours are int but must stay within 0 to 255, because bayerPatch narrows them to a byte.
// The last field is the class expected both from ColorDetect and from the histogram peak.
struct Patch { const char* name; int r, g, b; uint8_t hueClass; };
const Patch kPatches[] = {
    {"red", 220, 30, 30, 0},
    {"yellow", 220, 220, 30, 2},
    {"green", 30, 200, 30, 4},
    {"blue", 30, 30, 220, 8},
    {"white", 250, 250, 250, COLOR_WHITE},
    {"black", 10, 10, 10, COLOR_BLACK},
    {"grey", 120, 120, 120, COLOR_GREY},
};

TEST(ColourAnalysis, PatchesGetTheirClass) {
    // gRamPara is shared by the whole process, so each test that depends on the match mode sets it
    // itself rather than relying on test order.
    gRamPara.colourMatchMode = 3;
    for (const Patch& p : kPatches) {
        SCOPED_TRACE(p.name);
        auto pixels = bayerPatch(16, 16, p.r, p.g, p.b);
        COLOR_IMAGE image{16, 16, pixels.data(), nullptr, 1};
        int rgb[3];
        // A null region means the whole image. One sample is taken per 2x2 cell, so 16 * 16 / 4 =
        // 64.
        EXPECT_EQ(RGBavg(&image, nullptr, rgb), 64);
        EXPECT_EQ(rgb[0], p.r);
        EXPECT_EQ(rgb[1], p.g);
        EXPECT_EQ(rgb[2], p.b);
        HSV_TRIPLE hsv;
        RGBtoHSV(&hsv, rgb);
        COLOR_RECORD record{};
        ColorDetect(&hsv, &record);
        EXPECT_EQ(record.hueClass, p.hueClass);
        COLOR_RECORD peak{};
        // The patch has a single colour, so the histogram peak must be the very identifier that
        // ColorDetect gave the mean, with all 64 samples counted under it.
        EXPECT_EQ(ColorHistogram(1, &image, nullptr, &peak), record.colorId);
        EXPECT_EQ(peak.hueClass, p.hueClass);
        EXPECT_EQ(ColorStats.count[record.colorId], 64u);
    }
}

TEST(ColourAnalysis, IdentifiersAndTheirInverse) {
    gRamPara.colourMatchMode = 3;
    HSV_TRIPLE blue{240, 900, 950};   // value band 5, saturation 900: r = 6 + 24
    COLOR_RECORD r{};
    ColorDetect(&blue, &r);
    EXPECT_EQ(r.hueClass, 8);
    EXPECT_EQ(r.category, 30);
    EXPECT_EQ(r.colorId, 8 * 30 + 30 + 6);   // above 255: the identifier needs more than a byte
    COLOR_RECORD back{};
    ColorIDtoColor(r.colorId, &back);
    EXPECT_EQ(back.hueClass, r.hueClass + 1);   // 276 / 30: category 30 folds into the next class
    // The hue formula adds 6 to every identifier, so 5 lies below its range and decodes as grey
    // instead.
    ColorIDtoColor(5, &back);
    EXPECT_EQ(back.hueClass, COLOR_GREY);
    EXPECT_EQ(back.category, 3);
    // The expected value works out to 16, the distance of hue 240 from 224, which is 16 below 8 *
    // 30.
    EXPECT_EQ(GetMagnitude(&blue, 8), 240 - (240 - 16));
}

TEST(ColourAnalysis, MatchAgainstReferences) {
    gRamPara.colourMatchMode = 3;
    HSV_TRIPLE ref{120, 800, 800};
    COLOR_RECORD reference{};
    ColorDetect(&ref, &reference);
    struct Case { const char* name; HSV_TRIPLE sample; int match; };
    // The samples step away from the reference in one respect at a time: hue by 6 (still a match),
    // hue by 80, then value by 650. The last has neither saturation nor much value.
    const Case kCases[] = {
        {"same", {120, 800, 800}, 1},
        {"hue 6 away", {126, 800, 800}, 1},
        {"other hue", {200, 800, 800}, 0},
        {"much darker", {120, 800, 150}, 0},
        {"black", {120, 0, 50}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so ColorMatch gets a pointer to a local copy.
        HSV_TRIPLE s = c.sample;
        EXPECT_EQ(ColorMatch(&s, &reference), c.match);
    }
}

TEST(ColourAnalysis, RegionWithoutSamplesGivesZeroNotADivisionByZero) {
    auto pixels = bayerPatch(16, 16, 200, 100, 50);
    COLOR_IMAGE image{16, 16, pixels.data(), nullptr, 1};
    // Every corner lies at 40 or beyond while the image ends at 15, so no cell can fall inside the
    // region.
    COLOR_REGION outside{{{40, 40}, {50, 40}, {50, 50}, {40, 50}}};
    // Starting from -1 proves that RGBavg writes the zeros itself and does not just leave the
    // output alone.
    int rgb[3] = {-1, -1, -1};
    EXPECT_EQ(RGBavg(&image, &outside, rgb), 0);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 0);
    COLOR_REGION inside{{{2, 2}, {9, 2}, {9, 9}, {2, 9}}};
    // Only a positive count is required, since how many cells a region takes in depends on how its
    // edges are treated. The mean is exact all the same, because the patch is uniform.
    EXPECT_GT(RGBavg(&image, &inside, rgb), 0);
    EXPECT_EQ(rgb[0], 200);
}

TEST(ColourAnalysis, ImageWithoutColourIsNotCounted) {
    auto pixels = bayerPatch(8, 8, 200, 100, 50);
    // The last field is 0 here and 1 in the other tests; that alone makes the histogram return 0
    // for an image that does hold pixels.
    COLOR_IMAGE image{8, 8, pixels.data(), nullptr, 0};
    COLOR_RECORD r{};
    EXPECT_EQ(ColorHistogram(1, &image, nullptr, &r), 0);
}

}  // namespace
