/*
 * Tests the libsoxr wrapper in three settings: with the installed library, with an empty entry
 * point table, and with FakeSoxr, whose counts and errors the tests choose. One-shot calls report
 * failure as an empty optional plus a logged reason, and the fallback function then resamples
 * linearly. The streaming class has no fallback and throws instead. The entry point table is
 * replaced through a scoped override, which has to be in place before a resampler is created and
 * must outlive it.
 */
#include "engine/audio/soxr_resampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/soxr_library.h"
#include "tests/engine/audio/fft_fixtures.h"
#include "tests/engine/debug/log_capture.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {


std::vector<float> sine(double frequency, int rate, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
  return x;
}

// Largest deviation from the sine over the samples away from both ends.
double interior_error(const std::vector<float>& y, double frequency, int rate, size_t margin) {
  // The reference is generated at y's own rate from sample 0, so a delay in the output counts as
  // an error just like a wrong amplitude.
  const std::vector<float> expected = sine(frequency, rate, y.size());
  double worst = 0.0;
  // Adding margin to i avoids the unsigned wrap of y.size() - margin. Output no longer than two
  // margins gives 0, so callers check the length as well.
  for (size_t i = margin; i + margin < y.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - expected[i]));
  return worst;
}

SoxrResampleOptions voice_encoder_options() {
  SoxrResampleOptions options;
  options.output_length = SoxrOutputLength::at_most_expected;
  // The caller text opens the logged message, which is why the tests below spell it out in their
  // expected lines.
  options.caller = "Chatterbox voice encoder";
  return options;
}

// Captures log lines for as long as the object lives. The destructor body runs before the member
// is destroyed, so logging is reset while capture still exists.
class LogCaptureScope {
 public:
  LogCaptureScope() { capture.install(); }
  ~LogCaptureScope() { engine::debug::reset_logging(); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& line : capture.lines) out.push_back(line.text);
    return out;
  }
  engine::debug::testing::LogCapture capture;
};

// --- with the installed library ---------------------------------------------------------------

class SoxrLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so machines without libsoxr skip these
    // tests rather than fail them.
    if (!soxr_entry_points().available()) GTEST_SKIP() << "libsoxr is not installed";
  }
};

TEST_F(SoxrLibraryTest, OneShotResamplesASine) {
  const std::vector<float> x = sine(440.0, 48000, 4800);
  for (const auto mode : {SoxrSpecMode::library_defaults, SoxrSpecMode::float32_single_thread}) {
    SoxrResampleOptions options;
    options.spec_mode = mode;
    options.output_length = SoxrOutputLength::exactly_expected;
    const auto y = try_resample_mono_soxr(x, 48000, 16000, options);
    // Fatal, because the optional is dereferenced on the next line.
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(y->size(), 1600u);
    EXPECT_LT(interior_error(*y, 440.0, 16000, 100), 1e-3);
  }
  // Upsampling by a ratio with a small common divisor.
  SoxrResampleOptions options;
  // 2205 samples at 22050 Hz are 0.1 s, so 2400 is the expected length. This policy may return
  // fewer, hence a range instead of an exact size.
  options.output_length = SoxrOutputLength::at_most_expected;
  const auto up = try_resample_mono_soxr(sine(300.0, 22050, 2205), 22050, 24000, options);
  ASSERT_TRUE(up.has_value());
  EXPECT_LE(up->size(), 2400u);
  EXPECT_GT(up->size(), 2300u);
  EXPECT_LT(interior_error(*up, 300.0, 24000, 150), 1e-3);
}

