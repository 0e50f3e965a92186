/*
 * Covers the helpers that change a sample buffer's length: zero padding, truncation and
 * reflection. Reflection is checked by literal examples and against folded(), a slow but simple
 * model written independently of the tested function.
 */
#include "engine/audio/sample_padding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {


TEST(SamplePaddingTest, PadsAndTruncates) {
  EXPECT_EQ(copy_or_zero_pad_samples_to_count({1, 2, 3}, 5), (std::vector<float>{1, 2, 3, 0, 0}));
  EXPECT_EQ(copy_or_zero_pad_samples_to_count({1, 2, 3}, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(zero_pad_samples_to_multiple({1, 2, 3, 4, 5}, 4), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
  // A length that is already a multiple gains nothing, and neither does an empty input.
  EXPECT_EQ(zero_pad_samples_to_multiple(std::vector<float>(8, 1.0f), 4).size(), 8u);
  EXPECT_TRUE(zero_pad_samples_to_multiple({}, 4).empty());
  for (const int64_t bad : {int64_t{0}, int64_t{-4}}) {
    test_support::expect_error([&] { zero_pad_samples_to_multiple({1}, bad); }, "audio sample padding multiple must be positive");
  }
  std::vector<float> x = {1, 2, 3};
  // A count above the length leaves the buffer alone; this helper never pads.
  truncate_samples_to_count(x, 5);
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3}));
  truncate_samples_to_count(x, 1);
  EXPECT_EQ(x, std::vector<float>{1});
}

// Reflection by repeated folding, as the definition states it.
std::vector<float> folded(const std::vector<float>& x, int64_t left, int64_t right) {
  const auto n = static_cast<int64_t>(x.size());
  std::vector<float> out;
  for (int64_t i = 0; i < left + n + right; ++i) {
    // k is the position relative to the first real sample, folded at either end until it lands
    // inside. For n = 2 and left = 5, the first k goes -5, 5, -3, 3, -1, 1. With n = 1 it would
    // bounce between -1 and 1 forever, so call this with two samples or more.
    int64_t k = i - left;
    while (k < 0 || k >= n) k = k < 0 ? -k : 2 * (n - 1) - k;
    out.push_back(x[k]);
  }
  return out;
}

TEST(SamplePaddingTest, ReflectPadding) {
  EXPECT_EQ(reflect_pad_samples({1, 2, 3}, 2, 2), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
  EXPECT_EQ(reflect_pad_samples({7}, 0, 0), std::vector<float>{7});
  // These pads are longer than n - 1, so one fold is not enough and the reflection has to repeat.
  for (const auto& [n, left, right] : std::vector<std::tuple<int, int64_t, int64_t>>{{2, 5, 6}, {3, 9, 0}, {5, 13, 17}}) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = float(i + 1);
    EXPECT_EQ(reflect_pad_samples(x, left, right), folded(x, left, right)) << n << " " << left << " " << right;
  }
  struct Case {
    std::vector<float> x;
    int64_t left;
    int64_t right;
    const char* message;
  };
  // Left plus right plus the length overflows int64_t here, so the sizes must be refused without
  // relying on that sum.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {{}, 0, 0, "reflect padding requires non-empty samples"},
      {{1, 2}, -1, 0, "reflect padding size is invalid for sample count"},
      {{1, 2}, 0, -2, "reflect padding size is invalid for sample count"},
      {{1, 2}, huge, huge, "reflect padding size is invalid for sample count"},
      {{1}, 1, 0, "reflect padding requires at least two samples when padding is non-zero"},
  };
  for (const auto& c : cases) {
    test_support::expect_error([&] { reflect_pad_samples(c.x, c.left, c.right); }, c.message);
  }
}

}  // namespace
}  // namespace engine::audio
