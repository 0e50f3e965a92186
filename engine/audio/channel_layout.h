#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Interleaved audio stores frame after frame, each frame channel after channel; planar audio
// stores channel after channel.

enum class MonoMixAccumulation : int32_t {
  float_sum = 0,   // sum and divide in float
  double_sum = 1,  // sum and divide in double, then round to float
};

// One value per frame: the channel values added in channel order, divided by the channel count.
std::vector<float> mixdown_interleaved_to_mono_average(const std::vector<float>& samples, int channels,
                                                       MonoMixAccumulation mode);
// out[f × C + c] = mono[f].
std::vector<float> duplicate_mono_to_interleaved_channels(const std::vector<float>& mono, int channels);
// out[c × F + f] = in[f × C + c].
std::vector<float> deinterleave_to_planar_channels(const std::vector<float>& samples, int channels);
// out[f × C + c] = in[c × frames + f].
std::vector<float> interleave_planar_channels(const std::vector<float>& planar, int channels, int64_t frames);
// out[f] = in[f × C + channel].
std::vector<float> extract_interleaved_channel(const std::vector<float>& samples, int channels, int channel);

}  // namespace engine::audio
