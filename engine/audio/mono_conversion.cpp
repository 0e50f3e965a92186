/*
 * Mixes audio down to mono and then resamples it when the rates differ. The WAV, interleaved and
 * file-path entry points of the linear route all end in one function, while the sinc route takes
 * its mixdown mode and filter options from the caller. Mixing comes first, so the resampler has a
 * single channel to process whatever the input holds.
 */
#include "engine/audio/mono_conversion.h"

#include <stdexcept>

#include "engine/audio/linear_resampler.h"

namespace engine::audio {
namespace {

// Called ahead of the mixdown, so a bad rate fails with this message before any sample is touched.
void require_positive_rates(int sample_rate, int target_rate) {
  if (sample_rate <= 0 || target_rate <= 0) throw std::runtime_error("audio sample rates must be positive");
}

}  // namespace

std::vector<float> convert_wav_to_mono_linear_resampled(const WavData& wav, int target_rate) {
  require_positive_rates(wav.sample_rate, target_rate);
  std::vector<float> mono = mixdown_interleaved_to_mono_average(wav.samples, wav.channels, MonoMixAccumulation::float_sum);
  // Equal rates return the plain mixdown, with no interpolation applied.
  if (wav.sample_rate == target_rate) return mono;
  return resample_mono_linear(mono, wav.sample_rate, target_rate);
}

std::vector<float> convert_interleaved_audio_to_mono_linear_resampled(const std::vector<float>& samples,
                                                                      int sample_rate, int channels, int target_rate) {
  // Copies the samples into a WavData so that both linear entry points share one path.
  WavData wav;
  wav.sample_rate = sample_rate;
  wav.channels = channels;
  wav.samples = samples;
  return convert_wav_to_mono_linear_resampled(wav, target_rate);
}

std::vector<float> convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(
    const std::vector<float>& samples, int sample_rate, int channels, int target_rate,
    const TorchaudioSincHannResampleOptions& options, MonoMixAccumulation mode) {
  require_positive_rates(sample_rate, target_rate);
  std::vector<float> mono = mixdown_interleaved_to_mono_average(samples, channels, mode);
  if (sample_rate == target_rate) return mono;
  return resample_mono_torchaudio_sinc_hann(mono, sample_rate, target_rate, options);
}

std::vector<float> read_wav_f32_as_mono_linear_resampled(const std::filesystem::path& path, int target_rate) {
  return convert_wav_to_mono_linear_resampled(read_wav_f32(path), target_rate);
}

}  // namespace engine::audio