TEST_F(SoxrLibraryTest, StreamingInPiecesMatchesTheSine) {
  StreamingSoxrResampler resampler(48000, 16000);
  const std::vector<float> x = sine(440.0, 48000, 9600);
  std::vector<float> y;
  for (size_t start = 0; start < x.size(); start += 1000) {
    const std::vector<float> piece(x.begin() + start, x.begin() + std::min(x.size(), start + 1000));
    // The last flag is true only for the tenth piece, which holds the remaining 600 samples. The
    // pieces must share one resampler, since its filter state carries over from call to call.
    const std::vector<float> out = resampler.process(piece, start + 1000 >= x.size());
    y.insert(y.end(), out.begin(), out.end());
  }
  // The stream's total length is not trimmed to an expected count, so a small difference is
  // accepted.
  EXPECT_NEAR(double(y.size()), 3200.0, 2.0);
  EXPECT_LT(interior_error(y, 440.0, 16000, 200), 1e-3);
  test_support::expect_error([&] { resampler.process({0.0f}, false); }, "streaming resampler is already finalized");
}

// --- without the library ----------------------------------------------------------------------

TEST(SoxrFallbackTest, HiddenLibraryFallsBackToLinearAndLogs) {
  // An empty table acts as a missing library, even on a machine that has one.
  const ScopedSoxrEntryPointsOverride hidden(SoxrEntryPoints{});
  LogCaptureScope log;
  const std::vector<float> x = test::random_signal(441, 3);
  EXPECT_EQ(resample_mono_soxr_or_linear(x, 44100, 16000, voice_encoder_options()), resample_mono_linear(x, 44100, 16000));
  EXPECT_FALSE(try_resample_mono_soxr(x, 44100, 16000, voice_encoder_options()).has_value());
  const std::string line =
      "[warning][audio.resample.soxr] Chatterbox voice encoder libsoxr resampling unavailable; falling back to linear "
      "resampling: library was not found\n";
  // One line from the fallback call above and one from the direct attempt; each failed attempt
  // logs for itself.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(log.capture.lines.at(0).level, engine::debug::LogLevel::warning);

  // Neither equal rates nor empty input need the library.
  EXPECT_EQ(try_resample_mono_soxr(x, 16000, 16000, voice_encoder_options()), x);
  EXPECT_EQ(try_resample_mono_soxr({}, 44100, 16000, voice_encoder_options()), std::vector<float>{});
  EXPECT_EQ(log.texts().size(), 2u);

  test_support::expect_error([] { StreamingSoxrResampler(44100, 16000); }, "streaming resampling requires libsoxr");
  // With equal rates the class needs no library and passes samples through, but it still remembers
  // that the last piece has been given.
  StreamingSoxrResampler same_rate(16000, 16000);
  EXPECT_EQ(same_rate.process(x, false), x);
  EXPECT_EQ(same_rate.process(x, true), x);
  test_support::expect_error([&] { same_rate.process(x, false); }, "streaming resampler is already finalized");
}

TEST(SoxrFallbackTest, RefusesNonPositiveRates) {
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{0, 16000}, {16000, -5}}) {
    // No override is used here, so the rates have to be refused before the library's presence
    // matters. The init captures copy the structured bindings, which C++17 does not let a lambda
    // capture directly.
    test_support::expect_error(([in = in, out = out] { try_resample_mono_soxr({1.0f}, in, out, {}); }), "soxr resampling requires positive sample rates");
    test_support::expect_error(([in = in, out = out] { StreamingSoxrResampler(in, out); }), "streaming resampling requires positive sample rates");
  }
}

// --- a stand-in library that misbehaves on request ----------------------------------------------

struct FakeSoxr {
  // All state is static because the entry points are plain function pointers, with nowhere to
  // carry an object. Values therefore survive from test to test until reset() clears them.
  static inline const char* error = nullptr;
  static inline size_t consume = 0;  // samples reported consumed per call (capped by the input)
  static inline size_t produce = 0;  // samples reported produced per call (capped by the room)
  static inline size_t flush_left = 0;  // samples still produced once the input has ended
  static inline unsigned long recipe = 0;
  static inline bool got_io = false;
  static inline bool got_runtime = false;
  static inline soxr_t handle = nullptr;
  static inline const char* create_error = nullptr;
  static inline const char* flush_error = nullptr;
  static inline int deletes = 0;
  static inline char resampler_object = 0;

