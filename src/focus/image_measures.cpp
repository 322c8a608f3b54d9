/*
 * Turns 8-bit grey images into numbers: grey-level statistics and two sharpness measures. Both
 * statistics entries count pixels into a 256-bin histogram and hand it to HistogramStatistics,
 * which works from the bins alone, so a whole image and a box share one set of formulas.
 * FocusQuality scores the differences between nearby pixels over the full image, whereas
 * FocusQualityRegion looks along scan lines in a symbol's box for the shortest dark-to-bright
 * rise. The shared state is the tuning and trace globals, which are read on each call.
 */
#include "focus/image_measures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "focus/closed_loop.h"
#include "focus/focus_model.h"
#include "reader/image_record.h"

int gFQThresh = 6, gFQXoff = 1, gFQYoff = 1;
int gFQThresh_UHD = 6, gFQXoff_UHD = 1, gFQYoff_UHD = 1;
int NoCenterBias = 0;
int g_FocusQual_WriteBack = 0;
int seeboxhst = 0;

namespace {

// The mean of the `n` pixels at one end of the histogram (the last bin counted in part).
uint8_t tailMean(const uint32_t histogram[256], uint32_t n, bool fromDark) {
    if (n == 0) return 0;
    uint64_t sum = 0;
    uint32_t left = n;
    for (int i = 0; i < 256 && left > 0; ++i) {
        int v = fromDark ? i : 255 - i;
        // The callers keep n within the pixel count, because the sum is divided by n even if the
        // bins run out. With n = 10, four pixels at 0 and twenty at 5, the dark end takes 4 and
        // then 6, giving 30 / 10 = 3.
        uint32_t take = std::min(histogram[v], left);
        sum += uint64_t{take} * static_cast<uint32_t>(v);
        left -= take;
    }
    return static_cast<uint8_t>(sum / n);
}

}  // namespace

