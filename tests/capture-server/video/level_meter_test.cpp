/*
 * Feeds LevelMeter synthetic audio whose peak and RMS are known in advance and compares them with
 * what read() reports for each channel. Levels come from a sliding window of the newest frames,
 * while the length of the silent stretch and the run of zero frames build up across chunks.
 * Reading clears the clip flag but leaves the silence count running, so the order of feed() and
 * read() matters in these tests.
 */
#include "capture-server/src/video/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace qmaudio {
namespace {

// The sign flips every 24 frames, which makes a 1 kHz wave at 48 kHz. Each sample has the full
// amplitude as its magnitude, so peak and RMS are equal. Every channel gets the same value,
// interleaved.
std::vector<float> square(std::size_t frames, float amplitude, int channels = 1) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) out[f * channels + c] = (f / 24) % 2 ? -amplitude : amplitude;
  return out;
}

void feed(LevelMeter& meter, const std::vector<float>& samples, std::int64_t frames) {
  meter.feed(samples.data(), samples.size(), frames);
}

TEST(LevelMeter, WindowOfFiftyMillisecondsAt48kHz) {
  LevelMeter meter(1, 48000, 0.05);
  EXPECT_EQ(meter.windowFrames(), 2400);
  EXPECT_EQ(LevelMeter(0, 0.5, 0.05).windowFrames(), 1);  // rate at least 1 Hz, window at least one frame
  EXPECT_EQ(LevelMeter(0, 48000, 0.05).channelCount(), 1);
}

TEST(LevelMeter, FullScaleSquareReadsZeroDecibelsAndClipsOnce) {
  LevelMeter meter(1, 48000, 0.05);
  // Twice the window length, so the window is completely filled with the wave.
  const auto wave = square(4800, 1.0f);
  feed(meter, wave, 4800);
  const auto first = meter.read();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_DOUBLE_EQ(first[0].peakDb, 0.0);
  EXPECT_NEAR(first[0].rmsDb, 0.0, 1e-9);
  EXPECT_TRUE(first[0].clipped);
  EXPECT_EQ(first[0].silentForNs, 0u);
  EXPECT_FALSE(meter.read()[0].clipped);  // the flag clears on reading
}

TEST(LevelMeter, SineReadsItsPeakAndRms) {
  // A 1 kHz sine at half scale over whole periods: peak −6.02 dB, RMS −9.03 dB.
  LevelMeter meter(2, 48000, 0.05);
  std::vector<float> samples(2 * 2400);
  // One period is 48 frames, so 2400 frames hold exactly 50 periods and the RMS is the amplitude
  // divided by √2. Frame 12 falls on the crest, so the peak of 0.5 is really sampled.
  for (int f = 0; f < 2400; ++f) {
    const float x = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * f / 48000.0));
    samples[2 * f] = x;
    // A different level on the second channel shows that the channels are measured separately:
    // 0.25 × 0.5 = 0.125.
    samples[2 * f + 1] = 0.25f * x;
  }
  feed(meter, samples, 2400);
  const auto levels = meter.read();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0].peakDb, 20 * std::log10(0.5), 0.01);
  EXPECT_NEAR(levels[0].rmsDb, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
  EXPECT_NEAR(levels[1].peakDb, 20 * std::log10(0.125), 0.01);
  EXPECT_FALSE(levels[0].clipped);
}

