/*
 * Tests the torchaudio-style sinc resampler for its output, its argument checks and its kernel
 * cache. A call reduces the two rates by their common divisor, takes the matching kernel from the
 * cache or builds it, and applies it to the samples. The cache is shared by the whole process and
 * limited by a byte budget, so the tests use a fixture that empties it first, and they compare hit
 * and miss counters with a value read earlier instead of with zero.
 */
#include "engine/audio/sinc_resampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using test::fixture_signal;
using test::random_signal;
using test::read_f32_fixture;

// kernel_dtype and the accumulation precision are separate settings: the first selects a different
// kernel, while the second only changes how the same kernel is summed.
TorchaudioSincHannResampleOptions make_options(int64_t width, double rolloff, TorchaudioKernelDtype dtype,
                                               bool in_double) {
  TorchaudioSincHannResampleOptions options;
  options.lowpass_filter_width = width;
  options.rolloff = rolloff;
  options.kernel_dtype = dtype;
  options.accumulate_in_double = in_double ? 1 : 0;
  return options;
}

// Restores the default budget around each test: the cache is shared by the whole process.
class SincResamplerTest : public ::testing::Test {
 protected:
  // A budget of 0 evicts whatever an earlier test left behind, and the second call lets kernels be
  // kept again. Setting only the default budget would leave old entries in place and break the
  // tests that expect exact entry and byte counts.
  void SetUp() override { set_resample_kernel_cache_budget_bytes(0); set_resample_kernel_cache_budget_bytes(k_default_budget); }
  void TearDown() override { set_resample_kernel_cache_budget_bytes(k_default_budget); }
  static constexpr size_t k_default_budget = size_t{32} << 20;
};

TEST_F(SincResamplerTest, MatchesTorchaudioReferences) {
  struct Case {
    int in;
    int out;
    int64_t n;
    const char* mode;
    int64_t width;
    double rolloff;
  };
  // tools/fixtures/audio_wav/make_resample_fixtures.py
  const std::vector<Case> cases = {
      {48000, 16000, 4800, "float32", 6, 0.99}, {44100, 16000, 4410, "float32", 6, 0.99},
      {22050, 24000, 2205, "float32", 6, 0.99}, {16000, 24000, 3001, "float32", 6, 0.99},
      {24000, 16000, 2400, "float64", 6, 0.99}, {16000, 22050, 1600, "float64", 6, 0.99},
      {44100, 24000, 2205, "none", 6, 0.99},    {32000, 44100, 1601, "float32", 16, 0.85},
      {8000, 11025, 803, "float64", 3, 1.0},
  };
  for (const auto& c : cases) {
    const std::string mode = c.mode;
    // Anything other than the two float names selects none, so a misspelt mode in the table would
    // silently test that case.
    const auto dtype = mode == "float32"   ? TorchaudioKernelDtype::float32
                       : mode == "float64" ? TorchaudioKernelDtype::float64
                                           : TorchaudioKernelDtype::none;
    char name[128];
    // %g drops trailing zeros, so a rolloff of 1.0 gives a name ending in w3_r1.f32 while 0.99
    // stays as written. Fixture files have to follow the same spelling.
    std::snprintf(name, sizeof name, "resample_%d_%d_%s_w%lld_r%g.f32", c.in, c.out, c.mode,
                  static_cast<long long>(c.width), c.rolloff);
    SCOPED_TRACE(name);
    const std::vector<float> expected = read_f32_fixture(name);
    // Sums are accumulated in double only for the float64 cases.
    const std::vector<float> actual = resample_mono_torchaudio_sinc_hann(
        fixture_signal(c.n), c.in, c.out, make_options(c.width, c.rolloff, dtype, mode == "float64"));
    // Must be fatal, because the loop below indexes both vectors by the expected length.
    ASSERT_EQ(actual.size(), expected.size());
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(double(actual[i]) - expected[i]));
    EXPECT_LE(worst, 1e-6);
  }
}

TEST_F(SincResamplerTest, DefaultOptionsAreTorchaudioFloat32) {
  const auto options = torchaudio_sinc_hann_float32_options();
  EXPECT_EQ(options.lowpass_filter_width, 6);
  EXPECT_EQ(options.rolloff, 0.99);
  EXPECT_EQ(options.kernel_dtype, TorchaudioKernelDtype::float32);
  EXPECT_EQ(options.accumulate_in_double, 0);
}

// The length is ceil(n × out / in): 7 samples from 16000 to 24000 Hz give ceil(10.5) = 11, and a
// single sample at a third of the rate still gives 1. The 3 to 2 case shows that rates need not be
// realistic, as only their ratio counts.
TEST_F(SincResamplerTest, OutputLengthIsCeilOfScaledInput) {
  const auto options = torchaudio_sinc_hann_float32_options();
  struct Case {
    int in;
    int out;
    size_t n;
    size_t expected;
  };
  for (const auto& c : std::vector<Case>{{48000, 16000, 4800, 1600}, {48000, 16000, 1, 1}, {16000, 24000, 7, 11},
                                         {16000, 24000, 1, 2}, {44100, 16000, 3, 2}, {3, 2, 1000, 667}}) {
    EXPECT_EQ(resample_mono_torchaudio_sinc_hann(random_signal(c.n, 5), c.in, c.out, options).size(), c.expected)
        << c.in << " -> " << c.out << " of " << c.n;
  }
}

