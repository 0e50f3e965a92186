// MarbleNet VAD at the size of the published 3x2x64 detector (80 mels at 16 kHz; a 128-filter
// prologue, three residual blocks of two 64-filter separable repeats, two 128-filter epilogue
// blocks, two classes), random weights. Prints, with the timing log off:
//   - features and graph compute for 10 s and 60 s of audio, and their real-time factor
//     (the graph is built before timing; aim: RTF <= 0.01);
//   - graph build time for a new frame count (aim: <= 50 ms).
//
//   bench_models_marblenet_vad_bench [threads]        (default 1)
//
// bench/models/marblenet_vad_torch.py runs the same network in PyTorch on features of the same
// shape for the ratio (run by hand).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::models::marblenet_vad;
using Clock = std::chrono::steady_clock;

// Fields are filled by position in the table below, so their order matters. Each entry drives both
// the tensor shapes and the JSON layout that write_bench_model produces, which keeps the two in
// agreement.
struct BenchBlock {
    std::int64_t filters, repeat, kernel, dilation;
    bool residual;
};

// The published 3x2x64 layout; every block separable.
const std::vector<BenchBlock> kBlocks = {
    {128, 1, 11, 1, false}, {64, 2, 13, 1, true}, {64, 2, 15, 1, true},
    {64, 2, 17, 1, true},   {128, 1, 29, 2, false}, {128, 1, 1, 1, false},
};
// The config text in write_bench_model spells this count out again as n_mels, so the two must
// change together.
constexpr std::int64_t kMels = 80;

// Scale and variance are drawn between 0.5 and 1.5, away from zero and never negative, because
// normalising divides by the root of the variance.
void add_batch_norm(model_writers::TensorFileBuilder& builder, const std::string& prefix, std::int64_t channels) {
    builder.add_random_between(prefix + ".weight", {channels}, 0.5f, 1.5f);
    builder.add_random(prefix + ".bias", {channels}, 0.1f);
    builder.add_random(prefix + ".running_mean", {channels}, 0.1f);
    builder.add_random_between(prefix + ".running_var", {channels}, 0.5f, 1.5f);
}

// Walks the block table once, adding tensors and the matching JSON entry side by side, then writes
// weights, config and labels into one directory and returns the weights path. The fixed seed gives
// the same weights on every run.
fs::path write_bench_model() {
    const fs::path dir = fs::temp_directory_path() / "marblenet_vad_bench";
    fs::create_directories(dir);
    model_writers::TensorFileBuilder builder(11);
    std::string jasper = "[";
    std::int64_t channels = kMels;
    for (std::size_t i = 0; i < kBlocks.size(); ++i) {
        const BenchBlock& b = kBlocks[i];
        const std::string prefix = "encoder.encoder." + std::to_string(i);
        for (std::int64_t j = 0; j < b.repeat; ++j) {
            // Only the first repeat sees the preceding block's width: the second block takes 128
            // channels in its first repeat and 64 in its second.
            const std::int64_t in = j == 0 ? channels : b.filters;
            const float scale = 1.0f / std::sqrt(static_cast<float>(in * b.kernel));
            // Names advance by five per repeat: depthwise at 5j, pointwise at 5j + 1, batch norm
            // at 5j + 2. The second repeat therefore uses 5, 6 and 7, and the remaining two
            // indices hold no tensors.
            builder.add_random(prefix + ".mconv." + std::to_string(5 * j) + ".conv.weight", {in, 1, b.kernel}, scale);
            builder.add_random(prefix + ".mconv." + std::to_string(5 * j + 1) + ".conv.weight", {b.filters, in, 1},
                               1.0f / std::sqrt(static_cast<float>(in)));
            add_batch_norm(builder, prefix + ".mconv." + std::to_string(5 * j + 2), b.filters);
        }
        if (b.residual) {
            // The shortcut starts from the block's input, so it needs the preceding width (128 to
            // 64 in the second block), not the width of the last repeat.
            builder.add_random(prefix + ".res.0.0.conv.weight", {b.filters, channels, 1},
                               1.0f / std::sqrt(static_cast<float>(channels)));
            add_batch_norm(builder, prefix + ".res.0.1", b.filters);
        }
        if (i > 0) jasper += ",";
        jasper += "{\"filters\":" + std::to_string(b.filters) + ",\"repeat\":" + std::to_string(b.repeat) +
                  ",\"kernel\":" + std::to_string(b.kernel) + ",\"dilation\":" + std::to_string(b.dilation) +
                  ",\"residual\":" + (b.residual ? "true" : "false") + ",\"separable\":true}";
        // Must come after the residual tensors, which still need the old width. After the last
        // block it is 128, the decoder's input width.
        channels = b.filters;
    }
    jasper += "]";
    builder.add_random("decoder.layer0.weight", {2, channels}, 0.1f);
    builder.add_random("decoder.layer0.bias", {2}, 0.1f);
    // 400 samples are the config's 0.025 s at 16 kHz. Dividing by 399 makes the Hann window
    // symmetric, with zero at both ends.
    std::vector<float> window(400);
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.5f - 0.5f * std::cos(6.283185307179586f * i / 399.0f);
    builder.add("preprocessor.featurizer.window", {400}, window);
    // 257 is the number of bins of a 512-point real transform, 512 / 2 + 1, so it follows n_fft in
    // the config.
    builder.add_random_between("preprocessor.featurizer.fb", {1, kMels, 257}, 0.0f, 0.01f);
    builder.write(dir / "marblenet_vad.safetensors");
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // model is loaded.
    std::ofstream(dir / "marblenet_vad_config.json")
        << "{\"sample_rate\":16000,\"n_mels\":80,\"n_fft\":512,\"window_stride\":0.01,\"window_size\":0.025,"
           "\"pad_to\":0,\"num_classes\":2,\"normalize\":\"None\",\"window\":\"hann\",\"labels_file\":\"labels.txt\","
           "\"jasper\":"
        << jasper << "}";
    std::ofstream(dir / "labels.txt") << "background\nspeech\n";
    return dir / "marblenet_vad.safetensors";
}

