// image_crc32 against zlib's crc32 over the same 64 MiB buffer. Build Release to measure.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/image_format.h"

namespace {

constexpr size_t BUFFER_SIZE = size_t{64} << 20;

const std::vector<uint8_t>& buffer()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(BUFFER_SIZE);
        // A fixed seed gives the same buffer in every run; each 64-bit word fills eight bytes, low
        // byte first, and the size is a multiple of 8.
        std::mt19937_64 rng(0x6B7261);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = rng();
            for (size_t k = 0; k < 8; ++k)
                bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
        return bytes;
    }();
    return data;
}

void BM_image_crc32(benchmark::State& state)
{
    const std::vector<uint8_t>& data = buffer();
    for (auto _ : state) {
        // Starting from 0xFFFFFFFF, image_crc32 returns the register without the final inversion,
        // which main checks against zlib.
        uint32_t crc = image_crc32(data.data(), data.size(), 0xFFFFFFFF);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_zlib_crc32(benchmark::State& state)
{
    const std::vector<uint8_t>& data = buffer();
    for (auto _ : state) {
        uLong crc = crc32_z(0, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Used as the "min" statistic; the vector always holds the nine repetitions.
double fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

// The machine may be shared: the fastest of several repetitions is the least disturbed one.
BENCHMARK(BM_image_crc32)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ComputeStatistics("min", fastest)
    ->DisplayAggregatesOnly(true);
// Each repetition runs at least 0.5 s of iterations; only aggregates are shown on the console.
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ComputeStatistics("min", fastest)
    ->DisplayAggregatesOnly(true);

// Keeps each benchmark's fastest CPU time per iteration so the two can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Errored runs, per-repetition runs and aggregates other than "min" are skipped.
            if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "min")
                continue;
            const std::string name = run.benchmark_name();
            // A prefix test, because the aggregate's name carries suffixes after the function
            // name.
            if (name.rfind("BM_image_crc32", 0) == 0)
                ours = run.GetAdjustedCPUTime();
            else if (name.rfind("BM_zlib_crc32", 0) == 0)
                zlib = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // They stay 0 until a "min" aggregate arrives, and main prints the ratio only when both are
    // set.
    double ours = 0;
    double zlib = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<uint8_t>& data = buffer();
    const uint32_t ours = image_crc32(data.data(), data.size(), 0xFFFFFFFF);
    const uint32_t theirs = static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
    // zlib applies the final inversion and image_crc32 does not, so the two must be bitwise
    // complements over the same bytes.
    if (ours != static_cast<uint32_t>(~theirs)) {
        std::fprintf(stderr, "image_crc32 0x%08X is not the complement of zlib's 0x%08X\n", ours, theirs);
        std::abort();
    }
    std::printf("64 MiB: image_crc32 0x%08X, zlib crc32 0x%08X (complement: equal)\n", ours, theirs);

    // Initialize consumes the benchmark flags; any argument it leaves is unrecognized and ends the
    // program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ours > 0 && reporter.zlib > 0) {
        // Since both hash the same bytes, the time ratio zlib/ours equals the throughput ratio
        // ours/zlib: 20 ms for ours and 10 ms for zlib give 3200 MiB/s, 6400 MiB/s and 0.50.
        const double mib = static_cast<double>(BUFFER_SIZE) / (1 << 20);
        // Times are in the benchmarks' unit, milliseconds.
        std::printf("image_crc32 %.0f MiB/s, zlib %.0f MiB/s, throughput ratio ours/zlib %.2f\n",
                    mib / (reporter.ours / 1000), mib / (reporter.zlib / 1000), reporter.zlib / reporter.ours);
    }
    benchmark::Shutdown();
    return 0;
}
