// PWM2, PWM3 and PWM4 (0x02084000, 0x02088000, 0x0208C000): the brightness of the
// white, red and expansion LED groups; and the light those groups put on the scene.
// Internal to the board stand-in.
//
// How it works. A group shines with SAR / (PR + 2) of its full light while its PWM is
// enabled and its enable pin (145 white, 181 red, 176 expansion) is driven high. Every change
// of either is logged with its kernel time, so the scene can integrate the light over
// an exposure afterwards; the log keeps the last few hundred changes.
#pragma once

#include <cstdint>
#include <deque>

#include "hw/device.h"

namespace hw {

constexpr uint32_t kPwm2Base = 0x02084000;
constexpr unsigned kPwmGroups = 3;   // 0 white (PWM2), 1 red (PWM3), 2 expansion (PWM4)
constexpr unsigned kLightPins[kPwmGroups] = {145, 181, 176};

class Pwm : public Device {
public:
    Pwm(unsigned group);
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;
    double duty() const;   // 0..1 while enabled, else 0

private:
    unsigned group_;
    uint32_t cr_ = 0, sr_ = 0, ir_ = 0, sar_ = 0, pr_ = 0xFFFE;
};

// The light of all groups together, 0..3 (each group 0..1), now and averaged over
// [t0, t1] of kernel time.
double lightNow();
double lightAverage(uint64_t t0Ns, uint64_t t1Ns);
// Records the current light (after a register or pin change).
void lightChanged();

Pwm& pwmModel(unsigned group);
// Puts the light pins' listeners in place (once, at the first PWM access).
void attachLightPins();

}  // namespace hw
