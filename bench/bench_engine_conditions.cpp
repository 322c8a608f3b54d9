// The full engine on hard images, against a direct zxing-cpp ReadBarcodes call with the
// same symbologies, in one run: a generated set of one symbol per image, every
// symbology the engine decodes under every condition below, on both sensor sizes
// (alternating), at seeded random places and angles. Per condition it reports the
// engine's read rate, the direct call's read rate and the ratio of their median times.
//
// The direct call has the library's defaults except the downscale pyramid (which makes
// zxing-cpp 1.4 abort on repeated linear symbols) and asks for one symbol, as the
// engine does here. Some inputs still abort zxing-cpp 1.4 inside ReadBarcodes (stacked
// DataBar); each image is therefore first tried by the direct call in a child process,
// and an image that kills the child counts as not read by the direct call and is left
// out of the time ratio. The timed calls then run in this process, engine and direct
// call on the same image one after the other.
//
// A read counts only with the right symbology and data (and, for reverse video, with
// the reverse flag in the report).
//
// The symbols: linear and stacked ones at 3 pixels per module, matrix ones at 5 (4 on
// the small sensor), turned by a multiple of 90 degrees and up to 6 more, with a
// 6-module quiet zone and a sensor's noise of 2 grey levels over the whole image. The
// conditions: ink 40 on 210; reverse video (210 on 40, the whole image dark); ink and
// paper 30 and 20 grey levels apart (120 on 150, 120 on 140); brightness scaled from
// 0.45 to 1.25 across the symbol; Gaussian noise of sigma 16; Gaussian blur of sigma
// 1.7 pixels; an ink disc of 8% of the symbol's area in its inner half; a specular
// spot of up to 200 grey levels over 15% of its length; its plane tilted 30 to 40
// degrees, seen from three symbol widths away; modules of 1.3 pixels. Last, frames
// with no symbol (stripes and blocks, some under noise) show what a no-read costs.
#include <benchmark/benchmark.h>

#include <ZXing/ReadBarcode.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "reader/read_cycle.h"
#include "settings/ram_para.h"

using namespace enginetest;
using ZXing::BarcodeFormat;

