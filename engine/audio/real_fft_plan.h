#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace engine::audio {

class RealFFTKernel;

// A real-input FFT plan for one length, checked against the shapes it is used with. Copies share
// one immutable implementation, so a plan may be used from any number of threads at once.
//
// Both directions work along one axis of a multi-dimensional array given by its real shape and
// byte strides per dimension (the complex side has shape[axis]/2 + 1 values along the axis).
// Every output value is multiplied by `scale`; neither direction normalises by itself, so a
// forward transform with scale 1 followed by an inverse with scale 1/n gives back the input.
// `threads` bounds the worker threads (0: one per hardware thread); results do not depend on it.
class RealFFTPlan {
 public:
  struct Impl {
    size_t fft_size = 0;
    std::shared_ptr<const RealFFTKernel> plan;
  };

  explicit RealFFTPlan(size_t fft_size);
  RealFFTPlan(const RealFFTPlan&) = default;
  RealFFTPlan& operator=(const RealFFTPlan&) = default;
  RealFFTPlan(RealFFTPlan&&) noexcept = default;
  RealFFTPlan& operator=(RealFFTPlan&&) noexcept = default;
  ~RealFFTPlan() = default;

  size_t fft_size() const;

  void forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
               const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
               std::complex<float>* out, float scale, size_t threads) const;
  void inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
               const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
               float* out, float scale, size_t threads) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The same transforms without a plan: the kernel of the length shape[axis] comes from the shared
// lookup. Only what would make the call read or write out of bounds is refused.
void real_fft_forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
                      std::complex<float>* out, float scale, size_t threads);
void real_fft_inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
                      float* out, float scale, size_t threads);

// A new plan on every call; plans of one length share their tables through the kernel lookup.
std::shared_ptr<RealFFTPlan> get_real_fft_plan(size_t fft_size);

}  // namespace engine::audio
