/*
 * Checks the path from audio samples to mel features: mixing and resampling, optional pre-padding,
 * STFT, mel projection, logarithm, trimming, frame padding and final scaling. Four realistic
 * configurations are compared with stored reference features, and most other tests start from one
 * of them and change a few fields to isolate a single stage. Exact comparison is used where two
 * routes must do the same arithmetic, tolerances where the reference comes from elsewhere. The
 * last test covers the cache, which hands out one shared front end for equal configurations.
 */
#include "engine/audio/mel_spectrogram_frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/stft.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/engine/io/error_message.h"

namespace engine::audio {
namespace {

using testing::ElementsAreArray;

// The callers' configurations; fields not named are 0 or false.
MelSpectrogramFrontendConfig qwen3_speaker_config() {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 24000, c.n_fft = 1024, c.hop_length = 256, c.win_length = 1024;
  c.n_mels = 128, c.f_min = 0.0f, c.f_max = 12000.0f, c.mel_norm = 1, c.window = 1;
  // The STFT is not centred, so the edges are covered by the pre-padding set below: (1024 - 256) /
  // 2 = 384 samples on each side.
  c.stft_pad_mode = STFTPadMode::reflect, c.center = false;
  c.pre_pad = FrontendPrePad::reflect_or_replicate;
  c.mel_accumulation = MelAccumulation::dense_double_to_float;
  c.spectrum = SpectrumKind::magnitude;
  c.log_floor = 1e-5, c.log_kind = MelLogKind::natural;
  c.resampler = FrontendResampler::linear;
  return c;
}

// Centred STFT with power spectrum and log10, followed by scaling. It is the one configuration
// here that drops a frame, so 2400 samples give 2400 / 160 + 1 = 16 frames and 15 are returned.
MelSpectrogramFrontendConfig s3_tokenizer_config() {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 16000, c.n_fft = 400, c.hop_length = 160, c.win_length = 400;
  c.n_mels = 128, c.f_max = 8000.0f, c.mel_norm = 1, c.window = 1;
  c.stft_pad_mode = STFTPadMode::reflect, c.center = true;
  c.mel_accumulation = MelAccumulation::dense_float;
  c.spectrum = SpectrumKind::power;
  c.log_floor = 1e-10, c.log_kind = MelLogKind::log10;
  c.resampler = FrontendResampler::soxr_or_linear, c.require_mono = true;
  c.drop_last_frames = 1;
  // A dynamic_range above 0 switches on the final scaling: values are floored 8 below the peak,
  // then offset is added and the sum divided by scale.
  c.dynamic_range = 8.0f, c.offset = 4.0f, c.scale = 4.0f;
  return c;
}

// Uncentred like the speaker configuration, with (1920 - 480) / 2 = 720 samples of pre-padding on
// each side. Here the padding is plain reflection, which has no fallback for a single sample.
MelSpectrogramFrontendConfig s3gen_prompt_config() {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 24000, c.n_fft = 1920, c.hop_length = 480, c.win_length = 1920;
  c.n_mels = 80, c.f_max = 8000.0f, c.mel_norm = 1, c.window = 1;
  c.stft_pad_mode = STFTPadMode::constant, c.center = false;
  c.pre_pad = FrontendPrePad::reflect;
  c.mel_accumulation = MelAccumulation::dense_double;
  c.spectrum = SpectrumKind::magnitude, c.magnitude_epsilon = 1e-9f;
  c.log_floor = 1e-5, c.log_kind = MelLogKind::natural;
  c.resampler = FrontendResampler::soxr_or_linear, c.require_mono = true;
  return c;
}

// The voice encoder's own sizes: 16 kHz, 25 ms every 10 ms, 40 mels.
MelSpectrogramFrontendConfig voice_encoder_config() {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 16000, c.n_fft = 400, c.hop_length = 160, c.win_length = 400;
  c.n_mels = 40, c.f_max = 8000.0f, c.mel_norm = 1, c.window = 1;
  c.stft_pad_mode = STFTPadMode::reflect, c.center = true;
  c.mel_accumulation = MelAccumulation::dense_float;
  c.spectrum = SpectrumKind::power;
  // Without a logarithm the output is the mel power itself, which lets a later test compare it
  // directly with hand-made sums.
  c.log_floor = 1e-5, c.log_kind = MelLogKind::none;
  // Layout 1 stores frame after frame; layout 0 stores one whole mel row after another.
  c.layout = 1;
  return c;
}

// torch/torchaudio recipes of the four callers (the S3 tokenizer's is the Whisper-style fixture).
TEST(MelSpectrogramFrontendTest, CallerConfigurationsMatchTorch) {
  struct Case {
    const char* name;
    MelSpectrogramFrontendConfig config;
    int64_t samples;
    int64_t frames;
    const char* fixture;
    bool relative;  // power values without a logarithm: compare relative to their size
  };
  // The frame counts can be worked out by hand. For the first row 4800 + 2 * 384 = 5568 samples
  // give (5568 - 1024) / 256 + 1 = 18, rounding down; for the last, centred, 2400 / 160 + 1 = 16.
  const Case cases[] = {
      {"Qwen3-TTS speaker", qwen3_speaker_config(), 4800, 18, "frontend_mel_qwen3_speaker_sr24000.f32", false},
      {"S3 tokenizer", s3_tokenizer_config(), 2400, 15, "whisper_log_mel_sr16000_n400_h160_m128.f32", false},
      {"S3Gen prompt", s3gen_prompt_config(), 4800, 10, "frontend_mel_s3gen_prompt_sr24000.f32", false},
      {"voice encoder", voice_encoder_config(), 2400, 16, "frontend_mel_voice_encoder_sr16000_m40.f32", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = MelSpectrogramFrontend(c.config).extract_mono(test::fixture_signal(c.samples), 1);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.frames, c.frames);
    EXPECT_EQ(out.mels, c.config.n_mels);
    const auto expected = test::read_f32_fixture(c.fixture);
    ASSERT_EQ(out.values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Raw power spans many magnitudes, so the allowance grows with the expected value: 500 may
      // be off by 0.05. Below 1 it stays at 1e-4, or tiny values would demand more precision than
      // float sums give.
      const float tolerance = c.relative ? 1e-4f * std::max(1.0f, std::abs(expected[i])) : 1e-4f;
      EXPECT_NEAR(out.values[i], expected[i], tolerance) << i;
    }
  }
}

TEST(MelSpectrogramFrontendTest, DocumentedFrameCounts) {
  // S3 tokenizer, one second at 16 kHz: 101 STFT frames, the last one dropped.
  const auto second16 = test::fixture_signal(16000);
  const auto s3 = MelSpectrogramFrontend(s3_tokenizer_config()).extract_mono(second16, 0);
  EXPECT_EQ(s3.frames, 100);
  EXPECT_EQ(s3.values.size(), 100u * 128u);
  // Every value is the log10 value floored 8 decades below the peak g, then (v + 4) / 4.
  auto raw_config = s3_tokenizer_config();
  // A dynamic_range of 0 turns off the whole final scaling, not just the floor: offset and scale
  // are still 4 in this configuration, yet the output is the bare log10 value.
  raw_config.dynamic_range = 0.0f;
  const auto raw = MelSpectrogramFrontend(raw_config).extract_mono(second16, 0);
  // There is one peak for the entire output, not one per mel or per frame.
  const float g = *std::max_element(raw.values.begin(), raw.values.end());
  ASSERT_EQ(raw.values.size(), s3.values.size());
  for (size_t i = 0; i < raw.values.size(); ++i) {
    // With a peak of 1 the floor is -7, so results run from (-7 + 4) / 4 = -0.75 to (1 + 4) / 4 =
    // 1.25. The range is 2 wide whatever the peak is.
    EXPECT_EQ(s3.values[i], (4.0f + std::max(raw.values[i], g - 8.0f)) / 4.0f) << i;
    EXPECT_GE(s3.values[i], (g - 8.0f + 4.0f) / 4.0f);
    EXPECT_LE(s3.values[i], (g + 4.0f) / 4.0f);
  }

  // Qwen3-TTS, one second at 24 kHz: 384 samples of pre-padding on each side, 93 frames.
  const MelSpectrogramFrontend qwen3(qwen3_speaker_config());
  // 24000 + 768 samples give (24768 - 1024) / 256 = 92.75, rounded down to 92, plus the first
  // frame.
  EXPECT_EQ(qwen3.extract_mono(test::fixture_signal(24000), 2).frames, 93);
}

TEST(MelSpectrogramFrontendTest, OneSampleIsReplicatedOnlyWhenConfigured) {
  // Qwen3-TTS: one sample becomes 769 copies of itself and gives one frame, as a 769-sample
  // constant signal without pre-padding does.
  const auto one = MelSpectrogramFrontend(qwen3_speaker_config()).extract_mono({0.25f}, 1);
  EXPECT_EQ(one.frames, 1);
  auto unpadded = qwen3_speaker_config();
  unpadded.pre_pad = FrontendPrePad::none;
  const auto constant = MelSpectrogramFrontend(unpadded).extract_mono(std::vector<float>(769, 0.25f), 1);
  EXPECT_EQ(one.values, constant.values);

  // S3Gen's plain reflect pre-padding has nothing to mirror in one sample.
  EXPECT_EQ(io_test::error_of([] { MelSpectrogramFrontend(s3gen_prompt_config()).extract_mono({0.25f}, 1); }),
            "reflect padding requires at least two samples when padding is non-zero");
  // The S3 tokenizer hands one sample to its centred reflect-padded STFT, which has nothing to
  // mirror either.
  EXPECT_EQ(io_test::error_of([] { MelSpectrogramFrontend(s3_tokenizer_config()).extract_mono({0.25f}, 1); }),
            "STFT reflect padding needs at least 2 samples");
}

TEST(MelSpectrogramFrontendTest, TrimsFromTheEndAndPadsToAMultiple) {
  auto config = s3_tokenizer_config();
  config.dynamic_range = 0.0f;
  // Trimming is off at first, so the full 15840 / 160 + 1 = 100 frames serve as the reference for
  // the shortened outputs.
  config.drop_last_frames = 0;
  const auto signal = test::fixture_signal(15840);  // 100 centred frames
  const auto full = MelSpectrogramFrontend(config).extract_mono(signal, 1);
  ASSERT_EQ(full.frames, 100);

  config.max_frames = 10;
  const auto ten = MelSpectrogramFrontend(config).extract_mono(signal, 1);
  ASSERT_EQ(ten.frames, 10);
  for (int64_t m = 0; m < 128; ++m) {
    // Frames are cut from the end, so the first ten survive. Rows are stored one after another,
    // which makes the row stride 10 in one output and 100 in the other.
    for (int64_t t = 0; t < 10; ++t) EXPECT_EQ(ten.values[m * 10 + t], full.values[m * 100 + t]);
  }

  // The limit of 10 applies first, then the count is rounded up to the next multiple of 4, giving
  // 12. The two added columns hold the pad value unchanged while scaling is off.
  config.frame_multiple = 4;
  config.pad_value = -50.0f;
  const auto twelve = MelSpectrogramFrontend(config).extract_mono(signal, 1);
  ASSERT_EQ(twelve.frames, 12);
  for (int64_t m = 0; m < 128; ++m) {
    for (int64_t t = 0; t < 10; ++t) EXPECT_EQ(twelve.values[m * 12 + t], full.values[m * 100 + t]);
    EXPECT_EQ(twelve.values[m * 12 + 10], -50.0f);
    EXPECT_EQ(twelve.values[m * 12 + 11], -50.0f);
  }

  // With post-scaling, the pad cells take part in the peak: a pad value of 20 lifts the floor to
  // 12, above every log10 value of this signal.
  config.pad_value = 20.0f;
  config.dynamic_range = 8.0f;
  const auto scaled = MelSpectrogramFrontend(config).extract_mono(signal, 1);
  ASSERT_LT(*std::max_element(full.values.begin(), full.values.end()), 12.0f);
  for (int64_t m = 0; m < 128; ++m) {
    // Padding happens before scaling. The peak is 20 and the floor 12, so real frames become (12 +
    // 4) / 4 = 4 and pad frames (20 + 4) / 4 = 6.
    for (int64_t t = 0; t < 12; ++t) EXPECT_EQ(scaled.values[m * 12 + t], t < 10 ? 4.0f : 6.0f);
  }

  // Dropping 101 of 100 frames must raise an error instead of producing a negative frame count.
  config.drop_last_frames = 101;
  EXPECT_EQ(io_test::error_of([&] { MelSpectrogramFrontend(config).extract_mono(signal, 1); }),
            "MelSpectrogramFrontend has no frames after trim");
}

// A naive dense projection over every bin, zero weights included, against the front end's sums.
TEST(MelSpectrogramFrontendTest, SumsEqualNaiveDenseSums) {
  auto config = voice_encoder_config();
  config.layout = 0;
  const auto signal = test::fixture_signal(3200);
  // These settings must stay equal to the ones in voice_encoder_config, otherwise the magnitudes
  // below are not the ones the front end projects.
  STFTConfig stft{400, 160, 400, true, STFTPadMode::reflect, STFTWindowKind::hann_periodic};
  const auto magnitude = STFT().compute_magnitude(signal, get_cached_stft_window(stft), 1, 3200, stft, 1);
  const int64_t bins = 201, frames = magnitude.shape[2];

  for (SpectrumKind kind : {SpectrumKind::power, SpectrumKind::power_accumulated}) {
    // Both modes must give the same bits: with finite input the zero weights outside a filter's
    // range add nothing to a float sum.
    for (MelAccumulation mode : {MelAccumulation::dense_float, MelAccumulation::sparse_float}) {
      config.spectrum = kind;
      config.mel_accumulation = mode;
      const MelSpectrogramFrontend frontend(config);
      const auto out = frontend.extract_mono(signal, 1);
      ASSERT_EQ(out.frames, frames);
      // The weights come from the front end under test, so this loop judges the summing and not
      // the filter design.
      const auto& fb = frontend.filterbank().data;
      for (int64_t m = 0; m < 40; ++m) {
        for (int64_t t = 0; t < frames; ++t) {
          float s = 0.0f;
          for (int64_t k = 0; k < bins; ++k) {
            const float x = magnitude.data[k * frames + t];
            // The two kinds differ in grouping: power squares the magnitude first, the other
            // multiplies by the weight in between. Float products round differently in the two
            // orders, so each needs its own expression for an exact match.
            s += kind == SpectrumKind::power ? fb[m * bins + k] * (x * x) : (x * fb[m * bins + k]) * x;
          }
          EXPECT_EQ(out.values[m * frames + t], s) << m << " " << t;
        }
      }
    }
  }

  // An infinite sample makes the frames around it non-finite; the dense sums carry that to
  // every filter instead of skipping it with the zero weights.
  auto loud = signal;
  loud[1000] = std::numeric_limits<float>::infinity();
  config.spectrum = SpectrumKind::magnitude;
  config.mel_accumulation = MelAccumulation::dense_float;
  const auto dense = MelSpectrogramFrontend(config).extract_mono(loud, 1);
  // Frame 1000 / 160 = 6 is centred on sample 960 and spans 760 to 1160, so it contains the
  // infinite sample.
  for (int64_t m = 0; m < 40; ++m) EXPECT_TRUE(std::isnan(dense.values[m * frames + 1000 / 160])) << m;
  // Frame 0 ends about 200 samples in, far before the infinite one, and has to stay unaffected.
  EXPECT_FALSE(std::isnan(dense.values[0]));
}

TEST(MelSpectrogramFrontendTest, PlanarChannelsAreIndependent) {
  auto config = s3gen_prompt_config();
  config.min_samples = 3000;
  const MelSpectrogramFrontend frontend(config);
  const auto left = test::fixture_signal(2400);
  const auto right = test::random_signal(2400, 3, -0.5f, 0.5f);
  // Planar input holds one complete channel after the other, unlike the interleaved input of
  // extract_audio.
  std::vector<float> planar = left;
  planar.insert(planar.end(), right.begin(), right.end());
  const auto both = frontend.extract_planar(planar, 2, 2);
  const auto l = frontend.extract_mono(left, 1);
  const auto r = frontend.extract_mono(right, 1);
  EXPECT_EQ(both.channels, 2);
  ASSERT_EQ(both.frames, l.frames);
  // The output keeps channels apart in the same way: the second channel's block starts where the
  // first one's ends.
  std::vector<float> joined = l.values;
  joined.insert(joined.end(), r.values.begin(), r.values.end());
  EXPECT_EQ(both.values, joined);

  // min_samples zero-extends each channel before the pre-padding.
  std::vector<float> extended = left;
  extended.resize(3000, 0.0f);
  auto plain = config;
  plain.min_samples = 0;
  EXPECT_EQ(l.values, MelSpectrogramFrontend(plain).extract_mono(extended, 1).values);
  // This gives 6 frames. The original 2400 samples would give only 5, so the count shows that the
  // extension took place.
  EXPECT_EQ(l.frames, (3000 + 1440 - 1920) / 480 + 1);

  // Frame-major output holds the same values transposed.
  auto frame_major = config;
  frame_major.layout = 1;
  const auto transposed = MelSpectrogramFrontend(frame_major).extract_mono(left, 1);
  for (int64_t m = 0; m < 80; ++m) {
    // Layout changes the order of the cells and not their arithmetic, hence the exact comparison.
    for (int64_t t = 0; t < l.frames; ++t) EXPECT_EQ(transposed.values[t * 80 + m], l.values[m * l.frames + t]);
  }

  // The thread count only spreads the FFT.
  EXPECT_EQ(frontend.extract_planar(planar, 2, 1).values, frontend.extract_planar(planar, 2, 7).values);

  // The three refused inputs are no samples at all, three samples that do not divide into two
  // channels, and a channel count of 0.
  for (const auto& [samples, channels] :
       std::vector<std::pair<std::vector<float>, int64_t>>{{{}, 1}, {{1.0f, 2.0f, 3.0f}, 2}, {{1.0f, 2.0f}, 0}}) {
    // Before C++20 a lambda cannot capture structured bindings by name, so they are captured
    // through initialisers.
    EXPECT_EQ(io_test::error_of([&, &samples = samples, channels = channels] {
                  frontend.extract_planar(samples, channels, 1);
              }),
              "MelSpectrogramFrontend invalid planar waveform");
  }
  // Too short for one uncentred frame of 1920 samples.
  auto short_config = config;
  short_config.min_samples = 0;
  // Both settings have to be switched off. The minimum length alone would extend the signal to
  // 3000 samples, and the pre-padding alone would bring it to 2440; either is enough for one
  // frame.
  short_config.pre_pad = FrontendPrePad::none;
  EXPECT_EQ(
      io_test::error_of([&] { MelSpectrogramFrontend(short_config).extract_mono(std::vector<float>(1000, 0.1f), 1); }),
      "MelSpectrogramFrontend STFT shape mismatch");
}

// The padding formula gives (256 - 512) / 2 = -128 here. A negative amount has to count as no
// padding, not as an error or a cut.
TEST(MelSpectrogramFrontendTest, HopLongerThanTheFftMeansNoPrePadding) {
  auto config = s3gen_prompt_config();
  config.n_fft = 256, config.win_length = 256, config.hop_length = 512;
  auto plain = config;
  plain.pre_pad = FrontendPrePad::none;
  const auto signal = test::fixture_signal(4096);
  const auto padded = MelSpectrogramFrontend(config).extract_mono(signal, 1);
  // (4096 - 256) / 512 is 7.5, so there are 8 frames.
  EXPECT_EQ(padded.frames, (4096 - 256) / 512 + 1);
  EXPECT_EQ(padded.values, MelSpectrogramFrontend(plain).extract_mono(signal, 1).values);
}

TEST(MelSpectrogramFrontendTest, ExtractAudioBringsInputToMonoAtTheConfiguredRate) {
  // Stereo at 24 kHz, averaged and resampled by the torchaudio-compatible sinc resampler.
  auto sinc = s3_tokenizer_config();
  sinc.resampler = FrontendResampler::torchaudio_sinc_hann;
  // The tokenizer configuration insists on mono and would refuse this stereo input before mixing
  // it.
  sinc.require_mono = false;
  const auto stereo = test::fixture_signal(7200);
  const auto out = MelSpectrogramFrontend(sinc).extract_audio(stereo, 24000, 2, 1);
  EXPECT_EQ(out.channels, 1);
  // 7200 interleaved samples are 3600 per channel, which become 2400 at 16 kHz. That makes 16
  // centred frames, less the one this configuration drops.
  EXPECT_EQ(out.frames, 15);
  const auto expected = test::read_f32_fixture("frontend_mel_s3_tokenizer_sinc_from_sr24000.f32");
  ASSERT_EQ(out.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.values[i], expected[i], 1e-4f) << i;

  // At the configured rate every mode is the plain average of the channels.
  std::vector<float> mono(3600);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f;
  // The value 9 names no mode. It is included because an unknown mode still has to mix the
  // channels.
  for (FrontendResampler mode :
       {FrontendResampler::none, FrontendResampler::linear, FrontendResampler::torchaudio_sinc_hann,
        FrontendResampler::soxr_or_linear, static_cast<FrontendResampler>(9)}) {
    auto config = voice_encoder_config();
    config.resampler = mode;
    const MelSpectrogramFrontend frontend(config);
    EXPECT_EQ(frontend.extract_audio(stereo, 16000, 2, 1).values, frontend.extract_mono(mono, 1).values)
        << static_cast<int>(mode);
  }
  // An unknown mode mixes without a rate check; the linear and libsoxr modes resample: half the
  // rate, about twice the samples, about twice the frames.
  auto other = voice_encoder_config();
  other.resampler = static_cast<FrontendResampler>(9);
  // The 3600 mixed samples are used as they are although the rate is 8000, which gives 23 frames
  // and not the 46 of a resampled signal.
  EXPECT_EQ(MelSpectrogramFrontend(other).extract_audio(stereo, 8000, 2, 1).frames, 3600 / 160 + 1);
  for (FrontendResampler mode : {FrontendResampler::linear, FrontendResampler::soxr_or_linear}) {
    auto config = voice_encoder_config();
    config.resampler = mode;
    // The margin of one frame leaves room for the resamplers to differ slightly in output length.
    EXPECT_NEAR(MelSpectrogramFrontend(config).extract_audio(stereo, 8000, 2, 1).frames, 7200 / 160 + 1, 1)
        << static_cast<int>(mode);
  }
}

TEST(MelSpectrogramFrontendTest, ExtractAudioRejectsBadInput) {
  const MelSpectrogramFrontend mono_only(s3_tokenizer_config());
  // This configuration leaves the resampler at its default, which demands the configured rate
  // exactly; the 22050 Hz row relies on that.
  auto none_config = voice_encoder_config();
  const MelSpectrogramFrontend at_rate(none_config);
  struct Case {
    // The rows point at the two front ends above, which must outlive the table.
    const MelSpectrogramFrontend* frontend;
    std::vector<float> samples;
    int rate;
    int channels;
    const char* message;
  };
  const std::vector<float> stereo(3200, 0.1f);
  const Case cases[] = {
      {&at_rate, stereo, 0, 1, "MelSpectrogramFrontend invalid audio input"},
      {&at_rate, stereo, 16000, 0, "MelSpectrogramFrontend invalid audio input"},
      {&at_rate, {}, 16000, 1, "MelSpectrogramFrontend invalid audio input"},
      {&at_rate, {0.1f, 0.2f, 0.3f}, 16000, 2, "MelSpectrogramFrontend invalid audio input"},
      // The input check comes before the mono check.
      {&mono_only, {0.1f, 0.2f, 0.3f}, 16000, 2, "MelSpectrogramFrontend invalid audio input"},
      {&mono_only, stereo, 16000, 2, "MelSpectrogramFrontend expects mono audio"},
      {&at_rate, stereo, 22050, 1, "MelSpectrogramFrontend unexpected sample rate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(io_test::error_of([&] { c.frontend->extract_audio(c.samples, c.rate, c.channels, 1); }), c.message);
  }
}

TEST(MelSpectrogramFrontendTest, ConstructorChecksTheConfiguration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    void (*change)(MelSpectrogramFrontendConfig&);
  };
  const Case invalid[] = {
      {"sample_rate", [](MelSpectrogramFrontendConfig& c) { c.sample_rate = 0; }},
      {"n_fft", [](MelSpectrogramFrontendConfig& c) { c.n_fft = 0; }},
      {"hop_length", [](MelSpectrogramFrontendConfig& c) { c.hop_length = 0; }},
      {"win_length", [](MelSpectrogramFrontendConfig& c) { c.win_length = 0; }},
      {"win_length > n_fft", [](MelSpectrogramFrontendConfig& c) { c.win_length = c.n_fft + 1; }},
      {"n_mels", [](MelSpectrogramFrontendConfig& c) { c.n_mels = 0; }},
      {"f_min", [](MelSpectrogramFrontendConfig& c) { c.f_min = -1.0f; }},
      {"f_max <= f_min", [](MelSpectrogramFrontendConfig& c) { c.f_min = 100.0f, c.f_max = 100.0f; }},
      {"f_max negative", [](MelSpectrogramFrontendConfig& c) { c.f_max = -1.0f; }},
      {"magnitude_epsilon", [](MelSpectrogramFrontendConfig& c) { c.magnitude_epsilon = -1e-9f; }},
      {"log_floor", [](MelSpectrogramFrontendConfig& c) { c.log_floor = 0.0; }},
      {"min_samples", [](MelSpectrogramFrontendConfig& c) { c.min_samples = -1; }},
      {"drop_last_frames", [](MelSpectrogramFrontendConfig& c) { c.drop_last_frames = -1; }},
      {"max_frames", [](MelSpectrogramFrontendConfig& c) { c.max_frames = -1; }},
      {"frame_multiple", [](MelSpectrogramFrontendConfig& c) { c.frame_multiple = 0; }},
      {"dynamic_range", [](MelSpectrogramFrontendConfig& c) { c.dynamic_range = -1.0f; }},
      {"scale", [](MelSpectrogramFrontendConfig& c) { c.scale = 0.0f; }},
  };
  for (const Case& c : invalid) {
    // Every row starts again from a valid configuration, so the error can only come from the field
    // it changes.
    auto config = qwen3_speaker_config();
    c.change(config);
    // The braces matter: with parentheses this statement would declare a new variable called
    // config instead of constructing a front end from it.
    EXPECT_EQ(io_test::error_of([&] { MelSpectrogramFrontend{config}; }), "MelSpectrogramFrontend invalid config")
        << c.what;
  }

  // A NaN in any float field is refused, so it can never fill the cache with copies of itself.
  for (float MelSpectrogramFrontendConfig::*field :
       {&MelSpectrogramFrontendConfig::f_min, &MelSpectrogramFrontendConfig::f_max,
        &MelSpectrogramFrontendConfig::magnitude_epsilon, &MelSpectrogramFrontendConfig::pad_value,
        &MelSpectrogramFrontendConfig::dynamic_range, &MelSpectrogramFrontendConfig::offset,
        &MelSpectrogramFrontendConfig::scale}) {
    auto config = qwen3_speaker_config();
    // NaN makes ordinary range comparisons false, so it has to be looked for explicitly. Fields
    // without a range rule, such as pad_value and offset, are covered for the same reason.
    config.*field = nan;
    EXPECT_EQ(io_test::error_of([&] { get_cached_mel_spectrogram_frontend(config); }),
              "MelSpectrogramFrontend invalid config");
  }
  // log_floor is a double and does not fit the list of float members above, so it is tested
  // separately.
  auto nan_floor = qwen3_speaker_config();
  nan_floor.log_floor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(io_test::error_of([&] { get_cached_mel_spectrogram_frontend(nan_floor); }),
            "MelSpectrogramFrontend invalid config");

  // Power accumulation works with the two float modes, as the naive sum test shows, and is refused
  // for the rest. The unknown mode 4 is refused only in this combination; with plain power it is
  // accepted.
  for (MelAccumulation mode :
       {MelAccumulation::dense_double, MelAccumulation::dense_double_to_float, static_cast<MelAccumulation>(4)}) {
    auto config = qwen3_speaker_config();
    config.spectrum = SpectrumKind::power_accumulated;
    config.mel_accumulation = mode;
    EXPECT_EQ(io_test::error_of([&] { MelSpectrogramFrontend{config}; }),
              "MelSpectrogramFrontend unsupported power accumulation");
  }
}

TEST(MelSpectrogramFrontendTest, UnprojectedModesKeepThePadValue) {
  auto config = voice_encoder_config();
  config.mel_accumulation = static_cast<MelAccumulation>(4);
  config.pad_value = -3.0f;
  // With an unknown accumulation mode no mel sums are written, so the cells show pad_value. The
  // frame count still follows from the signal: 1600 / 160 + 1 = 11.
  const auto out = MelSpectrogramFrontend(config).extract_mono(test::fixture_signal(1600), 1);
  EXPECT_EQ(out.frames, 11);
  EXPECT_THAT(out.values, testing::Each(-3.0f));
}

TEST(MelSpectrogramFrontendTest, CacheSharesOneFrontendPerConfiguration) {
  auto config = voice_encoder_config();
  config.n_mels = 33;  // a configuration no other test asks for
  const auto first = get_cached_mel_spectrogram_frontend(config);
  // The lookup passes a separate copy, so the match must rest on the field values and not on the
  // address of the configuration.
  const auto again = get_cached_mel_spectrogram_frontend(MelSpectrogramFrontendConfig(config));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->config(), config);
  EXPECT_THAT(first->filterbank().shape, ElementsAreArray({int64_t{33}, int64_t{201}}));