  static void reset() {
    error = create_error = flush_error = nullptr;
    consume = produce = flush_left = 0;
    recipe = 0;
    got_io = got_runtime = false;
    handle = reinterpret_cast<soxr_t>(&resampler_object);
    deletes = 0;
  }

  static soxr_quality_spec_t quality_spec(unsigned long r, unsigned long) {
    recipe = r;
    return soxr_quality_spec_t{};
  }
  static soxr_io_spec_t io_spec(soxr_datatype_t, soxr_datatype_t) { return soxr_io_spec_t{}; }
  static soxr_runtime_spec_t runtime_spec(unsigned) { return soxr_runtime_spec_t{}; }

  // Reports the configured counts, capped by what the caller passed, and returns the error even
  // when samples were produced. It fills with 1.0 and process() with 2.0, so results show which
  // path made them.
  static soxr_error_t oneshot(double, double, unsigned, soxr_in_t, size_t ilen, size_t* idone, soxr_out_t out,
                              size_t olen, size_t* odone, const soxr_io_spec_t* io, const soxr_quality_spec_t*,
                              const soxr_runtime_spec_t* runtime) {
    got_io = io != nullptr;
    got_runtime = runtime != nullptr;
    *idone = std::min(consume, ilen);
    *odone = std::min(produce, olen);
    for (size_t i = 0; i < *odone; ++i) static_cast<float*>(out)[i] = 1.0f;
    return error;
  }

  static soxr_t create(double, double, unsigned, soxr_error_t* e, const soxr_io_spec_t*, const soxr_quality_spec_t*,
                       const soxr_runtime_spec_t*) {
    *e = create_error;
    // The handle is returned even when an error is set, which lets a test check that it is not
    // leaked.
    return handle;
  }
  static soxr_error_t process(soxr_t, soxr_in_t in, size_t ilen, size_t* idone, soxr_out_t out, size_t olen,
                              size_t* odone) {
    // Null input means the stream has ended. Each such call hands out part of flush_left until
    // nothing is left, which is what stops the draining. Only the count is set here; no samples
    // are written.
    if (in == nullptr) {
      *odone = std::min(flush_left, olen);
      flush_left -= *odone;
      return flush_error;
    }
    *idone = std::min(consume, ilen);
    *odone = std::min(produce, olen);
    for (size_t i = 0; i < *odone; ++i) static_cast<float*>(out)[i] = 2.0f;
    return error;
  }
  static void destroy(soxr_t) { ++deletes; }

  static SoxrEntryPoints table() {
    return {&oneshot, &io_spec, &quality_spec, &runtime_spec, &create, &process, &destroy};
  }
};

class SoxrStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeSoxr::reset(); }
  // Cuts the reason out of the last log line: the text after the final ": ", without the newline.
  // The 3 taken from the length covers those two characters and the newline. A reason that itself
  // contained ": " would be cut short.
  std::string last_reason() {
    const auto texts = log_.texts();
    if (texts.empty()) return "";
    const std::string& line = texts.back();
    return line.substr(line.rfind(": ") + 2, line.size() - line.rfind(": ") - 3);
  }
  LogCaptureScope log_;
};

