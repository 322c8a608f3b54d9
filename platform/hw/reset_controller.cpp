// System reset controller (SRC): control and status, and the general-purpose registers.
// General-purpose register 1 survives a soft reset (the board's warm reboot keeps it);
// the board carries it across the restart of the process.
#include <algorithm>

#include "hw/board_models.h"

namespace hw {

enum SrcReg : uint32_t {
    SRC_SCR = 0x00, SRC_SBMR1 = 0x04, SRC_SRSR = 0x08, SRC_SISR = 0x14, SRC_SIMR = 0x18,
    SRC_SBMR2 = 0x1C, SRC_GPR1 = 0x20, SRC_GPR10 = 0x44,
};
// Module reset requests finish at once, so they read back as 0.
constexpr uint32_t kScrSelfClearing = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 12) |
                                      (0xFu << 13);
constexpr uint32_t kSrsrPowerOn = 1u << 0;

ResetController::ResetController() : Device("src") {}

void ResetController::reset() {
    scr_ = 0x00000521;
    srsr_ = kSrsrPowerOn;
    sisr_ = 0;
    simr_ = 0x1F;
    gpr_.fill(0);
}

uint32_t ResetController::read(uint32_t off) {
    if (off >= SRC_GPR1 && off <= SRC_GPR10) return gpr_[(off - SRC_GPR1) / 4];
    switch (off) {
    case SRC_SCR: return scr_;
    case SRC_SBMR1: return 0;
    case SRC_SRSR: return srsr_;
    case SRC_SISR: return sisr_;
    case SRC_SIMR: return simr_;
    case SRC_SBMR2: return 0;
    default: logUnknownOnce(off); return 0;
    }
}

void ResetController::write(uint32_t off, uint32_t value) {
    if (off >= SRC_GPR1 && off <= SRC_GPR10) {
        gpr_[(off - SRC_GPR1) / 4] = value;
        return;
    }
    switch (off) {
    case SRC_SCR: scr_ = value & ~kScrSelfClearing; break;
    case SRC_SRSR: srsr_ &= ~value; break;   // write 1 to clear
    case SRC_SISR: sisr_ &= ~value; break;
    case SRC_SIMR: simr_ = value & 0x1Fu; break;
    case SRC_SBMR1:
    case SRC_SBMR2: break;
    default: logUnknownOnce(off); break;
    }
}

void ResetController::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    if (off == SRC_SRSR || off == SRC_SISR) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

// ---- plain storage -------------------------------------------------------------------
Storage::Storage(std::string name, uint32_t size) : Device(std::move(name)), regs_(size / 4) {}

void Storage::reset() { std::fill(regs_.begin(), regs_.end(), 0); }

uint32_t Storage::read(uint32_t off) { return regs_[off / 4]; }

void Storage::write(uint32_t off, uint32_t value) { regs_[off / 4] = value; }

}  // namespace hw
