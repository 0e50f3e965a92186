#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

struct kiss_fft_state;

namespace engine::audio {

// The real transforms of one length, built on KissFFT's complex FFT: an even length runs as a
// complex FFT of half the length with a split step, an odd length through the complex FFT of
// the full length. Immutable after construction (KissFFT's own real transform keeps a scratch
// buffer inside its state, so it is not used): any number of threads may run one kernel at once,
// each with its own scratch. Neither direction normalises.
class RealFFTKernel {
 public:
  explicit RealFFTKernel(size_t fft_size);
  ~RealFFTKernel();
  RealFFTKernel(const RealFFTKernel&) = delete;
  RealFFTKernel& operator=(const RealFFTKernel&) = delete;

  size_t fft_size() const { return fft_size_; }
  size_t bins() const { return fft_size_ / 2 + 1; }
  // Complex values of scratch that one call of either direction needs.
  size_t scratch_size() const;
  // How many transforms of this length make a worker thread worth starting.
  size_t min_lines_per_worker() const;

  // fft_size contiguous floats in, bins() contiguous complex values out (in and out must not overlap).
  void forward(const float* in, std::complex<float>* out, std::complex<float>* scratch) const;
  // bins() contiguous complex values in, fft_size contiguous floats out. The input is taken as
  // Hermitian: the imaginary parts of the DC bin and, for an even length, the Nyquist bin are ignored.
  void inverse(const std::complex<float>* in, float* out, std::complex<float>* scratch) const;

 private:
  struct StateDeleter {
    void operator()(kiss_fft_state* state) const;
  };
  using State = std::unique_ptr<kiss_fft_state, StateDeleter>;

  size_t fft_size_;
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
