// The main serial port on a pseudo-terminal: its line settings, the framing and LRC of
// the transmit path, and commands in and replies out.
#include "host_fixture.h"

#include <ioLib.h>
#include <sioLib.h>

namespace hosttest {
namespace {

// Runs the main port on a pseudo-terminal, with the test holding the host's end in host_ and the
// reader using fdMainUart. Line settings are checked by asking the device, output by reading
// host_, and commands by writing frames to host_ and awaiting the handler's reply. Tests that need
// received bytes processed open the port with its receive task; the others open it without.
// Settings that opening the port reads must be in gRamPara before openMain, while the port enable
// flags are changed after it.
class SerialPortTest : public MainPortTest {
protected:
    // Hides the socket call of the same name inside the tests. It does not take the transmit
    // permission; a test that needs it brackets the call itself.
    int send(uint8_t port, const std::string& s, uint8_t framing) {
        return SendRequestData(static_cast<int>(s.size()), reinterpret_cast<const uint8_t*>(s.data()), port, framing);
    }
};

// A pseudo-terminal keeps its raw line (its far end sets its own); the device takes
// the settings as a UART would and reports them back.
int deviceBaud() {
    // Starts at 0, which matches no expected rate, so a request that fills in nothing cannot pass.
    int b = 0;
    ioctl(fdMainUart, SIO_BAUD_GET, &b);
    return b;
}

int deviceOptions() {
    int o = 0;
    ioctl(fdMainUart, SIO_HW_OPTS_GET, &o);
    return o;
}

TEST_F(SerialPortTest, LineSettingsComeFromK100) {
    struct Case {
        uint8_t baud, parity, dataBits, stopBits;
        int rate, options;
    };
    // Baud codes 8 and 12 both give 115200. In the option bits of sioLib.h, 0xF is 8 data bits
    // without parity, 0x6B is 7 data bits with even parity and two stop bits, and 0xCF is 8 data
    // bits with odd parity.
    const Case kCases[] = {
        {4, 0, 1, 0, 9600, 0xF},     {9, 1, 0, 1, 230400, 0x6B}, {8, 2, 1, 0, 115200, 0xCF},
        {12, 0, 1, 0, 115200, 0xF},
    };
    runTask(100, [&] {
        openMain(false);
        for (const Case& c : kCases) {
            SCOPED_TRACE(int(c.baud));
            ASSERT_GE(Init_MainUart(c.baud, c.parity, c.dataBits, c.stopBits, 0), 0);
            EXPECT_EQ(deviceBaud(), c.rate);
            EXPECT_EQ(deviceOptions(), c.options);
        }
    });
}

TEST_F(SerialPortTest, ACommandAtAChangedBaudRateIsAnswered) {
    runTask(100, [&] {
        gRamPara.com.baud = 5;
        openMain();
        EXPECT_EQ(deviceBaud(), 19200);
        ASSERT_EQ(write(host_, "<T9>", 4), 4);
        // The handler gets the text after the letter, closing ">" included: "<T9>" gives "9>", the
        // reply "R:9>", and the framing adds CR and LF, six bytes in all.
        EXPECT_EQ(readFor(host_, 6), "R:9>\r\n");
        // A second change of the line reopens nothing and keeps the receiver.
        gRamPara.com.baud = 3;
        EXPECT_EQ(InitMainPort(1), fdMainUart);
        EXPECT_EQ(deviceBaud(), 4800);
        ASSERT_EQ(write(host_, "<T8>", 4), 4);
        EXPECT_EQ(readFor(host_, 6), "R:8>\r\n");
    });
}

TEST_F(SerialPortTest, XonAndXoffSetTheFlowStateAndStayInTheRing) {
    runTask(100, [&] {
        gRamPara.protocol.hostProtocol = 2;   // point-to-point with XON/XOFF
        openMain();
        // With the driver's XON/XOFF option the tty itself takes the two characters;
        // on a raw line they reach the receiver.
        Init_MainUart(gRamPara.com.baud, 0, 1, 0, 0);
        ASSERT_EQ(write(host_, "\x13", 1), 1);
        // XOFF must be seen before XON is sent; sent together, the flag could be set and cleared
        // between two looks.
        ASSERT_TRUE(waitFor([] { return gPort[MAIN_PORT].bXoffReceived == 1; }));
        ASSERT_EQ(write(host_, "\x11", 1), 1);
        ASSERT_TRUE(waitFor([] { return gPort[MAIN_PORT].bXoffReceived == 0; }));
        EXPECT_EQ(RxRingCount(gPort[MAIN_PORT]), 2);
    });
}

TEST_F(SerialPortTest, FramingAndLrc) {
    runTask(100, [&] {
        gRamPara.protocol.preambleStatus = 1;
        openMain(false);
        // The return value counts the data only: 2 for "OK", though five bytes leave with the
        // preamble and the line end. Framing 2 leaves out the preamble and 0 sends the bare text.
        EXPECT_EQ(send(MAIN_PORT, "OK", 3), 2);
        EXPECT_EQ(readFor(host_, 5), "\rOK\r\n");
        send(MAIN_PORT, "OK", 2);
        EXPECT_EQ(readFor(host_, 4), "OK\r\n");
        send(BARCODE_PORT, "BC", 0);   // configuration-barcode replies leave on the main port
        EXPECT_EQ(readFor(host_, 2), "BC");

        gRamPara.protocol.lrcStatus = 1;
        // The transmit path works from the shadow flag bUsePtpLRC, so a changed LRC setting needs
        // this copy to take effect.
        CommRamShadow();
        ASSERT_EQ(bUsePtpLRC, 1);
        GetTxPermission(MAIN_PORT);
        send(MAIN_PORT, "OK", 3);
        AllowTx(MAIN_PORT);
        std::string expect = "\rOK\r\n";
        char lrc = 0;
        // The LRC is the XOR of every byte sent, framing included. The two CRs cancel, "O" and "K"
        // give 0x04, and LF makes it 0x0E.
        for (char c : expect) lrc ^= c;
        EXPECT_EQ(readFor(host_, 6), expect + lrc);
    });
}

TEST_F(SerialPortTest, ADisabledPortReportsNothingSent) {
    runTask(100, [&] {
        openMain(false);
        // Cleared once the port is open and working, so the flag alone accounts for the zero
        // results.
        bMainPortAllowed = 0;
        EXPECT_EQ(send(MAIN_PORT, "lost", 0), 0);
        EXPECT_EQ(TransmitBlockPort(4, reinterpret_cast<const uint8_t*>("lost"), MAIN_PORT, 1), 0);
    });
}

TEST_F(SerialPortTest, SendReadDataLeavesThePermissionFreeOnce) {
    runTask(100, [&] {
        openMain(false);
        struct Case {
            const char* name;
            bool takeFirst;
        };
        for (Case c : {Case{"taken by the formatter", true}, Case{"not taken", false}}) {
            SCOPED_TRACE(c.name);
            if (c.takeFirst) GetTxPermission(MAIN_PORT);
            CopyToFormatBuf("READ", 4);
            SendReadData();
            EXPECT_EQ(readFor(host_, 6), "READ\r\n");
            EXPECT_EQ(gFormatedDataLength, 0);
            // A release without a matching take must not lift the semaphore above 1, or two
            // senders could hold the port at once.
            AllowTx(BARCODE_PORT);   // the barcode confirmation's stray release
            // Preset to a wrong value, so that a count never filled in cannot pass for 1.
            UNSIGNED count = 9;
            SEM_CurrentCount(&sem_MainUartAccess, &count);
            EXPECT_EQ(count, 1u);
        }
    });
}

TEST_F(SerialPortTest, ABroadcastReachesEveryEnabledPortInOrderWithItsFraming) {
    // The service hooks are lambdas without captures, so they reach the test's local log through
    // this static pointer.
    static std::vector<std::string>* seen;
    std::vector<std::string> log;
    seen = &log;
    gHostTxServices.usbHidSendReport = [](int n, const uint8_t* d, uint8_t) {
        seen->push_back("usb:" + std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
        return n;
    };
    gHostTxServices.wsKcmd = [](int n, const uint8_t* d, uint8_t kind) {
        if (kind == TX_KIND_REPLY) seen->push_back("ws:" + std::string(reinterpret_cast<const char*>(d), size_t(n)));
        return n;
    };
    gHostTxServices.eipSend = [](uint8_t, const uint8_t* d, int n) {
        seen->push_back("eip:" + std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
        return n;
    };
    runTask(100, [&] {
        gRamPara.protocol.preambleStatus = 1;
        openMain(false);
        // openMain started the ports without Ethernet, so its task is created and resumed here,
        // and must be up before the hosts connect.
        ASSERT_EQ(InitEthTask_OS(nullptr), 0);
        TASK_Resume(&task_Eth_Rx);
        ASSERT_TRUE(waitFor([] { return ALreadyUp == 1; }));
        int a = tcpConnect(tcp1()), b = tcpConnect(tcp2());
        // A host's connect can succeed before the reader accepts it; a broadcast sent in that gap
        // would miss the port.
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0 && gEthPort[1].sock >= 0; }));
        bUSBPortAllowed = 1;
        GetTxPermission(ConvertToPort(0));
        CopyToFormatBuf("DATA", 4);
        SendReadData();
        EXPECT_EQ(readFor(host_, 7), "\rDATA\r\n");
        EXPECT_EQ(readFor(a, 7), "\rDATA\r\n");
        EXPECT_EQ(readFor(b, 7), "\rDATA\r\n");
        // The command channel carries replies only; the text channel has no framing.
        EXPECT_EQ(log, (std::vector<std::string>{"usb:\r", "usb:DATA", "usb:\r\n", "eip:DATA"}));
        close(a);
        close(b);
    });
    // The hooks are global and write through a pointer to a local log, so they are removed before
    // that log goes away.
    gHostTxServices = HOST_TX_SERVICES{};
}

}  // namespace
}  // namespace hosttest
