// Linear symbols read from scan lines across their bars. Each line is the average of a
// band of pixels along the bars, cut into bars and spaces at its edges (where its
// slope peaks) rather than at a grey level, so that blur, noise, a brightness gradient
// over the symbol or a faint print leave the bars where they are; the lines go to the
// library as a small image of black and white rows, which it reads as it reads any
// linear symbol (two lines must agree).
#pragma once

#include <cstdint>

#include <ZXing/DecodeHints.h>
#include <ZXing/Result.h>

namespace vgrid {

// img: w x h grey pixels with row stride, dark bars on a light ground. angle: the
// direction across the bars (degrees, image y down). Fills the result and its corners
// (image pixels) when a symbol is read.
bool ReadBars(const uint8_t* img, int w, int h, int stride, double angle, const ZXing::DecodeHints& hints,
              ZXing::Result& result, double* corners);

}  // namespace vgrid
