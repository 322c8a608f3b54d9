// The virtual serial port as a host uses it: descriptors and CDC requests, "/tyCo/1"
// in both directions, output held before the application starts or while the host
// cannot take it, and bytes kept when a host stops in the middle of a transfer.
#include "usb_fixture.h"

#include <fcntl.h>
#include <ioLib.h>
#include <sioLib.h>
#include <unistd.h>

#include <atomic>

namespace usbtest {
namespace {

class UsbSerialTest : public UsbTest {
protected:
    usbhost::Interface data_;
    int fd_ = -1;

    void SetUp() override {
        UsbTest::SetUp();
        BPM_SetConsoleTTY(1);   // the port belongs to the application
    }

    void bringUp(bool appInited = true) {
        startStack();
        usbTgtSerSetAppInited(appInited ? 1 : 0);
        ASSERT_EQ(usbTgtSerInit(1), 0);
        fd_ = open("/tyCo/1", O_RDWR, 0);
        ASSERT_GE(fd_, 0);
        attach();
        std::vector<uint8_t> config = enumerate();
        data_ = usbhost::findInterface(config, 0x0A);
        ASSERT_NE(data_.number, 0xFF) << hexOf(config);
    }

    USBTGT_SER_CHAN* chan() { return reinterpret_cast<USBTGT_SER_CHAN*>(usbTgtSerSioChanGet(1)); }

    // Writes from a task of its own (a write waits while the tty's buffer is full).
    std::atomic<bool> written_{false};
    void writeAsync(const std::string& text) {
        written_ = false;
        spawn("tWriter", 120, [this, text] {
            EXPECT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
            written_ = true;
        });
    }
    // The writer is done and the tty has handed every byte to the transmit task.
    bool drained() {
        int queued = -1;
        return written_ && ioctl(fd_, FIONWRITE, reinterpret_cast<long>(&queued)) == 0 && queued == 0;
    }

    // Polls bulk IN until `want` bytes came or a poll found nothing for a while.
    std::string readHost(size_t want, std::vector<size_t>* packets = nullptr) {
        std::string got;
        while (got.size() < want) {
            std::string r = in(data_.in, 3000);
            if (r.rfind("ok", 0) != 0) break;
            std::vector<uint8_t> d = dataOf(r);
            if (packets) packets->push_back(d.size());
            got.append(d.begin(), d.end());
        }
        return got;
    }

    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + i / 97) % 90);
        return s;
    }
};

TEST_F(UsbSerialTest, DescriptorsStringsAndLineCoding) {
    runTask(100, [&] {
        bringUp();
        std::vector<uint8_t> config = dataOf(usbHostRequest("setup 80 06 0200 0000 00ff"));
        EXPECT_EQ(hexOf(config),
                  "09024b00020100c032"                     // self powered: no bus power here
                  "080b000202020100"                       // association: interfaces 0-1, CDC ACM
                  "090400000102020104"                     // communication interface, string 4
                  "0524001001" "0524010001" "04240202" "0524060001"
                  "07058203080010"                         // notifications, 8 bytes
                  "0904010002" "0a000005"                  // data interface, string 5
                  "07058102000200" "07050102000200");      // bulk IN and OUT, 512 bytes
        usbhost::Interface comm = usbhost::findInterface(config, 2, 2, 1);
        EXPECT_EQ(usbhost::stringOf(dataOf(usbHostRequest("setup 80 06 0304 0409 00ff"))),
                  "Quenlaris CDC Device Interface");
        EXPECT_EQ(usbhost::stringOf(dataOf(usbHostRequest("setup 80 06 0305 0409 00ff"))),
                  "Quenlaris CDC Device Data Interface");
        std::string index = "000" + std::to_string(comm.number);
        EXPECT_EQ(usbHostRequest("setup 21 20 0000 " + index + " 0007 80250000000008"), "ok");   // 9,600 8N1
        EXPECT_EQ(usbHostRequest("setup a1 21 0000 " + index + " 0007"), "ok 80250000000008");
        int baud = 0;
        ASSERT_EQ(ioctl(fd_, SIO_BAUD_GET, reinterpret_cast<long>(&baud)), 0);
        EXPECT_EQ(baud, 9600);
        // The tty's options reach the line coding: 7 data bits, odd parity, 2 stop bits.
        ASSERT_EQ(ioctl(fd_, SIO_HW_OPTS_SET, CREAD | CS7 | PARENB | PARODD | STOPB), 0);
        EXPECT_EQ(usbHostRequest("setup a1 21 0000 " + index + " 0007"), "ok 80250000020107");
        EXPECT_EQ(usbHostRequest("setup 21 22 0003 " + index + " 0000"), "ok");
        EXPECT_NE(ioctl(fd_, SIO_MODE_SET, 7), 0);
    });
}

