// Round trip of a short command and its reply over TCP on loopback: a host sends
// "<Tping>" to TCP command server 1 and waits for the reply that the command task's
// handler sends back through the transmit path; against a plain echo server on
// loopback (one host thread, blocking socket calls) in the same run. The port path
// should stay within 2x of the echo server once the parser answers the same way.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <taskLib.h>
#include <vx/board_options.h>
#include <vx/kernel.h>

#include "commands/command_task.h"
#include "hostports/eth_ports.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace {

const std::string kCommand = "<Tping>";
const std::string kReply = "R:ping>\r\n";
double gPortNs = 0, gEchoNs = 0;

bool portFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

int connectLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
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

bool exchange(int s, const std::string& out, size_t want) {
    if (send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    char buf[256];
    size_t got = 0;
    while (got < want) {
        ssize_t n = recv(s, buf + got, sizeof buf - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

uint8_t replyHandler(uint8_t port, const char* text, uint16_t length) {
    std::string r = "R:" + std::string(text, length);
    GetTxPermission(port);
    SendRequestData(static_cast<int>(r.size()), reinterpret_cast<const uint8_t*>(r.data()), port, 3);
    AllowTx(port);
    return 0;
}

void BM_CommandPortRoundTrip(benchmark::State& state) {
    int offset = 0;
    for (int o = 3000; o < 15000; o += 97)
        if (portFree(2001 + o) && portFree(2003 + o)) {
            offset = o;
            break;
        }
    VxBoardOptions opt = vxBoardOptions();
    opt.portOffset = offset;
    vxBoardOptionsSet(opt);
    VxKernelConfig cfg;
    cfg.rootPriority = 100;
    cfg.arenaBytes = 16u << 20;
    if (vxKernelStart(cfg) != 0) {
        state.SkipWithError("kernel did not start");
        return;
    }
    RamParaLoadDefaults(&gRamPara);
    g_flshIsCreated = 1;
    BPM_SetDevCapsHWModel(3);
    NU_Create_Event_Group(&Event_CmdRec, "ev_com");
    NU_Create_Semaphore(&sem_MainUartAccess, "s_MnPt", 1, NU_FIFO);
    NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55, 0, NU_PREEMPT,
                   NU_NO_START);
    InitEthTask_OS(nullptr);
    CommRamShadow();
    InitAllPortStruct();
    StdOpsInstall('T', replyHandler);
    TASK_Resume(&task_command_proc);
    TASK_Resume(&task_Eth_Rx);
    while (!ALreadyUp) taskDelay(1);
    int s = connectLoopback(2001 + offset);
    while (s >= 0 && gEthPort[0].sock < 0) taskDelay(1);
    if (s < 0 || !exchange(s, kCommand, kReply.size())) {
        state.SkipWithError("no reply from the command port");
    } else {
        auto start = std::chrono::steady_clock::now();
        int64_t n = 0;
        for (auto _ : state) {
            if (!exchange(s, kCommand, kReply.size())) {
                state.SkipWithError("exchange failed");
                break;
            }
            ++n;
        }
        if (n) gPortNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start).count()) / double(n);
    }
    if (s >= 0) close(s);
    vxKernelStop();
    for (int i = 0; i < gNumEthPorts; ++i) {
        if (gEthPort[i].sock >= 0) close(gEthPort[i].sock);
        if (gEthPort[i].listenSock >= 0) close(gEthPort[i].listenSock);
    }
}

void BM_PlainEchoServer(benchmark::State& state) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([ls] {
        int c = accept(ls, nullptr, nullptr);
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[256];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            // The same reply length as the port path: the frame back with two bytes.
            std::string r = "R:" + std::string(buf + 2, static_cast<size_t>(n - 2)) + "\r\n";
            send(c, r.data(), r.size(), MSG_NOSIGNAL);
        }
        close(c);
    });
    int s = connectLoopback(ntohs(a.sin_port));
    auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!exchange(s, kCommand, kReply.size())) {
            state.SkipWithError("echo failed");
            break;
        }
        ++n;
    }
    if (n) gEchoNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start).count()) / double(n);
    close(s);
    server.join();
    close(ls);
}

BENCHMARK(BM_PlainEchoServer)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_CommandPortRoundTrip)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gPortNs > 0 && gEchoNs > 0)
        std::printf("command port round trip %.1f us, echo server %.1f us: %.2fx\n", gPortNs / 1000, gEchoNs / 1000,
                    gPortNs / gEchoNs);
    return 0;
}
