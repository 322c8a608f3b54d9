// GPIO bank: data, direction, pad status, interrupt configuration, mask, status, edge
// select. The pad is the wired AND of the bank's drive and every pull on the pin; the
// status bits latch the configured condition whether or not the pin is unmasked, and
// each half of the bank has one interrupt line: pending AND mask.
#include "hw/board_models.h"

namespace hw {

enum GpioReg : uint32_t { DR = 0x00, GDIR = 0x04, PSR = 0x08, ICR1 = 0x0C, ICR2 = 0x10,
                          IMR = 0x14, ISR = 0x18, EDGE_SEL = 0x1C };
enum GpioMode : unsigned { LOW_LEVEL = 0, HIGH_LEVEL = 1, RISING = 2, FALLING = 3, ANY_EDGE = 4 };

GpioBank::GpioBank(unsigned bank) : Device("gpio" + std::to_string(bank)), bank_(bank) {}

void GpioBank::reset() {
    dr_ = gdir_ = icr1_ = icr2_ = imr_ = isr_ = edge_ = 0;
    refresh();
    updateIrq();
}

unsigned GpioBank::mode(unsigned bit) const {
    if ((edge_ >> bit) & 1u) return ANY_EDGE;
    uint32_t icr = bit < 16 ? icr1_ : icr2_;
    return (icr >> ((bit % 16) * 2)) & 3u;
}

uint32_t GpioBank::computePads() const {
    uint32_t pulledLow = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (pulls_[bit] != 0) pulledLow |= 1u << bit;
    uint32_t driven = (dr_ & gdir_) | ~gdir_;   // an input is released by the bank
    return driven & ~pulledLow;
}

// Level conditions hold the status bit set while they last (clearing it only helps once
// the level is gone).
void GpioBank::latchLevels() {
    for (unsigned bit = 0; bit < 32; ++bit) {
        unsigned m = mode(bit);
        bool high = (pads_ >> bit) & 1u;
        if ((m == LOW_LEVEL && !high) || (m == HIGH_LEVEL && high)) isr_ |= 1u << bit;
    }
}

void GpioBank::refresh() {
    uint32_t now = computePads();
    uint32_t changed = now ^ pads_;
    if (changed == 0) return;
    uint32_t rising = changed & now, falling = changed & ~now;
    pads_ = now;
    for (unsigned bit = 0; bit < 32; ++bit) {
        uint32_t b = 1u << bit;
        if (!(changed & b)) continue;
        unsigned m = mode(bit);
        if (m == ANY_EDGE || (m == RISING && (rising & b)) || (m == FALLING && (falling & b))) isr_ |= b;
    }
    updateIrq();
    uint64_t t = nowNs();
    // Listeners may change pins again; each change reports itself through refresh().
    std::vector<Listener> snapshot = listeners_;
    for (const Listener& l : snapshot)
        if (changed & (1u << l.bit)) l.fn(bank_ * 32 + l.bit, (now >> l.bit) & 1u, t);
}

// The only place the bank's lines change.
void GpioBank::updateIrq() {
    latchLevels();
    uint32_t pending = isr_ & imr_;
    bool low = pending & 0xFFFFu, high = pending & 0xFFFF0000u;
    unsigned line = kIrqGpio1Low + 2 * (bank_ - 1);
    if (low != lineLow_) irqSet(line, lineLow_ = low);
    if (high != lineHigh_) irqSet(line + 1, lineHigh_ = high);
}

uint32_t GpioBank::read(uint32_t off) {
    switch (off) {
    case DR: return (dr_ & gdir_) | (pads_ & ~gdir_);   // inputs read the pad
    case GDIR: return gdir_;
    case PSR: return pads_;
    case ICR1: return icr1_;
    case ICR2: return icr2_;
    case IMR: return imr_;
    case ISR: return isr_;
    case EDGE_SEL: return edge_;
    default: logUnknownOnce(off); return 0;
    }
}

void GpioBank::write(uint32_t off, uint32_t value) {
    switch (off) {
    case DR: dr_ = value; break;
    case GDIR: gdir_ = value; break;
    case PSR: break;                                     // read-only
    case ICR1: icr1_ = value; break;
    case ICR2: icr2_ = value; break;
    case IMR: imr_ = value; break;
    case ISR: isr_ &= ~value; break;                     // write 1 to clear
    case EDGE_SEL: edge_ = value; break;
    default: logUnknownOnce(off); return;
    }
    refresh();
    updateIrq();
}

void GpioBank::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    if (off == ISR) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

void GpioBank::pull(unsigned bit, PinSource source, bool low) {
    uint64_t b = 1ull << (source & 63u);
    if (low) pulls_[bit] |= b;
    else pulls_[bit] &= ~b;
    refresh();
}

int GpioBank::listen(unsigned bit, PinListener listener, int id) {
    listeners_.push_back({id, bit, std::move(listener)});
    return id;
}

bool GpioBank::unlisten(int id) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [id](const Listener& l) { return l.id == id; });
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    return true;
}

// ---- pins ----------------------------------------------------------------------------
namespace {
GpioBank* bankOf(unsigned pin) {
    if (pin < kFirstPin || pin > kLastPin) return nullptr;
    ensureBoard();
    return board().gpio[pin / 32 - 1].get();
}
}  // namespace

PinSource pinSourceNew() {
    static unsigned next = 1;
    BoardGuard guard(boardLock());
    return next < 64 ? next++ : 63;
}

void pinPull(unsigned pin, PinSource source, bool low) {
    GpioBank* bank = bankOf(pin);
    if (bank == nullptr) return;
    BoardGuard guard(boardLock());
    bank->pull(pin % 32, source, low);
}

bool pinLevel(unsigned pin) {
    GpioBank* bank = bankOf(pin);
    if (bank == nullptr) return false;
    BoardGuard guard(boardLock());
    return bank->level(pin % 32);
}

bool pinIsOutput(unsigned pin) {
    GpioBank* bank = bankOf(pin);
    if (bank == nullptr) return false;
    BoardGuard guard(boardLock());
    return bank->isOutput(pin % 32);
}

namespace {
int gNextListenerId = 1;
}

int pinListen(unsigned pin, PinListener listener) {
    GpioBank* bank = bankOf(pin);
    if (bank == nullptr) return 0;
    BoardGuard guard(boardLock());
    return bank->listen(pin % 32, std::move(listener), gNextListenerId++);
}

void pinUnlisten(int id) {
    ensureBoard();
    BoardGuard guard(boardLock());
    for (auto& bank : board().gpio)
        if (bank->unlisten(id)) return;
}

}  // namespace hw
