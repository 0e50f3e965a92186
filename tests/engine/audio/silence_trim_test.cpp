#include "engine/audio/silence_trim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {


LibrosaEffectsTrimOptions options(int64_t frame, int64_t hop, float top_db, float amin = 1e-10f) {
  return {frame, hop, top_db, amin};
}

TEST(SilenceTrimTest, CutsAtWholeHops) {
  // All frames of a silent input sit at the amplitude floor, which is also the reference: none is
  // below the threshold, so (as librosa does) nothing is trimmed.
  EXPECT_EQ(trim_mono_librosa_effects(std::vector<float>(4096, 0.0f), options(2048, 512, 60)).size(), 4096u);
  EXPECT_TRUE(trim_mono_librosa_effects({}, options(2048, 512, 60)).empty());

  // 3000 silent samples, a 2000-sample tone, 3000 silent samples.
  std::vector<float> x(8000, 0.0f);
  for (int i = 3000; i < 5000; ++i) x[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
  const auto y = trim_mono_librosa_effects(x, options(512, 128, 30));
  // Frame i is centred on i·128 and spans 512 samples, so frames 22 (covering 2560-3071) to 41
  // (covering 4992-5503, whose 8 tone samples are near the crest: about -16 dB below the loudest
  // frame) reach the tone: the cut runs from 22·128 to 42·128.
  ASSERT_EQ(y.size(), size_t(42 * 128 - 22 * 128));
  EXPECT_EQ(y, std::vector<float>(x.begin() + 22 * 128, x.begin() + 42 * 128));
  // A threshold of 1 dB keeps only the frames inside the tone.
  EXPECT_LT(trim_mono_librosa_effects(x, options(512, 128, 1)).size(), y.size());
  // At 0 dB no frame lies above the loudest one.
  EXPECT_TRUE(trim_mono_librosa_effects(x, options(512, 128, 0)).empty());
}

TEST(SilenceTrimTest, EndClampsToTheInput) {
  std::vector<float> x(1000, 0.25f);
  EXPECT_EQ(trim_mono_librosa_effects(x, options(256, 64, 60)), x);
}

TEST(SilenceTrimTest, RefusesInvalidOptions) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    LibrosaEffectsTrimOptions o;
    const char* message;
  };
  const std::vector<Case> cases = {
      {options(0, 512, 60), "librosa effects trim frame and hop lengths must be positive"},
      {options(2048, 0, 60), "librosa effects trim frame and hop lengths must be positive"},
      {options(2048, 512, -1), "librosa effects trim top_db must be finite and non-negative"},
      {options(2048, 512, inf), "librosa effects trim top_db must be finite and non-negative"},
      {options(2048, 512, 60, 0.0f), "librosa effects trim amin must be finite and positive"},
      {options(2048, 512, 60, std::nanf("")), "librosa effects trim amin must be finite and positive"},
  };
  for (const auto& c : cases) {
    test_support::expect_error([&] { trim_mono_librosa_effects({1.0f}, c.o); }, c.message);
  }
  EXPECT_NO_THROW(trim_mono_librosa_effects({1.0f}, options(4, 2, -0.0f)));
}

}  // namespace
}  // namespace engine::audio
