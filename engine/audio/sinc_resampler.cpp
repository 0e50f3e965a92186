/*
 * Resamples mono float audio by a rational ratio with a polyphase windowed-sinc filter. A call
 * validates its options, reduces the rates by their common divisor, fetches the coefficient table
 * from a mutex-guarded cache or builds it, zero-pads the input and runs loops chosen for the
 * processor. The table's memory layout is decided once, at build time; input preparation and the
 * summing loops both branch on the kernel's phase_major flag and must stay in step. Finished
 * kernels are shared as const, so threads apply them without holding the lock.
 */
#include "engine/audio/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "engine/core/cpu_features.h"

namespace engine::audio {
namespace {

// One row of `taps` coefficients per output phase. Kernels built in float keep float storage (the
// values of a `none` kernel are floats too), `float64` kernels keep double storage; only one of
// the two vectors is filled.
struct TorchaudioSincHannResampleKernel {
  // Both rates divided by their greatest common divisor: 48000 Hz to 44100 Hz gives input_step 160
  // and phases 147. One block advances the input by input_step samples and yields one output per
  // phase.
  int64_t input_step = 0;
  int64_t phases = 0;
  // Zeros placed ahead of the input, which is also how far the filter reaches past a block on
  // either side; taps is input_step + 2 * width.
  int64_t width = 0;
  int64_t taps = 0;
  std::vector<double> coefficients;
  std::vector<float> coefficients_f32;
  // Per phase, the span [first, last) outside which every coefficient is zero.
  std::vector<int64_t> first_nonzero;
  std::vector<int64_t> last_nonzero;
  // Stored tap-major ([taps][phases]) instead; only for kernels whose spans are all full.
  bool phase_major = false;

  uint64_t cache_bytes() const { return static_cast<uint64_t>(phases) * static_cast<uint64_t>(taps) * 8; }
};

// Holds everything that shapes the coefficients. The summing precision is left out because it only
// matters when a kernel is applied, so float and double sums share one entry. The rates are stored
// unreduced, so two pairs with the same ratio get separate entries.
struct TorchaudioSincHannResampleKey {
  int32_t input_rate = 0;
  int32_t output_rate = 0;
  int64_t lowpass_filter_width = 0;
  double rolloff = 0.0;
  int32_t kernel_dtype = 0;

  bool operator==(const TorchaudioSincHannResampleKey&) const = default;
};

struct TorchaudioSincHannResampleKeyHash {
  size_t operator()(const TorchaudioSincHannResampleKey& key) const {
    size_t seed = 0;
    // Each step folds in the previous seed, which makes the order of the fields count; a plain xor
    // would give a pair of rates and its reverse the same hash.
    const auto mix = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<int32_t>{}(key.input_rate));
    mix(std::hash<int32_t>{}(key.output_rate));
    mix(std::hash<int64_t>{}(key.lowpass_filter_width));
    mix(std::hash<double>{}(key.rolloff));
    mix(std::hash<int32_t>{}(key.kernel_dtype));
    return seed;
  }
};

using KernelPtr = std::shared_ptr<const TorchaudioSincHannResampleKernel>;

// The entry repeats its key so that eviction, which starts from the list's tail, can find the
// matching index entry. The byte count is stored so that exactly what was added is later
// subtracted.
struct TorchaudioSincHannCachedKernel {
  TorchaudioSincHannResampleKey key;
  KernelPtr kernel;
  uint64_t bytes = 0;
};

// Process-wide least-recently-used cache. Kernels are built outside the mutex: two threads that
// miss on one key may both build it, and the second insertion adopts the first kernel.
class TorchaudioSincHannResampleKernelCache {
 public:
  TorchaudioSincHannResampleKernelCache() { index_.max_load_factor(1.0f); }

  KernelPtr find(const TorchaudioSincHannResampleKey& key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      // Misses are counted here and not on insertion, so two threads racing on one key record two
      // misses for a single entry.
      ++misses_;
      return nullptr;
    }
    ++hits_;
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid
    // while the entry moves to the front.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->kernel;
  }