TEST_F(SincResamplerTest, RefusesInvalidArguments) {
  const std::vector<float> x = random_signal(64, 1);
  const auto good = torchaudio_sinc_hann_float32_options();
  struct Case {
    int in;
    int out;
    TorchaudioSincHannResampleOptions options;
    const char* message;
  };
  // Varies width and rolloff only, so each bad value is the single thing wrong with its case.
  const auto with = [&](int64_t width, double rolloff) {
    return make_options(width, rolloff, TorchaudioKernelDtype::float32, false);
  };
  const std::vector<Case> cases = {
      {0, 16000, good, "torchaudio Hann resampling requires positive sample rates"},
      {16000, -1, good, "torchaudio Hann resampling requires positive sample rates"},
      {16000, 8000, with(0, 0.99), "torchaudio Hann resampling requires positive lowpass filter width"},
      {16000, 8000, with(6, 0.0), "torchaudio Hann resampling requires rolloff in (0, 1]"},
      {16000, 8000, with(6, 1.5), "torchaudio Hann resampling requires rolloff in (0, 1]"},
      {16000, 8000, with(6, std::numeric_limits<double>::quiet_NaN()),
       "torchaudio Hann resampling requires rolloff in (0, 1]"},
  };
  // The NaN case needs care in the range check: NaN compares false with both bounds, so a test
  // written as "below or above the range" would let it through.
  for (const auto& c : cases) {
    test_support::expect_error([&] { resample_mono_torchaudio_sinc_hann(x, c.in, c.out, c.options); }, c.message);
  }
  // The options are not read for equal rates or empty input; rolloff 1 is inside the range.
  EXPECT_EQ(resample_mono_torchaudio_sinc_hann(x, 16000, 16000, with(0, 7.0)), x);
  // Width 0 and rolloff 7 would be refused if the options were looked at, so these two calls prove
  // the early return.
  EXPECT_TRUE(resample_mono_torchaudio_sinc_hann({}, 16000, 8000, with(0, 7.0)).empty());
  EXPECT_EQ(resample_mono_torchaudio_sinc_hann(x, 16000, 8000, with(6, 1.0)).size(), 32u);
}

TEST_F(SincResamplerTest, RefusesKernelsAboveTheSizeLimit) {
  // gcd(44101, 16000) = 1: 16000 phases of 44135 taps, about 5.6 GB of coefficients.
  const auto before = resample_kernel_cache_stats();
  // The padding is ceil(6 × 44101 / (0.99 × 16000)) = 17 on each side, so there are 44101 + 34 =
  // 44135 taps. Times 16000 phases and 8 bytes, that is the 5649280000 in the message.
  EXPECT_THAT([] { resample_mono_torchaudio_sinc_hann(random_signal(100, 2), 44101, 16000, torchaudio_sinc_hann_float32_options()); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                  "torchaudio Hann resampling kernel for 44101 Hz to 16000 Hz is too large (5649280000 bytes")));
  // A huge filter width is refused the same way, before any product can overflow.
  EXPECT_THROW(resample_mono_torchaudio_sinc_hann(random_signal(100, 2), 48000, 16000,
                                                  make_options(int64_t{1} << 62, 0.99, TorchaudioKernelDtype::float32, false)),
               std::runtime_error);
  const auto after = resample_kernel_cache_stats();
  // The refusal comes before the cache is touched, so it neither counts as a miss nor leaves an
  // entry.
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.misses, before.misses);
}

// Bytes of a kernel as the cache counts them: phases × taps × 8, from the reduced rates.
uint64_t kernel_bytes(uint64_t orig, uint64_t phases, int64_t width, double rolloff) {
  // For 48000 to 16000 Hz the reduced rates are 3 and 1: base is 0.99, pad is ceil(18 / 0.99) =
  // 19, and one phase of 3 + 38 = 41 taps takes 328 bytes. A coefficient counts as 8 bytes for
  // float32 kernels as well.
  const double base = rolloff * double(std::min(orig, phases));
  const auto pad = static_cast<uint64_t>(std::ceil(double(width * int64_t(orig)) / base));
  return phases * (orig + 2 * pad) * 8;
}

