// The calibrations' image measures and the refinements of their sweeps: grey-level
// statistics, the sharpness score, the integer square root, the three-point
// interpolation and the flat-maximum choice of the quick focus, and the factory
// focus's interpolation over drive codes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "focus/factory_focus.h"
#include "focus/image_measures.h"
#include "focus/quick_focus.h"
#include "reader/image_record.h"

namespace {

// A record over a pixel buffer of its own.
struct Image {
    std::vector<uint8_t> pixels;
    stImageInfo record{};
    Image(int cols, int rows, uint8_t grey = 0) : pixels(static_cast<size_t>(cols) * rows, grey) {
        record.pixels = pixels.data();
        record.cols = static_cast<uint16_t>(cols);
        record.rows = static_cast<uint16_t>(rows);
    }
    uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * record.cols + x]; }
};

TEST(ImageStatistics, MedianTailsMeanAndDeviation) {
    Image empty(0, 0);
    IMAGE_STATS s;
    EXPECT_EQ(histogram_stats(&empty.record, &s), 0);
    EXPECT_EQ(s.mean, 0);
    EXPECT_EQ(s.median, 0);

    // 100 pixels: 20 of 10, 50 of 100, 30 of 200.
    Image img(10, 10);
    for (int i = 0; i < 100; ++i) img.pixels[i] = i < 20 ? 10 : i < 70 ? 100 : 200;
    EXPECT_EQ(histogram_stats(&img.record, &s), s.stdDev);
    EXPECT_EQ(s.mean, (20 * 10 + 50 * 100 + 30 * 200) / 100);   // 112
    EXPECT_EQ(s.median, 100);
    EXPECT_EQ(s.low10, 10);
    EXPECT_EQ(s.high10, 200);
    EXPECT_EQ(s.difference, 190);
    // Deviations from the integer mean 112: sqrt((20 x 102^2 + 50 x 12^2 + 30 x 88^2) / 100).
    EXPECT_EQ(s.stdDev, 66);

    // The darkest tenth ends inside a bin: 5 of 0 and 5 of the next bin's 40.
    Image tail(10, 10, 250);
    for (int i = 0; i < 5; ++i) tail.pixels[i] = 0;
    for (int i = 5; i < 20; ++i) tail.pixels[i] = 40;
    histogram_stats(&tail.record, &s);
    EXPECT_EQ(s.low10, 20);

    // A box of the image: columns low x .. high x - 1, rows likewise.
    Image box(8, 8, 10);
    for (int y = 2; y < 5; ++y)
        for (int x = 3; x < 6; ++x) box.at(x, y) = 90;
    const int32_t xs[4] = {3, 6, 6, 3}, ys[4] = {2, 2, 5, 5};
    histogram_stats_Region(&box.record, &s, xs, ys);
    EXPECT_EQ(s.mean, 90);
    EXPECT_EQ(s.difference, 0);
}

TEST(ImageStatistics, IntegerSquareRootIsTheFloor) {
    const uint32_t kCases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {99, 9}, {100, 10}, {65535, 255},
                                  {65536, 256}, {4294967295u, 65535}};
    for (const auto& c : kCases) EXPECT_EQ(_SqrtNewton(c[0]), c[1]) << c[0];
}

TEST(SharpnessScore, GradientsAboveTheThresholdWithTheMiddleCountedTwice) {
    Image flat(30, 30, 128);
    EXPECT_EQ(FocusQuality(&flat.record, 0), 0);
    EXPECT_EQ(FocusQuality(&flat.record, 1), 0);   // other modes score nothing

    // A vertical edge from 0 to 100 at column 15: each of the 29 compared rows has one
    // difference of 100 (with the diagonal neighbour), 94 above the threshold 6; the
    // rows of the middle third (11..19) count it once more, whole.
    Image edge(30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 15; x < 30; ++x) edge.at(x, y) = 100;
    long sum = 29 * 94 + 9 * 100;
    EXPECT_EQ(FocusQuality(&edge.record, 0), static_cast<int>(static_cast<float>(sum) / (29.0f * 29.0f) * 10000.0f));
    NoCenterBias = 1;
    EXPECT_EQ(FocusQuality(&edge.record, 0), static_cast<int>(29.0f * 94.0f / (29.0f * 29.0f) * 10000.0f));
    NoCenterBias = 0;

    // A sharper edge scores higher than a blurred one.
    Image blurred(30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) blurred.at(x, y) = static_cast<uint8_t>(x < 12 ? 0 : x > 17 ? 100 : (x - 12) * 20);
    EXPECT_GT(FocusQuality(&edge.record, 0), FocusQuality(&blurred.record, 0));
}

