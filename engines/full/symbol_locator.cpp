#include "symbol_locator.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdlib>

namespace vgrid {
namespace {

// What counts as an edge follows the image's own noise: |gx| + |gy| of a sampled pixel
// must reach kNoiseFactor times the gradient of the quietest cells (their mean, at the
// kQuietShare percentile of all cells), and never less than kMinEdge. The gradient is
// kept in bins so that the count above the threshold is known once the threshold is.
constexpr int kMinEdge = 8;
constexpr double kNoiseFactor = 4.0;
constexpr double kQuietShare = 0.1;
constexpr int kClipped = 6;           // mean grey level this near black or white
constexpr int kBinEdges[SymbolLocator::kBins] = {8, 11, 16, 22, 32, 45, 64, 90};
constexpr int kMinRegionCells = 2;

int BinOf(int g) {
    int b = -1;
    while (b + 1 < SymbolLocator::kBins && g >= kBinEdges[b + 1]) ++b;
    return b;
}

}  // namespace

void SymbolLocator::Scan(const uint8_t* window, int stride, int width, int height) {
    cols_ = (width + kCell - 1) / kCell;
    rows_ = (height + kCell - 1) / kCell;
    cells_.assign(static_cast<size_t>(cols_) * rows_, Cell{});
    regions_.clear();
    if (width < 8 || height < 8) return;
    static const auto kBinOf = [] {
        std::array<int8_t, 512> t{};
        for (int g = 0; g < 512; ++g) t[g] = static_cast<int8_t>(BinOf(g));
        return t;
    }();

    // Central differences, two rows or columns summed: smooth enough that a slanted
    // edge shows its direction rather than its pixel steps, short enough for fine bars.
    for (int y = 2; y < height - 3; y += 2) {
        const uint8_t* row = window + static_cast<ptrdiff_t>(y) * stride;
        const uint8_t* below = row + stride;
        const uint8_t* up = row - stride;
        const uint8_t* down = row + 2 * stride;
        Cell* cellRow = &cells_[static_cast<size_t>(y / kCell) * cols_];
        for (int x = 2; x < width - 3; x += 2) {
            int gx = (row[x + 2] + below[x + 2] - row[x - 1] - below[x - 1]) / 2;
            int gy = (down[x] + down[x + 1] - up[x] - up[x + 1]) / 2;
            Cell& c = cellRow[x / kCell];
            uint8_t v = row[x];
            c.lo = std::min(c.lo, v);
            c.hi = std::max(c.hi, v);
            c.level += v;
            ++c.samples;
            int g = std::abs(gx) + std::abs(gy);
            c.gradient += g;
            int bin = kBinOf[std::min(g, 511)];
            if (bin >= 0) {
                ++c.bins[bin];
                c.sxx += static_cast<float>(gx * gx);
                c.syy += static_cast<float>(gy * gy);
                c.sxy += static_cast<float>(gx * gy);
                float d = static_cast<float>(gx * gx - gy * gy), e = static_cast<float>(2 * gx * gy);
                float g2 = static_cast<float>(gx * gx + gy * gy);
                c.c4 += (d * d - e * e) / g2;
                c.s4 += 2 * d * e / g2;
            }
        }
    }

    // The noise floor, and the edge threshold over it. Cells clipped at black or white
    // show no noise and are left out.
    std::vector<float> quiet;
    for (const Cell& c : cells_)
        if (c.samples > 0 && c.level > kClipped * c.samples && c.level < (255 - kClipped) * c.samples)
            quiet.push_back(c.gradient / c.samples);
    int firstBin = 0;
    if (!quiet.empty()) {
        auto at = quiet.begin() + static_cast<ptrdiff_t>(kQuietShare * (quiet.size() - 1));
        std::nth_element(quiet.begin(), at, quiet.end());
        double threshold = std::max<double>(kMinEdge, kNoiseFactor * *at);
        while (firstBin + 1 < kBins && kBinEdges[firstBin] < threshold) ++firstBin;
    }
    const int edgeThreshold = kBinEdges[firstBin];
    busy_.assign(cells_.size(), 0);
    for (size_t i = 0; i < cells_.size(); ++i) {
        const Cell& c = cells_[i];
        int edges = 0;
        for (int b = firstBin; b < kBins; ++b) edges += c.bins[b];
        busy_[i] = c.samples > 0 && c.hi - c.lo >= edgeThreshold && edges * 8 >= c.samples;
    }
    // Grown by one cell so that wide spaces and large modules do not split a symbol.
    std::vector<uint8_t> grown(cells_.size(), 0);
    for (int cy = 0; cy < rows_; ++cy)
        for (int cx = 0; cx < cols_; ++cx) {
            if (!busy_[cy * cols_ + cx]) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = cx + dx, ny = cy + dy;
                    if (nx >= 0 && ny >= 0 && nx < cols_ && ny < rows_) grown[ny * cols_ + nx] = 1;
                }
        }

