/*
 * Checks the conversion of reference audio into features at two levels. The static 16 kHz
 * extractors are compared with stored fixtures and with short signals whose frame counts can be
 * worked out by hand. extract() is then compared, float for float, with values rebuilt from the
 * resampler, the mel frontend and those same extractors, so its tests pin which input and which
 * rates feed each feature rather than numerical accuracy. speaker_config() is the common starting
 * point, and tests change only the fields they are about.
 */
#include "engine/audio/reference_audio_frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/sinc_resampler.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/engine/io/error_message.h"

namespace engine::audio {
namespace {

using testing::Each;
using testing::ElementsAre;

// A Qwen3-TTS-like mel at 24 kHz with a 16 kHz speaker rate.
ReferenceAudioFrontendConfig speaker_config() {
  ReferenceAudioFrontendConfig c;
  auto& m = c.mel;
  m.sample_rate = 24000, m.n_fft = 1024, m.hop_length = 256, m.win_length = 1024;
  // f_max sits at half of the 24000 Hz rate, so a test that lowers the rate has to lower it too.
  m.n_mels = 128, m.f_max = 12000.0f, m.mel_norm = 1, m.window = 1;
  m.pre_pad = FrontendPrePad::reflect_or_replicate;
  m.mel_accumulation = MelAccumulation::dense_double_to_float;
  m.log_floor = 1e-5;
  c.speaker_sample_rate = 16000;
  return c;
}

// Vector equality covers length and exact values, with no tolerance, so use this only where both
// runs must do the same arithmetic. A NaN on either side fails, since it equals nothing.
void expect_same_features(const ReferenceAudioFeatures& a, const ReferenceAudioFeatures& b) {
  EXPECT_EQ(a.audio, b.audio);
  EXPECT_EQ(a.speaker_audio, b.speaker_audio);
  EXPECT_EQ(a.mel.values, b.mel.values);
  EXPECT_EQ(a.mel.frames, b.mel.frames);
  EXPECT_EQ(a.campplus.values, b.campplus.values);
  EXPECT_EQ(a.semantic.values, b.semantic.values);
  EXPECT_EQ(a.semantic.mask, b.semantic.mask);
}

// torchaudio's Kaldi fbank minus its mean over time.
TEST(ReferenceAudioFrontendTest, CampplusMatchesTorchaudio) {
  const auto features = ReferenceAudioFrontend::campplus_fbank_16k(test::fixture_signal(4000));
  // 400-sample frames every 160 samples: 1 + (4000 - 400) / 160 = 23, with the incomplete last
  // step dropped.
  EXPECT_EQ(features.frames, 23);
  EXPECT_EQ(features.bins, 80);
  const auto expected = test::read_f32_fixture("frontend_reference_campplus_sr16000.f32");
  // The size check has to be fatal, because the loop indexes features.values by the fixture's
  // length.
  ASSERT_EQ(features.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(features.values[i], expected[i], 1e-4f) << i;
}

// A float64 reference with numpy's FFT in place of the table DFT.
TEST(ReferenceAudioFrontendTest, SemanticFeaturesMatchDoublePrecisionReference) {
  const auto features = ReferenceAudioFrontend::semantic_features_16k(test::fixture_signal(4000));
  EXPECT_EQ(features.frames, 12);  // 23 frames in pairs
  EXPECT_EQ(features.dim, 160);
  const auto expected = test::read_f32_fixture("frontend_reference_semantic_sr16000.f32");
  ASSERT_EQ(features.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(features.values[i], expected[i], 1e-4f) << i;
  std::vector<uint32_t> mask;
  // The fixture reader yields only floats, so the mask is stored as 0.0 and 1.0 and converted back
  // before comparing.
  for (float m : test::read_f32_fixture("frontend_reference_semantic_mask_sr16000.f32")) {
    mask.push_back(static_cast<uint32_t>(m));
  }
  EXPECT_EQ(features.mask, mask);
  // 23 is odd, so the twelfth pair holds one real frame and its mask entry is 0.
  EXPECT_EQ(features.mask.back(), 0u);
}

// Walks the frame count across its boundaries: 559 samples still give one frame, while 560 = 400 +
// 160 give two. Frames are then joined in pairs of 2 × 80 values, and a pair's mask is 1 only when
// both frames exist, so 720 samples (three frames) give the mask 1, 0.
TEST(ReferenceAudioFrontendTest, FramesPairsAndMasks) {
  struct Case {
    size_t samples;
    int64_t frames;  // 25 ms frames every 10 ms
    std::vector<uint32_t> mask;
  };
  for (const Case& c :
       {Case{400, 1, {0}}, Case{559, 1, {0}}, Case{560, 2, {1}}, Case{720, 3, {1, 0}}, Case{880, 4, {1, 1}}}) {
    SCOPED_TRACE(c.samples);
    const auto signal = test::random_signal(c.samples, 11, -0.3f, 0.3f);
    const auto campplus = ReferenceAudioFrontend::campplus_fbank_16k(signal);
    EXPECT_EQ(campplus.frames, c.frames);
    EXPECT_EQ(campplus.values.size(), static_cast<size_t>(c.frames) * 80);
    const auto semantic = ReferenceAudioFrontend::semantic_features_16k(signal);
    EXPECT_EQ(semantic.frames, static_cast<int64_t>(c.mask.size()));
    EXPECT_EQ(semantic.mask, c.mask);
    // Fatal, because the checks below step 80 values back from the end and index by frame.
    ASSERT_EQ(semantic.values.size(), c.mask.size() * 160);
    // A missing last frame is 80 ones.
    if (c.frames % 2 == 1) {
      EXPECT_THAT(std::vector<float>(semantic.values.end() - 80, semantic.values.end()), Each(1.0f));
    }
    if (c.frames == 1) {
      // One frame: no spread to normalise, every feature becomes 0.
      EXPECT_THAT(campplus.values, Each(0.0f));
      EXPECT_THAT(std::vector<float>(semantic.values.begin(), semantic.values.begin() + 80), Each(0.0f));
    } else {
      // Standardised per bin: zero mean, unit unbiased variance (up to the 1e-7 guard).
      for (int64_t b = 0; b < 80; ++b) {
        double sum = 0.0, squares = 0.0;
        // A pair is two 80-bin frames back to back, so frame f starts at f * 80 even though a row
        // is 160 wide. Only real frames are summed; the padding ones of an odd count stay out of
        // the statistics.
        for (int64_t f = 0; f < c.frames; ++f) sum += semantic.values[f * 80 + b];
        for (int64_t f = 0; f < c.frames; ++f) squares += std::pow(semantic.values[f * 80 + b] - sum / c.frames, 2);
        EXPECT_NEAR(sum / c.frames, 0.0, 1e-3) << b;
        // Dividing by frames - 1 is possible here because the single-frame case took the other
        // branch.
        EXPECT_NEAR(squares / (c.frames - 1), 1.0, 1e-3) << b;
      }
    }
  }
  // 399 samples is one short of a 400-sample frame, the largest input that must be refused.
  EXPECT_EQ(io_test::error_of([] { ReferenceAudioFrontend::campplus_fbank_16k(std::vector<float>(399, 0.1f)); }),
            "reference CAMPPlus fbank requires at least one 25 ms frame");
  EXPECT_EQ(io_test::error_of([] { ReferenceAudioFrontend::semantic_features_16k(std::vector<float>(399, 0.1f)); }),
            "reference semantic fbank requires at least one 25 ms frame");
}

TEST(ReferenceAudioFrontendTest, ExtractsEveryFeatureSet) {
  const ReferenceAudioFrontend frontend(speaker_config());
  const auto mono = test::fixture_signal(12000);  // 0.5 s at 24 kHz
  // The last argument is 2 here and 1 in the stereo call below, and the features must still come
  // out identical.
  const auto features = frontend.extract(mono, 24000, 1, 2);
  EXPECT_EQ(features.audio, mono);
  EXPECT_EQ(features.speaker_audio,
            resample_mono_torchaudio_sinc_hann(mono, 24000, 16000, torchaudio_sinc_hann_float32_options()));
  EXPECT_EQ(features.mel.values,
            get_cached_mel_spectrogram_frontend(speaker_config().mel)->extract_mono(mono, 1).values);
  // The expected values start from features.speaker_audio, so this shows that both extractors read
  // the 16 kHz track (8000 samples here) and not the 24 kHz one.
  EXPECT_EQ(features.campplus.values, ReferenceAudioFrontend::campplus_fbank_16k(features.speaker_audio).values);
  EXPECT_EQ(features.semantic.values, ReferenceAudioFrontend::semantic_features_16k(features.speaker_audio).values);

  // Stereo with identical channels gives the mono channel's features.
  std::vector<float> stereo;
  // Channels are interleaved, one left and one right sample per step. Mixing v with v has to
  // return exactly v for the comparison below to hold.
  for (float v : mono) stereo.insert(stereo.end(), {v, v});
  expect_same_features(frontend.extract(stereo, 24000, 2, 1), features);
}

TEST(ReferenceAudioFrontendTest, LongInputIsCutToMaxSeconds) {
  auto config = speaker_config();
  config.max_seconds = 3;
  const ReferenceAudioFrontend frontend(config);
  const auto ten_seconds = test::fixture_signal(240000);
  // The limit counts samples at the input rate: 3 s × 24000 = 72000.
  const std::vector<float> first(ten_seconds.begin(), ten_seconds.begin() + 72000);
  const auto cut = frontend.extract(ten_seconds, 24000, 1, 0);
  EXPECT_EQ(cut.audio.size(), 72000u);
  // Features of the cut input must equal those of an input that was already short, so nothing
  // after the limit may leak into padding or normalisation.
  expect_same_features(cut, frontend.extract(first, 24000, 1, 0));

  // A limit whose sample count does not fit 64 bits cuts nothing.
  config.max_seconds = INT64_MAX / 1000;
  const auto short_input = test::fixture_signal(12000);
  // INT64_MAX / 1000 seconds × 24000 is about 24 times INT64_MAX. A wrapped product could become a
  // small or negative limit and shorten this half-second input.
  EXPECT_EQ(ReferenceAudioFrontend(config).extract(short_input, 24000, 1, 0).audio, short_input);
}

TEST(ReferenceAudioFrontendTest, ResamplingFollowsTheConfiguredPath) {
  const auto input = test::fixture_signal(9600);  // 0.2 s at 48 kHz
  const auto float32 = torchaudio_sinc_hann_float32_options();
  auto config = speaker_config();
  const auto from_input = ReferenceAudioFrontend(config).extract(input, 48000, 1, 1);
  const auto at_mel_rate = resample_mono_torchaudio_sinc_hann(input, 48000, 24000, float32);
  EXPECT_EQ(from_input.audio, at_mel_rate);
  // By default the speaker track is made from the 48 kHz input in one step, not from the mel
  // audio.
  EXPECT_EQ(from_input.speaker_audio, resample_mono_torchaudio_sinc_hann(input, 48000, 16000, float32));

  // Now the speaker track takes two steps, 48000 to 24000 to 16000, and the expected value is
  // chained in the same way.
  config.speaker_from_mel_audio = 1;
  const auto from_mel = ReferenceAudioFrontend(config).extract(input, 48000, 1, 1);
  EXPECT_EQ(from_mel.speaker_audio, resample_mono_torchaudio_sinc_hann(at_mel_rate, 24000, 16000, float32));

  // libsoxr (or its sinc fall-back) gives exactly the expected length.
  config.mel_resample_mode = ReferenceAudioResampleMode::soxr;
  config.speaker_resample_mode = ReferenceAudioResampleMode::soxr;
  // speaker_from_mel_audio is still set, so the lengths are 9600 / 2 = 4800 and then 4800 × 2 / 3
  // = 3200. Only lengths are compared, because the sample values depend on whether libsoxr is
  // installed.
  const auto soxr = ReferenceAudioFrontend(config).extract(input, 48000, 1, 1);
  EXPECT_EQ(soxr.audio.size(), 4800u);
  EXPECT_EQ(soxr.speaker_audio.size(), 3200u);

  // Equal rates copy the input in both modes.
  for (auto mode : {ReferenceAudioResampleMode::torchaudio, ReferenceAudioResampleMode::soxr}) {
    auto same = speaker_config();
    same.mel.sample_rate = 16000;
    same.mel.f_max = 8000.0f;
    same.mel_resample_mode = mode;
    same.speaker_resample_mode = mode;
    const auto at16k = test::fixture_signal(3200);
    const auto features = ReferenceAudioFrontend(same).extract(at16k, 16000, 1, 1);
    EXPECT_EQ(features.audio, at16k);
    EXPECT_EQ(features.speaker_audio, at16k);
  }
}

TEST(ReferenceAudioFrontendTest, RejectsBadConfigurationAndInput) {
  auto bad_rate = speaker_config();
  bad_rate.speaker_sample_rate = 0;
  auto bad_seconds = speaker_config();
  bad_seconds.max_seconds = -1;
  for (const auto& config : {bad_rate, bad_seconds}) {
    // The braces matter: with parentheses this statement would declare a new variable named config
    // instead of constructing a frontend from the captured one.
    EXPECT_EQ(io_test::error_of([&] { ReferenceAudioFrontend{config}; }), "ReferenceAudioFrontend invalid config");
  }

  const ReferenceAudioFrontend frontend(speaker_config());
  struct Case {
    std::vector<float> samples;
    int rate;
    int channels;
    const char* message;
  };
  const std::vector<float> some(4800, 0.1f);
  for (const Case& c :
       {Case{some, 0, 1, "ReferenceAudioFrontend invalid sample rate"},
        Case{some, 24000, 0, "reference audio channel count must be positive"},
        Case{{}, 24000, 1, "reference audio must not be empty"},
        Case{{0.1f, 0.2f, 0.3f}, 24000, 2, "reference audio sample count must be divisible by channel count"}}) {
    EXPECT_EQ(io_test::error_of([&] { frontend.extract(c.samples, c.rate, c.channels, 1); }), c.message);
  }

  auto no_mel_rate = speaker_config();
  no_mel_rate.mel.sample_rate = 0;
  // The zero mel rate is reported by the resampling step, with a different message from the
  // configuration check above.
  EXPECT_EQ(io_test::error_of([&] { ReferenceAudioFrontend(no_mel_rate).extract(some, 24000, 1, 1); }),
            "reference audio resampling requires positive sample rates");
  // Too short for one speaker frame after resampling: the extractor's own message passes through.
  EXPECT_EQ(io_test::error_of([&] { frontend.extract(std::vector<float>(590, 0.1f), 24000, 1, 1); }),
            "reference CAMPPlus fbank requires at least one 25 ms frame");
}

}  // namespace
}  // namespace engine::audio
