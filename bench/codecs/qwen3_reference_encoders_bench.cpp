// Qwen3-TTS reference encoders: milliseconds per second of reference audio for the speech-tokenizer
// encoder (codes) and the speaker encoder (embedding), for 3 s and 10 s clips at 1, 4 and 8
// threads, with the graph built by the call ("build") and reused ("cached"); the share of the host
// residual quantiser in a cached encode; and the ratio to the torch references on the same input in
// the same run (skipped with a note without /usr/bin/python3 and torch).
//
//   bench_codecs_qwen3_reference_encoders_bench [--quick]   (--quick: 3 s, 1 thread)
//
// Both encoders have their real, fixed sizes with random weights generated from a seed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeed = 7;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fixture generator's audio formula.
runtime::AudioBuffer clip(double seconds) {
    runtime::AudioBuffer audio{24000, 1, {}};
    const auto samples = static_cast<std::int64_t>(seconds * 24000);
    for (std::int64_t i = 0; i < samples; ++i) {
        const auto x = static_cast<double>(i);
        audio.samples.push_back(
            static_cast<float>(0.4 * std::sin(0.0576 * x) + 0.2 * std::sin(0.31 * x + 0.5 * std::sin(0.002 * x))));
    }
    return audio;
}

template <typename Run>
double best_of(int repeats, Run run) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const Clock::time_point start = Clock::now();
        run();
        best = std::min(best, ms_since(start));
    }
    return best;
}

// The quantiser alone over the frames of a clip, as encode runs it.
double quantiser_ms(const codecs::Qwen3SpeechTokenizerEncoderWeights& weights, std::int64_t frames) {
    std::vector<float> x(256, 0.1f);
    std::vector<float> distances;
    return best_of(3, [&] {
        for (std::int64_t t = 0; t < frames; ++t) {
            weights.semantic_codebooks[0].nearest(x.data(), distances);
            for (int k = 0; k < 15; ++k) {
                const std::int32_t i =
                    weights.acoustic_codebooks[static_cast<std::size_t>(k)].nearest(x.data(), distances);
                weights.acoustic_codebooks[static_cast<std::size_t>(k)].subtract(x.data(), i);
            }
        }
    });
}

// Best speech and speaker milliseconds of the torch references, or negative without torch.
std::pair<double, double> torch_ms(const std::filesystem::path& weights, const std::filesystem::path& model,
                                   std::size_t samples, int threads) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return {-1.0, -1.0};
    }
    const std::string command = "/usr/bin/python3 " + std::string(QUILLMARSH_BENCH_CODECS_DIR) +
                                "/qwen3_reference_encoders_torch.py " + weights.string() + " " + model.string() + " " +
                                std::to_string(samples) + " " + std::to_string(threads) + " 2 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1.0, -1.0};
    }
    double speech = -1.0;
    double speaker = -1.0;
    if (std::fscanf(pipe, "%lf %lf", &speech, &speaker) != 2) {
        speech = speaker = -1.0;
    }
    return pclose(pipe) == 0 ? std::make_pair(speech, speaker) : std::make_pair(-1.0, -1.0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "qwen3_reference_encoders_bench";
    const std::filesystem::path weights = model_writers::cached_qwen3_speech_encoder_weights(root, kSeed);
    const std::filesystem::path model = root / "base_model";
    model_writers::Qwen3TTSTinyModel tiny;
    tiny.tts_model_type = "base";
    tiny.speaker_enc_dim = 1024;
    tiny.speaker_encoder_weights = true;
    model_writers::write_qwen3_tts_model(model, tiny);
    const std::shared_ptr<const models::qwen3_tts::Qwen3TTSAssets> assets =
        models::qwen3_tts::load_qwen3_tts_assets(model);
    const std::shared_ptr<const assets::TensorSource> source = assets::open_tensor_source(weights);

    const std::vector<double> lengths = quick ? std::vector<double>{3.0} : std::vector<double>{3.0, 10.0};
    const std::vector<int> thread_counts = quick ? std::vector<int>{1} : std::vector<int>{1, 4, 8};
    std::printf("%-8s %-3s %-26s %-26s %-10s %s\n", "clip", "thr", "speech ms/s build cached",
                "speaker ms/s build cached", "rvq share", "torch ratio speech speaker");
    for (const double seconds : lengths) {
        const runtime::AudioBuffer audio = clip(seconds);
        for (const int threads : thread_counts) {
            core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, ""});
            const codecs::Qwen3SpeechTokenizerEncoderRuntime speech(source, context, std::uint64_t{64} << 20,
                                                                    assets::TensorStorageType::f32,
                                                                    assets::TensorStorageType::f32, false);
            const models::qwen3_tts::Qwen3TTSEcapaTdnnEncoderRuntime speaker(assets, context, std::uint64_t{32} << 20,
                                                                             assets::TensorStorageType::f32);
            Clock::time_point start = Clock::now();
            const codecs::Qwen3SpeechCodes codes = speech.encode(audio);
            const double speech_build = ms_since(start);
            const double speech_cached = best_of(3, [&] { speech.encode(audio); });
            start = Clock::now();
            speaker.encode(audio);
            const double speaker_build = ms_since(start);
            const double speaker_cached = best_of(3, [&] { speaker.encode(audio); });
            const double rvq = quantiser_ms(speech.weights(), codes.frames);

            std::printf("%5.0f s  %-3d %9.1f %9.1f       %9.1f %9.1f        %5.1f %%   ", seconds, threads,
                        speech_build / seconds, speech_cached / seconds, speaker_build / seconds,
                        speaker_cached / seconds, 100.0 * rvq / speech_cached);
            const auto [torch_speech, torch_speaker] = torch_ms(weights, model, audio.samples.size(), threads);
            if (torch_speech > 0.0) {
                // The speaker ratio compares the network alone: the torch side has no mel front
                // end.
                const models::qwen3_tts::Qwen3SpeakerFeatures features = speaker.extract_features(audio);
                std::printf("%.3f %.3f\n", speech_cached / torch_speech,
                            best_of(3, [&] { speaker.encode_features(features); }) / torch_speaker);
            } else {
                std::printf("(torch reference skipped: no /usr/bin/python3 with torch)\n");
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
