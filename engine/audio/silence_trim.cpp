/*
 * Measures the RMS of hop-spaced frames, turns the loudest into a linear threshold and copies out
 * the span between the first and last frame above it. Options are checked before the empty-input
 * return, so bad options throw even when there is nothing to trim.
 */
#include "engine/audio/silence_trim.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::audio {

std::vector<float> trim_mono_librosa_effects(const std::vector<float>& samples,
                                             const LibrosaEffectsTrimOptions& options) {
  if (options.frame_length < 1 || options.hop_length < 1) {
    throw std::runtime_error("librosa effects trim frame and hop lengths must be positive");
  }
  if (!std::isfinite(options.top_db) || options.top_db < 0.0f) {
    throw std::runtime_error("librosa effects trim top_db must be finite and non-negative");
  }
  if (!std::isfinite(options.amin) || !(options.amin > 0.0f)) {
    throw std::runtime_error("librosa effects trim amin must be finite and positive");
  }
  if (samples.empty()) return {};

  // Frames are centred: frame i covers [i·hop - frame/2, i·hop - frame/2 + frame), zeros outside.
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t frame_count = n / options.hop_length + 1;
  std::vector<float> rms(static_cast<size_t>(frame_count));
  float loudest = 0.0f;
  for (int64_t i = 0; i < frame_count; ++i) {
    const int64_t start = i * options.hop_length - options.frame_length / 2;
    const int64_t lo = std::max<int64_t>(0, start);
    const int64_t hi = std::min(n, start + options.frame_length);
    double sum = 0.0;
    for (int64_t k = lo; k < hi; ++k) {
      const auto v = static_cast<double>(samples[static_cast<size_t>(k)]);
      sum += v * v;
    }
    // The divisor is the full frame length even when the frame overhangs an end, so the zeros
    // outside count and edge frames read quieter.
    rms[static_cast<size_t>(i)] = std::sqrt(static_cast<float>(sum / static_cast<double>(options.frame_length)));
    loudest = std::max(loudest, rms[static_cast<size_t>(i)]);
  }
  const float reference = std::max(options.amin, loudest);
  const float threshold = std::pow(10.0f, -options.top_db / 20.0f) * reference;

  int64_t first = -1;
  int64_t last = -1;
  for (int64_t i = 0; i < frame_count; ++i) {
    // The comparison is strict: with top_db 0 the threshold equals the reference, no frame exceeds
    // it and the result is empty.
    if (std::max(rms[static_cast<size_t>(i)], options.amin) > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return {};
  const int64_t start = std::min(first * options.hop_length, n);
  // The last loud frame contributes one whole hop: frames 2 to 4 at hop 512 keep [1024, 2560),
  // clamped to the input length.
  const int64_t stop = std::min((last + 1) * options.hop_length, n);
  if (stop <= start) return {};
  return std::vector<float>(samples.begin() + start, samples.begin() + stop);
}

}  // namespace engine::audio
