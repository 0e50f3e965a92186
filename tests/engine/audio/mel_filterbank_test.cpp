/*
 * Checks the conversion between hertz and mels, the building of triangular mel filters, and the
 * projection of spectra onto them in dense, caller-supplied and sparse form. Filter weights are
 * compared with a stored torchaudio table, and projections with a naive triple loop that must be
 * matched exactly. Spectra are laid out as batch, bin, frame and filterbanks as mel, bin, both in
 * flat vectors. The sparse form adds a start and an end bin to each filter row, and the tests
 * cover how those ranges are derived and when they are refused.
 */
#include "engine/audio/mel_filterbank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

// The projection written from its definition: every bin, widened products summed in double.
std::vector<float> naive_projection(const std::vector<float>& spectrum, int64_t batch, int64_t bins,
                                    int64_t total_frames, int64_t frames, const std::vector<float>& weights,
                                    int64_t n_mels, bool square) {
  std::vector<float> out(batch * n_mels * frames);
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t m = 0; m < n_mels; ++m) {
      for (int64_t t = 0; t < frames; ++t) {
        double sum = 0;
        for (int64_t k = 0; k < bins; ++k) {
          // The stride is total_frames even when fewer frames are projected, since the unused
          // frames still sit between two bins in memory.
          float v = spectrum[(b * bins + k) * total_frames + t];
          // Squaring happens in float, before widening. Squaring in double would round differently
          // and break the exact comparisons made with this result.
          if (square) v = v * v;
          // The product of two floats fits a double without rounding, so only the additions round.
          sum += double(v) * double(weights[m * bins + k]);
        }
        out[(b * n_mels + m) * frames + t] = float(sum);
      }
    }
  }
  return out;
}

TEST(MelScaleTest, StatedPointsAreExact) {
  // In exact arithmetic 1000 Hz is 15 mels, at 200/3 Hz per mel. The expected value is the next
  // float above 15, so this pins the float result itself, and the inverse below must take that
  // same value back to 1000.
  EXPECT_EQ(hz_to_mel_slaney(1000.0f), 15.000001f);
  EXPECT_EQ(hz_to_mel_slaney(0.0f), 0.0f);
  EXPECT_EQ(mel_to_hz_slaney(0.0f), 0.0f);
  EXPECT_EQ(mel_to_hz_slaney(15.000001f), 1000.0f);
  // Above 1000 Hz the scale is logarithmic with 27 steps per factor of 6.4, which puts 8000 Hz
  // near 45.2456 mels.
  EXPECT_NEAR(hz_to_mel_slaney(8000.0f), 15.0 + std::log(8.0) / (std::log(6.4) / 27.0), 1e-5);
  // Near 36 mels one float step is about 3.8e-6, which moves the frequency by about 0.001 Hz, so
  // the round trip cannot be expected to be exact.
  EXPECT_NEAR(mel_to_hz_slaney(hz_to_mel_slaney(4321.0f)), 4321.0f, 1e-2);
}

TEST(MelFilterbankTest, SlaneyFilterbankMatchesTorchaudio) {
  // An FFT of 400 points has 400 / 2 + 1 = 201 bins, the row length used in the indices below.
  const auto fb = MelFilterbank().build({16000, 400, 80, 0.0f, 0.0f, true});
  ASSERT_EQ(fb.shape, (std::vector<int64_t>{80, 201}));
  ASSERT_EQ(fb.data.size(), 80u * 201u);

  // The table is read as lines of mel, bin and weight. Cells it does not list stay 0 here, so a
  // stray weight outside a triangle fails as well.
  std::vector<float> expected(80 * 201, 0.0f);
  std::ifstream in(test::fixture_path("melscale_fbanks_sr16000_n400_m80.txt"));
  // Without this check a file that cannot be opened would leave the expected table all zero and
  // produce thousands of misleading failures.
  ASSERT_TRUE(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int m = 0, k = 0;
    float w = 0;
    fields >> m >> k >> w;
    expected[m * 201 + k] = w;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(fb.data[i], expected[i], 3e-7) << "mel " << i / 201 << " bin " << i % 201;
  }
  // The lowest filter starts at exactly 0 Hz, where its weight is 0; f_max 0 means half the rate.
  EXPECT_EQ(fb.data[0], 0.0f);
  EXPECT_GT(fb.data[1], 0.0f);
  EXPECT_EQ(MelFilterbank().build({16000, 400, 80, 0.0f, 8000.0f, true}).data, fb.data);
}

