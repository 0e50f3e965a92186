// ZipEnhancer denoising speed and memory on the generated checkpoint at the real shapes: graph
// build time with its node count at the window size (T = 321) and the one-pass limit
// (T = 961); the compute of one 2 s window at 1 and 8 threads; the real-time factor (run time
// per second of 16 kHz input) of a 60 s file in 2 s windows at 8 threads; and the resident
// peak of a 6 s one-pass run at 8 threads (run that one alone for a clean figure:
// --benchmark_filter=BM_ZipEnhancerPeakResident).
//
//   bench_audio_zipenhancer_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"
#include "engine/core/process_memory.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/model_writers/zipenhancer_model_writer.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;

const std::filesystem::path& checkpoint_directory() {
    static const std::filesystem::path directory = [] {
        const std::filesystem::path dir =
            bench_support::scratch_path("zipenhancer_bench");
        model_writers::write_zipenhancer_model(dir, 4242);
        return dir;
    }();
    return directory;
}

ZipEnhancerModel load(int threads) {
    engine::core::BackendConfig config;
    config.threads = threads;
    return ZipEnhancerModel::load_from_directory(checkpoint_directory(), config);
}

// Speech-like level: a few tones under noise.
std::vector<float> signal(std::int64_t n) {
    std::vector<float> x = model_writers::SeededValues(7).uniform(n, 0.05f);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto t = static_cast<float>(i) / 16000.0f;
        x[static_cast<std::size_t>(i)] +=
            0.2f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 1330.0f * t);
    }
    return x;
}

void report_rtf(benchmark::State& state, std::int64_t samples) {
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(samples) / 16000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ZipEnhancerGraphBuild(benchmark::State& state) {
    const ZipEnhancerModel model = load(1);
    int nodes = 0;
    for (auto _ : state) {
        const ZipEnhancerForwardGraph graph(*model.state, state.range(0));
        nodes = graph.node_count();
    }
    state.counters["nodes"] = nodes;
}
BENCHMARK(BM_ZipEnhancerGraphBuild)->Arg(321)->Arg(961)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: samples, threads. The first run (graph build) happens before timing.
void BM_ZipEnhancerFile(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const ZipEnhancerModel model = load(static_cast<int>(state.range(1)));
    const std::vector<float> x = signal(n);
    model.denoise_mono_16k(x);
    for (auto _ : state) benchmark::DoNotOptimize(model.denoise_mono_16k(x));
    report_rtf(state, n);
}
BENCHMARK(BM_ZipEnhancerFile)
    ->Args({32000, 1})
    ->Args({32000, 8})
    ->Args({960000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_ZipEnhancerPeakResident(benchmark::State& state) {
    const ZipEnhancerModel model = load(8);
    const std::vector<float> x = signal(96000);
    for (auto _ : state) benchmark::DoNotOptimize(model.denoise_mono_16k(x));
    state.counters["peak_rss_mib"] =
        static_cast<double>(engine::core::process_memory_peak().resident_peak_bytes) / (1024.0 * 1024.0);
    report_rtf(state, 96000);
}
BENCHMARK(BM_ZipEnhancerPeakResident)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
