// What the band-limited resampler (--hq) costs against the linear one, in
// the same run: capture's stereo 1024-frame block at 48 kHz through each, to
// the file's 44.1 kHz and the stream's 16 kHz. items_per_second counts input
// frames; the run ends with each band-limited benchmark's CPU time per
// block against its linear twin's.
//   resampler_cost_bench [--benchmark_repetitions=5 ...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/resampler_choice.h"

namespace marrowfen {
namespace {

constexpr double kInputRate = 48000.0;
constexpr uint32_t kFrames = 1024;

// Two detuned tones, loud enough after the gain for the knee to come into
// play.
void runBlocks(benchmark::State& state, bool bandLimited, double outputRate) {
    std::vector<std::vector<float>> in(2, std::vector<float>(kFrames));
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            in[c][i] = static_cast<float>(
                0.25 * std::sin(2.0 * std::numbers::pi * (440.0 + 3.0 * c) * i / kInputRate));
        }
    }
    const float* pointers[2] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, 2, kFrames, kInputRate};
    const auto resampler = makeResampler(ResamplerChoice{.bandLimited = bandLimited}, outputRate);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        const auto out = resampler->process(block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Linear_file(benchmark::State& state) {
    runBlocks(state, false, 44100.0);
}
void BM_BandLimited_file(benchmark::State& state) {
    runBlocks(state, true, 44100.0);
}
void BM_Linear_stream(benchmark::State& state) {
    runBlocks(state, false, 16000.0);
}
void BM_BandLimited_stream(benchmark::State& state) {
    runBlocks(state, true, 16000.0);
}
BENCHMARK(BM_Linear_file);
BENCHMARK(BM_BandLimited_file);
BENCHMARK(BM_Linear_stream);
BENCHMARK(BM_BandLimited_stream);

// Keeps each benchmark's CPU time per block (the median when repeated).
class Collect final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            if (median || !perBlock.contains(run.run_name.function_name)) {
                perBlock[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
    }
    std::map<std::string, double> perBlock;  // CPU time per block, ns
};

}  // namespace
}  // namespace marrowfen

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    marrowfen::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double blockSeconds = marrowfen::kFrames / marrowfen::kInputRate;
    std::printf("\nCPU per 1024-frame block, and as a share of the block's %.1f ms:\n",
                blockSeconds * 1e3);
    for (const char* path : {"file", "stream"}) {
        const double linear = reporter.perBlock[std::string("BM_Linear_") + path];
        const double band = reporter.perBlock[std::string("BM_BandLimited_") + path];
        std::printf("  %-6s linear %8.2f us (%.3f %%)   band-limited %8.2f us (%.3f %%)   x%.1f\n",
                    path, linear / 1e3, linear / 1e9 / blockSeconds * 100, band / 1e3,
                    band / 1e9 / blockSeconds * 100, band / linear);
    }
    benchmark::Shutdown();
}
