/*
 * Names the dominant colour of an image or of a four-cornered region, and compares a colour with a
 * stored reference. Cells of 2 x 2 pixels are read as red, green and blue, turned into hue,
 * saturation and value, classified into an identifier and counted in ColorStats, where the highest
 * count wins. ColorMatch classifies its sample the same way. The categories depend on
 * gRamPara.colourMatchMode, so a reference and a sample compare properly only under the same mode.
 * ColorStats is shared and cleared by each histogram, so two must not run at once.
 */
#include "acquisition/colour_analysis.h"

#include <algorithm>
#include <cstring>

#include "settings/ram_para.h"

COLOR_STATS ColorStats;

namespace {

// Follows the region's left and right edges two lines at a time and calls visit(x, y)
// for every second pixel between them. Slopes are kept in 1/1000 pixel per line.
template <typename Visit>
void walkRegion(const COLOR_IMAGE* image, const COLOR_REGION* region, int step, Visit visit) {
    if (region == nullptr) {
        for (int y = 0; y + 1 < image->height; y += step)
            for (int x = 0; x + 1 < image->width; x += step) visit(x, y);
        return;
    }
    const COLOR_POINT* c = region->corner;
    auto slope = [](COLOR_POINT a, COLOR_POINT b) {
        int dy = b.y - a.y;
        // A level edge would divide by zero; it counts as upright instead.
        if (dy == 0) return 0;
        int num = (b.x - a.x) * 1000;
        return (num + (num >= 0 ? 500 : -500)) / dy;
    };
    // Corners run around the region: 0 to 3 is the left edge and 1 to 2 the right.
    int leftSlope = slope(c[0], c[3]), rightSlope = slope(c[1], c[2]);
    int top = std::max(0, std::min(c[0].y, c[1].y));
    // The last line and column are left out because a cell also reads the pixel to the right and
    // the line below.
    int bottom = std::min(image->height - 2, std::max(c[3].y, c[2].y));
    for (int y = top; y <= bottom; y += step) {
        int left = c[0].x + (leftSlope * (y - c[0].y) + 500) / 1000;
        int right = c[1].x + (rightSlope * (y - c[1].y) + 500) / 1000;
        left = std::max(0, left);
        right = std::min(image->width - 2, right);
        // An odd left edge moves one pixel out, 101 to 100, so that cells begin on an even column
        // and the Bayer colours keep their places.
        for (int x = left & ~1; x <= right; x += step) visit(x, y);
    }
}

// One cell's colour: red, green, blue.
void cellColour(const COLOR_IMAGE* image, int x, int y, int rgb[3]) {
    if (image->rgb != nullptr) {
        // The RGB image has one pixel per cell, half the size each way, stored blue first. With
        // width 640, cell (10, 6) lies at 3 * 960 + 5 * 3 = 2895.
        const uint8_t* p = image->rgb + (y / 2) * (image->width * 3 / 2) + (x / 2) * 3;
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
        return;
    }
    const uint8_t* p = image->bayer + y * image->width + x;
    // The cell has green at top left and bottom right, red at top right and blue at bottom left;
    // the two greens are averaged.
    rgb[0] = p[1];
    rgb[1] = (p[0] + p[image->width + 1]) / 2;
    rgb[2] = p[image->width];
}

// Mode 3 keeps the full category, mode 2 folds the brightness bands together, so that 8, 14 and 20
// all become 2, and other modes drop it.
int categoryFor(int r) {
    switch (gRamPara.colourMatchMode) {
    case 3: return r;
    case 2: return r < 7 ? r : (r - 7) % 6 + 1;
    default: return 0;
    }
}

void assignId(COLOR_RECORD* record) {
    switch (record->hueClass) {
    case COLOR_WHITE: record->colorId = 1; break;
    case COLOR_BLACK: record->colorId = 2; break;
    case COLOR_GREY: record->colorId = static_cast<uint16_t>(record->category + 2); break;
    // Hue class 3 with category 8 gives 3 * 30 + 8 + 6 = 104, and ColorIDtoColor takes it apart
    // again: 98 / 30 = 3, remainder 8. Identifiers 1 to 6 stay free for white, black and the four
    // greys.
    default: record->colorId = static_cast<uint16_t>(record->hueClass * 30 + record->category + 6); break;
    }
}

}  // namespace

uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Returns the number of cells averaged; a region that covers none gives 0 and a result of zeros.
int RGBavg(const COLOR_IMAGE* image, const COLOR_REGION* region, int result[3]) {
    uint64_t sum[3] = {0, 0, 0};
    int n = 0;
    walkRegion(image, region, 2, [&](int x, int y) {
        int rgb[3];
        cellColour(image, x, y, rgb);
        for (int i = 0; i < 3; ++i) sum[i] += static_cast<unsigned>(rgb[i]);
        ++n;
    });
    for (int i = 0; i < 3; ++i) result[i] = n > 0 ? static_cast<int>(sum[i] / static_cast<unsigned>(n)) : 0;
    return n;
}

void RGBtoHSV(HSV_TRIPLE* result, const int rgb[3]) {
    double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double d = mx - mn;
    double h = 0, s = 0;
    // Equal components leave hue and saturation at 0, which also avoids dividing by zero. For
    // (255, 128, 0) h is 0.502 / 6, so the hue is 30, with saturation and value both 1000.
    if (mx > mn) {
        s = d / mx;
        if (mx == r) h = (g - b) / d;
        else if (mx == g) h = 2 + (b - r) / d;
        else h = 4 + (r - g) / d;
        h /= 6;
        if (h < 0) h += 1;
        if (h >= 1) h -= 1;
    }
    int hue = static_cast<int>(h * 360);
    result->hue = static_cast<uint16_t>(hue >= 360 ? 0 : hue);
    result->saturation = static_cast<uint16_t>(s * 1000);
    result->value = static_cast<uint16_t>(mx * 1000);
}

// Classes are 30 degrees wide and centred on multiples of 30: 15 to 44 is class 1, while 345 to
// 359 and 0 to 14 share class 0.
int GetHueColor(const HSV_TRIPLE* hsv) { return ((hsv->hue % 360) + 15) / 30 % 12; }

// Value picks the band and saturation the step inside it. Value 600 passes three bands, so j is 3,
// and saturation 500 gives 500 / 145 + 18 - 6 = 15; mode 2 turns that into 3. Dark and pale
// colours replace the hue class by black, grey or white, so the hue class has to be set before the
// call.
int GetColorCategory(const HSV_TRIPLE* hsv, COLOR_RECORD* record) {
    static const int kBands[5] = {100, 300, 500, 700, 900};
    int j = 0;
    for (int t : kBands) j += hsv->value > t;
    int s = hsv->saturation;
    int r;
    if (j == 0) {
        record->hueClass = COLOR_BLACK;
        return record->category = 0;
    }
    if (j <= 3) {
        if (s < 126) { record->hueClass = COLOR_GREY; return record->category = static_cast<uint8_t>(j); }
        r = s / 145 + 6 * j - 6;
    } else if (j == 4) {
        if (s < 101) { record->hueClass = COLOR_GREY; return record->category = 4; }
        r = s / 145 + 18;
    } else {
        if (s < 101) { record->hueClass = COLOR_WHITE; return record->category = 0; }
        r = s / 145 + 24;
    }
    return record->category = static_cast<uint8_t>(categoryFor(r));
}

// Position inside the class, from 1 to 30. Class 0 runs across the wrap: 345 gives 1, 359 gives
// 15, 0 gives 16 and 14 gives 30.
int GetMagnitude(const HSV_TRIPLE* hsv, int hueClass) {
    int hue = hsv->hue;
    if (hueClass == 0) return hue < 15 ? hue + 16 : hue - 344;
    return hue - (30 * hueClass - 16);
}

// Rates the hue as low, middle or high in its class: in class 1, up to 20 gives 5, 21 to 39 gives
// 10 and from 40 gives 25.
int GetHueLevel(int hueClass, const HSV_TRIPLE* hsv) {
    int hue = hsv->hue;
    if (hueClass >= 1 && hueClass <= 11) {
        if (hue >= 30 * hueClass + 10) return 25;
        if (hue > 30 * hueClass - 10) return 10;
        return 5;
    }
    if (hueClass == 0) {
        if (hue >= 10 && hue <= 14) return 25;
        if (hue <= 9 || (hue >= 351 && hue <= 360)) return 10;
        return 5;
    }
    return 10;
}

