/*
 * Checks the Kaldi-style filterbank front end: extract_kaldi_fbank from samples to log mel rows,
 * and the caches for its window and mel banks. Whole outputs are compared with torchaudio
 * reference files, while the smaller tests pin frame counts, the silence floor, the meaning of
 * high_freq, row stacking (LFR) followed by CMVN, and the message of each option error. Most
 * extraction tests copy cosyvoice_options and change a few fields, so a change to that baseline
 * moves many expectations. The cache tests compare addresses as well as values, since callers
 * receive references to stored vectors.
 */
#include "engine/audio/kaldi_fbank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/engine/io/error_message.h"

namespace engine::audio {
namespace {

// Valid baseline at 16 kHz: 400-sample frames every 160 samples and 80 mel bands. A high_freq of 0
// puts the upper edge at Nyquist, here 8000 Hz. Stacking, CMVN and sparse banks keep the defaults
// of the options type.
KaldiFbankOptions cosyvoice_options() {
  KaldiFbankOptions o;
  o.sample_rate = 16000;
  o.num_mels = 80;
  o.frame_length_ms = 25.0f;
  o.frame_shift_ms = 10.0f;
  o.window_type = KaldiWindowType::povey;
  o.preemphasis = 0.97f;
  o.low_freq = 20.0f;
  o.high_freq = 0.0f;
  o.remove_dc_offset = true;
  return o;
}

// The fatal size check returns from this helper only, which keeps the loop from reading past the
// shorter vector. The calling test goes on with its next case.
void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "value " << i;
}

// The shift and scale vectors of the fixture generator.
void set_fixture_cmvn(KaldiFbankOptions& o, int dim) {
  // Both vectors are cleared first, so the function can be applied to options that already carry
  // CMVN values.
  o.apply_cmvn = true;
  o.cmvn_shift.clear();
  o.cmvn_scale.clear();
  for (int d = 0; d < dim; ++d) {
    // Shifts run from -8 to -11 and scales from 0.5 to 1.25. With periods of 13 and 7 a shift and
    // scale pair recurs only after 91 dimensions, so an index that is off by one or restarts at
    // each stacked row gives wrong values.
    o.cmvn_shift.push_back(-(8.0f + static_cast<float>(d % 13) * 0.25f));
    o.cmvn_scale.push_back(0.5f + static_cast<float>(d % 7) * 0.125f);
  }
}

// torchaudio.compliance.kaldi.fbank (with FunASR-style LFR and CMVN for the last case).
TEST(KaldiFbankTest, MatchesTorchaudio) {
  // The frames and dim fields describe the final output, after any stacking, and must agree with
  // the number of values in the fixture file.
  struct Case {
    const char* fixture;
    int64_t samples;
    int32_t frames;
    int32_t dim;
    KaldiFbankOptions options;
  };
  std::vector<Case> cases;
  // The dense and the sparse mel bank paths must both reproduce the same reference file.
  for (bool sparse : {false, true}) {
    KaldiFbankOptions povey = cosyvoice_options();
    povey.sparse_mel_banks = sparse;
    // 4000 samples give 1 + (4000 - 400) / 160 = 23 whole frames, the division rounding down.
    cases.push_back({"frontend_kaldi_fbank_povey_sr16000_m80.f32", 4000, 23, 80, povey});
  }
  KaldiFbankOptions hamming;
  hamming.sample_rate = 22050;
  hamming.num_mels = 40;
  hamming.window_type = KaldiWindowType::hamming;
  hamming.preemphasis = 0.0f;
  hamming.remove_dc_offset = false;
  hamming.scale_to_int16_range = true;
  hamming.low_freq = 60.0f;
  // A negative bound counts down from Nyquist: 11025 - 400 = 10625 Hz.
  hamming.high_freq = -400.0f;
  // At 22050 Hz a frame is 551 samples and the shift 220, both truncated, so 3000 samples give 1 +
  // 2449 / 220 = 12 frames.
  cases.push_back({"frontend_kaldi_fbank_hamming_sr22050_m40.f32", 3000, 12, 40, hamming});
  KaldiFbankOptions hanning;
  hanning.sample_rate = 8000;
  hanning.num_mels = 24;
  hanning.frame_length_ms = 20.0f;
  // 12.5 ms at 8 kHz is 100 samples and a frame is 160, so 2000 samples give 19 plain frames.
  // Taking every 6th and rounding up leaves 4 stacked rows.
  hanning.frame_shift_ms = 12.5f;
  hanning.window_type = KaldiWindowType::hanning;
  hanning.preemphasis = 0.5f;
  hanning.low_freq = 100.0f;
  hanning.high_freq = 3500.0f;
  hanning.lfr_m = 7;
  hanning.lfr_n = 6;
  hanning.sparse_mel_banks = true;
  // CMVN works on the stacked rows, so the vectors need 7 × 24 = 168 entries rather than 24.
  set_fixture_cmvn(hanning, 7 * 24);
  cases.push_back({"frontend_kaldi_fbank_hanning_sr8000_m24_lfr7_6_cmvn.f32", 2000, 4, 168, hanning});

  for (const Case& c : cases) {
    // Both povey cases share a fixture name, so the trace adds which mel bank path failed.
    SCOPED_TRACE(std::string(c.fixture) + (c.options.sparse_mel_banks ? " sparse" : " dense"));
    const auto features = extract_kaldi_fbank(test::fixture_signal(c.samples), c.options);
    EXPECT_EQ(features.frames, c.frames);
    EXPECT_EQ(features.dim, c.dim);
    // The tolerance is absolute and applies to the final features, which are log values and, in
    // the last case, also shifted and scaled.
    expect_near_all(features.values, test::read_f32_fixture(c.fixture), 1e-4f);
  }
}

TEST(KaldiFbankTest, FramesFitWholeOrNotAtAll) {
  const auto options = cosyvoice_options();
  // With frame length L and shift S the count is 1 + (samples - L) / S rounded down, or 0 below L.
  // At 16 kHz, 559 samples still give one frame and 560 = 400 + 160 give two. At 22050 Hz, 771 =
  // 551 + 220 is the first length with two.
  struct Case {
    int32_t sample_rate;
    int64_t samples;
    int32_t frames;
  };
  // 16 kHz: L = 400, S = 160. 22050 Hz: L = 551 (551.25 truncated), S = 220.
  for (const Case& c :
       {Case{16000, 16000, 98}, Case{16000, 400, 1}, Case{16000, 559, 1}, Case{16000, 560, 2}, Case{16000, 399, 0},
        Case{16000, 0, 0}, Case{22050, 551, 1}, Case{22050, 550, 0}, Case{22050, 771, 2}}) {
    KaldiFbankOptions o = options;
    o.sample_rate = c.sample_rate;
    const auto features = extract_kaldi_fbank(test::random_signal(static_cast<size_t>(c.samples), 7), o);
    EXPECT_EQ(features.frames, c.frames) << c.sample_rate << " Hz, " << c.samples << " samples";
    // The dimension is reported even when there are no frames, so an empty result still has a
    // usable shape.
    EXPECT_EQ(features.dim, 80);
    EXPECT_EQ(features.values.size(), static_cast<size_t>(c.frames) * 80);
  }
}

TEST(KaldiFbankTest, SilenceSitsOnTheLogFloor) {
  for (KaldiWindowType window : {KaldiWindowType::povey, KaldiWindowType::hamming, KaldiWindowType::hanning}) {
    KaldiFbankOptions o = cosyvoice_options();
    o.window_type = window;
    // 1200 samples give 1 + 800 / 160 = 6 frames.
    const auto features = extract_kaldi_fbank(std::vector<float>(1200, 0.0f), o);
    EXPECT_EQ(features.frames, 6);
    // The window multiplies zeros, so its type cannot matter and each band ends on the same finite
    // floor instead of minus infinity.
    EXPECT_THAT(features.values, testing::Each(testing::FloatEq(-15.942385f)));
  }
}

TEST(KaldiFbankTest, HighFrequencyBelowOrAtZeroCountsFromNyquist) {
  const auto signal = test::fixture_signal(3200);
  KaldiFbankOptions nyquist = cosyvoice_options();
  KaldiFbankOptions explicit_nyquist = nyquist;
  explicit_nyquist.high_freq = 8000.0f;
  // Exact equality is right here: 0 and 8000 name the same upper edge at 16 kHz, so both runs do
  // the same arithmetic.
  EXPECT_EQ(extract_kaldi_fbank(signal, nyquist).values, extract_kaldi_fbank(signal, explicit_nyquist).values);

  KaldiFbankOptions below = nyquist;
  below.high_freq = -400.0f;
  KaldiFbankOptions explicit_below = nyquist;
  // 8000 - 400 = 7600 Hz.
  explicit_below.high_freq = 7600.0f;
  EXPECT_EQ(extract_kaldi_fbank(signal, below).values, extract_kaldi_fbank(signal, explicit_below).values);
  // Without this check the equalities above would also pass if high_freq were ignored.
  EXPECT_NE(extract_kaldi_fbank(signal, below).values, extract_kaldi_fbank(signal, nyquist).values);
}

TEST(KaldiFbankTest, LowFrameRateStacksClampedRows) {
  // 10 frames of 160 samples at 16 kHz: 400 + 9 × 160 samples.
  const auto signal = test::fixture_signal(1840);
  // The unstacked rows serve as the reference for the stacked ones, so both runs must share every
  // other option.
  KaldiFbankOptions plain = cosyvoice_options();
  plain.num_mels = 20;
  const auto rows = extract_kaldi_fbank(signal, plain);
  ASSERT_EQ(rows.frames, 10);

  KaldiFbankOptions lfr = plain;
  lfr.lfr_m = 7;
  lfr.lfr_n = 6;
  const auto stacked = extract_kaldi_fbank(signal, lfr);
  // Ten rows taken in steps of 6 give 10 / 6 rounded up = 2 outputs, each of 7 × 20 = 140 values.
  ASSERT_EQ(stacked.frames, 2);
  ASSERT_EQ(stacked.dim, 140);
  // Output t joins rows 6t - 3 to 6t + 3, each index clamped to 0..9. For t = 0 the rows -3, -2
  // and -1 become row 0, which therefore appears four times; for t = 1 the rows 3 to 9 all exist.
  const std::vector<std::vector<int>> sources = {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}};
  for (int t = 0; t < 2; ++t) {
    for (int l = 0; l < 7; ++l) {
      for (int m = 0; m < 20; ++m) {
        // Within an output row the 7 source rows lie one after the other, so band m of source l
        // sits at l * 20 + m. Stacking only copies, hence exact equality.
        EXPECT_EQ(stacked.values[t * 140 + l * 20 + m], rows.values[sources[t][l] * 20 + m]) << t << " " << l;
      }
    }
  }

