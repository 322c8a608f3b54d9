// The register bus: address ranges to device models, one lock for all of them.
#include "hw/bus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include <vx/kernel.h>

#include "hw/board_models.h"
#include "hw/device.h"

namespace hw {
namespace {

// Covers [base, base + size). The table stays sorted by base and free of overlaps, which busMap
// enforces and find relies on.
struct Region {
    uint32_t base;
    uint32_t size;
    Device* device;
};

std::vector<Region>& regions() {
    static auto* r = new std::vector<Region>;   // lives for the process
    return *r;
}

// Holds word addresses, so the four bytes of a word share one entry, and a read already logged
// also silences a later write there.
std::set<uint32_t>& unmappedSeen() {
    static auto* s = new std::set<uint32_t>;
    return *s;
}

// The region before the first one starting above the address is the only candidate. The result
// points into the vector, so it is valid only while the board lock is held: busMap may move the
// elements.
const Region* find(uint32_t address) {
    auto& r = regions();
    auto it = std::upper_bound(r.begin(), r.end(), address,
                               [](uint32_t a, const Region& x) { return a < x.base; });
    if (it == r.begin()) return nullptr;
    --it;
    return address - it->base < it->size ? &*it : nullptr;
}

void logUnmappedOnce(uint32_t address, bool isWrite) {
    if (unmappedSeen().insert(address & ~3u).second)
        logLine("no device at 0x%08X (%s)", address, isWrite ? "write" : "read");
}

uint32_t read32Locked(uint32_t address) {
    ensureBoard();
    BoardGuard guard(boardLock());
    const Region* r = find(address);
    if (r == nullptr) {
        logUnmappedOnce(address, false);
        return 0;
    }
    return r->device->read((address - r->base) & ~3u);
}

void writeLocked(uint32_t address, uint32_t value, uint32_t laneMask) {
    ensureBoard();
    BoardGuard guard(boardLock());
    const Region* r = find(address);
    if (r == nullptr) {
        logUnmappedOnce(address, true);
        return;
    }
    uint32_t off = (address - r->base) & ~3u;
    if (laneMask == 0xFFFFFFFFu) r->device->write(off, value);
    else r->device->writeNarrow(off, value, laneMask);
}

}  // namespace

std::recursive_mutex& boardLock() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

bool busMap(uint32_t base, uint32_t size, Device* device) {
    BoardGuard guard(boardLock());
    auto& r = regions();
    // Ranges are half-open, so a region may start exactly where another ends.
    for (const Region& x : r)
        if (base < x.base + x.size && x.base < base + size) return false;
    r.push_back({base, size, device});
    std::sort(r.begin(), r.end(), [](const Region& a, const Region& b) { return a.base < b.base; });
    return true;
}

// By default the untouched lanes are read back and written again. Where writing 1 clears a bit,
// that would clear their set bits too: with 0x0101 stored, writing byte 0x01 would leave 0.
// ResetController therefore overrides this for such registers.
void Device::writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask) {
    write(off, (read(off) & ~laneMask) | (value & laneMask));
}

void Device::logUnknownOnce(uint32_t off) {
    if (unknown_.insert(off).second) logLine("%s: unknown register +0x%03X", name_.c_str(), off);
}

uint64_t nowNs() { return vxClockNs(); }

// Replaces any pending deadline. The callback carries its generation, so one that was already
// waiting for the lock when the event was cancelled or rescheduled finds a newer number and
// returns without calling fn_.
void ModelEvent::schedule(uint64_t deadlineNs) {
    BoardGuard guard(boardLock());
    cancel();
    pending_ = true;
    uint64_t generation = ++generation_;
    id_ = vxModelTimerAt(deadlineNs, [this, generation] {
        BoardGuard g(boardLock());
        if (!pending_ || generation != generation_) return;
        // Cleared before fn_ runs, so that fn_ can schedule the event again and have that stick.
        pending_ = false;
        fn_();
    });
}

void ModelEvent::cancel() {
    BoardGuard guard(boardLock());
    if (!pending_) return;
    pending_ = false;
    ++generation_;
    vxModelTimerCancel(id_);
}

void logLine(const char* format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::fprintf(stderr, "hw: %s\n", line);
}

}  // namespace hw

uint32_t hwRead32(uint32_t address) {
    uint32_t v = hw::read32Locked(address);
    // This call's own hold on the board lock has ended by here.
    vxSwitchPoint();
    return v;
}

void hwWrite32(uint32_t address, uint32_t value) {
    hw::writeLocked(address, value, 0xFFFFFFFFu);
    vxSwitchPoint();
}

uint16_t hwRead16(uint32_t address) {
    uint32_t v = hw::read32Locked(address);
    vxSwitchPoint();
    return static_cast<uint16_t>(v >> ((address & 2u) * 8));
}

void hwWrite16(uint32_t address, uint16_t value) {
    // A halfword at offset 2 gives shift 16 and lane mask 0xFFFF0000.
    unsigned shift = (address & 2u) * 8;
    hw::writeLocked(address, static_cast<uint32_t>(value) << shift, 0xFFFFu << shift);
    vxSwitchPoint();
}

uint8_t hwRead8(uint32_t address) {
    uint32_t v = hw::read32Locked(address);
    vxSwitchPoint();
    return static_cast<uint8_t>(v >> ((address & 3u) * 8));
}

void hwWrite8(uint32_t address, uint8_t value) {
    unsigned shift = (address & 3u) * 8;
    hw::writeLocked(address, static_cast<uint32_t>(value) << shift, 0xFFu << shift);
    vxSwitchPoint();
}