TEST(MelFilterbankTest, NormalisationAndNarrowFilters) {
  // Without the Slaney norm the triangles peak at most at 1.
  const auto plain = MelFilterbank().build({16000, 400, 40, 0.0f, 0.0f, false});
  float peak = 0;
  for (float w : plain.data) peak = std::max(peak, w);
  EXPECT_LE(peak, 1.0f);
  // The lower bound shows that the triangles really rise to about 1, since some bin falls close to
  // a filter's centre; an all-zero bank would pass the upper bound alone.
  EXPECT_GT(peak, 0.9f);

  // Bins 500 Hz apart cannot reach the lowest filters, which stay all zero.
  const auto coarse = MelFilterbank().build({16000, 32, 40, 0.0f, 0.0f, true});
  const auto sparse = MelFilterbank().prepare_sparse(coarse);
  EXPECT_THAT(std::vector<float>(coarse.data.begin(), coarse.data.begin() + 17), testing::Each(0.0f));
  // A row without weights is stored as start 17, the bin count, and end 0. Start lies after end,
  // which tells it apart from any row that holds a weight.
  EXPECT_EQ(sparse.starts[0], 17);
  EXPECT_EQ(sparse.ends[0], 0);
  // Ranges are half-open: the first non-zero bin and one past the last. A row with weights at bins
  // 4 and 5 gives start 4 and end 6. The initial values 17 and -1 yield the 17 and 0 of an empty
  // row without a special case.
  for (size_t m = 0; m < 40; ++m) {
    int64_t first = 17, last = -1;
    for (int64_t k = 0; k < 17; ++k) {
      if (coarse.data[m * 17 + k] != 0.0f) {
        first = std::min(first, k);
        last = k;
      }
    }
    EXPECT_EQ(sparse.starts[m], first) << m;
    EXPECT_EQ(sparse.ends[m], last + 1) << m;
  }
  EXPECT_EQ(MelFilterbank().build_sparse({16000, 32, 40, 0.0f, 0.0f, true}).ends, sparse.ends);
}

TEST(MelFilterbankTest, ProjectionsMatchTheirDefinitions) {
  const MelFilterbankConfig config{22050, 64, 12, 30.0f, 9000.0f, true};
  const int64_t batch = 2, bins = 33, frames = 70;
  const auto spectrum = test::random_signal(batch * bins * frames, 3, 0.0f, 1.0f);
  const auto fb = MelFilterbank().build(config);

  const auto dense = MelFilterbank().compute(spectrum, batch, bins, frames, config);
  EXPECT_EQ(dense.shape, (std::vector<int64_t>{batch, 12, frames}));
  // Vectors are compared exactly, so the sums must be formed in double and in bin order. Leaving
  // out zero weights is still allowed, because for finite input they add nothing to a sum.
  EXPECT_EQ(dense.data, naive_projection(spectrum, batch, bins, frames, frames, fb.data, 12, false));

  // A caller's filterbank may hold negative weights and interior zeros.
  AudioTensor custom{test::random_signal(5 * bins, 9), {5, bins}};
  custom.data[3] = 0.0f;
  // This is bin 10 of the second row, while the line above hits bin 3 of the first; zeros inside a
  // row must not end its range early.
  custom.data[bins + 10] = 0.0f;
  EXPECT_EQ(MelFilterbank().compute_custom(spectrum, batch, bins, frames, custom).data,
            naive_projection(spectrum, batch, bins, frames, frames, custom.data, 5, false));

  // The sparse form squares magnitudes and leaves out the frames past `frames`.
  const auto sparse = MelFilterbank().prepare_sparse(fb);
  const auto projected =
      MelFilterbank().compute_custom_sparse_from_magnitude(spectrum, batch, bins, frames, frames - 1, sparse);
  EXPECT_EQ(projected.shape, (std::vector<int64_t>{batch, 12, frames - 1}));
  // Only 69 of the 70 frames are wanted, so input and output strides differ. Using 69 for both
  // would read shifted values from bin 1 onwards.
  EXPECT_EQ(projected.data, naive_projection(spectrum, batch, bins, frames, frames - 1, fb.data, 12, true));
}

