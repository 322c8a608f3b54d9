/*
 * Smooths, sharpens, masks, subsamples and averages 8-bit pixel data held row by row. The four
 * fixed-size filters reach pixels through px and at and leave the outer rows and columns as they
 * are; two work in place, and two take a source, a destination and a window that interiorOf cuts
 * down to the interior. The stImageInfo routines take their size from the source record, so the
 * destination buffer must have room for what they write. Apart from the emphasis gain, nothing is
 * kept between calls.
 */
#include "reader/selftest_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reader/image_record.h"
#include "runtime/sw_watchdog.h"

int32_t g_EmphasisGain = 6;

namespace {

inline uint8_t& px(uint8_t* image, int width, int x, int y) { return image[static_cast<size_t>(y) * width + x]; }
inline int at(const uint8_t* image, int width, int x, int y) { return image[static_cast<size_t>(y) * width + x]; }

// The interior the 3x3 routines may touch: never the outer rows and columns, so every
// neighbour read stays inside the image.
struct Interior { int x0, x1, y0, y1; };   // inclusive
// The width and height serve as window size and image size alike, so an offset window is cut at
// the image's edge: x0 = 10 and width = 640 give columns 11 to 638. A window wholly past the edge
// gives x1 < x0, and the loops do nothing.
Interior interiorOf(int x0, int y0, int width, int height) {
    return {std::max(x0 + 1, 1), std::min(x0 + width - 2, width - 2), std::max(y0 + 1, 1),
            std::min(y0 + height - 2, height - 2)};
}

}  // namespace

void ST_Filter3x3(uint8_t* image, int, int width, int height) {
    if (!image || width < 3 || height < 3) return;
    for (int y = 1; y <= height - 2; ++y)
        for (int x = 1; x <= width - 2; ++x) {
            int sum = at(image, width, x, y) + at(image, width, x, y - 1) + at(image, width, x - 1, y) +
                      at(image, width, x + 1, y) + at(image, width, x, y + 1);
            px(image, width, x, y) = static_cast<uint8_t>(sum / 5);
        }
}

void ST_Emphasis3x3(uint8_t* image, int, int width, int height) {
    if (!image || width < 3 || height < 3) return;
    auto* line = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width)));
    if (!line) return;
    // The buffer holds the new values of the row above; each of them goes into the image
    // only once the pixel below it has been computed from the original, so every row
    // ends with its own new values.
    std::memcpy(line, image, static_cast<size_t>(width));
    for (int y = 1; y <= height - 2; ++y)
        for (int x = 1; x <= width - 2; ++x) {
            int c = at(image, width, x, y);
            int around = at(image, width, x, y - 1) + at(image, width, x, y + 1) + at(image, width, x - 1, y) +
                         at(image, width, x + 1, y);
            // The sum is kept at four times pixel scale and clamped to 4 x 255 before the
            // division. With gain 6, a centre of 100 among neighbours of 90 gives 400 + 6 * 40 =
            // 640, stored as 160.
            int v = std::clamp(4 * c + g_EmphasisGain * (4 * c - around), 0, 1020) / 4;
            px(image, width, x, y - 1) = line[x];
            line[x] = static_cast<uint8_t>(v);
        }
    // The last computed row has no later row to write it out. Its two end columns are left out
    // because line[0] and line[width - 1] still hold pixels of row 0.
    std::memcpy(image + static_cast<size_t>(height - 2) * width + 1, line + 1, static_cast<size_t>(width - 2));
    std::free(line);
}

void STConvolveImageFilter3x3(const uint8_t* src, uint8_t* dst, int x0, int y0, int width, int height) {
    if (!src || !dst || width < 3 || height < 3) return;
    Interior in = interiorOf(x0, y0, width, height);
    for (int y = in.y0; y <= in.y1; ++y)
        for (int x = in.x0; x <= in.x1; ++x) {
            int sum = at(src, width, x, y) + at(src, width, x - 1, y) + at(src, width, x + 1, y) +
                      at(src, width, x, y - 1) + at(src, width, x, y + 1);
            px(dst, width, x, y) = static_cast<uint8_t>(sum / 5);
        }
}

void STWeak3x3(const uint8_t* src, uint8_t* dst, int x0, int y0, int width, int height) {
    if (!src || !dst || width < 3 || height < 3) return;
    Interior in = interiorOf(x0, y0, width, height);
    for (int y = in.y0; y <= in.y1; ++y)
        for (int x = in.x0; x <= in.x1; ++x) {
            int sum = at(src, width, x - 1, y) + at(src, width, x + 1, y) + at(src, width, x, y - 1) +
                      at(src, width, x, y + 1) + 6 * at(src, width, x, y);
            // The weights 6 + 4 x 1 add up to 10, so flat areas keep their value; a centre of 100
            // among 50s becomes (600 + 200) / 10 = 80.
            px(dst, width, x, y) = static_cast<uint8_t>(sum / 10);
        }
}