TEST_F(SoxrStandInTest, OneShotFallBackReasons) {
  const ScopedSoxrEntryPointsOverride stand_in(FakeSoxr::table());
  const std::vector<float> x(100, 0.5f);
  SoxrResampleOptions options;
  options.caller = "S3 tokenizer log-mel";
  options.require_output = true;
  options.require_full_input = true;

  FakeSoxr::consume = 100;
  // Input and output counts are both fine here, so only the returned error can cause the failure.
  FakeSoxr::produce = 30;
  FakeSoxr::error = "invalid rate";
  EXPECT_FALSE(try_resample_mono_soxr(x, 48000, 16000, options).has_value());
  EXPECT_EQ(log_.texts().back(),
            "[warning][audio.resample.soxr] S3 tokenizer log-mel libsoxr resampling unavailable; falling back to linear "
            "resampling: invalid rate\n");
  FakeSoxr::error = nullptr;

  // One sample of 100 is left unread. The same result is refused or accepted depending on
  // require_full_input.
  FakeSoxr::consume = 99;
  EXPECT_FALSE(try_resample_mono_soxr(x, 48000, 16000, options).has_value());
  EXPECT_EQ(last_reason(), "input was not fully consumed");
  options.require_full_input = false;
  EXPECT_TRUE(try_resample_mono_soxr(x, 48000, 16000, options).has_value());

  FakeSoxr::produce = 0;
  EXPECT_FALSE(try_resample_mono_soxr(x, 48000, 16000, options).has_value());
  EXPECT_EQ(last_reason(), "no output samples were produced");
  options.require_output = false;
  // An empty vector is a success, unlike the empty optional two checks earlier.
  EXPECT_EQ(try_resample_mono_soxr(x, 48000, 16000, options), std::vector<float>{});
  EXPECT_EQ(FakeSoxr::recipe, 4u);
}

TEST_F(SoxrStandInTest, OutputLengthPolicies) {
  const ScopedSoxrEntryPointsOverride stand_in(FakeSoxr::table());
  const std::vector<float> x(100, 0.5f);  // expected: ceil(16000 · 100 / 48000) = 34
  FakeSoxr::consume = 100;
  SoxrResampleOptions options;
  options.extra_output_capacity = 10;
  struct Case {
    SoxrOutputLength policy;
    size_t produced;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {SoxrOutputLength::as_produced, 40, std::vector<float>(40, 1.0f)},
      {SoxrOutputLength::as_produced, 60, std::vector<float>(44, 1.0f)},  // capacity is expected + extra
      {SoxrOutputLength::at_most_expected, 40, std::vector<float>(34, 1.0f)},
      {SoxrOutputLength::at_most_expected, 20, std::vector<float>(20, 1.0f)},
      {SoxrOutputLength::exactly_expected, 40, std::vector<float>(34, 1.0f)},
  };
  for (const auto& c : cases) {
    options.output_length = c.policy;
    FakeSoxr::produce = c.produced;
    EXPECT_EQ(try_resample_mono_soxr(x, 48000, 16000, options), c.expected) << int(c.policy) << " " << c.produced;
  }
  options.output_length = SoxrOutputLength::exactly_expected;
  FakeSoxr::produce = 3;
  // Only 3 of 34 samples are produced, so the policy fills the other 31 with zeros; it works in
  // both directions.
  std::vector<float> padded(34, 0.0f);
  std::fill_n(padded.begin(), 3, 1.0f);
  EXPECT_EQ(try_resample_mono_soxr(x, 48000, 16000, options), padded);
}

TEST_F(SoxrStandInTest, SpecModesNeedTheirSymbols) {
  FakeSoxr::consume = 10;
  FakeSoxr::produce = 5;
  SoxrResampleOptions options;
  {
    const ScopedSoxrEntryPointsOverride stand_in(FakeSoxr::table());
    ASSERT_TRUE(try_resample_mono_soxr(std::vector<float>(10, 0.1f), 2, 1, options).has_value());
    // In the default mode the library receives null for both specifications.
    EXPECT_FALSE(FakeSoxr::got_io);
    EXPECT_FALSE(FakeSoxr::got_runtime);
    options.spec_mode = SoxrSpecMode::float32_single_thread;
    ASSERT_TRUE(try_resample_mono_soxr(std::vector<float>(10, 0.1f), 2, 1, options).has_value());
    EXPECT_TRUE(FakeSoxr::got_io);
    EXPECT_TRUE(FakeSoxr::got_runtime);
  }
  SoxrEntryPoints partial = FakeSoxr::table();
  // Without this one function the float32 mode cannot build its arguments and is refused, while
  // the default mode never calls it and goes on working.
  partial.runtime_spec = nullptr;
  const ScopedSoxrEntryPointsOverride stand_in(partial);
  EXPECT_FALSE(try_resample_mono_soxr(std::vector<float>(10, 0.1f), 2, 1, options).has_value());
  EXPECT_EQ(last_reason(), "required symbols were not resolved");
  options.spec_mode = SoxrSpecMode::library_defaults;
  EXPECT_TRUE(try_resample_mono_soxr(std::vector<float>(10, 0.1f), 2, 1, options).has_value());
  // Streaming always needs the specification functions.
  test_support::expect_error([] { StreamingSoxrResampler(2, 1); }, "streaming resampling requires libsoxr");
}

