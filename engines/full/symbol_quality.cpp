/*
 * Grades a symbol from raw window pixels and its four corners, keeping no state between calls. A
 * histogram of the quad gives dark and light ends, and their midpoint becomes the threshold that
 * all later steps share. With full set, line samples are cut into dark and light runs: run counts
 * give a matrix symbol's modules, run lengths a linear symbol's element size. That size then sets
 * how far out the quiet zone is probed, so it must be measured first.
 */
#include "symbol_quality.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <vector>

#include "symbol_locator.h"

namespace vgrid {
namespace {

// Rounds to the nearest pixel; -1 marks a point outside the window, which callers must test before
// comparing it with a threshold.
int Pixel(const uint8_t* w, int stride, int width, int height, double x, double y) {
    int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    if (ix < 0 || iy < 0 || ix >= width || iy >= height) return -1;
    return w[static_cast<ptrdiff_t>(iy) * stride + ix];
}

// Runs of dark and light along the line a -> b, split at threshold.
std::vector<int> Runs(const uint8_t* w, int stride, int width, int height, double ax, double ay, double bx,
                      double by, int threshold) {
    std::vector<int> runs;
    double len = std::hypot(bx - ax, by - ay);
    // Samples lie about one pixel apart, so a run's length is roughly its width in pixels.
    int steps = static_cast<int>(len);
    int prev = -1, run = 0;
    for (int s = 0; s <= steps; ++s) {
        double t = steps ? static_cast<double>(s) / steps : 0;
        int v = Pixel(w, stride, width, height, ax + (bx - ax) * t, ay + (by - ay) * t);
        // Samples off the window are skipped without closing the run; a line wholly outside
        // returns no runs.
        if (v < 0) continue;
        int dark = v < threshold;
        if (dark == prev) {
            ++run;
        } else {
            if (prev >= 0) runs.push_back(run);
            prev = dark;
            run = 1;
        }
    }
    if (prev >= 0) runs.push_back(run);
    return runs;
}

// Modules along the edge a -> b, sampled inset towards the symbol's inside by (ix, iy)
// and from the middle of the first module to the middle of the last.
int ModulesAlong(const uint8_t* w, int stride, int width, int height, double ax, double ay, double bx, double by,
                 double ix, double iy, double alongInset, int threshold) {
    double len = std::hypot(bx - ax, by - ay);
    // Both ends are pulled in by alongInset, so an edge no longer than the two insets leaves
    // nothing to sample and counts 0.
    if (len <= 2 * alongInset) return 0;
    double ux = (bx - ax) / len * alongInset, uy = (by - ay) / len * alongInset;
    auto runs = Runs(w, stride, width, height, ax + ix + ux, ay + iy + uy, bx + ix - ux, by + iy - uy, threshold);
    // Runs equal modules only where dark and light alternate at every module; neighbours of the
    // same tone merge into one.
    return static_cast<int>(runs.size());
}

}  // namespace

Quality MeasureQuality(const uint8_t* w, int stride, int width, int height, const double* q, bool matrix,
                       bool full, bool reverse) {
    Quality out;
    double minX = std::min({q[0], q[2], q[4], q[6]}), maxX = std::max({q[0], q[2], q[4], q[6]});
    double minY = std::min({q[1], q[3], q[5], q[7]}), maxY = std::max({q[1], q[3], q[5], q[7]});
    // A linear symbol's corners may be one scan line: look a little around it.
    double grow = (maxY - minY < 4 || maxX - minX < 4) ? 6.0 : 0.0;
    int x0 = std::max(0, static_cast<int>(minX - grow)), x1 = std::min(width - 1, static_cast<int>(maxX + grow));
    int y0 = std::max(0, static_cast<int>(minY - grow)), y1 = std::min(height - 1, static_cast<int>(maxY + grow));
    if (x1 < x0 || y1 < y0) return out;
    int area = (x1 - x0 + 1) * (y1 - y0 + 1);
    // Thins large symbols to a few thousand samples: 256 x 256 pixels give 65536 / 4096 = 16, so
    // every 4th pixel each way.
    int step = std::max(1, static_cast<int>(std::sqrt(area / 4096.0)));
    int hist[256] = {};
    int n = 0;
    for (int y = y0; y <= y1; y += step)
        for (int x = x0; x <= x1; x += step) {
            if (grow == 0.0 && !InsideQuad(q, x, y)) continue;
            ++hist[w[static_cast<ptrdiff_t>(y) * stride + x]];
            ++n;
        }
    // With no samples, both loops below would stop at once, at 0 and 255, and report full
    // contrast.
    if (n == 0) return out;
    int acc = 0, lo = 0, hi = 255;
    // The ends are the levels reached by 5% of the samples, so a few stray pixels don't set them:
    // of 1000 samples, the 50th darkest and the 50th lightest count.
    for (int v = 0; v < 256; ++v) { acc += hist[v]; if (acc * 20 >= n) { lo = v; break; } }
    acc = 0;
    for (int v = 255; v >= 0; --v) { acc += hist[v]; if (acc * 20 >= n) { hi = v; break; } }
    out.darkLevel = lo;
    out.lightLevel = hi;
    out.contrast = (hi - lo) * 100 / 255;
    // Everything below keeps its zero here, quietZone included, which then reads the same as a
    // failure.
    if (!full) return out;

    int threshold = (lo + hi) / 2;
    double topLen = std::hypot(q[2] - q[0], q[3] - q[1]);
    double sideLen = std::hypot(q[6] - q[0], q[7] - q[1]);
    double cx = (q[0] + q[2] + q[4] + q[6]) / 4, cy = (q[1] + q[3] + q[5] + q[7]) / 4;
    if (matrix) {
        // Two passes: a first count near the edge gives the module size, the second
        // samples the middle of the edge's module row.
        auto inward = [&](double ax, double ay, double bx, double by, double d, double* ix, double* iy) {
            double mx = (ax + bx) / 2, my = (ay + by) / 2;
            double vx = cx - mx, vy = cy - my, len = std::hypot(vx, vy);
            *ix = len > 0 ? vx / len * d : 0;
            *iy = len > 0 ? vy / len * d : 0;
        };
        double ix, iy;
        inward(q[0], q[1], q[2], q[3], 1.5, &ix, &iy);
        int first = ModulesAlong(w, stride, width, height, q[0], q[1], q[2], q[3], ix, iy, 1.5, threshold);
        // A 100 pixel top edge with 20 runs gives modules of 5 pixels, so the second pass samples
        // 2.5 pixels in. The right edge reuses this size.
        double module = first > 0 ? topLen / first : 0;
        inward(q[0], q[1], q[2], q[3], module / 2, &ix, &iy);
        out.columns = ModulesAlong(w, stride, width, height, q[0], q[1], q[2], q[3], ix, iy, module / 2, threshold);
        inward(q[2], q[3], q[4], q[5], module / 2, &ix, &iy);
        out.rows = ModulesAlong(w, stride, width, height, q[2], q[3], q[4], q[5], ix, iy, module / 2, threshold);
        // Both counts are divisors. Averages of 5.0 and 5.2 pixels give 50 and 52 tenths, 51 for
        // the element and a non-uniformity of 4.
        if (out.columns > 0 && out.rows > 0) {
            double xavg = topLen / out.columns, yavg = sideLen / out.rows;
            out.xavgTenths = static_cast<int>(std::lround(xavg * 10));
            out.yavgTenths = static_cast<int>(std::lround(yavg * 10));
            out.ppeTenths = static_cast<int>(std::lround((xavg + yavg) * 5));
            out.axialNonUniformity = static_cast<int>(std::lround(std::fabs(xavg - yavg) / ((xavg + yavg) / 2) * 100));
        }
    } else {
        // The narrowest elements along the middle line give the element size.
        double ax = (q[0] + q[6]) / 2, ay = (q[1] + q[7]) / 2, bx = (q[2] + q[4]) / 2, by = (q[3] + q[5]) / 2;
        auto runs = Runs(w, stride, width, height, ax, ay, bx, by, threshold);
        if (runs.size() > 4) {
            // The end runs may be cut short or belong to the ground, so they are dropped.
            std::vector<int> inner(runs.begin() + 1, runs.end() - 1);
            std::sort(inner.begin(), inner.end());
            // Of 27 inner runs this takes the third narrowest, so a speck or two doesn't set the
            // size; below ten it is the narrowest.
            double narrow = inner[inner.size() / 10];
            out.ppeTenths = static_cast<int>(std::lround(narrow * 10));
            out.xavgTenths = out.ppeTenths;
        }
    }
    // Quiet zone: a ring around the symbol, as wide as a few elements, keeps the
    // ground's level (light, or dark for a light symbol).
    double margin = std::max(2.0, out.ppeTenths / 10.0 * (matrix ? 1.0 : 5.0));
    bool pass = true;
    for (int k = 0; k < 4 && pass; ++k) {
        double ax = q[2 * k], ay = q[2 * k + 1], bx = q[(2 * k + 2) % 8], by = q[(2 * k + 3) % 8];
        double mx = (ax + bx) / 2, my = (ay + by) / 2, vx = mx - cx, vy = my - cy, len = std::hypot(vx, vy);
        // An edge whose middle is the centre has no outward direction. When top and bottom
        // coincide, only the symbol's two ends are probed.
        if (len <= 0) continue;
        double ox = vx / len * margin, oy = vy / len * margin;
        for (int s = 1; s < 16; ++s) {
            double t = s / 16.0;
            int v = Pixel(w, stride, width, height, ax + (bx - ax) * t + ox, ay + (by - ay) * t + oy);
            // One sample on the wrong side of the threshold fails the zone; samples off the window
            // or exactly at the threshold don't.
            if (v >= 0 && (reverse ? v > threshold : v < threshold)) { pass = false; break; }
        }
    }
    out.quietZone = pass ? 1 : 0;
    return out;
}

}  // namespace vgrid
