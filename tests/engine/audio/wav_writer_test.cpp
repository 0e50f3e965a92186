/*
 * Checks write_wav and write_pcm16_wav, mostly by comparing whole files with bytes assembled here
 * from le and the two header builders. Dither and limiting are checked against a separate
 * computation: a local copy of the random generator, and a direct call of the limiter. Other tests
 * read the result back through read_wav_f32, so they also rely on the reader. The fixture gives
 * each test its own directory, whose entry count reveals partial files left behind by a write.
 */
#include "engine/audio/wav_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/lookahead_limiter.h"
#include "engine/audio/wav_reader.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

namespace fs = std::filesystem;

std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh, empty directory per test.
class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("wav_writer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run may have left if it ended before TearDown. The tests that count
    // directory entries rely on starting from nothing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The canonical header, field by field.
std::string pcm_header(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t data_bytes) {
  // One frame in bytes: 2 channels of 16 bits give 4. The 36 added to the data size below is
  // "WAVE" (4), the format chunk (24) and the data chunk's own header (8).
  const uint32_t block = channels * bits / 8;
  return "RIFF" + le(data_bytes + 36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
         le(rate * block, 4) + le(block, 2) + le(bits, 2) + "data" + le(data_bytes, 4);
}

// The float layout has an 18-byte format chunk ending in a zero extension size, and a fact chunk
// that holds frames, not samples. The 50 is 4 + 26 + 12 + 8, and the whole header takes 58 bytes,
// a number the refusal test uses again. One frame of 3 channels gives 12 data bytes and a RIFF
// size of 62.
std::string float_header(uint32_t rate, uint16_t channels, uint32_t frames) {
  const uint32_t data_bytes = frames * channels * 4;
  return "RIFF" + le(data_bytes + 50, 4) + "WAVE" + "fmt " + le(18, 4) + le(3, 2) + le(channels, 2) + le(rate, 4) +
         le(rate * channels * 4, 4) + le(channels * 4, 2) + le(32, 2) + le(0, 2) + "fact" + le(4, 4) + le(frames, 4) +
         "data" + le(data_bytes, 4);
}

// A float whose product with 32767 is exactly `target` in single precision.
float scaling_to(float target) {
  // The quotient is rounded, so multiplying it back may miss the target by a little. The two loops
  // move x one representable float at a time, first up and then down, until the product fits.
  float x = target / 32767.0f;
  while (x * 32767.0f < target) x = std::nextafter(x, 1.0f);
  while (x * 32767.0f > target) x = std::nextafter(x, -1.0f);
  // Some targets might be stepped over by neighbouring floats. This makes the test fail in that
  // case, rather than let a rounding case run with a value that is no longer a tie.
  EXPECT_EQ(x * 32767.0f, target);
  return x;
}

// Sets the format and leaves every other option at its default.
WavWriteOptions format_options(WavSampleFormat format) {
  WavWriteOptions options;
  options.sample_format = format;
  return options;
}

TEST_F(WavWriterTest, SampleFormatTable) {
  struct Case {
    WavSampleFormat format;
    int bits;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{WavSampleFormat::pcm16, 16, "pcm16"},
                                         {WavSampleFormat::pcm24, 24, "pcm24"},
                                         {WavSampleFormat::float32, 32, "float32"}}) {
    EXPECT_EQ(wav_sample_format_bit_depth(c.format), c.bits);
    EXPECT_STREQ(wav_sample_format_name(c.format), c.name);
  }
  // Neither value names a format, and both functions must throw instead of returning a fallback.
  for (const auto bad : {static_cast<WavSampleFormat>(3), static_cast<WavSampleFormat>(-1)}) {
    test_support::expect_error([&] { wav_sample_format_bit_depth(bad); }, "unknown WAV sample format");
    test_support::expect_error([&] { wav_sample_format_name(bad); }, "unknown WAV sample format");
  }
}

TEST_F(WavWriterTest, WritesExpectedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    int rate;
    int channels;
    WavSampleFormat format;
    std::vector<float> samples;
    std::string expected;
  };
  // PCM scales by the largest positive code, so -1.0 becomes -32767 and not -32768. Values beyond
  // ±1 are clamped and NaN becomes 32767. Ties go to the even code: 2.5 gives 2, -3.5 gives -4,
  // and 0.5 in 24 bits is 4194303.5, which gives 4194304. Float output is neither scaled nor
  // clamped, so 1.5 and negative infinity keep their bits.
  const std::vector<Case> cases = {
      {"empty pcm16", 16000, 1, WavSampleFormat::pcm16, {}, pcm_header(16000, 1, 16, 0)},
      {"empty float32", 16000, 1, WavSampleFormat::float32, {}, float_header(16000, 1, 0)},
      {"stereo pcm16", 48000, 2, WavSampleFormat::pcm16,
       {1.0f, -1.0f, 2.0f, nan, scaling_to(2.5f), scaling_to(-3.5f), -0.0f, -2.0f},
       pcm_header(48000, 2, 16, 16) + le(32767, 2) + le(uint16_t(-32767), 2) + le(32767, 2) + le(32767, 2) + le(2, 2) +
           le(uint16_t(-4), 2) + le(0, 2) + le(uint16_t(-32767), 2)},
      {"pcm24", 44100, 1, WavSampleFormat::pcm24, {1.0f, -1.0f, 0.5f},
       pcm_header(44100, 1, 24, 9) + std::string("\xFF\xFF\x7F\x01\x00\x80\x00\x00\x40", 9)},  // 0.5·8388607 rounds to even
      {"float32 stored as given", 22050, 3, WavSampleFormat::float32, {1.5f, -inf, 0.25f},
       float_header(22050, 3, 1) + le(std::bit_cast<uint32_t>(1.5f), 4) + le(std::bit_cast<uint32_t>(-inf), 4) +
           le(std::bit_cast<uint32_t>(0.25f), 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = dir_ / "out.wav";
    // Every case writes to the same path, so replacing an existing file is exercised too.
    write_wav(path, c.rate, c.channels, c.samples, format_options(c.format));
    EXPECT_EQ(read_file(path), c.expected);
  }
  // The shorthand is 16-bit PCM without dither or limiter.
  write_pcm16_wav(dir_ / "short.wav", 48000, 2, cases[2].samples);
  EXPECT_EQ(read_file(dir_ / "short.wav"), cases[2].expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no partial files left
}

TEST_F(WavWriterTest, FloatNaNIsStoredAsIs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  write_wav(dir_ / "nan.wav", 8000, 1, {nan}, format_options(WavSampleFormat::float32));
  // NaN never compares equal to itself, so the value is tested with isnan instead of being matched
  // against an expected vector.
  EXPECT_TRUE(std::isnan(read_wav_f32(dir_ / "nan.wav").samples.at(0)));
}

// splitmix64 uniforms as the dither draws them: (z >> 40) / 2^24.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : s_(seed) {}
  float next() {
    // The state advances before it is mixed, so the first draw already depends on seed plus
    // increment.
    s_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // The shift keeps the top 24 bits, which a float holds exactly, so the result is a multiple of
    // 2^-24 in [0, 1).
    return float(double(z >> 40) / 16777216.0);
  }

 private:
  uint64_t s_;
};

TEST_F(WavWriterTest, TpdfDitherIsSeededAndReproducible) {
  // Values around ±0.01 scale to about ±328, so adding dither can't reach the clamp and the
  // expected codes need none.
  const std::vector<float> samples = test::random_signal(200, 11, -0.01f, 0.01f);
  const auto dithered = [&](WavSampleFormat format, uint64_t seed, const std::string& name) {
    WavWriteOptions options = format_options(format);
    options.dither = WavDitherMode::tpdf;
    options.dither_seed = seed;
    write_wav(dir_ / name, 16000, 1, samples, options);
    return read_file(dir_ / name);
  };
  // Expected pcm16 codes: two draws per sample in file order.
  SplitMix rng(1234);
  std::string expected = pcm_header(16000, 1, 16, 400);
  for (const float x : samples) {
    // Two separate statements fix the order of the draws. In a single expression the order of
    // evaluating the two operands would be unspecified, and with it the sign of the difference.
    const float u1 = rng.next();
    const float u2 = rng.next();
    // The difference lies between -1 and 1 code and is added before rounding. The cast goes
    // through int16_t because converting a negative floating-point value straight to an unsigned
    // type is undefined.
    expected += le(uint16_t(int16_t(std::nearbyint((u1 - u2) + x * 32767.0f))), 2);
  }
  EXPECT_EQ(dithered(WavSampleFormat::pcm16, 1234, "a.wav"), expected);
  EXPECT_EQ(dithered(WavSampleFormat::pcm16, 1234, "b.wav"), expected);
  EXPECT_NE(dithered(WavSampleFormat::pcm16, 1235, "c.wav"), expected);
  // Seed 0 must give the same file as this constant, so the two can't be used as distinct seeds.
  EXPECT_EQ(dithered(WavSampleFormat::pcm24, 0, "d.wav"), dithered(WavSampleFormat::pcm24, 0x9e3779b97f4a7c15ULL, "e.wav"));
  write_wav(dir_ / "f.wav", 16000, 1, samples, format_options(WavSampleFormat::float32));
  // Asking for dither has no effect on float output.
  EXPECT_EQ(dithered(WavSampleFormat::float32, 1234, "g.wav"), read_file(dir_ / "f.wav"));
}

TEST_F(WavWriterTest, LimiterRunsOnACopy) {
  std::vector<float> samples = test::random_signal(960, 12, -0.5f, 0.5f);
  // The rest of the signal stays within ±0.5, so this one peak gives the limiter something to do.
  // Without it the final EXPECT_NE could fail.
  samples[300] = 1.8f;
  const std::vector<float> original = samples;
  WavWriteOptions options = format_options(WavSampleFormat::float32);
  options.limiter = WavLimiterMode::lookahead;
  options.limiter_options = {0.9f, 0.002};
  write_wav(dir_ / "limited.wav", 24000, 2, samples, options);
  EXPECT_EQ(samples, original);
  std::vector<float> limited = original;
  // Takes channels before rate, the reverse of write_wav. Float output stores the limited samples
  // unrounded, so they can be compared exactly after reading back.
  apply_lookahead_limiter_in_place(limited, 2, 24000, {0.9f, 0.002});
  EXPECT_EQ(read_wav_f32(dir_ / "limited.wav").samples, limited);
  EXPECT_NE(limited, original);
}

TEST_F(WavWriterTest, RefusedWriteLeavesTheFileUntouched) {
  WavWriteOptions bad_limiter;
  bad_limiter.limiter = WavLimiterMode::lookahead;
  bad_limiter.limiter_options.ceiling = 0.0f;
  struct Case {
    int rate;
    int channels;
    size_t samples;
    WavWriteOptions options;
    std::string message;
  };
  // Block align is a 16-bit field: 32768 channels of 2 bytes make 65536 and fail, while 16383
  // channels of 4 bytes make 65532 and fit. Byte rate has 32 bits, which 2147483647 * 4 exceeds.
  // The channel rows use as many samples as channels, so they pass the divisibility check and
  // reach the header check.
  const std::vector<Case> cases = {
      {0, 1, 4, {}, "sample rate must be positive"},
      {16000, 0, 4, {}, "channel count must be positive"},
      {16000, 2, 3, {}, "audio sample count must be divisible by channel count"},
      {16000, 1, 4, format_options(static_cast<WavSampleFormat>(5)), "unknown WAV sample format"},
      {16000, 65536, 65536, {}, "WAV channel count does not fit the header (65536 channels)"},
      {16000, 32768, 32768, {}, "WAV channel count does not fit the header (32768 channels)"},  // block align 65536
      {16000, 16383, 16383, format_options(WavSampleFormat::float32), ""},  // the largest float32 block that fits
      {2147483647, 2, 4, {}, "WAV sample rate does not fit the header (2147483647 Hz with 4-byte frames)"},
      {16000, 1, 4, bad_limiter, "limiter ceiling must be positive"},
  };
  const fs::path existing = dir_ / "existing.wav";
  const fs::path absent = dir_ / "absent.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Restored for every case, because the row with an empty message succeeds and replaces the
    // contents.
    std::ofstream(existing, std::ios::binary) << "previous contents";
    const std::vector<float> samples(c.samples, 0.25f);
    if (c.message.empty()) {
      write_wav(existing, c.rate, c.channels, samples, c.options);
      EXPECT_EQ(read_file(existing).size(), 58 + c.samples * 4);
      continue;
    }
    // Each refusal is tried on a file that exists and on one that does not: the first must keep
    // its contents and the second must not appear.
    for (const fs::path& path : {existing, absent}) {
      test_support::expect_error([&] { write_wav(path, c.rate, c.channels, samples, c.options); }, c.message);
    }
    EXPECT_EQ(read_file(existing), "previous contents");
    EXPECT_FALSE(fs::exists(absent));
    // Only existing.wav may remain, so a temporary file left by a refused write would be counted
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(WavWriterTest, OpenAndRenameFailures) {
  const fs::path missing = dir_ / "no_such_dir" / "out.wav";
  test_support::expect_error([&] { write_pcm16_wav(missing, 16000, 1, {0.0f}); }, "could not open WAV output: " + missing.string());
  // A directory in the way: the file is written beside it, the rename fails and the partial file goes.
  const fs::path blocked = dir_ / "blocked.wav";
  fs::create_directories(blocked / "inside");
  test_support::expect_error([&] { write_pcm16_wav(blocked, 16000, 1, {0.0f}); }, "failed to write WAV output: " + blocked.string());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The iterator does not descend, so blocked.wav counts as the single entry although it contains
  // a directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace engine::audio
