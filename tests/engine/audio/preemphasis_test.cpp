/*
 * Checks the filter y[j] = x[j] - c * x[j - 1], by value, in place and at its edge cases.
 */
#include "engine/audio/preemphasis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

TEST(PreemphasisTest, AppliesFromTheEnd) {
  const std::vector<float> y = apply_preemphasis({1.0f, 1.0f, 1.0f}, 0.97f);
  EXPECT_EQ(y[0], 1.0f);
  // 1 - 0.97 * 1 = 0.03. Reading the already filtered y[1] instead would make y[2] about 0.971.
  EXPECT_NEAR(y[1], 0.03f, 1e-7f);
  EXPECT_NEAR(y[2], 0.03f, 1e-7f);
  // Each step reads the unchanged previous sample: a forward loop would not.
  const std::vector<float> x = test::random_signal(100, 9);
  const std::vector<float> z = apply_preemphasis(x, 0.5f);
  // Halving is exact for normal floats, so fused and separate arithmetic agree and exact equality
  // is fair.
  for (size_t j = 1; j < x.size(); ++j) EXPECT_EQ(z[j], std::fma(-0.5f, x[j - 1], x[j]));
  EXPECT_EQ(apply_preemphasis(x, 0.0f), x);
  EXPECT_EQ(apply_preemphasis({0.3f}, 0.97f), std::vector<float>{0.3f});
  std::vector<float> in_place = x;
  apply_preemphasis_in_place(in_place, 0.5f);
  EXPECT_EQ(in_place, z);
  // A null buffer is accepted only with a count of zero.
  apply_preemphasis_in_place(nullptr, 0, 0.97f);
  test_support::expect_error([] { apply_preemphasis_in_place(nullptr, 3, 0.97f); }, "preemphasis requires a valid sample buffer");
}

}  // namespace
}  // namespace engine::audio
