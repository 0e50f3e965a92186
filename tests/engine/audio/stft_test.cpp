/*
 * Checks the forward and inverse short-time Fourier transforms and their cached windows against
 * values worked out here or read from stored fixtures. Tests build a config, usually take the
 * window for it from the cache, and pass both to the transform along with a flat buffer holding
 * the signals of a batch back to back. Spectra come back with bins before frames and real and
 * imaginary parts interleaved, and the index arithmetic in the tests relies on that layout. The
 * forward transform is compared with a slow direct DFT, and the inverse is then checked by round
 * trip and on a hand-made spectrum. Results computed with several threads are compared with the
 * one-thread run or held to the same tolerance.
 */
#include "engine/audio/stft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using test::random_signal;

STFTConfig make_config(int64_t n_fft, int64_t hop, uint64_t win, bool center, STFTPadMode pad,
                       STFTWindowKind window = STFTWindowKind::hann_periodic) {
  // The parameters are not validated here, so the rejection tests can use it to build configs with
  // a zero hop or a window longer than n_fft.
  STFTConfig config;
  config.n_fft = n_fft;
  config.hop_length = hop;
  config.win_length = win;
  config.center = center;
  config.pad_mode = pad;
  config.window = window;
  return config;
}

// Reference STFT written from the definition: frames cut with the folding loop as stated (mirror
// at 0 and at length - 1, repeated), window centred in the frame, DFT in double.
std::vector<std::complex<double>> reference_stft(const std::vector<float>& x, int64_t b, int64_t length,
                                                 const std::vector<float>& window, const STFTConfig& c,
                                                 int64_t frame) {
  const int64_t pad = c.center ? c.n_fft / 2 : 0;
  // A window shorter than n_fft sits in the middle of the frame with zeros on both sides: n_fft 16
  // and win_length 10 give offset 3, so buffer[3] to buffer[12] are filled.
  const int64_t offset = (c.n_fft - int64_t(c.win_length)) / 2;
  std::vector<double> buffer(c.n_fft, 0.0);
  for (int64_t k = 0; k < int64_t(c.win_length); ++k) {
    // Position in the unpadded signal, negative inside the left padding. With n_fft 16, hop 5,
    // win_length 10 and centring, frame 0 starts at 0 + 3 - 8 = -5, which reflect mode folds to
    // sample 5.
    int64_t j = frame * c.hop_length + offset - pad + k;
    double sample = 0.0;
    // One fold may land outside the other end, hence the loop: for length 2, position -8 goes 8,
    // -6, 6, -4, 4, -2, 2, 0. The loop needs length >= 2 once a position lies outside the signal;
    // with length 1 the two folds only flip the sign of j and it would never end.
    if (c.pad_mode == STFTPadMode::reflect) {
      while (j < 0 || j >= length) j = j < 0 ? -j : 2 * length - 2 - j;
      sample = x[b * length + j];
    } else if (j >= 0 && j < length) {
      sample = x[b * length + j];
    }
    // The product is taken in single precision and only then widened, so the reference rounds the
    // windowed sample to float and keeps double for the DFT itself.
    buffer[offset + k] = float(sample) * window[k];
  }
  // A real signal needs only the bins from 0 to n_fft / 2: 9 for n_fft 16, and 8 for the odd size
  // 15.
  std::vector<std::complex<double>> out(c.n_fft / 2 + 1);
  for (size_t bin = 0; bin < out.size(); ++bin) {
    for (int64_t n = 0; n < c.n_fft; ++n) {
      // bin * n is reduced modulo n_fft as an integer before the angle is formed, which changes
      // nothing mathematically but keeps the angle below one turn and so its rounding small. For
      // bin 3, n 7 and n_fft 16, 21 becomes 5.
      out[bin] += buffer[n] * std::polar(1.0, -2.0 * std::numbers::pi * double(bin * n % c.n_fft) / double(c.n_fft));
    }
  }
  return out;
}

