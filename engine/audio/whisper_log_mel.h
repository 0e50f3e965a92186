#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/stft.h"

namespace engine::audio {

struct WhisperLogMelConfig {
  int64_t sample_rate = 0;
  int64_t n_fft = 0;  // FFT length and window length
  int64_t hop_length = 0;
  int64_t n_mels = 0;
  STFTWindowKind window = STFTWindowKind::hann_symmetric;
};

struct WhisperLogMelOutput {
  std::vector<float> values;  // n_mels × frames, frames varying fastest
  int64_t mels = 0;
  int64_t frames = 0;
};

// Log-mel features as Whisper-style speech encoders expect them: log10 of the mel power, floored
// 8 decades below the peak, then shifted and scaled as (v + 4) / 4. Immutable after construction.
class WhisperLogMelExtractor {
 public:
  explicit WhisperLogMelExtractor(WhisperLogMelConfig config);

  const WhisperLogMelConfig& config() const { return config_; }

  // Mono samples at the configured rate, neither padded nor trimmed; `threads` goes to the FFT.
  WhisperLogMelOutput compute(const std::vector<float>& samples, size_t threads) const;

 private:
  WhisperLogMelConfig config_;
  SparseMelFilterbank filterbank_;
};

}  // namespace engine::audio
