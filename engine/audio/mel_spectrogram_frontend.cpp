/*
 * Turns audio into mel features under one fixed configuration. Audio is mixed to mono and
 * resampled if needed, then padded, passed through the STFT, trimmed to the wanted frames,
 * projected onto the filterbank, put through a clamp and logarithm, and finally rescaled if a
 * dynamic range is set. The constructor validates the configuration and builds the filterbank and
 * its spans once; the const extraction methods then only read them. All extraction entry points
 * end in extract_planar, and a process-wide cache hands out one shared front end per
 * configuration.
 */
#include "engine/audio/mel_spectrogram_frontend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/audio/channel_layout.h"
#include "engine/audio/mel_projection.h"
#include "engine/audio/mono_conversion.h"
#include "engine/audio/sample_padding.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/soxr_resampler.h"

namespace engine::audio {
namespace {

// Frames summed side by side, so the inner loop runs along contiguous frames of one bin.
constexpr int64_t kFrameTile = 64;

// Returns its argument so that it can run inside the constructor's initializer list, before the
// filterbank is built from the values. An f_max of 0 is accepted as "half the sample rate", but a
// negative one fails because it is not above f_min. A max_frames of 0 means no limit, and scale
// must be positive because it is a divisor.
const MelSpectrogramFrontendConfig& checked(const MelSpectrogramFrontendConfig& c) {
  // Written so that a NaN fails every range: a NaN field would never equal itself, and every
  // request for its configuration would build and cache another front end.
  const bool valid = c.sample_rate >= 1 && c.n_fft >= 1 && c.hop_length >= 1 && c.win_length >= 1 && c.n_mels >= 1 &&
                     c.win_length <= c.n_fft && c.f_min >= 0.0f && !std::isnan(c.f_max) &&
                     (c.f_max == 0.0f || c.f_max > c.f_min) && c.magnitude_epsilon >= 0.0f && c.log_floor > 0.0 &&
                     c.min_samples >= 0 && c.drop_last_frames >= 0 && c.max_frames >= 0 && c.frame_multiple >= 1 &&
                     !std::isnan(c.pad_value) && c.dynamic_range >= 0.0f && !std::isnan(c.offset) && c.scale > 0.0f;
  if (!valid) throw std::runtime_error("MelSpectrogramFrontend invalid config");
  // Only the float sums have a variant that multiplies the magnitude in twice. The double modes
  // would sum plain magnitudes for this spectrum kind, so the combination is refused here.
  if (c.spectrum == SpectrumKind::power_accumulated && c.mel_accumulation != MelAccumulation::dense_float &&
      c.mel_accumulation != MelAccumulation::sparse_float) {
    throw std::runtime_error("MelSpectrogramFrontend unsupported power accumulation");
  }
  return c;
}

// The clamp and logarithm that turn one projected sum into an output value.
class MelLogStage {
 public:
  explicit MelLogStage(const MelSpectrogramFrontendConfig& c)
      : kind_(c.log_kind),
        in_double_(c.log_precision == 1),
        floor_(c.log_floor),
        floor_float_(static_cast<float>(c.log_floor)) {}

  // With no logarithm the sum passes through unclamped. Otherwise a sum of 0 with a floor of 1e-5
  // gives log10 = -5. The argument order of std::max matters: a NaN sum compares false with the
  // floor and is returned, so it stays visible in the output instead of turning into the floor.
  float operator()(float s) const {
    if (kind_ == MelLogKind::none) return s;
    if (in_double_) return static_cast<float>(apply_log(std::max(static_cast<double>(s), floor_)));
    return kind_ == MelLogKind::log10 ? std::log10(std::max(s, floor_float_)) : std::log(std::max(s, floor_float_));
  }
  // A double sum kept in double (dense_double): clamp and logarithm in double.
  float operator()(double s) const {
    // Overload resolution on the sum's type leads here, so log_precision has no say for sums kept
    // in double.
    if (kind_ == MelLogKind::none) return static_cast<float>(s);
    return static_cast<float>(apply_log(std::max(s, floor_)));
  }

 private:
  double apply_log(double v) const { return kind_ == MelLogKind::log10 ? std::log10(v) : std::log(v); }