namespace {

struct Symbology {
    const char* name;
    const char* zintType;     // nullptr: zxing-cpp's writer
    const char* writerFormat;
    const char* encode;
    const char* extra;        // further zint options
    int rowHeight;            // modules per row of a stacked symbol (0: as drawn)
    std::vector<int> rowHeights;
    bool matrix;
    uint8_t number;           // the engine's symbology number
    const char* data;         // as the engine reports it
    BarcodeFormat format;     // as zxing-cpp reports it
    const char* text;         // zxing-cpp's text, brackets and separators left out
};

// Industrial labels carry a middle error-correction level; the generators' defaults
// for QR and PDF417 are the lowest.
const std::vector<Symbology>& Symbologies() {
    static const std::vector<Symbology> k = {
        {"Code 128", "20", nullptr, "ABC-1234", "", 0, {}, false, 3, "ABC-1234", BarcodeFormat::Code128, "ABC-1234"},
        {"Code 39", "8", nullptr, "CODE39X", "", 0, {}, false, 2, "CODE39X", BarcodeFormat::Code39, "CODE39X"},
        {"Codabar", "18", nullptr, "A40156A", "", 0, {}, false, 4, "A40156A", BarcodeFormat::Codabar, "40156"},
        {"Code 93", "25", nullptr, "CODE93", "", 0, {}, false, 8, "CODE93", BarcodeFormat::Code93, "CODE93"},
        {"Interleaved 2 of 5", "3", nullptr, "12345678", "", 0, {}, false, 1, "12345678", BarcodeFormat::ITF,
         "12345678"},
        {"EAN-13", "13", nullptr, "590123412345", "", 0, {}, false, 5, "5901234123457", BarcodeFormat::EAN13,
         "5901234123457"},
        {"EAN-8", "13", nullptr, "1234567", "", 0, {}, false, 5, "12345670", BarcodeFormat::EAN8, "12345670"},
        {"UPC-A", "34", nullptr, "01234567890", "", 0, {}, false, 5, "012345678905", BarcodeFormat::UPCA,
         "012345678905"},
        {"UPC-E", "37", nullptr, "0123456", "", 0, {}, false, 5, "01234565", BarcodeFormat::UPCE, "01234565"},
        {"PDF417", "55", nullptr, "PDF417 engine", "--secure=4", 3, {}, false, 6, "PDF417 engine",
         BarcodeFormat::PDF417, "PDF417 engine"},
        {"GS1 DataBar", "29", nullptr, "0101234567890", "", 0, {}, false, 10, "01012345678904", BarcodeFormat::DataBar,
         "01012345678904"},
        {"GS1 DataBar stacked", "79", nullptr, "0101234567890", "", 0, {5, 1, 7}, false, 10, "01012345678904",
         BarcodeFormat::DataBar, "01012345678904"},
        {"GS1 DataBar expanded", "31", nullptr, "[01]98898765432106[3202]012345", "", 0, {}, false, 10,
         "01988987654321063202012345", BarcodeFormat::DataBarExpanded, "01988987654321063202012345"},
        {"Data Matrix", "71", nullptr, "Hello matrix", "", 0, {}, true, 14, "Hello matrix", BarcodeFormat::DataMatrix,
         "Hello matrix"},
        {"QR Code", "58", nullptr, "Hello QR reader", "--secure=2", 0, {}, true, 15, "Hello QR reader",
         BarcodeFormat::QRCode, "Hello QR reader"},
        {"Micro QR Code", "97", nullptr, "12345", "--secure=2", 0, {}, true, 16, "12345", BarcodeFormat::MicroQRCode,
         "12345"},
        {"Aztec", nullptr, "Aztec", "Aztec 42", "", 0, {}, true, 17, "Aztec 42", BarcodeFormat::Aztec, "Aztec 42"},
    };
    return k;
}

const Modules& ModulesOf(size_t i) {
    static std::vector<Modules> cache;
    if (cache.empty())
        for (const Symbology& s : Symbologies()) {
            Modules m = s.zintType ? ZintModules(s.zintType, s.encode, s.extra) : WriterModules(s.writerFormat, s.encode);
            if (s.rowHeight) m.rowHeight.assign(m.rows.size(), s.rowHeight);
            if (!s.rowHeights.empty()) m = WithRowHeights(m, s.rowHeights);
            cache.push_back(m);
        }
    return cache[i];
}

enum Cond { Plain, Reverse, Contrast30, Contrast20, Gradient45, Noise16, Blur17, Blot8, GlareSpot, Tilt, Small13, kConds };
const char* const kCondNames[kConds] = {"plain",       "reverse video", "contrast 30", "contrast 20",
                                        "gradient",    "noise 16",      "blur 1.7",    "blot 8%",
                                        "glare",       "tilt",          "modules 1.3"};

struct Sample {
    Cond cond;
    size_t symbology;
    int width, height;
    unsigned seed;
};

// Draws one sample: the symbol at a random place (wholly inside the image) and angle,
// then the condition applied over it, and a sensor's own noise on everything.
Image Make(const Sample& s) {
    const Symbology& sym = Symbologies()[s.symbology];
    const Modules& m = ModulesOf(s.symbology);
    std::mt19937 rng(s.seed);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    double scale = s.cond == Small13 ? 1.3 : sym.matrix ? 5.0 : 3.0;
    if (s.width < 1280 && sym.matrix && s.cond != Small13) scale = 4.0;
    double angle = 90.0 * static_cast<int>(uni(0, 4)) + uni(-6, 6);
    double tilt = s.cond == Tilt ? (uni(0, 1) < 0.5 ? -1 : 1) * uni(30, 40) : 0;
    int rowsTall = 0;
    for (int h : m.rowHeight) rowsTall += h;
    constexpr int kQuiet = 6;
    double w = (m.width + 2 * kQuiet) * scale, h = (rowsTall + 2 * kQuiet) * scale;
    if (tilt != 0) h *= 1.25;
    double a = angle * M_PI / 180;
    double bw = std::fabs(w * std::cos(a)) + std::fabs(h * std::sin(a));
    double bh = std::fabs(w * std::sin(a)) + std::fabs(h * std::cos(a));
    if (bw > s.width || bh > s.height) {
        // A long symbol upright on the small sensor does not fit: it lies across.
        angle += 90;
        a = angle * M_PI / 180;
        std::swap(bw, bh);
    }
    double cx = s.width / 2.0 + uni(-1, 1) * std::max(0.0, (s.width - bw) / 2 - 2);
    double cy = s.height / 2.0 + uni(-1, 1) * std::max(0.0, (s.height - bh) / 2 - 2);

    uint8_t dark = 40, light = 210, ground = 210;
    switch (s.cond) {
    case Reverse: dark = 210; light = ground = 40; break;
    case Contrast30: dark = 120; light = ground = 150; break;
    case Contrast20: dark = 120; light = ground = 140; break;
    default: break;
    }
    Image img(s.width, s.height, ground);
    Draw(img, m, scale, cx, cy, angle, kQuiet, dark, light, tilt);

    // The symbol's own extent (no quiet zone), for the conditions laid over it.
    double sw = m.width * scale, sh = rowsTall * scale;
    double ex = std::fabs(sw * std::cos(a)) + std::fabs(sh * std::sin(a));
    double ey = std::fabs(sw * std::sin(a)) + std::fabs(sh * std::cos(a));
    auto inner = [&](double f) { return std::pair{cx + uni(-f, f) * ex / 2, cy + uni(-f, f) * ey / 2}; };
    switch (s.cond) {
    case Gradient45:
        if (uni(0, 1) < 0.5) Gradient(img, cx - ex / 2, cx + ex / 2, 0.45, 1.25);
        else Gradient(img, cx - ex / 2, cx + ex / 2, 1.25, 0.45);
        break;
    case Noise16: AddNoise(img, 16, s.seed); break;
    case Blur17: Blur(img, 1.7); break;
    case Blot8: {
        auto [bx, by] = inner(0.5);
        Blot(img, bx, by, std::sqrt(0.08 * sw * sh / M_PI), dark);
        break;
    }
    case GlareSpot: {
        auto [gx, gy] = inner(0.5);
        Glare(img, gx, gy, 0.15 * std::max(sw, sh), 200);
        break;
    }
    default: break;
    }
    AddNoise(img, 2, s.seed + 1);
    return img;
}

// An image with no symbol: stripes and blocks of random sizes (print, edges, texture),
// on a light or a dark ground, some under sensor noise of 16 grey levels.
Image MakeClutter(int i) {
    bool large = i % 2 == 0;
    int w = large ? 1280 : 752, h = large ? 960 : 480;
    bool dark = i % 3 == 0;
    Image img(w, h, dark ? 40 : 210);
    std::mt19937 rng(500 + i);
    auto uni = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    for (int k = 0; k < 120; ++k) {
        int x0 = uni(0, w - 60), y0 = uni(0, h - 60), bw = uni(8, 200), bh = uni(8, 120);
        bool stripes = k % 2 == 0;
        uint8_t ink = static_cast<uint8_t>(dark ? uni(150, 230) : uni(20, 120));
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x)
                if (!stripes || (x / (2 + k % 5)) % 2 == 0) img.pixels[static_cast<size_t>(y) * w + x] = ink;
    }
    AddNoise(img, i % 4 < 2 ? 16 : 2, 900 + i);
    return img;
}

