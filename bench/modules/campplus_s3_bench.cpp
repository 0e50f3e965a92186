// CAM++ speaker encoder and S3 speech tokenizer forward passes on random generated weights.
// CAM++ (the Chatterbox configuration: separate batch norms folded at load, E = 192): 3 s and
// 10 s of 80-bin features (300 and 1000 frames). S3 tokenizer at the CosyVoice3 width (hidden
// 1280, 20 heads of 64, six encoder blocks): 10 s of 16 kHz audio, log-mel front end included.
// Threads 1, 4 and 8; the first call (graph build) against a cached call, and the same for a
// CAM++ input 37 frames shorter right after (a new voice's length); the real-time factor
// of the cached call; the ratio to the torch reference on the same input in the same run
// (skipped with a note without /usr/bin/python3 and torch); the process's peak resident memory.
//
//   bench_modules_campplus_s3_bench [--quick | --campplus]
//   (--quick: 8 threads, two S3 blocks, no torch; --campplus: the CAM++ rows alone, no torch)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/execution_context.h"
#include "engine/core/process_memory.h"
#include "engine/modules/speaker/campplus_encoder_component.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"
#include "tests/support/model_writers/campplus_model_writer.h"
#include "tests/support/model_writers/s3_tokenizer_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHeads = 20;
constexpr std::int64_t kHeadDim = 64;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best of three cached calls: the machine is shared, and the minimum is the least disturbed.
template <typename Call>
double cached_ms(const Call& call) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        call();
        best = std::min(best, ms_since(start));
    }
    return best;
}

void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

double torch_ms(const std::string& arguments) {
    if (!std::filesystem::exists("/usr/bin/python3")) return -1.0;
    const std::string command = "/usr/bin/python3 " + std::string(QUILLMARSH_BENCH_MODULES_DIR) +
                                "/campplus_s3_torch.py " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1.0;
    double ms = -1.0;
    if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1.0;
    pclose(pipe);
    return ms;
}

void print_torch(double engine_ms, double reference_ms) {
    if (reference_ms > 0.0) {
        std::printf("  torch %8.1f ms  ratio %.3f", reference_ms, engine_ms / reference_ms);
    } else {
        std::printf("  (torch reference skipped: no /usr/bin/python3 with torch)");
    }
}

void campplus_row(const std::filesystem::path& weights, const std::filesystem::path& dir, int seconds, int threads,
                  bool with_torch) {
    modules::CampplusEncoderConfig config;
    config.embedding_size = 192;
    config.batch_norm_layout = modules::CampplusBatchNormLayout::separate;
    const core::BackendConfig backend{core::BackendType::cpu, 0, threads, ""};
    const modules::CampplusEncoderComponent encoder =
        modules::CampplusEncoderComponent::load_from_safetensors(weights, backend, config);
    const std::int64_t frames = seconds * 100;
    const std::vector<float> features = model_writers::SeededValues(5).uniform(frames * 80, 3.0f);
    const Clock::time_point start = Clock::now();
    encoder.embed_from_features(features, frames, 80);
    const double cold = ms_since(start);
    const double warm = cached_ms([&] { encoder.embed_from_features(features, frames, 80); });
    std::printf("CAM++  %2d s  threads=%d  first %8.1f ms  cached %8.1f ms  RTF %.4f", seconds, threads, cold, warm,
                warm / (seconds * 1000.0));
    if (with_torch) {
        const std::filesystem::path input = dir / "features.f32";
        write_floats(input, features);
        print_torch(warm, torch_ms("campplus " + weights.string() + " " + input.string() + " " +
                                   std::to_string(frames) + " " + std::to_string(threads)));
    }
    // A recording of another length next, as a new voice brings: its graph is built anew, in the
    // memory the previous graph touched when that is large enough.
    const std::int64_t shorter = frames - 37;
    const std::vector<float> other(features.begin(), features.begin() + shorter * 80);
    const Clock::time_point next = Clock::now();
    encoder.embed_from_features(other, shorter, 80);
    const double next_ms = ms_since(next);
    std::printf("  then %lld frames: first %.1f ms, cached %.1f ms\n", static_cast<long long>(shorter), next_ms,
                cached_ms([&] { encoder.embed_from_features(other, shorter, 80); }));
}

void s3_row(const std::filesystem::path& weights, const std::filesystem::path& dir, int seconds, int threads,
            bool with_torch) {
    const core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, ""});
    const modules::S3TokenizerComponent tokenizer = modules::S3TokenizerComponent::load_from_source(
        assets::open_tensor_source(weights), context, model_writers::tiny_s3_tokenizer_config(kHeads, kHeadDim));
    runtime::AudioBuffer audio;
    audio.sample_rate = 16000;
    audio.channels = 1;
    audio.samples = model_writers::SeededValues(6).uniform(16000LL * seconds, 0.3f);
    const Clock::time_point start = Clock::now();
    const std::size_t codes = tokenizer.tokenize(audio).codes.size();
    const double cold = ms_since(start);
    const double warm = cached_ms([&] { tokenizer.tokenize(audio); });
    std::printf("S3     %2d s  threads=%d  first %8.1f ms  cached %8.1f ms  per audio second %7.1f ms  RTF %.4f"
                "  (%zu codes)",
                seconds, threads, cold, warm, warm / seconds, warm / (seconds * 1000.0), codes);
    if (with_torch) {
        const std::filesystem::path input = dir / "audio.f32";
        write_floats(input, audio.samples);
        print_torch(warm, torch_ms("s3 " + weights.string() + " " + input.string() + " " + std::to_string(kHeads) +
                                   " " + std::to_string(kHeadDim) + " " + std::to_string(threads)));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const bool campplus_only = argc > 1 && std::string(argv[1]) == "--campplus";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_campplus_s3_bench");
    std::filesystem::create_directories(dir);
    const std::filesystem::path campplus = dir / "campplus.safetensors";
    model_writers::write_campplus_weights(campplus, model_writers::CampplusWriterOptions{}, 3);
    const std::int64_t blocks = quick ? 2 : 6;
    std::vector<std::int64_t> numbers;
    for (std::int64_t i = 0; i < blocks; ++i) numbers.push_back(i);
    const std::filesystem::path s3 = dir / "s3_tokenizer.safetensors";
    model_writers::write_s3_tokenizer_weights(s3, model_writers::tiny_s3_tokenizer_config(kHeads, kHeadDim), numbers,
                                              4);
    std::printf("S3 tokenizer: hidden %lld, %lld heads of %lld, %lld encoder blocks\n",
                static_cast<long long>(kHeads * kHeadDim), static_cast<long long>(kHeads),
                static_cast<long long>(kHeadDim), static_cast<long long>(blocks));

    const std::vector<int> threads = quick ? std::vector<int>{8} : std::vector<int>{1, 4, 8};
    for (int t : threads) {
        for (int seconds : {3, 10}) campplus_row(campplus, dir, seconds, t, !quick && !campplus_only);
    }
    if (!campplus_only) {
        for (int t : threads) s3_row(s3, dir, 10, t, !quick);
    }
    const core::ProcessMemoryPeak peak = core::process_memory_peak();
    std::printf("peak resident %.1f MiB\n", static_cast<double>(peak.resident_peak_bytes) / (1024.0 * 1024.0));
    std::filesystem::remove_all(dir);
    return 0;
}
