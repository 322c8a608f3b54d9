/*
 * Climbs to the sharpest lens distance from blur ratings, and holds the blur measure that makes
 * such ratings. FocusQualityRegionHQ samples lines across a symbol with SampleImageFocus and
 * averages their edge scores; it does not call the climber, so a caller has to carry its number to
 * UpdateClosedLoopFocus. That function averages ratings, advances the state in stClosedFocus and
 * sends the lens to the next point, and ReadFocusManager repeats the same position plus offset.
 * InitClosedLoop comes first: in state 0 updates are ignored.
 */
#include "focus/closed_loop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "focus/focus_model.h"
#include "focus/lens_control.h"

CL_FOCUS_STATE stClosedFocus;
int gAvgReq = 3;
int gSeeCLData = 0;
int gScanlinesFoc = 10;
int gSeeScanline = 0;
float gGoodFocThrs = 3.1f;

namespace {

CL_FOCUS_STATE& cl() { return stClosedFocus; }

// The averaging of the current point's ratings.
float gRatingSum = 0;
int gRatingCount = 0;

constexpr int kMaxSamples = 1500;
constexpr int kFractionBits = 23;

uint16_t farOffset(uint8_t unitsInch) { return unitsInch ? 8 : 2; }

// A distance one step nearer, not below 0.
uint16_t nearer(uint16_t distance, uint16_t step) { return distance > step ? distance - step : 0; }

void lensTo(uint16_t distance) { focus_set(distance, 0); }

}  // namespace

uint16_t ClosedLoopStep(uint16_t distance, uint8_t unitsInch) {
    if (unitsInch) return distance < 500 ? 8 : 16;
    return distance <= 126 ? 2 : 4;
}

void InitClosedLoop(uint8_t enable, uint8_t unitsInch) {
    std::memset(&stClosedFocus, 0, sizeof stClosedFocus);
    // The running sums live outside the record, so memset misses them; left alone, a
    // half-collected mean would leak into the next run.
    gRatingSum = 0;
    gRatingCount = 0;
    cl().unitsInch = unitsInch;
    if (enable) {
        cl().state = 1;
        cl().position = GetCurrentFocusValue();
    } else {
        cl().state = 0;
    }
}

void UpdateClosedLoopFocus(float rating, uint8_t value) {
    CL_FOCUS_STATE& s = cl();
    if (s.state == 0) return;
    // The first rating seeds the base at the distance in force now and moves nothing; state 2 then
    // replaces that single rating by a mean.
    if (s.state == 1) {
        uint16_t current = GetCurrentFocusValue();
        s.base = CL_FOCUS_POINT{rating, value, current, current};
        s.position = current;
        s.previousBase = s.base;
        gRatingSum = 0;
        gRatingCount = 0;
        s.state = 2;
        return;
    }
    gRatingSum += rating;
    // With gAvgReq at 3 a round over the three points takes nine ratings; at 1 or less each rating
    // counts as its own mean.
    if (++gRatingCount < gAvgReq) return;
    float avg = gRatingSum / static_cast<float>(gRatingCount);
    gRatingCount = 0;
    gRatingSum = 0;
    if (gSeeCLData) std::printf("Rating  %0.2f   Foc= %d\r\n", avg, s.position + s.offset);

    switch (s.state) {
    case 2:   // the base is measured: try one step nearer
        s.previousBase = s.base;
        s.base.rating = avg;
        s.position = nearer(s.position, ClosedLoopStep(s.position, s.unitsInch));
        s.nearPoint.distance = s.nearPoint.distanceCopy = s.position;
        s.nearPoint.value = value;
        s.offset = 0;
        s.state = 3;
        lensTo(s.position);
        break;
    case 3: {   // the near point is measured: try one step (and the offset) farther
        s.nearPoint.rating = avg;
        // The step is worked out from the near position but added to the base: base 200 mm gives
        // near 196, then far 204, with the lens at 206 including the offset.
        uint16_t step = ClosedLoopStep(s.position, s.unitsInch);
        s.position = static_cast<uint16_t>(s.base.distance + step);
        s.farPoint.distance = s.farPoint.distanceCopy = s.position;
        s.farPoint.value = value;
        s.offset = farOffset(s.unitsInch);
        s.state = 4;
        lensTo(static_cast<uint16_t>(s.position + s.offset));
        break;
    }
    case 4:   // the far point is measured: move to the sharpest of the three
        s.farPoint.rating = avg;
        s.state = 2;
        // Lower wins. Near 240, base 245, far 250 moves to the near point; a tie of near and base
        // goes to near, and a tie of far with the best goes to far.
        if (s.farPoint.rating > s.nearPoint.rating) {
            if (s.nearPoint.rating > s.base.rating) {
                s.position = s.base.distance;
            } else {
                s.base = s.nearPoint;
                s.position = s.nearPoint.distance;
            }
            s.offset = 0;
        } else if (s.farPoint.rating > s.base.rating) {
            s.position = s.base.distance;
            s.offset = 0;
        } else {
            s.base = s.farPoint;
            s.position = s.farPoint.distance;
            s.offset = farOffset(s.unitsInch);
        }
        lensTo(static_cast<uint16_t>(s.position + s.offset));
        break;
    default: break;
    }
}