void ColorDetect(HSV_TRIPLE* hsv, COLOR_RECORD* record) {
    if (hsv->hue == 360) hsv->hue = 0;
    record->hueClass = static_cast<uint8_t>(GetHueColor(hsv));
    GetColorCategory(hsv, record);
    record->magnitude = record->hueClass < COLOR_WHITE ? static_cast<uint8_t>(GetMagnitude(hsv, record->hueClass)) : 0;
    record->hsv = *hsv;
    record->spare = 0;
    assignId(record);
}

int ColorMatch(HSV_TRIPLE* sample, const COLOR_RECORD* reference) {
    COLOR_RECORD s{};
    ColorDetect(sample, &s);
    if (s.hueClass == COLOR_WHITE || s.hueClass == COLOR_BLACK) return reference->hueClass == s.hueClass;
    if (s.hueClass == COLOR_GREY && reference->hueClass == COLOR_GREY)
        return AbsDiff(s.category, reference->category) < 2;
    // Tolerance in degrees, tighter when the reference is in class 0.
    uint32_t g = reference->hueClass != 0 ? 8 : 2;
    uint32_t hueDiff = AbsDiff(s.hsv.hue, reference->hsv.hue);
    // Neighbouring classes still match near their border: hues 44 and 46 fall in classes 1 and 2
    // but differ by only 2.
    if (s.hueClass != reference->hueClass && hueDiff > g) return 0;
    if (gRamPara.colourMatchMode == 0) return 1;
    // A sample just across a brightness limit gets a second try, its value moved up to 50 towards
    // the reference but not past it. In mode 3, with saturation 500, value 680 is category 15 and
    // a reference at 720 is 21; moved to 720 the sample is 21 too.
    if (AbsDiff(s.category, reference->category) > 1) {
        HSV_TRIPLE moved = s.hsv;
        if (moved.value < reference->hsv.value) moved.value = static_cast<uint16_t>(std::min<int>(moved.value + 50, reference->hsv.value));
        else moved.value = static_cast<uint16_t>(std::max<int>(moved.value - 50, reference->hsv.value));
        GetColorCategory(&moved, &s);
        if (AbsDiff(s.category, reference->category) > 1) return 0;
    }
    return AbsDiff(s.magnitude, reference->magnitude) <= g || hueDiff <= g;
}

// Fills in identifier, hue class and category only. An id below 1 leaves the last two as they
// were.
void ColorIDtoColor(int id, COLOR_RECORD* record) {
    record->colorId = static_cast<uint16_t>(id);
    if (id == 1) { record->hueClass = COLOR_WHITE; record->category = 0; }
    else if (id == 2) { record->hueClass = COLOR_BLACK; record->category = 0; }
    else if (id >= 3 && id <= 6) { record->hueClass = COLOR_GREY; record->category = static_cast<uint8_t>(id - 2); }
    else if (id >= 7) {
        record->hueClass = static_cast<uint8_t>((id - 6) / 30);
        record->category = static_cast<uint8_t>((id - 6) % 30);
    }
}

int GetPeakColor() {
    ColorStats.peak = 0;
    uint32_t best = 0;
    int peak = 0;
    for (int id = 1; id < kColorIds; ++id)
        if (ColorStats.count[id] > best) { best = ColorStats.count[id]; peak = id; }
    // The identifiers above 255 do not fit the stored byte; the return value carries them.
    ColorStats.peak = static_cast<uint8_t>(peak <= 255 ? peak : 0);
    return peak;
}

int ColorHistogram(int step, const COLOR_IMAGE* image, const COLOR_REGION* region, COLOR_RECORD* record) {
    if (image == nullptr || !image->colour) return 0;
    std::memset(&ColorStats, 0, sizeof ColorStats);
    // The step counts cells and is at least 1, so 3 visits every sixth pixel and line. With a
    // region only the low seven bits count: 0x83 also means 3.
    int cells = std::max(1, region != nullptr ? (step & 0x7F) : step);
    walkRegion(image, region, 2 * cells, [&](int x, int y) {
        int rgb[3];
        cellColour(image, x, y, rgb);
        HSV_TRIPLE hsv;
        RGBtoHSV(&hsv, rgb);
        COLOR_RECORD r{};
        ColorDetect(&hsv, &r);
        if (r.colorId < kColorIds) ++ColorStats.count[r.colorId];
    });
    int peak = GetPeakColor();
    // With no cell counted the caller's record stays unchanged.
    if (record != nullptr && peak != 0) ColorIDtoColor(peak, record);
    return peak;
}
