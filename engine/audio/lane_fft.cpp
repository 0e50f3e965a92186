#include "engine/audio/lane_fft.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/audio/lane_vector.h"
#include "engine/core/cpu_features.h"

namespace engine::audio {
namespace {

using lanes::cpu_has_avx2;
using lanes::Lanes;
using lanes::load;
using lanes::store;
using lanes::transpose;

// Blocks up to this size run all their passes while they stay in the first-level cache.
constexpr std::size_t kLocalBlockBytes = 16 * 1024;

struct Complex {
  Lanes re;
  Lanes im;
};

QM_LANE_INLINE Complex load_value(const float* base, std::size_t k) {
  return {load(base + 2 * k * kFFTLanes), load(base + (2 * k + 1) * kFFTLanes)};
}

QM_LANE_INLINE void store_value(float* base, std::size_t k, Complex v) {
  store(base + 2 * k * kFFTLanes, v.re);
  store(base + (2 * k + 1) * kFFTLanes, v.im);
}

QM_LANE_INLINE Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
QM_LANE_INLINE Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
QM_LANE_INLINE Complex times_minus_i(Complex a) { return {a.im, -a.re}; }
QM_LANE_INLINE Complex scaled(Complex a, float c) { return {a.re * c, a.im * c}; }
QM_LANE_INLINE Complex rotated(Complex a, const float* w) {
  return {a.re * w[0] - a.im * w[1], a.re * w[1] + a.im * w[0]};
}

template <std::size_t R>
QM_LANE_INLINE void butterfly(const Complex* a, Complex* b) {
  if constexpr (R == 2) {
    b[0] = a[0] + a[1];
    b[1] = a[0] - a[1];
  } else if constexpr (R == 4) {
    const Complex t0 = a[0] + a[2], t1 = a[0] - a[2];
    const Complex t2 = a[1] + a[3], t3 = times_minus_i(a[1] - a[3]);
    b[0] = t0 + t2;
    b[1] = t1 + t3;
    b[2] = t0 - t2;
    b[3] = t1 - t3;
  } else if constexpr (R == 3) {
    constexpr float kSin = 0.866025403784438646763723f;  // sin(2π/3)
    const Complex t = a[1] + a[2];
    const Complex d = scaled(times_minus_i(a[1] - a[2]), kSin);
    const Complex base = a[0] - scaled(t, 0.5f);
    b[0] = a[0] + t;
    b[1] = base + d;
    b[2] = base - d;
  } else {
    static_assert(R == 5);
    constexpr float kCos1 = 0.309016994374947424102293f;   // cos(2π/5)
    constexpr float kCos2 = -0.809016994374947424102293f;  // cos(4π/5)
    constexpr float kSin1 = 0.951056516295153572116439f;   // sin(2π/5)
    constexpr float kSin2 = 0.587785252292473129168706f;   // sin(4π/5)
    const Complex t1 = a[1] + a[4], t2 = a[2] + a[3];
    const Complex d1 = a[1] - a[4], d2 = a[2] - a[3];
    const Complex r1 = a[0] + scaled(t1, kCos1) + scaled(t2, kCos2);
    const Complex r2 = a[0] + scaled(t1, kCos2) + scaled(t2, kCos1);
    const Complex i1 = times_minus_i(scaled(d1, kSin1) + scaled(d2, kSin2));
    const Complex i2 = times_minus_i(scaled(d1, kSin2) - scaled(d2, kSin1));
    b[0] = a[0] + t1 + t2;
    b[1] = r1 + i1;
    b[2] = r2 + i2;
    b[3] = r2 - i2;
    b[4] = r1 - i1;
  }
}

// One decimation-in-frequency pass over a block of R·m values, in place: the radix-R butterfly of
// values p, p+m, …, p+(R-1)m, output k turned by e^(-2πi·pk/(R·m)) and stored at p + k·m, so that
// sub-block k then holds what transforms into the outputs k, k+R, k+2R, … of the block.
template <std::size_t R>
QM_LANE_INLINE void radix_pass(float* x, std::size_t m, const float* twiddles) {
  for (std::size_t p = 0; p < m; ++p) {
    const float* w = twiddles + 2 * (R - 1) * p;
    Complex a[R];
    Complex b[R];
    for (std::size_t j = 0; j < R; ++j) a[j] = load_value(x, p + j * m);
    butterfly<R>(a, b);
    store_value(x, p, b[0]);
    for (std::size_t k = 1; k < R; ++k) store_value(x, p + k * m, rotated(b[k], w + 2 * (k - 1)));
  }
}

// Every block of one level of the decomposition, in [first, last) of the data.
QM_LANE_INLINE void run_level(const LaneFFTPass& pass, const float* twiddles, float* first, float* last) {
  const std::size_t block = 2 * pass.radix * pass.m * kFFTLanes;
  const float* w = twiddles + pass.twiddles;
  for (float* x = first; x < last; x += block) {
    switch (pass.radix) {
      case 4: radix_pass<4>(x, pass.m, w); break;
      case 2: radix_pass<2>(x, pass.m, w); break;
      case 3: radix_pass<3>(x, pass.m, w); break;
      default: radix_pass<5>(x, pass.m, w); break;
    }
  }
}

// What one transform needs of its plan.
struct PlanView {
  std::size_t n = 0;
  std::size_t m = 0;  // complex length
  const LaneFFTPass* passes = nullptr;
  std::size_t pass_count = 0;
  std::size_t local_pass = 0;
  const float* twiddles = nullptr;
  const std::uint32_t* order = nullptr;
  const float* split = nullptr;
};

// The complex FFT of the m values in `data`, in place; output k lands at value order[k]. The
// passes over the whole data run first; once blocks fit the first-level cache, each block runs
// all remaining passes before the next one is touched.
QM_LANE_INLINE void run_passes(const PlanView& plan, float* data) {
  float* end = data + 2 * plan.m * kFFTLanes;
  for (std::size_t i = 0; i < plan.local_pass; ++i) run_level(plan.passes[i], plan.twiddles, data, end);
  if (plan.local_pass == plan.pass_count) return;
  const LaneFFTPass& top = plan.passes[plan.local_pass];
  const std::size_t block = 2 * top.radix * top.m * kFFTLanes;
  for (float* x = data; x < end; x += block) {
    for (std::size_t i = plan.local_pass; i < plan.pass_count; ++i) {
      run_level(plan.passes[i], plan.twiddles, x, x + block);
    }
  }
}

QM_LANE_INLINE Complex output_value(const PlanView& plan, const float* z, std::size_t k) {
  return load_value(z, plan.order[k]);
}

QM_LANE_INLINE void forward_impl(const PlanView& plan, float* in, float* out, float* scratch) {
  const std::size_t m = plan.m;
  if (plan.n % 2 != 0) {
    // Odd: the samples become a complex batch with zero imaginary parts.
    float* data = scratch;
    const Lanes zero = {};
    for (std::size_t k = 0; k < m; ++k) store_value(data, k, {load(in + k * kFFTLanes), zero});
    run_passes(plan, data);
    for (std::size_t k = 0; k <= plan.n / 2; ++k) store_value(out, k, output_value(plan, data, k));
    return;
  }
  // Even: the samples as they lie are z = x[2j] + i·x[2j+1]; Z = FFT_m(z) is split into the
  // spectrum pair by pair, bins k and m-k from Z[k] and Z[m-k].
  run_passes(plan, in);
  const float* z = in;
  const Complex z0 = output_value(plan, z, 0);
  const Lanes zero = {};
  store_value(out, 0, {z0.re + z0.im, zero});
  store_value(out, m, {z0.re - z0.im, zero});
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const Complex a = output_value(plan, z, k);
    const Complex b = output_value(plan, z, m - k);
    const Complex f1 = {a.re + b.re, a.im - b.im};  // a + conj(b)
    const Complex f2 = {a.re - b.re, a.im + b.im};  // a - conj(b)
    const Complex t = rotated(f2, plan.split + 2 * k);
    store_value(out, k, {(f1.re + t.re) * 0.5f, (f1.im + t.im) * 0.5f});
    store_value(out, m - k, {(f1.re - t.re) * 0.5f, (t.im - f1.im) * 0.5f});
  }
}

// The inverse runs the forward passes on the conjugated input: conj(FFT(conj(s))) is the
// unnormalised inverse of s, and conjugation is exact.
QM_LANE_INLINE void inverse_impl(const PlanView& plan, const float* in, float* out, float* scratch) {
  const std::size_t m = plan.m;
  float* data = scratch;
  if (plan.n % 2 != 0) {
    const Lanes zero = {};
    store_value(data, 0, {load(in), zero});
    for (std::size_t k = 1; k <= m / 2; ++k) {
      const Complex x = load_value(in, k);
      store_value(data, k, {x.re, -x.im});
      store_value(data, m - k, x);
    }
    run_passes(plan, data);
    for (std::size_t j = 0; j < m; ++j) store(out + j * kFFTLanes, output_value(plan, data, j).re);
    return;
  }
  // Undo the split: s = 2·(E + i·O) from the spectrum, whose inverse FFT of length m yields the
  // even and odd samples interleaved, as the output lies.
  const Lanes x0 = load(in);
  const Lanes xm = load(in + 2 * m * kFFTLanes);
  store_value(data, 0, {x0 + xm, xm - x0});
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const Complex a = load_value(in, k);
    const Complex b = load_value(in, m - k);
    const Complex even = {a.re + b.re, a.im - b.im};  // a + conj(b)
    const Complex d = {a.re - b.re, a.im + b.im};     // a - conj(b)
    const float* w = plan.split + 2 * k;
    const float u[2] = {w[0], -w[1]};
    const Complex odd = rotated(d, u);
    store_value(data, k, {even.re + odd.re, -(even.im + odd.im)});
    store_value(data, m - k, {even.re - odd.re, -(odd.im - even.im)});
  }
  run_passes(plan, data);
  for (std::size_t j = 0; j < m; ++j) {
    const Complex v = output_value(plan, data, j);
    store_value(out, j, {v.re, -v.im});
  }
}

