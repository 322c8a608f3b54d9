// Clock controller (CCM): dividers and selectors as storage, with the ARM divider and
// the step-clock selection feeding the core clock, and the divider handshake bit the
// clock code may poll.
#include "hw/board_models.h"

namespace hw {

enum CcmReg : uint32_t {
    CCR = 0x00, CCDR = 0x04, CSR = 0x08, CCSR = 0x0C, CACRR = 0x10, CBCDR = 0x14, CBCMR = 0x18,
    CSCMR1 = 0x1C, CSCMR2 = 0x20, CSCDR1 = 0x24, CS1CDR = 0x28, CS2CDR = 0x2C, CDCDR = 0x30,
    CHSCCDR = 0x34, CSCDR2 = 0x38, CSCDR3 = 0x3C, CDHIPR = 0x48, CLPCR = 0x54, CISR = 0x58,
    CIMR = 0x5C, CCOSR = 0x60, CGPR = 0x64, CCGR0 = 0x68, CCGR6 = 0x80, CMEOR = 0x88,
};
constexpr uint32_t kArmPodfBusy = 1u << 16;   // CDHIPR
constexpr uint32_t kArmPodfLoaded = 1u << 16; // CISR
constexpr uint64_t kHandshakeNs = 1000;

struct CcmReset { uint32_t off, value; };
// Reset values; the gates (CCGR) as the bootloader leaves them, all clocks on.
constexpr CcmReset kCcmReset[] = {
    {CCR, 0x040116FF}, {CCDR, 0x00000000}, {CSR, 0x00000010}, {CCSR, 0x00000100},
    {CACRR, 0x00000000}, {CBCDR, 0x00018D40}, {CBCMR, 0x00022324}, {CSCMR1, 0x00F00000},
    {CSCMR2, 0x02B92F06}, {CSCDR1, 0x00490B00}, {CS1CDR, 0x0EC102C1}, {CS2CDR, 0x000736C1},
    {CDCDR, 0x33F71F92}, {CHSCCDR, 0x0002A150}, {CSCDR2, 0x00029B48}, {CSCDR3, 0x00014841},
    {CLPCR, 0x00000079}, {CISR, 0}, {CIMR, 0xFFFFFFFF}, {CCOSR, 0x000A0001}, {CGPR, 0x0000FE62},
    {CMEOR, 0xFFFFFFFF},
};

Ccm::Ccm() : Device("ccm") {}

void Ccm::reset() {
    regs_.fill(0);
    for (const CcmReset& r : kCcmReset) regs_[r.off / 4] = r.value;
    for (uint32_t off = CCGR0; off <= CCGR6; off += 4) regs_[off / 4] = 0xFFFFFFFF;
    armPodfBusyUntil_ = 0;
}

static bool known(uint32_t off) {
    if (off >= CCGR0 && off <= CCGR6) return true;
    for (const CcmReset& r : kCcmReset)
        if (r.off == off) return true;
    return off == CDHIPR;
}

uint32_t Ccm::read(uint32_t off) {
    if (off == CDHIPR) return nowNs() < armPodfBusyUntil_ ? kArmPodfBusy : 0;
    if (off >= regs_.size() * 4 || !known(off)) {
        logUnknownOnce(off);
        return 0;
    }
    return regs_[off / 4];
}

void Ccm::write(uint32_t off, uint32_t value) {
    if (off >= regs_.size() * 4 || !known(off)) {
        logUnknownOnce(off);
        return;
    }
    switch (off) {
    case CSR:
    case CDHIPR: break;                                   // read-only
    case CISR: regs_[off / 4] &= ~value; break;           // write 1 to clear
    case CACRR:
        // The new divider is in force at once; the handshake with the core's clock
        // domain shows busy for a moment and then reports the divider loaded.
        regs_[off / 4] = value & 7u;
        armPodfBusyUntil_ = nowNs() + kHandshakeNs;
        regs_[CISR / 4] |= kArmPodfLoaded;
        armClockMaybeChanged();
        break;
    case CCSR:
        regs_[off / 4] = value;
        armClockMaybeChanged();
        break;
    default: regs_[off / 4] = value; break;
    }
}

void Ccm::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    if (off == CISR) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

}  // namespace hw
