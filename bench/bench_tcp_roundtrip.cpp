// Round trip of a short command and its reply over TCP on loopback: a host sends
// "<Tping>" to TCP command server 1 and waits for the reply that the command task's
// handler sends back through the transmit path (receive task, command task, transmit
// task), against a plain echo server on loopback (one host thread, blocking socket
// calls). The host side is a plain thread, as a host is, and the two exchanges
// alternate in one loop, so that both see the same machine; the port path's median
// round trip should stay within 2x of the echo server's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
// The medians are the path's cost; the means also carry the host's scheduling stalls
// (a thread of either side waiting milliseconds for a core on a loaded machine).
struct Times {
    double median = 0, mean = 0;
};
Times gPortTimes, gEchoTimes;

Times Summary(std::vector<double> v) {
    Times t;
    for (double x : v) t.mean += x;
    t.mean /= double(v.size());
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    t.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return t;
}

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

// The reader's side: the kernel with its root task on a host thread of its own, the
// Ethernet ports and the command task, until stop is set.
struct ReaderPorts {
    std::atomic<int> state{0};   // 1 serving, -1 failed
    std::atomic<bool> stop{false};
    int offset = 0;
    std::thread root;

    ReaderPorts() {
        for (int o = 3000; o < 15000; o += 97)
            if (portFree(2001 + o) && portFree(2003 + o)) {
                offset = o;
                break;
            }
        root = std::thread([this] { run(); });
        while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ReaderPorts() {
        stop = true;
        root.join();
    }
    void run() {
        VxBoardOptions opt = vxBoardOptions();
        opt.portOffset = offset;
        vxBoardOptionsSet(opt);
        VxKernelConfig cfg;
        cfg.rootPriority = 100;
        cfg.arenaBytes = 16u << 20;
        if (vxKernelStart(cfg) != 0) {
            state = -1;
            return;
        }
        RamParaLoadDefaults(&gRamPara);
        g_flshIsCreated = 1;
        BPM_SetDevCapsHWModel(3);
        NU_Create_Event_Group(&Event_CmdRec, "ev_com");
        NU_Create_Semaphore(&sem_MainUartAccess, "s_MnPt", 1, NU_FIFO);
        NU_Create_Task(&task_command_proc, "t_CmdPr", entry_CmdProcessor, 0, nullptr, nullptr, 40960, 55, 0,
                       NU_PREEMPT, NU_NO_START);
        InitEthTask_OS(nullptr);
        CommRamShadow();
        InitAllPortStruct();
        StdOpsInstall('T', replyHandler);
        ALreadyUp = 0;
        TASK_Resume(&task_command_proc);
        TASK_Resume(&task_Eth_Rx);
        while (!ALreadyUp) taskDelay(1);
        state = 1;
        while (!stop) taskDelay(10);
        vxKernelStop();
        for (int i = 0; i < gNumEthPorts; ++i) {
            if (gEthPort[i].sock >= 0) close(gEthPort[i].sock);
            if (gEthPort[i].listenSock >= 0) close(gEthPort[i].listenSock);
        }
    }
};

// The plain echo server: one host thread, blocking calls, the same reply length.
struct EchoServer {
    int listening = -1;
    int port = 0;
    std::thread server;

    EchoServer() {
        listening = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listening, 1);
        getsockname(listening, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        server = std::thread([ls = listening] {
            int c = accept(ls, nullptr, nullptr);
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char buf[256];
            for (;;) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                // The frame back with two bytes, as the port path answers.
                std::string r = "R:" + std::string(buf + 2, static_cast<size_t>(n - 2)) + "\r\n";
                send(c, r.data(), r.size(), MSG_NOSIGNAL);
            }
            close(c);
        });
    }
    ~EchoServer() {
        server.join();
        close(listening);
    }
};

void BM_CommandPortAgainstEcho(benchmark::State& state) {
    ReaderPorts reader;
    if (reader.state != 1) {
        state.SkipWithError("kernel did not start");
        return;
    }
    EchoServer echo;
    int e = connectLoopback(echo.port);
    int p = connectLoopback(2001 + reader.offset);
    if (e < 0 || p < 0 || !exchange(p, kCommand, kReply.size())) {
        state.SkipWithError("no reply from the command port");
    } else {
        using Clock = std::chrono::steady_clock;
        std::vector<double> echoUs, portUs;
        for (auto _ : state) {
            Clock::time_point t0 = Clock::now();
            bool ok = exchange(e, kCommand, kReply.size());
            Clock::time_point t1 = Clock::now();
            ok = ok && exchange(p, kCommand, kReply.size());
            Clock::time_point t2 = Clock::now();
            if (!ok) {
                state.SkipWithError("exchange failed");
                break;
            }
            echoUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            portUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
        if (!echoUs.empty()) {
            gEchoTimes = Summary(echoUs);
            gPortTimes = Summary(portUs);
            state.counters["echo_median_us"] = gEchoTimes.median;
            state.counters["port_median_us"] = gPortTimes.median;
            state.counters["echo_mean_us"] = gEchoTimes.mean;
            state.counters["port_mean_us"] = gPortTimes.mean;
            state.counters["ratio_median"] = gPortTimes.median / gEchoTimes.median;
            state.counters["ratio_mean"] = gPortTimes.mean / gEchoTimes.mean;
        }
    }
    if (p >= 0) close(p);
    if (e >= 0) close(e);
}

// One run of a fixed count: each run starts a kernel of its own.
BENCHMARK(BM_CommandPortAgainstEcho)->UseRealTime()->Iterations(4000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gPortTimes.median > 0 && gEchoTimes.median > 0)
        std::printf("command port round trip %.1f us, echo server %.1f us (medians, alternating in one run): %.2fx"
                    " (means %.1f and %.1f us: %.2fx)\n",
                    gPortTimes.median, gEchoTimes.median, gPortTimes.median / gEchoTimes.median, gPortTimes.mean, gEchoTimes.mean,
                    gPortTimes.mean / gEchoTimes.mean);
    return 0;
}