// Works digit by digit in base 4, without division. For 10, bit starts at 4 and leaves value 6,
// root 4; then bit 1 finds 6 >= 5 and leaves value 1, root 3, the result. For 0, bit shifts down
// to 0 and the second loop is skipped.
uint32_t _SqrtNewton(uint32_t value) {
    uint32_t root = 0;
    uint32_t bit = 1u << 30;
    while (bit > value) bit >>= 2;
    while (bit != 0) {
        if (value >= root + bit) {
            value -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// The bins must add up to count. A count of 0 leaves all fields zero, and stats may be null when
// only the returned deviation is wanted.
int HistogramStatistics(const uint32_t histogram[256], uint32_t count, IMAGE_STATS* stats) {
    IMAGE_STATS s{};
    if (count > 0) {
        uint64_t sum = 0;
        for (int v = 0; v < 256; ++v) sum += uint64_t{histogram[v]} * static_cast<uint32_t>(v);
        s.mean = static_cast<int32_t>(sum / count);
        uint64_t squares = 0;
        for (int v = 0; v < 256; ++v) {
            int64_t d = v - s.mean;
            squares += uint64_t{histogram[v]} * static_cast<uint64_t>(d * d);
        }
        // The mean square is at most 255 * 255 = 65025, so narrowing it to 32 bits loses nothing.
        // It is taken around the already truncated mean.
        s.stdDev = static_cast<int32_t>(_SqrtNewton(static_cast<uint32_t>(squares / count)));
        uint32_t running = 0;
        for (int v = 0; v < 256; ++v) {
            running += histogram[v];
            // For an even count this picks the upper of the two middle pixels: with 10, 20, 30 and
            // 40, count / 2 is 2 and the running total first exceeds it at 30.
            if (running > count / 2) {
                s.median = static_cast<uint8_t>(v);
                break;
            }
        }
        // A tenth of fewer than ten pixels is still the darkest (brightest) one.
        uint32_t tenth = std::max<uint32_t>(count / 10, 1);
        s.low10 = tailMean(histogram, tenth, true);
        s.high10 = tailMean(histogram, tenth, false);
        s.difference = static_cast<uint8_t>(std::abs(int{s.high10} - int{s.low10}));
    }
    if (stats) *stats = s;
    return s.stdDev;
}

int histogram_stats(const stImageInfo* image, IMAGE_STATS* stats) {
    uint32_t histogram[256] = {};
    uint32_t count = 0;
    if (image && image->pixels) {
        count = uint32_t{image->cols} * image->rows;
        for (uint32_t i = 0; i < count; ++i) ++histogram[image->pixels[i]];
    }
    return HistogramStatistics(histogram, count, stats);
}

int histogram_stats_Region(const stImageInfo* image, IMAGE_STATS* stats, const int32_t x[4], const int32_t y[4]) {
    // Minimum and maximum over all four corners make the corner order and the rotation of the box
    // irrelevant.
    int lowX = std::min({x[0], x[1], x[2], x[3]}), highX = std::max({x[0], x[1], x[2], x[3]});
    int lowY = std::min({y[0], y[1], y[2], y[3]}), highY = std::max({y[0], y[1], y[2], y[3]});
    if (seeboxhst) {
        std::printf("\r\nLowx = %d, HiX = %d  LowY = %d  HiY= %d \r\n", lowX, highX, lowY, highY);
        seeboxhst = 0;
    }
    uint32_t histogram[256] = {};
    uint32_t count = 0;
    if (image && image->pixels) {
        // A box wholly outside the image gives an empty range here, so the count stays 0 and the
        // statistics come out as zeros.
        int x0 = std::max(lowX, 0), x1 = std::min(highX, int{image->cols});
        int y0 = std::max(lowY, 0), y1 = std::min(highY, int{image->rows});
        for (int r = y0; r < y1; ++r)
            for (int c = x0; c < x1; ++c) {
                ++histogram[image->pixels[static_cast<size_t>(r) * image->cols + c]];
                ++count;
            }
    }
    return HistogramStatistics(histogram, count, stats);
}

int FocusQuality(stImageInfo* image, int mode) {
    if (mode != 0 || !image || !image->pixels) return 0;
    bool precise = IsTouchyLensNeedsPrecision() == 1;
    int threshold = precise ? gFQThresh_UHD : gFQThresh;
    int dx = precise ? gFQXoff_UHD : gFQXoff, dy = precise ? gFQYoff_UHD : gFQYoff;
    int w = image->cols, h = image->rows;
    // Negative offsets would read before the start of the image, and offsets as large as the image
    // would leave no pixel pair to compare.
    if (dx < 0 || dy < 0 || w - dx <= 0 || h - dy <= 0) return 0;
    uint8_t* p = image->pixels;
    bool centre = NoCenterBias == 0;
    uint64_t sum = 0;
    for (int y = 0; y < h - dy; ++y) {
        bool centreRow = centre && y >= 1 && y > h / 3 && y < h - h / 3;
        uint8_t* row = p + static_cast<size_t>(y) * w;
        const uint8_t* other = p + static_cast<size_t>(y + dy) * w + dx;
        for (int x = 0; x < w - dx; ++x) {
            int d = std::abs(int{row[x]} - int{other[x]});
            // With a threshold of 6, a difference of 10 adds 4 here; inside the centre the next
            // line adds the full 10 as well, making 14.
            if (d > threshold) sum += static_cast<uint32_t>(d - threshold);
            if (centreRow && x > w / 3 && x < w - w / 3) sum += static_cast<uint32_t>(d);
            // Writing in place is possible because the partner pixel lies at or after the current
            // one in scan order, so no later difference reads a replaced pixel. The last dx
            // columns and dy rows keep their grey values.
            if (g_FocusQual_WriteBack) row[x] = static_cast<uint8_t>(std::min(d, 255));
        }
    }
    float perPixel = static_cast<float>(sum) / (static_cast<float>(w - dx) * static_cast<float>(h - dy));
    return static_cast<int>(perPixel * 10000.0f);
}

float FocusQualityRegion(const stImageInfo* image, const FOCUS_GEOMETRY& g) {
    if (!image || !image->pixels || image->cols < 2 || image->rows < 2) return 0;
    const int cols = image->cols, rows = image->rows;
    int lowX = std::min({g.x[0], g.x[1], g.x[2], g.x[3]}), highX = std::max({g.x[0], g.x[1], g.x[2], g.x[3]});
    int lowY = std::min({g.y[0], g.y[1], g.y[2], g.y[3]}), highY = std::max({g.y[0], g.y[1], g.y[2], g.y[3]});
    // At least 64 x 64, kept inside the image.
    auto widen = [](int& lo, int& hi, int limit) {
        // The bounds are inclusive. A span of 10..20 becomes -17..47 and is then shifted to 0..64;
        // a span past the far end is shifted back the same way. The final clamp matters for images
        // too small to hold the widened box.
        if (hi - lo < 64) {
            int mid = (lo + hi) / 2;
            lo = mid - 32;
            hi = mid + 32;
        }
        if (lo < 0) {
            hi -= lo;
            lo = 0;
        }
        if (hi > limit - 1) {
            lo -= hi - (limit - 1);
            hi = limit - 1;
        }
        lo = std::max(lo, 0);
    };
    widen(lowX, highX, cols);
    widen(lowY, highY, rows);
    // Folds negative angles into the tested range, so -90 becomes 90 and counts as vertical.
    int angle = g.angle < 0 ? g.angle + 180 : g.angle;
    bool vertical = angle >= 46 && angle <= 135;
    // Lines across the symbol: vertical lines step through the columns, horizontal ones
    // through the rows; each runs the whole box.
    int across = vertical ? highX - lowX : highY - lowY;
    int along = vertical ? highY - lowY : highX - lowX;
    // Lines start a third of the way in and stop at the far side of the box: with across = 90 the
    // offsets are 30, 33, 36 and so on.
    int start = across / 3;
    float best = 0;
    std::vector<int> samples(static_cast<size_t>(along) + 1);
    for (int line = 0; line <= gScanlinesFoc; ++line) {
        int offset = start + 3 * line;
        if (offset > across) break;
        for (int i = 0; i <= along; ++i) {
            int x = vertical ? lowX + offset : lowX + i;
            int y = vertical ? lowY + i : lowY + offset;
            samples[static_cast<size_t>(i)] = image->pixels[static_cast<size_t>(y) * cols + x];
        }
        if (gSeeScanline) {
            std::printf("\r\nSCANLINE:\r\n");
            for (int v : samples) std::printf("%03d ", v);
        }
        int a = *std::min_element(samples.begin(), samples.end());
        int b = *std::max_element(samples.begin(), samples.end());
        // A line of one grey level has no edge, and its thresholds would coincide.
        if (b <= a) continue;
        // About 20 and 80 percent of the line's own range, so exposure matters little. For a = 20
        // and b = 148 the thresholds are 45 and 122.
        int lowT = a + 25 * (b - a) / 128, highT = a + 102 * (b - a) / 128;
        // The edge: from the last sample below the low threshold to the next one above
        // the high threshold.
        int lastLow = -1;
        for (int i = 0; i <= along; ++i) {
            int v = samples[static_cast<size_t>(i)];
            if (v < lowT) {
                lastLow = i;
            } else if (v > highT && lastLow >= 0) {
                int width = i - lastLow;
                if (width >= 1 && width <= 39) {
                    // With a height of 128, samples 40, 80, 130 give width 2; the end steps of 40
                    // and 50 both exceed 32, so the result is 1.5. The smallest possible result is
                    // 0.5, which lets best == 0 mean that nothing has been found yet.
                    float refined = static_cast<float>(width);
                    int height = b - a;
                    // A large step at an end means the edge starts (ends) inside that sample.
                    int startStep = std::abs(samples[static_cast<size_t>(lastLow + 1)] - samples[static_cast<size_t>(lastLow)]);
                    int endStep = std::abs(samples[static_cast<size_t>(i)] - samples[static_cast<size_t>(i - 1)]);
                    if (startStep > height / 4) refined -= 0.25f;
                    else if (startStep > height / 8) refined -= 0.125f;
                    if (endStep > height / 4) refined -= 0.25f;
                    else if (endStep > height / 8) refined -= 0.125f;
                    if (best == 0 || refined < best) best = refined;
                }
                // Forgetting the dark sample stops the rest of the bright run from being measured
                // again. Bright-to-dark edges are not measured.
                lastLow = -1;
            }
        }
    }
    return best;
}
