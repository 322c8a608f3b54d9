// Lens-driver registers: 0 status, 1 faults, 2 temperature (by the sensor register 10
// selects: bit 7 internal, bit 6 external thermistor; 0 when neither), 3 output
// control, 4-5 DAC (bits 0-1, 2-9), 6-8 spare, 9 update (bit 1 applies the DAC and the
// outputs; bit 0 is a request that reads back clear), 10 temperature-sensor select.
#include "hw/lens_driver.h"

#include <algorithm>
#include <cmath>

namespace hw {
namespace {
enum LensReg : uint8_t { STATUS = 0, FAULTS = 1, TEMPERATURE = 2, OUTPUT = 3, DAC_LOW = 4, DAC_HIGH = 5,
                         UPDATE = 9, TEMP_SELECT = 10 };
}

LensDriverChip::LensDriverChip() : I2cRegisterChip(kLensSclPin, kLensSdaPin, 0xEE, 1, 1, 1) {}

void LensDriverChip::powerOn() {
    BoardGuard guard(boardLock());
    busAbort();
    std::fill(std::begin(regs_), std::end(regs_), 0);
    outputOn_ = false;
    dac_ = 0;
    applies_ = 0;
}

HwLensStatus LensDriverChip::status() const {
    BoardGuard guard(boardLock());
    return HwLensStatus{fitted_, outputOn_, dac_, applies_};
}

// Internal sensor: T = (v - 127) x 1.6 - 60, always with bit 7 set.
uint8_t LensDriverChip::internalReading(double celsius) {
    return static_cast<uint8_t>(std::clamp(std::lround((celsius + 60.0) / 1.6 + 127.0), 128l, 255l));
}

// The thermistor divider: the inverse of T = (x * -137.88618 + 839.11832) / (x + 0.34194097)
// with x = ((255 / v - 1) * 9090)^0.17699.
uint8_t LensDriverChip::externalReading(double celsius) {
    double x = (839.1183229822949 - 0.34194097 * celsius) / (celsius + 137.88618);
    if (x <= 0) return 255;
    double ratio = std::pow(x, 1.0 / 0.1769922822713852) / 9090.0;
    return static_cast<uint8_t>(std::clamp(std::lround(255.0 / (1.0 + ratio)), 1l, 254l));
}

double LensDriverChip::volts(const HwLensOptics& o, int code) {
    return 24.4 + (o.fullScaleVolts - 24.4) / 1023.0 * std::clamp(code, 0, 1023);
}

double LensDriverChip::diopters(double v, double t) {
    double v0 = 39.8 + 0.0297 * t - 0.000736 * t * t;
    double s = 0.93 - 0.004297 * t + 0.0000226 * t * t;
    return (v - v0) * s;
}

// The lens curve solved for x: x^D = B (A - d) / (d - C). Powers at or beyond the
// curve's limits focus beyond infinity (A) or on the lens itself (C).
double LensDriverChip::distanceMm(const HwLensOptics& o, double d, double t) {
    double p = (d - o.c) != 0 ? o.b * (o.a - d) / (d - o.c) : 0;
    double shift = o.shiftPerDegreeMm * (t - o.shiftRefC);
    if (p <= 0 || o.d == 0) return (d - o.a) * (o.c - o.a) <= 0 ? kHwFocusBeyondInfinity : 0.001;
    double mm = std::pow(p, 1.0 / o.d) - o.zeroOffsetMm - shift;
    if (!std::isfinite(mm) || mm > kHwFocusBeyondInfinity) return kHwFocusBeyondInfinity;
    return std::max(mm, 0.001);
}

double LensDriverChip::focusMm() const {
    BoardGuard guard(boardLock());
    if (!fitted_) return 0;
    double v = outputOn_ ? volts(optics_, dac_) : 0.0;
    return distanceMm(optics_, diopters(v, externalC_), externalC_);
}

int LensDriverChip::codeFor(double mm) const {
    BoardGuard guard(boardLock());
    int best = 0;
    double bestErr = -1;
    for (int code = 0; code <= 1023; ++code) {
        double f = distanceMm(optics_, diopters(volts(optics_, code), externalC_), externalC_);
        double err = std::fabs(f - mm) / std::max(mm, 1e-6);
        if (bestErr < 0 || err < bestErr) {
            best = code;
            bestErr = err;
        }
    }
    return best;
}

uint16_t LensDriverChip::readReg(uint16_t r) {
    if (r >= kRegs) return 0;
    if (r == TEMPERATURE) {
        uint8_t select = regs_[TEMP_SELECT];
        if (select & 0x80) return internalReading(internalC_);
        if (select & 0x40) return externalReading(externalC_);
        return 0;
    }
    return regs_[r];
}

void LensDriverChip::writeReg(uint16_t r, uint16_t value) {
    if (r >= kRegs || r == STATUS || r == FAULTS || r == TEMPERATURE) return;
    regs_[r] = static_cast<uint8_t>(value);
    if (r == UPDATE) {
        if (value & 2u) {
            dac_ = static_cast<uint16_t>((regs_[DAC_LOW] & 3u) | (regs_[DAC_HIGH] << 2));
            outputOn_ = (regs_[OUTPUT] & 3u) == 3u;
            ++applies_;
        }
        regs_[UPDATE] &= static_cast<uint8_t>(~1u);   // bit 0 is a request the chip completes at once
    }
}

}  // namespace hw
