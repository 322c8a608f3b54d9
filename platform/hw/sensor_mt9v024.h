// MT9V024: 752 x 480 global-shutter monochrome sensor, I2C 0xB8, 8-bit register
// addresses with 16-bit values. Internal to the board stand-in.
#pragma once

#include "hw/sensor_chip.h"

namespace hw {

class SensorMt9v024 : public SensorChip {
public:
    SensorMt9v024();
    // The two temperature references (55 and 100 degrees C) the chip reports.
    static constexpr uint16_t kRef0 = 300, kRef1 = 390;

protected:
    void loadDefaults() override;
    bool isReadOnly(uint16_t reg) const override;
    bool readSpecial(uint16_t reg, uint16_t* value) override;
    void written(uint16_t reg, uint16_t value) override;
    bool hasTrigger() const override { return true; }
    bool triggerArmed() const override { return !streaming() && armed_; }
    void triggerTaken() override { armed_ = false; }
    bool streaming() const override;
    double manualExposureUs() const override;
    double manualGain() const override;
    double frameTimeUs() const override;
    AeSettings aeSettings() const override;
    double quantizeGain(double gain) const override;
    void publish(double exposureUs, double gain, double mean) override;
    bool sceneShot(SceneShot* shot, unsigned* extraLines) const override;

private:
    double rowUs() const;
    bool armed_ = false;
    unsigned temperatureReads_ = 0;
};

}  // namespace hw
