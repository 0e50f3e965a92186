/*
 * Builds triangular mel filters on the Slaney scale and applies them to batches of spectra. Band
 * edges are spaced evenly in mels, turned back into hertz and made into a dense matrix of n_mels
 * rows by bins, which build caches per configuration for the life of the process. Projections hand
 * project_mel that matrix together with a start and end bin per band, found by nonzero_spans. The
 * dense entry points take the spectrum as it is, while the sparse ones have magnitudes squared
 * first.
 */
#include "engine/audio/mel_filterbank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "engine/audio/mel_projection.h"

namespace engine::audio {
namespace {

constexpr float kHzPerMel = 66.666664f;      // 200/3 below 1 kHz
constexpr float kMelAt1kHz = 15.000001f;     // 1000 / kHzPerMel
constexpr float kLogStep = 0.068751775f;     // ln(6.4)/27 per mel above 1 kHz
// Floor for the band widths, so edges that coincide, as when f_min equals f_max, do not divide by
// zero.
constexpr float kMinSpan = 1e-12f;

// Every setting that shapes the weights has to be a field here, or two configurations would share
// one cached matrix. An f_max of 0 and an explicit half sample rate get separate entries with
// equal values.
struct MelFilterbankKey {
  int64_t sample_rate;
  int64_t n_fft;
  int64_t n_mels;
  float f_min;
  float f_max;
  bool slaney_norm;
  bool operator==(const MelFilterbankKey&) const = default;  // floats by value
};

struct MelFilterbankKeyHash {
  size_t operator()(const MelFilterbankKey& key) const {
    // Equal floats must hash alike, so both zeros add 0.
    auto float_bits = [](float value) -> uint64_t { return value == 0.0f ? 0 : std::bit_cast<uint32_t>(value); };
    uint64_t hash = static_cast<uint64_t>(key.sample_rate);
    for (uint64_t field : {static_cast<uint64_t>(key.n_fft), static_cast<uint64_t>(key.n_mels),
                           float_bits(key.f_min), float_bits(key.f_max), uint64_t{key.slaney_norm}}) {
      // Multiplying before adding makes the field order matter, so swapped f_min and f_max
      // normally hash apart. Unsigned overflow simply wraps.
      hash = hash * 1315423911ULL + field;
    }
    return static_cast<size_t>(hash);
  }
};

// Divides as float, so an odd rate keeps its half: 11025 gives 5512.5.
float half_sample_rate(int64_t sample_rate) { return static_cast<float>(sample_rate) / 2.0f; }

std::vector<float> make_filterbank(const MelFilterbankConfig& config) {
  const int64_t bins = config.n_fft / 2 + 1;
  const int64_t n_mels = config.n_mels;
  const float lo = hz_to_mel_slaney(config.f_min);
  // An f_max of zero or below stands for half the sample rate.
  const float hi = hz_to_mel_slaney(config.f_max > 0.0f ? config.f_max : half_sample_rate(config.sample_rate));

  // Band m uses edges m, m + 1 and m + 2, hence two more edges than bands, and each band peaks
  // where the next begins. From 0 to 1000 Hz with 2 bands the edges are 0, 5, 10 and 15 mels, or
  // about 0, 333, 667 and 1000 Hz.
  std::vector<float> hz(static_cast<size_t>(n_mels + 2));
  const float divisions = static_cast<float>(n_mels + 1);
  for (int64_t i = 0; i < n_mels + 2; ++i) {
    hz[i] = mel_to_hz_slaney(lo + (static_cast<float>(i) * (hi - lo)) / divisions);
  }
  std::vector<float> freq(static_cast<size_t>(bins));
  // An integer division first, so an n_fft of 1 gives 0 and its only frequency becomes 0 / 0, a
  // NaN that the weight loop turns into 0. At 16000 Hz with n_fft 512, bin 32 lies at 8000 × 32 /
  // 256 = 1000 Hz.
  const float half_fft = static_cast<float>(config.n_fft / 2);
  for (int64_t k = 0; k < bins; ++k) freq[k] = (half_sample_rate(config.sample_rate) * static_cast<float>(k)) / half_fft;

  std::vector<float> weights(static_cast<size_t>(n_mels * bins));
  for (int64_t m = 0; m < n_mels; ++m) {
    const float lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
    const float rise_span = std::max(centre - lower, kMinSpan);
    const float fall_span = std::max(upper - centre, kMinSpan);
    // A triangle of this height has an area of 1 over its width in hertz, so a band 200 Hz wide
    // peaks at 0.01.
    const float norm = config.slaney_norm ? 2.0f / std::max(upper - lower, kMinSpan) : 1.0f;
    for (int64_t k = 0; k < bins; ++k) {
      // With edges 100, 200 and 400, a bin at 150 has rise 0.5 and fall 1.25 and weighs 0.5; one
      // at 300 has 2 and 0.5 and also weighs 0.5; one at 500 has a negative fall, clamped to 0.
      const float rise = (freq[k] - lower) / rise_span;
      const float fall = (upper - freq[k]) / fall_span;
      // A NaN on either side makes the weight 0, as a NaN-propagating minimum would.
      const float smaller = std::isnan(rise) || std::isnan(fall) ? 0.0f : std::min(rise, fall);
      float weight = std::max(0.0f, smaller);
      if (config.slaney_norm) weight *= norm;
      weights[m * bins + k] = weight;
    }
  }
  return weights;
}

void check_config(const MelFilterbankConfig& config) {
  if (config.sample_rate < 1 || config.n_fft < 1 || config.n_mels < 1) {
    throw std::runtime_error("MelFilterbank config values must be positive");
  }
}

}  // namespace

// Linear below 1 kHz and logarithmic from there, so zero and negative frequencies never reach the
// logarithm. 2000 Hz gives about 25.08 mels.
float hz_to_mel_slaney(float hz) {
  if (hz < 1000.0f) return hz / kHzPerMel;
  return kMelAt1kHz + std::log(hz / 1000.0f) / kLogStep;
}

// Switches at the mel value hz_to_mel_slaney returns for 1000 Hz, so that point maps back to
// exactly 1000.
float mel_to_hz_slaney(float mel) {
  if (mel < kMelAt1kHz) return mel * kHzPerMel;
  return 1000.0f * std::exp((mel - kMelAt1kHz) * kLogStep);
}

AudioTensor MelFilterbank::build(const MelFilterbankConfig& config) const {
  check_config(config);
  static std::mutex mutex;
  static std::unordered_map<MelFilterbankKey, std::vector<float>, MelFilterbankKeyHash> cache;
  const MelFilterbankKey key{config.sample_rate, config.n_fft,  config.n_mels,
                             config.f_min,       config.f_max,  config.slaney_norm};
  const std::vector<float>* values = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(key);
    // The matrix is computed under the lock, so threads asking for the same new configuration
    // build it once and the others wait.
    if (found == cache.end()) found = cache.emplace(key, make_filterbank(config)).first;
    // An unordered_map keeps its elements in place when it rehashes, so this pointer survives
    // inserts by other threads after the lock is released. Erasing entries would break that.
    values = &found->second;
  }
  // Entries never change once inserted, so they are copied out without the lock.
  return AudioTensor{*values, {config.n_mels, config.n_fft / 2 + 1}};
}