  auto other = config;
  other.pad_value = 1.0f;
  // Even a field that has no influence on the filterbank separates two entries, because it changes
  // the output.
  EXPECT_NE(get_cached_mel_spectrogram_frontend(other).get(), first.get());
  // -0 equals 0 by value.
  auto negative_zero = config;
  // The two zeros differ in their sign bit, so a key built from raw bytes would create a second
  // front end here.
  negative_zero.pad_value = -0.0f;
  EXPECT_EQ(get_cached_mel_spectrogram_frontend(negative_zero).get(), first.get());

  auto sparse = config;
  sparse.mel_accumulation = MelAccumulation::sparse_float;
  const auto sparse_frontend = get_cached_mel_spectrogram_frontend(sparse);
  // The sparse form keeps the complete weight table, zeros included, and adds a start and an end
  // for each of the 33 rows.
  EXPECT_EQ(sparse_frontend->sparse_filterbank().weights, sparse_frontend->filterbank().data);
  EXPECT_EQ(sparse_frontend->sparse_filterbank().starts.size(), 33u);
  // The dense front end leaves its sparse filterbank empty, so sparse_filterbank() must not be
  // relied on without checking the accumulation mode.
  EXPECT_TRUE(first->sparse_filterbank().weights.empty());
}

}  // namespace
}  // namespace engine::audio
