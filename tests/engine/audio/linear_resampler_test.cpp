/*
 * Checks resample_mono_linear, which reads the input at evenly spaced positions and interpolates
 * between the two neighbouring samples. Small hand-computed cases fix the output length and the
 * behaviour at the end, a double-precision version of the same line covers longer signals, and
 * zero or negative rates must be refused.
 */
#include "engine/audio/linear_resampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

TEST(LinearResamplerTest, WorkedExamples) {
  // Four outputs read positions 0, 0.5, 1 and 1.5; the last has no right neighbour and repeats the
  // final sample.
  EXPECT_EQ(resample_mono_linear({0.0f, 1.0f}, 1, 2), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // Length round(3 × 2 / 3) = 2, and position 1.5 gives 3 + 0.5 × 3 = 4.5.
  EXPECT_EQ(resample_mono_linear({0.0f, 3.0f, 6.0f}, 3, 2), (std::vector<float>{0.0f, 4.5f}));
  EXPECT_EQ(resample_mono_linear({0.7f}, 16000, 8000), std::vector<float>{0.7f});  // round(0.5) = 1
  EXPECT_EQ(resample_mono_linear({0.7f}, 16000, 4000), std::vector<float>{});      // round(0.25) = 0
  const std::vector<float> x = test::random_signal(33, 1);
  // Equal rates return the samples unchanged.
  EXPECT_EQ(resample_mono_linear(x, 22050, 22050), x);
  EXPECT_TRUE(resample_mono_linear({}, 22050, 16000).empty());
}

TEST(LinearResamplerTest, FollowsTheInterpolationLine) {
  // Against interpolation in double: the float result differs by rounding only.
  const std::vector<float> x = test::random_signal(4410, 2);
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{44100, 16000}, {16000, 44100}, {7, 3}}) {
    const std::vector<float> y = resample_mono_linear(x, in, out);
    const double r = double(out) / in;
    ASSERT_EQ(y.size(), size_t(std::llround(r * x.size())));
    for (size_t i = 0; i < y.size(); ++i) {
      const double d = i / r;
      const size_t lo = size_t(d);
      // Clamped so that positions past the last sample hold its value.
      const size_t hi = std::min(lo + 1, x.size() - 1);
      const double expected = x[lo] + (x[hi] - double(x[lo])) * (d - lo);
      ASSERT_NEAR(y[i], expected, 1e-6) << in << " -> " << out << " at " << i;
    }
  }
}

TEST(LinearResamplerTest, RefusesNonPositiveRates) {
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{0, 16000}, {16000, 0}, {-1, 16000}}) {
    test_support::expect_error(([in = in, out = out] { resample_mono_linear({1.0f}, in, out); }), "linear mono resampling requires positive sample rates");
  }
}

}  // namespace
}  // namespace engine::audio
