#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/audio_buffer.h"

// The signal processing of the reference-voice front end, apart from its networks: the audio's
// cache key, mono resampling, the 24 kHz prompt mel and the 16 kHz speaker filterbank.

namespace engine::models::cosyvoice3 {

inline constexpr std::int32_t k_cosyvoice3_tokenizer_rate = 16000;
inline constexpr std::int32_t k_cosyvoice3_prompt_mel_rate = 24000;
inline constexpr std::int64_t k_cosyvoice3_prompt_mel_bands = 80;
inline constexpr std::int64_t k_cosyvoice3_fbank_bins = 80;

// FNV-style fold of rate, channels, value count and every value's bit pattern: equal buffers give
// equal keys, any change of format or samples another key.
std::uint64_t cosyvoice3_audio_hash(const runtime::AudioBuffer& audio);

// The channels averaged to mono and, when the rate differs, resampled with the torchaudio-compatible
// sinc resampler (width 6, roll-off 0.99, double kernel and sums). Throws "CosyVoice3 requires
// non-empty reference audio" without a positive rate, channel count or any sample.
std::vector<float> cosyvoice3_mono_resampled(const runtime::AudioBuffer& audio, std::int32_t rate);

struct CosyVoice3PromptMel {
    std::vector<float> values;  // frame-major: frame f, band c at f × 80 + c
    std::int64_t frames = 0;
};

// Log-mel of 24 kHz mono samples: reflection padding of 720 at each end, FFT 1920 every 480 with a
// periodic Hann window, 80 Slaney bands over magnitudes sqrt(|X|² + 1e-9), ln with a floor of 1e-5.
// Throws "CosyVoice3 reference audio is too short for prompt mel" below 2 samples.
CosyVoice3PromptMel cosyvoice3_prompt_mel(const std::vector<float>& samples);

struct CosyVoice3SpeakerFbank {
    std::vector<float> values;  // frame-major, 80 bins, each bin's mean over the frames removed
    std::int64_t frames = 0;
};

// Kaldi filterbank of 16 kHz mono samples (25 ms frames every 10 ms, Povey window, pre-emphasis
// 0.97, 20 Hz to Nyquist), mean-normalised per bin. Throws "CosyVoice3 reference audio is too
// short for CAMPPlus" without a whole frame.
CosyVoice3SpeakerFbank cosyvoice3_speaker_fbank(const std::vector<float>& samples);

}  // namespace engine::models::cosyvoice3
