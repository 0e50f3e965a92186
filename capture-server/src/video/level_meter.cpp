/*
 * Keeps the latest window of samples per channel and turns it into peak and RMS decibels on
 * demand. feed() splits interleaved frames into one ring per channel and updates the clip flags
 * and silence counters, and read() scans the rings and clears the flags. One mutex guards all
 * state that changes, so feeding, reading and reconfiguring may come from different threads.
 * reset() takes no lock itself: reconfigure() holds it, and the constructor needs none.
 */
#include "capture-server/src/video/level_meter.h"

#include <algorithm>
#include <cmath>

namespace qmaudio {

namespace {

// Zero has no logarithm, so it maps to the floor; 0.5 gives about −6.02 dB, and 1e-7 (−140 dB) is
// clamped to −120.
double decibels(double level) {
  return level > 0 ? std::max(20.0 * std::log10(level), LevelMeter::kFloorDb) : LevelMeter::kFloorDb;
}

}  // namespace

// A window of 0.05 s at 48000 Hz is 2400 frames. The minimum of one frame keeps the modulo in
// feed() from dividing by zero.
LevelMeter::LevelMeter(int channels, double sampleRate, double windowSeconds)
    : channelCount_(std::max(1, channels)),
      sampleRate_(std::max(sampleRate, 1.0)),
      windowFrames_(std::max<std::int64_t>(1, std::llround(std::max(sampleRate, 1.0) * windowSeconds))) {
  reset(channelCount_);
}

void LevelMeter::reset(int channels) {
  channelCount_ = std::max(1, channels);
  ring_.assign(static_cast<std::size_t>(channelCount_ * windowFrames_), 0.0f);
  clipped_.assign(static_cast<std::size_t>(channelCount_), 0);
  silentFrames_.assign(static_cast<std::size_t>(channelCount_), 0);
  writeSlot_ = 0;
  filled_ = 0;
  zeroFrames_ = 0;
}

void LevelMeter::reconfigure(int channels) {
  std::lock_guard guard(lock_);
  reset(channels);
}

int LevelMeter::channelCount() {
  std::lock_guard guard(lock_);
  return channelCount_;
}

std::int64_t LevelMeter::zeroFrames() {
  std::lock_guard guard(lock_);
  return zeroFrames_;
}

void LevelMeter::feed(const float* samples, std::size_t sampleCount, std::int64_t frames) {
  std::lock_guard guard(lock_);
  if (samples == nullptr || sampleCount == 0) return;
  const std::int64_t channels = channelCount_;
  // An incomplete last frame is dropped: 7 samples of 2 channels give 3 frames.
  const std::int64_t n = std::min(static_cast<std::int64_t>(sampleCount) / channels, frames);
  if (n < 1) return;
  // Silence is judged per chunk of at most one window.
  for (std::int64_t start = 0; start < n; start += windowFrames_) {
    const std::int64_t k = std::min(windowFrames_, n - start);
    bool allZero = true;
    for (std::int64_t c = 0; c < channels; ++c) {
      float* window = ring_.data() + c * windowFrames_;
      const float* in = samples + start * channels + c;
      std::int64_t slot = writeSlot_;
      double sum = 0;
      bool clipped = false;
      for (std::int64_t f = 0; f < k; ++f) {
        float x = in[f * channels];
        if (!std::isfinite(x)) x = 0.0f;
        window[slot] = x;
        if (++slot == windowFrames_) slot = 0;
        sum += static_cast<double>(x) * x;
        clipped |= std::fabs(x) >= kClipLevel;
        allZero &= x == 0.0f;
      }
      if (clipped) clipped_[c] = 1;
      if (std::sqrt(sum / static_cast<double>(k)) < kSilenceRms) {
        silentFrames_[c] += k;
      } else {
        silentFrames_[c] = 0;
      }
    }
    zeroFrames_ = allZero ? zeroFrames_ + k : 0;
    // Advanced only after the channel loop, because each channel starts writing at the same slot.
    writeSlot_ = (writeSlot_ + k) % windowFrames_;
    filled_ = std::min(filled_ + k, windowFrames_);
  }
}

std::vector<ChannelLevel> LevelMeter::read() {
  std::lock_guard guard(lock_);
  std::vector<ChannelLevel> levels(static_cast<std::size_t>(channelCount_));
  for (int c = 0; c < channelCount_; ++c) {
    ChannelLevel& level = levels[static_cast<std::size_t>(c)];
    if (filled_ > 0) {
      const float* window = ring_.data() + c * windowFrames_;
      double peak = 0;
      double sum = 0;
      // Until the ring is full, slots 0 to filled_ − 1 are the written ones; afterwards the oldest
      // sample may sit anywhere, which neither peak nor sum depends on.
      for (std::int64_t s = 0; s < filled_; ++s) {
        const double x = window[s];
        peak = std::max(peak, std::fabs(x));
        sum += x * x;
      }
      level.peakDb = decibels(peak);
      level.rmsDb = decibels(std::sqrt(sum / static_cast<double>(filled_)));
    }
    // 2400 silent frames at 48000 Hz read as 50,000,000 ns.
    level.silentForNs =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(silentFrames_[c]) * 1e9 / sampleRate_));
    level.clipped = clipped_[c] != 0;
    clipped_[c] = 0;
  }
  return levels;
}

}  // namespace qmaudio
