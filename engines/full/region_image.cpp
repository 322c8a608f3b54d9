/*
 * Prepares grey images for symbol reading and measures how fine their elements are. Stretch works
 * in place, while the other transformations leave their input alone and return a new image, so
 * steps can be chained. Warped walks the output pixels and asks Warp::Map where each one lies in
 * the source; the same Map later carries output coordinates back. ElementSize splits dark from
 * light at a fixed grey level, so its result depends on the range the image has by then.
 */
#include "region_image.h"

#include <algorithm>
#include <cmath>

namespace vgrid {

void Stretch(Gray& img) {
    size_t n = img.pixels.size();
    if (n == 0) return;
    int hist[256] = {};
    for (uint8_t v : img.pixels) ++hist[v];
    // Up to one percent of the pixels may be passed over at each end, so a few specks don't set
    // the range.
    size_t cut = n / 100, seen = 0;
    int lo = 0, hi = 255;
    for (lo = 0; lo < 255 && seen + hist[lo] <= cut; ++lo) seen += hist[lo];
    seen = 0;
    for (hi = 255; hi > 0 && seen + hist[hi] <= cut; --hi) seen += hist[hi];
    // A nearly flat image is left alone, which also keeps the division below from meeting zero; a
    // range that is already full needs no work.
    if (hi - lo < 4 || (lo == 0 && hi == 255)) return;
    uint8_t map[256];
    // With lo 50 and hi 200, grey 125 becomes 75 * 255 / 150 = 127; values beyond either end are
    // clamped.
    for (int v = 0; v < 256; ++v) map[v] = static_cast<uint8_t>(std::clamp((v - lo) * 255 / (hi - lo), 0, 255));
    for (uint8_t& v : img.pixels) v = map[v];
}

Gray Inverted(const Gray& img) {
    Gray out = img;
    for (uint8_t& v : out.pixels) v = static_cast<uint8_t>(255 - v);
    return out;
}

// Done as two 1-2-1 passes, rows first and then columns. The outermost rows keep their source
// pixels, and images under 3 pixels either way come back unchanged.
Gray Smoothed(const Gray& img) {
    Gray out = img;
    int w = img.width, h = img.height;
    if (w < 3 || h < 3) return out;
    std::vector<int> rows(img.pixels.size());
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = img.Row(y);
        int* o = &rows[static_cast<size_t>(y) * w];
        // The end columns have no outer neighbour, so their own value takes the full row weight of
        // 4 and the division by 16 still fits.
        o[0] = 4 * r[0];
        o[w - 1] = 4 * r[w - 1];
        for (int x = 1; x + 1 < w; ++x) o[x] = r[x - 1] + 2 * r[x] + r[x + 1];
    }
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = static_cast<size_t>(y) * w + x;
            out.pixels[i] = static_cast<uint8_t>((rows[i - w] + 2 * rows[i] + rows[i + w] + 8) / 16);
        }
    return out;
}

Gray HalfScale(const Gray& img) {
    Gray out;
    // An odd last column or row is dropped: 5 x 5 gives 2 x 2.
    out.width = img.width / 2;
    out.height = img.height / 2;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* a = img.Row(2 * y);
        const uint8_t* b = img.Row(2 * y + 1);
        for (int x = 0; x < out.width; ++x)
            out.pixels[static_cast<size_t>(y) * out.width + x] =
                static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
    }
    return out;
}

namespace {

// Cubic convolution weights (Catmull-Rom) for a sample at fraction f past tap 1 of 4.
void CubicWeights(double f, double* w) {
    double f2 = f * f, f3 = f2 * f;
    // The four weights sum to 1. At f = 0 they are 0, 1, 0, 0, and at f = 0.5 they are -0.0625,
    // 0.5625, 0.5625, -0.0625.
    w[0] = -0.5 * f3 + f2 - 0.5 * f;
    w[1] = 1.5 * f3 - 2.5 * f2 + 1;
    w[2] = -1.5 * f3 + 2 * f2 + 0.5 * f;
    w[3] = 0.5 * f3 - 0.5 * f2;
}

}  // namespace

void Warp::Map(double u, double v, double& x, double& y) const {
    // The halves move between pixel indices and pixel centres, so that scaling doesn't shift the
    // image.
    double du = (u + 0.5 - uc) / factor, dv = (v + 0.5 - vc) / factor;
    x = cx + ca * du - sa * dv - 0.5;
    y = cy + sa * du + ca * dv - 0.5;
}

