#include "engine/audio/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "engine/audio/lane_fft.h"
#include "engine/audio/parallel_blocks.h"
#include "engine/audio/real_fft_kernel.h"
#include "engine/audio/vector_fma.h"
#include "engine/core/worker_threads.h"

namespace engine::audio {
namespace {

struct STFTWindowKey {
  uint64_t win_length = 0;
  int32_t window = 0;
  bool operator==(const STFTWindowKey&) const = default;
};

struct STFTWindowKeyHash {
  size_t operator()(const STFTWindowKey& key) const {
    return static_cast<size_t>(key.win_length * 1315423911ULL +
                               static_cast<uint64_t>(static_cast<int64_t>(key.window)));
  }
};

// The callers' numerical match depends on these exact steps: i and the denominator pass through
// float before the double product and division, and the single-precision form is one fused step.
std::vector<float> make_hann_window(uint64_t length, int32_t kind) {
  if (length == 0) return {};
  if (length == 1) return {1.0f};
  std::vector<float> values(length);
  if (kind == static_cast<int32_t>(STFTWindowKind::hann_periodic_float)) {
    const float step = static_cast<float>(2.0 * std::numbers::pi / static_cast<double>(length));
    for (uint64_t i = 0; i < length; ++i) {
      values[i] = std::fma(-0.5f, std::cos(step * static_cast<float>(i)), 0.5f);
    }
    return values;
  }
  const uint64_t denominator = kind == static_cast<int32_t>(STFTWindowKind::hann_periodic) ? length : length - 1;
  const double d = static_cast<double>(static_cast<float>(denominator));
  for (uint64_t i = 0; i < length; ++i) {
    const double argument = (static_cast<double>(static_cast<float>(i)) * (2.0 * std::numbers::pi)) / d;
    values[i] = static_cast<float>(0.5 + (-0.5) * std::cos(argument));
  }
  return values;
}

const std::vector<float>& get_cached_window_impl(uint64_t length, int32_t kind) {
  static std::mutex mutex;
  static std::unordered_map<STFTWindowKey, std::vector<float>, STFTWindowKeyHash> windows;
  std::lock_guard<std::mutex> lock(mutex);
  const STFTWindowKey key{length, kind};
  auto found = windows.find(key);
  if (found == windows.end()) found = windows.emplace(key, make_hann_window(length, kind)).first;
  // Entries are never changed or removed, so the reference outlives the lock.
  return found->second;
}

// Sample index j of a signal of `length` >= 2 samples, mirrored at both edges without repeating
// them; the mirror image repeats every 2·(length - 1) samples, however far out j lies.
int64_t reflect_index(int64_t j, int64_t length) {
  const int64_t period = 2 * (length - 1);
  int64_t folded = (j < 0 ? -j : j) % period;
  return folded >= length ? period - folded : folded;
}

// Groups of up to kFFTLanes consecutive frames of one signal, the unit of work of the forward
// transform: a group's frames are transformed together, one per lane, and its bins are written
// as runs of consecutive frames, as the [bin][frame] layout wants them.
struct FrameGroups {
  int64_t frames = 0;
  int64_t per_signal = 0;
  size_t total = 0;

  FrameGroups(int64_t batch, int64_t frame_count)
      : frames(frame_count),
        per_signal((frame_count + static_cast<int64_t>(kFFTLanes) - 1) / static_cast<int64_t>(kFFTLanes)),
        total(static_cast<size_t>(batch * per_signal)) {}