void ReadFocusManager(uint16_t distance, uint8_t settle) {
    const CL_FOCUS_STATE& s = cl();
    if (s.state < 2) focus_set(distance, settle);
    else focus_set(static_cast<uint16_t>(s.position + s.offset), 0);
}

int SetCLThresh(const char* text) {
    if (!text) return 0;
    return std::sscanf(text, "%f", &gGoodFocThrs);
}

// ---- the blur measure ----------------------------------------------------------------------

int SampleImageFocus(int* out, int capacity, const uint8_t* image, int stride, int cols, int rows, float sx, float sy,
                     float ex, float ey) {
    if (!out || !image || capacity < 2 || cols < 2 || rows < 2) return 0;
    double length = std::hypot(static_cast<double>(ex) - sx, static_cast<double>(ey) - sy);
    long n = std::lround(length);
    long samples = std::min<long>(n + 1, capacity - 1);
    constexpr double kOne = double(int64_t{1} << kFractionBits);
    auto fixed = [&](double v, int limit) {
        // Inside the image, so that the four pixels of every sample exist.
        double clamped = v < 0 ? 0 : (v > limit - 1 ? limit - 1 : v);
        return static_cast<int64_t>(clamped * kOne);
    };
    int64_t x0 = fixed(sx, cols), y0 = fixed(sy, rows), x1 = fixed(ex, cols), y1 = fixed(ey, rows);
    for (long k = 0; k < samples; ++k) {
        // Multiplying before dividing keeps the fraction, and needs 64 bits: 1000 pixels in this
        // format is already above 2^32. A line that rounds to length 0 skips the division.
        int64_t px = n > 0 ? x0 + (x1 - x0) * k / n : x0;
        int64_t py = n > 0 ? y0 + (y1 - y0) * k / n : y0;
        int ix = static_cast<int>(px >> kFractionBits), iy = static_cast<int>(py >> kFractionBits);
        // A point on the last column steps back one pixel and gets fx = 1, so it reads that column
        // as r0[1] and not past the row.
        if (ix > cols - 2) ix = cols - 2;
        if (iy > rows - 2) iy = rows - 2;
        double fx = static_cast<double>(px - (int64_t{ix} << kFractionBits)) / kOne;
        double fy = static_cast<double>(py - (int64_t{iy} << kFractionBits)) / kOne;
        const uint8_t* r0 = image + static_cast<size_t>(iy) * stride + ix;
        const uint8_t* r1 = r0 + stride;
        double v = ((1 - fx) * r0[0] + fx * r0[1]) * (1 - fy) + ((1 - fx) * r1[0] + fx * r1[1]) * fy;
        out[k] = static_cast<int>(v);
    }
    return static_cast<int>(samples);
}

