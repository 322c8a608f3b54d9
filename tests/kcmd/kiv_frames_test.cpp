// The setup tool's histogram and symbol-object texts, computed on frames and symbol
// records made here: the 5-megapixel sums, frames smaller than the window, regions with
// no pixel, the scan of a slanted region, the peaks, and a symbol text cut to its room.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/kiv_operations.h"
#include "commands/kiv_symbol_objects.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"

namespace {

// P0 bottom right, P1 bottom left, P2 top left, P3 top right.
void region(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3) {
    histCord[0] = {int16_t(x0), int16_t(y0)};
    histCord[1] = {int16_t(x1), int16_t(y1)};
    histCord[2] = {int16_t(x2), int16_t(y2)};
    histCord[3] = {int16_t(x3), int16_t(y3)};
}
void window(int cols, int rows) { region(cols - 1, rows - 1, 0, rows - 1, 0, 0, cols - 1, 0); }

uint64_t total() {
    uint64_t n = 0;
    for (uint32_t b : histInfo.bins) n += b;
    return n;
}

TEST(KivHistogramTest, FiveMegapixelFramesSumWithoutOverflow) {
    const int cols = 2592, rows = 1944;
    std::vector<uint8_t> frame(size_t(cols) * rows);
    struct Case {
        const char* name;
        uint8_t left, right;   // the left and right halves
        uint16_t mean, variance;
    };
    // The window leaves out the last column: 1,296 black and 1,295 white columns.
    const uint64_t black = 1296ull * (rows - 1), white = 1295ull * (rows - 1);
    const uint64_t mean = 255 * white / (black + white);
    const uint64_t variance = 65025 * white / (black + white) - mean * mean;
    // Sums of squares reach 255^2 x 5,034,000 = 3.3e11, far past 32 bits.
    const Case kCases[] = {{"white", 255, 255, 255, 0},
                           {"half black, half white", 0, 255, uint16_t(mean), uint16_t(variance)}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int y = 0; y < rows; ++y) {
            std::memset(&frame[size_t(y) * cols], c.left, cols / 2);
            std::memset(&frame[size_t(y) * cols + cols / 2], c.right, cols / 2);
        }
        window(cols, rows);
        Histogram(frame.data(), cols, rows);
        EXPECT_EQ(total(), uint64_t(cols - 1) * (rows - 1));
        EXPECT_EQ(histInfo.mean, c.mean);
        EXPECT_EQ(histInfo.variance, c.variance);
        EXPECT_EQ(histInfo.maximum, 254);
    }
}

TEST(KivHistogramTest, OnlyPixelsOfTheFrameAreCountedAndAnEmptyRegionGivesZeros) {
    std::vector<uint8_t> frame(4 * 4, 9);
    // The window of the settings is larger than the frame (a binned or older image).
    window(1280, 960);
    Histogram(frame.data(), 4, 4);
    EXPECT_EQ(total(), 16u);
    EXPECT_EQ(histInfo.bins[9], 16u);
    EXPECT_EQ(histInfo.mean, 9);
    // A region wholly outside the frame counts nothing: every figure is 0.
    region(20, 20, 10, 20, 10, 10, 20, 10);
    Histogram(frame.data(), 4, 4);
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(histInfo.mean + histInfo.median + histInfo.variance, 0);
    EXPECT_EQ(histInfo.minimum + histInfo.maximum + histInfo.darkPeak + histInfo.brightPeak, 0);
    char text[2080];
    EXPECT_EQ(FormatHistogram(text, sizeof text), 2070);
    EXPECT_EQ(std::string(text + 2048), "0000000000000000000000");
}

TEST(KivHistogramTest, ASlantedRegionIsScannedBetweenItsLeftAndRightEdges) {
    // Each pixel holds its column; the left and right edges lean by half a column a line.
    const int cols = 40, rows = 20;
    std::vector<uint8_t> frame(size_t(cols) * rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) frame[size_t(y) * cols + x] = uint8_t(x);
    region(15, 10, 5, 10, 0, 0, 10, 0);
    Histogram(frame.data(), cols, rows);
    uint32_t expected[256] = {};
    for (int j = 0; j < 10; ++j)
        for (int x = j / 2; x < j / 2 + 10; ++x) ++expected[x];
    for (int i = 0; i < 256; ++i) EXPECT_EQ(histInfo.bins[i], expected[i]) << "bin " << i;
}

