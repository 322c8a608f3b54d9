// Cortex-A9 MPCore private region: the private timer (the tick), the global timer (the
// free-running count the delays read), the GIC behind them, SCU and watchdog as storage.
// Both timers count PERIPHCLK, half the ARM core clock; when the core clock changes,
// they go on counting from where they were at the new rate.
#include "hw/board_models.h"

namespace hw {
namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

uint64_t ticksIn(uint64_t ns, uint64_t hz, unsigned prescale) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / (uint64_t(prescale + 1) * kNsPerSecond));
}

uint64_t nsFor(uint64_t ticks, uint64_t hz, unsigned prescale) {
    unsigned __int128 num = static_cast<unsigned __int128>(ticks) * (prescale + 1) * kNsPerSecond;
    return static_cast<uint64_t>((num + hz - 1) / hz);
}

unsigned prescaler(uint32_t control) { return (control >> 8) & 0xFFu; }

}  // namespace

// ---- private timer ---------------------------------------------------------------
enum PrivateTimerReg : uint32_t { PT_LOAD = 0x00, PT_COUNTER = 0x04, PT_CONTROL = 0x08, PT_ISR = 0x0C };
constexpr uint32_t kPtEnable = 1u << 0, kPtAutoReload = 1u << 1, kPtIrqEnable = 1u << 2;

PrivateTimer::PrivateTimer() : Device("private-timer"), event_([this] { update(); }) {}

void PrivateTimer::reset() {
    event_.cancel();
    load_ = control_ = c0_ = 0;
    flag_ = false;
    t0_ = nowNs();
    eventsSeen_ = 0;
    hz_ = periphClockHz();
    update();
}

uint64_t PrivateTimer::ticksSince(uint64_t now) const {
    if (!running() || now <= t0_) return 0;
    return ticksIn(now - t0_, hz_, prescaler(control_));
}

uint64_t PrivateTimer::eventsBy(uint64_t ticks) const {
    bool reload = control_ & kPtAutoReload;
    uint64_t period = uint64_t(load_) + 1;
    if (c0_ == 0) return reload ? ticks / period : 0;   // already at zero: the next reaches it again
    if (ticks < c0_) return 0;
    return reload ? 1 + (ticks - c0_) / period : 1;
}

uint32_t PrivateTimer::counterNow(uint64_t now) const {
    uint64_t e = ticksSince(now);
    if (e <= c0_) return static_cast<uint32_t>(c0_ - e);
    if (!(control_ & kPtAutoReload)) return 0;
    uint64_t sinceReload = e - c0_ - 1;
    return static_cast<uint32_t>(load_ - sinceReload % (uint64_t(load_) + 1));
}

bool PrivateTimer::catchUp() {
    uint64_t n = eventsBy(ticksSince(nowNs()));
    if (n <= eventsSeen_) return false;
    eventsSeen_ = n;
    bool raised = !flag_;
    flag_ = true;
    return raised;
}

void PrivateTimer::rebase(uint64_t now) {
    catchUp();
    c0_ = counterNow(now);
    t0_ = now;
    eventsSeen_ = 0;
}

void PrivateTimer::clockChanged() {
    uint64_t now = nowNs();
    rebase(now);
    hz_ = periphClockHz();
    update();
}

// The only place line 29 changes.
void PrivateTimer::update() {
    catchUp();
    bool line = flag_ && (control_ & kPtIrqEnable);
    irqSet(kIrqPrivateTimer, line);
    event_.cancel();
    if (line || !running() || !(control_ & kPtIrqEnable)) return;
    uint64_t k = eventsSeen_ + 1;   // the next zero
    uint64_t period = uint64_t(load_) + 1;
    uint64_t ticks;
    if (c0_ == 0) {
        if (!(control_ & kPtAutoReload)) return;
        ticks = k * period;
    } else {
        if (k > 1 && !(control_ & kPtAutoReload)) return;
        ticks = c0_ + (k - 1) * period;
    }
    event_.schedule(t0_ + nsFor(ticks, hz_, prescaler(control_)));
}