// A non-finite value reaches every filter of its frame, as a sum over all bins carries it.
TEST(MelFilterbankTest, NonFiniteInputReachesEveryFilterOfItsFrame) {
  const MelFilterbankConfig config{16000, 64, 8, 0.0f, 0.0f, true};
  const int64_t bins = 33, frames = 5;
  auto spectrum = test::random_signal(bins * frames, 5, 0.0f, 1.0f);
  // This is bin 30 of frame 2. Zero times infinity is NaN, so filters with no weight at bin 30
  // turn NaN in that frame, while a filter that covers the bin gets infinity. Skipping zero
  // weights without regard to the input would lose this.
  spectrum[30 * frames + 2] = std::numeric_limits<float>::infinity();
  const auto fb = MelFilterbank().build(config);
  const auto expected = naive_projection(spectrum, 1, bins, frames, frames, fb.data, 8, false);
  const auto got = MelFilterbank().compute(spectrum, 1, bins, frames, config);
  for (size_t i = 0; i < expected.size(); ++i) {
    // NaN has to be tested by kind, but an infinite sum equals itself and goes through the plain
    // comparison.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got.data[i])) << i;
    } else {
      EXPECT_EQ(got.data[i], expected[i]) << i;
    }
  }
  EXPECT_TRUE(std::isnan(got.data[0 * frames + 2]));  // the lowest filter, far from bin 30
}

