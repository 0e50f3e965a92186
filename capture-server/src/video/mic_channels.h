#pragma once
// Which channels of an audio input go into a source's file, shared by the audio
// recorders and their sink.

#include <vector>

namespace qmaudio::MicChannels {

// Both channels of a stereo input, channel 0 of any other.
std::vector<int> defaultSelection(int inputChannels);

// The picked channels of interleaved `samples` of `channels` channels, interleaved in pick
// order; a picked channel the buffer lacks stays 0. Empty for no channels or no pick.
std::vector<float> select(const std::vector<float>& samples, int channels, const std::vector<int>& pick);

}  // namespace qmaudio::MicChannels
