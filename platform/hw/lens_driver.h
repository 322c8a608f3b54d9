// The liquid-lens driver chip on the expansion I2C bus (0xEE): status, faults,
// temperature, output control, the 10-bit voltage DAC applied by the update register,
// and the temperature-sensor select. 8-bit registers with auto-increment. Internal to
// the board stand-in.
//
// The lens behind it: the applied code sets the drive voltage, the voltage and the
// lens temperature (the thermistor's) set the optical power, and the power sets the
// distance the camera focuses on, by the optics of hw/sensors.h (HwLensOptics). The
// lens follows a new code at once.
#pragma once

#include "hw/sensor_chip.h"
#include "hw/sensors.h"

namespace hw {

class LensDriverChip : public I2cRegisterChip {
public:
    LensDriverChip();
    void powerOn();
    void setFitted(bool fitted) { fitted_ = fitted; if (!fitted) busAbort(); }
    void setTemperature(double internalC, double externalC) { internalC_ = internalC; externalC_ = externalC; }
    HwLensStatus status() const;
    void setOptics(const HwLensOptics& optics) { optics_ = optics; }
    const HwLensOptics& optics() const { return optics_; }
    // Where the lens focuses now, mm; kHwFocusBeyondInfinity when its power is at or
    // below that of infinity.
    double focusMm() const;
    // The code that focuses on `mm` at the lens's temperature (the nearest of 0..1023).
    int codeFor(double mm) const;

    // The optics one step at a time.
    static double volts(const HwLensOptics& o, int code);
    static double diopters(double volts, double celsius);
    static double distanceMm(const HwLensOptics& o, double diopters, double celsius);
    uint8_t peek(uint8_t reg) const { return reg < kRegs ? regs_[reg] : 0; }

    // Register values the chip's two temperature sensors give for a temperature.
    static uint8_t internalReading(double celsius);
    static uint8_t externalReading(double celsius);

protected:
    bool present() const override { return fitted_; }
    uint16_t readReg(uint16_t reg) override;
    void writeReg(uint16_t reg, uint16_t value) override;

private:
    static constexpr unsigned kRegs = 16;
    uint8_t regs_[kRegs] = {};
    bool fitted_ = true;
    double internalC_ = 35, externalC_ = 35;
    bool outputOn_ = false;
    uint16_t dac_ = 0;
    uint32_t applies_ = 0;
    HwLensOptics optics_;
};

}  // namespace hw