  // Callers must go on with the returned pointer, not the one they passed in: if another thread
  // inserted the key first, its kernel is returned and the new one is dropped.
  KernelPtr insert(const TorchaudioSincHannResampleKey& key, KernelPtr kernel) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->kernel;
    }
    const uint64_t bytes = kernel->cache_bytes();
    // Tested before the eviction loop, so an oversized kernel does not flush the others for
    // nothing. It also ensures that the loop can finish, since an empty cache then has room. With
    // the starting budget, kernels between 32 MiB and the 64 MiB size limit take this path and are
    // rebuilt on every call.
    if (bytes > budget_) return kernel;  // used for this call only
    while (!entries_.empty() && bytes_ + bytes > budget_) evict_oldest();
    // The list node has to exist before the index can store an iterator to it.
    entries_.push_front({key, kernel, bytes});
    index_.emplace(key, entries_.begin());
    bytes_ += bytes;
    return kernel;
  }

  void set_budget(uint64_t budget) {
    std::lock_guard lock(mutex_);
    budget_ = budget;
    while (!entries_.empty() && bytes_ > budget_) evict_oldest();
  }

  // Taken under one lock, so the four numbers belong to the same moment.
  ResampleKernelCacheStats stats() {
    std::lock_guard lock(mutex_);
    return {entries_.size(), bytes_, hits_, misses_};
  }

 private:
  // A caller that still holds the evicted kernel keeps it alive.
  void evict_oldest() {
    // Needs the mutex held and a non-empty list, which both callers ensure. The reference points
    // into the tail node, so the byte count and the index entry are dealt with before pop_back
    // destroys it.
    const TorchaudioSincHannCachedKernel& oldest = entries_.back();
    bytes_ -= oldest.bytes;
    index_.erase(oldest.key);
    entries_.pop_back();
  }

  std::mutex mutex_;
  uint64_t budget_ = uint64_t{32} << 20;
  uint64_t bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::list<TorchaudioSincHannCachedKernel> entries_;  // most recently used first
  // List iterators survive insertion, removal and reordering of other entries, which is what lets
  // the index hold them.
  std::unordered_map<TorchaudioSincHannResampleKey, std::list<TorchaudioSincHannCachedKernel>::iterator,
                     TorchaudioSincHannResampleKeyHash>
      index_;
};

TorchaudioSincHannResampleKernelCache& kernel_cache() {
  // Built on first use; the language guarantees that concurrent first calls initialise it once.
  static TorchaudioSincHannResampleKernelCache cache;
  return cache;
}

// Carries the reduced sizes from the size check to the builders. The base is rolloff times the
// smaller of input_step and phases, so the cutoff follows the lower of the two rates.
struct KernelGeometry {
  int64_t input_step = 0;
  int64_t phases = 0;
  int64_t width = 0;
  int64_t taps = 0;
  double base = 0.0;
};

// Reduced rates, padding and taps; refuses kernels above the fixed size limit before anything is
// allocated (the products are taken in double so that huge widths cannot overflow).
KernelGeometry kernel_geometry(int input_rate, int output_rate, const TorchaudioSincHannResampleOptions& options) {
  // Worked example with width 6 and rolloff 0.99: 48000 Hz to 44100 Hz has divisor 300, hence step
  // 160, 147 phases and base 145.53. The padding is ceil(6 * 160 / 145.53) = 7 and each phase has
  // 160 + 14 = 174 taps.
  const int g = std::gcd(input_rate, output_rate);
  KernelGeometry geometry;
  geometry.input_step = input_rate / g;
  geometry.phases = output_rate / g;
  geometry.base = options.rolloff * static_cast<double>(std::min(geometry.input_step, geometry.phases));
  const double width = std::ceil(static_cast<double>(options.lowpass_filter_width) *
                                 static_cast<double>(geometry.input_step) / geometry.base);
  const double bytes = static_cast<double>(geometry.phases) *
                       (static_cast<double>(geometry.input_step) + 2.0 * width) * 8.0;
  // An extremely small rolloff can drive the width to infinity; the comparison refuses that too,
  // so the conversion to an integer below sees only finite values.
  if (bytes > static_cast<double>(k_max_sinc_resample_kernel_bytes)) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "torchaudio Hann resampling kernel for %d Hz to %d Hz is too large (%.0f bytes, limit %llu bytes); "
                  "resample to a rate that shares a larger common divisor first",
                  input_rate, output_rate, bytes, static_cast<unsigned long long>(k_max_sinc_resample_kernel_bytes));
    throw std::runtime_error(text);
  }
  // Exact: the product of lpw and the input step is below 2^53 once the size check has passed.
  geometry.width = static_cast<int64_t>(width);
  geometry.taps = geometry.input_step + 2 * geometry.width;
  return geometry;
}

