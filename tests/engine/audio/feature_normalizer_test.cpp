/*
 * Checks FeatureNormalizer::compute on batches laid out as batch × features × time, with one valid
 * length per item. The expected numbers are recomputed in double by stats from the same random
 * input, so no reference file is needed. The per_feature mode is tested for statistics over the
 * valid frames of each feature and zeros after them, all_features for one mean and deviation per
 * item applied to padded frames too, and none for passing the input through. Lengths of 1, 0 and
 * beyond the sequence pin the edge cases, and the last test checks the size errors.
 */
#include "engine/audio/feature_normalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// The fixed seed makes every run draw the same values. A mean of 2 and a deviation of 3 keep the
// input far from already normalised, so a skipped subtraction or division shows up.
std::vector<float> random_features(size_t n) {
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(2.0f, 3.0f);
  std::vector<float> values(n);
  for (auto& v : values) v = dist(rng);
  return values;
}

// Mean and unbiased deviation of values, in double.
std::pair<double, double> stats(const std::vector<double>& values) {
  double mean = 0;
  for (double v : values) mean += v;
  mean /= double(values.size());
  double ss = 0;
  for (double v : values) ss += (v - mean) * (v - mean);
  // Dividing by size - 1 needs at least two values. The callers pass 4, 6 or 9, and a single frame
  // is checked against fixed numbers instead.
  return {mean, std::sqrt(ss / double(values.size() - 1))};
}

TEST(FeatureNormalizerTest, PerFeatureCountsOnlyValidFrames) {
  const int64_t batch = 4, features = 3, time = 6;
  const auto x = random_features(batch * features * time);
  // One item per case: a full sequence, a padded one, a single frame and an empty one.
  const std::vector<int64_t> seq_len = {6, 4, 1, 0};
  const auto out = FeatureNormalizer().compute(x, seq_len, batch, features, time, FeatureNormalizeType::per_feature);
  EXPECT_EQ(out.features.shape, (std::vector<int64_t>{batch, features, time}));
  EXPECT_EQ(out.mean.shape, (std::vector<int64_t>{batch, features}));
  EXPECT_EQ(out.stddev.shape, (std::vector<int64_t>{batch, features}));
  // Flat index with time running fastest, for example at(1, 2, 3) = (1 * 3 + 2) * 6 + 3 = 33.
  auto at = [&](int64_t b, int64_t f, int64_t t) { return (b * features + f) * time + t; };

  // Only the first two items have enough valid frames for an unbiased deviation.
  for (int64_t b = 0; b < 2; ++b) {
    for (int64_t f = 0; f < features; ++f) {
      std::vector<double> valid;
      for (int64_t t = 0; t < seq_len[b]; ++t) valid.push_back(x[at(b, f, t)]);
      const auto [mean, sd] = stats(valid);
      EXPECT_NEAR(out.mean.data[b * features + f], mean, 1e-5);
      // The reported deviation already includes the 1e-5 that is added before dividing.
      EXPECT_NEAR(out.stddev.data[b * features + f], sd + 1e-5, 1e-5);
      for (int64_t t = 0; t < time; ++t) {
        // Padded frames are expected to be exactly 0, not the normalised padding.
        const double expected = t < seq_len[b] ? (x[at(b, f, t)] - mean) / (sd + 1e-5) : 0.0;
        EXPECT_NEAR(out.features.data[at(b, f, t)], expected, 1e-5);
      }
    }
  }
  for (int64_t f = 0; f < features; ++f) {
    // seq_len 1: the mean is the first value, the deviation the floor, later frames 0.
    EXPECT_EQ(out.mean.data[2 * features + f], x[at(2, f, 0)]);
    EXPECT_EQ(out.stddev.data[2 * features + f], 1e-5f);
    EXPECT_EQ(out.features.data[at(2, f, 0)], 0.0f);
    // seq_len 0: zero statistics but the floor, and a silent item.
    EXPECT_EQ(out.mean.data[3 * features + f], 0.0f);
    EXPECT_EQ(out.stddev.data[3 * features + f], 1e-5f);
    for (int64_t t = 1; t < time; ++t) EXPECT_EQ(out.features.data[at(2, f, t)], 0.0f);
    for (int64_t t = 0; t < time; ++t) EXPECT_EQ(out.features.data[at(3, f, t)], 0.0f);
  }

  // A length beyond the sequence counts as the whole sequence.
  const auto clamped = FeatureNormalizer().compute(x, {99, 4, 1, 0}, batch, features, time,
                                                   FeatureNormalizeType::per_feature);
  // Exact equality holds because 99 is cut to 6, which leads to the same arithmetic as the first
  // call.
  EXPECT_EQ(clamped.features.data, out.features.data);
}

