#include "engine/audio/lookahead_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace engine::audio {
namespace {

// h[f] = min of g over [f - hold, f + hold] clipped to the frames, with a monotonic queue of frame
// indices whose gains increase from front to back; each index enters and leaves it once, so a
// plain array of F slots serves as the queue.
std::vector<float> hold_minimum(const std::vector<float>& g, int64_t hold) {
  const auto frames = static_cast<int64_t>(g.size());
  std::vector<float> held(g.size());
  std::vector<int64_t> queue(g.size());
  int64_t front = 0;
  int64_t back = 0;  // one past the last queued index
  int64_t next = 0;  // next frame to enter the queue
  for (int64_t f = 0; f < frames; ++f) {
    const int64_t window_end = std::min(frames - 1, f + hold);
    for (; next <= window_end; ++next) {
      while (back > front && g[queue[back - 1]] >= g[next]) --back;
      queue[back++] = next;
    }
    while (queue[front] < f - hold) ++front;
    held[f] = g[queue[front]];
  }
  return held;
}

// out[i] = mean of in over [i - radius, i + radius] clipped to the frames, from double prefix sums.
void centred_moving_average(const std::vector<float>& in, int64_t radius, std::vector<double>& prefix,
                            std::vector<float>& out) {
  const auto frames = static_cast<int64_t>(in.size());
  prefix[0] = 0.0;
  for (int64_t i = 0; i < frames; ++i) prefix[i + 1] = prefix[i] + in[i];
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t lo = std::max<int64_t>(0, i - radius);
    const int64_t hi = std::min(frames - 1, i + radius);
    out[i] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1));
  }
}

}  // namespace

float apply_lookahead_limiter_in_place(std::vector<float>& samples, int channels, int sample_rate,
                                       const LookaheadLimiterOptions& options) {
  if (channels <= 0) throw std::runtime_error("limiter channel count must be positive");
  if (sample_rate <= 0) throw std::runtime_error("limiter sample rate must be positive");
  if (!(options.ceiling > 0.0f)) throw std::runtime_error("limiter ceiling must be positive");
  if (!std::isfinite(options.lookahead_seconds) || options.lookahead_seconds < 0.0) {
    throw std::runtime_error("limiter lookahead must be finite and non-negative");
  }
  if (samples.size() % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("limiter sample count must be divisible by channel count");
  }
  const size_t channel_count = static_cast<size_t>(channels);
  const size_t frame_count = samples.size() / channel_count;
  if (frame_count == 0) return 0.0f;

  std::vector<float> gain(frame_count, 1.0f);
  bool any_above = false;
  for (size_t f = 0; f < frame_count; ++f) {
    float peak = 0.0f;
    for (size_t c = 0; c < channel_count; ++c) {
      const float magnitude = std::fabs(samples[f * channel_count + c]);
      if (magnitude > peak) peak = magnitude;  // NaN never compares greater
    }
    if (peak > options.ceiling) {
      gain[f] = options.ceiling / peak;
      any_above = true;
    }
  }
  if (!any_above) return 0.0f;

  // Hold windows wider than the signal all cover every frame, so capping the hold at 2F + 2 changes
  // no result and keeps huge lookaheads from overflowing the frame arithmetic.
  const auto frames = static_cast<int64_t>(frame_count);
  const double requested_hold = std::round(options.lookahead_seconds * static_cast<double>(sample_rate));
  const int64_t hold = std::max<int64_t>(
      1, requested_hold >= static_cast<double>(2 * frames + 2) ? 2 * frames + 2 : static_cast<int64_t>(requested_hold));
  const int64_t radius = std::max<int64_t>(1, hold / 2);

  const std::vector<float> held = hold_minimum(gain, hold);
  std::vector<double> prefix(frame_count + 1);
  std::vector<float> once(frame_count);
  std::vector<float> twice(frame_count);
  centred_moving_average(held, radius, prefix, once);
  centred_moving_average(once, radius, prefix, twice);

  float deepest = 1.0f;
  for (size_t f = 0; f < frame_count; ++f) {
    const float final_gain = std::clamp(std::min(gain[f], twice[f]), 0.0f, 1.0f);
    deepest = std::min(deepest, final_gain);
    float* frame = samples.data() + f * channel_count;
    for (size_t c = 0; c < channel_count; ++c) frame[c] *= final_gain;
  }
  return deepest > 0.0f ? static_cast<float>(-20.0 * std::log10(static_cast<double>(deepest)))
                        : std::numeric_limits<float>::infinity();
}

}  // namespace engine::audio
