// Test support for the full engine: the application's side of the engine's imports
// (what the image task, the read cycle and the settings would hold), each decoded
// symbol captured as ip_PostDecode sees it, and symbols drawn into grey images from
// the zint tool's module dump or zxing-cpp's writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/read_cycle_records.h"

namespace enginetest {

// One symbol as ip_PostDecode saw Label.
struct Seen {
    stSymbolRec rec;
    std::string data;
};
std::vector<Seen>& Captured();
// Called from ip_PostDecode after the capture (null: nothing).
extern void (*gOnPostDecode)();

// Resets the engine's application globals: Label, the report, the captures, the
// cycle state and the settings the engine reads (numberOfLabels, grading).
void ResetApplication(uint16_t numberOfLabels = 1);

// A symbol's modules, row by row (1 dark), with the height of each row in modules.
struct Modules {
    int width = 0;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<int> rowHeight;
};
// zint --dump of a symbol: type is zint's -b value, extra further zint options. Linear
// symbols (one row) get rowModules as their height.
Modules ZintModules(const std::string& type, const std::string& data, const std::string& extra = "",
                    int rowModules = 40);
// Rows given as the heights of their runs (stacked symbols).
Modules WithRowHeights(Modules m, const std::vector<int>& heights);
// zxing-cpp's writer: format name as zxing spells it ("QRCode", "DataMatrix", ...).
Modules WriterModules(const std::string& format, const std::string& data);

struct Image {
    int width, height;
    std::vector<uint8_t> pixels;
    Image(int w, int h, uint8_t ground = 235) : width(w), height(h), pixels(static_cast<size_t>(w) * h, ground) {}
};
// Draws the symbol centred at (cx, cy), scale pixels per module, turned by angle
// degrees, with a light quiet zone of quiet modules around it. tilt turns the symbol's
// plane about its vertical axis (degrees) as a camera three symbol widths away sees it:
// one side nearer and larger than the other.
void Draw(Image& img, const Modules& m, double scale, double cx, double cy, double angle, int quiet = 6,
          uint8_t dark = 30, uint8_t light = 235, double tilt = 0);

// What light, optics and print do to an image, for the harder reading tests.
// Gaussian noise of sigma grey levels on every pixel (seeded, repeatable).
void AddNoise(Image& img, double sigma, unsigned seed);
// Gaussian blur of sigma pixels.
void Blur(Image& img, double sigma);
// Brightness scaled from f0 at column x0 to f1 at column x1 (held beyond them).
void Gradient(Image& img, double x0, double x1, double f0, double f1);
// A disc of grey level `level` and radius r.
void Blot(Image& img, double cx, double cy, double r, uint8_t level);
// A specular spot: up to `peak` grey levels added, falling off over radius r, clipped.
void Glare(Image& img, double cx, double cy, double r, int peak);

// The engine initialised into the application's interface object, every symbology on
// in slot 0, slot 0 current.
class EngineTest : public ::testing::Test {
public:
    void SetUp() override {
        ResetApplication();
        zqInterface.Reset(nullptr, nullptr);
        ASSERT_EQ(InitDecoderInterface(&zqInterface), 0);
        zqInterface.SetSymbologyField(0, ZQ_BIT_ALL);
        zqInterface.SetConfigurationIndex(0);
    }
    void TearDown() override { zqInterface.Reset(nullptr, nullptr); }

    // One pass over the whole image, as the image task runs it.
    static void Decode(Image& img) {
        glastDecodeTime = 0;
        zqInterface.ProcessStart(nullptr);
        zqInterface.DecodeImage(img.pixels.data(), img.width, 0, 0, img.width, img.height);
        zqInterface.ProcessEnd();
    }
    // The data of every symbol reported, in order.
    static std::vector<std::string> Data() {
        std::vector<std::string> out;
        for (const Seen& s : Captured()) out.push_back(s.data);
        return out;
    }
};

}  // namespace enginetest
