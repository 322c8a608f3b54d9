// A region of the window as its own grey image, and what the reading does to it
// before the library sees it: the grey range stretched to the full range, the
// polarity turned, a light smoothing, half or double scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vgrid {

struct Gray {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;   // row stride = width
    const uint8_t* Row(int y) const { return pixels.data() + static_cast<size_t>(y) * width; }
};

// Maps the region's darkest and lightest percent to 0 and 255.
void Stretch(Gray& img);
Gray Inverted(const Gray& img);
// 3 x 3 binomial smoothing: sensor noise down, module edges kept.
Gray Smoothed(const Gray& img);
// Each output pixel the mean of two by two.
Gray HalfScale(const Gray& img);
// The image turned by angle degrees (edges in that direction brought upright) and
// scaled by factor; the output holds the whole turned image. Enlarged images are
// sampled with a cubic kernel that keeps small modules apart, the others bilinear.
// Map() takes an output point back.
struct Warp {
    double factor = 1, ca = 1, sa = 0;       // the turn's cosine and sine
    double cx = 0, cy = 0, uc = 0, vc = 0;   // centres of the source and the output
    Gray image;
    void Map(double u, double v, double& x, double& y) const;
};
Warp Warped(const Gray& img, double angle, double factor);
// The size of the smallest elements in pixels, from the runs along the rows through the
// region's middle half; 0 when the region shows no runs.
double ElementSize(const Gray& img);

}  // namespace vgrid
