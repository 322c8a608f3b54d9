// OV5653 registers: system control, chip id, white balance, exposure and gain with the
// automatic exposure writing back what it uses, timing (HTS, VTS), the stable range and
// limits of the automatic exposure, and the average brightness. Pixel clock 66 MHz.
#include "hw/sensor_ov5653.h"

#include <algorithm>
#include <cmath>

namespace hw {
namespace {

enum Ov5653Reg : uint16_t {
    SYSTEM_CTRL0 = 0x3000, SYSTEM_CTRL1 = 0x3001, CHIP_ID_HIGH = 0x300A, CHIP_ID_LOW = 0x300B,
    AWB_MANUAL = 0x3406, EXPOSURE_HIGH = 0x3500, EXPOSURE_MID = 0x3501, EXPOSURE_LOW = 0x3502,
    MANUAL_CTRL = 0x3503, GAIN = 0x350B, HTS_HIGH = 0x380C, HTS_LOW = 0x380D, VTS_HIGH = 0x380E,
    VTS_LOW = 0x380F, AE_MIN = 0x3A01, AE_MAX_HIGH = 0x3A02, AE_MAX_MID = 0x3A03, AE_MAX_LOW = 0x3A04,
    AE_STABLE_HIGH = 0x3A0F, AE_STABLE_LOW = 0x3A10, GAIN_CEILING_HIGH = 0x3A18,
    GAIN_CEILING_LOW = 0x3A19, AE_STEP_HIGH = 0x3A1B, AE_STEP_LOW = 0x3A1E, AVERAGE_HIGH = 0x5690,
    AVERAGE_LOW = 0x5691, AWB_RED = 0x3400, AWB_GREEN = 0x3402, AWB_BLUE = 0x3404, HS = 0x3800,
    VS = 0x3802, WINDOW_WIDTH = 0x3804, WINDOW_HEIGHT = 0x3806, TIMING_3818 = 0x3818,
};

constexpr uint16_t kFrameRestart = 1u << 1;
constexpr double kPixelClockUs = 0.01515;
constexpr unsigned kArrayCols = 2592, kArrayRows = 1944;
constexpr unsigned kFirstCol = 596, kFirstRow = 12;   // HS and VS of the array's first pixel
constexpr uint16_t kMirror = 1u << 6, kVerticalFlip = 1u << 5, kBinning = 1u << 0;   // 0x3818
constexpr uint16_t kManualWb = 1u << 0;                                               // 0x3406
constexpr unsigned kExtraLines = 2;

}  // namespace

double ov5653GainOf(uint8_t r) {
    double g = 1.0 + (r & 0x0F) / 16.0;
    for (unsigned bit = 4; bit <= 6; ++bit)
        if (r & (1u << bit)) g *= 2.0;
    return g;
}

uint8_t ov5653GainReg(double g) {
    if (g < 2) return static_cast<uint8_t>(static_cast<int>((g - 1) * 16) & 0x0F);
    if (g < 4) return static_cast<uint8_t>(0x10 | (static_cast<int>((g - 2) * 8) & 0x0F));
    if (g < 8) return static_cast<uint8_t>(0x30 | (static_cast<int>((g - 4) * 4) & 0x0F));
    return static_cast<uint8_t>(0x70 | (static_cast<int>((g - 8) * 2) & 0x0F));
}

SensorOv5653::SensorOv5653() : SensorChip(HW_SENSOR_OV5653, 0x6C, 2, 1, 1) {}

void SensorOv5653::loadDefaults() {
    reg(SYSTEM_CTRL0) = 0; reg(SYSTEM_CTRL1) = 0;
    reg(CHIP_ID_HIGH) = 0x56; reg(CHIP_ID_LOW) = 0x51;
    reg(AWB_MANUAL) = 0;
    for (uint16_t r = 0x3400; r <= 0x3405; r += 2) { reg(r) = 0x04; reg(static_cast<uint16_t>(r + 1)) = 0x00; }
    reg(EXPOSURE_HIGH) = 0x00; reg(EXPOSURE_MID) = 0x10; reg(EXPOSURE_LOW) = 0x00;
    reg(MANUAL_CTRL) = 0x00; reg(GAIN) = 0x00;
    reg(HTS_HIGH) = 0x0C; reg(HTS_LOW) = 0xB4; reg(VTS_HIGH) = 0x07; reg(VTS_LOW) = 0xB0;
    reg(0x3800) = 0x02; reg(0x3801) = 0x54; reg(0x3802) = 0x00; reg(0x3803) = 0x0C;
    reg(0x3804) = 0x0A; reg(0x3805) = 0x20; reg(0x3806) = 0x07; reg(0x3807) = 0x9A;
    reg(0x3808) = 0x0A; reg(0x3809) = 0x20; reg(0x380A) = 0x07; reg(0x380B) = 0x9A;
    reg(AE_MIN) = 0x01; reg(AE_MAX_HIGH) = 0x00; reg(AE_MAX_MID) = 0x7A; reg(AE_MAX_LOW) = 0xC0;
    reg(AE_STABLE_HIGH) = 0x78; reg(AE_STABLE_LOW) = 0x68; reg(AE_STEP_HIGH) = 0x78; reg(AE_STEP_LOW) = 0x68;
    reg(GAIN_CEILING_HIGH) = 0x00; reg(GAIN_CEILING_LOW) = 0xF8;
    reg(AVERAGE_HIGH) = 0; reg(AVERAGE_LOW) = 0;
}

bool SensorOv5653::isReadOnly(uint16_t r) const {
    return r == CHIP_ID_HIGH || r == CHIP_ID_LOW || r == AVERAGE_HIGH || r == AVERAGE_LOW;
}

// Registers hold 8 bits; frame timing restarts when the restart bit is released.
void SensorOv5653::written(uint16_t r, uint16_t value) {
    reg(r) = static_cast<uint16_t>(value & 0xFF);
    if (r == SYSTEM_CTRL0 && !(value & kFrameRestart)) restartFrames();
}

bool SensorOv5653::streaming() const { return !(get(SYSTEM_CTRL0) & kFrameRestart); }

double SensorOv5653::lineUs() const {
    unsigned hts = (get(HTS_HIGH) << 8) | get(HTS_LOW);
    return (hts ? hts : 3252) * kPixelClockUs;
}

uint32_t SensorOv5653::exposureSixteenths() const {
    return ((get(EXPOSURE_HIGH) & 0x0Fu) << 16) | (get(EXPOSURE_MID) << 8) | get(EXPOSURE_LOW);
}

double SensorOv5653::manualExposureUs() const { return exposureSixteenths() / 16.0 * lineUs(); }

double SensorOv5653::manualGain() const { return ov5653GainOf(static_cast<uint8_t>(get(GAIN))); }

double SensorOv5653::frameTimeUs() const {
    unsigned vts = (get(VTS_HIGH) << 8) | get(VTS_LOW);
    return (vts ? vts : 1968) * lineUs();
}

AeSettings SensorOv5653::aeSettings() const {
    AeSettings ae;
    uint16_t manual = get(MANUAL_CTRL);
    ae.aec = !(manual & 1u);
    ae.agc = !(manual & 2u);
    ae.target = (get(AE_STABLE_HIGH) + get(AE_STABLE_LOW)) / 2.0 / 255.0;
    ae.minUs = std::max<uint16_t>(get(AE_MIN), 1) * lineUs();
    uint32_t max16 = ((get(AE_MAX_HIGH) & 0x0Fu) << 16) | (get(AE_MAX_MID) << 8) | get(AE_MAX_LOW);
    ae.maxUs = std::max(max16 / 16.0, 1.0) * lineUs();
    unsigned ceiling = (get(GAIN_CEILING_HIGH) << 8) | get(GAIN_CEILING_LOW);
    ae.maxGain = ceiling ? std::min(15.5, ceiling / 16.0) : 15.5;
    return ae;
}

double SensorOv5653::quantizeGain(double gain) const { return ov5653GainOf(ov5653GainReg(gain)); }

// While the automatic exposure runs it writes what it uses into the exposure and gain
// registers, where the firmware reads its results.
void SensorOv5653::publish(double exposureUs, double gain, double mean) {
    AeSettings ae = aeSettings();
    if (ae.aec) {
        uint32_t e = static_cast<uint32_t>(std::lround(exposureUs / lineUs() * 16.0)) & 0xFFFFFu;
        reg(EXPOSURE_HIGH) = static_cast<uint16_t>((get(EXPOSURE_HIGH) & 0xF0u) | (e >> 16));
        reg(EXPOSURE_MID) = static_cast<uint16_t>((e >> 8) & 0xFF);
        reg(EXPOSURE_LOW) = static_cast<uint16_t>(e & 0xFF);
    }
    if (ae.agc) reg(GAIN) = static_cast<uint16_t>((get(GAIN) & 0x80u) | ov5653GainReg(gain));
    unsigned b = static_cast<unsigned>(std::min(255l, std::lround(mean * 255.0)));
    reg(AVERAGE_HIGH) = static_cast<uint16_t>(b >> 6);
    reg(AVERAGE_LOW) = static_cast<uint16_t>((b & 0x3F) << 2);
}

unsigned SensorOv5653::pair(uint16_t high) const {
    return (get(high) << 8) | get(static_cast<uint16_t>(high + 1));
}

// The lens and the board mirror the image left to right: upright is the horizontal
// mirror, and the vertical flip alone is the upright image turned 180 degrees. The
// window height holds the two lines the chip sends past the image. Binned, the window
// registers count binned pixels.
bool SensorOv5653::sceneShot(SceneShot* shot, unsigned* extraLines) const {
    unsigned hs = pair(HS), vs = pair(VS), w = pair(WINDOW_WIDTH), h = pair(WINDOW_HEIGHT);
    uint16_t timing = get(TIMING_3818);
    unsigned bin = (timing & kBinning) ? 2 : 1;
    if (w == 0 || h <= kExtraLines || w * bin > kArrayCols || (h - kExtraLines) * bin > kArrayRows) return false;
    unsigned rows = h - kExtraLines;
    bool flip = (timing & kVerticalFlip) && !(timing & kMirror);
    auto above = [](long v) { return static_cast<unsigned>(std::max(0l, v)); };
    unsigned x = flip ? above(long(hs) - kFirstCol) : above(long(kFirstCol + kArrayCols) - long(hs) - long(w));
    unsigned y = flip ? above(long(kFirstRow + kArrayRows) - long(vs) - long(h)) : above(long(vs) - kFirstRow);
    shot->arrayCols = kArrayCols;
    shot->arrayRows = kArrayRows;
    shot->x = x * bin;
    shot->y = y * bin;
    shot->cols = w * bin;
    shot->rows = rows * bin;
    shot->bin = bin;
    shot->flip = flip;
    shot->bayer = true;
    // The mosaic as the read-out delivers it from an even window: blue first upright,
    // green then red turned.
    shot->bayerX = 1;
    shot->bayerY = flip ? 0 : 1;
    bool manual = get(AWB_MANUAL) & kManualWb;
    shot->wbRed = manual ? pair(AWB_RED) / 1024.0 : 1.0;
    shot->wbGreen = manual ? pair(AWB_GREEN) / 1024.0 : 1.0;
    shot->wbBlue = manual ? pair(AWB_BLUE) / 1024.0 : 1.0;
    *extraLines = kExtraLines;
    return true;
}

}  // namespace hw
