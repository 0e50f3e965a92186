#include "engine/audio/reference_audio_frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/audio/channel_layout.h"
#include "engine/audio/kaldi_fbank.h"
#include "engine/audio/mel_projection.h"
#include "engine/audio/sample_padding.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/soxr_resampler.h"
#include "engine/core/cpu_features.h"
#include "engine/core/worker_threads.h"

namespace engine::audio {
namespace {

constexpr int64_t kFrameLength = 400;  // 25 ms at 16 kHz
constexpr int64_t kFrameShift = 160;   // 10 ms at 16 kHz
constexpr int64_t kFftSize = 512;
constexpr int64_t kBins = kFftSize / 2 + 1;
constexpr int64_t kMels = 80;
constexpr float kPreemphasis = 0.97f;
constexpr double kLogFloor = 1.192092955078125e-07;  // 2^-23

int64_t frame_count(size_t samples) { return (static_cast<int64_t>(samples) - kFrameLength) / kFrameShift + 1; }

// The CAM++ bank's span of non-zero weights per row; no span reaches the all-zero Nyquist column.
const MelSpans& campplus_spans() {
  static const MelSpans spans = nonzero_spans(cached_kaldi_campplus_mel_filterbank_16k().data(), kMels, kBins);
  return spans;
}

// ln of each CAM++ bank's energy: the products of the first 256 bins added in bin order, then the
// Nyquist term fused on, in double.
void log_bank_energies(const double* power, float* features) {
  const std::vector<float>& bank = cached_kaldi_campplus_mel_filterbank_16k();
  const MelSpans& spans = campplus_spans();
  // Zero weights add exactly nothing to a finite sum, so only the span needs summing; a non-finite
  // power (0 × inf) makes every bank sum all its bins.
  const bool finite = std::all_of(power, power + kBins, [](double v) { return std::isfinite(v); });
  for (int64_t k = 0; k < kMels; ++k) {
    const float* w = bank.data() + k * kBins;
    const int64_t lo = finite ? spans.starts[k] : 0;
    const int64_t hi = finite ? spans.ends[k] : kBins - 1;
    double energy = 0;
    for (int64_t i = lo; i < hi; ++i) energy += power[i] * static_cast<double>(w[i]);
    if (!finite) energy = std::fma(power[kBins - 1], static_cast<double>(w[kBins - 1]), energy);
    features[k] = static_cast<float>(std::log(std::max(energy, kLogFloor)));
  }
}

// cos and sin of (k × j) × 2π / 512, stored [j][k] so that one input sample meets all bins in a row.
struct RealDftTables {
  std::vector<double> cos_table;
  std::vector<double> sin_table;
};

const RealDftTables& cached_real_dft_tables_512() {
  static const RealDftTables tables = [] {
    RealDftTables t{std::vector<double>(kFftSize * kBins), std::vector<double>(kFftSize * kBins)};
    for (int64_t j = 0; j < kFftSize; ++j) {
      for (int64_t k = 0; k < kBins; ++k) {
        const double angle = static_cast<double>(k * j) * 6.283185307179586 * 0.001953125;
        t.cos_table[j * kBins + k] = std::cos(angle);
        t.sin_table[j * kBins + k] = std::sin(angle);
      }
    }
    return t;
  }();
  return tables;
}

// Frames transformed together, so each table row is read once per tile.
constexpr int64_t kDftTile = 4;

// Direct DFT of `count` frames of kFrameLength samples (the zero tail up to 512 adds nothing):
// per bin, the products added in sample order.
__attribute__((always_inline)) inline void dft_tile_loop(const double* frames, int64_t count, double* re, double* im) {
  const RealDftTables& tables = cached_real_dft_tables_512();
  std::fill(re, re + count * kBins, 0.0);
  std::fill(im, im + count * kBins, 0.0);
  for (int64_t j = 0; j < kFrameLength; ++j) {
    const double* c = tables.cos_table.data() + j * kBins;
    const double* s = tables.sin_table.data() + j * kBins;
    for (int64_t f = 0; f < count; ++f) {
      const double x = frames[f * kFrameLength + j];
      double* r = re + f * kBins;
      double* m = im + f * kBins;
      for (int64_t k = 0; k < kBins; ++k) {
        r[k] += x * c[k];
        m[k] -= x * s[k];
      }
    }
  }
}

// Plain multiplies and adds round alike on every instruction set, so the wider form only adds speed.
QUILLMARSH_X86_TARGET("avx2") void dft_tile_avx2(const double* frames, int64_t count, double* re, double* im) {
  dft_tile_loop(frames, count, re, im);
}

void dft_tile(const double* frames, int64_t count, double* re, double* im) {
  if (core::cpu_has_avx2()) {
    dft_tile_avx2(frames, count, re, im);
  } else {
    dft_tile_loop(frames, count, re, im);
  }
}

// Kaldi's Povey window of one frame computed in double. The weakest CAM++ bands of a frame lie
// some 80 dB under its strongest, where the leakage of a window rounded to float moves their
// logarithm by up to 1.3e-4.
const std::vector<double>& cached_povey_window_f64() {
  static const std::vector<double> window = [] {
    std::vector<double> w(static_cast<size_t>(kFrameLength));
    for (int64_t j = 0; j < kFrameLength; ++j) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kFrameLength - 1);
      w[j] = std::pow(0.5 - 0.5 * std::cos(angle), 0.85);
    }
    return w;
  }();
  return window;
}

