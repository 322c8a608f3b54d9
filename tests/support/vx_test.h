// The kernel fixture. SetUp starts the kernel (real clock unless kernelConfig() says
// otherwise) with the test's thread as the root task; runTask runs the test body as
// that task at a chosen priority; TearDown stops the kernel, deleting every task the
// test left, so the next test starts fresh.
//
//   class SemTest : public vxtest::KernelTest {};
//   TEST_F(SemTest, GiveSwitches) {
//       runTask(100, [&] {
//           SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
//           spawn("tHi", 50, [&] { semTake(s, WAIT_FOREVER); mark("hi"); });
//           mark("lo-before"); semGive(s); mark("lo-after");
//           EXPECT_EQ(marks(), (vxtest::Marks{"lo-before", "hi", "lo-after"}));
//       });
//   }
//
// For the virtual clock derive from vxtest::VirtualClockTest, or override
// kernelConfig(). Bodies and spawned tasks may use EXPECT_* and ASSERT_* (an ASSERT
// ends only the lambda it is in).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vx/kernel.h>
#include <vxWorks.h>

namespace vxtest {

using Marks = std::vector<std::string>;

// Appends to the ordering record; callable from any task or interrupt routine.
void mark(const std::string& what);
// The record so far.
Marks marks();
void clearMarks();

// Spawns a task that runs body; returns its id, or TASK_ID_ERROR.
TASK_ID spawn(const char* name, int priority, std::function<void()> body, int options = 0,
              std::size_t stackSize = 64 * 1024);

// Frees the bodies of the tasks a kernel stop left parked (and of those that never
// ran). KernelTest does this in TearDown; a test that stops the kernel itself calls it
// after vxKernelStop.
void releaseStoppedTasks();

// Waits until cond() holds, giving up the CPU a tick at a time, at most timeoutMs of
// host time (so it also ends on the virtual clock). Returns whether cond() held.
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 5000);

class KernelTest : public ::testing::Test {
protected:
    virtual VxKernelConfig kernelConfig() { return VxKernelConfig{}; }
    void SetUp() override;
    void TearDown() override;

    // Runs body as the test's task (the root task) at this priority; returns when the
    // body does. The priority is restored afterwards.
    void runTask(int priority, const std::function<void()>& body);

    static void mark(const std::string& what) { vxtest::mark(what); }
    static Marks marks() { return vxtest::marks(); }
    static TASK_ID spawn(const char* name, int priority, std::function<void()> body, int options = 0,
                         std::size_t stackSize = 64 * 1024) {
        return vxtest::spawn(name, priority, std::move(body), options, stackSize);
    }
    static bool waitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
        return vxtest::waitFor(cond, timeoutMs);
    }

    bool started_ = false;
};

class VirtualClockTest : public KernelTest {
protected:
    VxKernelConfig kernelConfig() override {
        VxKernelConfig c;
        c.virtualClock = true;
        return c;
    }
};

}  // namespace vxtest
