// Control of the kernel stand-in: the calls that the board's kernel makes for itself
// and that the platform, the device models and the tests need on a host.
//
// How it works. One CPU. Every task is a host thread, but only the holder of the CPU
// runs firmware code. The CPU changes hands at kernel calls, register accesses and the
// end of interrupt level, by VxWorks priority rules (highest priority ready task runs,
// FIFO among equals, a preempted task goes back to the head of its priority's queue).
// Interrupt level is a pseudo-task above every priority: when a line is raised, the
// connected routines run at the running task's next switch point (or at once when the
// CPU is idle). Host threads that are not tasks (the tick thread, model timers, socket
// helpers) never call firmware code; they raise interrupt lines or post to kernel
// objects through the calls marked "any thread" below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct VxKernelConfig {
    bool virtualClock = false;             // time jumps to the next deadline when all tasks wait
    std::size_t arenaBytes = 512u << 20;   // system memory partition, reserved below 4 GiB
    unsigned hogReportMs = 2000;           // a task keeping the CPU longer than this is logged
    int rootPriority = 0;                  // priority of the calling thread as the root task
    const char* rootName = "tRootTask";
};

// Starts the kernel: reserves the arena, starts the tick and the log task, and makes the
// calling thread the root task. Returns 0, or -1 when the kernel already runs or the
// arena cannot be reserved.
int vxKernelStart(const VxKernelConfig& config = VxKernelConfig{});

// Stops the kernel from the root task: every other task is deleted, the tick stops,
// the arena is released. Afterwards vxKernelStart may be called again (tests).
void vxKernelStop();

bool vxKernelRunning();

// True when the calling host thread is a kernel task (holds or waits for the CPU).
bool vxIsTask();

// An explicit switch point: lets interrupt level and higher-priority ready tasks run.
// Register accesses and kernel calls make one implicitly. A no-op outside tasks.
void vxSwitchPoint();

// Around a host call that may block (select, accept, recv, read of a tty ...): the CPU
// is released for the length of the call and queued for again afterwards. Nesting is
// allowed; a no-op for threads that are not tasks and before the kernel starts.
void vxHostCallBegin();
void vxHostCallEnd();
struct VxHostCall {
    VxHostCall() { vxHostCallBegin(); }
    ~VxHostCall() { vxHostCallEnd(); }
    VxHostCall(const VxHostCall&) = delete;
    VxHostCall& operator=(const VxHostCall&) = delete;
};

// Long pure computations (a decode pass) may run with the CPU released, so that
// interrupts and the 20 ms tasks keep their latency. No-ops on the board.
void cpuComputeBegin();
void cpuComputeEnd();

// Interrupt lines of the interrupt controller (GIC numbering, 0..255). Level-sensitive:
// while a line is high and enabled (intEnable), interrupt level keeps running its
// routines; the device model lowers the line when the routine clears the source.
// Any thread.
void vxIrqSet(unsigned line, bool level);
inline void vxIrqRaise(unsigned line) { vxIrqSet(line, true); }
inline void vxIrqLower(unsigned line) { vxIrqSet(line, false); }
bool vxIrqLevel(unsigned line);

// Monotonic time of the kernel's clock in nanoseconds (virtual in virtual-clock mode).
// The tick counter, sysTimerGet and the busy waits all read this clock. Any thread.
uint64_t vxClockNs();
bool vxVirtualClock();

// Device models schedule their timed events (frame ends, timer compares) on the kernel
// clock: `fn` runs on the platform's model-timer thread, never as firmware code (it may
// change model state and raise lines), at or after `deadlineNs`. In virtual-clock mode
// the clock never jumps past a pending event. Returns an id for cancelling. Any thread.
uint64_t vxModelTimerAt(uint64_t deadlineNs, std::function<void()> fn);
void vxModelTimerCancel(uint64_t id);

// The system memory partition: arena addresses and the 32-bit bus addresses that DMA
// models are programmed with. A pointer outside the arena translates to 0.
uint32_t vxBusAddress(const void* p);
void* vxBusToPointer(uint32_t busAddress, std::size_t length);