// The Kaldi framing of one frame, in double: scaled, mean removed, pre-emphasis with the float
// coefficient, Povey window.
void prepare_frame(const float* samples, double scale, const double* window, double* x) {
  double sum = 0.0;
  for (int64_t j = 0; j < kFrameLength; ++j) {
    x[j] = static_cast<double>(samples[j]) * scale;
    sum += x[j];
  }
  const double mean = sum / static_cast<double>(kFrameLength);
  for (int64_t j = 0; j < kFrameLength; ++j) x[j] -= mean;
  const double p = static_cast<double>(kPreemphasis);
  for (int64_t j = kFrameLength - 1; j > 0; --j) x[j] = std::fma(-p, x[j - 1], x[j]);
  x[0] *= 0.029999971389770508;  // 1 - p
  for (int64_t j = 0; j < kFrameLength; ++j) x[j] *= window[j];
}

// ln of the CAM++ bank energies of every frame (rows of kMels), of samples times `scale` under a
// window of kFrameLength values, in double from the framing to the logarithm.
std::vector<float> log_bank_frames(const std::vector<float>& samples, int64_t frames, double scale,
                                   const double* window) {
  cached_real_dft_tables_512();  // built once, before the workers read it

  std::vector<float> features(static_cast<size_t>(frames * kMels));
  // The direct transform dominates: frames are spread over workers, each with its own scratch.
  const size_t tiles = static_cast<size_t>((frames + kDftTile - 1) / kDftTile);
  core::run_worker_ranges(tiles, core::resolve_worker_count(0, tiles, 2), [&](size_t, size_t begin, size_t end) {
    std::vector<double> x(kDftTile * kFrameLength);
    std::vector<double> re(kDftTile * kBins);
    std::vector<double> im(kDftTile * kBins);
    double power[kBins];
    for (size_t tile = begin; tile < end; ++tile) {
      const int64_t f0 = static_cast<int64_t>(tile) * kDftTile;
      const int64_t count = std::min(kDftTile, frames - f0);
      for (int64_t f = 0; f < count; ++f) {
        prepare_frame(samples.data() + (f0 + f) * kFrameShift, scale, window, x.data() + f * kFrameLength);
      }
      dft_tile(x.data(), count, re.data(), im.data());
      for (int64_t f = 0; f < count; ++f) {
        for (int64_t k = 0; k < kBins; ++k) {
          power[k] = std::fma(re[f * kBins + k], re[f * kBins + k], im[f * kBins + k] * im[f * kBins + k]);
        }
        log_bank_energies(power, features.data() + (f0 + f) * kMels);
      }
    }
  });
  return features;
}

std::vector<float> resample(const std::vector<float>& x, int64_t from, int64_t to, ReferenceAudioResampleMode mode) {
  if (from <= 0 || to <= 0) throw std::runtime_error("reference audio resampling requires positive sample rates");
  if (from == to) return x;
  if (x.empty()) return {};
  const int in_rate = static_cast<int>(from);
  const int out_rate = static_cast<int>(to);
  if (mode == ReferenceAudioResampleMode::soxr) {
    const SoxrResampleOptions options{SoxrSpecMode::float32_single_thread,
                                      SoxrOutputLength::exactly_expected,
                                      0,
                                      true,
                                      false,
                                      "audio",
                                      "fallback resampling"};
    if (auto resampled = try_resample_mono_soxr(x, in_rate, out_rate, options)) return std::move(*resampled);
    return resample_mono_torchaudio_sinc_hann(x, in_rate, out_rate, {6, 0.99, TorchaudioKernelDtype::none, 1});
  }
  return resample_mono_torchaudio_sinc_hann(x, in_rate, out_rate, torchaudio_sinc_hann_float32_options());
}

}  // namespace

ReferenceAudioFrontend::ReferenceAudioFrontend(ReferenceAudioFrontendConfig config) : config_(std::move(config)) {
  if (config_.speaker_sample_rate <= 0 || config_.max_seconds < 0) {
    throw std::runtime_error("ReferenceAudioFrontend invalid config");
  }
}

