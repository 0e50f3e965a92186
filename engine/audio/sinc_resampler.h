#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::audio {

// Precision of the resampling kernel, after torchaudio's three ways of building it.
enum class TorchaudioKernelDtype : int32_t {
  none = 0,     // computed in double, each coefficient rounded to float (transforms.Resample)
  float32 = 1,  // computed in float (functional.resample of float32 audio)
  float64 = 2,  // computed and kept in double (functional.resample of float64 audio)
};

struct TorchaudioSincHannResampleOptions {
  int64_t lowpass_filter_width = 6;  // zero crossings of the sinc on each side; at least 1
  double rolloff = 0.99;             // fraction of the lower Nyquist frequency kept; in (0, 1]
  TorchaudioKernelDtype kernel_dtype = TorchaudioKernelDtype::float32;
  int32_t accumulate_in_double = 0;  // sum the products in double (non-zero) or in float
};

// Width 6, rolloff 0.99, float32 kernel, float sums: torchaudio.functional.resample on float32.
TorchaudioSincHannResampleOptions torchaudio_sinc_hann_float32_options();

// Kernels larger than this are refused rather than built: a pair of rates whose greatest common
// divisor is small (44101 Hz to 16000 Hz, say) would need gigabytes of coefficients.
inline constexpr uint64_t k_max_sinc_resample_kernel_bytes = uint64_t{64} << 20;

// torchaudio-compatible windowed-sinc (Hann) resampling of mono audio: a polyphase filter with one
// phase per output sample of a period, applied with zero padding at both ends. The output has
// ceil(n × output_rate / input_rate) samples. Equal rates return a copy and empty input an empty
// vector, without reading the options. Kernels come from a process-wide cache shared by all threads.
std::vector<float> resample_mono_torchaudio_sinc_hann(const std::vector<float>& samples, int input_rate,
                                                      int output_rate, const TorchaudioSincHannResampleOptions& options);

struct ResampleKernelCacheStats {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// Least-recently-used kernels are evicted to stay within the budget (32 MiB at start); a budget of
// 0 empties the cache and keeps it empty. A kernel is counted at 8 bytes per coefficient.
void set_resample_kernel_cache_budget_bytes(size_t bytes);
ResampleKernelCacheStats resample_kernel_cache_stats();

}  // namespace engine::audio