// Evaluates the filter in double and, if asked, rounds only the finished coefficient to float.
// Rows are written one phase after another, the layout that find_nonzero_spans expects.
void build_double_kernel(const KernelGeometry& g, int64_t lpw, bool round_to_float,
                         TorchaudioSincHannResampleKernel& kernel) {
  constexpr double pi = 3.141592653589793;
  const auto lpw_d = static_cast<double>(lpw);
  const auto orig = static_cast<double>(g.input_step);
  const auto phases = static_cast<double>(g.phases);
  const double scale = g.base / orig;
  const auto count = static_cast<size_t>(g.phases * g.taps);
  if (round_to_float) {
    kernel.coefficients_f32.resize(count);
  } else {
    kernel.coefficients.resize(count);
  }
  for (int64_t i = 0; i < g.phases; ++i) {
    for (int64_t j = 0; j < g.taps; ++j) {
      // Distance, in zero crossings of the sinc, between the input sample under tap j and the
      // output instant of phase i. For phase 0 it is zero at j = width, where the coefficient
      // peaks at exactly the scale.
      double t = (static_cast<double>(j - g.width) / orig - static_cast<double>(i) / phases) * g.base;
      // Beyond the window's edge the squared cosine would rise again, so farther taps are pinned
      // to the edge, where it is almost zero. Such tiny values can become exactly zero when
      // rounded to float.
      t = std::clamp(t, -lpw_d, lpw_d);
      const double a = t * pi;
      const double w = std::cos(a / lpw_d * 0.5);
      // The limit of sin(a) / a at zero, where the division itself would give NaN.
      const double s = a == 0.0 ? 1.0 : std::sin(a) / a;
      const double coefficient = ((w * w) * s) * scale;
      const size_t at = static_cast<size_t>(i * g.taps + j);
      if (round_to_float) {
        kernel.coefficients_f32[at] = static_cast<float>(coefficient);
      } else {
        kernel.coefficients[at] = coefficient;
      }
    }
  }
}

// Same formula as build_double_kernel, but with each step rounded to float, so its coefficients
// differ in the last bits from double ones rounded at the end. Only the base and the scale are
// computed in double first and then narrowed once.
void build_float_kernel(const KernelGeometry& g, int64_t lpw, TorchaudioSincHannResampleKernel& kernel) {
  constexpr float pi = 3.1415927f;
  const auto lpw_f = static_cast<float>(lpw);
  const auto base = static_cast<float>(g.base);
  const auto orig = static_cast<float>(g.input_step);
  const auto phases = static_cast<float>(g.phases);
  const auto scale = static_cast<float>(g.base / static_cast<double>(g.input_step));
  kernel.coefficients_f32.resize(static_cast<size_t>(g.phases * g.taps));
  for (int64_t i = 0; i < g.phases; ++i) {
    const float phase_offset = static_cast<float>(i) / phases;
    for (int64_t j = 0; j < g.taps; ++j) {
      float t = (static_cast<float>(j - g.width) / orig - phase_offset) * base;
      t = std::clamp(t, -lpw_f, lpw_f);
      const float a = t * pi;
      const float w = std::cos(a / lpw_f * 0.5f);
      const float s = a == 0.0f ? 1.0f : std::sin(a) / a;
      // The grouping differs from the double builder's ((w * w) * s). Float products are not
      // associative, so regrouping them would change coefficients.
      kernel.coefficients_f32[static_cast<size_t>(i * g.taps + j)] = (w * (w * s)) * scale;
    }
  }
}

// Trims zeros from the two ends of each row only; zeros in the middle stay in the span. A row of
// 0, 0.2, 0, 0.5, 0 gives [1, 4), and an all-zero row gives an empty span at taps. It must run
// before any transposition, because it reads rows by phase.
template <typename T>
void find_nonzero_spans(const std::vector<T>& coefficients, TorchaudioSincHannResampleKernel& kernel) {
  kernel.first_nonzero.assign(static_cast<size_t>(kernel.phases), 0);
  kernel.last_nonzero.assign(static_cast<size_t>(kernel.phases), 0);
  for (int64_t p = 0; p < kernel.phases; ++p) {
    const T* row = coefficients.data() + p * kernel.taps;
    int64_t first = 0;
    int64_t last = kernel.taps;
    while (first < last && row[first] == T(0)) ++first;
    while (last > first && row[last - 1] == T(0)) --last;
    kernel.first_nonzero[static_cast<size_t>(p)] = first;
    kernel.last_nonzero[static_cast<size_t>(p)] = last;
  }
}

