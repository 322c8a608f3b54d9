// The linear finder: scan lines across the window in several directions, each line
// decoded on its own, the lines that read the same symbol grouped into one symbol.
//
// Every decode call of the library sees a single line, so it never merges lines
// itself: the grouping is ours. (The library's own multi-line merge asserts when one
// image holds two equal symbols, and its downscaled passes are never used here.)
// Nothing here touches application state: a direction may run with the CPU released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linear_config.h"

enum class LinearKind : uint8_t { Code39, Code128, I2of5, UpcA, UpcE, Ean13, Ean8 };

struct LinearPoint {
    double x, y;
};

struct LinearSymbol {
    LinearKind kind;
    std::string data;            // as transmitted: check digits and add-on as configured
    char aimLetter;
    char aimModifier;
    bool fnc1Start;              // GS1 form of Code 128
    bool reverse = false;        // light bars on a dark ground
    LinearPoint corner[4];       // window pixels: start and end of the upper edge, end and start of the lower
    int lines;                   // scan lines that read it
    int dark, light;             // grey levels along its first line
    int ppeTenths;               // narrow element width, tenths of a pixel
    uint32_t decodeUs;           // time in the line decoder for its lines
};

class LinearScanner {
public:
    // The window's first pixel, its row stride and size.
    LinearScanner(const uint8_t* window, int stride, int width, int height, const LinearSetup& setup);

    int directions() const { return directions_; }
    // Scans direction k (0 .. directions()-1, k x 180 / directions degrees) and appends
    // the symbols not already in found. Returns the number of line reads.
    int scanDirection(int k, std::vector<LinearSymbol>& found);

private:
    struct Impl;
    const uint8_t* window_;
    int stride_, width_, height_;
    LinearSetup setup_;
    int directions_;
};

// Applies the symbology rules of the setup to one line's read (check digits, add-on,
// lengths). False when the read is not to be reported.
bool LinearApplyRules(const LinearSetup& setup, LinearSymbol& sym, const std::string& raw);