    std::vector<int> label(cells_.size(), -1);
    std::vector<int> stack;
    for (int start = 0; start < static_cast<int>(cells_.size()); ++start) {
        if (!grown[start] || label[start] >= 0) continue;
        Region r{};
        int minX = cols_, minY = rows_, maxX = -1, maxY = -1;
        double sxx = 0, syy = 0, sxy = 0, c4 = 0, s4 = 0;
        double mid = 0, ground = 0;
        int groundCells = 0;
        int lo = 255, hi = 0;
        stack.assign(1, start);
        label[start] = start;
        while (!stack.empty()) {
            int i = stack.back();
            stack.pop_back();
            int cx = i % cols_, cy = i / cols_;
            minX = std::min(minX, cx); maxX = std::max(maxX, cx);
            minY = std::min(minY, cy); maxY = std::max(maxY, cy);
            if (busy_[i]) {
                const Cell& c = cells_[i];
                r.cells.push_back(i);
                sxx += c.sxx; syy += c.syy; sxy += c.sxy;
                c4 += c.c4; s4 += c.s4;
                lo = std::min<int>(lo, c.lo);
                hi = std::max<int>(hi, c.hi);
                mid += (c.lo + c.hi) / 2.0;
            } else if (cells_[i].samples > 0) {
                // The ring grown around the busy cells: the symbol's ground.
                ground += cells_[i].level / cells_[i].samples;
                ++groundCells;
            }
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = cx + dx, ny = cy + dy;
                    if (nx < 0 || ny < 0 || nx >= cols_ || ny >= rows_) continue;
                    int n = ny * cols_ + nx;
                    if (grown[n] && label[n] < 0) { label[n] = start; stack.push_back(n); }
                }
        }
        if (static_cast<int>(r.cells.size()) < kMinRegionCells) continue;
        // The grown border already gives one cell of margin around the busy cells.
        r.x0 = minX * kCell;
        r.y0 = minY * kCell;
        r.x1 = std::min(width, (maxX + 1) * kCell);
        r.y1 = std::min(height, (maxY + 1) * kCell);
        double theta = 0.5 * std::atan2(2 * sxy, sxx - syy) * 180.0 / M_PI;
        if (theta < 0) theta += 180.0;
        r.angle = theta;
        double total = sxx + syy;
        r.coherence = total > 0 ? std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy) / total : 0;
        double grid = 0.25 * std::atan2(s4, c4) * 180.0 / M_PI;
        r.gridAngle = grid < 0 ? grid + 90.0 : grid;
        r.contrast = hi - lo;
        r.darkGround = groundCells > 0 && ground / groundCells < mid / r.cells.size();
        regions_.push_back(std::move(r));
    }
    std::stable_sort(regions_.begin(), regions_.end(),
                     [](const Region& a, const Region& b) { return a.cells.size() > b.cells.size(); });
}

int SymbolLocator::UncoveredCells(const Region& region, const std::vector<std::vector<double>>& quads) const {
    int n = 0;
    for (int i : region.cells) {
        double x = (i % cols_) * kCell + kCell / 2.0, y = (i / cols_) * kCell + kCell / 2.0;
        bool covered = false;
        for (const auto& q : quads)
            if (InsideQuad(q.data(), x, y, kCell)) { covered = true; break; }
        if (!covered) ++n;
    }
    return n;
}

void GrowQuad(const double* q, double grow, double* out) {
    double cx = (q[0] + q[2] + q[4] + q[6]) / 4, cy = (q[1] + q[3] + q[5] + q[7]) / 4;
    for (int k = 0; k < 4; ++k) {
        double dx = q[2 * k] - cx, dy = q[2 * k + 1] - cy;
        double len = std::sqrt(dx * dx + dy * dy);
        double f = len > 0 ? (len + grow) / len : 1;
        out[2 * k] = cx + dx * f;
        out[2 * k + 1] = cy + dy * f;
    }
}

bool InsideQuad(const double* q, double x, double y, double grow) {
    double p[8];
    if (grow != 0.0) {
        GrowQuad(q, grow, p);
        q = p;
    }
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        double ax = q[2 * k], ay = q[2 * k + 1], bx = q[(2 * k + 2) % 8], by = q[(2 * k + 3) % 8];
        double cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
        int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
        if (s == 0) continue;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

}  // namespace vgrid