ReferenceAudioFeatures ReferenceAudioFrontend::extract(const std::vector<float>& samples, int sample_rate, int channels,
                                                       size_t last) const {
  if (sample_rate <= 0) throw std::runtime_error("ReferenceAudioFrontend invalid sample rate");
  if (channels <= 0) throw std::runtime_error("reference audio channel count must be positive");
  if (samples.empty()) throw std::runtime_error("reference audio must not be empty");
  if (samples.size() % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("reference audio sample count must be divisible by channel count");
  }

  std::vector<float> mono =
      channels == 1 ? samples : mixdown_interleaved_to_mono_average(samples, channels, MonoMixAccumulation::float_sum);
  if (config_.max_seconds > 0) {
    // A limit too large to compute is larger than any input, so it cuts nothing.
    int64_t limit = 0;
    if (!__builtin_mul_overflow(static_cast<int64_t>(sample_rate), config_.max_seconds, &limit)) {
      truncate_samples_to_count(mono, static_cast<size_t>(limit));
    }
  }

  ReferenceAudioFeatures features;
  const int64_t mel_rate = config_.mel.sample_rate;
  features.audio = resample(mono, sample_rate, mel_rate, config_.mel_resample_mode);
  features.speaker_audio =
      config_.speaker_from_mel_audio == 1
          ? resample(features.audio, mel_rate, config_.speaker_sample_rate, config_.speaker_resample_mode)
          : resample(mono, sample_rate, config_.speaker_sample_rate, config_.speaker_resample_mode);
  features.mel = get_cached_mel_spectrogram_frontend(config_.mel)->extract_mono(features.audio, last);
  features.campplus = campplus_fbank_16k(features.speaker_audio);
  features.semantic = semantic_features_16k(features.speaker_audio);
  return features;
}

CampplusFbank ReferenceAudioFrontend::campplus_fbank_16k(const std::vector<float>& samples) {
  if (samples.size() < static_cast<size_t>(kFrameLength)) {
    throw std::runtime_error("reference CAMPPlus fbank requires at least one 25 ms frame");
  }
  const int64_t frames = frame_count(samples.size());
  CampplusFbank result;
  result.frames = frames;
  result.values = log_bank_frames(samples, frames, 1.0, cached_povey_window_f64().data());

  // Mean normalisation over time, per bin.
  for (int64_t k = 0; k < kMels; ++k) {
    double sum = 0.0;
    for (int64_t f = 0; f < frames; ++f) sum += static_cast<double>(result.values[f * kMels + k]);
    const double mean = sum / static_cast<double>(frames);
    for (int64_t f = 0; f < frames; ++f) {
      result.values[f * kMels + k] = static_cast<float>(static_cast<double>(result.values[f * kMels + k]) - mean);
    }
  }
  return result;
}

SemanticFbank ReferenceAudioFrontend::semantic_features_16k(const std::vector<float>& samples) {
  if (samples.size() < static_cast<size_t>(kFrameLength)) {
    throw std::runtime_error("reference semantic fbank requires at least one 25 ms frame");
  }
  const int64_t frames = frame_count(samples.size());
  // These features window with the Kaldi fbank's Povey window, rounded to float.
  const std::vector<float>& rounded = cached_kaldi_povey_window(kFrameLength);
  const std::vector<double> window(rounded.begin(), rounded.end());
  std::vector<float> features = log_bank_frames(samples, frames, 32768.0, window.data());

  // Per-bin standardisation with the unbiased variance; a single frame has none and is scaled by
  // 1/sqrt(1e-7), which leaves its (zero) deviations at zero.
  for (int64_t b = 0; b < kMels; ++b) {
    double sum = 0.0;
    for (int64_t f = 0; f < frames; ++f) sum += static_cast<double>(features[f * kMels + b]);
    const double mean = sum / static_cast<double>(frames);
    double squares = 0.0;
    for (int64_t f = 0; f < frames; ++f) {
      const double deviation = static_cast<double>(features[f * kMels + b]) - mean;
      squares += deviation * deviation;
    }
    const float scale = frames == 1
                            ? 3162.2776f
                            : static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(frames - 1) + 1e-7));
    const float mean_float = static_cast<float>(mean);
    for (int64_t f = 0; f < frames; ++f) features[f * kMels + b] = (features[f * kMels + b] - mean_float) * scale;
  }

  // Frames in pairs; an odd count leaves the last row half real, half ones.
  SemanticFbank result;
  result.frames = (frames + 1) / 2;
  result.values.assign(static_cast<size_t>(result.frames * 2 * kMels), 1.0f);
  std::copy(features.begin(), features.end(), result.values.begin());
  result.mask.resize(static_cast<size_t>(result.frames));
  for (int64_t r = 0; r < result.frames; ++r) result.mask[r] = 2 * r + 1 < frames ? 1u : 0u;
  return result;
}

}  // namespace engine::audio