uint32_t PrivateTimer::read(uint32_t off) {
    switch (off) {
    case PT_LOAD: return load_;
    case PT_COUNTER:
        // A driver that sees the zero sees the line too, however late the timed event.
        if (catchUp()) update();
        return counterNow(nowNs());
    case PT_CONTROL: return control_;
    case PT_ISR:
        if (catchUp()) update();
        return flag_ ? 1u : 0u;
    default: logUnknownOnce(off); return 0;
    }
}

void PrivateTimer::write(uint32_t off, uint32_t value) {
    uint64_t now = nowNs();
    switch (off) {
    case PT_LOAD:   // also loads the counter
        rebase(now);
        load_ = value;
        c0_ = value;
        break;
    case PT_COUNTER:
        rebase(now);
        c0_ = value;
        break;
    case PT_CONTROL:
        rebase(now);
        control_ = value & 0xFF07u;
        break;
    case PT_ISR:
        catchUp();
        if (value & 1u) flag_ = false;
        break;
    default: logUnknownOnce(off); return;
    }
    update();
}

// ---- global timer ----------------------------------------------------------------
enum GlobalTimerReg : uint32_t {
    GT_COUNTER_LO = 0x00, GT_COUNTER_HI = 0x04, GT_CONTROL = 0x08, GT_ISR = 0x0C,
    GT_COMPARATOR_LO = 0x10, GT_COMPARATOR_HI = 0x14, GT_AUTO_INCREMENT = 0x18,
};
constexpr uint32_t kGtEnable = 1u << 0, kGtCompEnable = 1u << 1, kGtIrqEnable = 1u << 2,
                   kGtAutoIncrement = 1u << 3;

GlobalTimer::GlobalTimer() : Device("global-timer"), event_([this] { update(); }) {}

void GlobalTimer::reset() {
    event_.cancel();
    // The bootloader starts the global timer; the kernel's delays count on it.
    control_ = kGtEnable;
    autoInc_ = 0;
    comparator_ = 0;
    armed_ = true;
    flag_ = false;
    c0_ = 0;
    t0_ = nowNs();
    hz_ = periphClockHz();
    update();
}

uint64_t GlobalTimer::countNow(uint64_t now) const {
    if (!running() || now <= t0_) return c0_;
    return c0_ + ticksIn(now - t0_, hz_, prescaler(control_));
}

uint64_t GlobalTimer::timeOfCount(uint64_t count) const {
    return t0_ + nsFor(count - c0_, hz_, prescaler(control_));
}

bool GlobalTimer::catchUp() {
    if (!(control_ & kGtCompEnable) || !armed_) return false;
    uint64_t count = countNow(nowNs());
    if (count < comparator_) return false;
    bool raised = !flag_;
    flag_ = true;
    if ((control_ & kGtAutoIncrement) && autoInc_ != 0)
        comparator_ += ((count - comparator_) / autoInc_ + 1) * autoInc_;
    else
        armed_ = false;   // reached once; a new comparator value arms it again
    return raised;
}

void GlobalTimer::rebase(uint64_t now) {
    catchUp();
    c0_ = countNow(now);
    t0_ = now;
}

void GlobalTimer::clockChanged() {
    rebase(nowNs());
    hz_ = periphClockHz();
    update();
}

// The only place line 27 changes.
void GlobalTimer::update() {
    catchUp();
    bool line = flag_ && (control_ & kGtIrqEnable);
    irqSet(kIrqGlobalTimer, line);
    event_.cancel();
    if (line || !running() || !(control_ & kGtCompEnable) || !(control_ & kGtIrqEnable) || !armed_)
        return;
    event_.schedule(timeOfCount(comparator_));
}

