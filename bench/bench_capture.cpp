// Frame synthesis of the capture path for each sensor size, against the sensor's own
// frame time: the scene is cut, binned where asked, scaled and noised into a frame, then
// copied as the camera interface's DMA would. The target is one frame within half the
// sensor's frame time, so that the model never paces a read cycle. A plain copy of the
// same frame is measured in the same run as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <hw/scene.h>

namespace {

struct Sensor { const char* name; unsigned cols, rows; double frameMs; bool bayer; };
const Sensor kSensors[] = {
    {"MT9V024", 752, 480, 1000.0 / 60, false},
    {"AR0134", 1280, 960, 1000.0 / 54, false},
    {"OV5653", 2592, 1944, 1000.0 / 15, true},
};

// A symbol-sized scene with detail everywhere, so no row is the border fast path.
void loadScene() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    std::vector<uint8_t> rgb(1600 * 1200 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    hwSceneSetImage(rgb.data(), 1600, 1200, 3);
    hwSceneSetNoise(1);
}

void BM_FrameSynthesis(benchmark::State& state) {
    const Sensor& s = kSensors[state.range(0)];
    loadScene();
    hw::SceneShot shot;
    shot.arrayCols = shot.cols = s.cols;
    shot.arrayRows = shot.rows = s.rows;
    shot.bayer = s.bayer;
    shot.exposureUs = 2500;
    shot.gain = 2;
    std::vector<uint8_t> frame(size_t{s.cols} * s.rows), memory(frame.size());
    for (auto _ : state) {
        hw::sceneRender(shot, frame.data());
        std::memcpy(memory.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(memory.data());
    }
    state.SetLabel(s.name);
    state.counters["nominal_frame_ms"] = s.frameMs;
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    state.counters["sensor_fps"] = 1000.0 / s.frameMs;
}
BENCHMARK(BM_FrameSynthesis)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_FrameCopyReference(benchmark::State& state) {
    const Sensor& s = kSensors[state.range(0)];
    std::vector<uint8_t> frame(size_t{s.cols} * s.rows, 7), memory(frame.size());
    for (auto _ : state) {
        std::memcpy(memory.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(memory.data());
    }
    state.SetLabel(s.name);
}
BENCHMARK(BM_FrameCopyReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