QM_LANE_INLINE void gather_impl(const float* const* lines, const float* window, std::size_t length, float* out) {
  std::size_t i = 0;
  for (; i + kFFTLanes <= length; i += kFFTLanes) {
    Lanes rows[kFFTLanes];
    for (std::size_t lane = 0; lane < kFFTLanes; ++lane) rows[lane] = load(lines[lane] + i);
    if (window != nullptr) {
      const Lanes w = load(window + i);
      for (Lanes& row : rows) row *= w;
    }
    transpose(rows);
    for (std::size_t j = 0; j < kFFTLanes; ++j) store(out + (i + j) * kFFTLanes, rows[j]);
  }
  for (; i < length; ++i) {
    for (std::size_t lane = 0; lane < kFFTLanes; ++lane) {
      out[i * kFFTLanes + lane] = window != nullptr ? lines[lane][i] * window[i] : lines[lane][i];
    }
  }
}

QM_LANE_INLINE void scatter_impl(const float* lanes, std::size_t length, float scale, float* const* lines,
                                 std::size_t count) {
  std::size_t i = 0;
  if (count == kFFTLanes) {
    for (; i + kFFTLanes <= length; i += kFFTLanes) {
      Lanes rows[kFFTLanes];
      for (std::size_t j = 0; j < kFFTLanes; ++j) rows[j] = load(lanes + (i + j) * kFFTLanes);
      transpose(rows);
      for (std::size_t lane = 0; lane < kFFTLanes; ++lane) store(lines[lane] + i, rows[lane] * scale);
    }
  }
  for (std::size_t lane = 0; lane < count; ++lane) {
    for (std::size_t j = i; j < length; ++j) lines[lane][j] = lanes[j * kFFTLanes + lane] * scale;
  }
}

