// OV5653: 2592 x 1944 rolling-shutter Bayer sensor, I2C 0x6C, 16-bit register
// addresses with 8-bit values. It always streams; there is no trigger pin. Internal to
// the board stand-in.
#pragma once

#include "hw/sensor_chip.h"

namespace hw {

class SensorOv5653 : public SensorChip {
public:
    SensorOv5653();

protected:
    void loadDefaults() override;
    bool isReadOnly(uint16_t reg) const override;
    void written(uint16_t reg, uint16_t value) override;
    bool hasTrigger() const override { return false; }
    bool streaming() const override;
    double manualExposureUs() const override;
    double manualGain() const override;
    double frameTimeUs() const override;
    AeSettings aeSettings() const override;
    double quantizeGain(double gain) const override;
    void publish(double exposureUs, double gain, double mean) override;
    bool sceneShot(SceneShot* shot, unsigned* extraLines) const override;

private:
    double lineUs() const;
    uint32_t exposureSixteenths() const;
    unsigned pair(uint16_t high) const;
};

// Gain register 0x350B: bits 0-3 a step of 1/16 on top of 1, bits 4-6 each double it.
double ov5653GainOf(uint8_t reg);
uint8_t ov5653GainReg(double gain);

}  // namespace hw
