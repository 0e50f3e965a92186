/*
 * Picks channels out of interleaved audio by copying one picked channel at a time into its column
 * of the output.
 */
#include "capture-server/src/video/mic_channels.h"

#include <cstddef>

namespace qmaudio::MicChannels {

std::vector<int> defaultSelection(int inputChannels) {
  if (inputChannels == 2) return {0, 1};
  return {0};
}

std::vector<float> select(const std::vector<float>& samples, int channels, const std::vector<int>& pick) {
  if (channels <= 0 || pick.empty()) return {};
  const std::size_t c = static_cast<std::size_t>(channels);
  const std::size_t p = pick.size();
  const std::size_t frames = samples.size() / c;
  std::vector<float> out(frames * p, 0.0f);
  for (std::size_t j = 0; j < p; ++j) {
    if (pick[j] < 0 || pick[j] >= channels) continue;
    const std::size_t from = static_cast<std::size_t>(pick[j]);
    // With 3 channels and the pick {2, 0}, output frame i takes samples[i × 3 + 2], then samples[i
    // × 3].
    for (std::size_t i = 0; i < frames; ++i) out[i * p + j] = samples[i * c + from];
  }
  return out;
}

}  // namespace qmaudio::MicChannels
