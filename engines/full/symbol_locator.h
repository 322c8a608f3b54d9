// Where in a window symbols may lie: a cheap edge scan on a grid of cells, then the
// busy cells grouped into regions, each with its dominant edge direction. The
// decoders then work on each region alone, so a symbol anywhere in the window, at any
// angle, is handed to them near the middle of what they see.
#pragma once

#include <cstdint>
#include <vector>

namespace vgrid {

constexpr int kCell = 16;   // pixels per cell side

struct Region {
    int x0, y0, x1, y1;         // window pixels, end exclusive, margin included
    double angle;               // dominant gradient direction, degrees in [0, 180)
    double coherence;           // 0 (edges every way) .. 1 (all edges one way)
    double gridAngle;           // direction of a square grid's edges, degrees in [0, 90)
    int contrast;               // grey levels between the darkest and lightest samples
    bool darkGround;            // the ground around it is darker than its middle grey
    std::vector<int> cells;     // busy cells, as cy * cellColumns + cx
};

class SymbolLocator {
public:
    // Scans the window and groups its busy cells, largest regions first.
    void Scan(const uint8_t* window, int stride, int width, int height);
    const std::vector<Region>& Regions() const { return regions_; }
    static constexpr int kBins = 8;   // gradient bins of a cell
    int CellColumns() const { return cols_; }
    // Busy cells of region whose centre lies outside every quad (window pixels, 4
    // points each); tells whether a region may hold a further symbol.
    int UncoveredCells(const Region& region, const std::vector<std::vector<double>>& quads) const;

private:
    struct Cell {
        float sxx = 0, syy = 0, sxy = 0;
        float c4 = 0, s4 = 0;   // edges folded modulo 90 degrees (square grids)
        float gradient = 0;     // sum of |gx| + |gy|
        int level = 0;          // sum of grey levels
        int samples = 0;
        int bins[kBins] = {};   // samples by gradient, from the lowest edge threshold up
        uint8_t lo = 255, hi = 0;
    };
    std::vector<Cell> cells_;
    std::vector<uint8_t> busy_;
    std::vector<Region> regions_;
    int cols_ = 0, rows_ = 0;
};

// 1 when point (x, y) lies inside the convex quad (x0, y0, ..., x3, y3) grown by grow
// pixels around its centre.
bool InsideQuad(const double* quad, double x, double y, double grow = 0.0);
// The quad grown by grow pixels around its centre, into out.
void GrowQuad(const double* quad, double grow, double* out);

}  // namespace vgrid
