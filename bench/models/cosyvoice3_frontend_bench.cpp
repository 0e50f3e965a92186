// CosyVoice3 reference-voice front end on a 5 s stereo recording at 44.1 kHz, networks from the
// synthetic package (their real shapes; the language model's width does not matter here):
//   - prepare_reference on a miss (capacity 0, so every call computes), as a real-time factor,
//     and split into its parts: the three resamplings, the speech tokenizer, the prompt mel, the
//     speaker filterbank and the CAM++ encoder, each timed alone on the same input;
//   - prepare_reference on a hit (the hash and the scan of the cache).
// Median of --runs calls each. bench/models/cosyvoice3_frontend_torch.py times torchaudio's
// mel and filterbank on the same input and prints the ratio to the figures given here.
//
//   bench_models_cosyvoice3_frontend_bench [--runs N] [--threads N] [--model DIR]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "engine/models/cosyvoice3/cosyvoice3_frontend.h"
#include "engine/models/cosyvoice3/cosyvoice3_reference_audio.h"
#include "engine/modules/speaker/campplus_encoder_component.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"

namespace {

using namespace engine;
using namespace engine::models::cosyvoice3;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr double kSeconds = 5.0;

// Two tones, a chirp and hash noise (the formula of the torch companion script).
runtime::AudioBuffer reference_audio() {
    runtime::AudioBuffer audio{kRate, 2, {}};
    const double pi = std::numbers::pi;
    for (int i = 0; i < static_cast<int>(kRate * kSeconds); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double x = std::sin(static_cast<double>(i) * 12.9898) * 43758.5453;
        const double left = 0.3 * std::sin(2 * pi * 220.0 * t) + 0.2 * std::sin(2 * pi * 1234.5 * t + 0.3) +
                            0.05 * std::sin(2 * pi * (100.0 + 1500.0 * t) * t) + 0.1 * (x - std::floor(x) - 0.5);
        audio.samples.push_back(static_cast<float>(left));
        audio.samples.push_back(static_cast<float>(0.5 * left + 0.1 * std::sin(2 * pi * 440.0 * t)));
    }
    return audio;
}

double median_ms(int runs, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int threads = 8;
    std::filesystem::path directory =
        std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "cosyvoice3_seed1_h32_q8_0";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--threads") {
            threads = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--model") {
            directory = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--threads N] [--model DIR]\n", argv[0]);
            return 2;
        }
    }
    if (!std::filesystem::exists(directory / "cosyvoice3-q8_0.gguf")) {
        model_writers::CosyVoice3PackageOptions options;
        options.weight_type = assets::TensorStorageType::q8_0;
        write_cosyvoice3_package(directory, options);
    }
    const std::shared_ptr<const CosyVoice3Assets> assets = load_cosyvoice3_assets(directory);
    core::ExecutionContext context({core::BackendType::cpu, 0, threads, ""});
    const auto storage = assets::TensorStorageType::q8_0;
    const runtime::AudioBuffer audio = reference_audio();

    CosyVoice3Frontend miss_frontend(assets, context, 0, 0, storage, 0);
    miss_frontend.prepare_reference(audio);  // graphs built once
    const double miss = median_ms(runs, [&] { miss_frontend.prepare_reference(audio); });

    CosyVoice3Frontend hit_frontend(assets, context, 0, 0, storage, 4);
    hit_frontend.prepare_reference(audio);
    const double hit = median_ms(runs * 20, [&] { hit_frontend.prepare_reference(audio); });

    // The parts, each alone.
    std::vector<float> mono16k;
    std::vector<float> mono24k;
    const double resampling = median_ms(runs, [&] {
        mono16k = cosyvoice3_mono_resampled(audio, 16000);
        mono24k = cosyvoice3_mono_resampled(audio, 24000);
        mono16k = cosyvoice3_mono_resampled(audio, 16000);
    });
    const modules::S3TokenizerComponent tokenizer = modules::S3TokenizerComponent::load_from_source(
        assets->speech_tokenizer_weights, context, cosyvoice3_speech_tokenizer_config(storage));
    const runtime::AudioBuffer buffer16k{16000, 1, mono16k};
    tokenizer.tokenize(buffer16k);
    const double tokens = median_ms(runs, [&] { tokenizer.tokenize(buffer16k); });
    const double mel = median_ms(runs, [&] { cosyvoice3_prompt_mel(mono24k); });
    CosyVoice3SpeakerFbank fbank;
    const double filterbank = median_ms(runs, [&] { fbank = cosyvoice3_speaker_fbank(mono16k); });
    const modules::CampplusEncoderComponent speaker = modules::CampplusEncoderComponent::load_from_tensor_source(
        assets->campplus_weights, context.config(), cosyvoice3_speaker_encoder_config(*assets, storage));
    speaker.embed_from_features(fbank.values, fbank.frames, 80);
    const double campplus = median_ms(runs, [&] { speaker.embed_from_features(fbank.values, fbank.frames, 80); });

    const double audio_ms = kSeconds * 1000.0;
    std::printf("prepare_reference miss: %.1f ms, RTF %.4f (%d threads)\n", miss, miss / audio_ms, threads);
    std::printf("  resampling (3 passes): %8.2f ms  RTF %.4f\n", resampling, resampling / audio_ms);
    std::printf("  speech tokenizer:      %8.2f ms  RTF %.4f\n", tokens, tokens / audio_ms);
    std::printf("  prompt mel:            %8.2f ms  RTF %.4f\n", mel, mel / audio_ms);
    std::printf("  speaker fbank:         %8.2f ms  RTF %.4f\n", filterbank, filterbank / audio_ms);
    std::printf("  CAM++:                 %8.2f ms  RTF %.4f\n", campplus, campplus / audio_ms);
    std::printf("prepare_reference hit: %.4f ms\n", hit);
    std::printf("compare: /usr/bin/python3 bench/models/cosyvoice3_frontend_torch.py --mel-ms %.3f --fbank-ms %.3f\n", mel,
                filterbank);
    return 0;
}
