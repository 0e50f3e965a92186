// The detector's host front end and the turning of class scores into speech segments.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/mono_conversion.h"
#include "engine/audio/probability_segmenter.h"
#include "engine/audio/stft.h"
#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"
#include "engine/models/vad/marblenet/marblenet_vad_timing.h"

namespace engine::models::marblenet_vad {
namespace {

// Added to each mel energy before the logarithm, so that an energy of 0 gives about -16.64 instead
// of minus infinity.
constexpr float kLogGuard = 5.9604644775390625e-8f;  // 2^-24

// sigmoid(x0) for one class; for more, the softmax weight of class 1 against class 0 alone.
float speech_probability(const float* row, std::int64_t classes) {
    if (classes == 1) return 1.0f / (1.0f + std::exp(-row[0]));
    // Subtracting the larger score keeps both exponents at or below 0, so exp cannot overflow.
    // Scores 1000 and 1002 become exp(-2) = 0.135 and 1, which gives 0.881.
    const float m = std::max(row[0], row[1]);
    const float silence = std::exp(row[0] - m);
    const float speech = std::exp(row[1] - m);
    return speech / (silence + speech);
}

}  // namespace

// Resamples to mono at the model's rate, takes STFT magnitudes, applies the checkpoint's mel
// filters and returns their logarithms frame by frame. Only the flat vector comes back; its padded
// frame count is the size divided by the number of mel bands.
std::vector<float> extract_runtime_audio_features(const MarbleNetWeights& weights, const runtime::AudioBuffer& audio) {
    const MarbleNetConfig& config = weights.config;
    const std::vector<float> mono = audio::convert_interleaved_audio_to_mono_linear_resampled(
        audio.samples, audio.sample_rate, audio.channels, static_cast<int>(config.sample_rate));
    if (mono.empty()) throw std::runtime_error("waveform is empty");
    // Started after resampling, so marblenet.features_ms leaves that time out.
    const auto start = MarbleNetClock::now();

    // A real signal's spectrum has n_fft / 2 + 1 distinct bins, for example 257 for 512. The
    // filterbank must hold one weight per band and bin, which is checked before it is given that
    // shape below.
    const std::int64_t bins = config.n_fft / 2 + 1;
    if (weights.window.size() != static_cast<std::size_t>(config.win_length)) {
        throw std::runtime_error("unexpected window size in checkpoint");
    }
    if (weights.filterbank.size() != static_cast<std::size_t>(config.n_mels * bins)) {
        throw std::runtime_error("unexpected mel filterbank size in checkpoint");
    }

    const auto stft_start = MarbleNetClock::now();
    const audio::STFTConfig stft_config{.n_fft = config.n_fft,
                                        .hop_length = config.hop_length,
                                        .win_length = static_cast<std::uint64_t>(config.win_length),
                                        .center = true,
                                        .pad_mode = audio::STFTPadMode::constant};
    const auto samples = static_cast<std::int64_t>(mono.size());
    const audio::AudioTensor magnitude =
        audio::STFT().compute_magnitude(mono, weights.window, 1, samples, stft_config, 1);
    log_elapsed_ms("audio.stft_ms", stft_start);
    const std::int64_t frames = magnitude.shape.back();

    const audio::MelFilterbank filterbank;
    const audio::SparseMelFilterbank sparse =
        filterbank.prepare_sparse(audio::AudioTensor{weights.filterbank, {config.n_mels, bins}});
    const audio::AudioTensor mel =
        filterbank.compute_custom_sparse_from_magnitude(magnitude.data, 1, bins, frames, frames, sparse);
    if (mel.shape.size() != 3 || mel.shape[0] != 1) {
        throw std::runtime_error("expected single-batch audio feature tensor");
    }

    const std::int64_t n_mels = mel.shape[1];
    const std::int64_t mel_frames = mel.shape[2];
    std::int64_t padded_frames = mel_frames;
    // Rounds up to a multiple of pad_to: 100 frames with 16 become (6 + 1) * 16 = 112, while 96
    // stay 96. A pad_to of 1 or less adds nothing.
    if (config.pad_to > 1 && mel_frames % config.pad_to != 0) {
        padded_frames = (mel_frames / config.pad_to + 1) * config.pad_to;
    }
    // Padding frames hold what a silent frame gives, so that padding alone never looks like sound.
    std::vector<float> features(static_cast<std::size_t>(padded_frames * n_mels), std::log(kLogGuard));
    for (std::int64_t m = 0; m < n_mels; ++m) {
        const float* row = mel.data.data() + m * mel_frames;
        // Transposes as it goes: mel holds one row per band, features one row per frame. With 80
        // bands, frame 2 of band 5 lands at 2 * 80 + 5 = 165.
        for (std::int64_t t = 0; t < mel_frames; ++t) features[t * n_mels + m] = std::log(row[t] + kLogGuard);
    }
    log_elapsed_ms("marblenet.features_ms", start);
    return features;
}

std::vector<runtime::SpeechSegment> speech_segments_from_logits(const MarbleNetLogits& logits,
                                                                const MarbleNetConfig& config, float threshold,
                                                                std::int32_t input_sample_rate,
                                                                std::int64_t input_samples) {
    // speech_probability reads two scores whenever the count is not 1, so a count of 0 must not
    // get that far.
    if (logits.classes < 1) throw std::runtime_error("MarbleNet VAD output must have at least one class");
    if (config.sample_rate < 1) throw std::runtime_error("audio sample rates must be positive");
    audio::ProbabilitySegmenter segmenter({.threshold = threshold, .min_speech = 0, .min_silence = 0});
    const std::int64_t frame_samples = config.hop_length * config.total_stride;
    // Model-rate samples, then the input's rate (truncating).
    const auto to_input_rate = [&](std::int64_t frame) {
        // Multiplying before dividing keeps rounding from adding up. With 320 samples per frame at
        // 16000 Hz and input at 11025 Hz, frame 1 starts at 220 and frame 2 at 441, not 440.
        return frame * frame_samples * input_sample_rate / config.sample_rate;
    };
    std::vector<runtime::SpeechSegment> segments;
    const auto keep = [&](const std::optional<audio::ProbabilitySegment>& segment) {
        if (!segment) return;
        // The last frame can reach past the input, so the end is cut to input_samples. The start
        // needs no cut, since the loop below pushes only frames that begin inside the input.
        segments.push_back({to_input_rate(segment->start), std::min(to_input_rate(segment->end), input_samples),
                            segment->mean_probability, {}});
    };
    for (std::int64_t t = 0; t < logits.frames; ++t) {
        // Frames from the end of the input on (centred framing and pad_to add them) cover no
        // input sample: they end every run instead of starting or lengthening one.
        if (to_input_rate(t) >= input_samples) break;
        keep(segmenter.push(speech_probability(logits.values.data() + t * logits.classes, logits.classes), t, t + 1));
    }
    // A run that is still speech at the last frame has not been returned by push, so it has to be
    // collected here.
    keep(segmenter.finish());
    return segments;
}

}  // namespace engine::models::marblenet_vad
