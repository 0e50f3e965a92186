// The streaming controller sits between the language model and the codec for every frame of a
// streamed synthesis; its own bookkeeping (frame copies, context trimming, output appends) must
// stay negligible next to decoding. The decoder here does no work beyond producing the samples
// a 24 kHz codec at 12.5 frames per second would (1920 per frame). Most of the measured time
// is the allocator's (the decoded pieces and the output, which grows to several MB per stream);
// either way a frame costs microseconds against the 80 ms of audio it stands for.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/runtime/streaming_audio_controller.h"

namespace {

using namespace engine::runtime;

constexpr std::int64_t codebooks = 16;
constexpr std::int64_t samples_per_frame = 1920;
constexpr std::int32_t frames_per_stream = 500;

void BM_StreamFrameByFrame(benchmark::State& state) {
    const StreamingAudioConfig config{static_cast<StreamingAudioChunkPolicy>(state.range(0)), state.range(1),
                                      codebooks, 25, state.range(2)};
    const std::vector<std::int32_t> frame(codebooks, 7);
    std::int64_t published = 0;
    StreamingAudioController<std::int32_t> controller;
    for (auto _ : state) {
        controller.begin(
            config,
            [](const StreamingAudioWindow<std::int32_t>& window) {
                return AudioBuffer{24000, 1, std::vector<float>(window.emit_frames * samples_per_frame, 0.25f)};
            },
            [&](const StreamEvent& event) { published += static_cast<std::int64_t>(event.audio->samples.size()); });
        for (std::int32_t f = 0; f < frames_per_stream; ++f) {
            controller.push(frame);
        }
        benchmark::DoNotOptimize(controller.finish());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames_per_stream);
    benchmark::DoNotOptimize(published);
}
// {policy (0 fixed, 1 grow), chunk frames, lookahead frames}
BENCHMARK(BM_StreamFrameByFrame)->Args({0, 12, 0})->Args({0, 12, 4})->Args({1, 48, 0})->Args({0, 1, 0});

}  // namespace

BENCHMARK_MAIN();
