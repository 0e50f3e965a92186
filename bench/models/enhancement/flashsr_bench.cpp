// FlashSR super-resolution speed: real-time factor (run time per second of 16 kHz input) of the
// host and graph realisations, and the process's peak resident size after a whole-signal run of
// 128000 samples. Weights: the generated checkpoint at the real shapes.
//
//   bench_audio_flashsr_bench [--benchmark_filter=...]
//
// For the ratios, run the same network in torch on the same input in the same session:
//   /usr/bin/python3 bench/models/enhancement/flashsr_torch.py build/tools/model_writers/write_tiny_model

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "engine/models/enhancement/flashsr_dsp.h"
#include "engine/models/enhancement/flashsr_graph.h"
#include "engine/models/enhancement/flashsr_model.h"
#include "tests/support/model_writers/flashsr_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;

const std::filesystem::path& checkpoint_directory() {
    static const std::filesystem::path directory = [] {
        const std::filesystem::path dir =
            bench_support::scratch_path("flashsr_bench");
        std::filesystem::create_directories(dir);
        model_writers::write_flashsr_weights(dir / "flashsr.safetensors");
        return dir;
    }();
    return directory;
}

FlashSrModel load(int threads) {
    engine::core::BackendConfig config;
    config.threads = threads;
    return FlashSrModel::load_from_directory(checkpoint_directory(), config);
}

void report_rtf(benchmark::State& state, std::int64_t samples) {
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 16000.0 /
                                                   static_cast<double>(samples),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FlashSrHost(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const FlashSrModel model = load(1);
    const FlashSrDsp dsp(FlashSrDsp::make_weights(*model.weights()));
    const std::vector<float> x = model_writers::SeededValues(7).uniform(n, 0.5f);
    for (auto _ : state) benchmark::DoNotOptimize(dsp.run(x));
    report_rtf(state, n);
}
BENCHMARK(BM_FlashSrHost)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlashSrGraph(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const FlashSrModel model = load(static_cast<int>(state.range(1)));
    FlashSrGraph graph(*model.weights(), n);
    const std::vector<float> x = model_writers::SeededValues(7).uniform(n, 0.5f);
    for (auto _ : state) benchmark::DoNotOptimize(graph.run(x));
    report_rtf(state, n);
}
BENCHMARK(BM_FlashSrGraph)->Args({16000, 1})->Args({16000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole-signal limit through the model (host realisation), then the peak resident size.
void BM_FlashSrWholeSignalPeakRss(benchmark::State& state) {
    ::unsetenv("VOCALITH_FLASHSR_DSP");
    const FlashSrModel model = load(1);
    const std::vector<float> x = model_writers::SeededValues(7).uniform(kFlashSrWholeSamples, 0.5f);
    for (auto _ : state) benchmark::DoNotOptimize(model.super_resolve_mono_16k(x));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    report_rtf(state, kFlashSrWholeSamples);
}
BENCHMARK(BM_FlashSrWholeSignalPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
