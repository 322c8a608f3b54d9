// The symbologies of a configuration slot as zxing-cpp sees them, the calls into
// zxing-cpp, and the slot's own rules applied to what it reads.
//
// zxing-cpp 1.4 as shipped aborts the process when its multi-symbol search meets the
// same linear symbol twice (its downscale pyramid, stacked GS1 DataBar), so every call
// here asks for one symbol with downscaling off; further symbols in a region are
// found by erasing what was read and asking again. Its DataBar readers can trip the
// same assertion within one pass over one symbol; TryRead reads them on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/Result.h>

#include "engine_config.h"
#include "symbol_locator.h"

namespace vgrid {

ZXing::BarcodeFormats EnabledFormats(const ConfigTree& cfg);
ZXing::DecodeHints HintsFor(const ConfigTree& cfg, ZXing::BarcodeFormats formats);

// The symbology number and report name of a zxing format (0 and "" for none we report).
uint8_t SymbologyNumber(ZXing::BarcodeFormat format);
const char* FamilyName(ZXing::BarcodeFormat format);
bool IsMatrix(ZXing::BarcodeFormat format);

// The slot's rules on a decoded symbol: false when it must not be reported; else data
// holds the bytes to report (check digits and start/stop characters as configured).
bool ApplyRules(const ConfigTree& cfg, const ZXing::Result& result, std::string& data);

// One symbol from the image through the library, or nothing; nothing the library
// throws leaves the engine (a throw is a symbol not read).
bool TryRead(const uint8_t* data, int w, int h, int stride, const ZXing::DecodeHints& hints, ZXing::Result& r);

// A region whose edges mostly run one way: bars of a linear or stacked symbol.
bool IsLinearRegion(const Region& region);

struct ReadResult {
    ZXing::Result result;
    double corners[8];     // window pixels
    bool reverse = false;
};

// Which way round a region's symbols are printed: either, dark on light, light on dark.
enum class Polarity { Either, Dark, Light };

// One symbol from the region (erasing the quads already read in it), or nothing. The
// first look (further false) reads the region, stretched to the full grey range, in
// the polarity its ground suggests. The further tries read its bars from scan lines,
// the other polarity, and the region enlarged (and squared up) or at half scale, each
// while budget lasts and taking its pixels off it. Runs with the CPU released.
bool ReadRegion(const uint8_t* window, int stride, int width, int height, const Region& region,
                const std::vector<std::vector<double>>& erase, const ZXing::DecodeHints& hints, Polarity polarity,
                bool further, long& budget, ReadResult& out);
// A linear symbol read on one line (or a few) has a thin quad: grows it across the
// bars as far as the pixels keep the line's bar pattern, so that erasing or comparing
// it covers the whole symbol.
void ThickenLinear(const uint8_t* window, int stride, int width, int height, double* corners);

// One symbol from the whole window.
bool ReadWindow(const uint8_t* window, int stride, int width, int height, const ZXing::DecodeHints& hints,
                ReadResult& out);

}  // namespace vgrid