// A tone of about 178 Hz that switches between full and 5% amplitude every 8000 samples (half a
// second), plus noise. The generator is reseeded on each call, so equal lengths give equal
// signals.
std::vector<float> signal(std::int64_t samples) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (std::int64_t n = 0; n < samples; ++n) {
        out[n] = 0.3f * std::sin(0.07f * static_cast<float>(n)) * ((n / 8000) % 2 == 0 ? 1.0f : 0.05f) + noise(random);
    }
    return out;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Extracts the features once to learn the frame count, builds the graph for that count, runs it
// once untimed, then averages five timed runs. The build is timed by itself and stays out of the
// real-time factor.
void bench_duration(MarbleNetRuntime& runtime, int seconds) {
    const engine::runtime::AudioBuffer audio{16000, 1, signal(16000LL * seconds)};
    const std::vector<float> warm = runtime.extract_audio_features(audio);
    const std::int64_t frames = static_cast<std::int64_t>(warm.size()) / kMels;
    const auto build_start = Clock::now();
    runtime.ensure_graph(frames);
    const double build_ms = ms_since(build_start);
    runtime.infer_features(warm, frames);  // warm-up

    constexpr int kRuns = 5;
    double features_ms = 0.0, compute_ms = 0.0;
    for (int r = 0; r < kRuns; ++r) {
        auto start = Clock::now();
        const std::vector<float> features = runtime.extract_audio_features(audio);
        features_ms += ms_since(start);
        start = Clock::now();
        // The frame count from the first extraction still holds, since every run extracts from the
        // same audio.
        runtime.infer_features(features, frames);
        compute_ms += ms_since(start);
    }
    features_ms /= kRuns;
    compute_ms /= kRuns;
    // Both times are in milliseconds, hence the factor of 1000: 50 ms in total for 10 s of audio
    // gives 50 / 10000 = 0.005.
    std::printf("%2d s (%lld frames): features %.2f ms, graph compute %.2f ms, RTF %.5f (graph build %.1f ms)\n",
                seconds, static_cast<long long>(frames), features_ms, compute_ms,
                (features_ms + compute_ms) / (1000.0 * seconds), build_ms);
}

void bench_graph_builds(MarbleNetRuntime& runtime) {
    constexpr int kBuilds = 10;
    double total_ms = 0.0;
    for (int i = 0; i < kBuilds; ++i) {
        const auto start = Clock::now();
        // The counts run 300, 317, up to 453. A repeated one could find its graph already built
        // and pull the mean down.
        runtime.ensure_graph(300 + 17 * i);  // a new frame count every time
        total_ms += ms_since(start);
    }
    std::printf("graph build per new frame count: %.2f ms (mean of %d)\n", total_ms / kBuilds, kBuilds);
}

}  // namespace

// The thread count has to be set before the context is made from the config. The context is
// declared ahead of the runtime, so it is destroyed after it.
int main(int argc, char** argv) {
    engine::core::BackendConfig config;
    config.threads = argc > 1 ? std::atoi(argv[1]) : 1;
    engine::core::ExecutionContext context(config);
    MarbleNetRuntime runtime(load_marblenet_weights_cached(write_bench_model()), context,
                             engine::assets::TensorStorageType::native);
    std::printf("MarbleNet VAD 3x2x64, %d thread(s)\n", config.threads);
    bench_duration(runtime, 10);
    bench_duration(runtime, 60);
    bench_graph_builds(runtime);
    return 0;
}
