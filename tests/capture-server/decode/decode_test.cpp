/*
 * Writes small audio files into a temporary directory, runs Decode::run on them and reads the
 * resulting WAV back to check its header, length and samples. The fixture supplies one output path
 * and one FFmpeg-backed IAudioFiles for the decoder to work through. Good inputs are judged by
 * frame count, level or phase, bad ones by the failure returned and by what is left on disk. Since
 * the output path is fixed, a test that decodes several times also shows that a run copes with
 * what the previous one left there.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/src/decode/decode.h"
#include "tests/capture-server/support/encoded_tone.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so comparing
// the result with known text also catches a file that has vanished.
std::string text_of(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Interleaved stereo: a sine of `amplitude` on the left, `right` × it on the right.
std::vector<float> stereo_sine(std::size_t frames, double rate, double amplitude, double right) {
  std::vector<float> samples;
  // A frame is a left-right pair, so the vector ends up twice as long as the count: 88200 frames
  // give 176400 floats. The phase is 0 at frame 0.
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
    samples.push_back(static_cast<float>(value));
    samples.push_back(static_cast<float>(value * right));
  }
  return samples;
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-decode-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array. canonical then resolves links along the way, such as /tmp itself on macOS.
    dir_ = fs::canonical(::mkdtemp(pattern)).string();
    output_ = dir_ + "/out.wav";
    files_ = platform::make_ffmpeg_audio_files();
  }
  // Runs after a failed ASSERT too. remove_all deletes a link itself, not the file it points to.
  void TearDown() override { fs::remove_all(dir_); }

  // The default rate equals that of the 16000 Hz inputs below, so those tests can compare output
  // with input frame by frame.
  std::variant<Decode::Result, Decode::Failure> decode(const std::string& input, int rate = 16000) {
    return Decode::run(*files_, input, output_, rate);
  }

  std::string dir_;
  // Tests look for an abandoned work file at this path with .partial appended.
  std::string output_;
  std::shared_ptr<IAudioFiles> files_;
};

TEST_F(DecodeTest, StereoFileBecomesMonoAtTheAskedRate) {
  const std::string input = dir_ + "/stereo.wav";
  // Two seconds of sound with identical channels, so averaging them keeps the amplitude at 0.5.
  testing::write_wav(input, 2, 44100, stereo_sine(88200, 44100, 0.5, 1.0), false);
  // Both names are taken before the first run: the old output has to be replaced and the stale
  // work file must not get in the way. The second rate then finds the first result in place.
  std::ofstream(output_) << "previous";
  std::ofstream(output_ + ".partial") << "stale";
  for (int rate : {16000, 24000}) {
    auto result = decode(input, rate);
    ASSERT_TRUE(std::holds_alternative<Decode::Result>(result));
    const auto& decoded = std::get<Decode::Result>(result);
    EXPECT_EQ(decoded.sampleRate, rate);
    // Resampling may change the length slightly: 32000 frames give or take 320 at 16000 Hz, 48000
    // give or take 480 at 24000 Hz.
    EXPECT_NEAR(static_cast<double>(decoded.frames), 2.0 * rate, 0.01 * 2.0 * rate);
    auto wav = testing::read_wav(output_);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->bits, 16);
    EXPECT_EQ(wav->rate, static_cast<std::uint32_t>(rate));
    EXPECT_EQ(wav->frames(), static_cast<std::size_t>(decoded.frames));
    // The RIFF size leaves out the first 8 bytes of the file, so a plain 44-byte header
    // contributes 36.
    EXPECT_EQ(wav->riff_size, 36 + wav->data.size());
    int peak = 0;
    for (std::size_t i = 0; i < wav->frames(); ++i) peak = std::max(peak, std::abs(int(wav->sample16(i))));
    // Adding the channels without halving would bring the peak near 32767 instead of 16383.
    EXPECT_NEAR(peak, 0.5 * 32767, 0.03 * 32767);
    EXPECT_FALSE(fs::exists(output_ + ".partial"));
  }
}

TEST_F(DecodeTest, ChannelsAreAveraged) {
  const std::string input = dir_ + "/opposed.wav";
  // Right is the left upside down: the average is silence. Then left 0.6, right 0.2.
  std::vector<float> samples = stereo_sine(8000, 16000, 0.4, -1.0);
  // Appends 8000 frames, for 16000 in all. Their average is (0.6 + 0.2) / 2 = 0.4, or about 13107
  // as a 16-bit sample.
  for (int i = 0; i < 8000; ++i) samples.insert(samples.end(), {0.6f, 0.2f});
  testing::write_wav(input, 2, 16000, samples, true);
  ASSERT_TRUE(std::holds_alternative<Decode::Result>(decode(input)));
  auto wav = testing::read_wav(output_);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->frames(), 16000u);
  // The 100 frames next to the start, the end and the step at frame 8000 are left out of both
  // checks, so ringing at an edge does not count.
  for (std::size_t i = 100; i < 7900; ++i) ASSERT_LE(std::abs(int(wav->sample16(i))), 2) << i;
  for (std::size_t i = 8100; i < 15900; ++i) ASSERT_NEAR(wav->sample16(i), 0.4 * 32768, 40) << i;
}

TEST_F(DecodeTest, NaNSamplesAreSilence) {
  const std::string input = dir_ + "/nan.wav";
  std::vector<float> samples(16000, 0.25f);
  // Samples 6000 to 9999 are NaN, between stretches of a steady 0.25.
  for (std::size_t i = 6000; i < 10000; ++i) samples[i] = std::numeric_limits<float>::quiet_NaN();
  testing::write_wav(input, 1, 16000, samples, true);
  ASSERT_TRUE(std::holds_alternative<Decode::Result>(decode(input)));
  auto wav = testing::read_wav(output_);
  ASSERT_TRUE(wav);
  // 0.25 is 8192 in 16 bits and the limit is about 9830, so a NaN that turned into a full-scale
  // sample anywhere would fail. Sample 8000 lies 2000 samples from either edge of the gap, where
  // the result must be exactly zero.
  for (std::size_t i = 0; i < wav->frames(); ++i) ASSERT_LE(std::abs(int(wav->sample16(i))), 0.3 * 32768) << i;
  EXPECT_EQ(wav->sample16(8000), 0);
}

TEST_F(DecodeTest, FailuresLeaveNothingBehind) {
  const std::string good = dir_ + "/good.wav";
  testing::write_wav(good, 1, 16000, std::vector<float>(1600, 0.1f), false);
  const std::string link = dir_ + "/link.wav";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string empty = dir_ + "/empty.wav";
  std::ofstream(empty).close();
  const std::string text = dir_ + "/notes.txt";
  std::ofstream(text) << "These are notes, not sound.\nLine two.\n";
  const std::string silent = dir_ + "/no-frames.wav";
  testing::write_wav(silent, 1, 16000, {}, false);
  const std::string fifo = dir_ + "/pipe.wav";
  // An ordinary blocking open of a FIFO for reading waits until a writer appears. None ever does
  // here, so a decoder that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ + "/folder.wav");

  const std::pair<std::string, Decode::Failure> cases[] = {
      {link, Decode::Failure::unreadable},   // a link is refused even to a good file
      {empty, Decode::Failure::unreadable},  {dir_ + "/folder.wav", Decode::Failure::unreadable},
      {fifo, Decode::Failure::unreadable},   // refused without waiting for a writer
      {dir_ + "/missing.wav", Decode::Failure::unreadable},
      {text, Decode::Failure::unsupported},  {silent, Decode::Failure::unreadable},
  };
  for (const auto& [input, failure] : cases) {
    // Written anew for each case, so that "kept" afterwards proves this very run left an earlier
    // output alone.
    std::ofstream(output_, std::ios::trunc) << "kept";
    auto result = decode(input);
    ASSERT_TRUE(std::holds_alternative<Decode::Failure>(result)) << input;
    EXPECT_EQ(std::get<Decode::Failure>(result), failure) << input;
    EXPECT_EQ(text_of(output_), "kept") << input;
    EXPECT_FALSE(fs::exists(output_ + ".partial")) << input;
  }
}

// The delay, in samples, at which a window of the decoded tone best matches the tone recorded
// from phase 0: 0 when no sample was lost or added before the window.
int tone_delay(const testing::WavData& wav, std::size_t first, std::size_t count, double frequency) {
  const double rate = wav.rate;
  // A sine matches itself again after a full period, so only delays up to half a period either way
  // are told apart. At 16000 Hz that is 72 samples for 110 Hz but 18 for 440 Hz.
  const int half_period = static_cast<int>(rate / frequency / 2);
  int best = 0;
  // Scores can be negative, so the start value lies below any of them. On a tie the earliest delay
  // stays: a silent window scores 0 throughout and returns -half_period, which the caller's
  // tolerance rejects.
  double best_score = -1e300;
  for (int delay = -half_period; delay <= half_period; ++delay) {
    double score = 0;
    // The reference phase counts from frame 0 of the file, not of the window, so frames lost
    // earlier show up in a later window. Converting n to double before subtracting keeps a
    // negative result from wrapping.
    for (std::size_t n = first; n < first + count; ++n)
      score += wav.sample16(n) * std::sin(2 * std::numbers::pi * frequency * (static_cast<double>(n) - delay) / rate);
    if (score > best_score) {
      best_score = score;
      best = delay;
    }
  }
  return best;
}

// Level on a scale where full scale is 1; a sine of amplitude A gives A / √2. The count must not
// be 0.
double rms(const testing::WavData& wav, std::size_t first, std::size_t count) {
  double sum = 0;
  for (std::size_t n = first; n < first + count; ++n) sum += double(wav.sample16(n)) * wav.sample16(n);
  return std::sqrt(sum / static_cast<double>(count)) / 32768.0;
}

struct LossyCase {
  testing::LossyFormat format;
  int rate;
  double frequency;
};

// Crosses the formats with three rates and two tones: three formats make 18 cases.
std::vector<LossyCase> lossy_cases(std::span<const testing::LossyFormat> formats) {
  std::vector<LossyCase> cases;
  for (const auto& format : formats)
    for (int rate : {22050, 44100, 48000})
      for (double frequency : {110.0, 440.0}) cases.push_back({format, rate, frequency});
  return cases;
}

// Lossy coders start with a delay and end with padding that their container declares; the
// decoded file holds exactly the recorded tone, with its phase intact at both ends. Coders lay
// out their first and last blocks by the signal, hence two tones; the low one's long period
// shows a lost or added stretch as a phase shift.
TEST_F(DecodeTest, LossyFilesDecodeToTheirRecordedLength) {
  const testing::LossyFormat formats[] = {{"ogg", "libvorbis"}, {"ogg", "libopus"}, {"mp3", "libmp3lame"}};
  constexpr double kSeconds = 1.0;
  for (const auto& [format, rate, frequency] : lossy_cases(formats)) {
    const std::string where = std::string(format.encoder) + " at " + std::to_string(rate) + " Hz, " +
                              std::to_string(static_cast<int>(frequency)) + " Hz tone";
    const std::string input = dir_ + "/tone." + format.muxer;
    ASSERT_EQ(testing::write_encoded_tone(input, format, rate, kSeconds, frequency), "") << where;
    for (int out_rate : {16000, 24000}) {
      const std::string what = where + ", decoded at " + std::to_string(out_rate) + " Hz";
      auto result = decode(input, out_rate);
      ASSERT_TRUE(std::holds_alternative<Decode::Result>(result)) << what;
      const double expected = kSeconds * out_rate;
      // Allows 16 frames at 16000 Hz. A coder delay of 10 ms left in the output would add 160.
      EXPECT_NEAR(static_cast<double>(std::get<Decode::Result>(result).frames), expected, 0.001 * expected) << what;
      auto wav = testing::read_wav(output_);
      ASSERT_TRUE(wav);
      // 160 or 240 samples, which hold 1.1 periods of the 110 Hz tone and 4.4 of the 440 Hz one.
      const std::size_t window = static_cast<std::size_t>(out_rate / 100);  // 10 ms
      // Keeps the two windows apart and the unsigned subtraction below from wrapping.
      ASSERT_GT(wav->frames(), 2 * window);
      // Coders and resamplers may turn the phase by a fraction of a millisecond, never more.
      const int tolerance = out_rate / 4000;
      for (const std::size_t first : {std::size_t{0}, wav->frames() - window}) {
        EXPECT_LE(std::abs(tone_delay(*wav, first, window, frequency)), tolerance) << what << ", from " << first;
        // A nearly silent window could still line up with the tone by phase, so its level is
        // checked as well.
        EXPECT_GT(rms(*wav, first, window), 0.25) << what << ", from " << first;
      }
    }
  }
}

// Swaps another file in under the input's name while the reader opens it.
class SwappingFiles final : public IAudioFiles {
 public:
  SwappingFiles(std::shared_ptr<IAudioFiles> real, std::string input, std::string replacement)
      : real_(std::move(real)), input_(std::move(input)), replacement_(std::move(replacement)) {}
  std::variant<std::unique_ptr<IAudioFile>, OSStatus> open_for_reading(int fd) override {
    // Renaming does not disturb the open descriptor: fd keeps its file while the name now leads to
    // another. The replacement is used up by this, so a second call would throw.
    fs::rename(replacement_, input_);
    return real_->open_for_reading(fd);
  }
  std::unique_ptr<IAudioConverter> make_converter(AudioFormat from, double to_rate, bool downmix) override {
    return real_->make_converter(from, to_rate, downmix);
  }

 private:
  std::shared_ptr<IAudioFiles> real_;
  std::string input_, replacement_;
};

TEST_F(DecodeTest, InputSwappedWhileOpeningIsRefused) {
  const std::string input = dir_ + "/in.wav";
  const std::string other = dir_ + "/other.wav";
  // Both files are valid and alike in length and rate, so neither would be refused for its
  // content.
  testing::write_wav(input, 1, 16000, std::vector<float>(1600, 0.1f), false);
  testing::write_wav(other, 1, 16000, std::vector<float>(1600, 0.2f), false);
  SwappingFiles swapping(files_, input, other);
  auto result = Decode::run(swapping, input, output_, 16000);
  ASSERT_TRUE(std::holds_alternative<Decode::Failure>(result));
  EXPECT_EQ(std::get<Decode::Failure>(result), Decode::Failure::unreadable);
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
}  // namespace qmaudio
