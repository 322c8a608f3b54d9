/*
 * Stands in for the application around the engine and makes the pictures it reads. The engine
 * leaves a symbol in the Label global and calls ip_PostDecode, which copies it to the capture list
 * and then runs the test's hook. For the pictures, a module grid from zint or ZXing is drawn into
 * a grey image, and the filters then alter that image in place, so they have to follow the drawing
 * they should affect. Globals, captures and hook last as long as the process, so ResetApplication
 * has to run between tests.
 */
#include "engine_test_support.h"

#include "zint_dump.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "reader/decode_pass.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

// The application globals the engine imports by name.
stSymbolRec Label;
char gbPreQualLabelBuffer[kPreQualLabelBufSize];
std::string gZQReport;
uint32_t glastDecodeTime;
stReadCycleInfo gReadCycleInfo;
stReadCycleParam gReadCycleParam;
RAM_PARA gRamPara;

namespace enginetest {

// The hook runs with the new symbol already stored, so it can read it as the last element of
// Captured().
void (*gOnPostDecode)() = nullptr;

// One list for the whole process. A later capture may move its elements, so a reference to one of
// them doesn't outlast the next decode.
std::vector<Seen>& Captured() {
    static std::vector<Seen> seen;
    return seen;
}

void ResetApplication(uint16_t numberOfLabels) {
    Label = stSymbolRec{};
    Label.dbIndex = 10;
    std::memset(gbPreQualLabelBuffer, 0, sizeof gbPreQualLabelBuffer);
    gZQReport.clear();
    glastDecodeTime = 0;
    gReadCycleInfo = stReadCycleInfo{};
    gReadCycleParam = stReadCycleParam{};
    // Only these four settings are reset; a test that changes another field of gRamPara has to
    // restore it itself.
    gRamPara.numberOfLabels = numberOfLabels;
    gRamPara.gradingNeeded = 0;
    gRamPara.optimizingState = 0;
    gRamPara.trainingState = 0;
    Captured().clear();
    gOnPostDecode = nullptr;
}

Modules ZintModules(const std::string& type, const std::string& data, const std::string& extra, int rowModules) {
    Modules m;
    m.rows = vxtest::zintDump(type, data, extra);
    // An empty dump gives width 0 and no rows, which Draw renders as a plain light patch.
    m.width = m.rows.empty() ? 0 : static_cast<int>(m.rows[0].size());
    m.rowHeight.assign(m.rows.size(), m.rows.size() == 1 ? rowModules : 1);
    return m;
}

// Works on its own copy. Surplus heights are ignored and rows without one keep theirs: {3, 5} on
// three rows of height 1 gives 3, 5, 1.
Modules WithRowHeights(Modules m, const std::vector<int>& heights) {
    for (size_t i = 0; i < m.rowHeight.size() && i < heights.size(); ++i) m.rowHeight[i] = heights[i];
    return m;
}

Modules WriterModules(const std::string& format, const std::string& data) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormatFromString(format));
    // No margin here, since Draw adds the quiet zone; size 0 by 0 in encode asks for the smallest
    // matrix, one cell per module.
    writer.setMargin(0);
    ZXing::BitMatrix bits = writer.encode(data, 0, 0);
    Modules m;
    m.width = bits.width();
    for (int y = 0; y < bits.height(); ++y) {
        std::vector<uint8_t> row(m.width);
        for (int x = 0; x < m.width; ++x) row[x] = bits.get(x, y) ? 1 : 0;
        m.rows.push_back(row);
    }
    m.rowHeight.assign(m.rows.size(), m.rows.size() == 1 ? 40 : 1);
    return m;
}

