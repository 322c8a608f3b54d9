// Trigger-to-result latency of the real reader: a host on TCP command port 1 sends the
// serial trigger "< >" (serial-data trigger mode) and waits for the symbol line; the
// reader captures a frame of a one-symbol scene, decodes it with the built-in full
// engine and sends the result. The reference, measured in the same run: the frame time
// of the sensor as its registers stand after the reader programmed them (exposure plus
// read-out, the way the sensor model times a triggered frame) plus a direct zxing-cpp
// ReadBarcodes call on an image of the captured frame's size. The reader should stay
// within 1.05x of that reference. For the record, the board stand-in's own synthesis of
// such a frame is timed in the same run through the scene model: the sensor model draws
// a triggered frame while it is read out, so the latency should not include it.
#include <benchmark/benchmark.h>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hw/scene.h>

#include "reader_process.h"

using Clock = std::chrono::steady_clock;

namespace {

const char kText[] = "LATENCY-2026";
constexpr int kSceneW = 1280, kSceneH = 960;   // the AR0134 array the reader captures whole
constexpr uint8_t kPaper = 200, kInk = 30;
constexpr int kModule = 10;
constexpr int kBurstFrames = 2;   // a new reader's continuous-capture burst

// The sensor model's pixel clock and the registers it times a triggered frame by.
constexpr double kPixelClockMHz = 66.0;
constexpr uint16_t kYStart = 0x3002, kXStart = 0x3004, kYEnd = 0x3006, kXEnd = 0x3008, kFrameLength = 0x300A,
                   kLineLength = 0x300C, kCoarse = 0x3012, kFine = 0x3014, kResetReg = 0x301A, kBinning = 0x3032,
                   kEmbedded = 0x3064, kAeCtrl = 0x3100;
constexpr uint16_t kStream = 1u << 2, kStatisticsRows = (1u << 7) | (1u << 8);

struct Frame {
    int w = kSceneW, h = kSceneH;
    std::vector<uint8_t> pixels;
};

// One data matrix, centred on grey paper.
Frame MakeScene() {
    Frame f;
    f.pixels.assign(size_t(f.w) * f.h, kPaper);
    ZXing::BitMatrix bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::DataMatrix).setMargin(0).encode(
        std::string(kText), 0, 0);
    int w = bits.width() * kModule, h = bits.height() * kModule;
    int x0 = (f.w - w) / 2, y0 = (f.h - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (bits.get(x / kModule, y / kModule)) f.pixels[size_t(y0 + y) * f.w + x0 + x] = kInk;
    return f;
}

bool WritePgm(const std::string& path, const Frame& f) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << f.w << ' ' << f.h << "\n255\n";
    out.write(reinterpret_cast<const char*>(f.pixels.data()), static_cast<std::streamsize>(f.pixels.size()));
    return static_cast<bool>(out);
}

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int ConnectTcp(int port, int timeoutMs = 5000) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        ::poll(nullptr, 0, 20);
    } while (MsLeft(deadline) > 0);
    return -1;
}

bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `text` has arrived or the deadline passes; returns whether it did.
bool ReadUntil(int fd, const std::string& text, int timeoutMs, std::string* got) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got->find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Whatever arrives until the line has been quiet for quietMs.
std::string Drain(int fd, int quietMs) {
    std::string all;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0) return all;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

// "ADDR = 300A  DATA = 3E5" lines of the sensor register dump.
std::map<uint16_t, uint16_t> ParseRegisters(const std::string& text) {
    std::map<uint16_t, uint16_t> regs;
    for (size_t at = text.find("ADDR = "); at != std::string::npos; at = text.find("ADDR = ", at + 1)) {
        unsigned address = 0, value = 0;
        if (std::sscanf(text.c_str() + at, "ADDR = %X DATA = %X", &address, &value) == 2)
            regs[static_cast<uint16_t>(address)] = static_cast<uint16_t>(value);
    }
    return regs;
}

// What the sensor model makes of its registers for a triggered frame: the exposure
// (coarse rows plus fine pixel clocks) runs from the trigger edge, then the frame-length
// rows are read out; the frame is the window, without the statistics rows, binned 2x2
// when asked.
struct SensorFrame {
    double frameMs = 0, exposureUs = 0;
    unsigned x = 0, y = 0, cols = 0, rows = 0, bin = 1;
    bool streaming = false;
};

