// Quality measures of a decoded symbol, taken from the pixels inside and around its
// four corners: symbol contrast and the histogram ends always, the rest of the
// quality block (element size, module counts, axial non-uniformity, quiet zone) when
// grading is asked for.
#pragma once

#include <cstdint>

namespace vgrid {

struct Quality {
    int contrast = 0;         // %
    int darkLevel = 0;        // grey level at the dark end of the histogram
    int lightLevel = 0;       // grey level at the light end
    int columns = 0, rows = 0;   // modules (matrix symbols), 0 when not measured
    int ppeTenths = 0;        // pixels per element (narrow bar or module), tenths
    int xavgTenths = 0, yavgTenths = 0;
    int axialNonUniformity = 0;  // hundredths
    int quietZone = 0;        // 1 pass, 0 fail
};

// corners: x0, y0, ..., x3, y3 in window pixels (top left, top right, bottom right,
// bottom left as the decoder saw the symbol). matrix: a two-dimensional symbol.
// reverse: light on a dark ground.
Quality MeasureQuality(const uint8_t* window, int stride, int width, int height, const double* corners,
                       bool matrix, bool full, bool reverse);

}  // namespace vgrid
