// The analog block: the PLLs with their lock bits, the power-management regulators
// with the core regulator's ramp, and the temperature monitor. Every register has
// set, clear and toggle aliases at +4, +8 and +C.
#include <algorithm>
#include <cmath>

#include "hw/board_models.h"

namespace hw {

enum AnalogReg : unsigned {   // register index = offset / 16
    PLL_ARM = 0x00, PLL_USB1 = 0x01, PLL_USB2 = 0x02, PLL_SYS = 0x03, PLL_SYS_SS = 0x04,
    PLL_SYS_NUM = 0x05, PLL_SYS_DENOM = 0x06, PLL_AUDIO = 0x07, PLL_AUDIO_NUM = 0x08,
    PLL_AUDIO_DENOM = 0x09, PLL_VIDEO = 0x0A, PLL_VIDEO_NUM = 0x0B, PLL_VIDEO_DENOM = 0x0C,
    PLL_MLB = 0x0D, PLL_ENET = 0x0E, PFD_480 = 0x0F, PFD_528 = 0x10, REG_1P1 = 0x11,
    REG_3P0 = 0x12, REG_2P5 = 0x13, REG_CORE = 0x14, MISC0 = 0x15, MISC1 = 0x16, MISC2 = 0x17,
    TEMPSENSE0 = 0x18, TEMPSENSE1 = 0x19, USB1_VBUS_DETECT_STAT = 0x1C, USB2_VBUS_DETECT_STAT = 0x22,
    DIGPROG = 0x26,
};
enum AliasOp : uint32_t { OP_WRITE = 0x0, OP_SET = 0x4, OP_CLR = 0x8, OP_TOG = 0xC };

constexpr uint32_t kPllLock = 1u << 31;
constexpr uint32_t kPllPowerBit = 1u << 12;   // POWERDOWN, but POWER on the USB PLLs
constexpr uint32_t kPllRelockBits = 0x7Fu | kPllPowerBit;
constexpr uint64_t kPllLockNs = 50000;

constexpr uint32_t kVbusValid = 0xE;   // VBUS_VALID, AVALID, BVALID

constexpr uint32_t kReg0TargMask = 0x1Fu;       // REG_CORE: ARM core regulator target
constexpr uint32_t kReg0BrownOut = 1u << 3;     // MISC2: ARM regulator below its target
constexpr uint64_t kRampNsPerStep = 64 * 1000000000ull / kOscHz;   // 64 cycles of 24 MHz per 25 mV

constexpr uint32_t kTsPowerDown = 1u << 0, kTsMeasure = 1u << 1, kTsFinished = 1u << 2;
constexpr uint32_t kTsWritable = 0xFFF00003u;   // alarm value, measure, power down
constexpr uint64_t kMeasureNs = 100000;
constexpr uint64_t kTs32kHzNs = 30518;

struct AnalogReset { unsigned index; uint32_t value; };
// As the bootloader leaves them: ARM PLL locked at 792 MHz, system and USB1 PLLs
// running, the core regulator at 1.175 V; the rest at reset.
constexpr AnalogReset kAnalogReset[] = {
    {PLL_ARM, 0x80002042}, {PLL_USB1, 0x80003040}, {PLL_USB2, 0x00012000},
    {PLL_SYS, 0x80002001}, {PLL_SYS_SS, 0}, {PLL_SYS_NUM, 0}, {PLL_SYS_DENOM, 0x12},
    {PLL_AUDIO, 0x00011006}, {PLL_AUDIO_NUM, 0}, {PLL_AUDIO_DENOM, 0x12},
    {PLL_VIDEO, 0x0001100C}, {PLL_VIDEO_NUM, 0}, {PLL_VIDEO_DENOM, 0x12},
    {PLL_MLB, 0x00010000}, {PLL_ENET, 0x00011001}, {PFD_480, 0x1311100C},
    {PFD_528, 0x1018101B}, {REG_1P1, 0x00001073}, {REG_3P0, 0x00000F74},
    {REG_2P5, 0x00005071}, {REG_CORE, 0x004C2613}, {MISC0, 0x04000000}, {MISC1, 0},
    {MISC2, 0x00272727}, {TEMPSENSE0, 0x00000001}, {TEMPSENSE1, 0x00000001},
    {DIGPROG, 0x00630000},
};

Analog::Analog() : Device("analog") {}

void Analog::reset() {
    regs_.fill(0);
    lockAt_.fill(0);
    for (const AnalogReset& r : kAnalogReset) regs_[r.index] = r.value;
    coreRampUntil_ = 0;
    measuring_ = false;
    measureDoneAt_ = 0;
}

bool Analog::isPll(unsigned index) const {
    switch (index) {
    case PLL_ARM: case PLL_USB1: case PLL_USB2: case PLL_SYS: case PLL_AUDIO: case PLL_VIDEO:
    case PLL_MLB: case PLL_ENET: return true;
    default: return false;
    }
}

static bool pllPowered(unsigned index, uint32_t v) {
    if (index == PLL_USB1 || index == PLL_USB2) return v & kPllPowerBit;
    if (index == PLL_MLB) return true;
    return !(v & kPllPowerBit);
}

// The sensor's count falls as the die warms, linearly between the two calibration
// points of the fuse word.
uint32_t Analog::tempCount() const {
    double c = kTempHotCount + (double(kTempHotC) - temperature_) * (double(kTempRoomCount) - kTempHotCount) /
                                   (double(kTempHotC) - 25.0);
    long n = std::lround(c);
    return static_cast<uint32_t>(std::clamp(n, 0L, 4095L));
}

static bool knownIndex(unsigned index) {
    for (const AnalogReset& r : kAnalogReset)
        if (r.index == index) return true;
    return index > TEMPSENSE1 && index < DIGPROG;   // USB detection and the like: storage
}

uint32_t Analog::readReg(unsigned index) {
    uint64_t now = nowNs();
    uint32_t v = regs_[index];
    if (isPll(index)) {
        v &= ~kPllLock;
        if (pllPowered(index, v) && now >= lockAt_[index]) v |= kPllLock;
        return v;
    }
    if (index == MISC2) {
        v &= ~kReg0BrownOut;
        if (now < coreRampUntil_) v |= kReg0BrownOut;
        return v;
    }
    if (index == TEMPSENSE0) {
        if (measuring_ && now >= measureDoneAt_) {
            regs_[TEMPSENSE0] = (regs_[TEMPSENSE0] & ~0x000FFF00u) | kTsFinished | tempCount() << 8;
            uint32_t freq = regs_[TEMPSENSE1] & 0xFFFFu;
            if (freq != 0) measureDoneAt_ = now + freq * kTs32kHzNs;   // repeats while MEASURE_TEMP
            else measuring_ = false;
        }
        return regs_[TEMPSENSE0];
    }
    if (index == USB1_VBUS_DETECT_STAT || index == USB2_VBUS_DETECT_STAT)
        return vbus_[index == USB2_VBUS_DETECT_STAT] ? kVbusValid : 0;
    return v;
}

uint32_t Analog::read(uint32_t off) {
    unsigned index = off / 16;
    if (index >= regs_.size() || !knownIndex(index)) {
        logUnknownOnce(off);
        return 0;
    }
    return readReg(index);
}

void Analog::write(uint32_t off, uint32_t value) {
    unsigned index = off / 16;
    if (index >= regs_.size() || !knownIndex(index) || index == DIGPROG) {
        logUnknownOnce(off);
        return;
    }
    uint32_t old = readReg(index);
    uint32_t v = old;
    switch (off & 0xCu) {
    case OP_WRITE: v = value; break;
    case OP_SET: v = old | value; break;
    case OP_CLR: v = old & ~value; break;
    case OP_TOG: v = old ^ value; break;
    }
    writeReg(index, v);
    // A measurement starts when a write asks for one (or powers up a sensor asked to
    // measure); it clears the finished flag until the count is in.
    if (index == TEMPSENSE0) {
        bool active = (regs_[index] & kTsMeasure) && !(regs_[index] & kTsPowerDown);
        bool asked = (off & 0xCu) == OP_CLR ? false : (value & kTsMeasure) != 0;
        bool wasActive = (old & kTsMeasure) && !(old & kTsPowerDown);
        if (active && (asked || !wasActive)) {
            regs_[index] &= ~kTsFinished;
            measuring_ = true;
            measureDoneAt_ = nowNs() + kMeasureNs;
        } else if (!active) {
            measuring_ = false;
        }
    }
}

void Analog::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    if (off & 0xCu) write(off, value & laneMask);   // set, clear, toggle: the bits written
    else Device::writeNarrow(off, value, laneMask);
}

