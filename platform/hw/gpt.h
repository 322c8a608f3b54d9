// General-purpose timer (GPT at 0x02098000, interrupt 87): a free-running 32-bit
// up-counter, three output compares, two input captures (never fed here) and the
// roll-over flag. Internal to the board stand-in.
//
// How it works. The count is computed from the kernel clock: the count at the last
// re-base plus the ticks of the selected clock (66 MHz for the peripheral and
// high-frequency references, 24 MHz for the crystal) divided by the prescaler. Status
// bits are caught up on every register access and by one model event at the next
// compare or roll-over, so a compare sets its flag the moment the counter becomes equal
// to it, as the chip does, whether or not its interrupt is enabled. The line is
// SR & IR.
#pragma once

#include <cstdint>

#include "hw/device.h"

namespace hw {

constexpr uint32_t kGptBase = 0x02098000;
constexpr unsigned kIrqGpt = 87;

class Gpt : public Device {
public:
    Gpt();
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) override;
    void reset() override;

private:
    uint64_t clockHz() const;
    bool running() const { return (cr_ & 1u) && clockHz() != 0; }
    uint64_t absNow(uint64_t now) const;     // ticks since power-on, 64-bit
    uint64_t timeOfAbs(uint64_t abs) const;  // kernel time at which the count reaches abs
    void rebase(uint64_t now);
    void catchUp();
    void schedule();
    void update();
    uint32_t cr_ = 0, pr_ = 0, sr_ = 0, ir_ = 0;
    uint32_t ocr_[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint64_t absBase_ = 0, t0_ = 0, checked_ = 0;   // count at t0_; count already checked
    bool line_ = false;
    ModelEvent event_;
};

Gpt& gptModel();

}  // namespace hw