TEST_F(SoxrStandInTest, StreamingFailures) {
  using Remove = void (*)(SoxrEntryPoints&);
  // Each lambda has its own type, so they are converted to one function pointer type to share a
  // list.
  for (const Remove remove : {Remove([](SoxrEntryPoints& t) { t.create = nullptr; }),
                              Remove([](SoxrEntryPoints& t) { t.process = nullptr; }),
                              Remove([](SoxrEntryPoints& t) { t.destroy = nullptr; })}) {
    SoxrEntryPoints table = FakeSoxr::table();
    remove(table);
    const ScopedSoxrEntryPointsOverride stand_in(table);
    test_support::expect_error([] { StreamingSoxrResampler(2, 1); }, "libsoxr is missing streaming entry points");
  }

  const ScopedSoxrEntryPointsOverride stand_in(FakeSoxr::table());
  FakeSoxr::create_error = "bad quality";
  test_support::expect_error([] { StreamingSoxrResampler(2, 1); }, "soxr_create: bad quality");
  EXPECT_EQ(FakeSoxr::deletes, 1);  // the handle returned with the error is released
  FakeSoxr::create_error = nullptr;
  // No error text but no handle either: a null handle alone has to count as a failure.
  FakeSoxr::handle = nullptr;
  test_support::expect_error([] { StreamingSoxrResampler(2, 1); }, "soxr_create: no resampler");
  // Restores a usable handle, without which the constructor in the loop below would throw.
  FakeSoxr::reset();

  struct Case {
    const char* label;
    size_t consume;
    size_t produce;
    const char* error;
    const char* flush_error;
    bool last;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"processing error", 5, 1, "overflow", nullptr, false, "soxr_process: overflow"},
      {"no progress", 0, 0, nullptr, nullptr, false, "soxr_process made no progress"},
      {"draining error", 5, 1, nullptr, "drain failed", true, "soxr flush: drain failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSoxr::consume = c.consume;
    FakeSoxr::produce = c.produce;
    FakeSoxr::error = c.error;
    FakeSoxr::flush_error = c.flush_error;
    // Built anew for each case, so a failure in one cannot affect the next.
    StreamingSoxrResampler resampler(2, 1);
    test_support::expect_error([&] { resampler.process(std::vector<float>(10, 0.1f), c.last); }, c.message);
  }
}

TEST_F(SoxrStandInTest, StreamingFeedsAllInputAndDrains) {
  const ScopedSoxrEntryPointsOverride stand_in(FakeSoxr::table());
  FakeSoxr::consume = 3;   // ten samples take four calls
  FakeSoxr::produce = 2;
  FakeSoxr::flush_left = 5000;  // more than one block comes out at the end
  {
    StreamingSoxrResampler resampler(3, 2);
    // The calls take 3, 3, 3 and 1 samples and give 2 each, hence 8.
    EXPECT_EQ(resampler.process(std::vector<float>(10, 0.1f), false), std::vector<float>(8, 2.0f));
    EXPECT_EQ(resampler.process({}, false), std::vector<float>{});
    const std::vector<float> tail = resampler.process(std::vector<float>(3, 0.1f), true);
    EXPECT_EQ(tail.size(), 2u + 5000u);
    test_support::expect_error([&] { resampler.process({}, true); }, "streaming resampler is already finalized");
  }
  EXPECT_EQ(FakeSoxr::deletes, 1);
}

}  // namespace
}  // namespace engine::audio