SparseMelFilterbank MelFilterbank::build_sparse(const MelFilterbankConfig& config) const {
  return prepare_sparse(build(config));
}

SparseMelFilterbank MelFilterbank::prepare_sparse(const AudioTensor& filterbank) const {
  if (filterbank.shape.size() != 2) throw std::runtime_error("SparseMelFilterbank requires rank-2 filterbank");
  const int64_t n_mels = filterbank.shape[0];
  const int64_t bins = filterbank.shape[1];
  const auto count = shape_element_count({n_mels, bins});
  if (n_mels < 1 || bins < 1 || !count || *count != filterbank.data.size()) {
    throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
  }
  // The full weights are kept beside the spans, so the starts and ends index bins within a
  // complete row.
  MelSpans spans = nonzero_spans(filterbank.data.data(), n_mels, bins);
  return SparseMelFilterbank{filterbank.data, filterbank.shape, std::move(spans.starts), std::move(spans.ends)};
}

AudioTensor MelFilterbank::compute(const std::vector<float>& spectrum, int64_t batch, int64_t bins, int64_t frames,
                                   const MelFilterbankConfig& config) const {
  // Checked before build, so a spectrum of the wrong size adds nothing to the cache.
  const auto count = shape_element_count({batch, bins, frames});
  if (!count || *count != spectrum.size()) throw std::runtime_error("MelFilterbank input size mismatch");
  const AudioTensor filterbank = build(config);
  if (bins != config.n_fft / 2 + 1) throw std::runtime_error("MelFilterbank freq_bins mismatch");
  return compute_custom(spectrum, batch, bins, frames, filterbank);
}

