#include "engine/audio/real_fft_kernel.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace engine::audio {
namespace {

kiss_fft_cpx* as_kiss(std::complex<float>* values) { return reinterpret_cast<kiss_fft_cpx*>(values); }

}  // namespace

void RealFFTKernel::StateDeleter::operator()(kiss_fft_state* state) const { kiss_fft_free(state); }

RealFFTKernel::RealFFTKernel(size_t fft_size) : fft_size_(fft_size) {
  if (fft_size == 0) throw std::invalid_argument("RealFFTKernel needs a positive length");
  if (fft_size > static_cast<size_t>(INT_MAX)) throw std::length_error("RealFFTKernel length is too large");
  if (LaneRealFFT::supports(fft_size)) {
    lanes_.emplace(fft_size);
    return;
  }
  // Even lengths run on a complex FFT of half the length; a half length of 1 needs none.
  const size_t complex_size = fft_size % 2 == 0 ? fft_size / 2 : fft_size;
  if (complex_size > 1) {
    forward_state_.reset(kiss_fft_alloc(static_cast<int>(complex_size), 0, nullptr, nullptr));
    inverse_state_.reset(kiss_fft_alloc(static_cast<int>(complex_size), 1, nullptr, nullptr));
    if (!forward_state_ || !inverse_state_) throw std::bad_alloc();
  }
  if (fft_size % 2 == 0) {
    const size_t half = fft_size / 2;
    split_twiddles_.resize(half / 2 + 1);
    for (size_t k = 0; k < split_twiddles_.size(); ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(fft_size);
      split_twiddles_[k] = {static_cast<float>(-std::sin(angle)), static_cast<float>(-std::cos(angle))};
    }
  }
}

RealFFTKernel::~RealFFTKernel() = default;

size_t RealFFTKernel::line_scratch_size() const {
  if (fft_size_ % 2 == 0) return fft_size_ / 2;
  return fft_size_ == 1 ? 0 : 2 * fft_size_;
}

size_t RealFFTKernel::scratch_floats() const {
  if (lanes_) return lanes_->scratch_floats();
  // One line's samples and spectrum, then KissFFT's scratch.
  return fft_size_ + 2 * bins() + 2 * line_scratch_size();
}

size_t RealFFTKernel::min_lines_per_worker() const {
  // A worker pays for its start when it transforms at least this much (samples times their
  // log2): a few times what starting and joining a thread costs.
  constexpr double kSamplesPerThread = 1048576.0;
  const double cost = static_cast<double>(fft_size_) * std::max(1.0, std::log2(static_cast<double>(fft_size_)));
  return static_cast<size_t>(std::ceil(kSamplesPerThread / cost));
}

void RealFFTKernel::forward_line(const float* in, std::complex<float>* out, std::complex<float>* scratch) const {
  const size_t n = fft_size_;
  if (n % 2 != 0) {
    if (n == 1) {
      out[0] = {in[0], 0.0f};
      return;
    }
    for (size_t j = 0; j < n; ++j) scratch[j] = {in[j], 0.0f};
    kiss_fft(forward_state_.get(), as_kiss(scratch), as_kiss(scratch + n));
    std::copy(scratch + n, scratch + n + n / 2 + 1, out);
    return;
  }

  // Even samples as real parts, odd samples as imaginary parts: z = FFT_m(x[2j] + i·x[2j+1]),
  // written straight into the output, then split into the spectrum in place, pair by pair.
  const size_t m = n / 2;
  if (m == 1) {
    out[0] = {in[0], 0.0f};
  } else {
    kiss_fft(forward_state_.get(), reinterpret_cast<const kiss_fft_cpx*>(in), as_kiss(out));
  }
  float* z = reinterpret_cast<float*>(out);
  const float z0r = z[0];
  const float z0i = m == 1 ? in[1] : z[1];
  for (size_t k = 1; k <= m / 2; ++k) {
    const float ar = z[2 * k], ai = z[2 * k + 1];
    const float br = z[2 * (m - k)], bi = z[2 * (m - k) + 1];
    const float f1r = ar + br, f1i = ai - bi;  // a + conj(b)
    const float f2r = ar - br, f2i = ai + bi;  // a - conj(b)
    const float tr = split_twiddles_[k].real(), ti = split_twiddles_[k].imag();
    const float twr = f2r * tr - f2i * ti;
    const float twi = f2r * ti + f2i * tr;
    z[2 * k] = 0.5f * (f1r + twr);
    z[2 * k + 1] = 0.5f * (f1i + twi);
    z[2 * (m - k)] = 0.5f * (f1r - twr);
    z[2 * (m - k) + 1] = 0.5f * (twi - f1i);
  }
  out[0] = {z0r + z0i, 0.0f};
  out[m] = {z0r - z0i, 0.0f};
}

