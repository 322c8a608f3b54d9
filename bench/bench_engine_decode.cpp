// The full engine's decode pass against a direct zxing-cpp call with the same
// symbologies on the same images, measured side by side in one run: time per image
// (one centred symbol, five scattered ones; both sensor sizes) and the read rate on a
// generated set of scattered, turned symbols.
//
// The direct call is ReadBarcodes with the library's defaults except the downscale
// pyramid, which makes zxing-cpp 1.4 abort on repeated linear symbols.
#include <benchmark/benchmark.h>

#include <ZXing/ReadBarcode.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

using namespace enginetest;

namespace {

struct Placed {
    int kind;
    double x, y, angle;
};

const char* const kData[] = {"BENCH-128", "bench matrix", "bench qr code", "BENCH39", "12345670"};

const Modules& KindModules(int kind) {
    static const std::vector<Modules> kinds = {
        ZintModules("20", kData[0]), ZintModules("71", kData[1]), WriterModules("QRCode", kData[2]),
        ZintModules("8", kData[3]), ZintModules("3", kData[4])};
    return kinds[kind];
}
// Smaller on the small sensor, but not below two pixels per bar (about what zxing-cpp
// needs to read a linear symbol at all).
double KindScale(int kind, int width) {
    bool matrix = kind == 1 || kind == 2;
    if (width >= 1280) return matrix ? 5.0 : 2.5;
    return matrix ? 4.0 : 2.0;
}

Image Compose(int w, int h, const std::vector<Placed>& symbols) {
    Image img(w, h);
    for (const Placed& p : symbols) Draw(img, KindModules(p.kind), KindScale(p.kind, w), p.x, p.y, p.angle);
    return img;
}

std::vector<Placed> Centred(int w, int h) { return {{1, w / 2.0, h / 2.0, 0}}; }
std::vector<Placed> Scattered(int w, int h) {
    return {{0, w * 0.25, h * 0.15, 0}, {1, w * 0.8, h * 0.22, 20}, {2, w * 0.55, h * 0.55, 0},
            {3, w * 0.1, h * 0.55, 90}, {4, w * 0.75, h * 0.85, 0}};
}

ZXing::BarcodeFormats BenchFormats() {
    return ZXing::BarcodeFormat::Code128 | ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::QRCode |
           ZXing::BarcodeFormat::Code39 | ZXing::BarcodeFormat::ITF;
}

void SetUpEngine(uint16_t labels) {
    ResetApplication(labels);
    zqInterface.Reset(nullptr, nullptr);
    InitDecoderInterface(&zqInterface);
    zqInterface.SetSymbologyField(
        0, ZQ_BIT_CODE128 | ZQ_BIT_DATAMATRIX | ZQ_BIT_QR | ZQ_BIT_CODE39 | ZQ_BIT_I2OF5);
    zqInterface.SetNamedAttribute(0, "qr2005.micro", "0");
    zqInterface.SetConfigurationIndex(0);
    // The reader latches the good read once it has its symbols.
    gOnPostDecode = [] {
        if (Captured().size() >= gRamPara.numberOfLabels) gReadCycleInfo.bGoodRead = 1;
    };
}

size_t EngineDecode(Image& img) {
    Captured().clear();
    gReadCycleInfo.bGoodRead = 0;
    gZQReport.clear();
    glastDecodeTime = 0;
    zqInterface.ProcessStart(nullptr);
    zqInterface.DecodeImage(img.pixels.data(), img.width, 0, 0, img.width, img.height);
    zqInterface.ProcessEnd();
    return Captured().size();
}

size_t DirectDecode(const Image& img) {
    ZXing::DecodeHints hints;
    hints.setFormats(BenchFormats());
    hints.setTryDownscale(false);
    auto results = ZXing::ReadBarcodes(
        ZXing::ImageView(img.pixels.data(), img.width, img.height, ZXing::ImageFormat::Lum), hints);
    return results.size();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// args: width, scattered (0 one centred symbol, 1 five)
void BM_EngineVsDirect(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = w >= 1280 ? 960 : 480;
    bool scattered = state.range(1) != 0;
    auto placed = scattered ? Scattered(w, h) : Centred(w, h);
    Image img = Compose(w, h, placed);
    SetUpEngine(static_cast<uint16_t>(placed.size()));
    double engine = 0, direct = 0;
    size_t engineFound = 0, directFound = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        engineFound = EngineDecode(img);
        auto t1 = std::chrono::steady_clock::now();
        directFound = DirectDecode(img);
        auto t2 = std::chrono::steady_clock::now();
        engine += Seconds(t1 - t0);
        direct += Seconds(t2 - t1);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["engine_ms"] = engine / n * 1e3;
    state.counters["direct_ms"] = direct / n * 1e3;
    state.counters["ratio"] = direct > 0 ? engine / direct : 0;
    state.counters["engine_found"] = static_cast<double>(engineFound);
    state.counters["direct_found"] = static_cast<double>(directFound);
    state.counters["present"] = static_cast<double>(placed.size());
}
BENCHMARK(BM_EngineVsDirect)
    ->ArgNames({"width", "scattered"})
    ->Args({1280, 0})
    ->Args({752, 0})
    ->Args({1280, 1})
    ->Args({752, 1})
    ->Unit(benchmark::kMillisecond);

// Read rate over a generated set: five symbols per image, each at its own angle.
void BM_ReadRate(benchmark::State& state) {
    constexpr int kImages = 12;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> turn(0, 360), jitter(-30, 30);
    std::vector<Image> set;
    std::vector<size_t> present;
    for (int i = 0; i < kImages; ++i) {
        std::vector<Placed> p = {{0, 260, 200, 0}, {1, 1020, 200, 0}, {2, 640, 480, 0}, {3, 280, 760, 0},
                                 {4, 1000, 760, 0}};
        for (size_t k = 0; k < p.size(); ++k) {
            p[k].kind = static_cast<int>((k + i) % 5);
            p[k].x += jitter(rng);
            p[k].y += jitter(rng);
            p[k].angle = turn(rng);
        }
        set.push_back(Compose(1280, 960, p));
        present.push_back(p.size());
    }
    SetUpEngine(5);
    size_t total = 0, engineFound = 0, directFound = 0;
    for (auto _ : state) {
        total = engineFound = directFound = 0;
        for (size_t i = 0; i < set.size(); ++i) {
            total += present[i];
            engineFound += EngineDecode(set[i]);
            directFound += DirectDecode(set[i]);
        }
    }
    state.counters["engine_read_rate"] = static_cast<double>(engineFound) / static_cast<double>(total);
    state.counters["direct_read_rate"] = static_cast<double>(directFound) / static_cast<double>(total);
    state.counters["present"] = static_cast<double>(total);
}
BENCHMARK(BM_ReadRate)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
