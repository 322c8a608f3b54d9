// The kernel and the host: blocking host calls release the CPU, CPU hogs are logged,
// the log task, the memory arena.
#include <vx_test.h>

#include <cacheLib.h>
#include <errnoLib.h>
#include <logLib.h>
#include <memLib.h>
#include <memPartLib.h>
#include <semLib.h>
#include <taskLib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using vxtest::Marks;

class KernelHost : public vxtest::KernelTest {};

TEST_F(KernelHost, TaskBlockedInRecvLetsALowerPriorityTaskRun) {
    runTask(200, [&] {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A counting semaphore, so that two gives made before the body takes them are both kept; a
        // binary one would merge them.
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        // Every spawned task here outranks the body at 200. tNet runs at once up to its recv, so
        // "recv" is the first mark.
        spawn("tNet", 50, [&] {
            char c = 0;
            mark("recv");
            ssize_t n = recv(sv[0], &c, 1, 0);
            mark(n == 1 ? std::string("got-") + c : "recv-failed");
            semGive(done);
        });
        spawn("tLow", 150, [&] {
            mark("low-runs");
            ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
            mark("low-sent");
            semGive(done);
        });
        semTake(done, 2000);
        semTake(done, 2000);
        // tNet comes back from recv on its own host thread and takes the CPU from
        // tLow at tLow's next switch point, which may be before or after its mark.
        Marks m = marks();
        ASSERT_EQ(m.size(), 4u);
        // Only the first two marks have a fixed order. The other two are sorted before comparing,
        // and "got-x" sorts before "low-sent".
        EXPECT_EQ(Marks(m.begin(), m.begin() + 2), (Marks{"recv", "low-runs"}));
        std::sort(m.begin() + 2, m.end());
        EXPECT_EQ(Marks(m.begin() + 2, m.end()), (Marks{"got-x", "low-sent"}));
        close(sv[0]);
        close(sv[1]);
    });
}

TEST_F(KernelHost, ComputeSectionReleasesTheCpu) {
    runTask(200, [&] {
        std::atomic<bool> lowRan{false};
        spawn("tCompute", 50, [&] {
            // Up to cpuComputeEnd this task does not hold the kernel's CPU, so the lower tLow can
            // run beside it. Without that the loop would spin until its 2 s limit and mark
            // "compute-alone".
            cpuComputeBegin();
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!lowRan && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            cpuComputeEnd();
            mark(lowRan ? "compute-saw-low" : "compute-alone");
        });
        spawn("tLow", 150, [&] { lowRan = true; });
        waitFor([&] { return marks().size() == 1; });
        EXPECT_EQ(marks(), (Marks{"compute-saw-low"}));
    });
}

class KernelHog : public vxtest::KernelTest {
protected:
    VxKernelConfig kernelConfig() override {
        VxKernelConfig c;
        // Well under the 200 ms that tSpinner spins, so the report is due while it is still
        // running.
        c.hogReportMs = 50;
        return c;
    }
};

TEST_F(KernelHog, TaskKeepingTheCpuIsLoggedByName) {
    runTask(100, [&] {
        // Capturing starts before the spawn because tSpinner outranks the body and runs to its end
        // before spawn returns. Its report must already be caught by then.
        testing::internal::CaptureStderr();
        spawn("tSpinner", 50, [] {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("task tSpinner"), std::string::npos) << err;
        EXPECT_NE(err.find("kept the CPU"), std::string::npos) << err;
    });
}

TEST_F(KernelHost, LogMessagesAreWrittenInOrderByTheLogTask) {
    runTask(100, [&] {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        logFdSet(p[1]);
        // The log task formats the message later, from the pointer alone, so the text has to
        // outlive the logMsg call. A static string does.
        static const char* kWord = "six";
        logMsg("one %d\n", 1);
        logMsg("args %d %d %d %d %d %s\n", 1, 2, 3, 4, 5, reinterpret_cast<_Vx_usr_arg_t>(kWord));
        // The log task's write is a host call; collect until both lines are there.
        std::string got;
        // Non-blocking, so that a read from the empty pipe returns to waitFor for another try
        // instead of hanging.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(waitFor([&] {
            char buf[256];
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            return std::count(got.begin(), got.end(), '\n') == 2;
        }));
        // Points the log back at standard output before the pipe is closed.
        logFdSet(1);
        char self[64];
        // Each line starts with the sender's task ID in hex and its name; the body runs as
        // tRootTask.
        std::snprintf(self, sizeof self, "0x%lx (tRootTask): ", reinterpret_cast<unsigned long>(taskIdSelf()));
        EXPECT_EQ(got, std::string(self) + "one 1\n" + self + "args 1 2 3 4 5 six\n");
        close(p[0]);
        close(p[1]);
    });
}

