// Serial devices over a pseudo-terminal or a host tty: the line discipline, the
// control requests, termios on a host tty, and select waking on input.
#include <ioLib.h>
#include <pipeDrv.h>
#include <selectLib.h>
#include <sioLib.h>
#include <tyLib.h>
#include <vx/io.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vx_test.h"

namespace {

// The host's side of the line, opened on the path the device reports.
class HostEnd {
public:
    // O_NOCTTY keeps the line from becoming the test process's controlling terminal. A failed open
    // leaves -1, which tests can check through fd() and the destructor skips.
    explicit HostEnd(const std::string& path) { fd_ = open(path.c_str(), O_RDWR | O_NOCTTY); }
    ~HostEnd() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void send(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Everything that arrives until `want` bytes are in, or the deadline.
    std::string receive(size_t want, int deadlineMs = 2000) {
        // Returns what has come by the deadline instead of failing, so a caller compares the
        // string and sees a short one. It can also return more than `want`, since one read takes
        // up to 256 bytes.
        std::string s;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        while (s.size() < want && std::chrono::steady_clock::now() < until) {
            struct pollfd p{fd_, POLLIN, 0};
            // The 50 ms slices let the loop look at the deadline again while the line is silent; a
            // timeout and a poll error are both just tried again.
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) s.append(buf, n);
        }
        return s;
    }

private:
    int fd_ = -1;
};

class TtyTest : public vxtest::KernelTest {
protected:
    void TearDown() override {
        // Devices are removed before the base class takes the kernel down.
        vxIoReset();
        KernelTest::TearDown();
    }
    // Does exactly one read, so the result shows how the tty cuts its input. An error gives
    // "<error>", while end of input gives an empty string.
    static std::string readOnce(int fd) {
        char buf[128];
        ssize_t n = read(fd, buf, sizeof buf);
        return n < 0 ? "<error>" : std::string(buf, n);
    }
};

TEST_F(TtyTest, LineModeEditsAndEchoes) {
    std::string slave;
    // With no host path the device makes its own pseudo-terminal and reports the side the host has
    // to open.
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    HostEnd host(slave);
    ASSERT_GE(host.fd(), 0);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL), 0);
        EXPECT_EQ(ioctl(fd, FIOGETOPTIONS, 0), OPT_TERMINAL);
        // Each row is typed text, the line read and the echo. In "abx\bc\r" the backspace drops
        // the x and echoes "\b \b", which blanks it on screen, leaving "abc\n". The \x15 row
        // deletes the whole of "junk", so that group is echoed four times.
        struct Case { const char* typed; const char* line; const char* echo; } cases[] = {
            {"hello\r", "hello\n", "hello\r\n"},
            {"abx\bc\r", "abc\n", "abx\b \bc\r\n"},
            {"junk\x15good\r", "good\n", "junk\b \b\b \b\b \b\b \bgood\r\n"},
            {"\x04", "", ""},                        // ^D: end of input
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.typed);
            host.send(c.typed);
            EXPECT_EQ(readOnce(fd), c.line);
            EXPECT_EQ(host.receive(std::string(c.echo).size()), c.echo);
        }
        // Two lines typed at once come one per read.
        host.send("one\rtwo\r");
        // Each line counts 4 bytes with its NL, 8 together. Waiting for both makes sure the first
        // read could have taken two lines and still returns one.
        EXPECT_TRUE(waitFor([&] { int n = 0; ioctl(fd, FIONREAD, &n); return n == 8; }));
        EXPECT_EQ(readOnce(fd), "one\n");
        EXPECT_EQ(readOnce(fd), "two\n");
        // Takes the echo "one\r\ntwo\r\n", 10 bytes, off the line so that the output check below
        // starts with nothing pending.
        host.receive(10);

        // Output: NL goes out as CR NL.
        EXPECT_EQ(write(fd, "a\nb", 3), 3);
        EXPECT_EQ(host.receive(4), "a\r\nb");
        close(fd);
    });
}