// From this many phases on, sums run across phases rather than across blocks. Skipping zero
// coefficients per phase does not fit that order, so only kernels without any use it (in practice
// all: a windowed-sinc coefficient is exactly zero only by underflow).
constexpr int64_t k_phase_major_min_phases = 16;

// Relies on the spans already being filled in: one phase with a zero at either end keeps the whole
// kernel in row order.
template <typename T>
void store_phase_major_when_full(std::vector<T>& coefficients, TorchaudioSincHannResampleKernel& kernel) {
  if (kernel.phases < k_phase_major_min_phases) return;
  for (int64_t p = 0; p < kernel.phases; ++p) {
    if (kernel.first_nonzero[static_cast<size_t>(p)] != 0 || kernel.last_nonzero[static_cast<size_t>(p)] != kernel.taps) {
      return;
    }
  }
  std::vector<T> transposed(coefficients.size());
  for (int64_t p = 0; p < kernel.phases; ++p) {
    for (int64_t q = 0; q < kernel.taps; ++q) {
      // With 147 phases and 174 taps, the coefficient of phase 5 and tap 2 moves from index 5 *
      // 174 + 2 = 872 to 2 * 147 + 5 = 299.
      transposed[static_cast<size_t>(q * kernel.phases + p)] = coefficients[static_cast<size_t>(p * kernel.taps + q)];
    }
  }
  coefficients = std::move(transposed);
  // From here on, coefficients must be addressed as tap * phases + phase.
  kernel.phase_major = true;
}

KernelPtr build_kernel(const KernelGeometry& g, const TorchaudioSincHannResampleOptions& options) {
  auto kernel = std::make_shared<TorchaudioSincHannResampleKernel>();
  kernel->input_step = g.input_step;
  kernel->phases = g.phases;
  kernel->width = g.width;
  kernel->taps = g.taps;
  switch (options.kernel_dtype) {
    case TorchaudioKernelDtype::float32:
      build_float_kernel(g, options.lowpass_filter_width, *kernel);
      break;
    case TorchaudioKernelDtype::none:
      build_double_kernel(g, options.lowpass_filter_width, true, *kernel);
      break;
    default:  // float64 and any other value
      build_double_kernel(g, options.lowpass_filter_width, false, *kernel);
      break;
  }
  // Tells which storage the builder filled; a kernel has at least one phase and one tap, so the
  // vector in use is never empty.
  if (kernel->coefficients.empty()) {
    find_nonzero_spans(kernel->coefficients_f32, *kernel);
    store_phase_major_when_full(kernel->coefficients_f32, *kernel);
  } else {
    find_nonzero_spans(kernel->coefficients, *kernel);
    store_phase_major_when_full(kernel->coefficients, *kernel);
  }
  return kernel;
}

KernelPtr obtain_kernel(int input_rate, int output_rate, const TorchaudioSincHannResampleOptions& options) {
  // Runs even when the kernel is cached, so an oversized pair of rates throws before the lookup
  // and leaves the hit and miss counts alone.
  const KernelGeometry geometry = kernel_geometry(input_rate, output_rate, options);
  const TorchaudioSincHannResampleKey key{input_rate, output_rate, options.lowpass_filter_width, options.rolloff,
                                          static_cast<int32_t>(options.kernel_dtype)};
  auto& cache = kernel_cache();
  if (KernelPtr cached = cache.find(key)) return cached;
  return cache.insert(key, build_kernel(geometry, options));
}

// Float sums (product, then sum); double sums are fused multiply-adds of the widened input.
template <typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void accumulate_scaled(Accumulator* acc, const float* x, Coefficient c,
                                                             int64_t count) {
  if constexpr (std::is_same_v<Accumulator, float>) {
    const auto cf = static_cast<float>(c);
    for (int64_t j = 0; j < count; ++j) acc[j] = acc[j] + x[j] * cf;
  } else {
    const auto cd = static_cast<double>(c);
    for (int64_t j = 0; j < count; ++j) acc[j] = std::fma(static_cast<double>(x[j]), cd, acc[j]);
  }
}

