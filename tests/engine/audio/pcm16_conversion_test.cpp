/*
 * Pins the exact codes produced by float to 16-bit conversion and the way back.
 */
#include "engine/audio/pcm16_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace engine::audio {
namespace {

TEST(Pcm16ConversionTest, QuantisesWithClipping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Scaling is by 32768, so 1.0 would give 32768 and is clipped to 32767. The halves show ties
  // going to even: 1.5 and 2.5 both round to 2. NaN becomes 0.
  const std::vector<float> x = {1.0f, -1.0f, 1.5f / 32768, 2.5f / 32768, -1.5f / 32768, 3.0f, -3.0f, nan, 0.0f};
  EXPECT_EQ(float_to_pcm16_clipped(x, Pcm16QuantizeMode::round_to_nearest),
            (std::vector<int16_t>{32767, -32768, 2, 2, -2, 32767, -32768, 0, 0}));
  EXPECT_EQ(float_to_pcm16_clipped(x, Pcm16QuantizeMode::truncate_toward_zero),
            (std::vector<int16_t>{32767, -32768, 1, 2, -1, 32767, -32768, 0, 0}));
  // A mode outside the enum behaves as truncation.
  EXPECT_EQ(float_to_pcm16_clipped(x, static_cast<Pcm16QuantizeMode>(7)),
            float_to_pcm16_clipped(x, Pcm16QuantizeMode::truncate_toward_zero));
}

TEST(Pcm16ConversionTest, ExpandsExactly) {
  EXPECT_EQ(pcm16_to_float_unit_range({-32768, 32767, 1, 0}),
            (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0x1p-15f, 0.0f}));
  // Every code survives a round trip.
  std::vector<int16_t> all;
  // The counter is an int because an int16_t could never exceed 32767 to end the loop.
  for (int v = -32768; v <= 32767; ++v) all.push_back(int16_t(v));
  EXPECT_EQ(float_to_pcm16_clipped(pcm16_to_float_unit_range(all), Pcm16QuantizeMode::round_to_nearest), all);
}

}  // namespace
}  // namespace engine::audio
