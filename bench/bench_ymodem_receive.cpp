// YMODEM receive throughput of the real reader: a host sends a 2 MB kernel image with
// `sb --ymodem` over the main serial port's pseudo-terminal after <dy,app.bin>; the time
// runs from sb's start to its end (the reader has acknowledged the closing empty
// header). The reference, measured in the same run: the same sb to lrzsz's own receiver
// `rb --ymodem` over a socat pty pair, timed from sb's start to rb's end. The reader
// should reach at least 0.9x of that throughput ("ratio" is reader over reference).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "host_client.h"
#include "reader_process.h"
#include "ymodem_peer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileBytes = 2 * 1024 * 1024;
constexpr int kTransferMs = 120000;

std::string randomBytes(size_t n) {
    std::mt19937 g(2026);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// The reader, a host folder with the file, and the socat pair of the reference.
struct Session {
    systest::TempDir scene, host, sink;
    std::unique_ptr<systest::ReaderProcess> reader;
    std::string file;
    pid_t socat = -1;
    std::string ptyA, ptyB;
    int holdA = -1, holdB = -1;

    Session() {
        reader = std::make_unique<systest::ReaderProcess>(
            std::vector<std::string>{"--scene", systest::greyCardScene(scene)});
        file = host.path() + "/app.bin";
        std::ofstream(file, std::ios::binary) << randomBytes(kFileBytes);
        ptyA = host.path() + "/ptyA";
        ptyB = host.path() + "/ptyB";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string a = "pty,raw,echo=0,link=" + ptyA, b = "pty,raw,echo=0,link=" + ptyB;
        char* argv[] = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
        if (posix_spawnp(&socat, "socat", &fa, nullptr, argv, environ) != 0) socat = -1;
        posix_spawn_file_actions_destroy(&fa);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((!fs::exists(ptyA) || !fs::exists(ptyB)) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Both ends stay open, so lrzsz closing its side loses nothing it wrote last.
        holdA = ::open(ptyA.c_str(), O_RDWR | O_NOCTTY);
        holdB = ::open(ptyB.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Session() {
        for (int fd : {holdA, holdB})
            if (fd >= 0) ::close(fd);
        if (socat > 0) {
            ::kill(socat, SIGTERM);
            ::waitpid(socat, nullptr, 0);
        }
    }
    bool ready() {
        return reader->waitForConsole("COMPLETE\r\n", 0, 60000) != std::string::npos && holdA >= 0 && holdB >= 0;
    }

    // One download into the reader; the seconds sb ran, or -1.
    double toReader() {
        int line = systest::openMainSerialPort(*reader);
        if (line < 0) return -1;
        systest::sendAll(line, "<dy,app.bin>");
        Clock::time_point t0 = Clock::now();
        systest::Lrzsz sb = systest::Lrzsz::send(systest::serialPortPath(*reader), file);
        int rc = sb.wait(kTransferMs);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The installation follows; its last word ends the round.
        systest::drain(line, 2000, 60000);
        ::close(line);
        return rc == 0 ? s : -1;
    }

    // One lrzsz-to-lrzsz transfer; the seconds until rb had the whole file, or -1.
    double reference() {
        fs::remove(fs::path(sink.path()) / "app.bin");
        systest::Lrzsz rb = systest::Lrzsz::receive(ptyB, sink.path());
        Clock::time_point t0 = Clock::now();
        systest::Lrzsz sb = systest::Lrzsz::send(ptyA, file);
        int rc = rb.wait(kTransferMs);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        sb.wait(3000);   // its last ACK may be lost in the pair; it is not waited for
        bool whole = fs::exists(fs::path(sink.path()) / "app.bin") &&
                     fs::file_size(fs::path(sink.path()) / "app.bin") == kFileBytes;
        return rc == 0 && whole ? s : -1;
    }
};

std::unique_ptr<Session> gSession;

void BM_YModemReceive(benchmark::State& state) {
    if (!systest::haveLrzsz()) {
        state.SkipWithError("lrzsz is not installed (scripts/install-deps)");
        return;
    }
    if (!gSession) gSession = std::make_unique<Session>();
    if (!gSession->ready()) {
        state.SkipWithError("the reader or the socat pair did not come up");
        return;
    }
    double reader = 0, reference = 0;
    int rounds = 0;
    for (auto _ : state) {
        double r = gSession->toReader();
        double ref = gSession->reference();
        if (r < 0 || ref < 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        state.SetIterationTime(r);
        reader += r;
        reference += ref;
        ++rounds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * rounds);
    state.counters["reader_kBps"] = kFileBytes * rounds / reader / 1024.0;
    state.counters["lrzsz_kBps"] = kFileBytes * rounds / reference / 1024.0;
    state.counters["ratio"] = reference / reader;
    state.counters["target_ratio"] = 0.9;
}
BENCHMARK(BM_YModemReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSession.reset();   // stops the reader and the socat pair
    return 0;
}
