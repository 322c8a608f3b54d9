// What a device model is made of: the base class the register bus dispatches to, the
// board lock, interrupt lines and timed events. For model code only; drivers use
// hw/bus.h and tests hw/board.h.
//
// How it works. All models share one recursive board lock: the bus takes it around
// every register access, the model-timer thread around every timed event, the control
// calls of hw/board.h around their change. A model's read/write run under it and may
// raise lines, schedule events and change pins (pin listeners also run under it, so a
// device may answer a pin change by pulling a pin itself). Models never call firmware
// code.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace hw {

class Device {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // 32-bit register access at `off` from the device's base (aligned).
    virtual uint32_t read(uint32_t off) = 0;
    virtual void write(uint32_t off, uint32_t value) = 0;
    // Narrow writes (8 or 16 bits): only the written lanes change. By default a
    // read-modify-write of the word, right for plain storage; registers that act on
    // the bits written (write 1 to clear, set and clear aliases, FIFOs) are given just
    // the written lanes instead.
    virtual void writeNarrow(uint32_t off, uint32_t value, uint32_t laneMask);
    // Back to the power-on state (separate from construction).
    virtual void reset() = 0;

    const std::string& name() const { return name_; }

protected:
    // Logs "hw: <name>: unknown register +0x..." once per offset; reads then give 0.
    void logUnknownOnce(uint32_t off);

private:
    std::string name_;
    std::set<uint32_t> unknown_;
};

std::recursive_mutex& boardLock();
using BoardGuard = std::lock_guard<std::recursive_mutex>;

// Maps [base, base + size) to `device` (which stays owned by the caller). Overlaps are
// refused (returns false).
bool busMap(uint32_t base, uint32_t size, Device* device);

// Sets the level of an interrupt line as the device drives it; the interrupt
// controller model passes it on to the kernel while the line is enabled there.
void irqSet(unsigned line, bool level);

// Monotonic model time in nanoseconds (the kernel clock).
uint64_t nowNs();

// One timed event of a model: schedule() replaces any pending one, cancel() drops it.
// The routine runs on the model-timer thread under the board lock; an event that was
// replaced or cancelled meanwhile does not run.
class ModelEvent {
public:
    explicit ModelEvent(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ModelEvent() { cancel(); }
    ModelEvent(const ModelEvent&) = delete;
    ModelEvent& operator=(const ModelEvent&) = delete;
    void schedule(uint64_t deadlineNs);
    void cancel();
    bool pending() const { return pending_; }

private:
    std::function<void()> fn_;
    uint64_t id_ = 0;
    uint64_t generation_ = 0;
    bool pending_ = false;
};

// Logs one line of the board stand-in to the process's standard error.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hw