  MelLogKind kind_;
  bool in_double_;
  double floor_;
  float floor_float_;
};

// float_sum adds in float and double_sum stays in double through the logarithm, while
// double_to_float_sum adds in double but rounds to float before the log stage.
enum class SumKind { float_sum, double_sum, double_to_float_sum };

// A non-owning view of the front end's filterbank and spans, built for one extraction; the
// pointers are valid as long as the front end lives.
struct ProjectionLayout {
  const float* weights;  // n_mels rows of bins weights
  int64_t n_mels;
  int64_t bins;
  const int64_t* starts;  // per filter, the span its fast sum runs over
  const int64_t* ends;
  bool dense;  // the spans stand for sums over every bin
};

// Projects frames [0, kept) of one channel's magnitudes [bin][total_frames] and writes each value
// through the log stage into out(m, t).
template <SumKind Sum, bool PowerInside, typename Store>
void project_channel(const float* x, int64_t total_frames, int64_t kept, const ProjectionLayout& p,
                     const MelLogStage& log_stage, Store&& store) {
  using Acc = std::conditional_t<Sum == SumKind::float_sum, float, double>;
  Acc sums[kFrameTile];
  // The last tile takes the remainder: 150 kept frames are handled as 64, 64 and 22.
  for (int64_t t0 = 0; t0 < kept; t0 += kFrameTile) {
    const int64_t count = std::min(kFrameTile, kept - t0);
    // A zero weight adds nothing to a finite sum, so the spans give the dense sums exactly unless
    // a value is not finite (0 × inf): such tiles are summed over every bin.
    bool full = false;
    // Testing the magnitudes themselves is enough even when power is formed inside the sum: the
    // weight is multiplied in first, so a zero weight gives 0 for any finite magnitude, however
    // large its square would be.
    if (p.dense) {
      for (int64_t k = 0; k < p.bins && !full; ++k) {
        const float* row = x + k * total_frames + t0;
        for (int64_t f = 0; f < count; ++f) full = full || !std::isfinite(row[f]);
      }
    }
    for (int64_t m = 0; m < p.n_mels; ++m) {
      std::fill(sums, sums + count, Acc(0));
      const float* w = p.weights + m * p.bins;
      const int64_t lo = full ? 0 : p.starts[m];
      const int64_t hi = full ? p.bins : p.ends[m];
      for (int64_t k = lo; k < hi; ++k) {
        const float wk = w[k];
        const float* row = x + k * total_frames + t0;
        for (int64_t f = 0; f < count; ++f) {
          if constexpr (Sum == SumKind::float_sum) {
            // The power is formed as (magnitude × weight) × magnitude, e.g. (3 × 0.5) × 3 = 4.5.
            // Float rounding depends on this order, so regrouping it as weight × square can change
            // the last bits of the result.
            sums[f] += PowerInside ? (row[f] * wk) * row[f] : wk * row[f];
          } else {
            sums[f] += static_cast<double>(wk) * static_cast<double>(row[f]);
          }
        }
      }
      for (int64_t f = 0; f < count; ++f) {
        if constexpr (Sum == SumKind::double_to_float_sum) {
          store(m, t0 + f, log_stage(static_cast<float>(sums[f])));
        } else {
          store(m, t0 + f, log_stage(sums[f]));
        }
      }
    }
  }
}

// Picks the template instance once per channel, which keeps the mode tests out of the summing
// loops. Both float modes run the same code and differ only in the layout's dense flag, that is,
// in how non-finite values spread.
template <typename Store>
void project(MelAccumulation mode, bool power_inside, const float* x, int64_t total_frames, int64_t kept,
             const ProjectionLayout& p, const MelLogStage& log_stage, Store&& store) {
  switch (mode) {
    case MelAccumulation::dense_float:
    case MelAccumulation::sparse_float:
      if (power_inside) {
        project_channel<SumKind::float_sum, true>(x, total_frames, kept, p, log_stage, store);
      } else {
        project_channel<SumKind::float_sum, false>(x, total_frames, kept, p, log_stage, store);
      }
      return;
    case MelAccumulation::dense_double:
      project_channel<SumKind::double_sum, false>(x, total_frames, kept, p, log_stage, store);
      return;
    case MelAccumulation::dense_double_to_float:
      project_channel<SumKind::double_to_float_sum, false>(x, total_frames, kept, p, log_stage, store);
      return;
  }
  // Any other mode projects nothing: the output keeps its pad values.
}

// Samples added at each end of the signal. An n_fft of 1024 with a hop of 256 gives (1024 - 256) /
// 2 = 384; an odd difference rounds down, and a hop longer than n_fft gives 0.
int64_t pre_pad_samples(const MelSpectrogramFrontendConfig& c) {
  if (c.pre_pad == FrontendPrePad::none) return 0;
  return std::max<int64_t>(0, (c.n_fft - c.hop_length) / 2);
}

}  // namespace

// The filterbank reads config_, so config_ has to be declared before filterbank_ in the class:
// members are initialized in declaration order, whatever the order written here. A mel_norm of 1
// selects Slaney normalization and any other value turns it off.
MelSpectrogramFrontend::MelSpectrogramFrontend(MelSpectrogramFrontendConfig config)
    : config_(checked(config)),
      filterbank_(MelFilterbank().build(
          {config_.sample_rate, config_.n_fft, config_.n_mels, config_.f_min, config_.f_max, config_.mel_norm == 1})) {
  if (config_.mel_accumulation == MelAccumulation::sparse_float) {
    sparse_filterbank_ = MelFilterbank().prepare_sparse(filterbank_);
  }
  // Found for every accumulation mode, since the dense modes also sum over spans while their input
  // is finite. The members own the arrays that each extraction's layout points into.
  MelSpans spans = nonzero_spans(filterbank_.data.data(), config_.n_mels, filterbank_.shape[1]);
  span_starts_ = std::move(spans.starts);
  span_ends_ = std::move(spans.ends);
}

// Takes interleaved samples, so their number must be a multiple of the channel count.
MelSpectrogramFrontendOutput MelSpectrogramFrontend::extract_audio(const std::vector<float>& samples, int sample_rate,
                                                                   int channels, size_t threads) const {
  if (sample_rate < 1 || channels < 1 || samples.empty() || samples.size() % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("MelSpectrogramFrontend invalid audio input");
  }
  if (config_.require_mono && channels != 1) throw std::runtime_error("MelSpectrogramFrontend expects mono audio");
  const int target_rate = static_cast<int>(config_.sample_rate);
  auto average = [&] { return mixdown_interleaved_to_mono_average(samples, channels, MonoMixAccumulation::float_sum); };

  std::vector<float> mono;
  switch (config_.resampler) {
    case FrontendResampler::none:
      if (sample_rate != config_.sample_rate) throw std::runtime_error("MelSpectrogramFrontend unexpected sample rate");
      mono = average();
      break;
    // This helper mixes down and resamples in one call, whereas the sinc and soxr cases average
    // the channels first and resample only if the rates differ.
    case FrontendResampler::linear:
      mono = convert_interleaved_audio_to_mono_linear_resampled(samples, sample_rate, channels, target_rate);
      break;
    case FrontendResampler::torchaudio_sinc_hann:
      mono = average();
      if (sample_rate != config_.sample_rate) {
        mono = resample_mono_torchaudio_sinc_hann(mono, sample_rate, target_rate,
                                                  {6, 0.99, TorchaudioKernelDtype::float64, 1});
      }
      break;
    case FrontendResampler::soxr_or_linear:
      mono = average();
      if (sample_rate != config_.sample_rate) {
        mono = resample_mono_soxr_or_linear(mono, sample_rate, target_rate,
                                            {SoxrSpecMode::library_defaults, SoxrOutputLength::as_produced, 256, false,
                                             true, "mel spectrogram frontend", "linear resampling"});
      }
      break;
    default:
      mono = average();
      break;
  }
  return extract_planar(mono, 1, threads);
}

// The samples are taken to be at the configured rate already, as no rate is passed in; empty input
// is rejected by extract_planar.
MelSpectrogramFrontendOutput MelSpectrogramFrontend::extract_mono(const std::vector<float>& samples,
                                                                  size_t threads) const {
  return extract_planar(samples, 1, threads);
}

// Expects the channels one after another, channel ch starting at ch × length. All of them are
// transformed together as one STFT batch and then projected one by one.
MelSpectrogramFrontendOutput MelSpectrogramFrontend::extract_planar(const std::vector<float>& samples, int64_t channels,
                                                                    size_t threads) const {
  if (channels < 1 || samples.empty() || samples.size() % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("MelSpectrogramFrontend invalid planar waveform");
  }
  const auto& c = config_;
  const int64_t length = static_cast<int64_t>(samples.size()) / channels;
  // Input shorter than min_samples is extended with zeros at its end, before any padding on both
  // sides.
  const int64_t padded_length = std::max(length, c.min_samples);
  const int64_t pad = pre_pad_samples(c);
  int64_t total_length = 0;
  if (__builtin_add_overflow(padded_length, 2 * pad, &total_length)) {
    throw std::length_error("MelSpectrogramFrontend input is too large");
  }

  // Mono input that needs no padding goes to the STFT as it is.
  std::vector<float> buffer;
  // Points either at the caller's samples or at buffer, which is declared outside the block below
  // so that it is still alive when the STFT reads it.
  const std::vector<float>* signal = &samples;
  if (channels > 1 || padded_length != length || pad > 0) {
    const auto count = shape_element_count({channels, total_length});
    if (!count) throw std::length_error("MelSpectrogramFrontend input is too large");
    buffer.resize(*count);
    // Reused for all channels. Each one overwrites just the first `length` values, so the zeros
    // that extend short input stay in place.
    std::vector<float> channel(static_cast<size_t>(padded_length), 0.0f);
    for (int64_t ch = 0; ch < channels; ++ch) {
      const float* src = samples.data() + ch * length;
      float* dst = buffer.data() + ch * total_length;
      if (pad < 1) {
        std::copy_n(src, length, dst);
        std::fill(dst + length, dst + total_length, 0.0f);
      } else if (c.pre_pad == FrontendPrePad::reflect_or_replicate && padded_length == 1) {
        std::fill(dst, dst + total_length, src[0]);
      } else {
        std::copy_n(src, length, channel.begin());
        const std::vector<float> reflected = reflect_pad_samples(channel, pad, pad);
        std::copy(reflected.begin(), reflected.end(), dst);
      }
    }
    signal = &buffer;
  }

  STFTConfig stft;
  stft.n_fft = c.n_fft;
  stft.hop_length = c.hop_length;
  stft.win_length = static_cast<uint64_t>(c.win_length);
  stft.center = c.center;
  stft.pad_mode = c.stft_pad_mode;
  stft.window = c.window == 1 ? STFTWindowKind::hann_periodic : STFTWindowKind::hann_symmetric;
  AudioTensor magnitude =
      STFT().compute_magnitude(*signal, get_cached_stft_window(stft), channels, total_length, stft, threads);
  const int64_t bins = c.n_fft / 2 + 1;
  // The pointer arithmetic below relies on these exact dimensions, so a differing shape has to
  // stop here.
  if (magnitude.shape.size() != 3 || magnitude.shape[0] != channels || magnitude.shape[1] != bins ||
      magnitude.shape[2] < 1) {
    throw std::runtime_error("MelSpectrogramFrontend STFT shape mismatch");
  }
  const int64_t stft_frames = magnitude.shape[2];

  // With 101 STFT frames, drop_last_frames = 1, no frame limit and frame_multiple = 8, 100 frames
  // are kept and the output is rounded up to 104. The limit applies after the drop and before the
  // rounding, so the output can be longer than max_frames.
  const int64_t available = stft_frames - c.drop_last_frames;
  if (available < 1) throw std::runtime_error("MelSpectrogramFrontend has no frames after trim");
  const int64_t kept = c.max_frames > 0 ? std::min(c.max_frames, available) : available;
  int64_t frames = kept;
  if (kept % c.frame_multiple != 0 &&
      __builtin_add_overflow(kept, c.frame_multiple - kept % c.frame_multiple, &frames)) {
    throw std::length_error("MelSpectrogramFrontend output is too large");
  }
  const auto values = shape_element_count({channels, c.n_mels, frames});
  if (!values) throw std::length_error("MelSpectrogramFrontend output is too large");

  MelSpectrogramFrontendOutput output;
  // The projection writes just the first `kept` frames, so frames added by the rounding keep
  // pad_value.
  output.values.assign(*values, c.pad_value);
  output.channels = channels;
  output.frames = frames;
  output.mels = c.n_mels;

  // The epsilon is added to the power under the root: a magnitude of 0 with an epsilon of 1e-6
  // becomes 0.001. It has to come before the squaring, which then yields about m² + epsilon. For
  // power_accumulated the values stay magnitudes here, because the projection does the squaring.
  if (c.magnitude_epsilon > 0.0f || c.spectrum == SpectrumKind::power) {
    for (float& m : magnitude.data) {
      if (c.magnitude_epsilon > 0.0f) m = std::sqrt(std::fma(m, m, c.magnitude_epsilon));
      if (c.spectrum == SpectrumKind::power) m = m * m;
    }
  }

  // The sparse filterbank's spans are these spans; only the dense modes stand for full sums.
  const bool dense = c.mel_accumulation != MelAccumulation::sparse_float;
  const ProjectionLayout layout{filterbank_.data.data(), c.n_mels, bins, span_starts_.data(), span_ends_.data(), dense};
  const MelLogStage log_stage(c);
  const bool power_inside = c.spectrum == SpectrumKind::power_accumulated;
  // Input rows are stft_frames apart, not `kept`, because dropped frames are still in the
  // magnitude buffer.
  for (int64_t ch = 0; ch < channels; ++ch) {
    const float* x = magnitude.data.data() + ch * bins * stft_frames;
    float* out = output.values.data() + ch * c.n_mels * frames;
    // Layout 0 stores the frames of one mel band side by side, any other value the bands of one
    // frame. With 80 bands and 104 frames, band 2 at frame 3 lands at 2 × 104 + 3 = 211 or at 3 ×
    // 80 + 2 = 242.
    if (c.layout == 0) {
      project(c.mel_accumulation, power_inside, x, stft_frames, kept, layout, log_stage,
              [&](int64_t m, int64_t t, float v) { out[m * frames + t] = v; });
    } else {
      project(c.mel_accumulation, power_inside, x, stft_frames, kept, layout, log_stage,
              [&](int64_t m, int64_t t, float v) { out[t * c.n_mels + m] = v; });
    }
  }

  // One peak is taken over all channels, and padded frames count towards it and are rescaled too.
  // With a range of 8, offset 4, scale 4 and a peak of 1, the floor is -7: a value of -10 becomes
  // (4 - 7) / 4 = -0.75 and the peak becomes 1.25. A NaN does not affect the peak but stays NaN in
  // the output.
  if (c.dynamic_range > 0.0f) {
    float peak = -std::numeric_limits<float>::infinity();
    for (float v : output.values) peak = std::max(peak, v);
    const float floor = peak - c.dynamic_range;
    for (float& v : output.values) v = (c.offset + std::max(v, floor)) / c.scale;
  }
  return output;
}

// Entries are found by comparing whole configurations one after another and are not removed here,
// so a front end lives on after its callers release it. The lock is held during a build, which
// makes requests for other configurations wait as well. If the constructor throws, nothing is
// stored and the next request tries again.
std::shared_ptr<const MelSpectrogramFrontend> get_cached_mel_spectrogram_frontend(
    const MelSpectrogramFrontendConfig& config) {
  static std::mutex mutex;
  static std::vector<std::pair<MelSpectrogramFrontendConfig, std::shared_ptr<const MelSpectrogramFrontend>>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [key, frontend] : cache) {
    if (key == config) return frontend;
  }
  // Built under the lock, so concurrent first requests for one configuration build it once.
  auto frontend = std::make_shared<const MelSpectrogramFrontend>(config);
  cache.emplace_back(config, frontend);
  return frontend;
}

}  // namespace engine::audio