// Four taps per pass over the sums of `Blocks` consecutive blocks, added in tap order: each sum is
// loaded and stored once per four products, and each coefficient is loaded once per `Blocks` blocks
// (the coefficients of all phases are too many to stay in the first-level cache).
template <int Blocks, typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void accumulate_four_rows(Accumulator* acc, const float* x, int64_t x_step,
                                                                const Coefficient* rows, int64_t stride,
                                                                int64_t count) {
  const Coefficient* r0 = rows;
  const Coefficient* r1 = rows + stride;
  const Coefficient* r2 = rows + 2 * stride;
  const Coefficient* r3 = rows + 3 * stride;
  if constexpr (std::is_same_v<Accumulator, float>) {
    // The samples are copied to locals first, so the loop over the phases reads only coefficients
    // and sums, and its stores to acc cannot force x to be loaded again.
    float xs[Blocks][4];
    for (int b = 0; b < Blocks; ++b) {
      for (int t = 0; t < 4; ++t) xs[b][t] = x[b * x_step + t];
    }
    for (int64_t j = 0; j < count; ++j) {
      const auto c0 = static_cast<float>(r0[j]), c1 = static_cast<float>(r1[j]);
      const auto c2 = static_cast<float>(r2[j]), c3 = static_cast<float>(r3[j]);
      for (int b = 0; b < Blocks; ++b) {
        // The chain runs strictly from tap 0 to tap 3, giving the additions the same order as four
        // accumulate_row calls. Adding the products pairwise would round differently.
        float a = acc[b * stride + j] + xs[b][0] * c0;
        a = a + xs[b][1] * c1;
        a = a + xs[b][2] * c2;
        acc[b * stride + j] = a + xs[b][3] * c3;
      }
    }
  } else {
    double xs[Blocks][4];
    for (int b = 0; b < Blocks; ++b) {
      for (int t = 0; t < 4; ++t) xs[b][t] = x[b * x_step + t];
    }
    for (int64_t j = 0; j < count; ++j) {
      const auto c0 = static_cast<double>(r0[j]), c1 = static_cast<double>(r1[j]);
      const auto c2 = static_cast<double>(r2[j]), c3 = static_cast<double>(r3[j]);
      for (int b = 0; b < Blocks; ++b) {
        double a = std::fma(xs[b][0], c0, acc[b * stride + j]);
        a = std::fma(xs[b][1], c1, a);
        a = std::fma(xs[b][2], c2, a);
        acc[b * stride + j] = std::fma(xs[b][3], c3, a);
      }
    }
  }
}

// Handles the taps left over after the groups of four: 174 taps make 43 groups and two single
// rows. The sums of block b start at acc + b * stride, as in accumulate_four_rows.
template <int Blocks, typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void accumulate_row(Accumulator* acc, const float* x, int64_t x_step,
                                                          const Coefficient* row, int64_t stride, int64_t count) {
  for (int b = 0; b < Blocks; ++b) {
    Accumulator* sums = acc + b * stride;
    if constexpr (std::is_same_v<Accumulator, float>) {
      const float xb = x[b * x_step];
      for (int64_t j = 0; j < count; ++j) sums[j] = sums[j] + xb * static_cast<float>(row[j]);
    } else {
      const auto xb = static_cast<double>(x[b * x_step]);
      for (int64_t j = 0; j < count; ++j) sums[j] = std::fma(xb, static_cast<double>(row[j]), sums[j]);
    }
  }
}

// The zero-padded input, either as one line or split into `input_step` streams (stream r holding
// padded positions r, r + step, r + 2·step, ...).
struct PreparedInput {
  std::vector<float> values;
  int64_t stream_length = 0;

  const float* stream(int64_t r) const { return values.data() + r * stream_length; }
};

