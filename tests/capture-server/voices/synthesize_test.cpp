/*
 * Checks speech synthesis to a WAV file, from choosing the rate and converting samples to complete
 * runs against a scripted speech engine. The small steps are tested alone with fixed numbers,
 * while the run tests share a fixture with its own directory, output path and two voices. A run
 * works through a temporary file beside the output, so the tests look at both: success replaces
 * the output, and failure leaves its old content. The last test lists voices through a child
 * process, played by small shell scripts.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture-server/src/voices/synthesize.h"
#include "tests/capture-server/support/scripted_speech.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedSpeech;

TEST(SynthesizeRate, FollowsTheMeasuredPace) {
  ScriptedSpeech speech;
  // The rate does not rise evenly with speed: 1.15 needs only 0.025 above normal, while 0.74 drops
  // it by 0.275. Speeds outside 0.5 to 2.0 take the rate of the nearer end, and NaN or infinity
  // count as normal speed.
  const std::pair<double, float> cases[] = {
      {1.0, 0.5f},  {0.5, 0.0f},  {0.3, 0.0f},     {5.0, 0.682142857f}, {2.0, 0.682142857f},
      {NAN, 0.5f},  {INFINITY, 0.5f}, {0.59, 0.1f}, {0.74, 0.225f},      {1.15, 0.525f},
  };
  for (const auto& [speed, rate] : cases) EXPECT_NEAR(Synthesize::avRate(speech, speed), rate, 1e-6) << speed;
}

// A buffer of `frames` frames of float or 16-bit samples, channel 0 every `stride`-th.
SpeechBuffer buffer_of(const float* floats, const std::int16_t* ints, std::uint32_t frames, std::size_t stride = 1) {
  SpeechBuffer buffer;
  buffer.format = floats ? SpeechSampleFormat::float32 : SpeechSampleFormat::int16;
  buffer.floatChannelData = floats;
  buffer.int16ChannelData = ints;
  buffer.frameLength = frames;
  buffer.stride = stride;
  return buffer;
}

std::vector<std::uint8_t> bytes_of(const SpeechBuffer& buffer) {
  // Turns a refused conversion into an empty vector; tests that expect a refusal call the
  // conversion directly to see the difference.
  return Synthesize::int16Mono(buffer).value_or(std::vector<std::uint8_t>{});
}

TEST(SynthesizeSamples, ChannelZeroAsSixteenBitBytes) {
  // Values are limited to the range -1 to 1 and multiplied by 32,767: 0.5 gives 16,383.5 and is
  // cut to 16,383, and -0.25 gives -8,191.75 and becomes -8,191.
  const float floats[] = {0.0f, 1.0f, 2.0f, -1.0f, -3.0f, 0.5f, NAN, -0.25f};
  auto bytes = bytes_of(buffer_of(floats, nullptr, 8));
  ASSERT_EQ(bytes.size(), 16u);
  std::vector<std::int16_t> samples(8);
  std::memcpy(samples.data(), bytes.data(), 16);
  // A NaN is silence, not a full-scale click; the rest truncate toward zero.
  EXPECT_EQ(samples, (std::vector<std::int16_t>{0, 32767, 32767, -32767, -32767, 16383, 0, -8191}));

  // Interleaved buffers give their first channel only.
  const std::int16_t interleaved[] = {1, -1, 2, -2, 300, -300};
  // A stride of 2 picks 1, 2 and 300 and skips the negative channel. The low byte comes first, so
  // 300, or 0x012C, is stored as 0x2C, 0x01.
  EXPECT_EQ(bytes_of(buffer_of(nullptr, interleaved, 3, 2)), (std::vector<std::uint8_t>{1, 0, 2, 0, 0x2C, 0x01}));
  const float interleaved_floats[] = {0.5f, 9.0f, -0.5f, 9.0f};
  EXPECT_EQ(bytes_of(buffer_of(interleaved_floats, nullptr, 2, 2)),
            (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0xC0}));  // 16383, -16383

  SpeechBuffer buffer = buffer_of(nullptr, interleaved, 3);
  // Valid sample data is present, but an unsupported format is refused rather than read as if it
  // were 16-bit.
  buffer.format = SpeechSampleFormat::other;
  EXPECT_FALSE(Synthesize::int16Mono(buffer));
  buffer.format = SpeechSampleFormat::float32;  // no float data to convert
  EXPECT_FALSE(Synthesize::int16Mono(buffer));
}

TEST(SynthesizeFile, HeaderLayout) {
  // The arguments are the data size in bytes and the sample rate. The RIFF size is 36 + 44,100 =
  // 44,136, or 0xAC68. One second of 16-bit mono at 22,050 Hz is also 44,100 bytes, so the byte
  // rate and the data size are the same here.
  auto h = Synthesize::header(44100, 22050);
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x68, 0xAC, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16,  0,   0,   0,   1,    0,    1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0,
                                     2,   0,   16,  0,   'd',  'a',  't', 'a', 0x44, 0xAC, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), std::vector<std::uint8_t>(expected, expected + 44));
  EXPECT_EQ((Synthesize::Result{22050, 22050}.durationMs()), 1000);
  EXPECT_EQ((Synthesize::Result{1, 3}.durationMs()), 333);
  EXPECT_EQ((Synthesize::Result{1, 2000}.durationMs()), 1);  // 0.5 ms rounds away from zero
  // A rate of 0 gives a length of 0 instead of a division by zero.
  EXPECT_EQ((Synthesize::Result{5, 0}.durationMs()), 0);
}

TEST(SynthesizeVoices, RecordsLeaveOutPersonalVoices) {
  ScriptedSpeech speech;
  // Quality 3 is "premium" and 2 "enhanced"; other values, even 7, fall back to "default". Rocko
  // and Bells carry no novelty trait, so they are recognised by their ids. The remaining voices
  // keep their order.
  speech.voices = {
      {"v.premium", "Premium", "en-GB", 3, 0},
      {"v.personal", "Mine", "en-US", 2, kSpeechVoiceTraitPersonal},
      {"com.apple.eloquence.en-US.Rocko", "Rocko", "en-US", 1, 0},
      {"v.novel", "Novel", "fr", 2, kSpeechVoiceTraitNovelty},
      {"com.apple.speech.synthesis.voice.Bells", "Bells", "en-US", 7, 0},
  };
  JsonArray records = Synthesize::voices(speech);
  const JsonArray expected{
      JsonObject{{"id", "v.premium"}, {"name", "Premium"}, {"language", "en-GB"}, {"quality", "premium"}, {"novelty", false}},
      JsonObject{{"id", "com.apple.eloquence.en-US.Rocko"}, {"name", "Rocko"}, {"language", "en-US"},
                 {"quality", "default"}, {"novelty", true}},
      JsonObject{{"id", "v.novel"}, {"name", "Novel"}, {"language", "fr"}, {"quality", "enhanced"}, {"novelty", true}},
      JsonObject{{"id", "com.apple.speech.synthesis.voice.Bells"}, {"name", "Bells"}, {"language", "en-US"},
                 {"quality", "default"}, {"novelty", true}},
  };
  EXPECT_EQ(records, expected);
}

class SynthesizeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qma-synth-XXXXXX";
    // Resolves links in the path, so that the only link a test meets is one it made itself.
    dir_ = fs::canonical(::mkdtemp(pattern)).string();
    output_ = dir_ + "/speech.wav";
    speech_.voices = {{"v1", "Voice", "en", 1, 0}, {"me", "Me", "en", 1, kSpeechVoiceTraitPersonal}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The engine is a member, so its script has to be set before the call, and its counters carry on
  // from one run to the next within a test.
  std::variant<Synthesize::Result, Synthesize::Failure> run(double timeout = 5.0, const std::string& voice = "v1") {
    return Synthesize::run(speech_, "hello", voice, 1.0, output_, timeout);
  }
  bool partial_left() const { return fs::exists(output_ + ".partial"); }

  std::string dir_;
  std::string output_;
  ScriptedSpeech speech_;
};

TEST_F(SynthesizeRunTest, WritesExactlyTheSpokenFrames) {
  // Mixes 16-bit and float buffers at one rate. They hold 3 + 2 frames and the last holds none, so
  // 5 frames or 10 data bytes are expected.
  speech_.script.buffers = {{24000, {1, 2, 3}}, {24000, {}, {0.5f, -0.5f}}, {24000, {}, {}, false}};
  // An existing output must be replaced completely, with nothing of the old text left.
  std::ofstream(output_) << "old";
  auto result = run();
  ASSERT_TRUE(std::holds_alternative<Synthesize::Result>(result));
  EXPECT_EQ(std::get<Synthesize::Result>(result).frames, 5);
  EXPECT_EQ(std::get<Synthesize::Result>(result).sampleRate, 24000);
  EXPECT_FLOAT_EQ(speech_.last_rate, 0.5f);
  auto wav = testing::read_wav(output_);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->rate, 24000u);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(wav->riff_size, 36u + 10u);
  ASSERT_EQ(wav->frames(), 5u);
  EXPECT_EQ(wav->sample16(3), 16383);
  EXPECT_EQ(wav->sample16(4), -16383);
  EXPECT_FALSE(partial_left());
  struct stat status {};
  ASSERT_EQ(::stat(output_.c_str(), &status), 0);
  // Compares the real file size with the header's claim, so stray bytes after the data would be
  // noticed.
  EXPECT_EQ(status.st_size, 44 + 10);
}

TEST_F(SynthesizeRunTest, FailuresLeaveTheOutputAsItWas) {
  struct Case {
    const char* name;
    testing::SpeechScript script;
    std::string voice;
    double timeout;
    Synthesize::Failure expected;
  };
  // A personal voice fails just like an unknown one, so callers cannot tell that it exists. A
  // sample rate that changes midway is a failure because one header can state only one rate.
  const Case cases[] = {
      {"unknown voice", {}, "nobody", 5.0, Synthesize::Failure::voiceNotFound},
      {"personal voice", {}, "me", 5.0, Synthesize::Failure::voiceNotFound},
      {"no audio", {}, "v1", 5.0, Synthesize::Failure::failed},
      {"rate changes", {{{22050, {1, 2}}, {16000, {3}}}, false}, "v1", 5.0, Synthesize::Failure::failed},
      {"no convertible data", {{{22050, {1, 2}, {}, true, false}}, false}, "v1", 5.0, Synthesize::Failure::failed},
      {"time-out", {{{22050, {1, 2}}}, true}, "v1", 0.2, Synthesize::Failure::failed},
  };
  for (const Case& c : cases) {
    std::ofstream(output_, std::ios::trunc) << "kept";
    // A leftover from an earlier run must neither block this one nor survive it.
    std::ofstream(output_ + ".partial") << "stale";
    speech_.script = c.script;
    auto got = run(c.timeout, c.voice);
    ASSERT_TRUE(std::holds_alternative<Synthesize::Failure>(got)) << c.name;
    EXPECT_EQ(std::get<Synthesize::Failure>(got), c.expected) << c.name;
    std::ifstream kept(output_);
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept") << c.name;
    // Only rows that get past the voice check are held to this; a run refused for its voice need
    // not touch the leftover.
    if (c.voice == "v1") {
      EXPECT_FALSE(partial_left()) << c.name;
    }
  }
  // The count runs over all rows: at least one of the failures has to have stopped the engine.
  EXPECT_GE(speech_.stops.load(), 1);
}

TEST_F(SynthesizeRunTest, TemporaryFileIsNeverFollowedThroughALink) {
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "untouched";
  // Puts a link where the temporary file belongs. The run must still succeed, yet write its audio
  // to a new file and not into the link's target.
  ASSERT_EQ(::symlink(target.c_str(), (output_ + ".partial").c_str()), 0);
  speech_.script.buffers = {{22050, {5, 6}}};
  ASSERT_TRUE(std::holds_alternative<Synthesize::Result>(run()));
  std::ifstream kept(target);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(testing::read_wav(output_)->frames(), 2u);
}

// A stand-in for the program's `voices` run: a shell script printing what a test wants.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  // The stream is a temporary that closes at the end of this statement. The script must be closed
  // before it runs, since Linux refuses to execute a file still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(SynthesizeRunTest, ListsVoicesInAChildProcess) {
  // The script exits with 3 unless its first argument is "voices", so this also checks how the
  // program is called.
  auto listed = Synthesize::voicesInNewProcess(
      script(dir_, "ok.sh", R"([ "$1" = voices ] || exit 3; printf '{"voices":[{"id":"a"}]}')"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (JsonArray{JsonObject{{"id", "a"}}}));
  // Text on the error stream must not mix with the JSON, and an empty list is a valid answer,
  // distinct from a failure.
  listed = Synthesize::voicesInNewProcess(script(dir_, "empty.sh", R"(printf '{"voices":[]}'; echo noise >&2)"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // In order: no voices member, good output with a failing exit status, an array at the top, an
  // object in place of the list, an entry that is not an object, and text that is not JSON.
  for (const char* body : {"printf '{}'", "printf '{\"voices\":[]}'; exit 1", "printf '[1]'",
                           "printf '{\"voices\":{}}'", "printf '{\"voices\":[1]}'", "printf 'not json'"})
    EXPECT_FALSE(Synthesize::voicesInNewProcess(script(dir_, "bad.sh", body))) << body;
  // A program that does not exist gives the same empty result as one that answers badly, not an
  // exception.
  EXPECT_FALSE(Synthesize::voicesInNewProcess(dir_ + "/missing"));
}

}  // namespace
}  // namespace qmaudio
