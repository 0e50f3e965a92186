#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/audio_tensor.h"

namespace engine::audio {

struct MelFilterbankConfig {
  int64_t sample_rate = 0;
  int64_t n_fft = 0;
  int64_t n_mels = 0;
  float f_min = 0.0f;
  float f_max = 0.0f;  // <= 0: half the sample rate
  bool slaney_norm = true;
};

// A dense filterbank {n_mels, bins} with the extent of each filter's non-zero weights.
struct SparseMelFilterbank {
  std::vector<float> weights;
  std::vector<int64_t> shape;
  std::vector<int64_t> starts;  // first non-zero bin; bins when the row is all zero
  std::vector<int64_t> ends;    // one past the last non-zero bin; 0 when the row is all zero
};

// Hertz to mel and back on the Slaney scale, in single precision.
float hz_to_mel_slaney(float hz);
float mel_to_hz_slaney(float mel);

// Triangular filterbanks on the Slaney mel scale, built once per configuration and kept for the
// life of the process, and projections of spectra onto them. Spectra hold `batch` items of
// [bins][frames] values; results have shape {batch, n_mels, frames}.
class MelFilterbank {
 public:
  // Dense filterbank {n_mels, n_fft/2 + 1}.
  AudioTensor build(const MelFilterbankConfig& config) const;
  SparseMelFilterbank build_sparse(const MelFilterbankConfig& config) const;
  SparseMelFilterbank prepare_sparse(const AudioTensor& filterbank) const;

  // Projects the spectrum as it is (power or magnitude) onto build(config).
  AudioTensor compute(const std::vector<float>& spectrum, int64_t batch, int64_t bins, int64_t frames,
                      const MelFilterbankConfig& config) const;
  // The same with a caller's dense filterbank {n_mels, bins}.
  AudioTensor compute_custom(const std::vector<float>& spectrum, int64_t batch, int64_t bins, int64_t frames,
                             const AudioTensor& filterbank) const;
  // Squares magnitudes into power and projects the first `frames` of `total_frames` frames, each
  // filter over its non-zero span only.
  AudioTensor compute_custom_sparse_from_magnitude(const std::vector<float>& magnitude, int64_t batch,
                                                   int64_t bins, int64_t total_frames, int64_t frames,
                                                   const SparseMelFilterbank& filterbank) const;
};

}  // namespace engine::audio
