// Silero VAD: microseconds per 512-sample chunk when streaming (batch 1, one thread) and the
// real-time factor of an offline run over 60 s, with the timing log off. Heap allocations are
// counted over the measured loops and reported per chunk: a streamed chunk should make none
// (speech-start and speech-end events aside).
//
//   bench_models_silero_vad_bench [model dir]
//
// The model dir defaults to the one the tests fetch into the build tree
// (scripts/fetch-silero-vad.sh); without it, generated weights of the same shapes are used,
// which cost the same. bench/models/silero_vad_onnxruntime.mjs times ONNX Runtime on the same
// chunks for comparison.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "engine/audio/mono_conversion.h"
#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::models::silero_vad;
using Clock = std::chrono::steady_clock;

fs::path weights_file(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(QUILLMARSH_SILERO_MODEL_DIR);
    const fs::path real = dir / kSileroWeightsFileName;
    if (fs::exists(real)) return real;
    std::printf("no model in %s (scripts/fetch-silero-vad.sh fetches it); using generated weights\n",
                dir.string().c_str());
    const fs::path generated = fs::temp_directory_path() / "silero_vad_bench" / kSileroWeightsFileName;
    fs::create_directories(generated.parent_path());
    model_writers::TensorFileBuilder builder(7);
    const std::pair<const char*, std::vector<std::int64_t>> tensors[] = {
        {"stft_conv.weight", {258, 1, 256}}, {"conv1.weight", {128, 129, 3}}, {"conv1.bias", {128}},
        {"conv2.weight", {64, 128, 3}}, {"conv2.bias", {64}}, {"conv3.weight", {64, 64, 3}}, {"conv3.bias", {64}},
        {"conv4.weight", {128, 64, 3}}, {"conv4.bias", {128}}, {"lstm_cell.weight_ih", {512, 128}},
        {"lstm_cell.weight_hh", {512, 128}}, {"lstm_cell.bias_ih", {512}}, {"lstm_cell.bias_hh", {512}},
        {"final_conv.weight", {1, 128, 1}}, {"final_conv.bias", {1}}};
    for (const auto& [name, dims] : tensors) builder.add_random(name, dims, 0.1f);
    builder.write(generated);
    return generated;
}

// The committed sentence, repeated to the requested length.
std::vector<float> speech_signal(std::size_t samples) {
    const std::vector<float> sentence = engine::audio::read_wav_f32_as_mono_linear_resampled(
        fs::path(QUILLMARSH_FIXTURES_DIR) / "silero" / "speech_16k.wav", kSileroSampleRate);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = sentence[i % sentence.size()];
    return out;
}

void bench_streaming(SileroRuntime& runtime) {
    constexpr std::int64_t kChunks = 4000;
    const std::vector<float> signal = speech_signal(kChunks * kSileroChunkSamples);
    const SileroVADConfig config;
    engine::runtime::AudioChunk chunk{kSileroSampleRate, 1, 0, std::vector<float>(kSileroChunkSamples)};
    const auto stream = [&](std::int64_t count) {
        runtime.reset(1);
        for (std::int64_t k = 0; k < count; ++k) {
            chunk.start = k * kSileroChunkSamples;
            std::copy_n(signal.data() + chunk.start, kSileroChunkSamples, chunk.samples.data());
            runtime.process_chunk(chunk, config);
        }
    };
    stream(200);  // warm-up: graph built, caches hot
    const std::size_t before = bench_support::heap_allocations();
    const auto start = Clock::now();
    stream(kChunks);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kChunks;
    const double allocs = static_cast<double>(bench_support::heap_allocations() - before) / kChunks;
    std::printf("streaming: %.1f us per 512-sample chunk (batch 1, 1 thread), %.3f heap allocations per chunk\n",
                us, allocs);
}

void bench_offline(SileroRuntime& runtime) {
    constexpr std::int64_t kSeconds = 60;
    const engine::runtime::AudioBuffer audio{kSileroSampleRate, 1, speech_signal(kSeconds * kSileroSampleRate)};
    const SileroVADConfig config;
    runtime.run_offline(audio, config);  // warm-up
    constexpr int kRuns = 3;
    const std::size_t before = bench_support::heap_allocations();
    const auto start = Clock::now();
    std::size_t segments = 0;
    for (int r = 0; r < kRuns; ++r) segments = runtime.run_offline(audio, config).segments.size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / kRuns;
    const double chunks = static_cast<double>(kSeconds * kSileroSampleRate) / kSileroChunkSamples;
    const double allocs = static_cast<double>(bench_support::heap_allocations() - before) / kRuns / chunks;
    std::printf("offline: %.1f ms for %lld s of audio, RTF %.5f, %zu segments, %.3f heap allocations per chunk\n",
                seconds * 1000.0, static_cast<long long>(kSeconds), seconds / static_cast<double>(kSeconds), segments,
                allocs);
}

}  // namespace

int main(int argc, char** argv) {
    engine::core::BackendConfig config;
    config.threads = 1;
    engine::core::ExecutionContext context(config);
    SileroRuntime runtime(load_silero_weights_cached(weights_file(argc, argv)), context,
                          engine::assets::TensorStorageType::native);
    bench_streaming(runtime);
    bench_offline(runtime);
    return 0;
}