bool SensorFrameOf(const std::map<uint16_t, uint16_t>& regs, SensorFrame* f) {
    for (uint16_t r : {kYStart, kXStart, kYEnd, kXEnd, kFrameLength, kLineLength, kCoarse, kFine, kResetReg, kBinning,
                       kEmbedded, kAeCtrl})
        if (!regs.count(r)) return false;
    double lineUs = (regs.at(kLineLength) ? regs.at(kLineLength) : 1650) / kPixelClockMHz;
    double exposureUs = regs.at(kCoarse) * lineUs + regs.at(kFine) / kPixelClockMHz;
    double readoutUs = regs.at(kFrameLength) * lineUs;
    f->frameMs = (exposureUs + readoutUs) / 1000.0;
    f->exposureUs = exposureUs;
    unsigned extra = (regs.at(kEmbedded) & kStatisticsRows) == kStatisticsRows ? 2 : 0;
    if (regs.at(kXEnd) < regs.at(kXStart) || regs.at(kYEnd) < regs.at(kYStart) + extra) return false;
    f->x = regs.at(kXStart);
    f->y = regs.at(kYStart);
    f->cols = regs.at(kXEnd) - regs.at(kXStart) + 1u;
    f->rows = regs.at(kYEnd) - regs.at(kYStart) + 1u - extra;
    f->bin = (regs.at(kBinning) & 3u) == 2u ? 2 : 1;
    f->streaming = (regs.at(kResetReg) & kStream) || (regs.at(kAeCtrl) & 1u);
    return f->cols > 0 && f->rows > 0 && f->x + f->cols <= kSceneW && f->y + f->rows <= kSceneH;
}

// The scene as that window shows it (the scene covers the array exactly).
Frame FrameOf(const Frame& scene, const SensorFrame& s) {
    Frame f;
    f.w = static_cast<int>(s.cols / s.bin);
    f.h = static_cast<int>(s.rows / s.bin);
    f.pixels.resize(size_t(f.w) * f.h);
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            unsigned sum = 0;
            for (unsigned dy = 0; dy < s.bin; ++dy)
                for (unsigned dx = 0; dx < s.bin; ++dx)
                    sum += scene.pixels[size_t(s.y + y * s.bin + dy) * scene.w + s.x + x * s.bin + dx];
            f.pixels[size_t(y) * f.w + x] = static_cast<uint8_t>(sum / (s.bin * s.bin));
        }
    return f;
}

// The work the reader does for one label: the symbologies a new reader has enabled, the
// first symbol found, no downscale pyramid (as the engine sets it).
ZXing::DecodeHints DirectHints() {
    using F = ZXing::BarcodeFormat;
    ZXing::DecodeHints hints;
    hints.setFormats(F::Code39 | F::Code128 | F::ITF | F::UPCA | F::UPCE | F::EAN13 | F::EAN8 | F::DataMatrix |
                     F::QRCode | F::MicroQRCode);
    hints.setTryDownscale(false);
    hints.setMaxNumberOfSymbols(1);
    return hints;
}

struct Session {
    systest::TempDir dir;
    Frame scene = MakeScene();
    std::unique_ptr<systest::ReaderProcess> reader;
    int fd = -1;
    std::string error;

    Session() {
        std::string path = dir.path() + "/latency_symbol.pgm";
        if (!WritePgm(path, scene)) {
            error = "cannot write the scene";
            return;
        }
        reader = std::make_unique<systest::ReaderProcess>(std::vector<std::string>{"--scene", path});
        if (reader->waitForConsole("COMPLETE\r\n", 0, 30000) == std::string::npos) {
            error = "the reader did not come up";
            return;
        }
        fd = ConnectTcp(2001 + reader->portOffset());
        if (fd < 0) {
            error = "no TCP command port";
            return;
        }
        std::string got;
        if (!SendAll(fd, "<K200,4><K200?>") || !ReadUntil(fd, "<K200,4", 10000, &got)) {
            error = "the reader did not take serial-data triggering";
            return;
        }
        Drain(fd, 500);   // a continuous cycle that was running may still report
    }
    ~Session() {
        if (fd >= 0) ::close(fd);
    }