AudioTensor MelFilterbank::compute_custom(const std::vector<float>& spectrum, int64_t batch, int64_t bins,
                                          int64_t frames, const AudioTensor& filterbank) const {
  const auto count = shape_element_count({batch, bins, frames});
  if (!count || *count != spectrum.size()) throw std::runtime_error("MelFilterbank input size mismatch");
  if (filterbank.shape.size() != 2 || filterbank.shape[1] != bins) {
    throw std::runtime_error("MelFilterbank custom filterbank shape mismatch");
  }
  const int64_t n_mels = filterbank.shape[0];
  const auto weights = shape_element_count({bins, n_mels});
  if (!weights || *weights != filterbank.data.size()) {
    throw std::runtime_error("MelFilterbank custom filterbank value count mismatch");
  }
  AudioTensor result{std::vector<float>(*shape_element_count({batch, n_mels, frames})), {batch, n_mels, frames}};
  // Found anew on each call because a plain tensor carries no spans; a SparseMelFilterbank brings
  // its own.
  const MelSpans spans = nonzero_spans(filterbank.data.data(), n_mels, bins);
  const MelProjection projection{filterbank.data.data(), n_mels, bins, spans.starts.data(), spans.ends.data(), true};
  project_mel(spectrum.data(), batch, frames, frames, projection, MelInput::as_is, MelOutput::linear,
              result.data.data(), 1);
  return result;
}

AudioTensor MelFilterbank::compute_custom_sparse_from_magnitude(const std::vector<float>& magnitude, int64_t batch,
                                                                int64_t bins, int64_t total_frames, int64_t frames,
                                                                const SparseMelFilterbank& filterbank) const {
  return project_sparse_from_magnitude(magnitude, batch, bins, total_frames, frames, filterbank, 1);
}

AudioTensor project_sparse_from_magnitude(const std::vector<float>& magnitude, int64_t batch, int64_t bins,
                                          int64_t total_frames, int64_t frames, const SparseMelFilterbank& filterbank,
                                          size_t threads) {
  const auto count = shape_element_count({batch, bins, total_frames});
  if (frames > total_frames || batch < 1 || bins < 1 || total_frames < 1 || frames < 1 || !count ||
      *count != magnitude.size()) {
    throw std::runtime_error("SparseMelFilterbank magnitude input size mismatch");
  }
  if (filterbank.shape.size() != 2 || filterbank.shape[1] != bins) {
    throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
  }
  const int64_t n_mels = filterbank.shape[0];
  const auto weights = shape_element_count({bins, n_mels});
  if (!weights || *weights != filterbank.weights.size() || filterbank.starts.size() != static_cast<size_t>(n_mels) ||
      filterbank.ends.size() != static_cast<size_t>(n_mels)) {
    throw std::runtime_error("SparseMelFilterbank metadata shape mismatch");
  }
  // The spans may have been filled in by a caller, and they select bins inside raw rows, so each
  // is checked. An end equal to its start is an empty band, and an end may equal bins.
  for (int64_t m = 0; m < n_mels; ++m) {
    if (filterbank.starts[m] < 0 || filterbank.ends[m] < filterbank.starts[m] || filterbank.ends[m] > bins) {
      throw std::runtime_error("SparseMelFilterbank metadata range mismatch");
    }
  }
  AudioTensor result{std::vector<float>(*shape_element_count({batch, n_mels, frames})), {batch, n_mels, frames}};
  const MelProjection projection{filterbank.weights.data(), n_mels, bins, filterbank.starts.data(),
                                 filterbank.ends.data(), false};
  // total_frames is the frame count stored per bin and frames the count projected, so an input
  // with 101 frames can yield 100 without being copied first.
  project_mel(magnitude.data(), batch, total_frames, frames, projection, MelInput::squared, MelOutput::linear,
              result.data.data(), threads);
  return result;
}

}  // namespace engine::audio
