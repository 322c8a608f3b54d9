#include "bar_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "symbol_reader.h"

namespace vgrid {
namespace {

constexpr int kLines = 16;            // scan lines over the symbol's height
constexpr double kStep = 0.5;         // pixels between samples along a line
constexpr double kFineStep = 0.25;    // for elements under two pixels
constexpr int kBand = 2;              // pixels averaged either side of a line, along the bars
// Small elements are averaged over a longer band: bars slanted against the pixel grid
// fall on it at every phase along their length, and the average undoes the aliasing.
constexpr int kFineBand = 8;
constexpr float kMinSlope = 10.0f;    // grey levels over two samples that can be an edge
constexpr float kSlopeShare = 0.25f;  // an edge rises at least this share of the steepest near it
constexpr int kBlock = 16;            // samples; "near" is two blocks either side
constexpr float kNoiseFactor = 3.0f;  // times the slope of the line's flat quarter
constexpr int kMinEdges = 12;         // fewer edges are no symbol we read
constexpr float kSharpenAmount = 2.0f;
constexpr double kSharpenSigma = 3.0;  // samples
constexpr int kSharpenReach = 9;
// The normalised Gaussian of the unsharp mask.
const std::array<float, 2 * kSharpenReach + 1> kSharpenKernel = [] {
    std::array<float, 2 * kSharpenReach + 1> k{};
    float sum = 0;
    for (int i = -kSharpenReach; i <= kSharpenReach; ++i)
        sum += k[i + kSharpenReach] = static_cast<float>(std::exp(-i * i / (2 * kSharpenSigma * kSharpenSigma)));
    for (float& v : k) v /= sum;
    return k;
}();

float Sample(const uint8_t* img, int w, int h, int stride, double x, double y) {
    x = std::clamp(x, 0.0, w - 1.0);
    y = std::clamp(y, 0.0, h - 1.0);
    int ix = std::min(static_cast<int>(x), w - 2 < 0 ? 0 : w - 2);
    int iy = std::min(static_cast<int>(y), h - 2 < 0 ? 0 : h - 2);
    double fx = x - ix, fy = y - iy;
    const uint8_t* p = img + static_cast<ptrdiff_t>(iy) * stride + ix;
    int dx = w > 1 ? 1 : 0;
    ptrdiff_t dy = h > 1 ? stride : 0;
    double top = p[0] + (p[dx] - p[0]) * fx, bottom = p[dy] + (p[dy + dx] - p[dy]) * fx;
    return static_cast<float>(top + (bottom - top) * fy);
}

// The line's bars and spaces as 0 and 255 in row (n samples), bars black. False when
// the line shows too few edges to be part of a symbol. shortest: the shortest run seen,
// in samples (a low percentile, so one noisy sliver does not decide).
bool Binarize(const float* p, int n, uint8_t* row, int& shortest) {
    std::vector<float> s(n), d(n, 0.0f);
    for (int i = 0; i < n; ++i) s[i] = (p[std::max(i - 1, 0)] + 2 * p[i] + p[std::min(i + 1, n - 1)]) / 4;
    // An unsharp mask gives back part of what blur took from narrow elements, so that
    // their edges peak apart and near where they were printed.
    std::vector<float> blurred(n);
    for (int i = 0; i < n; ++i) {
        float a = 0;
        for (int j = -kSharpenReach; j <= kSharpenReach; ++j) a += kSharpenKernel[j + kSharpenReach] * s[std::clamp(i + j, 0, n - 1)];
        blurred[i] = a;
    }
    for (int i = 0; i < n; ++i) s[i] += kSharpenAmount * (s[i] - blurred[i]);
    for (int i = 1; i + 1 < n; ++i) d[i] = s[i + 1] - s[i - 1];
    // An edge must rise over the line's noise (its flat parts' slope) and over a share of
    // the steepest edges near it, so that a dim end of the symbol keeps its edges and a
    // bright one its narrow elements.
    std::vector<float> mag(n);
    for (int i = 0; i < n; ++i) mag[i] = std::fabs(d[i]);
    std::vector<float> sorted = mag;
    auto flat = sorted.begin() + n / 4;
    std::nth_element(sorted.begin(), flat, sorted.end());
    float floor = std::max(kMinSlope, kNoiseFactor * *flat);
    int blocks = (n + kBlock - 1) / kBlock;
    std::vector<float> blockMax(blocks, 0.0f);
    for (int i = 0; i < n; ++i) blockMax[i / kBlock] = std::max(blockMax[i / kBlock], mag[i]);
    std::vector<float> tau(blocks);
    for (int b = 0; b < blocks; ++b) {
        float m = 0;
        for (int k = std::max(0, b - 2); k <= std::min(blocks - 1, b + 2); ++k) m = std::max(m, blockMax[k]);
        tau[b] = std::max(floor, kSlopeShare * m);
    }

    // Peaks of the slope, alternating in sign: of two peaks of one sign in a row the
    // steeper stands (the edge between them was too faint to be one).
    std::vector<int> edges;
    for (int i = 1; i + 1 < n; ++i) {
        float a = std::fabs(d[i]);
        if (a < tau[i / kBlock] || a < std::fabs(d[i - 1]) || a <= std::fabs(d[i + 1])) continue;
        if (!edges.empty() && (d[edges.back()] > 0) == (d[i] > 0)) {
            if (a > std::fabs(d[edges.back()])) edges.back() = i;
            continue;
        }
        edges.push_back(i);
    }
    if (static_cast<int>(edges.size()) < kMinEdges) return false;

    bool dark = d[edges[0]] > 0;   // a first rise comes out of a dark run
    size_t next = 0;
    for (int i = 0; i < n; ++i) {
        while (next < edges.size() && edges[next] <= i) {
            dark = d[edges[next]] < 0;
            ++next;
        }
        row[i] = dark ? 0 : 255;
    }
    std::vector<int> runs;
    for (size_t k = 1; k < edges.size(); ++k) runs.push_back(edges[k] - edges[k - 1]);
    auto low = runs.begin() + runs.size() / 5;
    std::nth_element(runs.begin(), low, runs.end());
    shortest = *low;
    return true;
}

}  // namespace

bool ReadBars(const uint8_t* img, int w, int h, int stride, double angle, const ZXing::DecodeHints& hints,
              ZXing::Result& result, double* corners) {
    ZXing::BarcodeFormats formats = hints.formats() & ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes);
    if (formats.empty() || w < 16 || h < 8) return false;
    ZXing::DecodeHints lineHints = hints;
    lineHints.setFormats(formats).setTryRotate(false).setTryHarder(true).setTryDownscale(false);

