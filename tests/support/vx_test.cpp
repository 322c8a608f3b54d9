#include "vx_test.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <taskLib.h>

namespace vxtest {

namespace {
std::mutex gMarksMutex;
Marks gMarks;

int taskBody(_Vx_usr_arg_t arg) {
    auto* body = reinterpret_cast<std::function<void()>*>(arg);
    (*body)();
    delete body;
    return 0;
}
}  // namespace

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
    auto* heapBody = new std::function<void()>(std::move(body));
    TASK_ID tid = taskSpawn(name, priority, options, stackSize, reinterpret_cast<FUNCPTR>(taskBody),
                            reinterpret_cast<_Vx_usr_arg_t>(heapBody));
    if (tid == TASK_ID_ERROR) delete heapBody;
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
    if (started_) vxKernelStop();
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