TEST(MelFilterbankTest, RejectsBadConfigurationsAndShapes) {
  const MelFilterbankConfig good{16000, 400, 80, 0.0f, 0.0f, true};
  const auto fb = MelFilterbank().build(good);
  const auto sparse = MelFilterbank().prepare_sparse(fb);
  // These 1206 values fit batch 2, 201 bins and 3 frames. Claiming 4 frames needs 1608 and batch 1
  // needs 603, so both trip the size check.
  const std::vector<float> spectrum(2 * 201 * 3, 1.0f);
  // Takes the filterbank by value and changes the copy, so the valid one stays intact for the
  // cases that follow.
  auto with = [](SparseMelFilterbank s, auto&& change) {
    change(s);
    return s;
  };
  // Each row pairs a call with the message it must raise, which also pins the order of the checks:
  // a {79, 201} shape over 80 rows of data has the right bin count and so gets as far as the value
  // count message.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"MelFilterbank config values must be positive", [] { MelFilterbank().build({0, 400, 80, 0, 0, true}); }},
      {"MelFilterbank config values must be positive", [] { MelFilterbank().build({16000, 0, 80, 0, 0, true}); }},
      {"MelFilterbank config values must be positive", [] { MelFilterbank().build({16000, 400, 0, 0, 0, true}); }},
      {"SparseMelFilterbank requires rank-2 filterbank",
       [] { MelFilterbank().prepare_sparse(AudioTensor{std::vector<float>(4), {4}}); }},
      {"SparseMelFilterbank filterbank shape mismatch",
       [] { MelFilterbank().prepare_sparse(AudioTensor{std::vector<float>(5), {2, 2}}); }},
      {"SparseMelFilterbank filterbank shape mismatch",
       [] { MelFilterbank().prepare_sparse(AudioTensor{{}, {0, 2}}); }},
      {"MelFilterbank input size mismatch", [&] { MelFilterbank().compute(spectrum, 2, 201, 4, good); }},
      {"MelFilterbank config values must be positive",
       [&] { MelFilterbank().compute(spectrum, 2, 201, 3, {16000, 400, -1, 0, 0, true}); }},
      {"MelFilterbank freq_bins mismatch",
       [&] { MelFilterbank().compute(std::vector<float>(2 * 200 * 3), 2, 200, 3, good); }},
      {"MelFilterbank input size mismatch", [&] { MelFilterbank().compute_custom(spectrum, 1, 201, 3, fb); }},
      {"MelFilterbank custom filterbank shape mismatch",
       [&] { MelFilterbank().compute_custom(spectrum, 2, 201, 3, AudioTensor{fb.data, {80, 200}}); }},
      {"MelFilterbank custom filterbank shape mismatch",
       [&] { MelFilterbank().compute_custom(spectrum, 2, 201, 3, AudioTensor{fb.data, {80 * 201}}); }},
      {"MelFilterbank custom filterbank value count mismatch",
       [&] { MelFilterbank().compute_custom(spectrum, 2, 201, 3, AudioTensor{fb.data, {79, 201}}); }},
      {"SparseMelFilterbank magnitude input size mismatch",
       [&] { MelFilterbank().compute_custom_sparse_from_magnitude(spectrum, 2, 201, 3, 4, sparse); }},
      {"SparseMelFilterbank magnitude input size mismatch",
       [&] { MelFilterbank().compute_custom_sparse_from_magnitude(spectrum, 2, 201, 3, 0, sparse); }},
      {"SparseMelFilterbank magnitude input size mismatch",
       [&] { MelFilterbank().compute_custom_sparse_from_magnitude(spectrum, 1, 201, 3, 3, sparse); }},
      {"SparseMelFilterbank filterbank shape mismatch",
       [&] {
         MelFilterbank().compute_custom_sparse_from_magnitude(
             spectrum, 2, 201, 3, 3, with(sparse, [](auto& s) { s.shape = {80, 200}; }));
       }},
      {"SparseMelFilterbank metadata shape mismatch",
       [&] {
         MelFilterbank().compute_custom_sparse_from_magnitude(
             spectrum, 2, 201, 3, 3, with(sparse, [](auto& s) { s.weights.pop_back(); }));
       }},
      {"SparseMelFilterbank metadata shape mismatch",
       [&] {
         MelFilterbank().compute_custom_sparse_from_magnitude(
             spectrum, 2, 201, 3, 3, with(sparse, [](auto& s) { s.ends.pop_back(); }));
       }},
      {"SparseMelFilterbank metadata range mismatch",
       [&] {
         // An end of 201 would be the last legal one, as ends are exclusive and there are 201
         // bins.
         MelFilterbank().compute_custom_sparse_from_magnitude(
             spectrum, 2, 201, 3, 3, with(sparse, [](auto& s) { s.ends[5] = 202; }));
       }},
      {"SparseMelFilterbank metadata range mismatch",
       [&] {
         MelFilterbank().compute_custom_sparse_from_magnitude(
             spectrum, 2, 201, 3, 3, with(sparse, [](auto& s) { s.starts[5] = -1; }));
       }},
      {"SparseMelFilterbank metadata range mismatch",  // an all-zero row
       [&] {
         // prepare_sparse accepts a row without weights, but the sparse projection refuses it: its
         // start of 17 lies after its end of 0. Callers with very narrow filters have to expect
         // this error.
         const auto coarse = MelFilterbank().build_sparse({16000, 32, 40, 0.0f, 0.0f, true});
         MelFilterbank().compute_custom_sparse_from_magnitude(std::vector<float>(17), 1, 17, 1, 1, coarse);
       }},
  };
  for (const auto& [message, call] : cases) {
    test_support::expect_error(call, message);
  }
}

}  // namespace
}  // namespace engine::audio