    double a = angle * M_PI / 180.0;
    double dx = std::cos(a), dy = std::sin(a);   // along a line, across the bars
    double nx = -dy, ny = dx;                    // along the bars
    double cx = w / 2.0, cy = h / 2.0;
    double halfLength = (std::fabs(w * dx) + std::fabs(h * dy)) / 2;
    double halfHeight = (std::fabs(w * dy) + std::fabs(h * dx)) / 2;

    std::vector<double> offsets(kLines);
    for (int k = 0; k < kLines; ++k) offsets[k] = -0.9 * halfHeight + 1.8 * halfHeight * (k + 0.5) / kLines;

    std::vector<float> profile;
    std::vector<uint8_t> rows;
    double step = kStep;
    int band = kBand;
    for (int round = 0; round < 2; ++round) {
        int n = static_cast<int>(2 * halfLength / step) + 1;
        profile.assign(static_cast<size_t>(n), 0.0f);
        rows.assign(static_cast<size_t>(n) * kLines, 255);
        int lines = 0, shortest = 1 << 30;
        for (int k = 0; k < kLines; ++k) {
            for (int i = 0; i < n; ++i) {
                double t = -halfLength + i * step;
                double px = cx + t * dx + offsets[k] * nx, py = cy + t * dy + offsets[k] * ny;
                float sum = 0;
                for (int b = -band; b <= band; ++b) sum += Sample(img, w, h, stride, px + b * nx, py + b * ny);
                profile[i] = sum / (2 * band + 1);
            }
            int runs = 0;
            if (Binarize(profile.data(), n, &rows[static_cast<size_t>(k) * n], runs)) {
                ++lines;
                shortest = std::min(shortest, runs);
            }
        }
        if (lines < 2) return false;
        // Elements under two pixels are cut again at finer steps.
        if (round == 0 && shortest * kStep < 2.0) {
            step = kFineStep;
            band = kFineBand;
            continue;
        }
        if (!TryRead(rows.data(), n, kLines, n, lineHints, result)) return false;
        const auto& pos = result.position();
        for (int k = 0; k < 4; ++k) {
            double t = -halfLength + pos[k].x * step;
            double s = offsets[std::clamp(pos[k].y, 0, kLines - 1)];
            corners[2 * k] = cx + t * dx + s * nx;
            corners[2 * k + 1] = cy + t * dy + s * ny;
        }
        return true;
    }
    return false;
}

}  // namespace vgrid
