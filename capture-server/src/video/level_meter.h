#pragma once
// Peak and RMS levels of an audio source over a short window, per channel, with clipping
// and the length of the current silent stretch: what the monitor's view shows of a
// microphone or the system sound. The window is a fixed ring, so feeding (on an audio
// queue) never allocates.

#include <cstdint>
#include <mutex>
#include <vector>

namespace qmaudio {

struct ChannelLevel {
  double peakDb = -120.0;
  double rmsDb = -120.0;
  bool clipped = false;
  std::uint64_t silentForNs = 0;

  bool operator==(const ChannelLevel&) const = default;
};

class LevelMeter {
 public:
  // The floor every level is clamped to, and what an empty window reads.
  static constexpr double kFloorDb = -120.0;
  // The 32-bit float closest to −0.1 dBFS: a sample this loud counts as clipped.
  static constexpr float kClipLevel = 0.9885531f;
  // Below −60 dBFS RMS a chunk counts as silent.
  static constexpr double kSilenceRms = 0.001;

  LevelMeter(int channels, double sampleRate, double windowSeconds);

  // Interleaved samples; only whole frames present are taken, at most `frames`.
  void feed(const float* samples, std::size_t sampleCount, std::int64_t frames);
  // One entry per channel; clears the clip flags.
  std::vector<ChannelLevel> read();
  // A new channel count; everything measured is dropped.
  void reconfigure(int channels);

  int channelCount();
  double sampleRate() const { return sampleRate_; }
  std::int64_t windowFrames() const { return windowFrames_; }
  // Frames of the current stretch in which every sample was exactly zero.
  std::int64_t zeroFrames();

 private:
  void reset(int channels);

  int channelCount_;
  const double sampleRate_;
  const std::int64_t windowFrames_;
  std::mutex lock_;
  std::vector<float> ring_;  // channel c owns [c × windowFrames, (c + 1) × windowFrames)
  std::int64_t writeSlot_ = 0;
  std::int64_t filled_ = 0;
  std::vector<char> clipped_;
  std::vector<std::int64_t> silentFrames_;
  std::int64_t zeroFrames_ = 0;
};

}  // namespace qmaudio
