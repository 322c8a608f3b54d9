// Cortex-A9 GIC: distributor and CPU interface registers, and the gate between the
// devices' interrupt lines and the kernel's interrupt level.
#include <vx/kernel.h>

#include "hw/board_models.h"

namespace hw {

// Models the interrupt controller as a gate in front of the kernel. A device's line level comes in
// through irqSet() and is kept raw; it reaches the kernel only while the distributor and the
// line's enable bit are both on. Register writes that change either condition run the same gate
// again, so lines already high appear or vanish at once. The remaining registers are held for
// read-back and don't affect delivery.
enum GicDistReg : uint32_t {
    GICD_CTLR = 0x000, GICD_TYPER = 0x004, GICD_IIDR = 0x008,
    GICD_IGROUPR = 0x080, GICD_ISENABLER = 0x100, GICD_ICENABLER = 0x180,
    GICD_ISPENDR = 0x200, GICD_ICPENDR = 0x280, GICD_ISACTIVER = 0x300,
    GICD_ICACTIVER = 0x380, GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800,
    GICD_ICFGR = 0xC00, GICD_SGIR = 0xF00,
};
enum GicCpuReg : uint32_t {
    GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_BPR = 0x08, GICC_IAR = 0x0C, GICC_EOIR = 0x10,
    GICC_RPR = 0x14, GICC_HPPIR = 0x18, GICC_IIDR = 0xFC,
};
// Offsets below 0x1000 are the CPU interface, the distributor is at +0x1000 (as seen
// through the MPCore region, which passes both here).
constexpr uint32_t kDist = 0x1000;
// The GIC's reserved interrupt ID for "nothing pending".
constexpr uint32_t kSpurious = 1023;
// Words in a register bank with one bit per line: 160 / 32 = 5.
constexpr unsigned kWords = kIrqLines / 32;

Gic::Gic() : Device("gic") { reset(); }

void Gic::reset() {
    distCtlr_ = 1;
    cpuCtlr_ = 1;
    pmr_ = 0xF0;
    bpr_ = 2;
    // Every line starts enabled, so a device's interrupt gets through before any write to the
    // enable registers.
    enabled_.fill(0xFFFFFFFFu);
    group_.fill(0);
    active_.fill(0);
    softPending_.fill(0);
    priority_.fill(0);
    targets_.fill(1);
    config_.fill(0);
    // The raw levels survive a reset. A line held high but masked before it is open now, and this
    // loop passes it on.
    for (unsigned line = 0; line < kIrqLines; ++line) update(line);
}

// CPU interface control, priority mask, priorities and targets play no part here; changing them
// never holds a line back.
bool Gic::forwarded(unsigned line) const {
    return raw_[line] && (distCtlr_ & 1u) && ((enabled_[line / 32] >> (line % 32)) & 1u);
}

// The only place lines reach the kernel.
void Gic::update(unsigned line) {
    bool level = forwarded(line);
    // The kernel hears only changes, which lets callers re-evaluate whole banks without repeating
    // levels it already has.
    if (level == sent_[line]) return;
    sent_[line] = level;
    vxIrqSet(line, level);
}

void Gic::lineSet(unsigned line, bool level) {
    if (line >= kIrqLines) return;
    // Stored even while the line is masked, so enabling it later delivers a level that is still
    // high.
    raw_[line] = level;
    update(line);
}

uint32_t Gic::read(uint32_t off) {
    if (off >= kDist) return readDist(off - kDist);
    switch (off) {
    case GICC_CTLR: return cpuCtlr_;
    case GICC_PMR: return pmr_;
    case GICC_BPR: return bpr_;
    case GICC_IAR:                 // the kernel dispatches; nothing is left to acknowledge
    case GICC_HPPIR: return kSpurious;
    case GICC_RPR: return 0xFF;
    case GICC_IIDR: return 0x3901243Bu;
    case GICC_EOIR: return 0;
    default: logUnknownOnce(off); return 0;
    }
}

uint32_t Gic::readDist(uint32_t off) {
    auto word = [](uint32_t o, uint32_t base) { return (o - base) / 4; };
    if (off >= GICD_IGROUPR && off < GICD_IGROUPR + kWords * 4) return group_[word(off, GICD_IGROUPR)];
    if (off >= GICD_ISENABLER && off < GICD_ISENABLER + kWords * 4) return enabled_[word(off, GICD_ISENABLER)];
    if (off >= GICD_ICENABLER && off < GICD_ICENABLER + kWords * 4) return enabled_[word(off, GICD_ICENABLER)];
    if ((off >= GICD_ISPENDR && off < GICD_ISPENDR + kWords * 4) ||
        (off >= GICD_ICPENDR && off < GICD_ICPENDR + kWords * 4)) {
        unsigned w = word(off, off < GICD_ICPENDR ? GICD_ISPENDR : GICD_ICPENDR);
        uint32_t v = softPending_[w];
        for (unsigned b = 0; b < 32; ++b)
            if (raw_[w * 32 + b]) v |= 1u << b;
        return v;
    }
    if (off >= GICD_ISACTIVER && off < GICD_ISACTIVER + kWords * 4) return active_[word(off, GICD_ISACTIVER)];
    if (off >= GICD_ICACTIVER && off < GICD_ICACTIVER + kWords * 4) return active_[word(off, GICD_ICACTIVER)];
    if (off >= GICD_IPRIORITYR && off < GICD_IPRIORITYR + kIrqLines) {
        unsigned i = off - GICD_IPRIORITYR;
        // The top byte is widened first because a value of 0x80 or more shifted by 24 would
        // overflow a signed int.
        return priority_[i] | priority_[i + 1] << 8 | priority_[i + 2] << 16 | uint32_t(priority_[i + 3]) << 24;
    }
    if (off >= GICD_ITARGETSR && off < GICD_ITARGETSR + kIrqLines) {
        unsigned i = off - GICD_ITARGETSR;
        return targets_[i] | targets_[i + 1] << 8 | targets_[i + 2] << 16 | uint32_t(targets_[i + 3]) << 24;
    }
    // Two bits per line, 16 lines to a word, hence kIrqLines / 16 words.
    if (off >= GICD_ICFGR && off < GICD_ICFGR + (kIrqLines / 16) * 4) return config_[word(off, GICD_ICFGR)];
    switch (off) {
    case GICD_CTLR: return distCtlr_;
    // The field holds the number of 32-line blocks less one: 160 lines read as 4.
    case GICD_TYPER: return kWords - 1;   // one CPU, 160 lines
    case GICD_IIDR: return 0x0102043Bu;
    case GICD_SGIR: return 0;
    default: logUnknownOnce(kDist + off); return 0;
    }
}

void Gic::write(uint32_t off, uint32_t value) {
    if (off >= kDist) {
        writeDist(off - kDist, value);
        return;
    }
    switch (off) {
    case GICC_CTLR: cpuCtlr_ = value & 3u; break;
    case GICC_PMR: pmr_ = value & 0xFFu; break;
    case GICC_BPR: bpr_ = value & 7u; break;
    case GICC_EOIR: break;
    default: logUnknownOnce(off); break;
    }
}

void Gic::writeDist(uint32_t off, uint32_t value) {
    auto word = [](uint32_t o, uint32_t base) { return (o - base) / 4; };
    // Must follow any change to an enable word, or the kernel keeps the old level for those 32
    // lines.
    auto refreshWord = [this](unsigned w) {
        for (unsigned b = 0; b < 32; ++b) update(w * 32 + b);
    };
    if (off >= GICD_IGROUPR && off < GICD_IGROUPR + kWords * 4) {
        group_[word(off, GICD_IGROUPR)] = value;
    } else if (off >= GICD_ISENABLER && off < GICD_ISENABLER + kWords * 4) {
        unsigned w = word(off, GICD_ISENABLER);
        // Ones enable and zeros leave lines alone, so a driver can enable one line without reading
        // the word first.
        enabled_[w] |= value;
        refreshWord(w);
    } else if (off >= GICD_ICENABLER && off < GICD_ICENABLER + kWords * 4) {
        unsigned w = word(off, GICD_ICENABLER);
        // Ones disable. A line that is high drops at the kernel but stays raised in raw_, ready
        // for the next enable.
        enabled_[w] &= ~value;
        refreshWord(w);
    } else if (off >= GICD_ISPENDR && off < GICD_ISPENDR + kWords * 4) {
        // Kept for read-back only: the lines here are levels their devices drive.
        softPending_[word(off, GICD_ISPENDR)] |= value;
    } else if (off >= GICD_ICPENDR && off < GICD_ICPENDR + kWords * 4) {
        softPending_[word(off, GICD_ICPENDR)] &= ~value;
    } else if (off >= GICD_ISACTIVER && off < GICD_ISACTIVER + kWords * 4) {
        active_[word(off, GICD_ISACTIVER)] |= value;
    } else if (off >= GICD_ICACTIVER && off < GICD_ICACTIVER + kWords * 4) {
        active_[word(off, GICD_ICACTIVER)] &= ~value;
    } else if (off >= GICD_IPRIORITYR && off < GICD_IPRIORITYR + kIrqLines) {
        unsigned i = off - GICD_IPRIORITYR;
        for (unsigned b = 0; b < 4; ++b) priority_[i + b] = static_cast<uint8_t>(value >> (8 * b));
    } else if (off >= GICD_ITARGETSR && off < GICD_ITARGETSR + kIrqLines) {
        unsigned i = off - GICD_ITARGETSR;
        for (unsigned b = 0; b < 4; ++b) targets_[i + b] = static_cast<uint8_t>(value >> (8 * b));
    } else if (off >= GICD_ICFGR && off < GICD_ICFGR + (kIrqLines / 16) * 4) {
        config_[word(off, GICD_ICFGR)] = value;
    } else if (off == GICD_CTLR) {
        distCtlr_ = value & 1u;
        // The enable bit covers all lines: clearing it withdraws each one the kernel sees high,
        // and setting it brings back those still raised and enabled.
        for (unsigned line = 0; line < kIrqLines; ++line) update(line);
    } else if (off == GICD_SGIR) {
        // Software-generated interrupts go to other cores; there is one.
    } else {
        logUnknownOnce(kDist + off);
    }
}

void irqSet(unsigned line, bool level) {
    // Held across the whole update so that the raw level, the last level sent and the kernel call
    // stay in step between threads.
    BoardGuard guard(boardLock());
    board().gic.lineSet(line, level);
}

}  // namespace hw