uint32_t GlobalTimer::read(uint32_t off) {
    switch (off) {
    case GT_COUNTER_LO: return static_cast<uint32_t>(countNow(nowNs()));
    case GT_COUNTER_HI: return static_cast<uint32_t>(countNow(nowNs()) >> 32);
    case GT_CONTROL: return control_;
    case GT_ISR:
        if (catchUp()) update();
        return flag_ ? 1u : 0u;
    case GT_COMPARATOR_LO: return static_cast<uint32_t>(comparator_);
    case GT_COMPARATOR_HI: return static_cast<uint32_t>(comparator_ >> 32);
    case GT_AUTO_INCREMENT: return autoInc_;
    default: logUnknownOnce(off); return 0;
    }
}

void GlobalTimer::write(uint32_t off, uint32_t value) {
    uint64_t now = nowNs();
    switch (off) {
    case GT_COUNTER_LO:   // writable only while the timer is stopped
        if (!(control_ & kGtEnable)) c0_ = (c0_ & ~0xFFFFFFFFull) | value;
        break;
    case GT_COUNTER_HI:
        if (!(control_ & kGtEnable)) c0_ = (c0_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
        break;
    case GT_CONTROL:
        rebase(now);
        control_ = value & 0xFF0Fu;
        break;
    case GT_ISR:
        catchUp();
        if (value & 1u) flag_ = false;
        break;
    case GT_COMPARATOR_LO:
        catchUp();
        comparator_ = (comparator_ & ~0xFFFFFFFFull) | value;
        armed_ = true;
        break;
    case GT_COMPARATOR_HI:
        catchUp();
        comparator_ = (comparator_ & 0xFFFFFFFFull) | uint64_t(value) << 32;
        armed_ = true;
        break;
    case GT_AUTO_INCREMENT: autoInc_ = value; break;
    default: logUnknownOnce(off); return;
    }
    update();
}

// ---- the private region ------------------------------------------------------------
MpcoreRegion::MpcoreRegion(Gic& gic, GlobalTimer& global, PrivateTimer& priv)
    : Device("mpcore"), gic_(gic), global_(global), private_(priv) {}

void MpcoreRegion::reset() {
    storage_.fill(0);
    storage_[0x04 / 4] = 0x00000010;   // SCU configuration of the single-core part: one CPU, in SMP mode
}

uint32_t MpcoreRegion::read(uint32_t off) {
    if (off >= kGicDistOff) return gic_.read(off);   // the GIC takes its CPU interface at 0, distributor at 0x1000
    if (off >= kGicCpuOff && off < kGicCpuOff + 0x100) return gic_.read(off - kGicCpuOff);
    if (off >= kGlobalTimerOff && off < kGlobalTimerOff + 0x20) return global_.read(off - kGlobalTimerOff);
    if (off >= kPrivateTimerOff && off < kPrivateTimerOff + 0x10) return private_.read(off - kPrivateTimerOff);
    return storage_[off / 4];
}

void MpcoreRegion::write(uint32_t off, uint32_t value) {
    if (off >= kGicDistOff) gic_.write(off, value);
    else if (off >= kGicCpuOff && off < kGicCpuOff + 0x100) gic_.write(off - kGicCpuOff, value);
    else if (off >= kGlobalTimerOff && off < kGlobalTimerOff + 0x20) global_.write(off - kGlobalTimerOff, value);
    else if (off >= kPrivateTimerOff && off < kPrivateTimerOff + 0x10) private_.write(off - kPrivateTimerOff, value);
    else storage_[off / 4] = value;
}

// The distributor's set and clear registers and the timers' flags act on the bits
// written, so a narrow write must not write back the other lanes.
void MpcoreRegion::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    bool bitsWritten = (off >= kGicDistOff + 0x100 && off < kGicDistOff + 0x400) ||
                       off == kGlobalTimerOff + 0x0C || off == kPrivateTimerOff + 0x0C;   // enables, flags
    if (bitsWritten) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

}  // namespace hw
