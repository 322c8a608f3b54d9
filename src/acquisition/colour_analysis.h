// Colour recognition for the Bayer-colour sensor: the mean colour of an image region,
// RGB to hue/saturation/value, classification into 366 colour identifiers (12 hue
// sectors with value and saturation categories, white, black and grey levels), the
// match of a sampled colour with a reference, and a histogram of identifiers.
#pragma once

#include <cstdint>

struct HSV_TRIPLE {
    uint16_t hue;          // degrees 0..359
    uint16_t saturation;   // x 1000
    uint16_t value;        // x 1000
};

// Hue classes 0..11 are the 30-degree sectors centred on 0, 30, ... 330.
constexpr uint8_t COLOR_WHITE = 12, COLOR_BLACK = 13, COLOR_GREY = 14;

struct COLOR_RECORD {
    HSV_TRIPLE hsv;
    uint8_t hueClass;
    uint8_t category;
    uint8_t spare;
    uint8_t magnitude;     // position of the hue in its sector, 1..30
    uint16_t colorId;      // 1 white, 2 black, 3.. grey, 7..365 hue colours
};

constexpr int kColorIds = 367;
struct COLOR_STATS {
    uint32_t count[kColorIds];
    uint8_t peak;
};
extern COLOR_STATS ColorStats;

// The image as the colour code reads it: the 8-bit Bayer buffer (GRBG cells), the
// optional half-resolution buffer of 3 bytes (blue, green, red) per 2 x 2 cell, and
// the image's colour flag.
struct COLOR_IMAGE {
    int width, height;
    const uint8_t* bayer;
    const uint8_t* rgb;    // null when absent
    uint8_t colour;
};

struct COLOR_POINT { int x, y; };
// Four corners: top left, top right, bottom right, bottom left.
struct COLOR_REGION { COLOR_POINT corner[4]; };

// Mean colour of the region (or the whole image with a null region): result[0] red,
// [1] green, [2] blue. A region without a sample gives 0, 0, 0. Returns the number of
// samples.
int RGBavg(const COLOR_IMAGE* image, const COLOR_REGION* region, int result[3]);
void RGBtoHSV(HSV_TRIPLE* result, const int rgb[3]);
int GetHueColor(const HSV_TRIPLE* hsv);
// Fills class and category from value and saturation (may set white, black or grey);
// returns the category. The category detail follows the colour-match mode of the
// settings (0 hue only, 2 folded, 3 full).
int GetColorCategory(const HSV_TRIPLE* hsv, COLOR_RECORD* record);
int GetMagnitude(const HSV_TRIPLE* hsv, int hueClass);
int GetHueLevel(int hueClass, const HSV_TRIPLE* hsv);
void ColorDetect(HSV_TRIPLE* hsv, COLOR_RECORD* record);
int ColorMatch(HSV_TRIPLE* sample, const COLOR_RECORD* reference);
void ColorIDtoColor(int id, COLOR_RECORD* record);
// Counts the identifiers of every step-th cell; returns the peak identifier (the most
// counted, the lowest on a tie; 0 when nothing was counted or the image has no colour)
// and describes it in `record`.
int ColorHistogram(int step, const COLOR_IMAGE* image, const COLOR_REGION* region, COLOR_RECORD* record);
int GetPeakColor();
uint32_t AbsDiff(uint32_t a, uint32_t b);