void RealFFTKernel::inverse_line(const std::complex<float>* in, float* out, std::complex<float>* scratch) const {
  const size_t n = fft_size_;
  if (n % 2 != 0) {
    if (n == 1) {
      out[0] = in[0].real();
      return;
    }
    scratch[0] = {in[0].real(), 0.0f};
    for (size_t k = 1; k <= n / 2; ++k) {
      scratch[k] = in[k];
      scratch[n - k] = std::conj(in[k]);
    }
    kiss_fft(inverse_state_.get(), as_kiss(scratch), as_kiss(scratch + n));
    for (size_t j = 0; j < n; ++j) out[j] = scratch[n + j].real();
    return;
  }

  // Undo the split: rebuild z' = 2·(E + i·O) from the spectrum, then one inverse complex FFT of
  // half the length yields the even and odd samples interleaved.
  const size_t m = n / 2;
  const float x0 = in[0].real();
  const float xm = in[m].real();
  if (m == 1) {
    out[0] = x0 + xm;
    out[1] = x0 - xm;
    return;
  }
  float* s = reinterpret_cast<float*>(scratch);
  s[0] = x0 + xm;
  s[1] = x0 - xm;
  for (size_t k = 1; k <= m / 2; ++k) {
    const float ar = in[k].real(), ai = in[k].imag();
    const float br = in[m - k].real(), bi = in[m - k].imag();
    const float fer = ar + br, fei = ai - bi;  // a + conj(b)
    const float dr = ar - br, di = ai + bi;    // a - conj(b)
    const float ur = split_twiddles_[k].real(), ui = -split_twiddles_[k].imag();
    const float for_ = dr * ur - di * ui;
    const float foi = dr * ui + di * ur;
    s[2 * k] = fer + for_;
    s[2 * k + 1] = fei + foi;
    s[2 * (m - k)] = fer - for_;
    s[2 * (m - k) + 1] = foi - fei;
  }
  kiss_fft(inverse_state_.get(), as_kiss(scratch), reinterpret_cast<kiss_fft_cpx*>(out));
}

void RealFFTKernel::forward(float* in, float* out, float* scratch) const {
  if (lanes_) {
    lanes_->forward(in, out, scratch);
    return;
  }
  float* line = scratch;
  auto* spectrum = reinterpret_cast<std::complex<float>*>(line + fft_size_);
  auto* line_scratch = spectrum + bins();
  for (size_t lane = 0; lane < kFFTLanes; ++lane) {
    for (size_t i = 0; i < fft_size_; ++i) line[i] = in[i * kFFTLanes + lane];
    forward_line(line, spectrum, line_scratch);
    for (size_t k = 0; k < bins(); ++k) {
      out[2 * k * kFFTLanes + lane] = spectrum[k].real();
      out[(2 * k + 1) * kFFTLanes + lane] = spectrum[k].imag();
    }
  }
}

void RealFFTKernel::inverse(const float* in, float* out, float* scratch) const {
  if (lanes_) {
    lanes_->inverse(in, out, scratch);
    return;
  }
  float* line = scratch;
  auto* spectrum = reinterpret_cast<std::complex<float>*>(line + fft_size_);
  auto* line_scratch = spectrum + bins();
  for (size_t lane = 0; lane < kFFTLanes; ++lane) {
    for (size_t k = 0; k < bins(); ++k) {
      spectrum[k] = {in[2 * k * kFFTLanes + lane], in[(2 * k + 1) * kFFTLanes + lane]};
    }
    inverse_line(spectrum, line, line_scratch);
    for (size_t i = 0; i < fft_size_; ++i) out[i * kFFTLanes + lane] = line[i];
  }
}

std::shared_ptr<const RealFFTKernel> lookup_real_fft_kernel(size_t fft_size) {
  // A few recently used lengths stay cached; a process rarely uses more than a handful.
  constexpr size_t kCachedLengths = 16;
  struct Entry {
    size_t fft_size = 0;
    std::shared_ptr<const RealFFTKernel> kernel;
    uint64_t last_use = 0;
  };
  static std::mutex mutex;
  static std::vector<Entry> entries;
  static uint64_t clock = 0;

  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : entries) {
      if (entry.fft_size == fft_size) {
        entry.last_use = ++clock;
        return entry.kernel;
      }
    }
  }
  // Built outside the lock: tables of a long length take a while and other lengths need not wait.
  auto kernel = std::make_shared<const RealFFTKernel>(fft_size);
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& entry : entries) {
    if (entry.fft_size == fft_size) {
      entry.last_use = ++clock;
      return entry.kernel;
    }
  }
  if (entries.size() < kCachedLengths) {
    entries.push_back({fft_size, kernel, ++clock});
  } else {
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    *oldest = {fft_size, kernel, ++clock};
  }
  return kernel;
}

}  // namespace engine::audio
