/*
 * Compares WhisperLogMelExtractor with a stored reference and checks its frame count, its value
 * floor and its refusals. Most tests build an extractor from a config and pass samples to compute,
 * which returns values with their mel and frame counts. Some bad configs are refused by the
 * constructor and others only by compute, and the last test keeps these two stages apart.
 */
#include "engine/audio/whisper_log_mel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

WhisperLogMelConfig whisper_config(int64_t n_mels) {
  return {16000, 400, 160, n_mels, STFTWindowKind::hann_periodic};
}

// The S3 speech tokenizer's front end: 128 mels, computed in torch 1.13 the way Whisper does.
TEST(WhisperLogMelTest, MatchesTorchReference) {
  const WhisperLogMelExtractor extractor(whisper_config(128));
  const auto out = extractor.compute(test::fixture_signal(2400), 2);
  const auto expected = test::read_f32_fixture("whisper_log_mel_sr16000_n400_h160_m128.f32");
  EXPECT_EQ(out.mels, 128);
  // 2400 samples at a hop of 160 give 15 frames.
  EXPECT_EQ(out.frames, 15);
  // Stops on a size mismatch, since the loop below indexes both vectors by the expected length.
  ASSERT_EQ(out.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.values[i], expected[i], 1e-4) << i;
  // The second argument must not affect the result: 1 and 2 have to agree exactly, although the
  // reference is only matched to 1e-4.
  EXPECT_EQ(extractor.compute(test::fixture_signal(2400), 1).values, out.values);
}

TEST(WhisperLogMelTest, FrameCountsFloorAndDynamicRange) {
  const WhisperLogMelExtractor extractor(whisper_config(80));
  EXPECT_EQ(extractor.config().n_mels, 80);

  const auto silent = extractor.compute(std::vector<float>(16000, 0.0f), 1);
  EXPECT_EQ(silent.frames, 100);  // 101 STFT frames, the last dropped
  EXPECT_EQ(silent.values.size(), 80u * 100u);
  // Silence sits on the power floor of 1e-10, whose log10 is -10, and Whisper's scaling gives (-10
  // + 4) / 4 = -1.5.
  EXPECT_THAT(silent.values, testing::Each(-1.5f));

  // A loud click in near silence spans far more than 8 decades: everything below is lifted to
  // the floor, two units under the peak.
  std::vector<float> click(16000, 1e-9f);
  click[8000] = 1.0f;
  const auto out = extractor.compute(click, 1);
  const auto [low, high] = std::minmax_element(out.values.begin(), out.values.end());
  // The 8 decades kept under the peak are divided by 4 in the same scaling, which gives 2.
  EXPECT_FLOAT_EQ(*high - *low, 2.0f);
}

TEST(WhisperLogMelTest, RejectsBadConfigurationsAndInputs) {
  test_support::expect_error([] { WhisperLogMelExtractor({16000, 400, 160, 0, STFTWindowKind::hann_periodic}); }, "MelFilterbank config values must be positive");
  test_support::expect_error([] { WhisperLogMelExtractor({0, 400, 160, 80, STFTWindowKind::hann_periodic}); }, "MelFilterbank config values must be positive");
  // A zero hop passes the constructor and is caught only when compute runs.
  const WhisperLogMelExtractor no_hop({16000, 400, 0, 80, STFTWindowKind::hann_periodic});
  test_support::expect_error([&] { no_hop.compute(std::vector<float>(1000), 1); }, "Whisper log-mel config is invalid");
  const WhisperLogMelExtractor extractor(whisper_config(80));
  test_support::expect_error([&] { extractor.compute({}, 1); }, "Whisper log-mel input is empty");
  // One sample has nothing to mirror in the centred transform.
  test_support::expect_error([&] { extractor.compute({0.5f}, 1); }, "STFT reflect padding needs at least 2 samples");
  // A window of 1 needs no padding, so a single sample gets past the mirror check. The transform
  // then gives one frame, and dropping the last leaves none.
  const WhisperLogMelExtractor unpadded({16000, 1, 1, 1, STFTWindowKind::hann_periodic});
  test_support::expect_error([&] { unpadded.compute({0.5f}, 1); }, "Whisper log-mel STFT produced too few frames");
}

}  // namespace
}  // namespace engine::audio
