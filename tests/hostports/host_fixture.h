// The host ports of one reader, as far as these tests need them: the kernel running,
// the settings at their defaults, the command-system objects, the command task, and
// the Ethernet ports listening on loopback with a port offset that is free for every
// port they open. Hosts are plain sockets and a pseudo-terminal of this process.
#pragma once

#include "free_ports.h"
#include "vx_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <vx/board_options.h>
#include <vx/io.h>

#include "commands/command_task.h"
#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "hostports/transmit.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace hosttest {

// Host side: waits (poll, deadline) until `want` bytes or `until` text arrived.
inline std::string readFor(int fd, size_t want, int timeoutMs = 3000, const char* until = nullptr) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && !(until && got.find(until) != std::string::npos)) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

inline void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// The host's end of a pseudo-terminal, raw; -1 when it does not open.
inline int openRawPty(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

inline int tcpConnect(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The test handler of the letter "T": replies "R:" and the frame's text to its port.
inline uint8_t replyHandler(uint8_t port, const char* text, uint16_t length) {
    std::string r = "R:" + std::string(text, length);
    GetTxPermission(port);
    SendRequestData(static_cast<int>(r.size()), reinterpret_cast<const uint8_t*>(r.data()), port, 3);
    AllowTx(port);
    return 0;
}

// "B": broadcasts the frame's text as read data.
inline uint8_t broadcastHandler(uint8_t, const char* text, uint16_t length) {
    GetTxPermission(ConvertToPort(0));
    CopyToFormatBuf(text, length - 1);
    SendReadData();
    return 0;
}

class HostPortsTest : public vxtest::KernelTest {
protected:
    int offset_ = -1;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        offset_ = vxtest::freePortOffset();
        ASSERT_GE(offset_, 0);
        VxBoardOptions o = vxBoardOptions();
        o.portOffset = offset_;
        vxBoardOptionsSet(o);
        RamParaLoadDefaults(&gRamPara);
        // The boot parameters stay in RAM: no card or flash behind them here.
        g_flshIsCreated = 1;
        StdOpsInstall('T', replyHandler);
        StdOpsInstall('B', broadcastHandler);
    }
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        for (int i = 0; i < gNumEthPorts; ++i) {
            if (gEthPort[i].sock >= 0) close(gEthPort[i].sock);
            if (gEthPort[i].listenSock >= 0) close(gEthPort[i].listenSock);
        }
        vxIoReset();
    }

    int tcp1() const { return 2001 + offset_; }
    int tcp2() const { return 2003 + offset_; }
    int udp() const { return 30717 + offset_; }

    // Model 3 (no USB device port) with the main serial port given to the
    // application; the flags, the objects and the tasks as the start-up makes them.
    void startPorts(bool ethernet = true) {
        BPM_SetDevCapsHWModel(3);
        BPM_SetConsoleTTY(1);
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
        ASSERT_EQ(NU_Create_Binary_Semaphore(&sem_CmdProc, "s_Cmd", 1, NU_FIFO), 0);
        ASSERT_EQ(NU_Create_Semaphore(&sem_MainUartAccess, "s_MnPt", 1, NU_FIFO), 0);
        ASSERT_EQ(NU_Create_Semaphore(&sem_WebKCMDTxAccess, "semWEBK", 1, NU_FIFO), 0);
        ASSERT_EQ(NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55,
                                 0, NU_PREEMPT, NU_NO_START),
                  0);
        if (ethernet) {
            char err[64] = "";
            ASSERT_EQ(InitEthTask_OS(err), 0) << err;
        }
        CommRamShadow();
        InitAllPortStruct();
        TASK_Resume(&task_command_proc);
        if (ethernet) {
            TASK_Resume(&task_Eth_Rx);
            ASSERT_TRUE(waitFor([] { return ALreadyUp == 1; }));
        }
    }
};

// The ports with "/tyCo/0" on a new pty of this process, given to the application, and
// the host's end of it (host_, raw).
class MainPortTest : public HostPortsTest {
protected:
    std::string slave_;
    int host_ = -1;

    // Opens the main port with the K100 settings: with its receive task, or without
    // (the test then hands received bytes on itself).
    void openMain(bool withTask = true) {
        ASSERT_EQ(vxTtyDevCreate("/tyCo/0", nullptr, &slave_), 0);
        startPorts(false);
        if (withTask) {
            ASSERT_GE(InitMainPort(1), 0);
        } else {
            const COM_SETTINGS& c = gRamPara.com;
            ASSERT_GE(Init_MainUart(c.baud, c.parity, c.dataBits, c.stopBits, 0), 0);
        }
        host_ = openRawPty(slave_);
        ASSERT_GE(host_, 0);
    }
    void TearDown() override {
        if (host_ >= 0) close(host_);
        fdMainUart = -1;
        HostPortsTest::TearDown();
    }
};

}  // namespace hosttest
