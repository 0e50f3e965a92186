// RNNoise: the whole-file real-time factor with 64-frame chunks, microseconds per 10 ms
// streaming frame, the signal-processing and network shares of both, and heap allocations per
// streamed frame (there should be none). One CPU thread, generated weights of the real shapes
// (the cost does not depend on the values).
//
//   bench_audio_rnnoise_bench [seconds of audio, default 60]
//
// bench/models/enhancement/rnnoise_torch.py times the torch network on the same number of frames
// for comparison (run by hand with /usr/bin/python3).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "engine/models/enhancement/rnnoise/rnnoise_dsp.h"
#include "engine/models/enhancement/rnnoise/rnnoise_model.h"
#include "tests/support/model_writers/rnnoise_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto frames = static_cast<std::size_t>(audio_seconds * 100.0);
    const std::filesystem::path path = bench_support::scratch_path("rnnoise_bench") / "rnnoise.safetensors";
    model_writers::write_rnnoise_model(path, 7);
    const RnnoiseModel model = RnnoiseModel::load_from_safetensors(path);
    const std::vector<float> input = model_writers::SeededValues(3).uniform(static_cast<std::int64_t>(frames * 480), 0.3f);

    // Whole file: warm once (builds the 64-frame graph), then time.
    model.process_mono_48k(std::vector<float>(input.begin(), input.begin() + 64 * 480));
    auto start = Clock::now();
    const RnnoiseWaveformOutput whole = model.process_mono_48k(input);
    const double whole_seconds = seconds_since(start);

    // Its shares: the host signal path alone (unit gains), and the network alone on the same features.
    RnnoiseAudioDspState dsp;
    std::vector<float> features(frames * 65);
    std::vector<float> output(480);
    const std::vector<float> unit_gains(32, 1.0f);
    RnnoiseAnalyzedAudioFrame record;
    start = Clock::now();
    for (std::size_t f = 0; f < frames; ++f) {
        analyze_rnnoise_audio_frame(dsp, input.data() + f * 480, record);
        std::copy(record.features.begin(), record.features.end(), features.begin() + f * 65);
        synthesize_rnnoise_audio_frame(dsp, record, unit_gains.data(), output.data());
    }
    const double dsp_seconds = seconds_since(start);
    start = Clock::now();
    model.infer_features(features, static_cast<std::int64_t>(frames), 65);
    const double network_seconds = seconds_since(start);

    // Streaming: one frame per call.
    RnnoiseStreamingSession session = model.create_streaming_session();
    session.process_audio_frame(input.data(), output.data(), 480);
    session.reset();
    const std::size_t allocations_before = bench_support::heap_allocations();
    start = Clock::now();
    for (std::size_t f = 0; f < frames; ++f) session.process_audio_frame(input.data() + f * 480, output.data(), 480);
    const double stream_seconds = seconds_since(start);
    const std::size_t stream_allocations = bench_support::heap_allocations() - allocations_before;
    session.reset();
    start = Clock::now();
    for (std::size_t f = 0; f < frames; ++f) session.process_frame(features.data() + f * 65, 65);
    const double stream_network_seconds = seconds_since(start);

    const double per_frame_us = 1e6 / static_cast<double>(frames);
    std::printf("RNNoise, %.0f s of 48 kHz audio (%zu frames), 1 thread, %zu output samples\n", audio_seconds, frames,
                whole.samples.size());
    std::printf("whole file (64-frame chunks): RTF %.4f, %.1f us/frame\n", whole_seconds / audio_seconds,
                whole_seconds * per_frame_us);
    std::printf("  host DSP: %.1f us/frame (%.0f%%), network: %.1f us/frame (%.0f%%)\n", dsp_seconds * per_frame_us,
                100.0 * dsp_seconds / whole_seconds, network_seconds * per_frame_us,
                100.0 * network_seconds / whole_seconds);
    std::printf("streaming: %.1f us/frame (RTF %.4f), network alone %.1f us/frame, allocations/frame %.3f\n",
                stream_seconds * per_frame_us, stream_seconds / audio_seconds, stream_network_seconds * per_frame_us,
                static_cast<double>(stream_allocations) / static_cast<double>(frames));
    std::filesystem::remove_all(path.parent_path());
    return 0;
}
