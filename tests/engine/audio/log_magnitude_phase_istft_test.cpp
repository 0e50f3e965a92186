/*
 * Checks the inverse short-time Fourier transform that takes a log magnitude half and a phase half
 * per frame. The host class is compared with reference, a slow direct version in double, over
 * several sizes and thread counts. Other tests cover the magnitude cap, the envelope kept between
 * calls with the same window, reuse after an error or a move, and the error messages. The CUDA
 * class is only expected to validate its configuration and then report that its runtime is absent.
 */
#include "engine/audio/log_magnitude_phase_istft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

HostLogMagnitudePhaseISTFTConfig host_config(int64_t frames, int64_t n_fft, int64_t hop, int64_t threads = 1) {
  // Each frame holds n_fft / 2 + 1 log magnitudes and as many phases: 18 values for n_fft 16, and
  // 16 for n_fft 15.
  return {frames, n_fft, hop, 2 * (n_fft / 2 + 1), threads};
}

std::vector<float> random_spectrum(int64_t frames, int64_t n_fft, uint32_t seed) {
  std::mt19937 rng(seed);
  // Log magnitudes stay below 2, so magnitudes stay under about 7.4 and the cap of 100 plays no
  // part in tests using this spectrum unchanged.
  std::uniform_real_distribution<float> log_mag(-3.0f, 2.0f), phase(-3.1f, 3.1f);
  const int64_t bins = n_fft / 2 + 1;
  std::vector<float> values(frames * 2 * bins);
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t b = 0; b < bins; ++b) {
      values[f * 2 * bins + b] = log_mag(rng);
      // Phases follow all the log magnitudes of the same frame; the two are not interleaved.
      values[f * 2 * bins + bins + b] = phase(rng);
    }
  }
  return values;
}

