#pragma once

#include <vector>

namespace engine::audio {

// Linear interpolation of mono audio, the cheap fall-back that needs nothing. The output has
// round(n × output_rate / input_rate) samples; the last input sample is held at the right edge.
// Equal rates return a copy. Either rate below 1 fails with
// "linear mono resampling requires positive sample rates".
std::vector<float> resample_mono_linear(const std::vector<float>& samples, int input_rate, int output_rate);

}  // namespace engine::audio
