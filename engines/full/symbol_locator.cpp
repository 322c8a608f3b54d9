#include "symbol_locator.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdlib>

namespace vgrid {
namespace {

constexpr int kEdgeThreshold = 16;    // |gx| + |gy| of a sampled pixel that counts as an edge
constexpr int kMinContrast = 30;      // grey levels between a busy cell's extremes
constexpr int kMinRegionCells = 2;

}  // namespace

void SymbolLocator::Scan(const uint8_t* window, int stride, int width, int height) {
    cols_ = (width + kCell - 1) / kCell;
    rows_ = (height + kCell - 1) / kCell;
    cells_.assign(static_cast<size_t>(cols_) * rows_, Cell{0, 0, 0, 0, 0, 0, 0, 255, 0});
    regions_.clear();
    if (width < 8 || height < 8) return;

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
            ++c.samples;
            if (std::abs(gx) + std::abs(gy) > kEdgeThreshold) {
                ++c.edges;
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

    busy_.assign(cells_.size(), 0);
    for (size_t i = 0; i < cells_.size(); ++i) {
        const Cell& c = cells_[i];
        busy_[i] = c.samples > 0 && c.hi - c.lo >= kMinContrast && c.edges * 8 >= c.samples;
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

bool InsideQuad(const double* q, double x, double y, double grow) {
    double cx = (q[0] + q[2] + q[4] + q[6]) / 4, cy = (q[1] + q[3] + q[5] + q[7]) / 4;
    double p[8];
    for (int k = 0; k < 4; ++k) {
        double dx = q[2 * k] - cx, dy = q[2 * k + 1] - cy;
        double len = std::sqrt(dx * dx + dy * dy);
        double f = len > 0 ? (len + grow) / len : 1;
        p[2 * k] = cx + dx * f;
        p[2 * k + 1] = cy + dy * f;
    }
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        double ax = p[2 * k], ay = p[2 * k + 1], bx = p[(2 * k + 2) % 8], by = p[(2 * k + 3) % 8];
        double cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
        int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
        if (s == 0) continue;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

}  // namespace vgrid