    // One trigger and its result; the latency in seconds, or a negative value when the
    // symbol did not come.
    double Trigger() {
        Drain(fd, 0);   // nothing of an earlier cycle may count for this one
        std::string got;
        Clock::time_point t0 = Clock::now();
        if (!SendAll(fd, "< >")) return -1;
        if (!ReadUntil(fd, std::string(kText) + "\r\n", 5000, &got)) return -1;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

std::unique_ptr<Session> gSession;   // one reader for the whole run

Session& TheSession() {
    if (!gSession) gSession = std::make_unique<Session>();
    return *gSession;
}

double DirectDecodeSeconds(const Frame& f, bool* found) {
    ZXing::ImageView view(f.pixels.data(), f.w, f.h, ZXing::ImageFormat::Lum);
    Clock::time_point t0 = Clock::now();
    ZXing::Results results = ZXing::ReadBarcodes(view, DirectHints());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *found = std::any_of(results.begin(), results.end(),
                         [](const ZXing::Result& r) { return ZXing::TextUtfEncoding::ToUtf8(r.text()) == kText; });
    return s;
}

// The stand-in's rendering of the frame the sensor sends: the scene model's work at the
// end of every read-out.
double ModelRenderSeconds(const SensorFrame& s, std::vector<uint8_t>* out) {
    hw::SceneShot shot;
    shot.arrayCols = kSceneW;
    shot.arrayRows = kSceneH;
    shot.x = s.x;
    shot.y = s.y;
    shot.cols = s.cols;
    shot.rows = s.rows;
    shot.bin = s.bin;
    shot.exposureUs = s.exposureUs;
    out->resize(size_t{s.cols / s.bin} * (s.rows / s.bin));
    Clock::time_point t0 = Clock::now();
    hw::sceneRender(shot, out->data());
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Host-side pacing of the triggers (not a synchronisation: the reader shows no sign
// of a closed cycle to a host).
template <typename Duration>
void Pause(Duration d) {
    Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    while (Clock::now() < until) ::poll(nullptr, 0, std::max(1, MsLeft(until)));
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_TriggerToResult(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // Warm-up cycles (the first capture after the mode change re-primes the camera),
    // each left to close well before the next, so that nothing of a cycle is in flight
    // when the sensor's registers are read.
    for (int i = 0; i < 3; ++i) {
        if (s.Trigger() < 0) {
            state.SkipWithError("no symbol line after a trigger");
            return;
        }
        Pause(std::chrono::milliseconds(300));
    }
    // The sensor as the reader left it programmed for its triggered frames, read back
    // over its bus by the target shell's register dump. The dump's bus traffic shares a
    // GPIO bank with the sensor's trigger pin: no cycle may run meanwhile.
    size_t mark = s.reader->console().size();
    s.reader->sendConsole("ReadAllRegisters\n");
    size_t last = s.reader->waitForConsole("ADDR = 31FC", mark, 5000);
    if (last != std::string::npos) s.reader->waitForConsole("value = ", last, 2000);
    SensorFrame sensor;
    if (!SensorFrameOf(ParseRegisters(s.reader->console().substr(mark)), &sensor)) {
        state.SkipWithError("no usable sensor register dump on the console");
        return;
    }
    // A streaming sensor times its frames otherwise; the reference would not hold.
    if (sensor.streaming) state.SetLabel("the sensor streams: the frame time is not a triggered frame's");
    Frame frame = FrameOf(s.scene, sensor);
    hwSceneSetImage(s.scene.pixels.data(), kSceneW, kSceneH, 1);
    std::vector<uint8_t> rendered;

    std::vector<double> latency, direct, render;
    bool allFound = true;
    // The host triggers an idle reader: a cycle asks for a burst of frames and ends at
    // its good read, but closes only when the frame in flight is in, so the next trigger
    // waits out a frame time per burst frame after the result.
    auto settle = std::chrono::duration<double, std::milli>(kBurstFrames * sensor.frameMs + 10.0);
    for (auto _ : state) {
        double l = s.Trigger();
        if (l < 0) {
            state.SkipWithError("no symbol line after a trigger");
            break;
        }
        Clock::time_point result = Clock::now();
        state.SetIterationTime(l);
        latency.push_back(l * 1e3);
        bool found = false;
        direct.push_back(DirectDecodeSeconds(frame, &found) * 1e3);
        allFound = allFound && found;
        render.push_back(ModelRenderSeconds(sensor, &rendered) * 1e3);
        Pause(settle - (Clock::now() - result));
    }
    if (latency.empty()) return;
    double latencyMs = 0, directMs = 0;
    for (double v : latency) latencyMs += v;
    for (double v : direct) directMs += v;
    latencyMs /= static_cast<double>(latency.size());
    directMs /= static_cast<double>(direct.size());
    double latencyMedian = Median(latency), directMedian = Median(direct);
    double frameMs = sensor.frameMs;
    double reference = frameMs + directMs, referenceMedian = frameMs + directMedian;
    state.counters["latency_ms"] = latencyMs;
    state.counters["latency_median_ms"] = latencyMedian;
    state.counters["latency_min_ms"] = *std::min_element(latency.begin(), latency.end());
    state.counters["latency_max_ms"] = *std::max_element(latency.begin(), latency.end());
    state.counters["frame_ms"] = frameMs;
    state.counters["direct_ms"] = directMs;
    state.counters["direct_median_ms"] = directMedian;
    state.counters["ratio"] = latencyMs / reference;
    state.counters["ratio_median"] = latencyMedian / referenceMedian;
    state.counters["target_ratio"] = 1.05;
    state.counters["direct_found"] = allFound ? 1 : 0;
    state.counters["model_render_median_ms"] = Median(render);
    state.counters["frame_cols"] = frame.w;
    state.counters["frame_rows"] = frame.h;
}
BENCHMARK(BM_TriggerToResult)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSession.reset();   // stops the reader
    return 0;
}
