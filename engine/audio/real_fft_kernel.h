#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/audio/lane_fft.h"

struct kiss_fft_state;

namespace engine::audio {

// The real transforms of one length, kFFTLanes sequences at a time in the lane layout of
// LaneRealFFT (value i of lane l at [i·kFFTLanes + l]; complex values as real and imaginary
// lane groups). Lengths whose prime factors are 2, 3 and 5 run on LaneRealFFT's SIMD passes;
// any other length runs lane by lane through KissFFT's complex FFT (half the length with a split
// step when even). Immutable after construction: any number of threads may run one kernel at
// once, each with its own scratch. Neither direction normalises.
class RealFFTKernel {
 public:
  explicit RealFFTKernel(size_t fft_size);
  ~RealFFTKernel();
  RealFFTKernel(const RealFFTKernel&) = delete;
  RealFFTKernel& operator=(const RealFFTKernel&) = delete;

  size_t fft_size() const { return fft_size_; }
  size_t bins() const { return fft_size_ / 2 + 1; }
  // Floats of scratch that one call of either direction needs.
  size_t scratch_floats() const;
  // How many transforms of this length make a worker thread worth starting.
  size_t min_lines_per_worker() const;

  // fft_size samples per lane in, bins() complex values per lane out. `in` serves as a work
  // buffer and holds nothing useful afterwards; in and out must not overlap.
  void forward(float* in, float* out, float* scratch) const;
  // bins() complex values per lane in, fft_size samples per lane out. The input is taken as
  // Hermitian: the imaginary parts of the DC bin and, for an even length, the Nyquist bin are
  // ignored.
  void inverse(const float* in, float* out, float* scratch) const;

 private:
  struct StateDeleter {
    void operator()(kiss_fft_state* state) const;
  };
  using State = std::unique_ptr<kiss_fft_state, StateDeleter>;

  // One contiguous line through KissFFT (the lengths LaneRealFFT does not take).
  void forward_line(const float* in, std::complex<float>* out, std::complex<float>* scratch) const;
  void inverse_line(const std::complex<float>* in, float* out, std::complex<float>* scratch) const;
  size_t line_scratch_size() const;

  size_t fft_size_;
  std::optional<LaneRealFFT> lanes_;
  State forward_state_;
  State inverse_state_;
  // Split step of an even length n = 2m: -i·e^(-2πik/n) for k = 0 … m/2.
  std::vector<std::complex<float>> split_twiddles_;
};

// The shared kernel of one length. Kernels are kept for the most recently used lengths so that
// repeated transforms of one length build their tables once; a kernel lives as long as anyone
// holds it.
std::shared_ptr<const RealFFTKernel> lookup_real_fft_kernel(size_t fft_size);

}  // namespace engine::audio
