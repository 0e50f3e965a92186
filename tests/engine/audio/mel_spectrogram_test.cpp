/*
 * Checks the mel front end against a stored reference, against itself under different worker
 * counts, and for its timing output and errors. The tests share one STFT setup and feed fixture
 * signals through the transform and the filterbank. The log-mel result is pinned first, then the
 * plain mel power is tied to it by taking the log by hand.
 */
#include "engine/audio/mel_spectrogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/mel_filterbank.h"
#include "engine/debug/logging.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

// At 16000 samples per second the window spans 25 ms and the hop 10 ms. Centring pads both ends,
// so a signal gives 1 + length / 160 frames: 2400 samples give 16. The reference fixture holds
// only for these settings.
STFTConfig whisper_stft() {
  STFTConfig config;
  config.n_fft = 400;
  config.hop_length = 160;
  config.win_length = 400;
  config.center = true;
  config.pad_mode = STFTPadMode::reflect;
  config.window = STFTWindowKind::hann_periodic;
  return config;
}

// torch.stft power projected on torchaudio's Slaney filterbank, ln(mel + 2^-24).
TEST(MelSpectrogramTest, LogMelMatchesTorchReference) {
  const auto signal = test::fixture_signal(2400);
  const auto expected = test::read_f32_fixture("log_mel_sr16000_n400_h160_m80.f32");
  const auto config = whisper_stft();

  const auto log_mel = LogMelSpectrogram().compute(signal, 1, 2400, 16000, config, 80, 2);
  // Shape and size are asserted first because the loop below indexes the result by the reference's
  // length.
  ASSERT_EQ(log_mel.shape, (std::vector<int64_t>{1, 80, 16}));
  ASSERT_EQ(log_mel.data.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(log_mel.data[i], expected[i], 1e-4) << i;

  // The same through the caller's window and filterbank, and through the plain mel power.
  const auto filterbank = MelFilterbank().build({16000, 400, 80, 0.0f, 0.0f, true});
  // Exact equality is required although this call uses one worker and the first used two, so
  // neither the passed-in tables nor the split may change a bit.
  const auto custom =
      LogMelSpectrogram().compute(signal, get_cached_stft_window(config), 1, 2400, config, filterbank, 1);
  EXPECT_EQ(custom.data, log_mel.data);
  const auto power = MelSpectrogram().compute(signal, 1, 2400, 16000, config, 80, 1);
  ASSERT_EQ(power.shape, log_mel.shape);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(std::log(power.data[i] + 5.9604645e-08f), expected[i], 1e-4) << i;
  }
}

TEST(MelSpectrogramTest, WorkerCountDoesNotChangeTheLogMel) {
  const auto config = whisper_stft();
  const int64_t batch = 2, length = 8000;
  std::vector<float> signal = test::fixture_signal(batch * length);
  const auto one = LogMelSpectrogram().compute(signal, batch, length, 16000, config, 80, 1);
  // Zero and 2^40 workers must work too, the latter far beyond the two signals there are to split.
  for (size_t threads : {size_t(2), size_t(64), size_t(0), size_t(1) << 40}) {
    EXPECT_EQ(LogMelSpectrogram().compute(signal, batch, length, 16000, config, 80, threads).data, one.data);
  }
  const auto silent =
      LogMelSpectrogram().compute(std::vector<float>(length, 0.0f), 1, length, 16000, config, 80, 3);
  // Zero power leaves only the floor inside the log: ln(2^-24) = -24 * 0.693147 = -16.635532.
  EXPECT_THAT(silent.data, testing::Each(testing::FloatEq(-16.635532f)));
}

TEST(MelSpectrogramTest, TimesTheTransformWhenTimingLinesAreOn) {
  // Static storage lets the captureless lambda reach the vector; it also outlives the test, hence
  // the clear before use.
  static std::vector<std::string> lines;
  lines.clear();
  engine::debug::set_log_callback([](engine::debug::LogLevel, const char* text, void*) { lines.push_back(text); },
                                  nullptr);
  MelSpectrogram().compute(test::fixture_signal(1600), 1, 1600, 16000, whisper_stft(), 40, 1);
  // Once logging is reset the callback must receive nothing more, which the second half relies on.
  engine::debug::reset_logging();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("[TIMING"));
  EXPECT_THAT(lines[0], testing::HasSubstr("] audio.stft_ms "));

  lines.clear();
  LogMelSpectrogram().compute(test::fixture_signal(1600), 1, 1600, 16000, whisper_stft(), 40, 1);
  EXPECT_TRUE(lines.empty());
}

TEST(MelSpectrogramTest, PassesErrorsOfTheTransformAndFilterbankThrough) {
  const auto config = whisper_stft();
  const std::vector<float> signal(1000, 0.1f);
  // Declaring 999 samples for a buffer of 1000 must be refused, not read short.
  test_support::expect_error([&] { LogMelSpectrogram().compute(signal, 1, 999, 16000, config, 80, 1); }, "STFT input size mismatch");
  test_support::expect_error([&] { MelSpectrogram().compute(signal, 1, 1000, 16000, config, 0, 1); }, "MelFilterbank config values must be positive");
}

}  // namespace
}  // namespace engine::audio
