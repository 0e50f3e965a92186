#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace engine::audio {

// The settings of either form of the transform.
struct LogMagnitudePhaseISTFTConfig {
  int64_t frames = 0;      // frames per call
  int64_t n_fft = 0;       // FFT length and window length
  int64_t hop_length = 0;  // samples between frames
  int64_t channels = 0;    // values per input frame: 2 × (n_fft/2 + 1)
  int64_t threads = 0;     // handed to the inverse FFT
};
using HostLogMagnitudePhaseISTFTConfig = LogMagnitudePhaseISTFTConfig;
using CudaLogMagnitudePhaseISTFTConfig = LogMagnitudePhaseISTFTConfig;

struct LogMagnitudePhaseISTFTResult {
  std::vector<float> samples;
  double spectrum_ms = 0.0;
  double clear_frames_ms = 0.0;
  double inverse_fft_ms = 0.0;
  double clear_accumulator_ms = 0.0;
  double overlap_add_ms = 0.0;
  double normalize_ms = 0.0;
  double total_ms = 0.0;
};

// Inverse STFT for networks that predict a natural-log magnitude and a phase per bin: rebuilds
// the spectrum (magnitudes capped at 100), runs one batched inverse real FFT, overlap-adds the
// windowed frames, divides by the squared-window envelope and trims (n_fft - hop)/2 samples at
// each edge. The workspace and envelope are kept between calls with the same shapes and window,
// so one object serves one call at a time.
class HostLogMagnitudePhaseISTFT {
 public:
  explicit HostLogMagnitudePhaseISTFT(const HostLogMagnitudePhaseISTFTConfig& config);
  HostLogMagnitudePhaseISTFT(HostLogMagnitudePhaseISTFT&&) noexcept;
  HostLogMagnitudePhaseISTFT& operator=(HostLogMagnitudePhaseISTFT&&) noexcept;
  ~HostLogMagnitudePhaseISTFT();

  // `spectrum` holds `frames` rows of `channels` values: the log magnitudes of all bins, then
  // their phases in radians; `window` holds n_fft values.
  LogMagnitudePhaseISTFTResult compute(const std::vector<float>& spectrum, const std::vector<float>& window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The GPU form of the same transform. No CUDA runtime is built here: a valid configuration fails
// at construction.
class CudaLogMagnitudePhaseISTFT {
 public:
  explicit CudaLogMagnitudePhaseISTFT(const CudaLogMagnitudePhaseISTFTConfig& config);
  CudaLogMagnitudePhaseISTFT(CudaLogMagnitudePhaseISTFT&&) noexcept = default;
  CudaLogMagnitudePhaseISTFT& operator=(CudaLogMagnitudePhaseISTFT&&) noexcept = default;
  ~CudaLogMagnitudePhaseISTFT() = default;

  LogMagnitudePhaseISTFTResult compute(const std::vector<float>& spectrum, const std::vector<float>& window);

 private:
  CudaLogMagnitudePhaseISTFTConfig config_;
};

}  // namespace engine::audio
