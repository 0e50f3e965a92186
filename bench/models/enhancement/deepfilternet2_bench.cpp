// DeepFilterNet2 denoising speed: real-time factor (run time per second of 48 kHz input) of
// whole files, 2 s in one pass and 60 s in 48000-sample segments, at 1 and 8 threads; the
// network alone on the features of a 2 s pass (for the ratio against
// deepfilternet2_torch.py on the same frame count); and the graph build time with its node
// count at the one-pass limit (T = 202) and the segment size (T = 102). Weights: the generated
// checkpoint at the real shapes.
//
//   bench_audio_deepfilternet2_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_signal.h"
#include "tests/support/model_writers/deepfilternet2_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;

const std::filesystem::path& checkpoint_directory() {
    static const std::filesystem::path directory = [] {
        const std::filesystem::path dir =
            bench_support::scratch_path("deepfilternet2_bench");
        model_writers::write_deepfilternet2_model(dir, 2027);
        return dir;
    }();
    return directory;
}

DeepFilterNet2Model load(int threads) {
    engine::core::BackendConfig config;
    config.threads = threads;
    return DeepFilterNet2Model::load_from_directory(checkpoint_directory(), config);
}

void report_rtf(benchmark::State& state, std::int64_t samples) {
    // Wall time per second of audio processed.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(samples) /
                                                   48000.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: samples, threads. The first run (graph build) happens before timing.
void BM_DeepFilterNet2File(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const DeepFilterNet2Model model = load(static_cast<int>(state.range(1)));
    const std::vector<float> x = model_writers::SeededValues(7).uniform(n, 0.3f);
    model.run_mono_48k(x);
    for (auto _ : state) benchmark::DoNotOptimize(model.run_mono_48k(x));
    report_rtf(state, n);
}
BENCHMARK(BM_DeepFilterNet2File)
    ->Args({96000, 1})
    ->Args({96000, 8})
    ->Args({2880000, 1})
    ->Args({2880000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The network alone on the 202 frames of a 2 s pass, one thread.
void BM_DeepFilterNet2Network(benchmark::State& state) {
    const DeepFilterNet2Model model = load(1);
    const DeepFilterNet2Features features = deepfilternet2_features(model_writers::SeededValues(7).uniform(96000, 0.3f));
    const std::int64_t t = features.frames;
    model.run_features(features.feat_erb.data, {1, 1, t, 32}, features.feat_spec.data, {1, 2, t, 96});
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            model.run_features(features.feat_erb.data, {1, 1, t, 32}, features.feat_spec.data, {1, 2, t, 96}));
    }
    state.counters["frames"] = static_cast<double>(t);
}
BENCHMARK(BM_DeepFilterNet2Network)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeepFilterNet2GraphBuild(benchmark::State& state) {
    const DeepFilterNet2Model model = load(1);
    const DeepFilterNet2ModelState& s = *model.state();
    int nodes = 0;
    for (auto _ : state) {
        const DeepFilterNet2ForwardGraph graph(s.weights, s.backend.get(), s.backend_type, state.range(0));
        nodes = graph.node_count();
    }
    state.counters["nodes"] = nodes;
}
BENCHMARK(BM_DeepFilterNet2GraphBuild)->Arg(102)->Arg(202)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