std::string Normal(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c != '(' && c != ')' && c != '\x1d') out += c;
    return out;
}

ZXing::BarcodeFormats AllFormats() {
    ZXing::BarcodeFormats f;
    for (const Symbology& s : Symbologies()) f |= s.format;
    return f;
}

// True when the call reads sym, or (sym null) anything at all.
bool DirectRead(const Image& img, const Symbology* sym) {
    ZXing::DecodeHints hints;
    hints.setFormats(AllFormats());
    hints.setTryDownscale(false);
    hints.setMaxNumberOfSymbols(1);
    auto results = ZXing::ReadBarcodes(
        ZXing::ImageView(img.pixels.data(), img.width, img.height, ZXing::ImageFormat::Lum), hints);
    for (const auto& r : results) {
        if (!sym || (r.format() == sym->format && Normal(r.text()) == sym->text)) return true;
    }
    return false;
}

// 1 read, 0 not read, -1 the library killed the process.
int DirectReadInChild(const Image& img, const Symbology* sym) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(DirectRead(img, sym) ? 1 : 0);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetUpEngine() {
    ResetApplication(1);
    zqInterface.Reset(nullptr, nullptr);
    InitDecoderInterface(&zqInterface);
    zqInterface.SetSymbologyField(0, ZQ_BIT_ALL);
    zqInterface.SetConfigurationIndex(0);
}