// Length 1 is a case of its own: the periodic formula would give 0 there and the symmetric one
// would divide by length - 1 = 0, yet 1 is expected for each kind. At length 4 the periodic kinds
// divide by 4, so index 1 is 0.5, while the symmetric one divides by 3 and gives 0.5 - 0.5 *
// cos(120 degrees) = 0.75.
TEST(STFTWindowTest, EdgeValuesAreExact) {
  struct Case {
    uint64_t length;
    STFTWindowKind kind;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {0, STFTWindowKind::hann_symmetric, {}},
      {1, STFTWindowKind::hann_symmetric, {1.0f}},
      {1, STFTWindowKind::hann_periodic, {1.0f}},
      {1, STFTWindowKind::hann_periodic_float, {1.0f}},
      {1, static_cast<STFTWindowKind>(7), {1.0f}},
      {4, STFTWindowKind::hann_periodic, {0.0f, 0.5f, 1.0f, 0.5f}},
      {4, STFTWindowKind::hann_symmetric, {0.0f, 0.75f, 0.75f, 0.0f}},
      {4, static_cast<STFTWindowKind>(-3), {0.0f, 0.75f, 0.75f, 0.0f}},  // unknown kinds are symmetric
      {4, STFTWindowKind::hann_periodic_float, {0.0f, 0.5f, 1.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    STFTConfig config = make_config(16, 4, c.length, true, STFTPadMode::reflect, c.kind);
    EXPECT_EQ(get_cached_stft_window(config), c.expected) << "length " << c.length << " kind " << int(c.kind);
  }
}

TEST(STFTWindowTest, KindsFollowTheirFormulasAndAreCachedPerLengthAndKind) {
  const uint64_t n = 400;
  // These are references into the cache, read again after further lookups with other keys, so
  // adding a window must not move or drop the ones already stored.
  const auto& periodic = get_cached_stft_window(make_config(400, 160, n, true, STFTPadMode::reflect));
  const auto& single =
      get_cached_stft_window(make_config(512, 128, n, false, STFTPadMode::constant, STFTWindowKind::hann_periodic_float));
  const auto& symmetric =
      get_cached_stft_window(make_config(400, 160, n, true, STFTPadMode::reflect, STFTWindowKind::hann_symmetric));
  ASSERT_EQ(periodic.size(), n);
  bool kinds_differ = false;
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(periodic[i], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)), 6e-8);
    EXPECT_NEAR(symmetric[i], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)), 6e-8);
    EXPECT_NEAR(single[i], periodic[i], 3e-7);  // the same window up to single-precision rounding
    // The tolerance above would also pass if both kinds shared one table; a single differing value
    // is enough to show that the float kind is computed separately.
    kinds_differ = kinds_differ || single[i] != periodic[i];
  }
  EXPECT_TRUE(kinds_differ);

  // The same stored window whatever n_fft and the other fields say.
  EXPECT_EQ(&periodic, &get_cached_stft_window(make_config(1024, 1, n, false, STFTPadMode::constant)));
  EXPECT_NE(&periodic, &single);
}

// The expected counts equal 1 + (length + padding - n_fft) / hop with division truncating toward
// zero. Centred, 400 samples gain 400 of padding: 1 + 400 / 160 = 3. Uncentred, 300 samples give 1
// + (-100) / 160 = 1, and 100 samples give 1 + (-300) / 160 = 0, which must yield an empty result
// of the right shape, not an error.
TEST(STFTTest, FrameAndBinCounts) {
  struct Case {
    int64_t n_fft, hop, length;
    bool center;
    int64_t frames;
  };
  const std::vector<Case> cases = {
      {400, 160, 400, true, 3},
      {400, 160, 300, false, 1},   // short of one frame by less than a hop
      {400, 160, 16000, true, 101},
      {400, 160, 100, false, 0},   // too short for any frame
  };
  for (const auto& c : cases) {
    const auto config = make_config(c.n_fft, c.hop, c.n_fft, c.center, STFTPadMode::constant);
    const auto signal = random_signal(c.length, 1);
    const auto result = STFT().compute_complex(signal, get_cached_stft_window(config), 1, c.length, config, 1);
    EXPECT_EQ(result.shape, (std::vector<int64_t>{1, c.n_fft / 2 + 1, c.frames, 2})) << c.length;
    EXPECT_EQ(result.data.size(), size_t(2 * (c.n_fft / 2 + 1) * c.frames));
  }
}

