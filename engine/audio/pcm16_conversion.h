#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

enum class Pcm16QuantizeMode : int32_t {
  truncate_toward_zero = 0,  // also any value but 1
  round_to_nearest = 1,      // halves to even
};

// x × 32768 in float, clipped to -32768..32767, then rounded by `mode`; NaN gives 0.
std::vector<int16_t> float_to_pcm16_clipped(const std::vector<float>& samples, Pcm16QuantizeMode mode);
// s / 32768, exact.
std::vector<float> pcm16_to_float_unit_range(const std::vector<int16_t>& samples);

}  // namespace engine::audio
