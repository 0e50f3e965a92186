/*
 * Checks that each conversion to mono equals its two steps done by hand: mix the interleaved
 * channels, then resample. Comparisons are exact, so the combined calls must use the same
 * accumulation mode and resampler options as the separate ones. The file-reading variant is
 * checked in the same way on a stereo fixture, and the last test covers rates of zero and below.
 */
#include "engine/audio/mono_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/audio/linear_resampler.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {


TEST(MonoConversionTest, MixesThenResamples) {
  // 882 interleaved values are 441 stereo frames, or 10 ms at 44100 Hz.
  const std::vector<float> stereo = test::random_signal(882, 8);
  const auto mono = mixdown_interleaved_to_mono_average(stereo, 2, MonoMixAccumulation::float_sum);
  EXPECT_EQ(convert_interleaved_audio_to_mono_linear_resampled(stereo, 44100, 2, 16000),
            resample_mono_linear(mono, 44100, 16000));
  // With equal rates the mix must come back unchanged, bit for bit.
  EXPECT_EQ(convert_interleaved_audio_to_mono_linear_resampled(stereo, 44100, 2, 44100), mono);

  const auto options = torchaudio_sinc_hann_float32_options();
  // The accumulation type can change the last bits of the mix, so the expected value is built with
  // the same double sum that the call is given.
  const auto mono_double = mixdown_interleaved_to_mono_average(stereo, 2, MonoMixAccumulation::double_sum);
  EXPECT_EQ(convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(stereo, 44100, 2, 16000, options,
                                                                             MonoMixAccumulation::double_sum),
            resample_mono_torchaudio_sinc_hann(mono_double, 44100, 16000, options));
  // Equal rates skip the resampler, so its options are not checked.
  TorchaudioSincHannResampleOptions invalid = options;
  invalid.rolloff = 2.0;
  // The options above would matter only if the resampler ran; at 8000 to 8000 the result is just
  // the float mix.
  EXPECT_EQ(convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(stereo, 8000, 2, 8000, invalid,
                                                                             MonoMixAccumulation::float_sum),
            mono);
}

TEST(MonoConversionTest, ReadsAWavFile) {
  // The SoX-made stereo fixture at 22050 Hz: mixed to mono, then linearly resampled.
  const std::filesystem::path path = test::fixture_path("wav_pcm_s16_stereo.wav");
  const WavData wav = read_wav_f32(path);
  // Two channels and 22050 Hz are written out here rather than taken from the file, so a replaced
  // fixture must keep both.
  const auto mono = mixdown_interleaved_to_mono_average(wav.samples, 2, MonoMixAccumulation::float_sum);
  EXPECT_EQ(read_wav_f32_as_mono_linear_resampled(path, 16000), resample_mono_linear(mono, 22050, 16000));
  EXPECT_EQ(read_wav_f32_as_mono_linear_resampled(path, 22050), mono);
}

TEST(MonoConversionTest, RefusesNonPositiveRates) {
  // The zero here is the source rate; the calls below also try a source rate of -1 and a target
  // rate of 0.
  WavData wav{0, 1, {0.5f}};
  const auto options = torchaudio_sinc_hann_float32_options();
  // The lambdas hold references to the WAV data and the options, so both must stay in scope until
  // the loop has run.
  const std::vector<std::function<void()>> calls = {
      [&] { convert_wav_to_mono_linear_resampled(wav, 16000); },
      [&] { convert_interleaved_audio_to_mono_linear_resampled({0.5f}, 16000, 1, 0); },
      [&] { convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled({0.5f}, -1, 1, 16000, options,
                                                                              MonoMixAccumulation::float_sum); },
      [&] { convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled({0.5f}, 16000, 1, 0, options,
                                                                              MonoMixAccumulation::float_sum); },
  };
  for (const auto& call : calls) {
    // Either rate being wrong gives the same message, whichever entry point was used.
    test_support::expect_error(call, "audio sample rates must be positive");
  }
}

}  // namespace
}  // namespace engine::audio