// Every padding situation against the reference: centred or not, a window shorter than n_fft,
// pads longer than the signal (reflected back and forth), two signals in one batch, any thread count.
TEST(STFTTest, ComplexTransformMatchesReference) {
  struct Case {
    int64_t n_fft, hop;
    uint64_t win;
    bool center;
    STFTPadMode pad;
    int64_t length;
  };
  const std::vector<Case> cases = {
      {16, 4, 16, true, STFTPadMode::reflect, 50},  {16, 5, 10, true, STFTPadMode::reflect, 37},
      {16, 5, 10, true, STFTPadMode::constant, 37}, {15, 3, 15, false, STFTPadMode::constant, 40},
      {16, 3, 16, true, STFTPadMode::reflect, 5},   {400, 160, 400, false, STFTPadMode::reflect, 300},
      {400, 160, 400, false, STFTPadMode::constant, 300}, {16, 4, 16, true, STFTPadMode::reflect, 2},
      // Enough frames for whole groups that lie inside the signal, with and without a short window.
      {16, 4, 16, true, STFTPadMode::reflect, 200},  {16, 5, 10, true, STFTPadMode::constant, 300},
      {400, 160, 400, true, STFTPadMode::reflect, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n_fft " << c.n_fft << " win " << c.win << " length " << c.length << " pad "
                                    << int(c.pad));
    const auto config = make_config(c.n_fft, c.hop, c.win, c.center, c.pad);
    const auto& window = get_cached_stft_window(config);
    // Both signals of the batch lie in one buffer, the second starting at c.length. They differ,
    // so reading across the boundary or mixing up the batch index shows up as a wrong value.
    const auto signal = random_signal(2 * c.length, 21);
    const auto one = STFT().compute_complex(signal, window, 2, c.length, config, 1);
    const int64_t bins = one.shape[1], frames = one.shape[2];
    // Without this a result with no frames would skip the loops below and pass unchecked.
    ASSERT_GT(frames, 0);
    for (int64_t b = 0; b < 2; ++b) {
      for (int64_t t = 0; t < frames; ++t) {
        const auto expected = reference_stft(signal, b, c.length, window, config, t);
        for (int64_t bin = 0; bin < bins; ++bin) {
          // Offset of the real part, with the imaginary part right after it. For 9 bins and 13
          // frames, b 1, bin 2 and t 3 give 2 * ((9 + 2) * 13 + 3) = 292.
          const size_t at = 2 * ((b * bins + bin) * frames + t);
          EXPECT_NEAR(one.data[at], expected[bin].real(), 2e-5) << "b " << b << " t " << t << " bin " << bin;
          EXPECT_NEAR(one.data[at + 1], expected[bin].imag(), 2e-5) << "b " << b << " t " << t << " bin " << bin;
        }
      }
    }
    // Zero and the largest size_t must be accepted as thread counts, so the number of workers
    // cannot be taken literally. The comparison is exact: how frames are shared out or grouped
    // must not change even the last bit.
    for (size_t threads : {size_t(3), size_t(0), std::numeric_limits<size_t>::max()}) {
      EXPECT_EQ(STFT().compute_complex(signal, window, 2, c.length, config, threads).data, one.data);
    }
  }
}

TEST(STFTTest, PaddingModeDecidesWhatTheFirstCentredFrameSees) {
  const int64_t n = 16;
  const std::vector<float> ones(40, 1.0f);
  for (STFTPadMode pad : {STFTPadMode::reflect, STFTPadMode::constant}) {
    const auto config = make_config(n, 4, n, true, pad);
    const auto& window = get_cached_stft_window(config);
    const auto result = STFT().compute_complex(ones, window, 1, 40, config, 1);
    // The DC bin of frame 0 sums the window over the samples the frame sees.
    double seen = 0;
    // Centring puts n / 2 = 8 positions before the signal. Reflection fills them with ones, so the
    // whole window is summed, giving 8; constant padding leaves zeros there, so only window[8] to
    // window[15] count, giving 4.5.
    for (int64_t k = pad == STFTPadMode::reflect ? 0 : n / 2; k < n; ++k) seen += window[k];
    EXPECT_NEAR(result.data[0], seen, 1e-5) << int(pad);
  }
}

TEST(STFTTest, MagnitudeIsTheModulusOfTheComplexTransform) {
  const auto config = make_config(64, 16, 48, true, STFTPadMode::reflect);
  const auto& window = get_cached_stft_window(config);
  // Long enough for several workers, whose shares of the frames need not start or end together
  // with a signal.
  const int64_t length = 50000;
  const auto signal = random_signal(3 * length, 4);
  const auto complex = STFT().compute_complex(signal, window, 3, length, config, 1);
  for (size_t threads : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(threads);
    const auto magnitude = STFT().compute_magnitude(signal, window, 3, length, config, threads);
    ASSERT_EQ(magnitude.shape, (std::vector<int64_t>{3, 33, complex.shape[2]}));
    for (size_t i = 0; i < magnitude.data.size(); ++i) {
      // The magnitude has no trailing dimension of 2, so its element i belongs to the complex pair
      // at 2 * i and 2 * i + 1. The match is to within a few units in the last place, as hypot may
      // round differently.
      ASSERT_FLOAT_EQ(magnitude.data[i], std::hypot(complex.data[2 * i], complex.data[2 * i + 1])) << i;
    }
    EXPECT_EQ(STFT().compute_complex(signal, window, 3, length, config, threads).data, complex.data);
  }
  // Silence must give exactly zero, so no small constant may be added under the square root.
  const auto silent = STFT().compute_magnitude(std::vector<float>(500, 0.0f), window, 1, 500, config, 1);
  EXPECT_THAT(silent.data, testing::Each(0.0f));
}

