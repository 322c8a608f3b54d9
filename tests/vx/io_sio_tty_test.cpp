// tty devices over a driver's serial channel: output through the transmit callback,
// input through the receive callback, requests passed to the channel.
#include <ioLib.h>
#include <selectLib.h>
#include <sioLib.h>
#include <tyLib.h>
#include <vx/io.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vx_test.h"

namespace {

// A channel as a driver would present it; `drain` makes txStartup send at once.
struct TestChan {
    // Has to stay the first member: of() turns a SIO_CHAN pointer back into its TestChan with a
    // plain cast, which only works at offset zero.
    SIO_CHAN chan{};
    bool drain = true;
    std::string sent;
    std::vector<std::pair<int, long>> requests;
    STATUS (*getTx)(void*, ...) = nullptr;
    void* txArg = nullptr;
    STATUS (*putRx)(void*, ...) = nullptr;
    void* rxArg = nullptr;

    static TestChan* of(SIO_CHAN* c) { return reinterpret_cast<TestChan*>(c); }
    // Plays the transmitter: asks the tty for one character after another until the callback
    // returns something other than OK. The callback must have been installed, so ttyDevCreate
    // comes first.
    void pull() {
        char c;
        while (getTx(txArg, &c) == OK) sent += c;
    }
    void receive(const std::string& s) {
        for (char c : s) putRx(rxArg, c);
    }
};

int chanIoctl(SIO_CHAN* c, int cmd, void* arg) {
    // Recorded before the answer, so refused requests show up in the list too. The refusal is the
    // return value ENOSYS, not errno; turning it into -1 with errno set is left to the layer
    // above.
    TestChan::of(c)->requests.push_back({cmd, reinterpret_cast<long>(arg)});
    return cmd == 0x7777 ? ENOSYS : OK;
}
int chanTxStartup(SIO_CHAN* c) {
    // With drain off the kick is ignored and the characters stay in the tty's buffer until the
    // test calls pull() itself.
    if (TestChan::of(c)->drain) TestChan::of(c)->pull();
    return OK;
}
int chanCallbackInstall(SIO_CHAN* c, int type, STATUS (*fn)(void*, ...), void* arg) {
    TestChan* t = TestChan::of(c);
    if (type == SIO_CALLBACK_GET_TX_CHAR) { t->getTx = fn; t->txArg = arg; return OK; }
    if (type == SIO_CALLBACK_PUT_RCV_CHAR) { t->putRx = fn; t->rxArg = arg; return OK; }
    return ENOSYS;
}
int chanPollInput(SIO_CHAN*, char*) { return EAGAIN; }
int chanPollOutput(SIO_CHAN*, char) { return OK; }

SIO_DRV_FUNCS gFuncs = {chanIoctl, chanTxStartup, chanCallbackInstall, chanPollInput, chanPollOutput};

class SioTtyTest : public vxtest::KernelTest {
protected:
    void TearDown() override {
        // The devices go first, while the kernel and the channel they were created on still exist.
        vxIoReset();
        KernelTest::TearDown();
    }
    void SetUp() override {
        // ttyDevCreate already calls through this table, to install callbacks and set the mode, so
        // it must be filled in before a test body runs.
        ch_.chan.pDrvFuncs = &gFuncs;
        KernelTest::SetUp();
    }
    TestChan ch_;
};

TEST_F(SioTtyTest, OutputGoesThroughTheChannel) {
    runTask(100, [&] {
        ASSERT_EQ(ttyDevCreate("/tyCo/1", &ch_.chan, 64, 8), OK);
        ASSERT_NE(ch_.getTx, nullptr);
        ASSERT_NE(ch_.putRx, nullptr);
        EXPECT_EQ(ch_.requests.at(0), (std::pair<int, long>{SIO_MODE_SET, SIO_MODE_INT}));
        int fd = open("/tyCo/1", O_RDWR);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_CRMOD), 0);
        EXPECT_EQ(write(fd, "hi\n", 3), 3);
        EXPECT_EQ(ch_.sent, "hi\r\n");

        // Requests the tty does not know go to the channel; its status is the error.
        EXPECT_EQ(ioctl(fd, FIOBAUDRATE, 115200), 0);
        // FIOBAUDRATE reaches the channel under its own request code, SIO_BAUD_SET, with the rate
        // unchanged.
        EXPECT_EQ(ch_.requests.back(), (std::pair<int, long>{SIO_BAUD_SET, 115200}));
        EXPECT_EQ(ioctl(fd, SIO_HW_OPTS_SET, CS8 | CREAD | CLOCAL), 0);
        EXPECT_EQ(ch_.requests.back().first, SIO_HW_OPTS_SET);
        EXPECT_EQ(ioctl(fd, 0x7777, 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        close(fd);
    });
}

TEST_F(SioTtyTest, WriterWaitsForTheChannelToTakeOutput) {
    runTask(100, [&] {
        ch_.drain = false;
        ASSERT_EQ(ttyDevCreate("/tyCo/1", &ch_.chan, 64, 8), OK);
        int fd = open("/tyCo/1", O_RDWR);
        spawn("tWriter", 50, [&] {
            mark("write");
            write(fd, "0123456789AB", 12);   // more than the 8-byte output buffer
            mark("written");
        });
        int queued = 0;
        // Of the 12 bytes 8 fill the buffer and 4 keep the writer waiting, so the count is 8 and
        // "written" is not marked yet.
        ioctl(fd, FIONWRITE, &queued);
        mark("queued-" + std::to_string(queued));
        ch_.pull();   // the driver sends: the writer goes on at once
        EXPECT_EQ(marks(), (vxtest::Marks{"write", "queued-8", "written"}));
        // Fetches whatever the woken writer queued after the first pull had run dry; the two pulls
        // together must give the 12 bytes in order.
        ch_.pull();
        EXPECT_EQ(ch_.sent, "0123456789AB");
        close(fd);
    });
}

TEST_F(SioTtyTest, ReceivedLineWakesTheReader) {
    runTask(100, [&] {
        ASSERT_EQ(ttyDevCreate("/tyCo/1", &ch_.chan, 64, 64), OK);
        int fd = open("/tyCo/1", O_RDWR);
        ASSERT_EQ(ioctl(fd, FIOSETOPTIONS, OPT_LINE | OPT_CRMOD | OPT_ECHO), 0);
        spawn("tReader", 50, [&] {
            char buf[16];
            ssize_t n = read(fd, buf, sizeof buf);
            mark("got-" + std::string(buf, n > 0 ? n : 0));
        });
        // No line end yet, so in line mode the reader sleeps on and "typed" is the first mark.
        ch_.receive("ab");
        mark("typed");
        // OPT_CRMOD turns the CR into NL, which completes the line. The reader's priority 50 beats
        // the body's 100, so it marks its result before this call returns to mark "entered".
        ch_.receive("\r");
        mark("entered");
        EXPECT_EQ(marks(), (vxtest::Marks{"typed", "got-ab\n", "entered"}));
        EXPECT_EQ(ch_.sent, "ab\r\n");   // echo

        // select on the channel's tty wakes with the next line.
        spawn("tTypist", 150, [&] { ch_.receive("x\r"); });
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // tTypist has priority 150 and gets the CPU only once the body blocks here. Its "x\r"
        // becomes "x\n", hence the two bytes read below.
        EXPECT_EQ(select(fd + 1, &set, nullptr, nullptr, nullptr), 1);
        char buf[8];
        EXPECT_EQ(read(fd, buf, sizeof buf), 2);
        close(fd);
    });
}

} // namespace