PreparedInput prepare_input(const std::vector<float>& x, const TorchaudioSincHannResampleKernel& kernel,
                            int64_t blocks) {
  const int64_t step = kernel.input_step;
  const auto n = static_cast<int64_t>(x.size());
  PreparedInput in;
  if (kernel.phase_major) {
    // Ends exactly where the last block's last tap reads. For 1000 samples at 48000 Hz to 44100 Hz
    // there are 7 blocks, so the line holds 6 * 160 + 174 = 1134 values: 7 zeros, the input, then
    // 127 zeros.
    in.stream_length = (blocks - 1) * step + kernel.taps;
    in.values.assign(static_cast<size_t>(in.stream_length), 0.0f);
    const int64_t first = std::min(kernel.width, in.stream_length);
    const int64_t count = std::min(n, in.stream_length - first);
    std::copy_n(x.begin(), count, in.values.begin() + first);
    return in;
  }
  // The highest index read is blocks - 1 + (taps - 1) / step, so this length leaves one element to
  // spare.
  in.stream_length = blocks + (kernel.taps - 1) / step + 1;
  in.values.assign(static_cast<size_t>(step * in.stream_length), 0.0f);
  for (int64_t r = 0; r < step; ++r) {
    float* stream = in.values.data() + r * in.stream_length;
    for (int64_t i = 0; i < in.stream_length; ++i) {
      // Undoes the padding offset; negative positions and those past the end keep their zero. With
      // step 3 and width 19, stream 1 meets the first real sample at index 6, since 18 + 1 - 19 =
      // 0.
      const int64_t position = i * step + r - kernel.width;
      if (position >= 0 && position < n) stream[i] = x[static_cast<size_t>(position)];
    }
  }
  return in;
}

// Bounds the accumulator on the stack to 2 KiB for double sums. The tile size only groups the
// work; each output still adds its taps in the same order.
constexpr int64_t k_block_tile = 256;

// Few phases: the sums of one phase over a tile of consecutive blocks advance side by side, tap
// after tap, each tap reading consecutive values of one input stream.
template <typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void apply_block_major(const TorchaudioSincHannResampleKernel& kernel,
                                                             const Coefficient* coefficients,
                                                             const PreparedInput& in, int64_t blocks,
                                                             int64_t output_length, float* out) {
  Accumulator acc[k_block_tile];
  for (int64_t b0 = 0; b0 < blocks; b0 += k_block_tile) {
    const int64_t tile = std::min(k_block_tile, blocks - b0);
    for (int64_t p = 0; p < kernel.phases; ++p) {
      std::fill(acc, acc + tile, Accumulator(0));
      const Coefficient* row = coefficients + p * kernel.taps;
      const int64_t last = kernel.last_nonzero[static_cast<size_t>(p)];
      for (int64_t q = kernel.first_nonzero[static_cast<size_t>(p)]; q < last; ++q) {
        // Tap q of block b reads padded position b * step + q, which is element b + q / step of
        // stream q % step. Neighbouring blocks therefore read neighbouring values: with step 3,
        // tap 7 uses stream 1 from offset 2.
        const float* x = in.stream(q % kernel.input_step) + b0 + q / kernel.input_step;
        accumulate_scaled(acc, x, row[q], tile);
      }
      for (int64_t j = 0; j < tile; ++j) {
        const int64_t k = (b0 + j) * kernel.phases + p;
        // The last block can extend past the output length; its surplus sums are dropped.
        if (k < output_length) out[k] = static_cast<float>(acc[j]);
      }
    }
  }
}

// Many phases, no zero coefficients: every phase of one block reads the same input samples, so
// each sample is multiplied with the column of all phases' coefficients (stored tap-major). Blocks
// go `Blocks` at a time through the coefficients; every output keeps its own order of additions.
template <int Blocks, typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void apply_phase_major_blocks(const TorchaudioSincHannResampleKernel& kernel,
                                                                    const Coefficient* coefficients,
                                                                    const PreparedInput& in, int64_t b,
                                                                    int64_t output_length, float* out,
                                                                    Accumulator* acc) {
  const int64_t phases = kernel.phases;
  // The caller reuses one buffer for all groups, so the sums have to be cleared each time.
  std::fill(acc, acc + Blocks * phases, Accumulator(0));
  const float* x = in.values.data() + b * kernel.input_step;
  int64_t q = 0;
  for (; q + 4 <= kernel.taps; q += 4) {
    accumulate_four_rows<Blocks>(acc, x + q, kernel.input_step, coefficients + q * phases, phases, phases);
  }
  for (; q < kernel.taps; ++q) {
    accumulate_row<Blocks>(acc, x + q, kernel.input_step, coefficients + q * phases, phases, phases);
  }
  for (int64_t k = b * phases; k < std::min((b + Blocks) * phases, output_length); ++k) {
    out[k] = static_cast<float>(acc[k - b * phases]);
  }
}

