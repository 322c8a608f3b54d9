// AR0134 registers: chip id, window and frame timing, integration, restart and stream
// control, gain, temperature sensor, and the automatic exposure with its statistics.
// Pixel clock 66 MHz.
#include "hw/sensor_ar0134.h"

#include <algorithm>
#include <cmath>

namespace hw {
namespace {

enum Ar0134Reg : uint16_t {
    CHIP_ID = 0x3000, Y_START = 0x3002, X_START = 0x3004, Y_END = 0x3006, X_END = 0x3008,
    FRAME_LENGTH = 0x300A, LINE_LENGTH = 0x300C, COARSE = 0x3012, FINE = 0x3014,
    RESET_REG = 0x301A, VT_PIX_DIV = 0x302A, VT_SYS_DIV = 0x302C, PRE_PLL_DIV = 0x302E,
    PLL_MULT = 0x3030, DIGITAL_BINNING = 0x3032, FRAME_STATUS = 0x303C, READ_MODE = 0x3040,
    EMBEDDED = 0x3064, TEST_PATTERN = 0x3070, GAIN = 0x30B0, TEMP_DATA = 0x30B2,
    TEMP_CTRL = 0x30B4, TEMP_CAL_70 = 0x30C6, TEMP_CAL_55 = 0x30C8, COL_CORRECTION = 0x30D4,
    AE_CTRL = 0x3100, AE_TARGET = 0x3102, AE_STEP_A = 0x3108, AE_STEP_B = 0x310A,
    AE_MAX_EXPOSURE = 0x311C, AE_MIN_EXPOSURE = 0x311E, AE_CURRENT_GAIN = 0x312A,
    AE_MEAN = 0x3152, AE_CURRENT_EXPOSURE = 0x3164, AGC_HIGH = 0x3166, AGC_LOW = 0x3168,
};

constexpr uint16_t kRestart = 1u << 1, kStream = 1u << 2;
constexpr uint16_t kStatisticsRows = (1u << 7) | (1u << 8);           // EMBEDDED
constexpr uint16_t kRowFlip = 1u << 14, kColumnMirror = 1u << 15;     // READ_MODE
constexpr unsigned kArrayCols = 1280, kArrayRows = 960;
constexpr double kPixelClockMHz = 66.0;

}  // namespace

SensorAr0134::SensorAr0134() : SensorChip(HW_SENSOR_AR0134, 0x30, 2, 2, 2) {}

void SensorAr0134::loadDefaults() {
    reg(CHIP_ID) = 0x2406;
    reg(Y_START) = 0; reg(X_START) = 0; reg(Y_END) = 959; reg(X_END) = 1279;
    reg(FRAME_LENGTH) = 990; reg(LINE_LENGTH) = 1650;
    reg(COARSE) = 16; reg(FINE) = 0;
    reg(RESET_REG) = 0x10D8;
    reg(VT_PIX_DIV) = 6; reg(VT_SYS_DIV) = 1; reg(PRE_PLL_DIV) = 4; reg(PLL_MULT) = 98;
    reg(DIGITAL_BINNING) = 0; reg(FRAME_STATUS) = 0; reg(READ_MODE) = 0;
    reg(EMBEDDED) = 0x1982; reg(TEST_PATTERN) = 0; reg(GAIN) = 0x0000;
    reg(TEMP_CTRL) = 0; reg(TEMP_CAL_70) = kCal70; reg(TEMP_CAL_55) = kCal55;
    reg(COL_CORRECTION) = 0x6007;
    reg(AE_CTRL) = 0; reg(AE_TARGET) = 0x0800; reg(AE_STEP_A) = 0x0078; reg(AE_STEP_B) = 0x0007;
    reg(AE_MAX_EXPOSURE) = 0x03DE; reg(AE_MIN_EXPOSURE) = 1;
    reg(AE_CURRENT_GAIN) = 0; reg(AE_MEAN) = 0; reg(AE_CURRENT_EXPOSURE) = 16;
    reg(AGC_HIGH) = 0x01F4; reg(AGC_LOW) = 0x0140;
}

bool SensorAr0134::isReadOnly(uint16_t r) const {
    switch (r) {
    case CHIP_ID: case FRAME_STATUS: case TEMP_DATA: case TEMP_CAL_70: case TEMP_CAL_55:
    case AE_CURRENT_GAIN: case AE_MEAN: case AE_CURRENT_EXPOSURE:
        return true;
    default:
        return false;
    }
}

bool SensorAr0134::readSpecial(uint16_t r, uint16_t* value) {
    if (r != TEMP_DATA) return false;
    double counts = kCal55 + (temperature() - 55.0) * (kCal70 - kCal55) / 15.0;
    *value = static_cast<uint16_t>(std::clamp(std::lround(counts), 0l, 0x7FFl));
    return true;
}

void SensorAr0134::written(uint16_t r, uint16_t value) {
    if (r == RESET_REG && (value & kRestart)) {
        reg(RESET_REG) = static_cast<uint16_t>(value & ~kRestart);   // self-clearing
        abortFrame();
        restartFrames();
    }
}

bool SensorAr0134::streaming() const { return get(RESET_REG) & kStream; }

double SensorAr0134::lineUs() const {
    uint16_t line = get(LINE_LENGTH);
    return (line ? line : 1650) / kPixelClockMHz;
}

double SensorAr0134::manualExposureUs() const {
    return get(COARSE) * lineUs() + get(FINE) / kPixelClockMHz;
}

double SensorAr0134::manualGain() const { return 1u << ((get(GAIN) >> 4) & 3u); }

double SensorAr0134::frameTimeUs() const { return get(FRAME_LENGTH) * lineUs(); }

AeSettings SensorAr0134::aeSettings() const {
    AeSettings ae;
    uint16_t ctrl = get(AE_CTRL);
    ae.aec = ctrl & 1u;
    ae.agc = ctrl & 2u;
    ae.target = get(AE_TARGET) / 4096.0;
    ae.minUs = std::max<uint16_t>(get(AE_MIN_EXPOSURE), 1) * lineUs();
    uint16_t maxRows = get(AE_MAX_EXPOSURE);
    ae.maxUs = (maxRows ? maxRows : get(FRAME_LENGTH)) * lineUs();
    ae.maxGain = 8;
    return ae;
}

// The analog gain steps are 1x, 2x, 4x and 8x: the next step up, so that the exposure
// can make up the rest below its limit.
double SensorAr0134::quantizeGain(double gain) const {
    double step = 1;
    while (step < 8 && step < gain - 1e-6) step *= 2;
    return step;
}

void SensorAr0134::publish(double exposureUs, double gain, double mean) {
    reg(AE_CURRENT_EXPOSURE) = static_cast<uint16_t>(std::lround(exposureUs / lineUs()));
    unsigned code = gain >= 8 ? 3 : gain >= 4 ? 2 : gain >= 2 ? 1 : 0;
    reg(AE_CURRENT_GAIN) = static_cast<uint16_t>((get(AE_CURRENT_GAIN) & ~0x0300u) | (code << 8));
    reg(AE_MEAN) = static_cast<uint16_t>(std::min(4095l, std::lround(mean * 4096.0)));
}

void SensorAr0134::framePending(bool pending) {
    reg(FRAME_STATUS) = static_cast<uint16_t>((get(FRAME_STATUS) & ~1u) | (pending ? 1u : 0u));
}

bool SensorAr0134::statisticsRows() const { return (get(EMBEDDED) & kStatisticsRows) == kStatisticsRows; }

// The window registers span the rows read out, the two statistics rows included; they
// come first. Mirror and flip together turn the read-out 180 degrees, and the window
// registers stay in array coordinates: the rotated image's window starts where the
// array's ends. One of the two alone is not modelled (the firmware sets both).
bool SensorAr0134::sceneShot(SceneShot* shot, unsigned* extraLines) const {
    unsigned x0 = get(X_START), y0 = get(Y_START), x1 = get(X_END), y1 = get(Y_END);
    unsigned extra = statisticsRows() ? 2 : 0;
    // The statistics rows take two of the window's rows, not array rows: a full-height
    // image with them ends its window two rows past the array.
    if (x1 < x0 || y1 < y0 || x1 >= kArrayCols || y1 >= kArrayRows + extra) return false;
    unsigned cols = x1 - x0 + 1, rows = y1 - y0 + 1;
    if (rows <= extra) return false;
    rows -= extra;
    bool flip = (get(READ_MODE) & (kRowFlip | kColumnMirror)) == (kRowFlip | kColumnMirror);
    shot->arrayCols = kArrayCols;
    shot->arrayRows = kArrayRows;
    shot->x = flip ? kArrayCols - x0 - cols : x0;
    shot->y = flip ? kArrayRows - y0 - (rows + extra) + extra : y0;
    shot->cols = cols;
    shot->rows = rows;
    shot->bin = (get(DIGITAL_BINNING) & 3u) == 2u ? 2 : 1;
    shot->flip = flip;
    *extraLines = extra;   // two lines out, binned or not
    return true;
}

}  // namespace hw