TEST_F(TtyTest, RawModePassesBytesAsTheyAre) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    HostEnd host(slave);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_RAW), 0);
        // CR, backspace, ^D and NL are the characters line mode would act on; raw mode has to hand
        // over all five bytes unchanged.
        host.send(std::string("a\r\b\x04\n", 5));
        // Without line mode a read may return as soon as some bytes are there, so the pieces are
        // gathered until five are in.
        std::string got;
        while (got.size() < 5) got += readOnce(fd);
        EXPECT_EQ(got, std::string("a\r\b\x04\n", 5));
        EXPECT_EQ(write(fd, "x\ny", 3), 3);
        EXPECT_EQ(host.receive(3), "x\ny");
        // Proving that nothing comes means waiting the time out, so the deadline is cut to 100 ms.
        EXPECT_EQ(host.receive(1, 100), "");   // nothing echoed
        // A stream on the tty goes out line by line.
        std::FILE* f = fdopen(fd, "r+");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "line %d\n", 7);
        EXPECT_EQ(host.receive(7), "line 7\n");
        host.send("in\n");
        char buf[8];
        ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
        EXPECT_STREQ(buf, "in\n");
        // Closes fd as well, because the stream took it over in fdopen; a close(fd) after it would
        // be one too many.
        std::fclose(f);
    });
}

TEST_F(TtyTest, FlushAndCounts) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    HostEnd host(slave);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        host.send("12345");
        int n = 0;
        // The host's bytes arrive in their own time, so the count is polled until all five are in.
        // Flushing earlier could let late ones slip in behind the flush.
        EXPECT_TRUE(waitFor([&] { ioctl(fd, FIONREAD, &n); return n == 5; }));
        EXPECT_EQ(ioctl(fd, FIORFLUSH, 0), 0);
        ioctl(fd, FIONREAD, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(ioctl(fd, FIONWRITE, &n), 0);
        EXPECT_EQ(ioctl(fd, FIOWFLUSH, 0), 0);
        EXPECT_EQ(ioctl(fd, FIOFLUSH, 0), 0);
        EXPECT_EQ(ioctl(fd, FIOISATTY, 0), TRUE);
        EXPECT_EQ(ioctl(fd, 0x7777, 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        close(fd);
    });
}

TEST_F(TtyTest, SelectWakesWhenTheHostTypes) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    HostEnd host(slave);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_LINE), 0);
        std::atomic<bool> selecting{false};
        // A plain host thread, not a kernel task, so it can type while the body is blocked in
        // select. It spins until the flag is set just before that call.
        std::thread typist([&] {
            while (!selecting) std::this_thread::yield();
            host.send("par");    // no line yet: select must go on waiting
            host.send("tial\n");
        });
        // Nothing is ever written to this pipe. It shows that select counts and leaves in the set
        // only the descriptor that has input.
        ASSERT_EQ(pipeDevCreate("/pipe/idle", 1, 8), OK);
        int pipe = open("/pipe/idle", O_RDONLY);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        FD_SET(pipe, &set);
        selecting = true;
        int n = select(std::max(fd, pipe) + 1, &set, nullptr, nullptr, nullptr);
        // The thread uses host and selecting by reference, so it has to end before this scope
        // does.
        typist.join();
        EXPECT_EQ(n, 1);
        EXPECT_TRUE(FD_ISSET(fd, &set));
        EXPECT_FALSE(FD_ISSET(pipe, &set));
        close(pipe);
        EXPECT_EQ(readOnce(fd), "partial\n");
        close(fd);
    });
}

TEST_F(TtyTest, WaitingReaderGivesUpTheCpu) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    HostEnd host(slave);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        // Priority 50 beats the body's 100, so the reader runs at once and gets as far as its read
        // before spawn returns.
        spawn("tSerRx", 50, [&] {
            mark("reader-waits");
            mark("reader-got-" + readOnce(fd));
        });
        mark("body-runs");   // only while the higher-priority reader waits
        host.send("x");
        // The reader wakes when the host byte arrives, not at the send, so the body waits for the
        // third mark before it compares the order.
        EXPECT_TRUE(waitFor([&] { return marks().size() == 3; }));
        EXPECT_EQ(marks(), (vxtest::Marks{"reader-waits", "body-runs", "reader-got-x"}));
        close(fd);
    });
}

TEST_F(TtyTest, OutputToAnUnconnectedLineIsDropped) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave), 0);
    runTask(100, [&] {
        int fd = open("/tyCo/0", O_RDWR);
        std::string block(1024, 'o');
        // 128 KiB go out with no host end open. Each write must still report its full 1024 bytes,
        // or the task would hang on a line nobody reads.
        for (int i = 0; i < 128; ++i) ASSERT_EQ(write(fd, block.data(), block.size()), 1024);
        // A host that connects now gets what the line held, then new output.
        HostEnd host(slave);
        // Asks for more than the 128 KiB ever written, so the call runs to its 300 ms deadline and
        // empties the line. Otherwise old bytes would stand in front of "MARK".
        std::string old = host.receive(200 * 1024, 300);
        EXPECT_GT(old.size(), 0u);
        // Less than was written: the line kept a part and the rest was dropped.
        EXPECT_LT(old.size(), 128u * 1024);
        EXPECT_EQ(write(fd, "MARK", 4), 4);
        EXPECT_EQ(host.receive(4), "MARK");
        close(fd);
    });
}