TEST(KivHistogramTest, StatisticsPeaksAndTheirText) {
    // 600 pixels at 30, 300 at 200, 100 at 120, in the 100 x 10 that the window of a
    // 101 x 11 frame counts.
    const int cols = 101, rows = 11;
    std::vector<uint8_t> laid(size_t(cols) * rows, 0);
    for (int i = 0; i < 1000; ++i) laid[size_t(i / 100) * cols + i % 100] = i < 600 ? 30 : i < 900 ? 200 : 120;
    window(cols, rows);
    Histogram(laid.data(), cols, rows);
    EXPECT_EQ(total(), 1000u);
    EXPECT_EQ(histInfo.mean, (600 * 30 + 300 * 200 + 100 * 120) / 1000);   // 90
    EXPECT_EQ(histInfo.median, 31);                                       // bin 30 holds the half, + 1
    EXPECT_EQ(histInfo.minimum, 31);
    EXPECT_EQ(histInfo.maximum, 199);
    EXPECT_EQ(histInfo.darkPeak, 30);
    EXPECT_EQ(histInfo.brightPeak, 200);
    uint64_t squares = 600ull * 900 + 300ull * 40000 + 100ull * 14400;
    EXPECT_EQ(histInfo.variance, squares / 1000 - 90 * 90);
    char text[2080];
    ASSERT_EQ(FormatHistogram(text, sizeof text), 2070);
    EXPECT_EQ(std::string(text + 30 * 8, 8), "00000258");
    char tail[32];
    std::snprintf(tail, sizeof tail, "090031031199030200%04X", histInfo.variance);
    EXPECT_EQ(std::string(text + 2048), tail);
}

TEST(KivSymbolObjectsTest, TheCountNamesTheSymbolsThatFit) {
    static char data[3][8] = {"ABC", "DEFGH", "IJ"};
    gbVGridOption = 1;
    gwNumLabelInReadCycle = 3;
    for (int i = 0; i < 3; ++i) {
        stSymbolRec& s = gReadCycleRecA[i].sym;
        s = stSymbolRec{};
        s.symbology = 14;
        s.pData = data[i];
        s.length = static_cast<uint32_t>(std::strlen(data[i]));
        s.aimId = i == 1 ? 0 : 'd';   // an empty letter is sent as a blank
        s.aimModifier = '1';
        s.corner[0] = {1, 2};
        s.st_quality.pixelsPerElement = 50;
        s.st_quality.dx = 10;
        s.st_quality.dy = 20;
        s.st_quality.cellDamage = 7;
        s.st_quality.contrast = 88;
    }
    char out[512];
    int n = UlmoObjectInfoText(out, sizeof out);
    std::string all(out, size_t(n));
    EXPECT_EQ(all.substr(0, 3), "003");
    EXPECT_EQ(all.substr(3, 35), "14000100020000000000000000000000001");
    EXPECT_NE(all.find("0003ABC]d1008500150007088"), std::string::npos) << all;
    EXPECT_NE(all.find("0005DEFGH] 1"), std::string::npos) << all;
    // Room for two: the count says two, and the third is not half there.
    size_t one = (all.size() - 3) / 3;
    n = UlmoObjectInfoText(out, int(3 + 2 * one + 5));
    std::string cut(out, size_t(n));
    EXPECT_EQ(cut.substr(0, 3), "002");
    EXPECT_EQ(cut.find("IJ"), std::string::npos);
    EXPECT_EQ(cut, "002" + all.substr(3, cut.size() - 3));
    EXPECT_EQ(UlmoObjectInfoText(out, 2), 0);
    gwNumLabelInReadCycle = 0;
}

}  // namespace
