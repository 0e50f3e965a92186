/*
 * Converts between float and 16-bit samples with the factor 32768 in both directions, so an int16
 * value survives the round trip in either mode.
 */
#include "engine/audio/pcm16_conversion.h"

#include <cmath>

namespace engine::audio {

std::vector<int16_t> float_to_pcm16_clipped(const std::vector<float>& samples, Pcm16QuantizeMode mode) {
  const bool round = mode == Pcm16QuantizeMode::round_to_nearest;
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float v = samples[i] * 32768.0f;
    // NaN would pass both clamps, as its comparisons are false, and casting it to an integer is
    // undefined.
    if (std::isnan(v)) {
      out[i] = 0;
      continue;
    }
    if (v < -32768.0f) v = -32768.0f;
    // 1.0 scales to 32768, one past the int16 range, and ends as 32767.
    if (v > 32767.0f) v = 32767.0f;
    out[i] = static_cast<int16_t>(round ? std::nearbyint(v) : std::trunc(v));
  }
  return out;
}

std::vector<float> pcm16_to_float_unit_range(const std::vector<int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

}  // namespace engine::audio
