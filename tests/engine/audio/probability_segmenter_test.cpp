#include "engine/audio/probability_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace engine::audio {
namespace {

struct Frame {
  float p;
  int64_t start;
};

// Frames of 100 positions; returns every segment push and finish gave.
std::vector<ProbabilitySegment> run(const std::vector<float>& probabilities, bool finish) {
  ProbabilitySegmenter segmenter({0.5f, 1000, 500});
  std::vector<ProbabilitySegment> out;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    const auto start = static_cast<int64_t>(i) * 100;
    if (auto s = segmenter.push(probabilities[i], start, start + 100)) out.push_back(*s);
  }
  if (finish) {
    if (auto s = segmenter.finish()) out.push_back(*s);
  }
  return out;
}

std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> out;
  for (const auto& [count, p] : runs) out.insert(out.end(), count, p);
  return out;
}

TEST(ProbabilitySegmenterTest, ClosesAfterEnoughSilence) {
  // Speech over 0-1200; silence frames start at 1200, the one at 1700 closes the segment.
  const auto probabilities = frames({{6, 0.9f}, {6, 0.7f}, {4, 0.1f}});
  EXPECT_TRUE(run(probabilities, false).empty());
  auto with_close = probabilities;
  with_close.push_back(0.1f);  // starts at 1600: 400 after the end, still open
  EXPECT_TRUE(run(with_close, false).empty());
  with_close.push_back(0.1f);  // starts at 1700
  const auto segments = run(with_close, false);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 0);
  EXPECT_EQ(segments[0].end, 1200);
  EXPECT_EQ(segments[0].mean_probability, float((6 * double(0.9f) + 6 * double(0.7f)) / 12));
}

TEST(ProbabilitySegmenterTest, ShortPausesAndShortSpeech) {
  // A pause of 300 keeps the segment open and does not count in the mean.
  auto segments = run(frames({{5, 0.8f}, {3, 0.2f}, {6, 0.6f}, {6, 0.0f}}), false);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].end, 1400);
  EXPECT_EQ(segments[0].mean_probability, float((5 * double(0.8f) + 6 * double(0.6f)) / 11));
  // 900 positions of speech are dropped; NaN counts as silence.
  EXPECT_TRUE(run(frames({{9, 0.9f}, {6, NAN}}), true).empty());
  // finish returns an open segment that is long enough, and the segmenter starts afresh.
  ProbabilitySegmenter segmenter({0.5f, 1000, 500});
  for (int64_t i = 0; i < 12; ++i) segmenter.push(0.5f, i * 100, i * 100 + 100);
  const auto last = segmenter.finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->end, 1200);
  EXPECT_EQ(last->mean_probability, 0.5f);
  EXPECT_FALSE(segmenter.finish().has_value());
  segmenter.push(0.9f, 5000, 6100);
  EXPECT_EQ(segmenter.finish()->start, 5000);
}

}  // namespace
}  // namespace engine::audio
