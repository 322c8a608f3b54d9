// CalculateCRC16 throughput in MB/s against a table-driven reference written here,
// measured in the same run on the same buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/crc16.h"

namespace {

struct RefTable {
    uint16_t t[256];
    // Each entry is the CRC of one byte, built by shifting it out from the top bit; for n = 1
    // seven shifts give 0x8000, and the eighth drops that bit and leaves 0x1021.
    RefTable() {
        for (int n = 0; n < 256; ++n) {
            uint16_t c = static_cast<uint16_t>(n << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            t[n] = c;
        }
    }
};

uint16_t referenceCrc16(const uint8_t* p, size_t n) {
    static const RefTable table;
    uint16_t crc = 0;
    // The cast to 16 bits keeps crc >> 8 within a byte, so the table index stays in 0..255.
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table.t[(crc >> 8) ^ p[i]]);
    return crc;
}

// The fixed seed gives both benchmarks the same bytes for a given size. The vector is shared, so a
// call with another size refills it under references returned earlier.
const std::vector<uint8_t>& buffer(size_t n) {
    static std::vector<uint8_t> data;
    if (data.size() != n) {
        data.resize(n);
        std::mt19937 rng(1);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    return data;
}

void BM_CalculateCRC16(benchmark::State& state) {
    const auto& d = buffer(static_cast<size_t>(state.range(0)));
    // Checked once, outside the timed loop; after a mismatch the loop body does not run and no
    // rate is reported.
    if (CalculateCRC16(d.data(), static_cast<uint32_t>(d.size())) != referenceCrc16(d.data(), d.size()))
        state.SkipWithError("CRC differs from the reference");
    for (auto _ : state) benchmark::DoNotOptimize(CalculateCRC16(d.data(), static_cast<uint32_t>(d.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ReferenceTableCrc16(benchmark::State& state) {
    const auto& d = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(referenceCrc16(d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Both benchmarks take the same two sizes, so their rates compare pair by pair.
BENCHMARK(BM_CalculateCRC16)->Arg(12787)->Arg(1 << 20);
BENCHMARK(BM_ReferenceTableCrc16)->Arg(12787)->Arg(1 << 20);
BENCHMARK_MAIN();
