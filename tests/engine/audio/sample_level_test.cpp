/*
 * Pins the peak limiter, which only ever turns samples down, and the RMS helper, which has no
 * result for empty input and throws.
 */
#include "engine/audio/sample_level.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

TEST(SampleLevelTest, PeakNormalisation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is 2.0, so everything is halved and the signs are kept.
  std::vector<float> loud = {0.5f, -2.0f};
  normalize_peak_to_unit_range_and_clamp_in_place(loud);
  EXPECT_EQ(loud, (std::vector<float>{0.25f, -1.0f}));
  // A peak of 0.9 is already in range; quiet audio is not raised to 1.
  std::vector<float> quiet = {0.5f, 0.9f};
  normalize_peak_to_unit_range_and_clamp_in_place(quiet);
  EXPECT_EQ(quiet, (std::vector<float>{0.5f, 0.9f}));
  // The NaN must not take part in the peak search: the peak is 4, so -1 becomes -0.25 while the
  // NaN stays in place.
  std::vector<float> with_nan = {nan, 4.0f, -1.0f};
  normalize_peak_to_unit_range_and_clamp_in_place(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
  EXPECT_EQ(with_nan[2], -0.25f);
  std::vector<float> empty;
  normalize_peak_to_unit_range_and_clamp_in_place(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SampleLevelTest, RootMeanSquare) {
  // (9 + 16) / 2 = 12.5.
  EXPECT_EQ(root_mean_square_or_throw({3.0f, -4.0f}), float(std::sqrt(12.5)));
  EXPECT_EQ(root_mean_square_or_throw({0.5f}), 0.5f);
  // Squares of large values stay finite in double.
  EXPECT_EQ(root_mean_square_or_throw({3e38f, 3e38f}), 3e38f);
  test_support::expect_error([] { root_mean_square_or_throw({}); }, "RMS input samples must not be empty");
}

}  // namespace
}  // namespace engine::audio
