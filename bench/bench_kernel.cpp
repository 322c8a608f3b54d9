// Round trip of a semGive/semTake ping-pong between two tasks, against the same
// ping-pong between two plain threads on a condition variable, in one run. The
// kernel's round trip should stay within 3x of the condition variable's.
#include <benchmark/benchmark.h>

#include <semLib.h>
#include <taskLib.h>
#include <vx/kernel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Mean nanoseconds per round trip. Each stays 0 until its benchmark finishes, and a repeated run
// overwrites it.
double gKernelNs = 0, gCondNs = 0;

SEM_ID gPing, gPong;
volatile bool gStop;

// Each gPing is answered by exactly one gPong, including the one that ends the loop.
int partner() {
    for (;;) {
        semTake(gPing, WAIT_FOREVER);
        // Tested only after a take, so stopping needs one more gPing once the flag is set.
        if (gStop) break;
        semGive(gPong);
    }
    semGive(gPong);
    return 0;
}

void BM_SemPingPong(benchmark::State& state) {
    VxKernelConfig cfg;
    cfg.rootPriority = 100;
    cfg.arenaBytes = 16u << 20;
    if (vxKernelStart(cfg) != 0) {
        state.SkipWithError("kernel did not start");
        return;
    }
    // Both start empty, so each side blocks until the other gives.
    gPing = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    gPong = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // An earlier run leaves this true; it must be cleared before the partner starts.
    gStop = false;
    taskSpawn("tPartner", 100, 0, 16384, reinterpret_cast<FUNCPTR>(partner));
    auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        semGive(gPing);
        semTake(gPong, WAIT_FOREVER);
        ++n;
    }
    // Elapsed time over round trips: 3,000,000 ns for 1,000 trips gives 3,000.
    gKernelNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) / double(n);
    gStop = true;
    semGive(gPing);
    // Waits for the partner's final give, so it has left its loop before the kernel stops.
    semTake(gPong, WAIT_FOREVER);
    vxKernelStop();
}

void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;   // 0: main's, 1: partner's, 2: stop
    std::thread t([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            // The predicate also covers a notify sent before this thread began waiting.
            cv.wait(lk, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lk, [&] { return turn == 0; });
        ++n;
    }
    gCondNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) / double(n);
    {
        // Changing turn under the mutex keeps the partner from missing it between its test and its
        // sleep.
        std::lock_guard<std::mutex> lk(m);
        turn = 2;
    }
    cv.notify_all();
    // The thread uses m, cv and turn by reference, so it must end before they go out of scope.
    t.join();
}

// Wall time counts, since half of each trip runs outside the measuring thread.
BENCHMARK(BM_SemPingPong)->UseRealTime();
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out or skipped leaves 0, which would make the ratio
    // meaningless.
    if (gKernelNs > 0 && gCondNs > 0)
        std::printf("round trip: kernel semaphores %.0f ns, condition variable %.0f ns, ratio %.2f (target <= 3)\n",
                    gKernelNs, gCondNs, gKernelNs / gCondNs);
    return 0;
}
