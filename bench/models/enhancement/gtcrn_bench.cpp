// GTCRN denoising speed on the generated checkpoint at the real shapes: microseconds per 16 ms
// streaming frame, frames per second and times real time, at one thread and with four asked for
// (frames compute on one either way), with the heap allocations a frame makes (none once the
// caches are sized); the share of a frame spent on its 15 uploads and 15 downloads; and the
// real-time factor of whole-file denoising of 60 s.
//
//   bench_audio_gtcrn_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>

#include "bench/support/allocation_counter.h"
#include "engine/models/enhancement/gtcrn_frame_graph.h"
#include "engine/models/enhancement/gtcrn_model.h"
#include "engine/core/tensor_transfer.h"
#include "tests/support/model_writers/gtcrn_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;

const std::filesystem::path& checkpoint() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path dir =
            bench_support::scratch_path("gtcrn_bench");
        std::filesystem::create_directories(dir);
        model_writers::write_gtcrn_weights(dir / "gtcrn.safetensors");
        return dir / "gtcrn.safetensors";
    }();
    return path;
}

GTCRNModel load(int threads) {
    engine::core::BackendConfig config;
    config.threads = threads;
    return GTCRNModel::load_from_safetensors(checkpoint(), config);
}

std::vector<float> frame() {
    return model_writers::SeededValues(3).uniform(static_cast<std::int64_t>(kGTCRNFrameFloats), 1.0f);
}

void BM_GTCRNStreamingFrame(benchmark::State& state) {
    const GTCRNModel model = load(static_cast<int>(state.range(0)));
    auto session = model.create_streaming_session();
    const std::vector<float> in = frame();
    std::vector<float> out(kGTCRNFrameFloats);
    session->process_stft_frame(in.data(), out.data());
    const std::int64_t before = bench_support::heap_allocations();
    for (auto _ : state) {
        session->process_stft_frame(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(bench_support::heap_allocations() - before) / static_cast<double>(state.iterations());
    state.counters["nodes"] = ggml_graph_n_nodes(session->state->frame_graph->graph);
    // A frame is one 16 ms hop of audio.
    const auto frames = static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter(frames * 0.016, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GTCRNStreamingFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The frame's transfers alone: the frame and 14 caches up, the output and 14 caches down.
void BM_GTCRNFrameTransfers(benchmark::State& state) {
    const GTCRNModel model = load(1);
    auto session = model.create_streaming_session();
    GTCRNStreamingSession::State& s = *session->state;
    GTCRNFrameGraph& graph = *s.frame_graph;
    const std::vector<float> in = frame();
    for (auto _ : state) {
        engine::core::write_tensor_f32(graph.input, in);
        for (std::size_t i = 0; i < 6; ++i) {
            engine::core::write_tensor_f32(graph.conv_cache_in[i], s.conv_caches[i]);
            engine::core::write_tensor_f32(graph.tra_cache_in[i], s.tra_caches[i]);
        }
        for (std::size_t i = 0; i < 2; ++i) engine::core::write_tensor_f32(graph.inter_cache_in[i], s.inter_caches[i]);
        engine::core::read_tensor_f32_into(graph.output.tensor, graph.output_host);
        for (std::size_t i = 0; i < 6; ++i) {
            engine::core::read_tensor_f32_into(graph.conv_cache_out[i].tensor, s.conv_caches[i]);
            engine::core::read_tensor_f32_into(graph.tra_cache_out[i].tensor, s.tra_caches[i]);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            engine::core::read_tensor_f32_into(graph.inter_cache_out[i].tensor, s.inter_caches[i]);
        }
    }
}
BENCHMARK(BM_GTCRNFrameTransfers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GTCRNDenoise60s(benchmark::State& state) {
    const GTCRNModel model = load(1);
    constexpr std::int64_t kSamples = 60 * 16000;
    const std::vector<float> x = model_writers::SeededValues(7).uniform(kSamples, 0.3f);
    for (auto _ : state) benchmark::DoNotOptimize(model.denoise_mono_16k(x));
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 60.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GTCRNDenoise60s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