TEST(STFTTest, ReflectPaddingOfTooShortSignalsFailsWhileConstantPaddingReadsZeros) {
  const auto reflect = make_config(16, 4, 16, true, STFTPadMode::reflect);
  const auto constant = make_config(16, 4, 16, true, STFTPadMode::constant);
  const auto& window = get_cached_stft_window(reflect);
  for (int64_t length : {0, 1}) {
    const std::vector<float> signal(length, 0.5f);
    test_support::expect_error([&] { STFT().compute_magnitude(signal, window, 1, length, reflect, 1); }, "STFT reflect padding needs at least 2 samples");
    // Constant padding alone makes up a full frame of 16, so even an empty signal yields one
    // frame. Sample 0 lands at index 16 / 2 = 8, which makes the DC bin 0.5 * window[8] for length
    // 1 and zero for length 0.
    const auto padded = STFT().compute_complex(signal, window, 1, length, constant, 1);
    EXPECT_EQ(padded.shape[2], 1);
    EXPECT_NEAR(padded.data[0], length == 1 ? 0.5 * window[8] : 0.0, 1e-7);
  }
  // A one-sample signal that needs no padding has nothing to mirror and is fine.
  const auto single = make_config(1, 1, 1, false, STFTPadMode::reflect);
  const auto result = STFT().compute_complex({0.25f}, get_cached_stft_window(single), 1, 1, single, 1);
  EXPECT_EQ(result.data, (std::vector<float>{0.25f, 0.0f}));
}

TEST(STFTTest, RejectsMismatchedInputs) {
  const auto config = make_config(16, 4, 12, true, STFTPadMode::reflect);
  const auto& window = get_cached_stft_window(config);
  const std::vector<float> signal(40, 0.1f);
  // Several rows pass a plain size check and need one of their own. A batch of -1 with length 0
  // multiplies to 0, which matches the empty input, and the 8-bin spectrum agrees with its own
  // buffer size but not with the 16 / 2 + 1 = 9 bins the config calls for.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"STFT input size mismatch", [&] { STFT().compute_complex(signal, window, 2, 40, config, 1); }},
      {"STFT input size mismatch", [&] { STFT().compute_magnitude(signal, window, 1, 39, config, 1); }},
      {"STFT input size mismatch",
       [&] { STFT().compute_complex(signal, std::vector<float>(16, 1.0f), 1, 40, config, 1); }},
      {"STFT input size mismatch", [&] { STFT().compute_complex({}, window, -1, 0, config, 1); }},
      {"STFT config is invalid",
       [&] { STFT().compute_complex(signal, window, 1, 40, make_config(16, 0, 12, true, STFTPadMode::reflect), 1); }},
      {"STFT config is invalid",
       [&] { STFT().compute_complex(signal, window, 1, 40, make_config(8, 4, 12, true, STFTPadMode::reflect), 1); }},
      {"ISTFT input size mismatch",
       [&] { ISTFT().compute(std::vector<float>(2 * 9 * 5 - 1), window, 1, 9, 5, 16, config, 1); }},
      {"ISTFT input size mismatch",
       [&] { ISTFT().compute(std::vector<float>(2 * 9 * 5), std::vector<float>(16), 1, 9, 5, 16, config, 1); }},
      {"ISTFT input size mismatch",
       [&] { ISTFT().compute(std::vector<float>(2 * 8 * 5), window, 1, 8, 5, 16, config, 1); }},
      {"ISTFT config is invalid",
       [&] {
         ISTFT().compute(std::vector<float>(2 * 9 * 5), window, 1, 9, 5, 16,
                         make_config(16, 0, 12, true, STFTPadMode::reflect), 1);
       }},
  };
  for (const auto& [message, call] : cases) {
    test_support::expect_error(call, message);
  }
}