// Sets both the group size and, in apply_loops, the size of the sum buffer, so the two change
// together.
constexpr int k_phase_major_blocks = 4;

template <typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void apply_phase_major(const TorchaudioSincHannResampleKernel& kernel,
                                                             const Coefficient* coefficients,
                                                             const PreparedInput& in, int64_t blocks,
                                                             int64_t output_length, float* out, Accumulator* acc) {
  int64_t b = 0;
  for (; b + k_phase_major_blocks <= blocks; b += k_phase_major_blocks) {
    apply_phase_major_blocks<k_phase_major_blocks>(kernel, coefficients, in, b, output_length, out, acc);
  }
  // Leftover blocks go one at a time through the same code: 7 blocks make one group of four and
  // three singles.
  for (; b < blocks; ++b) apply_phase_major_blocks<1>(kernel, coefficients, in, b, output_length, out, acc);
}

template <typename Coefficient, typename Accumulator>
__attribute__((always_inline)) inline void apply_loops(const TorchaudioSincHannResampleKernel& kernel,
                                                       const void* coefficients, const PreparedInput& in,
                                                       int64_t blocks, int64_t output_length, float* out) {
  // The pointer's type was erased so that all variants fit one ApplyFn signature. Coefficient must
  // therefore match the vector that was filled; apply_kernel makes that choice.
  const auto* c = static_cast<const Coefficient*>(coefficients);
  if (kernel.phase_major) {
    // Allocated per call and not kept in the kernel, because several threads may be applying the
    // same kernel at once.
    std::vector<Accumulator> acc(static_cast<size_t>(kernel.phases) * k_phase_major_blocks);
    apply_phase_major<Coefficient, Accumulator>(kernel, c, in, blocks, output_length, out, acc.data());
  } else {
    apply_block_major<Coefficient, Accumulator>(kernel, c, in, blocks, output_length, out);
  }
}

using ApplyFn = void (*)(const TorchaudioSincHannResampleKernel&, const void*, const PreparedInput&, int64_t, int64_t,
                         float*);

// GCC's unroll-and-jam would fuse consecutive taps of the block-major loop into one scalar body
// that the vectoriser no longer handles; the tiles already give the loads enough reuse without it.
// The attribute is GCC's own; clang has no such pass to turn off.
#if defined(__clang__)
#define QUILLMARSH_SINC_LOOP_OPTIONS
#else
#define QUILLMARSH_SINC_LOOP_OPTIONS __attribute__((optimize("no-loop-unroll-and-jam")))
#endif

template <typename Coefficient, typename Accumulator>
QUILLMARSH_SINC_LOOP_OPTIONS void apply_baseline(const TorchaudioSincHannResampleKernel& kernel, const void* coefficients, const PreparedInput& in,
                    int64_t blocks, int64_t output_length, float* out) {
  apply_loops<Coefficient, Accumulator>(kernel, coefficients, in, blocks, output_length, out);
}

// Forced inlining places the shared loops inside this function, so they are compiled with its
// instruction set. It may run only after the processor check in select_apply; elsewhere its
// instructions could be illegal.
template <typename Coefficient, typename Accumulator>
QUILLMARSH_SINC_LOOP_OPTIONS QUILLMARSH_X86_TARGET("avx2,fma") void apply_avx2(const TorchaudioSincHannResampleKernel& kernel,
                                                     const void* coefficients, const PreparedInput& in, int64_t blocks,
                                                     int64_t output_length, float* out) {
  apply_loops<Coefficient, Accumulator>(kernel, coefficients, in, blocks, output_length, out);
}

// The loops are compiled twice; wider registers change no result, since every output keeps its
// own order of additions and fused steps are exactly rounded either way.
template <typename Coefficient, typename Accumulator>
QUILLMARSH_SINC_LOOP_OPTIONS QUILLMARSH_X86_TARGET("avx512f,avx512vl,avx2,fma") void apply_avx512(
    const TorchaudioSincHannResampleKernel& kernel, const void* coefficients, const PreparedInput& in, int64_t blocks,
    int64_t output_length, float* out) {
  apply_loops<Coefficient, Accumulator>(kernel, coefficients, in, blocks, output_length, out);
}