Warp Warped(const Gray& img, double angle, double factor) {
    Warp w;
    w.factor = factor;
    int sw = img.width, sh = img.height;
    double a = angle * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    w.ca = ca;
    w.sa = sa;
    bool cubic = factor > 1;
    Gray& out = w.image;
    // The bounding box of the turned source: 100 x 50 at 30 degrees and factor 1 gives 112 x 94.
    out.width = static_cast<int>(std::ceil((std::fabs(sw * ca) + std::fabs(sh * sa)) * factor));
    out.height = static_cast<int>(std::ceil((std::fabs(sw * sa) + std::fabs(sh * ca)) * factor));
    // The ground outside the source: its first pixel.
    out.pixels.assign(static_cast<size_t>(out.width) * out.height, img.pixels.empty() ? 0 : img.pixels[0]);
    // The centres must be set before the loop, since Map reads them.
    w.cx = sw / 2.0;
    w.cy = sh / 2.0;
    w.uc = out.width / 2.0;
    w.vc = out.height / 2.0;
    for (int v = 0; v < out.height; ++v)
        for (int u = 0; u < out.width; ++u) {
            double sx, sy;
            w.Map(u, v, sx, sy);
            // Points outside the source keep the ground. Those left are not negative, so the casts
            // below round down.
            if (sx < 0 || sy < 0 || sx > sw - 1 || sy > sh - 1) continue;
            int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
            if (!cubic) {
                // On the last column or row the next neighbour would lie outside, so it is held at
                // the edge.
                int ix1 = std::min(ix + 1, sw - 1), iy1 = std::min(iy + 1, sh - 1);
                double fx = sx - ix, fy = sy - iy;
                const uint8_t* r0 = img.Row(iy);
                const uint8_t* r1 = img.Row(iy1);
                double top = r0[ix] + (r0[ix1] - r0[ix]) * fx, bottom = r1[ix] + (r1[ix1] - r1[ix]) * fx;
                out.pixels[static_cast<size_t>(v) * out.width + u] = static_cast<uint8_t>(top + (bottom - top) * fy + 0.5);
                continue;
            }
            double wx[4], wy[4];
            CubicWeights(sx - ix, wx);
            CubicWeights(sy - iy, wy);
            double val = 0;
            for (int j = 0; j < 4; ++j) {
                const uint8_t* r = img.Row(std::clamp(iy - 1 + j, 0, sh - 1));
                double rowVal = 0;
                for (int i = 0; i < 4; ++i) rowVal += wx[i] * r[std::clamp(ix - 1 + i, 0, sw - 1)];
                val += wy[j] * rowVal;
            }
            // The negative cubic weights can overshoot at sharp edges, so the value is clamped
            // before the cast.
            out.pixels[static_cast<size_t>(v) * out.width + u] = static_cast<uint8_t>(std::clamp(val + 0.5, 0.0, 255.0));
        }
    return w;
}

double ElementSize(const Gray& img) {
    // Runs along the rows and along the columns through the middle half; a linear
    // symbol shows its elements one way only, so the finer way counts.
    double best = 0;
    for (int across = 0; across < 2; ++across) {
        int lines = across ? img.width : img.height, length = across ? img.height : img.width;
        auto at = [&](int line, int i) { return across ? img.Row(i)[line] : img.Row(line)[i]; };
        std::vector<int> runs;
        for (int l = lines / 4; l < lines * 3 / 4; l += 2) {
            int last = -1;
            bool dark = false;
            for (int i = 1; i + 1 < length; ++i) {
                // A 1-2-1 mean along the line, compared with 128, keeps single noisy pixels from
                // breaking a run so easily.
                bool d = at(l, i - 1) + 2 * at(l, i) + at(l, i + 1) < 4 * 128;
                if (last >= 0 && d == dark) continue;
                // A run is stored when the next one begins, so the last run, cut off by the image
                // border, is not counted.
                if (last >= 0) runs.push_back(i - last);
                last = i;
                dark = d;
            }
        }
        // Under 8 runs say too little, and this direction is skipped.
        if (runs.size() < 8) continue;
        // The lower quartile stands for the smallest element, as the plain minimum could be a
        // speck: of 40 runs it takes the eleventh shortest.
        auto low = runs.begin() + runs.size() / 4;
        std::nth_element(runs.begin(), low, runs.end());
        if (best == 0 || *low < best) best = *low;
    }
    return best;
}

}  // namespace vgrid
