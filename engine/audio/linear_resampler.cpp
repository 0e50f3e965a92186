/*
 * Walks the output samples, maps each index back to a fractional input position and blends the two
 * neighbouring samples there, with no filter and no state between calls.
 */
#include "engine/audio/linear_resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::audio {

std::vector<float> resample_mono_linear(const std::vector<float>& samples, int input_rate, int output_rate) {
  if (input_rate < 1 || output_rate < 1) {
    throw std::runtime_error("linear mono resampling requires positive sample rates");
  }
  if (input_rate == output_rate || samples.empty()) return samples;
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const size_t n = samples.size();
  const auto length = static_cast<size_t>(std::round(ratio * static_cast<double>(n)));
  std::vector<float> out(length);
  for (size_t i = 0; i < length; ++i) {
    // From 24000 to 48000 the ratio is 2, so output 3 lies at 1.5 and takes half of samples 1 and
    // 2.
    const double position = static_cast<double>(i) / ratio;
    const double floor_position = std::floor(position);
    // The position stays below n by construction; the cap guards rounding at extreme ratios.
    const size_t lo = std::min(static_cast<size_t>(floor_position), n - 1);
    // At the last sample hi equals lo, and weights summing to 1 hold its value.
    const size_t hi = std::min(lo + 1, n - 1);
    const auto fraction = static_cast<float>(position - floor_position);
    out[i] = std::fma(samples[lo], 1.0f - fraction, samples[hi] * fraction);
  }
  return out;
}

}  // namespace engine::audio
