// The image measures of the calibrations and factory tests: the gradient sharpness score,
// the narrowest edge across a symbol and the grey-level statistics of a whole image or
// of a box. They read 8-bit grey images (stride = columns) of image records and keep no
// state; only the sharpness score writes the image, and only with its write-back flag.
#pragma once

#include <cstdint>

struct stImageInfo;
struct FOCUS_GEOMETRY;

// Grey-level statistics (histogram_stats).
struct IMAGE_STATS {
    uint8_t median;
    uint8_t low10;      // mean of the darkest tenth of the pixels
    uint8_t high10;     // mean of the brightest tenth
    uint8_t difference; // |high10 - low10|
    int32_t mean;
    int32_t stdDev;
};

// Sharpness parameters (shell settable): threshold and the pixel offsets compared, the
// "_UHD" set for the high-resolution lens; NoCenterBias 1 switches the centre weighting
// off; g_FocusQual_WriteBack replaces each pixel by its difference.
extern int gFQThresh, gFQXoff, gFQYoff;
extern int gFQThresh_UHD, gFQXoff_UHD, gFQYoff_UHD;
extern int NoCenterBias;
extern int g_FocusQual_WriteBack;
// When set, the next region statistic prints its box once and clears the flag.
extern int seeboxhst;

// The sharpness score of the image (mode 0): the sum of the differences above the
// threshold between each pixel and the one (dx, dy) from it, the middle third counted
// twice (all its differences), per pixel compared x 10,000. Other modes, a null or a too
// small image: 0.
int FocusQuality(stImageInfo* image, int mode);
// The narrowest edge, in samples, of up to gScanlinesFoc + 1 lines across the symbol
// (three pixels apart, vertical lines for symbols standing at 46..135 degrees), refined
// to a quarter or an eighth of a sample from the steps at its ends; 0 when no line had an
// edge of 1..39 samples.
float FocusQualityRegion(const stImageInfo* image, const FOCUS_GEOMETRY& symbol);
// Statistics of the whole image into *stats; returns the standard deviation. An empty
// image gives zeros.
int histogram_stats(const stImageInfo* image, IMAGE_STATS* stats);
// The same over the bounding box of four corners (columns low x .. high x - 1, rows low
// y .. high y - 1, clipped to the image).
int histogram_stats_Region(const stImageInfo* image, IMAGE_STATS* stats, const int32_t x[4], const int32_t y[4]);
// Statistics of a 256-bin histogram of `count` pixels (the common part of the two).
int HistogramStatistics(const uint32_t histogram[256], uint32_t count, IMAGE_STATS* stats);
// The floor of the square root, bit by bit.
uint32_t _SqrtNewton(uint32_t value);
