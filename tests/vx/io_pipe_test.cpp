// Message pipes: boundaries, control requests, blocking that gives up the CPU, select.
#include <ioLib.h>
#include <pipeDrv.h>
#include <selectLib.h>
#include <sysLib.h>
#include <taskLib.h>
#include <tickLib.h>
#include <vx/io.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "vx_test.h"

namespace {

// Checks message pipes from inside kernel tasks: message boundaries, control requests, blocking,
// select and poll, and deletion. Test bodies run at priority 100, where a lower number is more
// urgent, so a helper at 50 runs as soon as it can and one at 150 only once the body waits. Tasks
// record their progress with mark, and comparing the recorded order proves who ran when. The
// device table is reset after each test, which removes its pipes.
class PipeTest : public vxtest::KernelTest {
protected:
    void TearDown() override {
        vxIoReset();
        KernelTest::TearDown();
    }
    // A failed read gives "<error>", which keeps it apart from an empty message. max must not
    // exceed the 128 bytes of the buffer.
    static std::string readMsg(int fd, size_t max = 64) {
        char buf[128];
        ssize_t n = read(fd, buf, max);
        return n < 0 ? "<error>" : std::string(buf, n);
    }
    // -2 means that the request failed; -1 would mean that it succeeded without storing a value.
    static int ctl(int fd, int req) {
        int v = -1;
        return ioctl(fd, req, &v) == 0 ? v : -2;
    }
};

TEST_F(PipeTest, EachWriteIsOneMessage) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/cmd", 4, 16), OK);
        int fd = open("/pipe/cmd", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "one", 3), 3);
        EXPECT_EQ(write(fd, "three", 5), 5);
        // An empty write is a message too: it takes a slot, counts as the third below and is later
        // read back as "".
        EXPECT_EQ(write(fd, "", 0), 0);
        EXPECT_EQ(ctl(fd, FIONMSGS), 3);
        EXPECT_EQ(ctl(fd, FIONREAD), 3);          // bytes of the first message
        EXPECT_EQ(ctl(fd, FIONFREE), 1 * 16);     // one free slot
        EXPECT_EQ(readMsg(fd), "one");
        EXPECT_EQ(ctl(fd, FIONREAD), 5);
        EXPECT_EQ(readMsg(fd, 2), "th");          // the rest of the message is dropped
        EXPECT_EQ(readMsg(fd), "");
        EXPECT_EQ(ctl(fd, FIONMSGS), 0);

        // 17 bytes against a limit of 16: the message is refused whole, not cut.
        EXPECT_EQ(write(fd, "0123456789abcdefX", 17), -1);   // longer than a message
        EXPECT_EQ(errno, EMSGSIZE);
        EXPECT_EQ(write(fd, "a", 1), 1);
        EXPECT_EQ(write(fd, "b", 1), 1);
        EXPECT_EQ(ioctl(fd, FIOFLUSH, 0), 0);
        EXPECT_EQ(ctl(fd, FIONMSGS), 0);
        EXPECT_EQ(ctl(fd, FIONFREE), 4 * 16);
        close(fd);
    });
}

TEST_F(PipeTest, WaitingReaderRunsAsSoonAsAMessageArrives) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/p", 2, 8), OK);
        int fd = open("/pipe/p", O_RDWR);
        spawn("tReader", 50, [&] {
            mark("reader-waits");
            mark("reader-got-" + readMsg(fd));
        });
        mark("write-before");
        write(fd, "hi", 2);
        mark("write-after");
        // The reader starts at once and blocks on the empty pipe. The write then wakes it, and
        // being more urgent it finishes before write returns to the body.
        EXPECT_EQ(marks(), (vxtest::Marks{"reader-waits", "write-before", "reader-got-hi", "write-after"}));
        close(fd);
    });
}

TEST_F(PipeTest, WriterWaitsWhileThePipeIsFull) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/full", 1, 8), OK);
        int fd = open("/pipe/full", O_RDWR);
        ASSERT_EQ(write(fd, "1", 1), 1);
        spawn("tWriter", 50, [&] {
            mark("writer-waits");
            write(fd, "2", 1);
            mark("writer-done");
        });
        mark("read-1-" + readMsg(fd));   // frees the slot: the writer runs at once
        mark("read-2-" + readMsg(fd));
        // "writer-done" comes before "read-1-1" because readMsg runs before mark gets its text:
        // the read frees the only slot, and the waiting writer completes before the body can
        // record anything.
        EXPECT_EQ(marks(), (vxtest::Marks{"writer-waits", "writer-done", "read-1-1", "read-2-2"}));
        close(fd);
    });
}

