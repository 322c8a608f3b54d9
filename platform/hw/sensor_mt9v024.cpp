// MT9V024 registers: chip version, window and blanking, chip control (snapshot or
// master mode), shutter, reset, gain, temperature, and the automatic exposure and gain
// with their current values. Pixel clock 24 MHz.
#include "hw/sensor_mt9v024.h"

#include <algorithm>
#include <cmath>

namespace hw {
namespace {

// Register addresses are one byte wide and each register holds a 16-bit value, so neighbours
// differ by 1, not 2.
enum Mt9v024Reg : uint16_t {
    CHIP_VERSION = 0x00, COL_START = 0x01, ROW_START = 0x02, WINDOW_HEIGHT = 0x03,
    WINDOW_WIDTH = 0x04, H_BLANK = 0x05, V_BLANK = 0x06, CHIP_CONTROL = 0x07,
    PIXEL_OP_MODE = 0x0A, SHUTTER_WIDTH = 0x0B, RESET = 0x0C, READ_MODE = 0x0D,
    ANALOG_GAIN = 0x35, TEMP_REF = 0x60, ROW_NOISE = 0x70, ROW_NOISE_CONST = 0x71,
    AE_TARGET = 0xA5, AE_MAX_GAIN = 0xAB, AE_MIN_SHUTTER = 0xAC, AE_MAX_SHUTTER = 0xAD,
    AEC_AGC_ENABLE = 0xAF, AE_PIXEL_COUNT = 0xB0, AGC_OUTPUT = 0xBA, AEC_OUTPUT = 0xBB,
    AE_MEAN = 0xBC, TEMPERATURE = 0xC1, FINE_SHUTTER = 0xD5,
};

constexpr double kPixelClockUs = 0.04166;
constexpr unsigned kArrayCols = 752, kArrayRows = 480;
constexpr unsigned kFirstCol = 1, kFirstRow = 4;          // the first active column and row
constexpr uint16_t kBin2x2 = 0x5, kFlip = (1u << 4) | (1u << 5);   // READ_MODE

}  // namespace

// One address byte, two value bytes, pointer step 1: a write of four value bytes starting at 0x03
// fills 0x03 and then 0x04.
SensorMt9v024::SensorMt9v024() : SensorChip(HW_SENSOR_MT9V024, 0xB8, 1, 2, 1) {}

// The base class clears the register map before calling this, so a register not set here reads as
// 0. Storing through reg() bypasses the read-only check and written().
void SensorMt9v024::loadDefaults() {
    armed_ = false;
    temperatureReads_ = 0;
    reg(CHIP_VERSION) = 0x1324;
    reg(COL_START) = 1; reg(ROW_START) = 4; reg(WINDOW_HEIGHT) = 480; reg(WINDOW_WIDTH) = 752;
    reg(H_BLANK) = 94; reg(V_BLANK) = 45;
    reg(CHIP_CONTROL) = 0x0388;                  // master mode: streams from power-on
    reg(PIXEL_OP_MODE) = 0x0164; reg(SHUTTER_WIDTH) = 480; reg(RESET) = 0; reg(READ_MODE) = 0x0300;
    reg(ANALOG_GAIN) = 16; reg(TEMP_REF) = 0; reg(ROW_NOISE) = 0x0034; reg(ROW_NOISE_CONST) = 0x002A;
    reg(AE_TARGET) = 0x003A; reg(AE_MAX_GAIN) = 64; reg(AE_MIN_SHUTTER) = 1; reg(AE_MAX_SHUTTER) = 480;
    // Both low bits set: exposure and gain start out automatic, and the manual shutter and gain
    // only seed the loop.
    reg(AEC_AGC_ENABLE) = 0x0003; reg(AE_PIXEL_COUNT) = 0xABE0;
    reg(AGC_OUTPUT) = 16; reg(AEC_OUTPUT) = 480; reg(AE_MEAN) = 0; reg(FINE_SHUTTER) = 0;
}

bool SensorMt9v024::isReadOnly(uint16_t r) const {
    return r == CHIP_VERSION || r == AGC_OUTPUT || r == AEC_OUTPUT || r == AE_MEAN || r == TEMPERATURE;
}

bool SensorMt9v024::readSpecial(uint16_t r, uint16_t* value) {
    switch (r) {
    case TEMP_REF: {
        // The stored word selects what is read back: 18 and 19 return the two calibration
        // references, anything else returns itself.
        uint16_t select = get(TEMP_REF);
        *value = select == 18 ? kRef0 : select == 19 ? kRef1 : select;
        return true;
    }
    case TEMPERATURE: {
        // The first reading after a reset comes before the first conversion.
        if (temperatureReads_++ == 0) { *value = 0; return true; }
        // Straight line through the calibration points: 55 degrees gives kRef0, 100 degrees gives
        // kRef1.
        double counts = kRef0 + (temperature() - 55.0) * (kRef1 - kRef0) / 45.0;
        *value = static_cast<uint16_t>(std::clamp(std::lround(counts), 1l, 0x3FFl));
        return true;
    }
    default:
        return false;
    }
}

void SensorMt9v024::written(uint16_t r, uint16_t value) {
    if (r == RESET) {
        // Cleared through reg(), so written() is not entered again.
        reg(RESET) = 0;                          // self-clearing
        if (value & 1u) {
            armed_ = true;
            // abortFrame() cancels the frame event, so it must come before restartFrames(), which
            // may schedule it anew.
            abortFrame();
            restartFrames();
        }
    }
}

bool SensorMt9v024::streaming() const { return ((get(CHIP_CONTROL) >> 3) & 3u) == 1u; }

// With the defaults, (752 + 94) * 0.04166 is about 35.2 us per row.
double SensorMt9v024::rowUs() const { return (get(WINDOW_WIDTH) + get(H_BLANK)) * kPixelClockUs; }

double SensorMt9v024::manualExposureUs() const {
    return get(SHUTTER_WIDTH) * rowUs() + get(FINE_SHUTTER) * kPixelClockUs;
}

// Sixteenths, floored at 1x: 16 gives 1.0, 40 gives 2.5, and 5 still gives 1.0.
double SensorMt9v024::manualGain() const { return std::max(16u, get(ANALOG_GAIN) & 0x7Fu) / 16.0; }

// Blanking rows count too: 525 default rows take about 18.5 ms.
double SensorMt9v024::frameTimeUs() const { return (get(WINDOW_HEIGHT) + get(V_BLANK)) * rowUs(); }

AeSettings SensorMt9v024::aeSettings() const {
    AeSettings ae;
    uint16_t enable = get(AEC_AGC_ENABLE);
    ae.aec = enable & 1u;
    ae.agc = enable & 2u;
    ae.target = (get(AE_TARGET) & 0x3F) / 64.0;
    ae.minUs = std::max<uint16_t>(get(AE_MIN_SHUTTER), 1) * rowUs();
    ae.maxUs = std::max<uint16_t>(get(AE_MAX_SHUTTER), 1) * rowUs();
    // 64 gives 4x, the same ceiling publish() can report.
    ae.maxGain = std::clamp((get(AE_MAX_GAIN) & 0x7F) / 16.0, 1.0, 4.0);
    return ae;
}

// Nearest sixteenth: 1.53 becomes 24/16 = 1.5. With both loops on, stepAe() then recomputes the
// exposure from the rounded gain.
double SensorMt9v024::quantizeGain(double gain) const { return std::round(gain * 16.0) / 16.0; }

void SensorMt9v024::publish(double exposureUs, double gain, double mean) {
    reg(AEC_OUTPUT) = static_cast<uint16_t>(std::lround(exposureUs / rowUs()));
    reg(AGC_OUTPUT) = static_cast<uint16_t>(std::clamp(std::lround(gain * 16.0), 16l, 64l));
    // A full-scale mean of 1.0 would give 64, hence the cap at 63.
    reg(AE_MEAN) = static_cast<uint16_t>(std::min(63l, std::lround(mean * 64.0)));
}

// The window from the first active column and row, binned 2x2 when both row and column
// binning are 2; row and column flip together turn the read-out 180 degrees, and the
// rotated image's window starts where the array's ends.
bool SensorMt9v024::sceneShot(SceneShot* shot, unsigned* extraLines) const {
    unsigned cols = get(WINDOW_WIDTH), rows = get(WINDOW_HEIGHT);
    // On false no frame is sent, and the mean is estimated by sceneMean() instead.
    if (cols == 0 || rows == 0 || cols > kArrayCols || rows > kArrayRows) return false;
    // Registers count from the first active column, so 1 maps to 0; smaller values also give 0
    // rather than wrapping the unsigned difference.
    unsigned x0 = get(COL_START) > kFirstCol ? get(COL_START) - kFirstCol : 0;
    unsigned y0 = get(ROW_START) > kFirstRow ? get(ROW_START) - kFirstRow : 0;
    uint16_t mode = get(READ_MODE);
    bool flip = (mode & kFlip) == kFlip;
    shot->arrayCols = kArrayCols;
    shot->arrayRows = kArrayRows;
    // For example, x0 = 10 with 640 columns starts at 752 - 10 - 640 = 102 when flipped; a window
    // past the array's edge starts at 0 instead of wrapping.
    shot->x = flip ? (x0 + cols <= kArrayCols ? kArrayCols - x0 - cols : 0) : x0;
    shot->y = flip ? (y0 + rows <= kArrayRows ? kArrayRows - y0 - rows : 0) : y0;
    shot->cols = cols;
    shot->rows = rows;
    shot->bin = (mode & 0xFu) == kBin2x2 ? 2 : 1;
    shot->flip = flip;
    *extraLines = 0;
    return true;
}

}  // namespace hw
