/*
 * Exercises conversions between interleaved, planar and mono float audio: averaging to mono,
 * reordering, picking one channel and duplicating mono. Small literal signals fix the exact
 * layout, random signals cover ordinary data, and a table of bad calls fixes the error texts.
 */
#include "engine/audio/channel_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {


TEST(ChannelLayoutTest, Mixdown) {
  // These inputs give the same result in both modes: frames (1, 2) and (3, 4) average to 1.5 and
  // 3.5, empty input gives empty output, and one channel comes back unchanged.
  for (const auto mode : {MonoMixAccumulation::float_sum, MonoMixAccumulation::double_sum}) {
    EXPECT_EQ(mixdown_interleaved_to_mono_average({1, 2, 3, 4}, 2, mode), (std::vector<float>{1.5f, 3.5f}));
    EXPECT_TRUE(mixdown_interleaved_to_mono_average({}, 2, mode).empty());
    EXPECT_EQ(mixdown_interleaved_to_mono_average({0.1f, 0.2f}, 1, mode), (std::vector<float>{0.1f, 0.2f}));
  }
  // 1 + 2^-24 + 2^-24: the float sum loses both small terms, the double sum keeps them.
  const std::vector<float> frame = {1.0f, 0x1p-24f, 0x1p-24f};
  // In float, 1 + 2^-24 is a tie that rounds back to 1, twice. The double sum keeps 2^-23, and a
  // third of that exceeds the float spacing near 1/3, so the two expected values really differ.
  EXPECT_EQ(mixdown_interleaved_to_mono_average(frame, 3, MonoMixAccumulation::float_sum)[0], 1.0f / 3.0f);
  EXPECT_EQ(mixdown_interleaved_to_mono_average(frame, 3, MonoMixAccumulation::double_sum)[0],
            float((1.0 + 0x1p-23) / 3.0));
  // Ordinary data: both agree to rounding.
  const std::vector<float> x = test::random_signal(600, 3);
  const auto a = mixdown_interleaved_to_mono_average(x, 6, MonoMixAccumulation::float_sum);
  const auto b = mixdown_interleaved_to_mono_average(x, 6, MonoMixAccumulation::double_sum);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6f);
}

TEST(ChannelLayoutTest, PlanarAndInterleavedConversions) {
  // Three frames of two channels: tens mark channel 0, twenties channel 1, and the last digit is
  // the frame.
  const std::vector<float> interleaved = {10, 20, 11, 21, 12, 22};
  const std::vector<float> planar = {10, 11, 12, 20, 21, 22};
  EXPECT_EQ(deinterleave_to_planar_channels(interleaved, 2), planar);
  // Arguments are channels, then frames; channel indices in the extract call below count from 0.
  EXPECT_EQ(interleave_planar_channels(planar, 2, 3), interleaved);
  EXPECT_EQ(extract_interleaved_channel(interleaved, 2, 1), (std::vector<float>{20, 21, 22}));
  EXPECT_EQ(duplicate_mono_to_interleaved_channels({1, 2}, 3), (std::vector<float>{1, 1, 1, 2, 2, 2}));
  // Zero frames is a valid shape and yields empty output.
  EXPECT_TRUE(interleave_planar_channels({}, 4, 0).empty());
  const std::vector<float> x = test::random_signal(35, 4);
  // 35 samples make 7 frames of 5 channels. Reordering does no arithmetic, so the round trip must
  // be exact, and unequal dimensions expose swapped arguments.
  EXPECT_EQ(interleave_planar_channels(deinterleave_to_planar_channels(x, 5), 5, 7), x);
}

TEST(ChannelLayoutTest, Refusals) {
  const std::vector<float> three = {1, 2, 3};
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The calls capture the samples by reference and run only in the loop below, so the vector must
  // outlive it. Channel 3 of 3 is one past the end. The last case selects a valid channel, so the
  // refusal must come from 3 samples not dividing by 2.
  const std::vector<Case> cases = {
      {[&] { mixdown_interleaved_to_mono_average(three, 0, MonoMixAccumulation::float_sum); },
       "audio channel count must be positive"},
      {[&] { mixdown_interleaved_to_mono_average(three, 2, MonoMixAccumulation::double_sum); },
       "interleaved audio sample count must be divisible by channel count"},
      {[&] { duplicate_mono_to_interleaved_channels(three, 0); }, "target channel count must be positive"},
      {[&] { deinterleave_to_planar_channels(three, -1); }, "audio channel count must be positive"},
      {[&] { deinterleave_to_planar_channels(three, 2); }, "interleaved audio sample count must be divisible by channel count"},
      {[&] { interleave_planar_channels(three, 0, 3); }, "planar audio interleave shape is invalid"},
      {[&] { interleave_planar_channels(three, 1, -3); }, "planar audio interleave shape is invalid"},
      {[&] { interleave_planar_channels(three, 2, 2); }, "planar audio sample count does not match channel/frame shape"},
      // A product that wraps around to the size must not pass.
      {[&] { interleave_planar_channels(three, 4, (int64_t{1} << 62) + 1); },
       "planar audio sample count does not match channel/frame shape"},
      {[&] { extract_interleaved_channel(three, 3, 3); }, "interleaved audio channel selection is invalid"},
      {[&] { extract_interleaved_channel(three, 3, -1); }, "interleaved audio channel selection is invalid"},
      {[&] { extract_interleaved_channel(three, 0, 0); }, "interleaved audio channel selection is invalid"},
      {[&] { extract_interleaved_channel(three, 2, 0); }, "interleaved audio sample count must be divisible by channel count"},
  };
  for (const auto& c : cases) test_support::expect_error(c.call, c.message);
}

}  // namespace
}  // namespace engine::audio
