// Register access in the chip's format, and the frame engine of the image sensors.
#include "hw/sensor_chip.h"

#include <algorithm>
#include <cmath>

#include "hw/board_models.h"
#include "hw/csi.h"
#include "hw/lens_driver.h"

namespace hw {

// ---- registers over I2C ----------------------------------------------------------------

I2cRegisterChip::I2cRegisterChip(unsigned scl, unsigned sda, uint8_t address, unsigned addressBytes,
                                 unsigned valueBytes, unsigned step)
    : I2cSlave(scl, sda, address), addressBytes_(addressBytes), valueBytes_(valueBytes), step_(step) {}

void I2cRegisterChip::onAddressed(bool forRead) {
    valueIndex_ = 0;
    value_ = 0;
    if (!forRead) pointerSet_ = false;
}

bool I2cRegisterChip::onWrite(uint8_t byte, unsigned index) {
    if (index < addressBytes_) {
        pointer_ = addressBytes_ == 1 ? byte
                   : index == 0       ? static_cast<uint16_t>(byte << 8)
                                      : static_cast<uint16_t>(pointer_ | byte);
        if (index + 1 == addressBytes_) pointerSet_ = true;
        return true;
    }
    value_ = static_cast<uint16_t>((value_ << 8) | byte);
    if (++valueIndex_ == valueBytes_) {
        writeReg(pointer_, valueBytes_ == 1 ? static_cast<uint16_t>(value_ & 0xFF) : value_);
        pointer_ = static_cast<uint16_t>(pointer_ + step_);
        valueIndex_ = 0;
        value_ = 0;
    }
    return true;
}

uint8_t I2cRegisterChip::onRead(unsigned) {
    if (valueIndex_ == 0) value_ = readReg(pointer_);
    uint8_t byte = valueBytes_ == 1 || valueIndex_ == 1 ? static_cast<uint8_t>(value_ & 0xFF)
                                                        : static_cast<uint8_t>(value_ >> 8);
    if (++valueIndex_ == valueBytes_) {
        pointer_ = static_cast<uint16_t>(pointer_ + step_);
        valueIndex_ = 0;
    }
    return byte;
}

// ---- image sensors ------------------------------------------------------------------------

namespace {

int gNextPinListenerId = 1 << 24;

void listenPin(unsigned pin, PinListener fn) {
    board().gpio[pin / 32 - 1]->listen(pin % 32, std::move(fn), gNextPinListenerId++);
}

}  // namespace

SensorChip::SensorChip(int model, uint8_t address, unsigned addressBytes, unsigned valueBytes, unsigned step)
    : I2cRegisterChip(kSensorSclPin, kSensorSdaPin, address, addressBytes, valueBytes, step),
      model_(model),
      frameEvent_([this] { frameEnd(); }),
      exposureEvent_([this] { exposureEnd(); }) {
    listenPin(kSensorResetPin, [this](unsigned, bool level, uint64_t) { onResetPin(level); });
    listenPin(kSensorTriggerPin, [this](unsigned, bool level, uint64_t) { onTriggerPin(level); });
}

void SensorChip::powerOn() {
    BoardGuard guard(boardLock());
    busAbort();
    frameEvent_.cancel();
    exposureEvent_.cancel();
    draft_.reset();
    regs_.clear();
    loadDefaults();
    exposing_ = streamingNow_ = aeRunning_ = false;
    frames_ = triggers_ = 0;
    learntBrightness_ = -1;
    lastExposureUs_ = lastMean_ = 0;
    lastGain_ = 1;
    inReset_ = !board().gpio[kSensorResetPin / 32 - 1]->level(kSensorResetPin % 32);
    timingChanged();
}

bool SensorChip::present() const { return fittedSensorModel() == model_ && !inReset_; }

uint16_t SensorChip::get(uint16_t address) const {
    auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
}

uint16_t SensorChip::peek(uint16_t address) const {
    BoardGuard guard(boardLock());
    return get(address);
}

uint16_t SensorChip::readReg(uint16_t address) {
    uint16_t v;
    if (readSpecial(address, &v)) return v;
    return get(address);
}

void SensorChip::writeReg(uint16_t address, uint16_t value) {
    if (isReadOnly(address)) return;
    regs_[address] = value;
    written(address, value);
    timingChanged();
}

HwSensorStatus SensorChip::status() const {
    BoardGuard guard(boardLock());
    HwSensorStatus s{};
    s.model = model_;
    s.inReset = inReset_;
    s.streaming = streamingNow_;
    s.exposing = exposing_;
    s.frames = frames_;
    s.triggers = triggers_;
    s.exposureUs = lastExposureUs_;
    s.gain = lastGain_;
    s.mean = lastMean_;
    return s;
}

double SensorChip::temperature() const { return sensorTemperature(); }

// Reset low: registers back to their defaults, no answers, no frames.
void SensorChip::onResetPin(bool high) {
    if (!high) {
        if (inReset_) return;
        inReset_ = true;
        busAbort();
        frameEvent_.cancel();
        exposureEvent_.cancel();
        draft_.reset();
        regs_.clear();
        loadDefaults();
        exposing_ = streamingNow_ = aeRunning_ = false;
        frames_ = triggers_ = 0;
        framePending(false);
        return;
    }
    inReset_ = false;
    timingChanged();
}

void SensorChip::onTriggerPin(bool high) {
    if (!high || !hasTrigger() || !present() || exposing_ || !triggerArmed()) return;
    triggerTaken();
    exposing_ = true;
    ++triggers_;
    framePending(true);
    exposureEvent_.schedule(nowNs() + static_cast<uint64_t>(manualExposureUs() * 1000.0));
}

// The exposure is over: the rows are read out, and the frame ends on the frame event.
void SensorChip::exposureEnd() {
    if (!present()) {
        exposing_ = false;
        framePending(false);
        return;
    }
    lastExposureUs_ = manualExposureUs();
    lastGain_ = manualGain();
    lastMean_ = sceneMean(lastExposureUs_, lastGain_);
    SceneShot shot;
    unsigned extra = 0;
    draft_.reset();
    if (sceneShot(&shot, &extra)) {
        csiVsyncRise();   // the read-out starts
        // The light of the exposure is known now: the frame is drawn while it is read
        // out, as the board's sensor holds it, and not after (the CSI may be armed for
        // it at the start of frame, so it is drawn whether or not it is wanted yet).
        uint64_t now = nowNs(), exposure = static_cast<uint64_t>(lastExposureUs_ * 1000.0);
        shot.exposureUs = lastExposureUs_;
        shot.gain = lastGain_;
        shot.focusMm = lensDriverChip().focusMm();   // where the lens stood for this exposure
        shot.exposureEndNs = now;
        shot.exposureStartNs = now > exposure ? now - exposure : 0;
        draft_ = std::make_unique<CsiFrameDraft>(shot, extra, extraLinesAhead());
    }
    frameEvent_.schedule(nowNs() + static_cast<uint64_t>(frameTimeUs() * 1000.0));
}

// A frame that is not rendered is metered from the scene brightness the last rendered
// frame showed (while the brightness constant is the one it was learnt under), else
// from the constant.
double SensorChip::sceneMean(double exposureUs, double gain) const {
    double brightness = learntBrightness_ >= 0 && learntUnder_ == sensorSceneBrightness() ? learntBrightness_
                                                                                          : sensorSceneBrightness();
    return std::clamp(brightness * exposureUs / 10000.0 * gain, 0.0, 1.0);
}

void SensorChip::learnBrightness(double mean, double exposureUs, double gain) {
    double scale = exposureUs / 10000.0 * gain;
    if (mean <= 0.02 || mean >= 0.98 || scale <= 0) return;   // clipped: says little
    learntBrightness_ = mean / scale;
    learntUnder_ = sensorSceneBrightness();
}

void SensorChip::timingChanged() {
    AeSettings ae = aeSettings();
    bool aeOn = ae.aec || ae.agc;
    if (aeOn && !aeRunning_) {
        aeExposureUs_ = manualExposureUs();
        aeGain_ = manualGain();
    }
    aeRunning_ = aeOn;
    bool s = present() && streaming() && !exposing_;
    if (s && !streamingNow_) {
        streamingNow_ = true;
        SceneShot shot;
        unsigned extra = 0;
        if (sceneShot(&shot, &extra)) csiVsyncRise();   // the first read-out starts
        frameEvent_.schedule(nowNs() + static_cast<uint64_t>(std::max(frameTimeUs(), 100.0) * 1000.0));
    } else if (!s && streamingNow_) {
        streamingNow_ = false;
        frameEvent_.cancel();
    }
}

void SensorChip::restartFrames() {
    if (!streamingNow_) return;
    frameEvent_.schedule(nowNs() + static_cast<uint64_t>(std::max(frameTimeUs(), 100.0) * 1000.0));
}

void SensorChip::abortFrame() {
    if (!exposing_) return;
    exposing_ = false;
    exposureEvent_.cancel();
    frameEvent_.cancel();
    draft_.reset();
    framePending(false);
}

void SensorChip::frameEnd() {
    if (exposing_) {                                      // a triggered frame is out
        double rendered = -1;
        if (draft_) {
            rendered = draft_->deliver();
            if (rendered >= 0) rendered /= 255.0;
            draft_.reset();
        } else {
            rendered = sendFrame(lastExposureUs_, lastGain_, false);
        }
        if (rendered >= 0) {
            lastMean_ = rendered;
            learnBrightness(rendered, lastExposureUs_, lastGain_);
        }
        exposing_ = false;
        ++frames_;
        publish(lastExposureUs_, lastGain_, lastMean_);
        framePending(false);
        timingChanged();
        return;
    }
    if (!present() || !streaming()) {
        streamingNow_ = false;
        return;
    }
    AeSettings ae = aeSettings();
    double exposure = ae.aec ? aeExposureUs_ : manualExposureUs();
    double gain = ae.agc ? aeGain_ : manualGain();
    ++frames_;
    lastExposureUs_ = exposure;
    lastGain_ = gain;
    // The statistics come from the frame as rendered; a frame nobody takes is not
    // rendered and is metered instead (sceneMean).
    double rendered = sendFrame(exposure, gain, true);
    if (rendered >= 0) learnBrightness(rendered, exposure, gain);
    lastMean_ = rendered >= 0 ? rendered : sceneMean(exposure, gain);
    publish(exposure, gain, lastMean_);
    if (ae.aec || ae.agc) stepAe();
    frameEvent_.schedule(nowNs() + static_cast<uint64_t>(std::max(frameTimeUs(), exposure) * 1000.0));
}

// The read-out's lines to the camera interface, rendered from the scene; a streaming
// chip starts reading the next frame out at once.
double SensorChip::sendFrame(double exposureUs, double gain, bool streamingFrame) {
    SceneShot shot;
    unsigned extra = 0;
    if (!sceneShot(&shot, &extra)) return -1;
    shot.exposureUs = exposureUs;
    shot.gain = gain;
    shot.focusMm = lensDriverChip().focusMm();
    uint64_t now = nowNs(), readout = static_cast<uint64_t>(frameTimeUs() * 1000.0);
    uint64_t exposure = static_cast<uint64_t>(exposureUs * 1000.0);
    shot.exposureEndNs = now > readout ? now - readout : 0;
    shot.exposureStartNs = shot.exposureEndNs > exposure ? shot.exposureEndNs - exposure : 0;
    double mean = csiSensorFrame(shot, extra, extraLinesAhead());
    if (streamingFrame) csiVsyncRise();
    return mean >= 0 ? mean / 255.0 : -1;
}

// One step of the chip's control loop toward the target, within its limits: exposure
// first, gain only where exposure alone cannot reach it.
void SensorChip::stepAe() {
    AeSettings ae = aeSettings();
    double minUs = std::max(1.0, ae.minUs), maxUs = std::max(minUs, ae.maxUs);
    double maxGain = std::max(1.0, ae.maxGain);
    if (std::fabs(lastMean_ - ae.target) <= 0.01) return;
    double ratio = lastMean_ <= 0.001 ? 8.0 : ae.target / lastMean_;
    if (lastMean_ >= 0.999) ratio = std::min(ratio, 0.5);
    ratio = std::clamp(std::pow(ratio, 0.8), 0.125, 8.0);
    double total = lastExposureUs_ * lastGain_ * ratio;
    double exposure = lastExposureUs_, gain = lastGain_;
    if (ae.aec && ae.agc) {
        exposure = std::clamp(total, minUs, maxUs);
        gain = quantizeGain(std::clamp(total / exposure, 1.0, maxGain));
        exposure = std::clamp(total / gain, minUs, maxUs);
    } else if (ae.aec) {
        gain = manualGain();
        exposure = std::clamp(total / gain, minUs, maxUs);
    } else {
        exposure = manualExposureUs();
        gain = quantizeGain(std::clamp(total / exposure, 1.0, maxGain));
    }
    aeExposureUs_ = exposure;
    aeGain_ = gain;
}

}  // namespace hw
