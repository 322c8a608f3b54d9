// What the camera chips share: register access over I2C in the chip's own format, and
// for the image sensors the reset and trigger pins, frame timing and the on-chip
// automatic exposure. Internal to the board stand-in.
//
// How it works. A register chip keeps its registers in a map. A write transaction
// sets the register pointer with the first address byte(s), then each value (one or two
// bytes, most significant first) lands in the register and the pointer moves on; a read
// shifts out the pointed register and moves on likewise. Everything runs under the board
// lock: pin listeners for the bus and the pins, model events for frame ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "hw/csi.h"
#include "hw/device.h"
#include "hw/i2c_slave.h"
#include "hw/scene.h"
#include "hw/sensors.h"

namespace hw {

constexpr unsigned kSensorSclPin = 3 * 32 + 24;   // 120
constexpr unsigned kSensorSdaPin = 3 * 32 + 25;   // 121
constexpr unsigned kSensorResetPin = 2 * 32 + 16; // 80
constexpr unsigned kSensorTriggerPin = 3 * 32 + 27; // 123
constexpr unsigned kLensSclPin = 3 * 32 + 21;     // 117
constexpr unsigned kLensSdaPin = 3 * 32 + 22;     // 118

class I2cRegisterChip : public I2cSlave {
public:
    // addressBytes 1 or 2, valueBytes 1 or 2; `step` is how far the pointer moves per
    // value (2 on chips with byte-addressed 16-bit registers).
    I2cRegisterChip(unsigned scl, unsigned sda, uint8_t address, unsigned addressBytes, unsigned valueBytes,
                    unsigned step);

protected:
    virtual uint16_t readReg(uint16_t reg) = 0;
    virtual void writeReg(uint16_t reg, uint16_t value) = 0;

private:
    void onAddressed(bool forRead) override;
    bool onWrite(uint8_t byte, unsigned index) override;
    uint8_t onRead(unsigned index) override;
    unsigned addressBytes_, valueBytes_, step_;
    uint16_t pointer_ = 0;
    uint16_t value_ = 0;       // value being assembled or shifted out
    unsigned valueIndex_ = 0;  // bytes of value_ done
    bool pointerSet_ = false;
};

// Automatic exposure and gain as a chip runs them, in its own units turned to
// microseconds and gain factors by the chip.
struct AeSettings {
    bool aec = false, agc = false;
    double target = 0.5;                  // mean brightness aimed at, 0..1
    double minUs = 25, maxUs = 100000;    // exposure range
    double maxGain = 8;                   // gain factor range 1..maxGain
};

class SensorChip : public I2cRegisterChip {
public:
    SensorChip(int model, uint8_t address, unsigned addressBytes, unsigned valueBytes, unsigned step);
    int model() const { return model_; }
    // Power-on: the reset defaults and no frames.
    void powerOn();
    HwSensorStatus status() const;
    uint16_t peek(uint16_t reg) const;

protected:
    bool present() const override;
    uint16_t readReg(uint16_t reg) override;
    void writeReg(uint16_t reg, uint16_t value) override;

    // ---- what each chip defines ----
    virtual void loadDefaults() = 0;
    virtual bool isReadOnly(uint16_t reg) const = 0;
    // A read with side effects or a computed value; false to read the stored value.
    virtual bool readSpecial(uint16_t reg, uint16_t* value) { (void)reg; (void)value; return false; }
    // A write the chip acts on; called after the value was stored.
    virtual void written(uint16_t reg, uint16_t value) { (void)reg; (void)value; }
    virtual bool hasTrigger() const = 0;
    // A trigger edge starts an exposure only when the chip is armed for it.
    virtual bool triggerArmed() const { return !streaming(); }
    virtual void triggerTaken() {}
    virtual bool streaming() const = 0;
    virtual double manualExposureUs() const = 0;
    virtual double manualGain() const = 0;
    virtual double frameTimeUs() const = 0;   // readout of one frame
    virtual AeSettings aeSettings() const = 0;
    virtual double quantizeGain(double gain) const { return gain; }
    // The chip's statistics and automatic results after a frame.
    virtual void publish(double exposureUs, double gain, double mean) = 0;
    // Frame-in-progress indication of a triggered frame.
    virtual void framePending(bool pending) { (void)pending; }
    // The frame a read-out sends to the camera interface (window, binning, read-out
    // rotation, mosaic, extra lines past the image); false: the chip sends none.
    virtual bool sceneShot(SceneShot* shot, unsigned* extraLines) const { (void)shot; (void)extraLines; return false; }
    // The extra lines come ahead of the image instead of after it.
    virtual bool extraLinesAhead() const { return false; }

    uint16_t& reg(uint16_t address) { return regs_[address]; }
    uint16_t get(uint16_t address) const;
    // Re-checks the frame timing after a register change.
    void timingChanged();
    void restartFrames();
    // Drops a triggered frame in progress (a restart of the frame timing).
    void abortFrame();
    double temperature() const;

private:
    // The frame's mean brightness 0..1 as rendered, or -1 when nothing was rendered.
    double sendFrame(double exposureUs, double gain, bool streamingFrame);
    void onResetPin(bool high);
    void onTriggerPin(bool high);
    void frameEnd();
    void exposureEnd();
    void stepAe();
    double sceneMean(double exposureUs, double gain) const;
    void learnBrightness(double mean, double exposureUs, double gain);

    int model_;
    std::map<uint16_t, uint16_t> regs_;
    bool inReset_ = false;
    bool exposing_ = false;
    bool streamingNow_ = false;
    uint32_t frames_ = 0, triggers_ = 0;
    double lastExposureUs_ = 0, lastGain_ = 1, lastMean_ = 0;
    double aeExposureUs_ = 0, aeGain_ = 1;
    bool aeRunning_ = false;
    double learntBrightness_ = -1, learntUnder_ = 0;   // scene brightness seen in rendered frames
    // The triggered frame being drawn during its read-out (from the exposure's end).
    std::unique_ptr<CsiFrameDraft> draft_;
    ModelEvent frameEvent_;
    ModelEvent exposureEvent_;
};

class LensDriverChip;

// Builds the chips and puts them on their pins (once, while the board is built).
void attachCameraChips();
// The sensor of a model code, or null.
SensorChip* sensorChip(int model);
LensDriverChip& lensDriverChip();

// Shared scene and temperature of the sensors.
double sensorSceneBrightness();
double sensorTemperature();
int fittedSensorModel();

}  // namespace hw