TEST_F(UsbSerialTest, BytesGoBothWays) {
    runTask(100, [&] {
        bringUp();
        ASSERT_EQ(ioctl(fd_, FIOSETOPTIONS, OPT_RAW), 0);
        EXPECT_EQ(out(data_.out, {'<', 'K', '1', '>'}), "ok");
        char buf[600] = {};
        EXPECT_EQ(read(fd_, buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "<K1>");
        // A full packet leaves the transfer open; the zero-length one ends it.
        std::string full = pattern(512);
        EXPECT_EQ(out(data_.out, std::vector<uint8_t>(full.begin(), full.end())), "ok");
        EXPECT_EQ(out(data_.out, {}), "ok");
        std::string got;
        while (got.size() < 512) {
            ssize_t n = read(fd_, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, full);
        writeAsync("<K1,2>");
        EXPECT_EQ(readHost(6), "<K1,2>");
    });
}

TEST_F(UsbSerialTest, OutputBeforeTheApplicationStartsIsHeldAndGoesFirst) {
    runTask(100, [&] {
        bringUp(false);
        writeAsync("early ");
        ASSERT_TRUE(waitFor([&] { return chan()->holdingCount == 6; }));
        EXPECT_EQ(in(data_.in, 200), "nak");
        usbTgtSerSetAppInited(1);
        writeAsync("late");
        EXPECT_EQ(readHost(10), "early late");
    });
}

TEST_F(UsbSerialTest, WhileSuspendedTheFirst8192BytesAreKept) {
    runTask(100, [&] {
        bringUp();
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        std::string text = pattern(10000);
        writeAsync(text);
        ASSERT_TRUE(waitFor([&] { return drained(); }));
        ASSERT_TRUE(waitFor([&] { return chan()->holdingCount == 8192; }));
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        std::vector<size_t> packets;
        std::string got = readHost(8192, &packets);
        EXPECT_EQ(got, text.substr(0, 8192));
        EXPECT_EQ(packets.front(), 64u);   // the application's transfers of 64 bytes
        EXPECT_EQ(in(data_.in, 300), "nak");
    });
}

TEST_F(UsbSerialTest, AConsoleTransferOf4096BytesEndsWithAZeroLengthPacket) {
    runTask(100, [&] {
        BPM_SetConsoleTTY(2);   // the port carries the console
        bringUp();
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        std::string text = pattern(5000);
        writeAsync(text);
        ASSERT_TRUE(waitFor([&] { return chan()->holdingCount == 5000; }));
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        std::vector<size_t> packets;
        std::string got = readHost(4096, &packets);
        EXPECT_EQ(packets, std::vector<size_t>(8, 512));
        EXPECT_EQ(in(data_.in, 3000), "ok");   // the zero-length packet
        got += readHost(904);
        EXPECT_EQ(got, text);
    });
}

TEST_F(UsbSerialTest, AHostThatStopsInTheMiddleLosesNoBytes) {
    runTask(100, [&] {
        bringUp();
        std::string text = pattern(300);
        writeAsync(text);
        std::string got = readHost(64);
        ASSERT_EQ(got.size(), 64u);
        // The next transfer waits for a host that no longer polls: after the bound it
        // is taken back and its bytes wait with the rest.
        ASSERT_TRUE(waitFor([&] { return chan()->holdingCount == 236; }, 10000));
        got += readHost(236);
        // A suspend takes a transfer back at once.
        writeAsync(text);
        got += readHost(64);
        EXPECT_EQ(usbHostRequest("suspend"), "ok");
        ASSERT_TRUE(waitFor([&] { return chan()->holdingCount == 236; }));
        EXPECT_EQ(usbHostRequest("resume"), "ok");
        got += readHost(236);
        EXPECT_EQ(got, text + text);
    });
}

}  // namespace
}  // namespace usbtest
