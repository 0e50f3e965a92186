#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/audio_tensor.h"

namespace engine::audio {

enum class STFTPadMode : uint32_t {
  reflect = 0,   // mirrors the signal without repeating its edge sample
  constant = 1,  // zeros outside the signal (as does any value but reflect)
};

enum class STFTWindowKind : int32_t {
  hann_symmetric = 0,       // 0.5 - 0.5·cos(2πi/(N-1)) in double, stored as float
  hann_periodic = 1,        // 0.5 - 0.5·cos(2πi/N) in double, stored as float
  hann_periodic_float = 2,  // the periodic window computed in single precision
};

struct STFTConfig {
  int64_t n_fft = 0;
  int64_t hop_length = 0;
  uint64_t win_length = 0;
  bool center = false;
  STFTPadMode pad_mode = STFTPadMode::reflect;
  STFTWindowKind window = STFTWindowKind::hann_symmetric;
};

// The Hann window of the configuration's (win_length, window), computed on first use and kept for
// the life of the process; the reference stays valid until the process ends. Any unknown kind
// gives the symmetric window.
const std::vector<float>& get_cached_stft_window(const STFTConfig& config);

// Batched short-time Fourier transform. `signal` holds `batch` signals of `length` samples one
// after another; `window` holds win_length values, centred inside each frame of n_fft samples.
// With `center`, ⌊n_fft/2⌋ samples are padded on each side so that frame t is centred on sample
// t·hop_length. `threads` bounds the worker threads (0: one per hardware thread).
class STFT {
 public:
  // Shape {batch, n_fft/2 + 1, frames, 2}: real and imaginary part of each bin of each frame.
  AudioTensor compute_complex(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                              int64_t length, const STFTConfig& config, size_t threads) const;
  // Shape {batch, n_fft/2 + 1, frames}: the modulus of each value of compute_complex.
  AudioTensor compute_magnitude(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                                int64_t length, const STFTConfig& config, size_t threads) const;
};

// Inverse of a centred STFT by windowed overlap-add. `spectrum` holds batch × bins × frames complex
// values laid out as STFT::compute_complex returns them, with bins = n_fft/2 + 1; the result has
// shape {batch, length}. Only n_fft, hop_length and win_length of the configuration are read:
// the first ⌊n_fft/2⌋ samples of the overlap-add are always dropped.
class ISTFT {
 public:
  AudioTensor compute(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t batch,
                      int64_t bins, int64_t frames, int64_t length, const STFTConfig& config, size_t threads) const;
};

}  // namespace engine::audio