bool EngineRead(Image& img, const Symbology* sym, bool reverse) {
    Captured().clear();
    gReadCycleInfo.bGoodRead = 0;
    gZQReport.clear();
    glastDecodeTime = 0;
    gOnPostDecode = [] { gReadCycleInfo.bGoodRead = 1; };
    zqInterface.ProcessStart(nullptr);
    zqInterface.DecodeImage(img.pixels.data(), img.width, 0, 0, img.width, img.height);
    zqInterface.ProcessEnd();
    if (!sym) return !Captured().empty();
    for (const Seen& s : Captured())
        if (s.rec.symbology == sym->number && s.data == sym->data)
            return !reverse || gZQReport.find("reverseVideo=\"1\"") != std::string::npos;
    return false;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kClutterImages = 12;

struct Tally {
    int images = 0, engine = 0, direct = 0, directAborted = 0;
    std::vector<double> engineMs, directMs;
    std::vector<std::string> missed;
};

void BM_HardImages(benchmark::State& state) {
    std::vector<Sample> samples;
    unsigned seed = 1000;
    for (int c = 0; c < kConds; ++c)
        for (size_t k = 0; k < Symbologies().size(); ++k) {
            bool large = (c + k) % 2 == 0;
            samples.push_back({static_cast<Cond>(c), k, large ? 1280 : 752, large ? 960 : 480, seed++});
        }
    SetUpEngine();
    Tally per[kConds], all;
    for (auto _ : state) {
        for (const Sample& s : samples) {
            const Symbology& sym = Symbologies()[s.symbology];
            Image img = Make(s);
            int direct = DirectReadInChild(img, &sym);
            auto t0 = std::chrono::steady_clock::now();
            bool engine = EngineRead(img, &sym, s.cond == Reverse);
            auto t1 = std::chrono::steady_clock::now();
            if (direct >= 0) DirectRead(img, &sym);
            auto t2 = std::chrono::steady_clock::now();
            for (Tally* t : {&per[s.cond], &all}) {
                ++t->images;
                t->engine += engine;
                t->direct += direct == 1;
                t->directAborted += direct < 0;
                if (direct >= 0) {
                    t->engineMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    t->directMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
                }
                if (!engine && t != &all)
                    t->missed.push_back(std::string(sym.name) + (s.width < 1280 ? " (752)" : " (1280)"));
            }
        }
    }
    std::printf("\n%-14s %6s %8s %8s %8s %10s %10s %7s\n", "condition", "images", "engine", "direct", "aborted",
                "engine ms", "direct ms", "ratio");
    auto row = [](const char* name, const Tally& t) {
        double em = Median(t.engineMs), dm = Median(t.directMs);
        std::printf("%-14s %6d %7.1f%% %7.1f%% %8d %10.1f %10.1f %7.2f\n", name, t.images,
                    100.0 * t.engine / t.images, 100.0 * t.direct / t.images, t.directAborted, em, dm,
                    dm > 0 ? em / dm : 0);
    };
    for (int c = 0; c < kConds; ++c) row(kCondNames[c], per[c]);
    row("all", all);
    std::printf("engine reads %d, direct reads %d (%.2fx)\n", all.engine, all.direct,
                all.direct ? static_cast<double>(all.engine) / all.direct : 0);
    for (int c = 0; c < kConds; ++c)
        for (const std::string& m : per[c].missed) std::printf("  engine missed: %s, %s\n", kCondNames[c], m.c_str());
    // Frames without a symbol: what a no-read costs, and that nothing is read.
    std::vector<double> clutterEngine, clutterDirect;
    int engineFalse = 0, directFalse = 0;
    for (int i = 0; i < kClutterImages; ++i) {
        Image img = MakeClutter(i);
        int direct = DirectReadInChild(img, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        engineFalse += EngineRead(img, nullptr, false);
        auto t1 = std::chrono::steady_clock::now();
        if (direct >= 0) DirectRead(img, nullptr);
        auto t2 = std::chrono::steady_clock::now();
        directFalse += direct == 1;
        if (direct >= 0) {
            clutterEngine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            clutterDirect.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    double ce = Median(clutterEngine), cd = Median(clutterDirect);
    std::printf("no symbol: %d images, engine read %d, direct read %d, median ms engine %.1f direct %.1f (%.2fx)\n",
                kClutterImages, engineFalse, directFalse, ce, cd, cd > 0 ? ce / cd : 0);
    state.counters["images"] = all.images;
    state.counters["engine_read_rate"] = static_cast<double>(all.engine) / all.images;
    state.counters["direct_read_rate"] = static_cast<double>(all.direct) / all.images;
    state.counters["median_time_ratio"] = Median(all.directMs) > 0 ? Median(all.engineMs) / Median(all.directMs) : 0;
}
BENCHMARK(BM_HardImages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