void VariableConvolve(const stImageInfo* src, stImageInfo* dst, int n) {
    if (!src || !dst || !src->pixels || !dst->pixels || n <= 0) return;
    // An even n goes up to the next odd size, 4 to 5, so that the block has a centre pixel. At 15
    // the largest sum is 225 * 255 = 57375; at 17 it would be 73695.
    int s = n | 1, w = src->cols, h = src->rows;
    if (s > 15) return;   // the block sum is 16 bits wide
    for (int j = 0; j <= h - s - 1; ++j) {
        if (j % 202 == 0) NeedKickDogTime();
        for (int t = 0; t <= w - s - 1; ++t) {
            uint16_t sum = 0;
            for (int y = j; y < j + s; ++y)
                for (int x = t; x < t + s; ++x) sum = static_cast<uint16_t>(sum + at(src->pixels, w, x, y));
            // The source width is the stride of both images, so both must be equally wide.
            px(dst->pixels, w, t + s / 2, j + s / 2) = static_cast<uint8_t>(sum / (s * s));
        }
    }
}

void EraseCornerBlack(stImageInfo* image) {
    if (!image || !image->pixels) return;
    int w = image->cols, h = image->rows;
    uint8_t* p = image->pixels;
    // A corner is only filled where its inner edge lies inside the image.
    for (int k = 0; k < 100 && k < h; ++k) {
        int a = 100 - k;
        if (a >= w) continue;
        for (int y : {k, h - 1 - k}) {
            // Both edge pixels are read before either fill, since in an image no wider than 2 * a
            // the left fill would overwrite column w - a.
            uint8_t left = px(p, w, a, y), right = px(p, w, w - a, y);
            for (int x = 1; x <= a; ++x) px(p, w, x, y) = left;
            for (int x = w - a; x <= w - 1; ++x) px(p, w, x, y) = right;
        }
    }
}

void Make1ColorBayerImg(const stImageInfo* src, stImageInfo* dst, int phase) {
    if (!src || !dst || !src->pixels || !dst->pixels || phase < 0) return;
    // The size is read before dst gets its halved one, so src and dst may be the same record; the
    // write index never passes the read index.
    int w = src->cols, h = src->rows;
    size_t total = static_cast<size_t>(w) * h;
    const uint8_t* in = src->pixels;
    uint8_t* out = dst->pixels;
    dst->cols = static_cast<uint16_t>(w / 2);
    dst->rows = static_cast<uint16_t>(h / 2);
    size_t o = 0;
    for (int y = 0; y + 1 < h; y += 2)
        for (int x = 0; x + 1 < w; x += 2) {
            // phase is a plain index offset from the upper left pixel of the 2x2 cell: 1 is its
            // right neighbour, w the pixel below, w + 1 the diagonal one.
            size_t i = static_cast<size_t>(y) * w + x + static_cast<size_t>(phase);
            if (i < total) out[o] = in[i];
            ++o;
        }
}

void Make1ColorRGBImg(const stImageInfo* src, stImageInfo* dst, int channel) {
    if (!src || !dst || channel < 0 || channel > 2) return;
    const auto* in = reinterpret_cast<const uint8_t*>(src->spare[0]);
    auto* out = reinterpret_cast<uint8_t*>(dst->spare[0]);
    int w = src->cols, h = src->rows;
    dst->cols = static_cast<uint16_t>(w / 2);
    dst->rows = static_cast<uint16_t>(h / 2);
    if (!in || !out) return;
    size_t n = static_cast<size_t>(h / 2) * (w / 2);
    for (size_t i = 0; i < n; ++i) out[i] = in[3 * i + static_cast<size_t>(channel)];
}

uint32_t bReturnWidthAvg(const uint8_t* pixels, uint16_t n) {
    if (!pixels || n == 0) return 0;
    uint64_t sum = 0;
    for (uint16_t i = 0; i < n; ++i) sum += pixels[i];
    return static_cast<uint32_t>(sum * 100 / n);
}

uint32_t bReturnHeightAvg(const uint8_t* pixels, int stride, int column, int firstRow, int n) {
    if (!pixels || n <= 0) return 0;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += pixels[static_cast<size_t>(firstRow + i) * stride + column];
    return static_cast<uint32_t>(sum * 100 / static_cast<uint64_t>(n));
}

// Moves the start by a quarter of the size, so that the halved window sits in the middle, and
// clears the lowest bit: offset 101 with size 640 becomes 261, then 260.
int HalfTheWOIForWB(uint16_t* offset, uint16_t* size) {
    *offset = static_cast<uint16_t>((*offset + *size / 4) & ~1u);
    uint16_t half = static_cast<uint16_t>(*size / 2);
    *size = static_cast<uint16_t>(half + half % 8);
    return 1;
}

int X_By3Filter(int argument) { return argument; }