void Draw(Image& img, const Modules& m, double scale, double cx, double cy, double angle, int quiet, uint8_t dark,
          uint8_t light, double tilt) {
    // Maps each module line to its row: heights 3, 1, 2 give 0, 0, 0, 1, 2, 2, so the symbol is 6
    // modules high.
    std::vector<int> rowOf;
    for (size_t r = 0; r < m.rows.size(); ++r)
        for (int k = 0; k < m.rowHeight[r]; ++k) rowOf.push_back(static_cast<int>(r));
    int mh = static_cast<int>(rowOf.size());
    double a = angle * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    double t = tilt * M_PI / 180.0, ct = std::cos(t), st = std::sin(t);
    double hw = (m.width / 2.0 + quiet) * scale, hh = (mh / 2.0 + quiet) * scale;
    double dist = 6 * hw;   // the camera's distance, in the symbol's own pixels
    // Half the diagonal covers the symbol at any angle. Tilt enlarges the near side by at most 6 /
    // (6 - 1) = 1.2, as the camera stands six half widths away, so 1.3 is enough; the 2 allows for
    // rounding.
    double reach = std::sqrt(hw * hw + hh * hh) * (tilt != 0 ? 1.3 : 1.0) + 2;
    for (int y = std::max(0, static_cast<int>(cy - reach)); y < std::min(img.height, static_cast<int>(cy + reach)); ++y)
        for (int x = std::max(0, static_cast<int>(cx - reach)); x < std::min(img.width, static_cast<int>(cx + reach)); ++x) {
            // 3 x 3 samples per pixel, as a lens and sensor average a module's edge.
            int darkSamples = 0, inside = 0;
            for (int sy = 0; sy < 3; ++sy)
                for (int sx = 0; sx < 3; ++sx) {
                    double dx = x + (sx + 0.5) / 3 - cx, dy = y + (sy + 0.5) / 3 - cy;
                    // Turns the sample back by the angle into the symbol's own axes. Going from
                    // picture to symbol gives every pixel a value, with no holes.
                    double px = dx * ca + dy * sa, py = -dx * sa + dy * ca;
                    if (tilt != 0) {
                        // Back from the picture to the tilted plane.
                        double den = dist * ct - px * st;
                        // Such a sample has no point on the plane in front of the camera, so it
                        // counts as outside.
                        if (den <= 0) continue;
                        double pu = px * dist / den;
                        py = py * (dist + pu * st) / dist;
                        px = pu;
                    }
                    double u = px / scale + m.width / 2.0, v = py / scale + mh / 2.0;
                    if (u < -quiet || v < -quiet || u >= m.width + quiet || v >= mh + quiet) continue;
                    ++inside;
                    // Floor matters in the quiet zone: -0.5 must become -1, where a plain cast
                    // would give 0 and pick up the first module.
                    int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
                    darkSamples += iu >= 0 && iv >= 0 && iu < m.width && iv < mh && m.rows[rowOf[iv]][iu];
                }
            if (inside == 0) continue;
            uint8_t& px = img.pixels[static_cast<size_t>(y) * img.width + x];
            double ground = inside == 9 ? light : px;
            // Samples outside the symbol keep the old level, which blends the border in. With 6 of
            // 9 inside, 3 of them dark, dark 30, light 235 and ground 200: (90 + 705 + 600) / 9 =
            // 155.
            double value = (darkSamples * dark + (inside - darkSamples) * light + (9 - inside) * ground) / 9.0;
            px = static_cast<uint8_t>(value + 0.5);
        }
}

namespace {
// Clamps before the cast, since converting a double outside the target's range is undefined.
// Adding 0.5 rounds to nearest, and 255.5 still truncates to 255.
uint8_t Clip(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }
}  // namespace

void AddNoise(Image& img, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    for (uint8_t& p : img.pixels) p = Clip(p + noise(rng));
}

// Blurs along rows, then along columns, which equals the two-dimensional Gaussian at less cost.
// Sigma must be above 0 because it divides. A sigma of 1.5 gives radius 5 and 11 weights.
void Blur(Image& img, double sigma) {
    int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
    // Weights that sum to 1 leave an even area at its level.
    for (double& v : k) v /= sum;
    int w = img.width, h = img.height;
    // Holds the row pass unrounded, so rounding happens once, and lets the column pass overwrite
    // the image without reading its own results.
    std::vector<double> tmp(img.pixels.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double acc = 0;
            for (int i = -r; i <= r; ++i) acc += k[i + r] * img.pixels[static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
            tmp[static_cast<size_t>(y) * w + x] = acc;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double acc = 0;
            for (int i = -r; i <= r; ++i) acc += k[i + r] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
            img.pixels[static_cast<size_t>(y) * w + x] = Clip(acc);
        }
}

void Gradient(Image& img, double x0, double x1, double f0, double f1) {
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            // With x0 = 100, x1 = 300, f0 = 1 and f1 = 0.5, column 200 has t = 0.5 and factor
            // 0.75, so 200 becomes 150. If x1 isn't above x0, the whole image is scaled by f0.
            double t = x1 > x0 ? std::clamp((x - x0) / (x1 - x0), 0.0, 1.0) : 0.0;
            uint8_t& p = img.pixels[static_cast<size_t>(y) * img.width + x];
            p = Clip(p * (f0 + (f1 - f0) * t));
        }
}

void Blot(Image& img, double cx, double cy, double r, uint8_t level) {
    for (int y = std::max(0, static_cast<int>(cy - r)); y <= std::min(img.height - 1, static_cast<int>(cy + r)); ++y)
        for (int x = std::max(0, static_cast<int>(cx - r)); x <= std::min(img.width - 1, static_cast<int>(cx + r)); ++x)
            if (std::hypot(x - cx, y - cy) <= r) img.pixels[static_cast<size_t>(y) * img.width + x] = level;
}

void Glare(Image& img, double cx, double cy, double r, int peak) {
    for (int y = std::max(0, static_cast<int>(cy - 2 * r)); y <= std::min(img.height - 1, static_cast<int>(cy + 2 * r)); ++y)
        for (int x = std::max(0, static_cast<int>(cx - 2 * r)); x <= std::min(img.width - 1, static_cast<int>(cx + 2 * r)); ++x) {
            double d = std::hypot(x - cx, y - cy) / r;
            uint8_t& p = img.pixels[static_cast<size_t>(y) * img.width + x];
            // At distance r about 13.5% of the peak is left, 27 of 200. At 2r it is 0.03%, so the
            // box's edge doesn't show.
            p = Clip(p + peak * std::exp(-d * d * 2));
        }
}

}  // namespace enginetest

// The image task's hand-over: the engine calls it once per symbol, outside its lock.
void ip_PostDecode() {
    enginetest::Seen s;
    s.rec = Label;
    // The text is copied now because the next decode may reuse the buffer; tests should read data
    // and not rec.pData.
    s.data.assign(Label.pData ? Label.pData : "", Label.length);
    enginetest::Captured().push_back(s);
    if (enginetest::gOnPostDecode) enginetest::gOnPostDecode();
}