  int64_t signal(size_t group) const { return static_cast<int64_t>(group) / per_signal; }
  int64_t first_frame(size_t group) const {
    return static_cast<int64_t>(group) % per_signal * static_cast<int64_t>(kFFTLanes);
  }
  int64_t count(size_t group) const {
    return std::min<int64_t>(static_cast<int64_t>(kFFTLanes), frames - first_frame(group));
  }
};

// Workers for `groups` groups of transforms of the kernel's length.
size_t group_workers(const RealFFTKernel& kernel, size_t threads, size_t groups) {
  return core::resolve_worker_count(threads, groups, (kernel.min_lines_per_worker() + kFFTLanes - 1) / kFFTLanes);
}

enum class STFTOutput { complex, magnitude };

template <STFTOutput Output>
AudioTensor run_stft(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                     int64_t length, const STFTConfig& config, size_t threads) {
  const auto samples = shape_element_count({batch, length});
  if (!samples || *samples != signal.size() || window.size() != config.win_length) {
    throw std::runtime_error("STFT input size mismatch");
  }
  if (config.n_fft < 1 || config.hop_length < 1 || config.win_length > static_cast<uint64_t>(config.n_fft)) {
    throw std::runtime_error("STFT config is invalid");
  }
  const int64_t n_fft = config.n_fft;
  const int64_t hop = config.hop_length;
  const int64_t win = static_cast<int64_t>(config.win_length);
  const int64_t pad = config.center ? n_fft / 2 : 0;
  const int64_t bins = n_fft / 2 + 1;
  // A signal too short for one frame gives no frames rather than a negative count.
  const int64_t frames = std::max<int64_t>(0, (length + 2 * pad - n_fft) / hop + 1);
  const int64_t offset = (n_fft - win) / 2;
  const bool reflect = config.pad_mode == STFTPadMode::reflect;

  AudioTensor result;
  result.shape = {batch, bins, frames};
  if constexpr (Output == STFTOutput::complex) result.shape.push_back(2);
  const auto values = shape_element_count({batch, bins, frames, Output == STFTOutput::complex ? 2 : 1});
  if (!values) throw std::length_error("STFT output is too large");
  // Every value is written below unless there is nothing to transform.
  if (batch < 1 || frames < 1 || win < 1) {
    result.data.assign(*values, 0.0f);
    return result;
  }
  result.data.resize(*values);

  // Nothing to mirror in a signal of fewer than two samples: fail instead of folding forever.
  const int64_t first_index = offset - pad;
  const int64_t last_index = (frames - 1) * hop + offset - pad + win - 1;
  if (reflect && length < 2 && (first_index < 0 || last_index >= length)) {
    throw std::runtime_error("STFT reflect padding needs at least 2 samples");
  }

  const auto kernel = lookup_real_fft_kernel(static_cast<size_t>(n_fft));
  const FrameGroups groups(batch, frames);
  constexpr int64_t L = static_cast<int64_t>(kFFTLanes);
  run_parallel_blocks(groups.total, group_workers(*kernel, threads, groups.total), [&](size_t begin, size_t end) {
    std::vector<float> lanes(static_cast<size_t>(n_fft * L));
    std::vector<float> spectrum(static_cast<size_t>(2 * bins * L));
    std::vector<float> scratch(kernel->scratch_floats());
    // The last group of a signal may hold fewer frames than there are lanes: its moduli go here
    // first.
    std::vector<float> tail(Output == STFTOutput::magnitude ? static_cast<size_t>(bins * L) : 0);

    for (size_t group = begin; group < end; ++group) {
      const int64_t b = groups.signal(group);
      const int64_t t0 = groups.first_frame(group);
      const int64_t count = groups.count(group);
      const float* x = signal.data() + b * length;
      // The transform uses the lanes as its work buffer: positions outside the window and lanes
      // without a frame are cleared each time.
      if (win < n_fft) {
        std::fill(lanes.begin(), lanes.begin() + offset * L, 0.0f);
        std::fill(lanes.begin() + (offset + win) * L, lanes.end(), 0.0f);
      }
      float* windowed = lanes.data() + offset * L;
      const int64_t j_first = t0 * hop + offset - pad;
      const int64_t j_last = (t0 + count - 1) * hop + offset - pad + win;
      if (count == L && j_first >= 0 && j_last <= length) {
        const float* lines[kFFTLanes];
        for (int64_t lane = 0; lane < L; ++lane) lines[lane] = x + j_first + lane * hop;
        gather_lanes(lines, window.data(), static_cast<size_t>(win), windowed);
      } else {
        for (int64_t lane = 0; lane < L; ++lane) {
          float* dst = windowed + lane;
          if (lane >= count) {
            for (int64_t k = 0; k < win; ++k) dst[k * L] = 0.0f;
            continue;
          }
          const int64_t j0 = (t0 + lane) * hop + offset - pad;
          if (j0 >= 0 && j0 + win <= length) {
            for (int64_t k = 0; k < win; ++k) dst[k * L] = x[j0 + k] * window[k];
          } else if (reflect) {
            for (int64_t k = 0; k < win; ++k) dst[k * L] = x[reflect_index(j0 + k, length)] * window[k];
          } else {
            for (int64_t k = 0; k < win; ++k) {
              const int64_t j = j0 + k;
              dst[k * L] = (j >= 0 && j < length ? x[j] : 0.0f) * window[k];
            }
          }
        }
      }
      kernel->forward(lanes.data(), spectrum.data(), scratch.data());

      const size_t first = static_cast<size_t>((b * bins) * frames + t0);
      if constexpr (Output == STFTOutput::complex) {
        for (int64_t bin = 0; bin < bins; ++bin) {
          const float* re = spectrum.data() + 2 * bin * L;
          const float* im = re + L;
          float* dst = result.data.data() + 2 * (first + static_cast<size_t>(bin * frames));
          for (int64_t f = 0; f < count; ++f) {
            dst[2 * f] = re[f];
            dst[2 * f + 1] = im[f];
          }
        }
      } else if (count == L) {
        lane_complex_modulus(spectrum.data(), static_cast<size_t>(bins), result.data.data() + first,
                             static_cast<size_t>(frames));
      } else {
        lane_complex_modulus(spectrum.data(), static_cast<size_t>(bins), tail.data(), kFFTLanes);
        for (int64_t bin = 0; bin < bins; ++bin) {
          std::copy_n(tail.data() + bin * L, count, result.data.data() + first + bin * frames);
        }
      }
    }
  });
  return result;
}

// Output samples handled by one overlap-add work item.
constexpr int64_t kOverlapChunk = 4096;

}  // namespace

const std::vector<float>& get_cached_stft_window(const STFTConfig& config) {
  return get_cached_window_impl(config.win_length, static_cast<int32_t>(config.window));
}

AudioTensor STFT::compute_complex(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                                  int64_t length, const STFTConfig& config, size_t threads) const {
  return run_stft<STFTOutput::complex>(signal, window, batch, length, config, threads);
}

AudioTensor STFT::compute_magnitude(const std::vector<float>& signal, const std::vector<float>& window,
                                    int64_t batch, int64_t length, const STFTConfig& config, size_t threads) const {
  return run_stft<STFTOutput::magnitude>(signal, window, batch, length, config, threads);
}

AudioTensor ISTFT::compute(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t batch,
                           int64_t bins, int64_t frames, int64_t length, const STFTConfig& config,
                           size_t threads) const {
  const auto values = shape_element_count({2, batch, bins, frames});
  if (!values || *values != spectrum.size() || window.size() != config.win_length) {
    throw std::runtime_error("ISTFT input size mismatch");
  }
  if (config.n_fft < 1 || config.hop_length < 1) throw std::runtime_error("ISTFT config is invalid");
  // The transform reads exactly n_fft/2 + 1 bins per frame; any other count would read past a row.
  if (bins != config.n_fft / 2 + 1 || length < 0) throw std::runtime_error("ISTFT input size mismatch");

  const int64_t n_fft = config.n_fft;
  const int64_t hop = config.hop_length;
  const int64_t pad = n_fft / 2;
  const int64_t m = std::min<int64_t>(n_fft, static_cast<int64_t>(config.win_length));

  AudioTensor result;
  result.shape = {batch, length};
  const auto samples = shape_element_count({batch, length});
  if (!samples) throw std::length_error("ISTFT output is too large");
  result.data.assign(*samples, 0.0f);
  if (batch < 1 || length < 1) return result;

  std::vector<float> squared(static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k) squared[k] = window[k] * window[k];

  // Overlap-add in output chunks, each summing its frames in ascending order whatever the split,
  // so results do not depend on the thread count. A worker transforms the frames its chunks need,
  // kFFTLanes at a time, and keeps those that reach into the next chunk; frames reaching past the
  // output are not needed at all.
  const int64_t chunks = (length + kOverlapChunk - 1) / kOverlapChunk;
  const auto kernel = lookup_real_fft_kernel(static_cast<size_t>(n_fft));
  const float scale = 1.0f / static_cast<float>(n_fft);
  constexpr int64_t L = static_cast<int64_t>(kFFTLanes);
  // Frames one chunk needs at most, plus the rest of a group transformed ahead.
  const int64_t kept_frames = (kOverlapChunk + m + hop - 1) / hop + 1 + L;
  const size_t rows = static_cast<size_t>(batch * chunks);
  const size_t frames_per_chunk = static_cast<size_t>(kOverlapChunk / hop + 1);
  const size_t min_chunks = (kernel->min_lines_per_worker() + frames_per_chunk - 1) / frames_per_chunk;
  const size_t workers = core::resolve_worker_count(threads, rows, min_chunks);
  run_parallel_blocks(rows, workers, [&](size_t begin, size_t end) {
    // Lanes without a frame transform zeros.
    std::vector<float> lanes(static_cast<size_t>(2 * bins * L), 0.0f);
    std::vector<float> lane_samples(static_cast<size_t>(n_fft * L));
    std::vector<float> scratch(kernel->scratch_floats());
    std::vector<float> kept(static_cast<size_t>(kept_frames * n_fft));
    std::vector<float> sum(static_cast<size_t>(kOverlapChunk));
    std::vector<float> envelope(static_cast<size_t>(kOverlapChunk));
    int64_t kept_signal = -1;
    int64_t kept_first = 0;  // frames [kept_first, kept_first + kept_count) are in `kept`
    int64_t kept_count = 0;

    for (size_t row = begin; row < end; ++row) {
      const int64_t b = static_cast<int64_t>(row) / chunks;
      const int64_t p0 = static_cast<int64_t>(row) % chunks * kOverlapChunk;
      const int64_t p1 = std::min(length, p0 + kOverlapChunk);
      // Frame t covers output samples [t·hop - pad, t·hop - pad + m).
      const int64_t lowest = p0 + pad - m + 1;
      const int64_t t_first = lowest <= 0 ? 0 : (lowest + hop - 1) / hop;
      const int64_t t_last = std::min(frames - 1, (p1 - 1 + pad) / hop);

      if (b != kept_signal || t_first >= kept_first + kept_count) {
        kept_signal = b;
        kept_first = t_first;
        kept_count = 0;
      } else if (t_first > kept_first) {
        const int64_t dropped = t_first - kept_first;
        std::copy(kept.begin() + dropped * n_fft, kept.begin() + kept_count * n_fft, kept.begin());
        kept_first = t_first;
        kept_count -= dropped;
      }
      while (kept_first + kept_count <= t_last) {
        const int64_t t0 = kept_first + kept_count;
        const int64_t count = std::min(L, frames - t0);
        if (count < L) std::fill(lanes.begin(), lanes.end(), 0.0f);
        for (int64_t bin = 0; bin < bins; ++bin) {
          const float* src = spectrum.data() + 2 * ((b * bins + bin) * frames + t0);
          float* re = lanes.data() + 2 * bin * L;
          float* im = re + L;
          for (int64_t f = 0; f < count; ++f) {
            re[f] = src[2 * f];
            im[f] = src[2 * f + 1];
          }
        }
        kernel->inverse(lanes.data(), lane_samples.data(), scratch.data());
        float* frames_out[kFFTLanes];
        for (int64_t f = 0; f < count; ++f) frames_out[f] = kept.data() + (kept_count + f) * n_fft;
        scatter_lanes(lane_samples.data(), static_cast<size_t>(n_fft), scale, frames_out, static_cast<size_t>(count));
        kept_count += count;
      }

      std::fill(sum.begin(), sum.end(), 0.0f);
      std::fill(envelope.begin(), envelope.end(), 0.0f);
      for (int64_t t = t_first; t <= t_last; ++t) {
        const int64_t start = t * hop - pad;
        const int64_t k_lo = std::max<int64_t>(0, p0 - start);
        const int64_t k_hi = std::min<int64_t>(m, p1 - start);
        const float* frame = kept.data() + (t - kept_first) * n_fft;
        const size_t at = static_cast<size_t>(start + k_lo - p0);
        fma_accumulate(frame + k_lo, window.data() + k_lo, sum.data() + at, static_cast<size_t>(k_hi - k_lo));
        for (int64_t k = k_lo; k < k_hi; ++k) envelope[at + (k - k_lo)] += squared[k];
      }
      // No float lies in (1e-8f, 1e-8], so comparing in float keeps the bound exact.
      float* out = result.data.data() + b * length + p0;
      for (int64_t i = 0; i < p1 - p0; ++i) {
        const float e = envelope[i];
        out[i] = sum[i] / (e > 1e-8f ? e : 1.0f);
      }
    }
  });
  return result;
}

}  // namespace engine::audio
