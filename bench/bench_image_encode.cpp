// The reader's image encoders against the libraries in the same run, on a 1280 x 960 grey
// frame of the default scene as the AR0134 sees it (the board's scene model, sensor
// noise included):
//   JPEG: nimboCompress at quality 75 against libjpeg-turbo's jpeg_write_scanlines at
//         quality 75. Target: at most 2x its time. The two quality scales differ (the
//         firmware's quality 75 quantises about twice as finely, and divides truncating
//         toward zero where libjpeg rounds), so the sizes are compared at the same
//         picture quality: against the libjpeg quality whose decoded picture is as close
//         to the frame (PSNR) as the firmware's. Target: within 10 % of that size. The
//         sizes at quality 75 and with the firmware's own tables are printed as well.
//   PNG:  the firmware's writer (stored deflate blocks) against libpng's
//         png_image_write_to_file of the same frame. Target: at most 1.5x its time.
// Each run prints the ratios (time and size) as counters of the firmware's benchmark.
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <hw/scene.h>

#include "images/nimbo_compress.h"
#include "images/png_writer.h"

namespace {

constexpr int kCols = 1280, kRows = 960, kQuality = 75;

const std::vector<uint8_t>& frame() {
    static std::vector<uint8_t> f = [] {
        std::vector<uint8_t> out(size_t{kCols} * kRows);
        if (hwSceneSet(BENCH_SCENE_FILE) != 0) std::fprintf(stderr, "scene %s missing\n", BENCH_SCENE_FILE);
        hw::SceneShot shot;
        shot.arrayCols = shot.cols = kCols;
        shot.arrayRows = shot.rows = kRows;
        shot.exposureUs = 10000;
        hw::sceneRender(shot, out.data());
        return out;
    }();
    return f;
}

struct Measure {
    double ns = 0;
    size_t bytes = 0;
};
Measure gNimbo, gTurbo, gOurPng, gLibPng;

void BM_JpegNimbo(benchmark::State& state) {
    InitializeNimboCompress();
    const std::vector<uint8_t>& in = frame();
    std::vector<uint8_t> out(in.size() + 1024);
    uint32_t size = 0;
    for (auto _ : state) {
        size = static_cast<uint32_t>(out.size());
        RawToJpegExif(out.data(), &size, nullptr, in.data(), kRows, kCols, kQuality, nullptr);
        benchmark::DoNotOptimize(size);
    }
    gNimbo.bytes = size;
    state.counters["bytes"] = size;
}

// The firmware's luminance table at the quality, in libjpeg's natural order.
void sameTables(jpeg_compress_struct* c) {
    uint8_t scaled[64];
    nimboCompress::QualityScaling(kQuality, nimboCompress::gb_luminance_quant_tbl + 3, scaled);
    unsigned int table[64];
    for (int i = 0; i < 64; ++i) table[i] = scaled[i];
    jpeg_add_quant_table(c, 0, table, 100, TRUE);
}

size_t turboEncode(const std::vector<uint8_t>& in, bool firmwareTables, unsigned char** buffer,
                   unsigned long* length, int quality = kQuality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, buffer, length);
    c.image_width = kCols;
    c.image_height = kRows;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (firmwareTables) sameTables(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(in.data() + size_t{c.next_scanline} * kCols);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return *length;
}

void BM_JpegLibjpegTurbo(benchmark::State& state) {
    const std::vector<uint8_t>& in = frame();
    bool firmwareTables = state.range(0) != 0;
    size_t bytes = 0;
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        unsigned long length = 0;
        bytes = turboEncode(in, firmwareTables, &buffer, &length);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    if (!firmwareTables) gTurbo.bytes = bytes;
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PngWriter(benchmark::State& state) {
    const std::vector<uint8_t>& in = frame();
    size_t bytes = 0;
    for (auto _ : state) {
        tagpng_imagedata png{};
        png_write_wrapper(in.data(), kCols, 0, kRows, &png);
        bytes = png.size;
        benchmark::DoNotOptimize(png.data);
        std::free(png.data);
    }
    gOurPng.bytes = bytes;
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PngLibpng(benchmark::State& state) {
    const std::vector<uint8_t>& in = frame();
    std::string path = "/tmp/bench_png_" + std::to_string(::getpid()) + ".png";
    for (auto _ : state) {
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = kCols;
        png.height = kRows;
        png.format = PNG_FORMAT_GRAY;
        benchmark::DoNotOptimize(png_image_write_to_file(&png, path.c_str(), 0, in.data(), 0, nullptr));
    }
    std::remove(path.c_str());
}

// PSNR of a JPEG stream decoded by libjpeg against the frame.
double psnrOf(const unsigned char* jpeg, unsigned long length) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg, length);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    const std::vector<uint8_t>& in = frame();
    std::vector<uint8_t> row(d.output_width);
    double se = 0;
    while (d.output_scanline < d.output_height) {
        unsigned y = d.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (unsigned x = 0; x < d.output_width; ++x) {
            double e = double(in[size_t{y} * kCols + x]) - row[x];
            se += e * e;
        }
    }
    double n = double(d.output_width) * d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// The firmware's stream and the libjpeg size at the same picture quality.
void printSizes() {
    std::vector<uint8_t> out(frame().size() + 1024);
    uint32_t size = static_cast<uint32_t>(out.size());
    RawToJpegExif(out.data(), &size, nullptr, frame().data(), kRows, kCols, kQuality, nullptr);
    double ours = psnrOf(out.data(), size);
    // The libjpeg size at the firmware's PSNR, interpolated between the two qualities
    // that bracket it.
    double lastPsnr = 0, lastBytes = 0, atPsnr = 0;
    int matched = 0;
    for (int q = 50; q <= 100 && !matched; ++q) {
        unsigned char* buffer = nullptr;
        unsigned long length = 0;
        turboEncode(frame(), false, &buffer, &length, q);
        double p = psnrOf(buffer, length);
        std::free(buffer);
        if (p >= ours) {
            matched = q;
            double f = p > lastPsnr && lastPsnr > 0 ? (ours - lastPsnr) / (p - lastPsnr) : 1;
            atPsnr = lastBytes + f * (double(length) - lastBytes);
        }
        lastPsnr = p;
        lastBytes = double(length);
    }
    unsigned char* buffer = nullptr;
    unsigned long same = 0;
    turboEncode(frame(), true, &buffer, &same);
    std::free(buffer);
    std::printf("JPEG size: %u bytes at %.2f dB; libjpeg reaches that PSNR (between qualities %d and %d) in %.0f "
                "bytes: %.3fx (target 0.90..1.10)\n",
                size, ours, matched - 1, matched, atPsnr, atPsnr > 0 ? double(size) / atPsnr : 0.0);
    std::printf("JPEG size at quality 75: %.3fx libjpeg's (%zu bytes); %.3fx libjpeg with the firmware's tables "
                "(%lu bytes)\n",
                gTurbo.bytes ? double(size) / double(gTurbo.bytes) : 0.0, gTurbo.bytes, same ? double(size) / double(same) : 0.0,
                same);
}

// The time per iteration of each benchmark, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            std::string name = r.benchmark_name();
            double ns = r.GetAdjustedRealTime();
            if (name == "BM_JpegNimbo") gNimbo.ns = ns;
            else if (name == "BM_JpegLibjpegTurbo/0") gTurbo.ns = ns;
            else if (name == "BM_PngWriter") gOurPng.ns = ns;
            else if (name == "BM_PngLibpng") gLibPng.ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_JpegNimbo)->Unit(benchmark::kMillisecond);
// 0: libjpeg's own quality 75 (the comparison); 1: the firmware's tables, for reference.
BENCHMARK(BM_JpegLibjpegTurbo)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLibpng)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (gTurbo.ns > 0 && gNimbo.ns > 0) {
        std::printf("JPEG time: %.2fx libjpeg-turbo (target <= 2)\n", gNimbo.ns / gTurbo.ns);
        printSizes();
    }
    if (gLibPng.ns > 0 && gOurPng.ns > 0)
        std::printf("PNG time: %.2fx libpng (target <= 1.5), %zu bytes\n", gOurPng.ns / gLibPng.ns, gOurPng.bytes);
    return 0;
}
