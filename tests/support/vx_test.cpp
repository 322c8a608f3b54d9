#include "vx_test.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <taskLib.h>

namespace vxtest {

namespace {
std::mutex gMarksMutex;
Marks gMarks;

using Body = std::function<void()>;

// The bodies of spawned tasks. A task frees its own when it ends, however it ends (a
// deletion unwinds its thread); the kernel's stop parks every task where it is, and
// the bodies of those, and of tasks that never ran, are freed after the stop, when no
// task can run them again.
struct Bodies {
    std::mutex m;
    std::set<Body*> live;
};
Bodies& bodies() {
    static Bodies* b = new Bodies;
    return *b;
}

void forget(Body* body) {
    Bodies& b = bodies();
    std::lock_guard<std::mutex> lock(b.m);
    if (b.live.erase(body)) delete body;
}

int taskBody(_Vx_usr_arg_t arg) {
    auto* body = reinterpret_cast<Body*>(arg);
    struct Free {
        Body* body;
        ~Free() { forget(body); }
    } free{body};
    (*body)();
    return 0;
}
}  // namespace

void releaseStoppedTasks() {
    Bodies& b = bodies();
    std::lock_guard<std::mutex> lock(b.m);
    for (Body* body : b.live) delete body;
    b.live.clear();
}

void mark(const std::string& what) {
    std::lock_guard<std::mutex> lock(gMarksMutex);
    gMarks.push_back(what);
}

Marks marks() {
    std::lock_guard<std::mutex> lock(gMarksMutex);
    return gMarks;
}

void clearMarks() {
    std::lock_guard<std::mutex> lock(gMarksMutex);
    gMarks.clear();
}

TASK_ID spawn(const char* name, int priority, std::function<void()> body, int options,
              std::size_t stackSize) {
    auto* heapBody = new Body(std::move(body));
    {
        Bodies& b = bodies();
        std::lock_guard<std::mutex> lock(b.m);
        b.live.insert(heapBody);
    }
    TASK_ID tid = taskSpawn(name, priority, options, stackSize, reinterpret_cast<FUNCPTR>(taskBody),
                            reinterpret_cast<_Vx_usr_arg_t>(heapBody));
    if (tid == TASK_ID_ERROR) forget(heapBody);
    return tid;
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        if (vxIsTask())
            taskDelay(1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void KernelTest::SetUp() {
    clearMarks();
    ASSERT_EQ(vxKernelStart(kernelConfig()), 0) << "kernel did not start";
    started_ = true;
}

void KernelTest::TearDown() {
    if (started_) {
        vxKernelStop();
        releaseStoppedTasks();
    }
    started_ = false;
}

void KernelTest::runTask(int priority, const std::function<void()>& body) {
    int old = 0;
    taskPriorityGet(0, &old);
    taskPrioritySet(0, priority);
    body();
    taskPrioritySet(0, old);
}

}  // namespace vxtest
