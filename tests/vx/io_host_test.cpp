// Host descriptors under the wrapped calls: a task that waits in read, select or poll
// of a socket gives up the CPU meanwhile.
#include <ioLib.h>
#include <selectLib.h>
#include <vx/io.h>

#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "vx_test.h"

namespace {

class HostDescriptorTest : public vxtest::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    }
    void TearDown() override {
        close(sv_[0]);
        close(sv_[1]);
        KernelTest::TearDown();
    }
    int sv_[2] = {-1, -1};
};

TEST_F(HostDescriptorTest, WaitingInAHostCallGivesUpTheCpu) {
    struct Case {
        const char* name;
        bool (*wait)(int fd);   // waits for the socket; true when it is readable
    } cases[] = {
        {"read", [](int fd) { char c; return read(fd, &c, 1) == 1; }},
        {"select", [](int fd) {
             fd_set s;
             FD_ZERO(&s);
             FD_SET(fd, &s);
             return select(fd + 1, &s, nullptr, nullptr, nullptr) == 1 && FD_ISSET(fd, &s);
         }},
        {"poll", [](int fd) {
             struct pollfd p{fd, POLLIN, 0};
             return poll(&p, 1, -1) == 1 && (p.revents & POLLIN);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(100, [&] {
            vxtest::clearMarks();
            spawn("tWaiter", 50, [&] {
                mark("waits");
                mark(c.wait(sv_[0]) ? "ready" : "failed");
            });
            mark("body-runs");   // only while the higher-priority waiter is in its host call
            ASSERT_EQ(write(sv_[1], "x", 1), 1);
            EXPECT_TRUE(waitFor([&] { return marks().size() == 3; }));
            EXPECT_EQ(marks(), (vxtest::Marks{"waits", "body-runs", "ready"}));
            char drain[4];
            recv(sv_[0], drain, sizeof drain, MSG_DONTWAIT);
        });
    }
}

TEST_F(HostDescriptorTest, VxWorksControlCodesWorkOnSockets) {
    runTask(100, [&] {
        int on = 1;
        ASSERT_EQ(ioctl(sv_[0], FIONBIO, &on), 0);   // the VxWorks number
        char c;
        EXPECT_EQ(read(sv_[0], &c, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_EQ(write(sv_[1], "abc", 3), 3);
        int n = 0;
        ASSERT_EQ(ioctl(sv_[0], FIONREAD, &n), 0);
        EXPECT_EQ(n, 3);
    });
}

} // namespace