TEST_F(SincResamplerTest, CacheCountsHitsAndMissesPerKernel) {
  const auto x = random_signal(300, 3);
  const auto f32 = make_options(6, 0.99, TorchaudioKernelDtype::float32, false);
  const auto f32_in_double = make_options(6, 0.99, TorchaudioKernelDtype::float32, true);
  const auto f64 = make_options(6, 0.99, TorchaudioKernelDtype::float64, true);
  // The counters run on across tests, so only differences from this snapshot mean anything;
  // entries and bytes do start at zero.
  const auto start = resample_kernel_cache_stats();
  EXPECT_EQ(start.entries, 0u);
  EXPECT_EQ(start.bytes, 0u);

  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, f32);
  auto s = resample_kernel_cache_stats();
  EXPECT_EQ(s.misses, start.misses + 1);
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.bytes, kernel_bytes(3, 1, 6, 0.99));  // one phase of 41 taps

  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, f32);
  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, f32_in_double);  // same kernel
  s = resample_kernel_cache_stats();
  // Two hits: the repeated call, and the call that differs only in accumulation precision, which
  // is not part of the cache key.
  EXPECT_EQ(s.hits, start.hits + 2);
  EXPECT_EQ(s.bytes, kernel_bytes(3, 1, 6, 0.99));

  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, f64);  // another precision, another kernel
  s = resample_kernel_cache_stats();
  EXPECT_EQ(s.misses, start.misses + 2);
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.bytes, 2 * kernel_bytes(3, 1, 6, 0.99));
}

TEST_F(SincResamplerTest, BudgetEvictsLeastRecentlyUsedFirst) {
  const auto x = random_signal(300, 4);
  const auto options = torchaudio_sinc_hann_float32_options();
  // The three sizes are 328, 384 and 206080 bytes. The large one dominates, so whether a or b fits
  // beside it is decided by a few dozen bytes.
  const uint64_t a = kernel_bytes(3, 1, 6, 0.99);      // 48000 -> 16000
  const uint64_t b = kernel_bytes(2, 3, 6, 0.99);      // 16000 -> 24000
  const uint64_t c = kernel_bytes(147, 160, 6, 0.99);  // 22050 -> 24000
  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, options);
  resample_mono_torchaudio_sinc_hann(x, 16000, 24000, options);
  resample_mono_torchaudio_sinc_hann(x, 22050, 24000, options);
  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, options);  // most recent now: a, c, b
  EXPECT_EQ(resample_kernel_cache_stats().bytes, a + b + c);

  // The budget of b + c has room for a + c only because a is smaller than b.
  ASSERT_LT(a, b);
  set_resample_kernel_cache_budget_bytes(b + c);  // evicts b, the least recent
  auto s = resample_kernel_cache_stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.bytes, a + c);
  // Both calls below must be hits. They also fix the order of use: a is touched before c, which
  // makes a the next to be evicted.
  const uint64_t misses = s.misses;
  resample_mono_torchaudio_sinc_hann(x, 48000, 16000, options);
  resample_mono_torchaudio_sinc_hann(x, 22050, 24000, options);
  EXPECT_EQ(resample_kernel_cache_stats().misses, misses);
  // b fits beside c only: inserting it evicts a, now the least recent.
  resample_mono_torchaudio_sinc_hann(x, 16000, 24000, options);
  s = resample_kernel_cache_stats();
  EXPECT_EQ(s.misses, misses + 1);
  // b + c equals the budget exactly, so a full cache is allowed and only going over it evicts.
  EXPECT_EQ(s.bytes, b + c);

  // A kernel larger than the whole budget is used once and not kept.
  set_resample_kernel_cache_budget_bytes(b);
  // The oversized kernel must not push out b, which would empty the cache for nothing. The result
  // is still complete: ceil(300 × 160 / 147) = 327 samples.
  EXPECT_EQ(resample_mono_torchaudio_sinc_hann(x, 22050, 24000, options).size(), 327u);
  s = resample_kernel_cache_stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.bytes, b);
}

TEST_F(SincResamplerTest, ZeroBudgetKeepsTheCacheEmpty) {
  set_resample_kernel_cache_budget_bytes(0);
  const auto x = random_signal(300, 5);
  const auto options = torchaudio_sinc_hann_float32_options();
  const auto first = resample_mono_torchaudio_sinc_hann(x, 48000, 16000, options);
  // Read after the first call, so the counts below describe the second call alone. It has to miss
  // again, because nothing was kept.
  const auto start = resample_kernel_cache_stats();
  EXPECT_EQ(resample_mono_torchaudio_sinc_hann(x, 48000, 16000, options), first);
  const auto s = resample_kernel_cache_stats();
  EXPECT_EQ(s.misses, start.misses + 1);
  EXPECT_EQ(s.hits, start.hits);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
}

TEST_F(SincResamplerTest, ThreadsSharingAKernelAgree) {
  const auto x = random_signal(5000, 6);
  const auto options = make_options(6, 0.99, TorchaudioKernelDtype::float64, true);
  // The reference is computed without caching, so its kernel is not left behind and the threads
  // all start with an empty cache.
  set_resample_kernel_cache_budget_bytes(0);
  const auto expected = resample_mono_torchaudio_sinc_hann(x, 44100, 22050, options);
  set_resample_kernel_cache_budget_bytes(k_default_budget);
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // results already has its final size, so the references stay valid and each thread writes only
    // its own vector.
    threads.emplace_back([&] { result = resample_mono_torchaudio_sinc_hann(x, 44100, 22050, options); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
  // Several threads may find the kernel absent at once, yet only one copy may remain.
  EXPECT_EQ(resample_kernel_cache_stats().entries, 1u);
}

}  // namespace
}  // namespace engine::audio