QUILLMARSH_X86_TARGET("avx2") void gather_avx2(const float* const* lines, const float* window, std::size_t length,
                                                  float* out) {
  gather_impl(lines, window, length, out);
}
void gather_portable(const float* const* lines, const float* window, std::size_t length, float* out) {
  gather_impl(lines, window, length, out);
}
QUILLMARSH_X86_TARGET("avx2") void scatter_avx2(const float* lanes, std::size_t length, float scale,
                                                   float* const* lines, std::size_t count) {
  scatter_impl(lanes, length, scale, lines, count);
}
void scatter_portable(const float* lanes, std::size_t length, float scale, float* const* lines, std::size_t count) {
  scatter_impl(lanes, length, scale, lines, count);
}

QUILLMARSH_X86_TARGET("avx2") void forward_avx2(const PlanView& plan, float* in, float* out, float* scratch) {
  forward_impl(plan, in, out, scratch);
}
void forward_portable(const PlanView& plan, float* in, float* out, float* scratch) {
  forward_impl(plan, in, out, scratch);
}
QUILLMARSH_X86_TARGET("avx2") void inverse_avx2(const PlanView& plan, const float* in, float* out, float* scratch) {
  inverse_impl(plan, in, out, scratch);
}
void inverse_portable(const PlanView& plan, const float* in, float* out, float* scratch) {
  inverse_impl(plan, in, out, scratch);
}

}  // namespace

