/*
 * Tests the espeak speech engine directly and through Synthesize. The first test checks how speech
 * rates turn into words per minute. The second speaks a short text with a listed voice into a
 * temporary WAV file and reads it back to compare it with the reported result, so it needs an
 * installed engine with at least one voice.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture-server/platform/espeak/espeak_speech.h"
#include "capture-server/src/voices/synthesize.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;

TEST(EspeakSpeech, RatesReadTheMeasuredPaceBackwards) {
  // Normal speech is the engine's 175 words per minute; the measured speed factors scale it.
  const std::pair<float, int> cases[] = {
      {0.5f, 175}, {0.0f, 88}, {0.675f, 343}, {1.0f, 368}, {0.6f, 278}, {0.25f, 135}, {-1.0f, 88},
  };
  for (const auto& [rate, words] : cases) EXPECT_EQ(platform::espeak_words_per_minute(rate), words) << rate;
  auto speech = platform::make_espeak_speech();
  // The round trip must give back the speed factor: 2.0 times 175 is 350, and 0.5 times 175 is
  // 87.5, rounded to 88.
  EXPECT_EQ(platform::espeak_words_per_minute(Synthesize::avRate(*speech, 2.0)), 350);
  EXPECT_EQ(platform::espeak_words_per_minute(Synthesize::avRate(*speech, 0.5)), 88);
}

TEST(EspeakSpeech, SpeaksAListedVoiceIntoAWavFile) {
  auto speech = platform::make_espeak_speech();
  auto voices = speech->speech_voices();
  ASSERT_FALSE(voices.empty());
  EXPECT_EQ(speech->voice_with_identifier(voices.front().identifier)->name, voices.front().name);
  EXPECT_FALSE(speech->voice_with_identifier("no/such-voice"));

  char pattern[] = "/tmp/qma-espeak-XXXXXX";
  std::string dir = fs::canonical(::mkdtemp(pattern)).string();
  std::string output = dir + "/hello.wav";
  auto result = Synthesize::run(*speech, "hello <b>world</b>", voices.front().identifier, 1.0, output, 30.0);
  ASSERT_TRUE(std::holds_alternative<Synthesize::Result>(result));
  const auto& spoken = std::get<Synthesize::Result>(result);
  auto wav = testing::read_wav(output);
  ASSERT_TRUE(wav);
  // The frame count and rate are read from the file itself, so a result that disagrees with what
  // was written fails.
  EXPECT_EQ(static_cast<std::int64_t>(wav->frames()), spoken.frames);
  EXPECT_EQ(static_cast<std::int64_t>(wav->rate), spoken.sampleRate);
  int peak = 0;
  // As an int, the lowest 16-bit sample, -32768, still has a positive magnitude.
  for (std::size_t i = 0; i < wav->frames(); ++i) peak = std::max(peak, std::abs(int(wav->sample16(i))));
  EXPECT_GT(peak, 1000);  // speech, not silence

  // A synthesiser stopped before it speaks hands over nothing.
  auto synthesizer = speech->make_synthesizer();
  // The stop comes before any utterance and must still hold for the one that follows.
  synthesizer->stop_speaking();
  int buffers = 0;
  synthesizer->write_utterance({"hello", voices.front(), 0.5f}, [&](const SpeechBuffer&) { ++buffers; });
  EXPECT_EQ(buffers, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qmaudio
