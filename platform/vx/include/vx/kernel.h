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
//
// What may block. Firmware code blocks in kernel calls and in the wrapped host calls
// (kernel.wrap, io.wrap), which give up the CPU while they wait. That includes a
// contended pthread_mutex_lock / std::mutex and the pthread_cond_*wait /
// std::condition_variable waits of code built in this tree, so a task waiting for
// another task's host mutex or signal lets it run (those waits follow host, not kernel,
// priorities). Anything else that blocks (std::this_thread::sleep_for, a wait inside a
// shared library) keeps the CPU until it returns. Platform code should still release
// its host mutexes before a switch point or a VxHostCall.

// Tasks are made by taskSpawn/taskCreate and by pthread_create called from firmware or
// platform code running in a task. std::thread (created inside the host's C++ library)
// always makes a plain host thread, which suits helpers that must not be tasks.
//
// Kernel calls from threads that are not tasks (device models, the model-timer thread)
// work as at interrupt level: gives, sends with NO_WAIT and intLock-free calls are
// fine, waits fail with S_intLib_NOT_ISR_CALLABLE.
//
// A task that keeps the CPU longer than hogReportMs is reported once per turn on the
// host's stderr: "vxKernel: task NAME (0xID) has kept the CPU for N ms".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct VxKernelConfig {
    bool virtualClock = false;             // time jumps to the next deadline when all tasks wait;
                                           // tasks get EACCES for network sockets
    std::size_t arenaBytes = 512u << 20;   // system memory partition, reserved below 4 GiB
    unsigned hogReportMs = 2000;           // a task keeping the CPU longer than this is logged
    int rootPriority = 0;                  // priority of the calling thread as the root task
    const char* rootName = "tRootTask";
};

// Starts the kernel: reserves the arena, starts the tick and the log task, and makes the
// calling thread the root task. Returns 0, or -1 when the kernel already runs or the
// arena cannot be reserved.
int vxKernelStart(const VxKernelConfig& config = VxKernelConfig{});

// Stops the kernel from the root task: every other task is deleted (without delete
// hooks), the tick stops, every object id becomes invalid, the arena is released. A
// task inside a blocking host call ends when that call returns. Afterwards
// vxKernelStart may be called again (tests).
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
    // A task deleted during the call leaves through here by a forced unwind.
    ~VxHostCall() noexcept(false) { vxHostCallEnd(); }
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

// Monotonic time of the kernel's clock in nanoseconds since vxKernelStart (virtual in
// virtual-clock mode). The tick counter, sysTimerGet and the busy waits all read this
// clock. On the virtual clock time stands still while any task runs or a host call is
// in flight, and jumps to the next deadline (tick timeout, watchdog, model timer) when
// all tasks wait; a loop polling vxClockNs() therefore never ends there: use
// vxBusyWaitNs. Any thread.
uint64_t vxClockNs();
bool vxVirtualClock();

// A busy wait of the CPU holder (a microsecond delay of a driver): interrupt level and
// higher-priority tasks it readies run meanwhile, as on the board. On the virtual clock
// the clock is moved on by ns, and model timers that fall due run before it returns.
void vxBusyWaitNs(uint64_t ns);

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
