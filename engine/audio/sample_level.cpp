/*
 * Scales loud buffers down to unit peak in place and measures RMS level, in plain passes over the
 * samples with no shared state.
 */
#include "engine/audio/sample_level.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::audio {

void normalize_peak_to_unit_range_and_clamp_in_place(std::vector<float>& samples) {
  float peak = 0.0f;
  for (const float v : samples) peak = std::fabs(v) > peak ? std::fabs(v) : peak;  // NaN never compares greater
  if (peak > 1.0f) {
    // Samples {0.5, -2} have peak 2 and become {0.25, -1}; quieter input keeps its level.
    for (float& v : samples) v /= peak;
  }
  for (float& v : samples) {
    if (v > 1.0f) {
      v = 1.0f;
    } else if (v < -1.0f) {
      v = -1.0f;
    }
  }
}

float root_mean_square_or_throw(const std::vector<float>& samples) {
  if (samples.empty()) throw std::runtime_error("RMS input samples must not be empty");
  double sum = 0.0;
  // Squaring in double keeps large floats, such as 1e30, from overflowing to infinity.
  for (const float v : samples) sum += static_cast<double>(v) * static_cast<double>(v);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace engine::audio