template <typename Coefficient, typename Accumulator>
ApplyFn select_apply() {
  // The widest variant is tried first and needs both features, because its target string enables
  // both.
  if (core::cpu_has_avx512f() && core::cpu_has_avx512vl()) return &apply_avx512<Coefficient, Accumulator>;
  return core::cpu_has_avx2_fma() ? &apply_avx2<Coefficient, Accumulator> : &apply_baseline<Coefficient, Accumulator>;
}

std::vector<float> apply_kernel(const TorchaudioSincHannResampleKernel& kernel, const std::vector<float>& x,
                                bool accumulate_in_double) {
  // ceil(new·n / orig) with the integer product exact before the division.
  const double product = static_cast<double>(static_cast<unsigned __int128>(kernel.phases) * x.size());
  // Rounds up so that a partial last period still produces its output: 1000 samples with 147
  // phases and step 160 give 918.75, hence 919 outputs in 7 blocks.
  const auto output_length = static_cast<int64_t>(std::ceil(product / static_cast<double>(kernel.input_step)));
  std::vector<float> out(static_cast<size_t>(output_length));
  if (output_length == 0) return out;
  const int64_t blocks = (output_length + kernel.phases - 1) / kernel.phases;
  const PreparedInput in = prepare_input(x, kernel, blocks);
  const bool double_storage = !kernel.coefficients.empty();
  const void* coefficients = double_storage ? static_cast<const void*>(kernel.coefficients.data())
                                            : static_cast<const void*>(kernel.coefficients_f32.data());
  ApplyFn apply = nullptr;
  // Storage and summing precision are independent, which gives four combinations. Double
  // coefficients with float sums are narrowed as they are used, inside the loops.
  if (double_storage) {
    apply = accumulate_in_double ? select_apply<double, double>() : select_apply<double, float>();
  } else {
    apply = accumulate_in_double ? select_apply<float, double>() : select_apply<float, float>();
  }
  apply(kernel, coefficients, in, blocks, output_length, out.data());
  return out;
}

}  // namespace

// Sets each field explicitly, so the preset stays the same if the struct's defaults change.
TorchaudioSincHannResampleOptions torchaudio_sinc_hann_float32_options() {
  TorchaudioSincHannResampleOptions options;
  options.lowpass_filter_width = 6;
  options.rolloff = 0.99;
  options.kernel_dtype = TorchaudioKernelDtype::float32;
  options.accumulate_in_double = 0;
  return options;
}

std::vector<float> resample_mono_torchaudio_sinc_hann(const std::vector<float>& samples, int input_rate,
                                                      int output_rate, const TorchaudioSincHannResampleOptions& options) {
  if (input_rate < 1 || output_rate < 1) {
    throw std::runtime_error("torchaudio Hann resampling requires positive sample rates");
  }
  if (input_rate == output_rate || samples.empty()) return samples;
  // The width is also the divisor of the window's argument, so zero must not reach the kernel
  // builders.
  if (options.lowpass_filter_width < 1) {
    throw std::runtime_error("torchaudio Hann resampling requires positive lowpass filter width");
  }
  // Written as a negated range test because comparisons with NaN are false, so NaN is refused as
  // well. That matters for the cache too: a NaN in a key would never compare equal to itself.
  if (!(options.rolloff > 0.0 && options.rolloff <= 1.0)) {
    throw std::runtime_error("torchaudio Hann resampling requires rolloff in (0, 1]");
  }
  // This local pointer keeps the kernel alive while it is applied, even if another thread evicts
  // it from the cache meanwhile.
  const KernelPtr kernel = obtain_kernel(input_rate, output_rate, options);
  return apply_kernel(*kernel, samples, options.accumulate_in_double != 0);
}

// Takes effect at once: lowering the budget evicts from the least recently used end before the
// call returns.
void set_resample_kernel_cache_budget_bytes(size_t bytes) { kernel_cache().set_budget(bytes); }

ResampleKernelCacheStats resample_kernel_cache_stats() { return kernel_cache().stats(); }

}  // namespace engine::audio
