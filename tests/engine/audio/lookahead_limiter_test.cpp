/*
 * Checks an in-place limiter that lowers gain ahead of a peak and reports the largest reduction in
 * decibels. A slow reference built from plain windows supplies the expected samples for random
 * input, while the other tests pin behaviour that can be worked out by hand: quiet input, a lone
 * spike, a gain that rounds to zero and refused arguments. The limiter overwrites its buffer, so a
 * test that needs the input afterwards takes its copy or computes the reference before the call.
 */
#include "engine/audio/lookahead_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using test::random_signal;

// The limiter written from its definition with plain windows: the held gain as a minimum over
// each window, each smoothing pass as a direct mean over each window.
std::vector<float> reference_limit(std::vector<float> x, int channels, int64_t hold, int64_t radius, float ceiling) {
  const auto frames = static_cast<int64_t>(x.size()) / channels;
  // Frames that stay within the ceiling keep a gain of 1, so the limiter can lower a signal but
  // not raise it.
  std::vector<float> g(frames, 1.0f);
  for (int64_t f = 0; f < frames; ++f) {
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c) {
      // The peak is taken across the channels, so one gain serves the whole frame and the balance
      // between channels is kept. A NaN sample fails the comparison below and does not count
      // towards the peak.
      const float m = std::fabs(x[f * channels + c]);
      if (m > peak) peak = m;
    }
    if (peak > ceiling) g[f] = ceiling / peak;
  }
  // Windows are cut off at both ends of the signal, and a mean divides by the number of frames
  // really covered. At f = 0 with r = 120 that is 121 frames, not 241, so a constant gain stays
  // constant at the edges.
  const auto window = [&](const std::vector<float>& in, int64_t f, int64_t r, bool minimum) {
    const int64_t lo = std::max<int64_t>(0, f - r);
    const int64_t hi = std::min(frames - 1, f + r);
    // Gains do not exceed 1, so 1 is a neutral start for the minimum.
    double acc = minimum ? 1.0 : 0.0;
    for (int64_t i = lo; i <= hi; ++i) acc = minimum ? std::min<double>(acc, in[i]) : acc + in[i];
    return minimum ? acc : acc / double(hi - lo + 1);
  };
  std::vector<float> held(frames), once(frames), twice(frames);
  // The minimum must come before the means: it widens each dip so that the smoothing has a flat
  // bottom to average over and can still reach the needed gain at the peak itself.
  for (int64_t f = 0; f < frames; ++f) held[f] = float(window(g, f, hold, true));
  for (int64_t f = 0; f < frames; ++f) once[f] = float(window(held, f, radius, false));
  for (int64_t f = 0; f < frames; ++f) twice[f] = float(window(once, f, radius, false));
  for (int64_t f = 0; f < frames; ++f) {
    // With hold at least twice the radius the smoothed gain is already no higher than g, apart
    // from rounding. With hold 1 and radius 1 the two means reach two frames out, beyond the held
    // dip, and this minimum is what keeps the peak under the ceiling.
    const float gain = std::clamp(std::min(g[f], twice[f]), 0.0f, 1.0f);
    for (int c = 0; c < channels; ++c) x[f * channels + c] *= gain;
  }
  return x;
}

void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  // A failed ASSERT returns from this helper alone, so the calling test goes on after it.
  for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

TEST(LookaheadLimiterTest, LeavesQuietSignalsBitIdentical) {
  // Two interleaved channels make 1500 frames; sample 17 falls in frame 8 and sample 18 in frame
  // 9.
  std::vector<float> x = random_signal(3000, 1, -0.995f, 0.995f);
  x[17] = 0.995f;  // at the ceiling is not above it
  x[18] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> before = x;
  EXPECT_EQ(apply_lookahead_limiter_in_place(x, 2, 48000, {}), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    // NaN compares unequal to itself, so this sample is left out here and tested with isnan below.
    if (i != 18) {
      EXPECT_EQ(x[i], before[i]);
    }
  }
  EXPECT_TRUE(std::isnan(x[18]));
  std::vector<float> empty;
  EXPECT_EQ(apply_lookahead_limiter_in_place(empty, 1, 48000, {}), 0.0f);
}