bool LaneRealFFT::supports(std::size_t n) {
  if (n == 0) return false;
  for (std::size_t p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

LaneRealFFT::LaneRealFFT(std::size_t n) : size_(n), complex_size_(n % 2 == 0 ? n / 2 : n) {
  if (!supports(n)) throw std::invalid_argument("LaneRealFFT length must factor into 2, 3 and 5");
  // Angles are reduced to whole turns before the division, so each table value is the exact one
  // rounded once.
  auto turn = [](std::size_t numerator, std::size_t denominator) {
    return -2.0 * std::numbers::pi * static_cast<double>(numerator % denominator) / static_cast<double>(denominator);
  };
  std::size_t rest = complex_size_;
  while (rest > 1) {
    std::size_t radix = 5;
    if (rest % 4 == 0) {
      radix = 4;
    } else if (rest % 2 == 0) {
      radix = 2;
    } else if (rest % 3 == 0) {
      radix = 3;
    }
    const std::size_t m = rest / radix;
    // The first level whose blocks fit the first-level cache runs block by block.
    if (local_pass_ == passes_.size() && rest * 2 * kFFTLanes * sizeof(float) > kLocalBlockBytes) ++local_pass_;
    passes_.push_back({radix, m, twiddles_.size()});
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t k = 1; k < radix; ++k) {
        const double angle = turn(p * k, rest);
        twiddles_.push_back(static_cast<float>(std::cos(angle)));
        twiddles_.push_back(static_cast<float>(std::sin(angle)));
      }
    }
    rest = m;
  }
  // Where each output lands: output f of a block of radix r and sub-length m sits in sub-block
  // f mod r at the position of output f / r of that sub-block.
  order_.resize(complex_size_);
  for (std::size_t f = 0; f < complex_size_; ++f) {
    std::size_t index = f;
    std::size_t position = 0;
    for (const LaneFFTPass& pass : passes_) {
      position += (index % pass.radix) * pass.m;
      index /= pass.radix;
    }
    order_[f] = static_cast<std::uint32_t>(position);
  }
  if (n % 2 == 0) {
    for (std::size_t k = 0; k <= complex_size_ / 2; ++k) {
      // -i·e^(-iθ) = (-sin θ, -cos θ) for θ = 2πk/n.
      const double angle = -turn(k, n);
      split_twiddles_.push_back(static_cast<float>(-std::sin(angle)));
      split_twiddles_.push_back(static_cast<float>(-std::cos(angle)));
    }
  }
}

std::size_t LaneRealFFT::scratch_floats() const { return size_ % 2 == 0 ? size_ * kFFTLanes : 2 * size_ * kFFTLanes; }

void LaneRealFFT::forward(float* in, float* out, float* scratch) const {
  const PlanView plan{size_,           complex_size_,   passes_.data(),         passes_.size(),
                      local_pass_,     twiddles_.data(), order_.data(),         split_twiddles_.data()};
  if (cpu_has_avx2()) {
    forward_avx2(plan, in, out, scratch);
  } else {
    forward_portable(plan, in, out, scratch);
  }
}

void LaneRealFFT::inverse(const float* in, float* out, float* scratch) const {
  const PlanView plan{size_,           complex_size_,   passes_.data(),         passes_.size(),
                      local_pass_,     twiddles_.data(), order_.data(),         split_twiddles_.data()};
  if (cpu_has_avx2()) {
    inverse_avx2(plan, in, out, scratch);
  } else {
    inverse_portable(plan, in, out, scratch);
  }
}

void gather_lanes(const float* const* lines, const float* window, std::size_t length, float* out) {
  if (cpu_has_avx2()) {
    gather_avx2(lines, window, length, out);
  } else {
    gather_portable(lines, window, length, out);
  }
}

void scatter_lanes(const float* lanes, std::size_t length, float scale, float* const* lines, std::size_t count) {
  if (cpu_has_avx2()) {
    scatter_avx2(lanes, length, scale, lines, count);
  } else {
    scatter_portable(lanes, length, scale, lines, count);
  }
}

}  // namespace engine::audio
