// On-chip one-time-programmable fuses (OCOTP): control registers as storage, the fuse
// shadows read-only. The temperature sensor's calibration sits in the analog word 1.
#include "hw/board_models.h"

namespace hw {

enum OcotpReg : uint32_t {
    OCOTP_CTRL = 0x000, OCOTP_VERSION = 0x090, OCOTP_SHADOW_FIRST = 0x400,
    OCOTP_ANA1 = 0x4E0, OCOTP_SHADOW_LAST = 0x6F0,
};
constexpr uint32_t kCtrlBusyError = 0x300u;   // never busy, never in error

Ocotp::Ocotp() : Device("ocotp") {}

void Ocotp::reset() {
    control_.fill(0);
    control_[OCOTP_VERSION / 4] = 0x02000000;
}

uint32_t Ocotp::read(uint32_t off) {
    if (off >= OCOTP_SHADOW_FIRST && off <= OCOTP_SHADOW_LAST && off % 16 == 0)
        return off == OCOTP_ANA1 ? kOcotpAna1 : 0;
    if (off < control_.size() * 4) {
        uint32_t v = control_[off / 4];
        return off == OCOTP_CTRL ? v & ~kCtrlBusyError : v;
    }
    logUnknownOnce(off);
    return 0;
}

void Ocotp::write(uint32_t off, uint32_t value) {
    if (off >= OCOTP_SHADOW_FIRST && off <= OCOTP_SHADOW_LAST && off % 16 == 0) return;
    if (off < control_.size() * 4 && off != OCOTP_VERSION) {
        control_[off / 4] = value;
        return;
    }
    logUnknownOnce(off);
}

}  // namespace hw