TEST_F(TtyTest, GlobalStandardDescriptorsFollowTheTty) {
    std::string slave;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/1", nullptr, &slave), 0);
    HostEnd host(slave);
    runTask(100, [&] {
        int fd = open("/tyCo/1", O_RDWR);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_CRMOD), 0);
        ASSERT_EQ(ioGlobalStdSet(STD_IN, fd), OK);
        ASSERT_EQ(ioGlobalStdSet(STD_OUT, fd), OK);
        EXPECT_EQ(ioGlobalStdGet(STD_OUT), fd);
        std::printf("console %d\n", 2);
        // Nine characters and the NL make ten bytes; OPT_CRMOD adds the CR, which gives eleven.
        EXPECT_EQ(host.receive(11), "console 2\r\n");
        EXPECT_EQ(write(STD_OUT, "w", 1), 1);
        EXPECT_EQ(host.receive(1), "w");
        host.send("k");
        char c = 0;
        EXPECT_EQ(read(STD_IN, &c, 1), 1);
        EXPECT_EQ(c, 'k');
        // Setting a standard descriptor to itself undoes the redirection. This comes before
        // close(fd), so that standard input and output do not point at a closed descriptor.
        ASSERT_EQ(ioGlobalStdSet(STD_OUT, STD_OUT), OK);
        ASSERT_EQ(ioGlobalStdSet(STD_IN, STD_IN), OK);
        EXPECT_EQ(ioGlobalStdGet(STD_OUT), STD_OUT);
        std::printf("back on the host\n");
        EXPECT_EQ(host.receive(1, 100), "");
        close(fd);
    });
}

TEST_F(TtyTest, LineSettingsReachAHostTty) {
    // A tty of the host given by path, as with --serial: a pseudo-terminal we hold.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side of a pseudo-terminal cannot be opened until it has been granted and unlocked,
    // so both calls precede vxTtyDevCreate.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    std::string path = ptsname(master);
    std::string reported;
    ASSERT_EQ(vxTtyDevCreate("/tyCo/1", path.c_str(), &reported), 0);
    EXPECT_EQ(reported, path);
    runTask(100, [&] {
        int fd = open("/tyCo/1", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ioctl(fd, FIOBAUDRATE, 19200), 0);
        EXPECT_EQ(ioctl(fd, SIO_HW_OPTS_SET, CREAD | CS7 | PARENB | STOPB), 0);   // no CLOCAL: RTS/CTS
        int v = 0;
        EXPECT_EQ(ioctl(fd, SIO_BAUD_GET, &v), 0);
        EXPECT_EQ(v, 19200);
        EXPECT_EQ(ioctl(fd, SIO_HW_OPTS_GET, &v), 0);
        EXPECT_EQ(v, CREAD | CS7 | PARENB | STOPB);
        EXPECT_EQ(ioctl(fd, SIO_MODE_SET, SIO_MODE_INT), 0);
        // Neither an unknown mode nor a rate without a termios constant is accepted. The refused
        // 12345 must also leave the speed alone: stty still has to report 19200 below.
        EXPECT_EQ(ioctl(fd, SIO_MODE_SET, 7), -1);
        EXPECT_EQ(ioctl(fd, FIOBAUDRATE, 12345), -1);
        close(fd);
    });
    // What the host tty now says, by the host's own tool.
    std::string cmd = "stty -a -F " + path;
    // Runs while master is still open, which keeps the pseudo-terminal and its settings alive
    // after the device's descriptor was closed.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    // A pseudo-terminal keeps 8 bits without parity whatever it is told, so character
    // size and parity are seen through SIO_HW_OPTS_GET above only.
    for (const char* want : {"speed 19200", " cstopb", " crtscts", " -clocal", " cread"}) {
        SCOPED_TRACE(want);
        // The blank in front of most of the words matters: stty prints "-cstopb" for a setting
        // that is off, and a search for plain "cstopb" would match that too.
        EXPECT_NE(out.find(want), std::string::npos) << out;
    }
    close(master);
}

} // namespace
