// AR0134: 1280 x 960 global-shutter monochrome sensor, I2C 0x30, 16-bit registers at
// even addresses with 16-bit values. Internal to the board stand-in.
#pragma once

#include "hw/sensor_chip.h"

namespace hw {

class SensorAr0134 : public SensorChip {
public:
    SensorAr0134();
    // Temperature calibration words the chip carries (at 70 and 55 degrees C).
    static constexpr uint16_t kCal70 = 0x02A0, kCal55 = 0x0250;

protected:
    void loadDefaults() override;
    bool isReadOnly(uint16_t reg) const override;
    bool readSpecial(uint16_t reg, uint16_t* value) override;
    void written(uint16_t reg, uint16_t value) override;
    bool hasTrigger() const override { return true; }
    bool streaming() const override;
    double manualExposureUs() const override;
    double manualGain() const override;
    double frameTimeUs() const override;
    AeSettings aeSettings() const override;
    double quantizeGain(double gain) const override;
    void publish(double exposureUs, double gain, double mean) override;
    void framePending(bool pending) override;
    bool sceneShot(SceneShot* shot, unsigned* extraLines) const override;
    bool extraLinesAhead() const override { return true; }

private:
    double lineUs() const;
    bool statisticsRows() const;
};

}  // namespace hw
