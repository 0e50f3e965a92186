/*
 * Converts float audio between interleaved, planar and mono layouts, returning a new vector each
 * time. Functions that read interleaved input first derive the frame count through one shared
 * check, and the two interleaving directions share a single transpose with rows and columns
 * swapped. Bad channel counts or sizes throw before any sample is read.
 */
#include "engine/audio/channel_layout.h"

#include <stdexcept>

namespace engine::audio {
namespace {

// The sign check must come first, since zero channels would make the modulo undefined. Empty input
// passes and gives 0 frames.
size_t checked_frame_count(const std::vector<float>& samples, int channels) {
  if (channels <= 0) throw std::runtime_error("audio channel count must be positive");
  if (samples.size() % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
  }
  return samples.size() / static_cast<size_t>(channels);
}

// out[c × rows + r] = in[r × cols + c]: interleaved frames are rows of channels, planar channels
// rows of frames.
std::vector<float> transpose(const std::vector<float>& in, size_t rows, size_t cols) {
  std::vector<float> out(in.size());
  for (size_t r = 0; r < rows; ++r) {
    // With 2 rows and 3 columns, {1, 2, 3, 4, 5, 6} becomes {1, 4, 2, 5, 3, 6}.
    for (size_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
  }
  return out;
}

}  // namespace

std::vector<float> mixdown_interleaved_to_mono_average(const std::vector<float>& samples, int channels,
                                                       MonoMixAccumulation mode) {
  const size_t frames = checked_frame_count(samples, channels);
  // A mono signal needs no averaging and is returned as a plain copy.
  if (channels == 1) return samples;
  const auto count = static_cast<size_t>(channels);
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * count;
    // The modes can differ visibly: for channels 1e8, 1 and −1e8 the float sum loses the 1 and
    // gives 0, while the double sum keeps it and gives about 0.333.
    if (mode == MonoMixAccumulation::double_sum) {
      double sum = 0.0;
      for (size_t c = 0; c < count; ++c) sum += static_cast<double>(frame[c]);
      mono[f] = static_cast<float>(sum / static_cast<double>(channels));
    } else {
      float sum = 0.0f;
      for (size_t c = 0; c < count; ++c) sum += frame[c];
      mono[f] = sum / static_cast<float>(channels);
    }
  }
  return mono;
}

std::vector<float> duplicate_mono_to_interleaved_channels(const std::vector<float>& mono, int channels) {
  if (channels <= 0) throw std::runtime_error("target channel count must be positive");
  const auto count = static_cast<size_t>(channels);
  std::vector<float> out(mono.size() * count);
  for (size_t f = 0; f < mono.size(); ++f) {
    for (size_t c = 0; c < count; ++c) out[f * count + c] = mono[f];
  }
  return out;
}

std::vector<float> deinterleave_to_planar_channels(const std::vector<float>& samples, int channels) {
  const size_t frames = checked_frame_count(samples, channels);
  // Frames are the rows here; interleave_planar_channels passes channels as the rows, which makes
  // it the inverse.
  return transpose(samples, frames, static_cast<size_t>(channels));
}

std::vector<float> interleave_planar_channels(const std::vector<float>& planar, int channels, int64_t frames) {
  if (channels <= 0 || frames < 0) throw std::runtime_error("planar audio interleave shape is invalid");
  // An overflowing product cannot match the size; checking it keeps a wrapped value from passing.
  uint64_t expected = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(channels), static_cast<uint64_t>(frames), &expected) ||
      expected != planar.size()) {
    throw std::runtime_error("planar audio sample count does not match channel/frame shape");
  }
  return transpose(planar, static_cast<size_t>(channels), static_cast<size_t>(frames));
}

std::vector<float> extract_interleaved_channel(const std::vector<float>& samples, int channels, int channel) {
  // Channels count from zero, so in stereo only 0 and 1 are accepted. Testing this first keeps the
  // index below inside its frame.
  if (channels <= 0 || channel < 0 || channel >= channels) {
    throw std::runtime_error("interleaved audio channel selection is invalid");
  }
  const size_t frames = checked_frame_count(samples, channels);
  const auto count = static_cast<size_t>(channels);
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) out[f] = samples[f * count + static_cast<size_t>(channel)];
  return out;
}

}  // namespace engine::audio