TEST(LevelMeter, SilenceGrowsPerChunkAndZeroStretchResetsOnAnyNonZeroSample) {
  LevelMeter meter(1, 48000, 0.05);
  const std::vector<float> zeros(2400, 0.0f);
  for (int k = 1; k <= 3; ++k) {
    feed(meter, zeros, 2400);
    const auto level = meter.read()[0];
    // Silence reads as a floor of −120 dB, not as the minus infinity that a logarithm of zero
    // would give.
    EXPECT_EQ(level.peakDb, -120.0);
    EXPECT_EQ(level.rmsDb, -120.0);
    // Each chunk is 50 ms long, and the read in the previous round has not reset the count.
    EXPECT_EQ(level.silentForNs, 50'000'000u * k);
    EXPECT_EQ(meter.zeroFrames(), 2400 * k);
  }
  // RMS about 0.0002: still silent, but no longer all zero.
  std::vector<float> quiet(2400, 0.0f);
  // One sample of 0.01 among 2400 gives an RMS of 0.01 / √2400 ≈ 0.0002. The silent stretch
  // therefore grows to four chunks, 200 ms, while the count of zero frames falls back to 0.
  quiet[100] = 0.01f;
  feed(meter, quiet, 2400);
  EXPECT_EQ(meter.read()[0].silentForNs, 200'000'000u);
  EXPECT_EQ(meter.zeroFrames(), 0);
  // A loud chunk ends the silent stretch.
  feed(meter, square(2400, 0.5f), 2400);
  EXPECT_EQ(meter.read()[0].silentForNs, 0u);
}

TEST(LevelMeter, EdgeCasesOfTheInput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The meter takes the smaller of two limits: the whole frames that the sample count holds and
  // the frame count passed in. Five samples in two channels make two whole frames, so channel 0
  // peaks at 0.3 and the leftover 1.0 neither counts nor clips. With a frame count of 1, the
  // second sample of 0.9 is ignored.
  const struct {
    const char* name;
    int channels;
    std::vector<float> samples;
    std::int64_t frames;
    double peakDb;  // of channel 0
    bool clipped;
  } cases[] = {
      {"nothing fed", 1, {}, 0, -120.0, false},
      {"non-finite samples are zeros, never clipping", 1, {nan, inf, -inf, 0.5f}, 4, 20 * std::log10(0.5), false},
      {"just below the clip level", 1, {0.98855f}, 1, 20 * std::log10(0.98855f), false},
      {"at the clip level", 1, {-LevelMeter::kClipLevel}, 1, 20 * std::log10(LevelMeter::kClipLevel), true},
      // Two channels, five samples: only two whole frames; the frame count says more.
      {"only whole frames present", 2, {0.1f, 0.2f, 0.3f, 0.4f, 1.0f}, 10, 20 * std::log10(0.3), false},
      {"the frame count says fewer", 1, {0.1f, 0.9f}, 1, 20 * std::log10(0.1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LevelMeter meter(c.channels, 48000, 0.05);
    // For the empty case data() may be a null pointer, handed over with a count of zero.
    meter.feed(c.samples.data(), c.samples.size(), c.frames);
    const auto levels = meter.read();
    ASSERT_EQ(levels.size(), static_cast<std::size_t>(c.channels));
    EXPECT_NEAR(levels[0].peakDb, c.peakDb, 1e-6);
    EXPECT_EQ(levels[0].clipped, c.clipped);
  }
}

TEST(LevelMeter, WindowKeepsOnlyTheNewestFrames) {
  LevelMeter meter(1, 1000, 0.01);  // a 10-frame window
  // More frames than the window holds in a single call. The ten quiet frames that follow must push
  // out all the loud ones, or the peak would read about −0.9 dB instead of −20 dB.
  feed(meter, std::vector<float>(25, 0.9f), 25);
  feed(meter, std::vector<float>(10, 0.1f), 10);
  EXPECT_NEAR(meter.read()[0].peakDb, 20 * std::log10(0.1), 1e-6);
}

TEST(LevelMeter, ReconfigureFollowsTheChannelsAndForgetsTheMeasurements) {
  LevelMeter meter(1, 48000, 0.05);
  feed(meter, square(2400, 1.0f), 2400);
  meter.reconfigure(3);
  const auto levels = meter.read();
  ASSERT_EQ(levels.size(), 3u);
  // Equality with a default value covers every compared field, so the earlier full-scale wave must
  // not survive as a level or as a clip flag.
  for (const auto& level : levels) EXPECT_EQ(level, ChannelLevel{});
  EXPECT_EQ(meter.windowFrames(), 2400);
  // A channel count below one is raised to one, as in the constructor.
  meter.reconfigure(-1);
  EXPECT_EQ(meter.channelCount(), 1);
}

}  // namespace
}  // namespace qmaudio