TEST(LookaheadLimiterTest, SpikeIsLimitedWithinTheLookahead) {
  // 48 kHz, 5 ms: H = 240 frames, R = 120, so the gain starts falling H + 2R frames ahead.
  const int64_t spike = 2000;
  std::vector<float> x(4000, 0.25f);
  x[spike] = 2.0f;
  const float reduction = apply_lookahead_limiter_in_place(x, 1, 48000, {1.0f, 0.005});
  // The spike of 2 needs a gain of 0.5 under a ceiling of 1, which is about 6.02 dB; the reduction
  // is reported as a positive number.
  EXPECT_NEAR(reduction, 20.0 * std::log10(2.0), 1e-4);
  EXPECT_LE(x[spike], 1.0f);
  EXPECT_LT(x[spike - 1], 0.25f);
  EXPECT_LT(x[spike + 1], 0.25f);
  // The hold reaches 240 frames and the two means add 120 each, 480 in total. A frame 479 away is
  // therefore still lowered slightly, and one 481 away must come back bit for bit.
  EXPECT_LT(x[spike - 479], 0.25f);
  EXPECT_EQ(x[spike - 481], 0.25f);
  EXPECT_EQ(x[spike + 481], 0.25f);
}

TEST(LookaheadLimiterTest, MatchesThePlainWindowedDefinition) {
  struct Case {
    int channels;
    int rate;
    double lookahead;
    int64_t hold;
    int64_t radius;
  };
  // The last two columns are worked out by hand: hold is rate times lookahead, rounded and at
  // least 1, and radius is half of hold, rounded down and at least 1. A hold of 3 gives radius 1,
  // and a lookahead of 0 gives 1 and 1.
  const std::vector<Case> cases = {
      {1, 48000, 0.005, 240, 120}, {2, 16000, 0.0031, 50, 25},  // 49.6 rounds to 50
      {3, 8000, 0.0, 1, 1},        {1, 1000, 0.0025, 3, 1},     // 2.5 rounds away from zero
      {2, 100, 1000.0, 100000, 50000},                           // windows wider than the signal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate << " Hz, lookahead " << c.lookahead);
    std::vector<float> x = random_signal(size_t(c.channels) * 2000, 7, -1.5f, 1.5f);
    // 97 shares no factor with 2 or 3, so the louder samples move through the channels instead of
    // landing on one.
    for (size_t i = 0; i < x.size(); i += 97) x[i] *= 3.0f;
    const std::vector<float> expected = reference_limit(x, c.channels, c.hold, c.radius, 0.9f);
    const float reduction = apply_lookahead_limiter_in_place(x, c.channels, c.rate, {0.9f, c.lookahead});
    expect_near_all(x, expected, 1e-6f);
    // x · (ceiling / peak) may round one step above the ceiling, never more.
    for (const float v : x) EXPECT_LE(std::fabs(v), std::nextafter(0.9f, 1.0f));
    EXPECT_GT(reduction, 0.0f);
  }
}

TEST(LookaheadLimiterTest, ZeroCeilingGainGivesInfiniteReduction) {
  // A ceiling far below a huge peak gives a gain that rounds to 0.
  std::vector<float> x = {3e38f, 0.0f};
  // 1e-10 / 3e38 is about 3e-49, below the smallest float, so the gain is 0 and its decibel value
  // is infinite.
  EXPECT_EQ(apply_lookahead_limiter_in_place(x, 1, 100, {1e-10f, 0.0}), std::numeric_limits<float>::infinity());
  EXPECT_EQ(x[0], 0.0f);
}

TEST(LookaheadLimiterTest, RefusesInvalidArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int channels;
    int rate;
    LookaheadLimiterOptions options;
    size_t samples;
    const char* message;
  };
  // NaN needs its own rows because comparisons with it are false: a test written as "ceiling <= 0"
  // would let it through.
  const std::vector<Case> cases = {
      {0, 48000, {}, 4, "limiter channel count must be positive"},
      {2, 0, {}, 4, "limiter sample rate must be positive"},
      {2, 48000, {0.0f, 0.005}, 4, "limiter ceiling must be positive"},
      {2, 48000, {nan, 0.005}, 4, "limiter ceiling must be positive"},
      {2, 48000, {}, 3, "limiter sample count must be divisible by channel count"},
      {2, 48000, {0.5f, -0.001}, 4, "limiter lookahead must be finite and non-negative"},
      {2, 48000, {0.5f, inf}, 4, "limiter lookahead must be finite and non-negative"},
      {2, 48000, {0.5f, double(nan)}, 4, "limiter lookahead must be finite and non-negative"},
  };
  for (const auto& c : cases) {
    std::vector<float> x(c.samples, 4.0f);
    test_support::expect_error([&] { apply_lookahead_limiter_in_place(x, c.channels, c.rate, c.options); }, c.message);
    // The buffer must come back untouched, so the arguments have to be checked before any sample
    // is scaled. The value 4 lies well above the 0.5 ceilings, where early processing would show.
    EXPECT_EQ(x, std::vector<float>(c.samples, 4.0f));
  }
}

}  // namespace
}  // namespace engine::audio