std::vector<float> hann(int64_t n) {
  std::vector<float> w(n);
  // Dividing by n rather than n - 1 gives the periodic window, whose first sample is 0 and whose
  // last is not.
  for (int64_t i = 0; i < n; ++i) w[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
  return w;
}

// From the definition, in double: capped magnitudes and phases, Hermitian inverse DFT / n_fft,
// windowed overlap-add divided by the squared-window envelope, (n_fft - hop)/2 trimmed per side.
std::vector<double> reference(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t frames,
                              int64_t n_fft, int64_t hop) {
  const int64_t bins = n_fft / 2 + 1;
  // Length before trimming, for example 16 + 4 × 9 = 52 for 10 frames; removing 6 from each side
  // leaves 40.
  const int64_t full = n_fft + hop * (frames - 1);
  std::vector<double> acc(full), env(full);
  for (int64_t f = 0; f < frames; ++f) {
    std::vector<std::complex<double>> x(n_fft);
    for (int64_t b = 0; b < bins; ++b) {
      const double mag = std::min(std::exp(double(spectrum[f * 2 * bins + b])), 100.0);
      x[b] = std::polar(mag, double(spectrum[f * 2 * bins + bins + b]));
      // Bin 0, and for an even n_fft the middle bin, have no mirror partner, so only their real
      // part can contribute to a real signal. This must come before the mirroring below, which for
      // the middle bin writes back to itself.
      if (b == 0 || 2 * b == n_fft) x[b] = x[b].real();
      if (b > 0) x[n_fft - b] = std::conj(x[b]);
    }
    for (int64_t k = 0; k < n_fft; ++k) {
      std::complex<double> sum;
      // The product is reduced modulo n_fft before it becomes an angle, which keeps the angle
      // within one turn.
      for (int64_t b = 0; b < n_fft; ++b) sum += x[b] * std::polar(1.0, 2 * std::numbers::pi * double(b * k % n_fft) / n_fft);
      acc[f * hop + k] += sum.real() / double(n_fft) * window[k];
      env[f * hop + k] += double(window[k]) * window[k];
    }
  }
  // After the trim frames * hop samples remain when n_fft - hop is even, as in each case tested
  // here.
  const int64_t trim = (n_fft - hop) / 2;
  std::vector<double> out;
  // The division needs a nonzero envelope at each kept sample, so the window and hop must be
  // chosen for that.
  for (int64_t i = trim; i < full - trim; ++i) out.push_back(acc[i] / env[i]);
  return out;
}

TEST(HostLogMagnitudePhaseISTFTTest, MatchesReferenceAndReportsStageTimes) {
  struct Case {
    int64_t frames, n_fft, hop;
    size_t samples;
  };
  // The last two: more than 64 bins per frame, and enough frames for several workers.
  for (const auto& c : std::vector<Case>{{10, 16, 4, 40}, {7, 15, 5, 35}, {5, 8, 8, 40}, {30, 64, 16, 480},
                                         {40, 256, 64, 2560}, {3000, 16, 4, 12000}}) {
    SCOPED_TRACE(c.n_fft);
    const auto spectrum = random_spectrum(c.frames, c.n_fft, 5);
    auto window = hann(c.n_fft);
    if (c.hop == c.n_fft) {
      // The plain window starts at 0, and with hop equal to n_fft no other frame covers that
      // sample, so the envelope would be 0 there. The new range is 0.2 to 1.
      for (float& w : window) w = 0.2f + 0.8f * w;  // frames that do not overlap need a window without zeros
    }
    const auto expected = reference(spectrum, window, c.frames, c.n_fft, c.hop);
    // One and three threads are held to the same reference and tolerance.
    for (int64_t threads : {1, 3}) {
      HostLogMagnitudePhaseISTFT istft(host_config(c.frames, c.n_fft, c.hop, threads));
      const auto result = istft.compute(spectrum, window);
      ASSERT_EQ(result.samples.size(), c.samples);
      ASSERT_EQ(expected.size(), c.samples);
      for (size_t i = 0; i < c.samples; ++i) EXPECT_NEAR(result.samples[i], expected[i], 1e-4) << i;
      for (double ms : {result.spectrum_ms, result.clear_frames_ms, result.inverse_fft_ms, result.clear_accumulator_ms,
                        result.overlap_add_ms, result.normalize_ms}) {
        EXPECT_GE(ms, 0.0);
        // No single stage may take longer than the total reported for the call.
        EXPECT_LE(ms, result.total_ms);
      }
    }
  }
}

TEST(HostLogMagnitudePhaseISTFTTest, CapsMagnitudesAt100) {
  const int64_t frames = 6, n_fft = 16, bins = 9;
  auto loud = random_spectrum(frames, n_fft, 2);
  auto capped = loud;
  for (int64_t f = 0; f < frames; ++f) {
    // Only bin 3 of each frame is changed, so the two inputs differ nowhere else.
    loud[f * 2 * bins + 3] = 12.0f;                                // e^12 ≫ 100
    capped[f * 2 * bins + 3] = static_cast<float>(std::log(100.0));  // exactly the cap
  }
  HostLogMagnitudePhaseISTFT istft(host_config(frames, n_fft, 4));
  const auto a = istft.compute(loud, hann(n_fft)).samples;
  const auto b = istft.compute(capped, hann(n_fft)).samples;
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
}

// The envelope is kept while the window stays the same and rebuilt when any value changes.
TEST(HostLogMagnitudePhaseISTFTTest, WindowChangesRebuildTheEnvelope) {
  const auto spectrum = random_spectrum(10, 16, 3);
  auto window = hann(16);
  HostLogMagnitudePhaseISTFT istft(host_config(10, 16, 4));
  const auto first = istft.compute(spectrum, window).samples;
  // Exact equality also shows that nothing accumulated in the first call is left over in the
  // second.
  EXPECT_EQ(istft.compute(spectrum, window).samples, first);
  // Changes one value inside the same vector, so its size stays the same and only a comparison of
  // the contents can notice.
  window[5] = 0.25f;
  const auto changed = istft.compute(spectrum, window).samples;
  // A new object has no earlier envelope, so an exact match proves that the old one was not
  // reused.
  EXPECT_EQ(changed, HostLogMagnitudePhaseISTFT(host_config(10, 16, 4)).compute(spectrum, window).samples);
  const auto expected = reference(spectrum, window, 10, 16, 4);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(changed[i], expected[i], 1e-4) << i;

  HostLogMagnitudePhaseISTFT moved(std::move(istft));
  // The state must survive the move; only the moved-to object is used from here on.
  EXPECT_EQ(moved.compute(spectrum, window).samples, changed);
}

TEST(HostLogMagnitudePhaseISTFTTest, RejectsBadConfigurationsAndInputs) {
  auto build = [](HostLogMagnitudePhaseISTFTConfig config) { return [config] { HostLogMagnitudePhaseISTFT{config}; }; };
  test_support::expect_error(build({0, 16, 4, 18, 1}), "host ISTFT requires positive frames");
  // With n_fft 0 the expected width is 2 * (0 / 2 + 1) = 2, so n_fft is the only wrong value.
  test_support::expect_error(build({1, 0, 4, 2, 1}), "host ISTFT requires positive n_fft");
  test_support::expect_error(build({1, 16, 0, 18, 1}), "host ISTFT requires positive hop length");
  test_support::expect_error(build({1, 16, 4, 17, 1}), "host ISTFT expects log-magnitude and phase halves");

  HostLogMagnitudePhaseISTFT istft(host_config(10, 16, 4));
  const auto spectrum = random_spectrum(10, 16, 1);
  // Ten frames of 18 values make 180, one more than given.
  test_support::expect_error([&] { istft.compute(std::vector<float>(179), hann(16)); }, "host ISTFT input size mismatch");
  test_support::expect_error([&] { istft.compute(spectrum, hann(15)); }, "host ISTFT window size mismatch");
  test_support::expect_error([&] { istft.compute(spectrum, std::vector<float>(16, 0.0f)); }, "ISTFT window envelope underflow");
  // The object stays usable after a failure.
  EXPECT_EQ(istft.compute(spectrum, hann(16)).samples.size(), 40u);

  // Hops longer than the window leave gaps with no envelope, before the first frame included.
  HostLogMagnitudePhaseISTFT gaps(host_config(3, 4, 8));
  // The trim is (4 - 8) / 2 = -2, so the output begins two samples before the first frame, where
  // no window reaches.
  test_support::expect_error([&] { gaps.compute(random_spectrum(3, 4, 1), hann(4)); }, "ISTFT window envelope underflow");
}

TEST(CudaLogMagnitudePhaseISTFTTest, IsNotBuiltHere) {
  auto build = [](CudaLogMagnitudePhaseISTFTConfig config) { return [config] { CudaLogMagnitudePhaseISTFT{config}; }; };
  // This configuration is valid, so the missing runtime is what stops it. The cases below show
  // that a bad configuration is reported first.
  test_support::expect_error(build({10, 16, 4, 18, 1}), "CUDA ISTFT runtime was not built");
  test_support::expect_error(build({0, 16, 4, 18, 1}), "CUDA ISTFT requires positive frames");
  test_support::expect_error(build({1, 0, 4, 2, 1}), "CUDA ISTFT requires positive n_fft");
  test_support::expect_error(build({1, 16, 0, 18, 1}), "CUDA ISTFT requires positive hop length");
  test_support::expect_error(build({1, 16, 4, 19, 1}), "CUDA ISTFT expects log-magnitude and phase halves");
}

}  // namespace
}  // namespace engine::audio