void setSamples(const std::vector<std::pair<uint16_t, float>>& samples) {
    QuickFocusResultSize = 0;
    for (const auto& s : samples) AddFocusSampleToResults(s.first, s.second);
}

TEST(QuickFocusRefinement, ThreePointInterpolation) {
    setSamples({{300, 10}, {290, 20}});
    EXPECT_EQ(PickDistanceInterp3(1), 0xFFFF);   // fewer than three samples

    setSamples({{300, 10}, {290, 50}, {280, 30}, {270, 5}});
    EXPECT_EQ(PickDistanceInterp3(0), 300);      // at an end: the sample itself
    EXPECT_EQ(PickDistanceInterp3(3), 270);
    // sL 10 < sR 30: 290 - 10 x 30/90 x (50/90 + 30/90) = 287.04
    EXPECT_EQ(PickDistanceInterp3(1), 287);
    // sL 50 >= sR 5: 280 + 10 x 50/85 x (30/85 + 50/85) = 285.5
    EXPECT_EQ(PickDistanceInterp3(2), 285);

    setSamples({{300, 40}, {290, 90}, {280, 40}});
    EXPECT_EQ(PickDistanceInterp3(1), 290);      // equal neighbours: centred

    // More than 32 samples keep the last place overwritten.
    QuickFocusResultSize = 0;
    for (int i = 0; i < 40; ++i) AddFocusSampleToResults(static_cast<uint16_t>(i), 1);
    EXPECT_EQ(QuickFocusResultSize, kQuickFocusSamples);
    EXPECT_EQ(QuickFocusResults[kQuickFocusSamples - 1].distance, 39);
}

TEST(QuickFocusRefinement, ChoiceInsideAFlatMaximum) {
    struct Case {
        int nearer, farther, nearEdge, farEdge, chosen;
    };
    const Case kCases[] = {
        {400, 480, 50, 500, 480 - 80 / 6},   // the farther one within a twelfth of the far edge
        {200, 260, 50, 500, 260 - 60 / 3},   // well inside the range
        {54, 90, 50, 500, 54 + 36 / 10},     // the nearer one within a twelfth of the near edge
    };
    for (const Case& c : kCases)
        EXPECT_EQ(PickPointFromRange(c.nearer, c.farther, c.nearEdge, c.farEdge), c.chosen) << c.nearer;
}

TEST(FactoryFocusRefinement, InterpolationOverDriveCodes) {
    ClearFactFocusResultsHistory();
    EXPECT_EQ(PickDistanceInterp3_MFG(0, 0), 65535);   // fewer than three samples
    const float sharp[] = {500, 1200, 2000, 1800, 900};
    for (int i = 0; i < 5; ++i) AddMFGFocusSampleToResults(static_cast<uint16_t>(600 + 2 * i), sharp[i]);
    EXPECT_EQ(CurrentFactHistoryIndex(), 5);
    EXPECT_EQ(PickDistanceInterp3_MFG(0, 5), 600);     // first and last: the sample's code
    EXPECT_EQ(PickDistanceInterp3_MFG(4, 5), 608);
    // The sharper neighbour is the next code: 604 + 2 x 1800/5000 x (2000/5000 + 1800/5000)
    // = 604.55.
    EXPECT_EQ(PickDistanceInterp3_MFG(2, 5), 604);
    ClearFactFocusResultsHistory();
    for (float s : {300.0f, 900.0f, 300.0f}) AddMFGFocusSampleToResults(static_cast<uint16_t>(CurrentFactHistoryIndex() + 700), s);
    EXPECT_EQ(PickDistanceInterp3_MFG(1, 3), 701);     // equal neighbours
}

}  // namespace