TEST(FeatureNormalizerTest, AllFeaturesNormalisesEveryFrameWithItemStatistics) {
  const int64_t batch = 2, features = 3, time = 5;
  const auto x = random_features(batch * features * time);
  // The value 7, cast to the enum, is expected to behave just like all_features.
  for (auto type : {FeatureNormalizeType::all_features, static_cast<FeatureNormalizeType>(7)}) {
    const auto out = FeatureNormalizer().compute(x, {3, 0}, batch, features, time, type);
    EXPECT_EQ(out.mean.shape, (std::vector<int64_t>{batch}));
    std::vector<double> valid;
    for (int64_t f = 0; f < features; ++f) {
      // Item 0 starts at offset 0, so no batch term is needed. Its statistics pool 3 features × 3
      // valid frames = 9 values.
      for (int64_t t = 0; t < 3; ++t) valid.push_back(x[f * time + t]);
    }
    const auto [mean, sd] = stats(valid);
    EXPECT_NEAR(out.mean.data[0], mean, 1e-5);
    EXPECT_NEAR(out.stddev.data[0], sd + 1e-5, 1e-5);
    for (int64_t i = 0; i < features * time; ++i) {
      EXPECT_NEAR(out.features.data[i], (x[i] - mean) / (sd + 1e-5), 1e-4);  // frames past seq_len too
    }
    // seq_len 0: mean 0 and deviation 1e-5, so every value is the input times 100000.
    EXPECT_EQ(out.mean.data[1], 0.0f);
    EXPECT_EQ(out.stddev.data[1], 1e-5f);
    for (int64_t i = features * time; i < 2 * features * time; ++i) {
      EXPECT_FLOAT_EQ(out.features.data[i], x[i] * 100000.0f);
    }
  }
}

TEST(FeatureNormalizerTest, NoneReturnsTheInputAndZeroStatistics) {
  const auto x = random_features(2 * 3 * 4);
  // The lengths 1 and 2 are shorter than the 4 frames, yet nothing is zeroed in this mode.
  const auto out = FeatureNormalizer().compute(x, {1, 2}, 2, 3, 4, FeatureNormalizeType::none);
  EXPECT_EQ(out.features.data, x);
  EXPECT_EQ(out.mean.shape, (std::vector<int64_t>{2}));
  EXPECT_EQ(out.mean.data, (std::vector<float>{0, 0}));
  EXPECT_EQ(out.stddev.data, (std::vector<float>{0, 0}));
}

TEST(FeatureNormalizerTest, RejectsMismatchedSizes) {
  const std::vector<float> x(24);
  // The 24 values fit 2 × 3 × 4, while a time of 5 asks for 30. The check applies even in the mode
  // that does no arithmetic.
  test_support::expect_error([&] { FeatureNormalizer().compute(x, {1, 1}, 2, 3, 5, FeatureNormalizeType::none); }, "FeatureNormalizer input size mismatch");
  // The sizes now agree, but a batch of 2 needs two lengths.
  test_support::expect_error([&] { FeatureNormalizer().compute(x, {1}, 2, 3, 4, FeatureNormalizeType::per_feature); }, "FeatureNormalizer seq_len size mismatch");
}

}  // namespace
}  // namespace engine::audio
