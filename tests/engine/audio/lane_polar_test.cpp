#include "engine/audio/lane_polar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/audio/lane_fft.h"
#include "tests/engine/audio/fft_fixtures.h"

namespace engine::audio {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Polar {
  std::vector<float> re;
  std::vector<float> im;
};

// Runs the lanes over any number of (log magnitude, phase) pairs, padding the last group.
Polar capped_polar(const std::vector<float>& log_magnitude, const std::vector<float>& phase, float cap) {
  const size_t groups = (log_magnitude.size() + kFFTLanes - 1) / kFFTLanes;
  std::vector<float> lm(groups * kFFTLanes, 0.0f), ph(groups * kFFTLanes, 0.0f);
  std::copy(log_magnitude.begin(), log_magnitude.end(), lm.begin());
  std::copy(phase.begin(), phase.end(), ph.begin());
  std::vector<float> out(2 * groups * kFFTLanes);
  capped_polar_lanes(lm.data(), ph.data(), groups, cap, out.data());
  Polar result;
  for (size_t i = 0; i < log_magnitude.size(); ++i) {
    const size_t group = i / kFFTLanes, lane = i % kFFTLanes;
    result.re.push_back(out[2 * group * kFFTLanes + lane]);
    result.im.push_back(out[(2 * group + 1) * kFFTLanes + lane]);
  }
  return result;
}

// Against the definition in double precision: within a few units in the last place of each part,
// relative to the magnitude (a part near zero is a difference of rounded values).
TEST(LanePolarTest, FollowsExpCosAndSinOverTheirRanges) {
  std::vector<float> lm = test::random_signal(4000, 3, -20.0f, 4.5f);
  std::vector<float> ph = test::random_signal(4000, 4, -10.0f, 10.0f);
  const auto far = test::random_signal(400, 5, -8000.0f, 8000.0f);
  ph.insert(ph.end(), far.begin(), far.end());
  lm.resize(ph.size(), 0.5f);
  // Quadrant edges and exact values.
  for (float p : {0.0f, -0.0f, 0.78539819f, 0.78539812f, 1.5707964f, 3.1415927f, -3.1415927f, 4.712389f}) {
    lm.push_back(0.0f);
    ph.push_back(p);
  }
  const Polar got = capped_polar(lm, ph, 100.0f);
  for (size_t i = 0; i < lm.size(); ++i) {
    const double magnitude = std::exp(double(lm[i]));
    const double tolerance = 4e-7 * magnitude;
    EXPECT_NEAR(got.re[i], magnitude * std::cos(double(ph[i])), tolerance) << "lm " << lm[i] << " phase " << ph[i];
    EXPECT_NEAR(got.im[i], magnitude * std::sin(double(ph[i])), tolerance) << "lm " << lm[i] << " phase " << ph[i];
  }
}

TEST(LanePolarTest, CapsUnderflowsAndNonFiniteInputs) {
  struct Case {
    float log_magnitude;
    float phase;
    float re;  // NaN: expect NaN
    float im;
  };
  const std::vector<Case> cases = {
      {4.6f, 0.0f, 99.48432f, 0.0f},        // just below the cap
      {4.7f, 0.0f, 100.0f, 0.0f},           // capped
      {kInf, -1.5707964f, -4.3711388e-6f, -100.0f},
      {-kInf, 1.0f, 0.0f, 0.0f},
      {-100.0f, 2.0f, 0.0f, 0.0f},          // below the smallest normal magnitude
      {kNaN, 0.0f, kNaN, kNaN},
      {0.0f, kNaN, kNaN, kNaN},
      {0.0f, kInf, kNaN, kNaN},
      {0.0f, 1e6f, std::cos(1e6f), std::sin(1e6f)},  // beyond the reduced range: the library's
  };
  std::vector<float> lm, ph;
  for (const Case& c : cases) {
    lm.push_back(c.log_magnitude);
    ph.push_back(c.phase);
  }
  const Polar got = capped_polar(lm, ph, 100.0f);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "log magnitude " << cases[i].log_magnitude << " phase " << cases[i].phase);
    for (auto [value, expected] : {std::pair{got.re[i], cases[i].re}, std::pair{got.im[i], cases[i].im}}) {
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(value)) << value;
      } else {
        EXPECT_NEAR(value, expected, 4e-7f * std::max(1.0f, std::abs(expected)));
      }
    }
  }
}

}  // namespace
}  // namespace engine::audio
