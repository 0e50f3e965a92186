#pragma once

#include <filesystem>
#include <vector>

#include "engine/audio/channel_layout.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/wav_reader.h"

namespace engine::audio {

// From what a caller hands in to mono audio at the rate a model needs. A rate of 0 or less fails
// with "audio sample rates must be positive".

// Float mixdown, then linear resampling when the rates differ.
std::vector<float> convert_wav_to_mono_linear_resampled(const WavData& wav, int target_rate);
std::vector<float> convert_interleaved_audio_to_mono_linear_resampled(const std::vector<float>& samples,
                                                                      int sample_rate, int channels, int target_rate);
// Mixdown with `mode`, then torchaudio-compatible sinc resampling when the rates differ.
std::vector<float> convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(
    const std::vector<float>& samples, int sample_rate, int channels, int target_rate,
    const TorchaudioSincHannResampleOptions& options, MonoMixAccumulation mode);
// read_wav_f32(path), then convert_wav_to_mono_linear_resampled.
std::vector<float> read_wav_f32_as_mono_linear_resampled(const std::filesystem::path& path, int target_rate);

}  // namespace engine::audio
