// General-purpose timer model.
#include "hw/gpt.h"

#include <algorithm>

namespace hw {
namespace {

enum GptReg : uint32_t { CR = 0x00, PR = 0x04, SR = 0x08, IR = 0x0C, OCR1 = 0x10, OCR2 = 0x14,
                         OCR3 = 0x18, ICR1 = 0x1C, ICR2 = 0x20, CNT = 0x24 };

constexpr uint32_t kEn = 1u << 0, kEnMod = 1u << 1, kSwr = 1u << 15;
constexpr uint32_t kRov = 1u << 5;
// Bits a software reset keeps.
constexpr uint32_t kKeptBySwr = kEn | kEnMod | (1u << 2) | (1u << 3) | (1u << 5);
constexpr uint64_t kPeriphHz = 66000000, kCrystalHz = 24000000, kLowHz = 32768;
constexpr uint64_t kNsPerS = 1000000000ull;

// First count above `after` whose low word equals `value`.
uint64_t nextMatch(uint64_t after, uint32_t value) {
    // Starting one past `after` makes an equal low word mean a full lap later: after 5 and value 5
    // give 0x100000005. The 32-bit subtraction wraps, so the step is 0 to 0xFFFFFFFF.
    uint64_t k = after + 1;
    return k + static_cast<uint32_t>(value - static_cast<uint32_t>(k));
}

}  // namespace

// Flags are set before the line is driven, then the next event is armed from the updated
// `checked_`.
Gpt::Gpt() : Device("gpt"), event_([this] { catchUp(); update(); schedule(); }) {}

void Gpt::reset() {
    event_.cancel();
    cr_ = pr_ = sr_ = ir_ = 0;
    for (uint32_t& o : ocr_) o = 0xFFFFFFFFu;
    absBase_ = checked_ = 0;
    t0_ = nowNs();
    update();
}

uint64_t Gpt::clockHz() const {
    switch ((cr_ >> 6) & 7u) {
    case 1: case 2: return kPeriphHz;
    case 4: return kLowHz;
    case 5: return kCrystalHz;
    // Zero counts as stopped in running(), which also keeps timeOfAbs() from dividing by zero.
    default: return 0;
    }
}

uint64_t Gpt::absNow(uint64_t now) const {
    if (!running() || now <= t0_) return absBase_;
    // 128 bits are needed: at 66 MHz the product passes 64 bits after about 280 seconds.
    unsigned __int128 ticks = static_cast<unsigned __int128>(now - t0_) * clockHz();
    return absBase_ + static_cast<uint64_t>(ticks / (static_cast<unsigned __int128>(kNsPerS) * (pr_ + 1)));
}

// Inverse of absNow(), for a running counter and `abs` not below `absBase_`. It rounds up so that
// the event never comes before the count: one tick at 24 MHz is 41.67 ns, hence 42, where absNow()
// already gives 1.
uint64_t Gpt::timeOfAbs(uint64_t abs) const {
    unsigned __int128 ns = static_cast<unsigned __int128>(abs - absBase_) * kNsPerS * (pr_ + 1);
    uint64_t hz = clockHz();
    return t0_ + static_cast<uint64_t>((ns + hz - 1) / hz);
}

// Must run before `cr_` or `pr_` changes, since the ticks so far have to be counted at the old
// rate.
void Gpt::rebase(uint64_t now) {
    absBase_ = absNow(now);
    t0_ = now;
}

// Sets the flags of every compare and roll-over the counter reached since the last check.
void Gpt::catchUp() {
    uint64_t now = absNow(nowNs());
    if (now <= checked_) return;
    for (unsigned n = 0; n < 3; ++n)
        if (nextMatch(checked_, ocr_[n]) <= now) sr_ |= 1u << n;
    if (nextMatch(checked_, 0) <= now) sr_ |= kRov;
    checked_ = now;
}

void Gpt::schedule() {
    if (!running()) {
        event_.cancel();
        return;
    }
    // The roll-over is always a candidate, so the next event is at most 2^32 ticks past
    // `checked_`.
    uint64_t next = nextMatch(checked_, 0);
    for (uint32_t o : ocr_) next = std::min(next, nextMatch(checked_, o));
    event_.schedule(timeOfAbs(next));
}

void Gpt::update() {
    bool level = (sr_ & ir_ & 0x3Fu) != 0;
    if (level != line_) {
        line_ = level;
        irqSet(kIrqGpt, level);
    }
}

uint32_t Gpt::read(uint32_t off) {
    // Flags that came due since the last event are set first, so a polled SR is current.
    catchUp();
    update();
    switch (off) {
    case CR: return cr_;
    case PR: return pr_;
    case SR: return sr_;
    case IR: return ir_;
    case OCR1: case OCR2: case OCR3: return ocr_[(off - OCR1) / 4];
    case ICR1: case ICR2: return 0;
    case CNT: return static_cast<uint32_t>(absNow(nowNs()));
    default: logUnknownOnce(off); return 0;
    }
}

void Gpt::write(uint32_t off, uint32_t v) {
    uint64_t now = nowNs();
    // Elapsed time is judged against the old compare values, clock and prescaler before the write
    // replaces them.
    catchUp();
    switch (off) {
    case CR: {
        rebase(now);
        bool enabling = !(cr_ & kEn) && (v & kEn);
        if (v & kSwr) {
            // Software reset: registers back to reset, the kept control bits stay.
            cr_ = (cr_ & kKeptBySwr);
            pr_ = sr_ = ir_ = 0;
            for (uint32_t& o : ocr_) o = 0xFFFFFFFFu;
            // `t0_` was just set by rebase(), so a counter whose enable bit is kept goes on from 0
            // now.
            absBase_ = checked_ = 0;
            break;
        }
        // Without ENMOD the count resumes where it stopped.
        if (enabling && (v & kEnMod)) absBase_ = checked_ = 0;   // ENMOD: count from 0
        cr_ = v & ~(kSwr | 0xE0000000u);                          // force bits read 0
        break;
    }
    case PR: rebase(now); pr_ = v & 0xFFFu; break;
    case SR: sr_ &= ~(v & 0x3Fu); break;                         // write 1 to clear
    case IR: ir_ = v & 0x3Fu; break;
    case OCR1: case OCR2: case OCR3: ocr_[(off - OCR1) / 4] = v; break;
    case ICR1: case ICR2: case CNT: break;                       // read only
    default: logUnknownOnce(off); break;
    }
    update();
    schedule();
}

void Gpt::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    // A read-modify-write would write back flags set in the other lanes as ones and clear them.
    if (off == SR) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

Gpt& gptModel() {
    static Gpt* gpt = new Gpt;   // lives for the process: its event may fire at exit
    return *gpt;
}

}  // namespace hw