namespace {

// Moves a corner pair apart across the scan direction when the symbol is thin.
void widen(int32_t& a, int32_t& b, int sign) {
    // The pair moves apart when sign is 1 for a larger a and -1 for a smaller one: 140 and 100
    // with sign 1 become 172 and 68.
    if (std::abs(a - b) <= 63) {
        a += sign * 32;
        b -= sign * 32;
    }
}

// The score of one line: -1 when it lacks contrast (rejected), 0 when it has contrast
// but no edge to score (used, not scored), else 1 with *score.
int scoreLine(const int* s, int n, int* score) {
    int count = n - 2;
    if (count <= 0) return -1;
    int lo = 0x7FFFFFFF, hi = -0x7FFFFFFF;
    for (int j = 0; j < count; ++j) {
        int m = (s[j] + s[j + 1]) / 2;
        if (m < lo) lo = m;
        if (m > hi) hi = m;
    }
    if (hi - lo <= 34) return -1;
    static thread_local int g[kMaxSamples];
    for (int j = 0; j < count; ++j) g[j] = std::abs(s[j] - s[j + 1]);
    int h = -1;
    // The search starts three gradients in and ends at n - 6, so g[h - 2] and g[h + 2] exist; with
    // fewer than 9 samples it finds nothing and the line is not scored.
    for (int j = 3; j <= n - 6 && j < count; ++j)
        if (h < 0 || g[j] > g[h]) h = j;
    if (!(h > 2 && h < count) || h + 2 >= count) return 0;
    if (gSeeScanline)
        std::printf("Edge: %03d  %03d  [%03d]  %03d  %03d \r\n", g[h - 2], g[h - 1], g[h], g[h + 1], g[h + 2]);
    // A peak of 120 with 10 and 14 two samples away gives 120 / 12 = 10, score 245; with 60 on
    // both sides the ratio is 2 and the score 253, blurrier.
    int divisor = (g[h - 2] + g[h + 2]) / 2;
    *score = 255 - (divisor ? g[h] / divisor : 0);
    return 1;
}

}  // namespace

float FocusQualityRegionHQ(const uint8_t* image, int cols, int rows, const FOCUS_GEOMETRY& geometry) {
    if (!image || cols < 2 || rows < 2) return 0;
    FOCUS_GEOMETRY g = geometry;
    int32_t *x1 = &g.x[0], *x2 = &g.x[1], *x3 = &g.x[2], *x4 = &g.x[3];
    int32_t *y1 = &g.y[0], *y2 = &g.y[1], *y3 = &g.y[2], *y4 = &g.y[3];
    int a = g.angle;
    if (a >= -44 && a <= 45) {
        widen(*y1, *y4, 1);
        widen(*y2, *y3, 1);
    } else if (a >= 46 && a <= 135) {
        widen(*x1, *x4, -1);
        widen(*x2, *x3, -1);   // x2 - 32 and x3 + 32
    } else if (a >= -134 && a <= -45) {
        widen(*x1, *x4, 1);
        widen(*x2, *x3, 1);
    } else {
        widen(*y1, *y4, -1);
        widen(*y2, *y3, -1);
    }

    const int lines = gScanlinesFoc > 0 ? gScanlinesFoc : 1;
    static thread_local int samples[kMaxSamples];
    float total = 0;
    int scored = 0;
    for (int k = 0; k < lines; ++k) {
        float sx = static_cast<float>(*x3 + k * (*x2 - *x3) / lines), sy = static_cast<float>(*y3 + k * (*y2 - *y3) / lines);
        float ex = static_cast<float>(*x4 + k * (*x1 - *x4) / lines), ey = static_cast<float>(*y4 + k * (*y1 - *y4) / lines);
        int n = SampleImageFocus(samples, kMaxSamples, image, cols, cols, rows, sx, sy, ex, ey);
        int score = 0;
        int used = scoreLine(samples, n, &score);
        if (used > 0) {
            total += static_cast<float>(score);
            ++scored;
        }
        if (used < 0) ++k;   // a line without contrast skips its neighbour
    }
    return scored ? total / static_cast<float>(scored) : 0.0f;
}