  // CMVN adds, then multiplies, per output dimension.
  KaldiFbankOptions cmvn = lfr;
  // Applied after the stacking options are set, with one entry for each of the 140 output
  // dimensions.
  set_fixture_cmvn(cmvn, 140);
  const auto normalised = extract_kaldi_fbank(signal, cmvn);
  for (size_t i = 0; i < normalised.values.size(); ++i) {
    // Dimension 1, for example, gives (v - 8.25) * 0.625. The exact comparison relies on the same
    // order of operations in single precision; multiplying first would give other numbers.
    EXPECT_EQ(normalised.values[i], (stacked.values[i] + cmvn.cmvn_shift[i % 140]) * cmvn.cmvn_scale[i % 140]);
  }
}

TEST(KaldiFbankTest, RejectsBadOptions) {
  // Each case spoils an otherwise valid baseline and names the full message, so it also shows
  // which check catches the value. Lambdas without captures convert to the plain function pointer.
  struct Case {
    const char* message;
    void (*change)(KaldiFbankOptions&);
  };
  // Several rows sit right at a limit. A high_freq of -400 resolves to 7600, equal to the low
  // edge, and leaves an empty range; -9000 resolves below zero; 8000.5 lies just above Nyquist. An
  // lfr_m of 2^30 times 80 bands does not fit 32 bits, and a shift of 0.05 ms is 0.8 samples,
  // which truncates to 0.
  const Case cases[] = {
      {"Kaldi fbank sample_rate must be > 0", [](KaldiFbankOptions& o) { o.sample_rate = 0; }},
      {"Kaldi fbank num_mels must be > 3", [](KaldiFbankOptions& o) { o.num_mels = 3; }},
      {"Kaldi fbank frame length and shift must be > 0", [](KaldiFbankOptions& o) { o.frame_length_ms = 0.0f; }},
      {"Kaldi fbank frame length and shift must be > 0",
       [](KaldiFbankOptions& o) { o.frame_shift_ms = std::numeric_limits<float>::infinity(); }},
      {"Kaldi fbank frame length and shift must be > 0",
       [](KaldiFbankOptions& o) { o.frame_shift_ms = std::numeric_limits<float>::quiet_NaN(); }},
      {"Kaldi fbank LFR factors must be > 0", [](KaldiFbankOptions& o) { o.lfr_n = 0; }},
      {"Kaldi fbank preemphasis must be in [0, 1]", [](KaldiFbankOptions& o) { o.preemphasis = 1.5f; }},
      {"Kaldi fbank preemphasis must be in [0, 1]",
       [](KaldiFbankOptions& o) { o.preemphasis = std::numeric_limits<float>::quiet_NaN(); }},
      {"Kaldi fbank frequency bounds are invalid", [](KaldiFbankOptions& o) { o.low_freq = 8000.0f; }},
      {"Kaldi fbank frequency bounds are invalid",
       [](KaldiFbankOptions& o) { o.low_freq = 7600.0f, o.high_freq = -400.0f; }},
      {"Kaldi fbank frequency bounds are invalid", [](KaldiFbankOptions& o) { o.high_freq = 8000.5f; }},
      {"Kaldi fbank frequency bounds are invalid", [](KaldiFbankOptions& o) { o.low_freq = -1.0f; }},
      {"Kaldi fbank frequency bounds are invalid", [](KaldiFbankOptions& o) { o.high_freq = -9000.0f; }},
      {"Kaldi fbank feature dimension overflow", [](KaldiFbankOptions& o) { o.lfr_m = 1 << 30; }},
      {"Kaldi fbank CMVN vectors must match the LFR feature dimension",
       [](KaldiFbankOptions& o) { o.apply_cmvn = true, o.cmvn_shift.assign(80, 0.0f); }},
      {"Kaldi fbank CMVN vectors must match the LFR feature dimension",
       [](KaldiFbankOptions& o) {
         // Two stacked rows make 160 dimensions, so vectors of 80 entries match the mel count but
         // not the output.
         o.lfr_m = 2, o.apply_cmvn = true, o.cmvn_shift.assign(80, 0.0f), o.cmvn_scale.assign(80, 1.0f);
       }},
      {"Kaldi fbank frame settings exceed the supported sample count",
       [](KaldiFbankOptions& o) { o.frame_length_ms = 1e9f; }},
      {"Kaldi fbank frame settings round to zero samples", [](KaldiFbankOptions& o) { o.frame_shift_ms = 0.05f; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one bad option from leaking into the next.
    KaldiFbankOptions o = cosyvoice_options();
    c.change(o);
    // 800 samples are enough for 3 frames at the baseline settings, so the signal itself is no
    // reason to fail.
    EXPECT_EQ(io_test::error_of([&] { extract_kaldi_fbank(std::vector<float>(800, 0.1f), o); }), c.message);
  }
}

TEST(KaldiFbankTest, PoveyWindowIsCachedPerSize) {
  const auto& window = cached_kaldi_povey_window(400);
  // Fatal on a wrong size, because the lines below read fixed positions.
  ASSERT_EQ(window.size(), 400u);
  EXPECT_NEAR(window.front(), 0.0f, 1e-6f);
  EXPECT_NEAR(window.back(), 0.0f, 1e-6f);
  // With 400 points the peak falls between samples 199 and 200, so neither reaches 1 exactly;
  // sample 200 is about 1.3e-5 short, hence the wider tolerance.
  EXPECT_NEAR(window[200], 1.0f, 1e-4f);
  for (size_t i = 0; i < 400; ++i) {
    // The divisor is size - 1, which makes the window symmetric with zeros at both ends. Dividing
    // by 400 would leave the last sample above zero.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * static_cast<double>(i) / 399.0);
    EXPECT_NEAR(window[i], std::pow(hann, 0.85), 1e-6) << i;
  }
  // The same address means the stored vector was returned, not an equal copy built again.
  EXPECT_EQ(&cached_kaldi_povey_window(400), &window);
  EXPECT_NE(&cached_kaldi_povey_window(401), &window);
  // One sample: the formula's 0/0 would be NaN; the one-sample symmetric window is 1.
  EXPECT_EQ(cached_kaldi_povey_window(1), std::vector<float>{1.0f});
  for (int64_t size : {0, -5}) {
    EXPECT_EQ(io_test::error_of([&] { cached_kaldi_povey_window(size); }), "Kaldi Povey window size must be positive");
  }
}

TEST(KaldiFbankTest, OneSampleFramesStayFinite) {
  // 1 kHz, 1 ms frames: L = S = N = 1; the only bin is the Nyquist bin, which no bank covers.
  KaldiFbankOptions o = cosyvoice_options();
  // 1000 Hz × 1 ms is one sample for both length and shift, so three input samples give three
  // frames.
  o.sample_rate = 1000;
  o.frame_length_ms = 1.0f;
  o.frame_shift_ms = 1.0f;
  // The smallest band count that the option check accepts.
  o.num_mels = 4;
  o.low_freq = 0.0f;
  // Each window type is run because a symmetric formula divides by size - 1, which is 0 here; a
  // NaN from any of them would fail the comparison with the floor.
  for (KaldiWindowType window : {KaldiWindowType::povey, KaldiWindowType::hamming, KaldiWindowType::hanning}) {
    o.window_type = window;
    const auto features = extract_kaldi_fbank({0.5f, -0.25f, 1.0f}, o);
    EXPECT_EQ(features.frames, 3);
    EXPECT_THAT(features.values, testing::Each(testing::FloatEq(-15.942385f)));
  }
}

TEST(KaldiFbankTest, CampplusFilterbankFollowsKaldisMelScale) {
  const auto& bank = cached_kaldi_campplus_mel_filterbank_16k();
  // One row of 257 bins for each of the 80 bands. The bins are 31.25 Hz apart, so bin 256 is 8000
  // Hz.
  ASSERT_EQ(bank.size(), 80u * 257u);
  EXPECT_EQ(&cached_kaldi_campplus_mel_filterbank_16k(), &bank);
  // The edges of the mel range as the bank evaluates them in single precision.
  const double mel_low = 31.748642;
  // Bands overlap by half, so 80 triangles need 81 equal steps between 20 Hz and 8000 Hz on the
  // mel scale: (2840.03 - 31.75) / 81 ≈ 34.67.
  const double delta = 34.670238;
  for (int k = 0; k < 80; ++k) {
    // The Nyquist bin must be exactly zero in each row, so the loops below leave it out.
    EXPECT_EQ(bank[k * 257 + 256], 0.0f) << k;
    for (int i = 0; i < 256; ++i) {
      const double mel = 1127.0 * std::log(1.0 + i * 31.25 / 700.0);
      const double left = mel_low + k * delta;
      const double center = left + delta;
      const double right = center + delta;
      // The slopes are straight in mel, not in Hz. The smaller of the rising and falling line is
      // the weight, and negative values outside the triangle become 0.
      const double expected = std::max(0.0, std::min((mel - left) / delta, (right - mel) / delta));
      EXPECT_NEAR(bank[k * 257 + i], expected, 1e-4) << k << " " << i;
    }
    // The triangle's peak lies on the bin closest to its centre (m_low + (k + 1) δ).
    int peak = 0;
    // The strict comparison keeps the lower bin on a tie.
    for (int i = 1; i < 256; ++i) peak = bank[k * 257 + i] > bank[k * 257 + peak] ? i : peak;
    // Converts the centre back to Hz. For k = 0 it is about 42.5 Hz and the peak is bin 1 at 31.25
    // Hz, well inside the one-bin tolerance.
    const double center_hz = 700.0 * (std::exp((mel_low + (k + 1) * delta) / 1127.0) - 1.0);
    EXPECT_LE(std::abs(peak * 31.25 - center_hz), 31.25) << k;
  }
}

TEST(KaldiFbankTest, SpeakerFilterbankCacheBuildsOncePerKey) {
  KaldiMelFilterbankCache cache;
  int builds = 0;
  // Each vector is filled with the number of the build that made it, so the contents tell which
  // call produced an entry.
  auto build = [&] {
    ++builds;
    return std::vector<float>(4, static_cast<float>(builds));
  };
  const auto& first = cache.get(16000, 512, 80, 20.0f, 0.0f, build);
  EXPECT_EQ(&cache.get(16000, 512, 80, 20.0f, 0.0f, build), &first);
  EXPECT_EQ(builds, 1);
  // The high frequency is part of the key as given: 0 and 8000 are different entries.
  EXPECT_NE(&cache.get(16000, 512, 80, 20.0f, 8000.0f, build), &first);
  EXPECT_NE(&cache.get(16000, 512, 40, 20.0f, 0.0f, build), &first);
  EXPECT_EQ(builds, 3);
  // Read after two more entries were added: a reference handed out earlier must stay valid and
  // unchanged while the cache grows.
  EXPECT_EQ(first, std::vector<float>(4, 1.0f));

  struct Case {
    int64_t rate, a, b;
    float low, high;
    const char* message;
  };
  // NaN needs its own cases because ordinary range comparisons with it are false.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c :
       {Case{0, 512, 80, 20.0f, 0.0f, "Kaldi speaker mel filterbank options must be positive"},
        Case{16000, 0, 80, 20.0f, 0.0f, "Kaldi speaker mel filterbank options must be positive"},
        Case{16000, 512, -1, 20.0f, 0.0f, "Kaldi speaker mel filterbank options must be positive"},
        Case{16000, 512, 80, nan, 0.0f, "Kaldi speaker mel filterbank frequency bounds are invalid"},
        Case{16000, 512, 80, -1.0f, 0.0f, "Kaldi speaker mel filterbank frequency bounds are invalid"},
        Case{16000, 512, 80, 20.0f, nan, "Kaldi speaker mel filterbank frequency bounds are invalid"},
        Case{16000, 512, 80, 20.0f, 9000.0f, "Kaldi speaker mel filterbank frequency bounds are invalid"},
        Case{16000, 512, 80, 7600.0f, -400.0f, "Kaldi speaker mel filterbank frequency bounds are invalid"}}) {
    EXPECT_EQ(io_test::error_of([&] { cache.get(c.rate, c.a, c.b, c.low, c.high, build); }), c.message);
  }
  // The rejected keys must fail before the callback runs, so the count is still 3.
  EXPECT_EQ(builds, 3);
}

}  // namespace
}  // namespace engine::audio
