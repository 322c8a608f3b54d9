// PWM models and the light log.
#include "hw/pwm.h"

#include <algorithm>

#include "hw/pins.h"

namespace hw {
namespace {

// Models three PWM channels as light sources and keeps a history of their summed brightness.
// Register writes and light-pin changes both end in lightChanged(), which logs a timed sample when
// the sum differs from the last. lightAverage() then integrates that step curve over an exposure.
enum PwmReg : uint32_t { PWMCR = 0x00, PWMSR = 0x04, PWMIR = 0x08, PWMSAR = 0x0C, PWMPR = 0x10,
                         PWMCNR = 0x14 };

// The light holds from t until the next sample's time.
struct LightSample { uint64_t t; double light; };

std::deque<LightSample>& lightLog() {
    // Seeded with darkness at time 0, so front() and back() are valid from the first use.
    static auto* log = new std::deque<LightSample>{{0, 0.0}};
    return *log;
}
constexpr size_t kLogEntries = 512;

}  // namespace

Pwm::Pwm(unsigned group) : Device(group == 0 ? "pwm2" : group == 1 ? "pwm3" : "pwm4"), group_(group) {}

void Pwm::reset() {
    cr_ = sr_ = ir_ = sar_ = 0;
    pr_ = 0xFFFE;
}

double Pwm::duty() const {
    if (!(cr_ & 1u)) return 0;
    // The period is PWMPR + 2 counts: sar_ 250 with pr_ 998 gives 0.25. A sample beyond the period
    // counts as fully on.
    return std::min(1.0, static_cast<double>(sar_) / (pr_ + 2.0));
}

uint32_t Pwm::read(uint32_t off) {
    attachLightPins();
    switch (off) {
    case PWMCR: return cr_;
    case PWMSR: return sr_;
    case PWMIR: return ir_;
    case PWMSAR: return sar_;
    case PWMPR: return pr_;
    case PWMCNR: return 0;
    default: logUnknownOnce(off); return 0;
    }
}

void Pwm::write(uint32_t off, uint32_t v) {
    attachLightPins();
    switch (off) {
    case PWMCR:
        if (v & (1u << 3)) {   // software reset, self-clearing
            reset();
            // Leaves the switch, not the method, so the light going out is still logged.
            break;
        }
        cr_ = v;
        break;
    case PWMSR: sr_ &= ~(v & 0x78u); break;   // write 1 to clear
    case PWMIR: ir_ = v & 7u; break;
    case PWMSAR: sar_ = v & 0xFFFFu; break;
    case PWMPR: pr_ = v & 0xFFFFu; break;
    case PWMCNR: break;
    default: logUnknownOnce(off); break;
    }
    lightChanged();
}

void Pwm::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    // Status bits clear on 1, so lanes outside the access must be written as 0.
    if (off == PWMSR) write(off, value & laneMask);
    else Device::writeNarrow(off, value, laneMask);
}

Pwm& pwmModel(unsigned group) {
    static Pwm* pwms[kPwmGroups] = {new Pwm(0), new Pwm(1), new Pwm(2)};
    return *pwms[std::min(group, kPwmGroups - 1)];
}

double lightNow() {
    // lightChanged() already holds this lock when it calls here, so the lock must allow nesting.
    BoardGuard guard(boardLock());
    double sum = 0;
    for (unsigned g = 0; g < kPwmGroups; ++g)
        if (pinIsOutput(kLightPins[g]) && pinLevel(kLightPins[g])) sum += pwmModel(g).duty();
    return sum;
}

void lightChanged() {
    BoardGuard guard(boardLock());
    double now = lightNow();
    auto& log = lightLog();
    // Unchanged light adds nothing, which saves the limited log for real steps.
    if (log.back().light == now) return;
    log.push_back({nowNs(), now});
    while (log.size() > kLogEntries) log.pop_front();
}

double lightAverage(uint64_t t0, uint64_t t1) {
    BoardGuard guard(boardLock());
    const auto& log = lightLog();
    if (t1 <= t0) {
        // A zero-length exposure sees the light of its moment.
        double at = log.front().light;
        for (const LightSample& s : log)
            if (s.t <= t0) at = s.light;
        return at;
    }
    double integral = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        uint64_t from = std::max(log[i].t, t0);
        // The last sample extends to t1. With light 0 from 0 and 0.5 from 100, a window of 50 to
        // 150 averages 0.25.
        uint64_t to = i + 1 < log.size() ? std::min(log[i + 1].t, t1) : t1;
        if (to > from) integral += log[i].light * static_cast<double>(to - from);
    }
    return integral / static_cast<double>(t1 - t0);
}

// The listeners go in at the first PWM access, after the board is built (a listener can
// only be added to a bank that exists); until then every PWM is off and the light 0.
void attachLightPins() {
    static bool attached = false;
    if (attached) return;
    attached = true;
    for (unsigned pin : kLightPins) pinListen(pin, [](unsigned, bool, uint64_t) { lightChanged(); });
}

}  // namespace hw
