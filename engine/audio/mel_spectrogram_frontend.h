#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/audio_tensor.h"
#include "engine/audio/mel_filterbank.h"
#include "engine/audio/stft.h"

namespace engine::audio {

enum class FrontendPrePad : uint32_t {
  none = 0,
  reflect = 1,               // reflect-pad ⌊(n_fft - hop_length)/2⌋ samples on each side
  reflect_or_replicate = 2,  // as reflect, but a one-sample channel is replicated instead
};

// Any value above dense_double_to_float means no projection at all.
enum class MelAccumulation : uint32_t {
  dense_float = 0,            // all bins, single-precision sum
  sparse_float = 1,           // each filter's non-zero span only, single-precision sum
  dense_double = 2,           // all bins, double-precision sum; clamp and logarithm in double
  dense_double_to_float = 3,  // double-precision sum rounded to float before the clamp and logarithm
};

enum class SpectrumKind : uint32_t {
  magnitude = 0,
  power = 1,              // magnitudes squared before the projection
  power_accumulated = 2,  // magnitudes squared inside the sum (single-precision modes only)
};

// Any value other than log10 and none is the natural logarithm.
enum class MelLogKind : uint32_t {
  natural = 0,
  log10 = 1,
  none = 2,  // no logarithm and no floor
};

// How extract_audio brings its input to the front end's rate. Any value above soxr_or_linear mixes
// to mono without a rate check or resampling.
enum class FrontendResampler : uint32_t {
  none = 0,                  // the input must already be at the front end's rate
  linear = 1,                // mix to mono and resample linearly in one step
  torchaudio_sinc_hann = 2,  // mix to mono, then torchaudio-compatible windowed-sinc resampling
  soxr_or_linear = 3,        // mix to mono, then libsoxr with a linear fall-back
};

// One mel recipe. Fields not set are 0 or false, as the callers' tables assume.
struct MelSpectrogramFrontendConfig {
  int64_t sample_rate = 0;  // rate the features are computed at, Hz
  int64_t n_fft = 0;
  int64_t hop_length = 0;
  int64_t win_length = 0;  // 1 … n_fft
  int64_t n_mels = 0;
  float f_min = 0.0f;
  float f_max = 0.0f;     // 0: half the sample rate
  uint32_t mel_norm = 0;  // 1: Slaney area normalisation; anything else: none
  STFTPadMode stft_pad_mode = STFTPadMode::reflect;
  uint32_t window = 0;  // 1: periodic Hann; anything else: symmetric Hann
  bool center = false;
  FrontendPrePad pre_pad = FrontendPrePad::none;
  MelAccumulation mel_accumulation = MelAccumulation::dense_float;
  SpectrumKind spectrum = SpectrumKind::magnitude;
  float magnitude_epsilon = 0.0f;  // > 0: each magnitude m becomes √(m² + epsilon)
  double log_floor = 0.0;          // lower clamp before the logarithm; > 0
  uint32_t log_precision = 0;      // 1: clamp and logarithm in double
  MelLogKind log_kind = MelLogKind::natural;
  uint32_t layout = 0;  // 0: [channel][mel][frame]; anything else: [channel][frame][mel]
  FrontendResampler resampler = FrontendResampler::none;
  bool require_mono = false;
  int64_t min_samples = 0;       // each channel is zero-extended to at least this many samples
  int64_t drop_last_frames = 0;  // STFT frames removed from the end
  int64_t max_frames = 0;        // > 0: at most this many frames are kept
  int64_t frame_multiple = 1;    // the frame count is rounded up to a multiple of this
  float pad_value = 0.0f;        // value of the rounding frames and of everything not projected
  float dynamic_range = 0.0f;    // > 0: values are floored this far below the peak, then shifted and scaled
  float offset = 0.0f;
  float scale = 1.0f;

  // Field by field, floats by value: this is the identity of cached front ends.
  bool operator==(const MelSpectrogramFrontendConfig&) const = default;
};

struct MelSpectrogramFrontendOutput {
  std::vector<float> values;  // channels × n_mels × frames in the configured layout
  int64_t channels = 0;
  int64_t frames = 0;
  int64_t mels = 0;
};

// A mel front end that reproduces the model families' mel recipes by configuration alone.
// Immutable after construction; any number of threads may extract at once. `threads` goes to the
// STFT's FFT only.
class MelSpectrogramFrontend {
 public:
  explicit MelSpectrogramFrontend(MelSpectrogramFrontendConfig config);

  const MelSpectrogramFrontendConfig& config() const { return config_; }
  const AudioTensor& filterbank() const { return filterbank_; }                        // {n_mels, n_fft/2 + 1}
  const SparseMelFilterbank& sparse_filterbank() const { return sparse_filterbank_; }  // sparse_float only

  // Interleaved audio at any rate, brought to mono at the configured rate; one output channel.
  MelSpectrogramFrontendOutput extract_audio(const std::vector<float>& samples, int sample_rate, int channels,
                                             size_t threads) const;
  // Mono audio already at the configured rate (neither checked nor resampled).
  MelSpectrogramFrontendOutput extract_mono(const std::vector<float>& samples, size_t threads) const;
  // Planar audio, channel after channel of equal length, at the configured rate.
  MelSpectrogramFrontendOutput extract_planar(const std::vector<float>& samples, int64_t channels,
                                              size_t threads) const;

 private:
  MelSpectrogramFrontendConfig config_;
  AudioTensor filterbank_;
  SparseMelFilterbank sparse_filterbank_;
  // Each filter's span of non-zero weights, for the dense sums' fast path.
  std::vector<int64_t> span_starts_;
  std::vector<int64_t> span_ends_;
};

// The front end of an equal configuration, built on first request and kept for the life of the
// process. A configuration that fails to construct is not cached.
std::shared_ptr<const MelSpectrogramFrontend> get_cached_mel_spectrogram_frontend(
    const MelSpectrogramFrontendConfig& config);

}  // namespace engine::audio