TEST_F(KernelHost, ArenaIsBelow4GiBAndCountsItsBlocks) {
    runTask(100, [&] {
        ASSERT_NE(memSysPartId, nullptr);
        MEM_PART_STATS before;
        ASSERT_EQ(memPartInfoGet(memSysPartId, &before), OK);
        // The exact 512 MiB means that nothing has been allocated yet, so the block counts below
        // refer to this test's two blocks alone.
        EXPECT_EQ(before.numBytesFree, 512ul << 20);
        EXPECT_EQ(memFindMax(), 512ul << 20);
        void* a = memalign(4096, 1000);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
        // The end of the block is tested too, since a 32-bit bus address has to reach every byte
        // of it.
        EXPECT_LT(reinterpret_cast<uintptr_t>(a) + 1000, uintptr_t(1) << 32);
        void* d = cacheDmaMalloc(1 << 20);
        ASSERT_NE(d, nullptr);
        std::memset(d, 0x5a, 1 << 20);
        uint32_t bus = vxBusAddress(d);
        EXPECT_NE(bus, 0u);
        EXPECT_EQ(vxBusToPointer(bus, 1 << 20), d);
        // The whole range is checked, not just its start: 1024 MiB from here runs past the 512 MiB
        // arena, so the result is null.
        EXPECT_EQ(vxBusToPointer(bus, 1024u << 20), nullptr);
        int onHeap = 0;
        // This is a local variable outside the arena, and 0 is the answer for memory without a bus
        // address.
        EXPECT_EQ(vxBusAddress(&onHeap), 0u);
        MEM_PART_STATS mid;
        memPartInfoGet(memSysPartId, &mid);
        EXPECT_EQ(mid.numBlocksAlloc, 2u);
        // At least the requested sizes; alignment and bookkeeping may add to them.
        EXPECT_GE(mid.numBytesAlloc, 1000u + (1 << 20));
        EXPECT_EQ(cacheDmaFree(d), OK);
        std::free(a);   // free() of an arena block goes back to the arena
        MEM_PART_STATS after;
        memPartInfoGet(memSysPartId, &after);
        EXPECT_EQ(after.numBytesFree, before.numBytesFree);
        // The freed blocks have merged with their neighbours into a single one. maxBytesAlloc is a
        // high-water mark and stays at the level both blocks reached.
        EXPECT_EQ(after.numBlocksFree, 1u);
        EXPECT_EQ(after.maxBytesAlloc, mid.numBytesAlloc);
        // More than the entire arena holds, so this fails however the free space is laid out.
        EXPECT_EQ(memalign(16, 600u << 20), nullptr);
        EXPECT_EQ(errnoGet(), S_memLib_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(cacheFlush(DATA_CACHE, d, 16), OK);
        EXPECT_EQ(cacheInvalidate(DATA_CACHE, d, 16), OK);
    });
}

class KernelHostVirtual : public vxtest::VirtualClockTest {};

TEST_F(KernelHostVirtual, NetworkSocketsAreRefusedOnTheVirtualClock) {
    runTask(100, [&] {
        EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), -1);
        EXPECT_EQ(errno, EACCES);
    });
}

TEST_F(KernelHost, WaitsOnHostMutexesAndConditionsLetTheOtherTaskRun) {
    runTask(200, [&] {
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        // Starts empty, so tHigh sleeps until tLow holds the host mutex and gives it.
        SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        spawn("tHigh", 100, [&] {
            semTake(go, WAIT_FOREVER);
            mark("high-locks");
            {
                std::lock_guard<std::mutex> lk(m);   // held by tLow: must let it run
                mark("high-locked");
            }
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return ready; });     // signalled by the root below
            mark("high-signalled");
            semGive(done);
        });
        // tLow takes the host mutex and is preempted inside it by tHigh.
        spawn("tLow", 150, [&] {
            std::unique_lock<std::mutex> lk(m);
            mark("low-locked");
            // Wakes tHigh, which takes over at once, marks "high-locks" and blocks on the mutex.
            // Only if that wait frees the CPU can tLow go on to unlock; otherwise both would hang.
            semGive(go);
            mark("low-unlocks");
            lk.unlock();
            semGive(done);
        });
        semTake(done, 2000);
        {
            // Changing the flag under the mutex means tHigh cannot miss the notify between testing
            // the condition and going to sleep.
            std::lock_guard<std::mutex> lk(m);
            ready = true;
        }
        cv.notify_all();
        // The first take was answered by tLow, so this second one stands for tHigh getting through
        // its condition wait.
        EXPECT_EQ(semTake(done, 2000), OK);
        EXPECT_EQ(marks(), (Marks{"low-locked", "high-locks", "low-unlocks", "high-locked", "high-signalled"}));
    });
}
