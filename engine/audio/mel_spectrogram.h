#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/audio_tensor.h"
#include "engine/audio/stft.h"

namespace engine::audio {

// Mel power spectrogram {batch, n_mels, frames} of `batch` signals of `length` samples, on the
// Slaney filterbank of {sample_rate, n_fft, n_mels, 0 Hz, half the rate, Slaney norm}.
class MelSpectrogram {
 public:
  AudioTensor compute(const std::vector<float>& signal, int64_t batch, int64_t length, int64_t sample_rate,
                      const STFTConfig& config, int64_t n_mels, size_t threads) const;
};

// Natural-log mel power spectrogram, ln(mel + 2^-24).
class LogMelSpectrogram {
 public:
  // On the configuration's cached window and Slaney filterbank; the projection is spread over
  // `threads` workers (0: one per hardware thread).
  AudioTensor compute(const std::vector<float>& signal, int64_t batch, int64_t length, int64_t sample_rate,
                      const STFTConfig& config, int64_t n_mels, size_t threads) const;
  // With the caller's window and dense filterbank {n_mels, n_fft/2 + 1}; the projection runs on the
  // calling thread.
  AudioTensor compute(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                      int64_t length, const STFTConfig& config, const AudioTensor& filterbank, size_t threads) const;
};

}  // namespace engine::audio