TEST_F(PipeTest, SelectWakesOnAPipeWrittenByAnotherTask) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/sel", 4, 32), OK);
        int rd = open("/pipe/sel", O_RDONLY);
        int wr = open("/pipe/sel", O_WRONLY);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        spawn("tLater", 150, [&] {   // lower priority: runs once the selector waits
            mark("write");
            write(wr, "wake", 4);
        });
        fd_set set;
        FD_ZERO(&set);
        FD_SET(rd, &set);
        FD_SET(sv[0], &set);
        mark("select");
        // The set mixes a pipe with a socket that stays silent, so the wait has to cover both
        // kinds and report only the pipe.
        int n = select(std::max(rd, sv[0]) + 1, &set, nullptr, nullptr, nullptr);
        mark("woke");
        EXPECT_EQ(n, 1);
        EXPECT_TRUE(FD_ISSET(rd, &set));
        EXPECT_FALSE(FD_ISSET(sv[0], &set));
        EXPECT_EQ(readMsg(rd), "wake");
        EXPECT_EQ(marks(), (vxtest::Marks{"select", "write", "woke"}));

        // A time-out with nothing ready; writable with a free slot.
        FD_ZERO(&set);
        // select overwrites the sets with its result, so they are filled again before each call.
        FD_SET(rd, &set);
        struct timeval tv{0, 20000};
        EXPECT_EQ(select(rd + 1, &set, nullptr, nullptr, &tv), 0);
        fd_set wset;
        FD_ZERO(&wset);
        FD_SET(wr, &wset);
        EXPECT_EQ(select(wr + 1, nullptr, &wset, nullptr, nullptr), 1);

        // Across a socket written by a host thread that is no task.
        FD_ZERO(&set);
        FD_SET(rd, &set);
        FD_SET(sv[0], &set);
        std::thread host([&] { ::send(sv[1], "s", 1, 0); });
        n = select(std::max(rd, sv[0]) + 1, &set, nullptr, nullptr, nullptr);
        host.join();
        EXPECT_EQ(n, 1);
        EXPECT_TRUE(FD_ISSET(sv[0], &set));
        EXPECT_FALSE(FD_ISSET(rd, &set));

        struct pollfd p[2] = {{rd, POLLIN, 0}, {sv[0], POLLIN, 0}};
        write(wr, "x", 1);
        // Two are ready: the pipe has just been written, and the socket still holds the "s" that
        // nobody has read.
        EXPECT_EQ(poll(p, 2, -1), 2);
        EXPECT_EQ(p[0].revents, POLLIN);
        EXPECT_EQ(p[1].revents, POLLIN);
        close(rd);
        close(wr);
        close(sv[0]);
        close(sv[1]);
    });
}

TEST_F(PipeTest, DeleteRefusedWhileOpenUnlessForced) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/d", 2, 8), OK);
        EXPECT_EQ(pipeDevCreate("/pipe/d", 2, 8), ERROR);
        EXPECT_EQ(pipeDevCreate("/pipe/bad", 0, 8), ERROR);
        int fd = open("/pipe/d", O_RDWR);
        // Atomic because the blocked task writes it and the body reads it. It starts at 0, so -1
        // can only come from the failed read.
        std::atomic<ssize_t> got{0};
        spawn("tBlocked", 50, [&] {
            char c;
            got = read(fd, &c, 1);
            mark("reader-failed");
        });
        // The open descriptor makes an ordinary delete fail with EBUSY. The forced one goes ahead
        // and ends the pending read with an error.
        EXPECT_EQ(pipeDevDelete("/pipe/d", FALSE), ERROR);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(pipeDevDelete("/pipe/d", TRUE), OK);
        EXPECT_TRUE(waitFor([&] { return marks().size() == 1; }));
        EXPECT_EQ(got.load(), -1);
        EXPECT_EQ(open("/pipe/d", O_RDWR), -1);
        // The descriptor outlives its pipe and is still closed by its owner.
        close(fd);
        EXPECT_EQ(pipeDevDelete("/pipe/d", TRUE), ERROR);
    });
}

// The same cleanup as in PipeTest, on top of the fixture whose clock is virtual.
class PipeVirtualClockTest : public vxtest::VirtualClockTest {
protected:
    void TearDown() override {
        vxIoReset();
        VirtualClockTest::TearDown();
    }
};

// A select on pipes alone waits as a task does, so virtual time runs through it.
TEST_F(PipeVirtualClockTest, SelectTimesOutOnKernelTime) {
    runTask(100, [&] {
        ASSERT_EQ(pipeDevCreate("/pipe/v", 2, 8), OK);
        int fd = open("/pipe/v", O_RDWR);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv{0, 450000};
        auto before = tickGet();
        EXPECT_EQ(select(fd + 1, &set, nullptr, nullptr, &tv), 0);
        // Turns 450 ms into ticks; at 60 ticks a second that would be 27. Only the lower bound is
        // checked, as a wait may last longer.
        EXPECT_GE(tickGet() - before, static_cast<decltype(before)>(450 * sysClkRateGet() / 1000));
        // Less urgent than the body, so its delay starts only once select waits. 100 ticks have to
        // pass within the 5 seconds allowed below, which holds for rates above 20 ticks a second.
        spawn("tLate", 150, [&] { taskDelay(100); write(fd, "v", 1); });
        FD_ZERO(&set);
        FD_SET(fd, &set);
        tv = {5, 0};
        EXPECT_EQ(select(fd + 1, &set, nullptr, nullptr, &tv), 1);
        EXPECT_TRUE(FD_ISSET(fd, &set));
        close(fd);
    });
}

} // namespace