void Analog::writeReg(unsigned index, uint32_t v) {
    uint32_t old = regs_[index];
    if (isPll(index)) {
        v &= ~kPllLock;
        if ((old ^ v) & kPllRelockBits) lockAt_[index] = nowNs() + kPllLockNs;
        regs_[index] = v;
        if (index == PLL_ARM) armClockMaybeChanged();
        return;
    }
    switch (index) {
    case REG_CORE: {
        uint32_t from = old & kReg0TargMask, to = v & kReg0TargMask;
        if (to > from) {   // ramping up, the output is below its new target for a while
            uint64_t start = std::max(nowNs(), coreRampUntil_);
            coreRampUntil_ = start + (to - from) * kRampNsPerStep;
        }
        regs_[index] = v;
        break;
    }
    case MISC2: regs_[index] = (v & ~kReg0BrownOut) | (old & kReg0BrownOut); break;
    case TEMPSENSE0: regs_[index] = (v & kTsWritable) | (old & ~kTsWritable); break;
    default: regs_[index] = v; break;
    }
}

// ---- the ARM clock -----------------------------------------------------------------
uint64_t armClockHz() {
    Board& b = board();
    uint64_t source;
    if (b.ccm.stepClockSelected()) {
        source = b.ccm.stepFromSecondary() ? 396000000ull : kOscHz;
    } else {
        uint32_t pll = b.analog.pllArm();
        if (!(pll & (1u << 13))) source = 0;                  // output disabled
        else if (pll & (1u << 16)) source = kOscHz;           // bypass: the reference
        else if (pll & kPllPowerBit) source = 0;              // powered down
        else source = kOscHz / 2 * (pll & 0x7Fu);
    }
    return source / (b.ccm.armPodf() + 1);
}

uint64_t periphClockHz() { return armClockHz() / 2; }

void armClockMaybeChanged() {
    static uint64_t last = 0;
    uint64_t hz = armClockHz();
    if (hz == last) return;
    last = hz;
    board().privateTimer.clockChanged();
    board().globalTimer.clockChanged();
}

}  // namespace hw
