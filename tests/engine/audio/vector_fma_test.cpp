#include "engine/audio/vector_fma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/audio/lane_fft.h"
#include "tests/engine/audio/fft_fixtures.h"

namespace engine::audio {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every form the CPU runs (AVX2, NEON or the plain loop) against the one fused step written out,
// bit for bit: random values, values whose squares overflow or fall below the normal range, signed
// zeros, infinities and NaNs, into a strided output whose gaps must stay untouched.
TEST(VectorFmaTest, LaneComplexModulusIsTheFusedStepOfEveryValue) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> special = {0.0f, -0.0f, 1e-30f, -3e-39f, 1e30f, -2e19f, kInf, -kInf, kNaN, 1.0f, 3.0f};
  constexpr std::size_t kBins = 23;
  std::vector<float> values = test::random_signal(2 * kBins * kFFTLanes, 21, -50.0f, 50.0f);
  // Bin i: special value i as the real part and the one counted from the end as the imaginary
  // part of one lane, and value i as the imaginary part of the next lane.
  for (std::size_t i = 0; i < special.size(); ++i) {
    values[2 * i * kFFTLanes + (3 * i) % kFFTLanes] = special[i];
    values[(2 * i + 1) * kFFTLanes + (3 * i) % kFFTLanes] = special[special.size() - 1 - i];
    values[(2 * i + 1) * kFFTLanes + (3 * i + 1) % kFFTLanes] = special[i];
  }
  constexpr std::size_t kStride = kFFTLanes + 3;
  std::vector<float> out(kBins * kStride, 7.0f);
  lane_complex_modulus(values.data(), kBins, out.data(), kStride);
  for (std::size_t k = 0; k < kBins; ++k) {
    for (std::size_t lane = 0; lane < kStride; ++lane) {
      const float got = out[k * kStride + lane];
      if (lane >= kFFTLanes) {
        EXPECT_EQ(got, 7.0f) << "gap of bin " << k;
        continue;
      }
      const float re = values[2 * k * kFFTLanes + lane];
      const float im = values[(2 * k + 1) * kFFTLanes + lane];
      const float want = std::sqrt(std::fma(re, re, im * im));
      EXPECT_TRUE(same_bits(got, want) || (std::isnan(got) && std::isnan(want)))
          << "bin " << k << " lane " << lane << ": " << got << " against " << want;
    }
  }
}

// The element-wise loops on lengths around the vector widths, against the fused step.
TEST(VectorFmaTest, AccumulateAndOverlapAddAreFusedStepsInOrder) {
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{17}, std::size_t{67}}) {
    SCOPED_TRACE(n);
    const std::vector<float> a = test::random_signal(n, 31, -2.0f, 2.0f);
    const std::vector<float> b = test::random_signal(n, 32, -2.0f, 2.0f);
    std::vector<float> acc = test::random_signal(n, 33, -1.0f, 1.0f);
    std::vector<float> want = acc;
    for (std::size_t i = 0; i < n; ++i) want[i] = std::fma(a[i], b[i], want[i]);
    fma_accumulate(a.data(), b.data(), acc.data(), n);
    EXPECT_EQ(acc, want);

    // Three frames, hop smaller than the length so that they overlap.
    const std::size_t hop = n / 2 + 1;
    const std::vector<float> frames = test::random_signal(3 * n, 34, -1.0f, 1.0f);
    std::vector<float> sum(2 * hop + n, 0.5f);
    std::vector<float> expected = sum;
    for (std::size_t f = 0; f < 3; ++f) {
      for (std::size_t k = 0; k < n; ++k) {
        expected[f * hop + k] = std::fma(frames[f * n + k], b[k], expected[f * hop + k]);
      }
    }
    overlap_add(frames.data(), b.data(), n, 3, n, hop, sum.data());
    EXPECT_EQ(sum, expected);
  }
}

}  // namespace
}  // namespace engine::audio