TEST(ISTFTTest, RoundTripRestoresTheSignal) {
  struct Case {
    int64_t n_fft, hop, length;
  };
  // Signals longer than 4096 samples are put together from several pieces of overlap-add; the
  // longest is shared out among several workers.
  for (const auto& c : std::vector<Case>{{400, 160, 4000}, {16, 4, 123}, {15, 7, 90}, {512, 128, 3001},
                                         {400, 160, 9000}, {96, 24, 8500}, {14, 7, 8300}, {16, 4, 70000}}) {
    SCOPED_TRACE(c.n_fft);
    // Centring matters for the round trip: the periodic window is 0 at its first sample, so
    // without padding the first signal sample would be lost. With it, that sample meets the middle
    // of frame 0. The hops are also small enough for neighbouring frames to cover each other's
    // window zeros.
    const auto config = make_config(c.n_fft, c.hop, c.n_fft, true, STFTPadMode::reflect);
    const auto& window = get_cached_stft_window(config);
    const auto signal = random_signal(2 * c.length, 8);
    const auto spectrum = STFT().compute_complex(signal, window, 2, c.length, config, 2);
    for (size_t threads : {size_t(1), size_t(4)}) {
      const auto back = ISTFT().compute(spectrum.data, window, 2, spectrum.shape[1], spectrum.shape[2], c.length,
                                        config, threads);
      ASSERT_EQ(back.shape, (std::vector<int64_t>{2, c.length}));
      for (size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(back.data[i], signal[i], 1e-6) << i;
    }
  }
}

// Where the envelope is at most 1e-8 the sum is returned as it is; frames reaching past the
// requested length are cut off instead of written beyond it.
TEST(ISTFTTest, TinyEnvelopeLeavesTheSumUndividedAndShortLengthsTrim) {
  const int64_t n = 4;
  // With the hop equal to the frame length the frames do not overlap, so each output sample comes
  // from one frame and can be worked out by hand.
  const auto config = make_config(n, n, n, true, STFTPadMode::constant);
  const std::vector<float> window = {1e-5f, 1.0f, 1.0f, 1.0f};
  // Two frames, each the spectrum of a known frame of samples.
  const std::vector<std::vector<double>> frames = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  std::vector<float> spectrum(2 * 3 * 2);
  for (int64_t t = 0; t < 2; ++t) {
    for (int64_t bin = 0; bin < 3; ++bin) {
      std::complex<double> sum;
      // The frames are transformed without a window, so the window enters only in the inverse,
      // once as a factor on the samples and once squared in the envelope.
      for (int64_t k = 0; k < n; ++k) sum += frames[t][k] * std::polar(1.0, -2.0 * std::numbers::pi * double(bin * k) / n);
      spectrum[2 * (bin * 2 + t)] = float(sum.real());
      spectrum[2 * (bin * 2 + t) + 1] = float(sum.imag());
    }
  }
  const auto out = ISTFT().compute(spectrum, window, 1, 3, 2, 6, config, 1);
  // Output sample i is position i + 2 of the overlap-add: frame 0 samples 2, 3, then frame 1.
  const std::vector<float> expected = {3, 4, 5 * 1e-5f, 6, 7, 8};
  // The tolerance is relative so that the tiny third value is checked as strictly as the others.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.data[i], expected[i], 1e-5 * std::abs(expected[i]));

  // Length 3 ends one sample into frame 1, so the cut falls inside a frame; the samples that
  // remain must be identical to those of the longer call.
  const auto shorter = ISTFT().compute(spectrum, window, 1, 3, 2, 3, config, 1);
  EXPECT_EQ(shorter.shape, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(shorter.data, std::vector<float>(out.data.begin(), out.data.begin() + 3));
}

// torch.stft and torch.istft (torch 1.13) on the fixture signal and a spectrum that is not the
// transform of any signal.
TEST(STFTTest, MatchesTorchReferences) {
  const auto config = make_config(16, 4, 12, true, STFTPadMode::reflect);
  const auto spectrum =
      STFT().compute_complex(test::fixture_signal(122), get_cached_stft_window(config), 2, 61, config, 1);
  const auto expected = test::read_f32_fixture("stft_n16_h4_w12_reflect.f32");
  EXPECT_EQ(spectrum.shape, (std::vector<int64_t>{2, 9, 16, 2}));
  ASSERT_EQ(spectrum.data.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(spectrum.data[i], expected[i], 2e-6) << i;

  const auto inverse_config = make_config(16, 4, 16, true, STFTPadMode::reflect);
  const auto input = test::read_f32_fixture("istft_n16_h4_input.f32");
  const auto output = test::read_f32_fixture("istft_n16_h4_output.f32");
  const auto signal =
      ISTFT().compute(input, get_cached_stft_window(inverse_config), 1, 9, 12, 40, inverse_config, 1);
  ASSERT_EQ(signal.data.size(), output.size());
  for (size_t i = 0; i < output.size(); ++i) EXPECT_NEAR(signal.data[i], output[i], 2e-6) << i;
}

}  // namespace
}  // namespace engine::audio
