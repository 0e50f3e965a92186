/*
 * Checks the real FFT against slow double-precision sums, then checks the fast paths against
 * simpler calls of the same transform. Strides are given in bytes, 4 per float and 8 per complex
 * value, and the shape passed is that of the real data in both directions. A real line of n values
 * has n / 2 + 1 spectrum bins. Neither direction normalises by itself, so a round trip needs a
 * scale of 1 / n. Later tests cover batches, threads, copies, sharing one plan and refused
 * arguments.
 */
#include "engine/audio/real_fft_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/engine/audio/fft_fixtures.h"
#include "tests/support/expected_error.h"

namespace engine::audio {
namespace {

using Complex = std::complex<float>;

using test::random_signal;

// Textbook DFT in double precision with an exact angle table.
std::vector<std::complex<double>> naive_forward(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> table(n);
  for (size_t i = 0; i < n; ++i) table[i] = std::polar(1.0, -2.0 * std::numbers::pi * double(i) / double(n));
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    std::complex<double> sum = 0;
    // The angle repeats every n steps, so the product is reduced first: for n = 16, j = 5 and k =
    // 7 give 35 % 16 = 3. This avoids the rounding error of large angles.
    for (size_t j = 0; j < n; ++j) sum += double(x[j]) * table[(j * k) % n];
    out[k] = sum;
  }
  return out;
}

// Unnormalised Hermitian inverse: the imaginary parts of DC and (even n) Nyquist do not count.
std::vector<double> naive_inverse(const std::vector<Complex>& spectrum, size_t n) {
  std::vector<std::complex<double>> full(n);
  full[0] = spectrum[0].real();
  // Fills the upper half with conjugates, as the spectrum of a real signal requires. For n = 1 the
  // loop does not run and DC alone remains.
  for (size_t k = 1; k <= n / 2; ++k) {
    full[k] = std::complex<double>(spectrum[k]);
    full[n - k] = std::conj(full[k]);
  }
  // For even n the loop's last step writes the same slot twice, for n = 16 slot 8, and leaves a
  // conjugate there. Only its real part may count, so it is replaced after the loop.
  if (n % 2 == 0) full[n / 2] = spectrum[n / 2].real();
  std::vector<std::complex<double>> table(n);
  for (size_t i = 0; i < n; ++i) table[i] = std::polar(1.0, 2.0 * std::numbers::pi * double(i) / double(n));
  std::vector<double> out(n);
  for (size_t j = 0; j < n; ++j) {
    double sum = 0;
    // The imaginary parts cancel between mirrored bins, so only the real part is summed.
    for (size_t k = 0; k < n; ++k) sum += (full[k] * table[(j * k) % n]).real();
    out[j] = sum;
  }
  return out;
}

// Covers the smallest lengths, an odd one, powers of two, products of 2, 3 and 5, and 4097 = 17 *
// 241, which has only larger prime factors.
std::vector<size_t> sizes() { return {1, 2, 15, 16, 400, 512, 1920, 4097}; }

TEST(RealFFTPlanTest, ForwardMatchesDoublePrecisionDFT) {
  for (size_t n : sizes()) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, 7 + uint32_t(n));
    std::vector<Complex> out(n / 2 + 1);
    RealFFTPlan plan(n);
    plan.forward({n}, {4}, {8}, 0, x.data(), out.data(), 1.0f, 1);
    const auto expected = naive_forward(x);
    double peak = 0, error = 0;
    for (size_t k = 0; k < out.size(); ++k) {
      peak = std::max(peak, std::abs(expected[k]));
      error = std::max(error, std::abs(std::complex<double>(out[k]) - expected[k]));
    }
    // The bound is relative to the largest bin, since rounding error follows the size of the whole
    // signal and a bin near zero could not meet a bound of its own.
    EXPECT_LE(error, 2e-6 * peak);
  }
}

TEST(RealFFTPlanTest, InverseMatchesDoublePrecisionHermitianSum) {
  for (size_t n : sizes()) {
    SCOPED_TRACE(n);
    const auto parts = random_signal(2 * (n / 2 + 1), 99 + uint32_t(n));
    std::vector<Complex> spectrum(n / 2 + 1);
    // DC and Nyquist get random imaginary parts too, so the test fails if the inverse lets them
    // leak into the output.
    for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = {parts[2 * k], parts[2 * k + 1]};
    std::vector<float> out(n);
    RealFFTPlan plan(n);
    // The shape carries the real length n because the bin count is ambiguous: 9 bins fit both 16
    // and 17 samples.
    plan.inverse({n}, {8}, {4}, 0, spectrum.data(), out.data(), 1.0f, 1);
    const auto expected = naive_inverse(spectrum, n);
    double peak = 0, error = 0;
    for (size_t j = 0; j < n; ++j) {
      peak = std::max(peak, std::abs(expected[j]));
      error = std::max(error, std::abs(double(out[j]) - expected[j]));
    }
    EXPECT_LE(error, 2e-6 * peak);
  }
}

TEST(RealFFTPlanTest, ForwardThenScaledInverseRestoresInput) {
  for (size_t n : sizes()) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, 3);
    std::vector<Complex> spectrum(n / 2 + 1);
    std::vector<float> back(n);
    const auto plan = get_real_fft_plan(n);
    plan->forward({n}, {4}, {8}, 0, x.data(), spectrum.data(), 1.0f, 1);
    plan->inverse({n}, {8}, {4}, 0, spectrum.data(), back.data(), 1.0f / float(n), 1);
    for (size_t j = 0; j < n; ++j) EXPECT_NEAR(back[j], x[j], 2e-6);
  }
}

// Lines along either axis of a 2-D array with padded rows, scaled, with any thread count, give the
// 1-D transform of each line, bit for bit wherever they fall in a batch. A length with a prime
// factor other than 2, 3 and 5 takes another path through the batches.
TEST(RealFFTPlanTest, StridedBatchesAlongEitherAxisMatchOneDimensionalTransforms) {
  // With 41 elements per row, a stride wrongly derived from the row length would hit the wrong
  // values.
  const size_t count = 37, pitch = 41;  // rows padded beyond their length
  // A power of two scales without rounding, which lets the scaled batch be compared exactly with
  // an unscaled line times 0.25.
  const float scale = 0.25f;
  // 30 = 2 * 3 * 5 takes the common path, and 22 = 2 * 11 the other one.
  for (size_t n : {size_t(30), size_t(22)}) {
    for (size_t threads : {size_t(1), size_t(3), size_t(0), std::numeric_limits<size_t>::max()}) {
      for (size_t axis : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " threads " << threads << " axis " << axis);
        const size_t bins = n / 2 + 1;
        std::vector<size_t> shape = axis == 1 ? std::vector<size_t>{count, n} : std::vector<size_t>{n, count};
        const size_t rows = shape[0];
        std::vector<float> in = random_signal(rows * pitch, 11);
        // Only the transformed axis shrinks to the bin count: along axis 1 there are still 37
        // rows, along axis 0 there are n / 2 + 1.
        std::vector<Complex> out(axis == 1 ? count * pitch : bins * pitch);
        const std::vector<std::ptrdiff_t> stride_in{std::ptrdiff_t(pitch * 4), 4};
        const std::vector<std::ptrdiff_t> stride_out{std::ptrdiff_t(pitch * 8), 8};
        RealFFTPlan(n).forward(shape, stride_in, stride_out, axis, in.data(), out.data(), scale, threads);

        for (size_t line = 0; line < count; ++line) {
          std::vector<float> x(n);
          // Along axis 1 a line is a row; along axis 0 it is a column, whose neighbours lie one
          // pitch apart.
          for (size_t j = 0; j < n; ++j) x[j] = axis == 1 ? in[line * pitch + j] : in[j * pitch + line];
          std::vector<Complex> expected(bins);
          RealFFTPlan(n).forward({n}, {4}, {8}, 0, x.data(), expected.data(), 1.0f, 1);
          for (size_t k = 0; k < bins; ++k) {
            const Complex got = axis == 1 ? out[line * pitch + k] : out[k * pitch + line];
            ASSERT_EQ(got, expected[k] * scale) << "line " << line << " bin " << k;
          }
        }

        // And back: the inverse over the same layout with 1/(n·scale) restores the lines.
        std::vector<float> back(rows * pitch, 0.0f);
        // The forward pass already multiplied by 0.25, so the inverse divides by that as well as
        // by n: for n = 30 the factor is 1 / 7.5.
        real_fft_inverse(shape, stride_out, stride_in, axis, out.data(), back.data(), 1.0f / (float(n) * scale),
                         threads);
        for (size_t r = 0; r < rows; ++r) {
          // Only the real columns are compared; the padding of the input holds random values that
          // are never transformed.
          for (size_t c = 0; c < shape[1]; ++c) EXPECT_NEAR(back[r * pitch + c], in[r * pitch + c], 2e-6);
        }
      }
    }
  }
}

TEST(RealFFTPlanTest, PlanFreeTransformsEqualPlannedOnes) {
  const size_t n = 400;
  const auto x = random_signal(3 * n, 5);
  std::vector<Complex> planned(3 * (n / 2 + 1)), free(3 * (n / 2 + 1));
  // Rows are packed without padding: 400 floats take 1600 bytes and 201 bins take 1608.
  const std::vector<std::ptrdiff_t> sin{std::ptrdiff_t(n * 4), 4}, sout{std::ptrdiff_t((n / 2 + 1) * 8), 8};
  RealFFTPlan(n).forward({3, n}, sin, sout, 1, x.data(), planned.data(), 1.0f, 2);
  real_fft_forward({3, n}, sin, sout, 1, x.data(), free.data(), 1.0f, 2);
  EXPECT_EQ(planned, free);
}

TEST(RealFFTPlanTest, RejectsZeroSizeAndMismatchedShapes) {
  test_support::expect_error([] { RealFFTPlan plan(0); }, "RealFFTPlan fft_size must be > 0");
  test_support::expect_error([] { get_real_fft_plan(0); }, "RealFFTPlan fft_size must be > 0");

  RealFFTPlan plan(8);
  std::vector<float> real(16);
  std::vector<Complex> spectrum(10);
  // Eight floats take 32 bytes and their five bins 40, so the layout fits the plan and only the
  // axis or length is wrong in each call.
  const std::vector<std::ptrdiff_t> s2{32, 4}, c2{40, 8};
  test_support::expect_error([&] { plan.forward({2, 8}, s2, c2, 2, real.data(), spectrum.data(), 1, 1); }, "RealFFTPlan forward axis out of range");
  // Length 9 also has 9 / 2 + 1 = 5 bins, so comparing bin counts would miss it; the real length
  // itself must be checked.
  test_support::expect_error([&] { plan.forward({2, 9}, s2, c2, 1, real.data(), spectrum.data(), 1, 1); }, "RealFFTPlan forward shape mismatch");
  test_support::expect_error([&] { plan.forward({2, 7}, s2, c2, 1, real.data(), spectrum.data(), 1, 1); }, "RealFFTPlan forward shape mismatch");
  test_support::expect_error([&] { plan.inverse({2, 8}, c2, s2, 2, spectrum.data(), real.data(), 1, 1); }, "RealFFTPlan inverse axis out of range");
  test_support::expect_error([&] { plan.inverse({2, 9}, c2, s2, 1, spectrum.data(), real.data(), 1, 1); }, "RealFFTPlan inverse shape mismatch");
}

TEST(RealFFTPlanTest, CopiesShareTheLengthAndSurviveTheOriginal) {
  std::vector<float> x = random_signal(16, 1);
  std::vector<Complex> a(9), b(9);
  // Starts with another length, so the assignment has to replace the old state, not just fill an
  // empty object.
  RealFFTPlan copy(4);
  {
    RealFFTPlan original(16);
    copy = original;
    copy = *&copy;  // self-assignment is harmless
    RealFFTPlan moved(std::move(original));
    EXPECT_EQ(moved.fft_size(), 16u);
    moved.forward({16}, {4}, {8}, 0, x.data(), a.data(), 1.0f, 1);
  }
  EXPECT_EQ(copy.fft_size(), 16u);
  // The original is gone by now, and its contents were moved elsewhere before that; the copy must
  // still give the same bits as the moved plan.
  copy.forward({16}, {4}, {8}, 0, x.data(), b.data(), 1.0f, 1);
  EXPECT_EQ(a, b);
}

// One plan used from several threads at once gives each the result it gives alone.
TEST(RealFFTPlanTest, SharedPlanServesConcurrentCallers) {
  const size_t n = 512, lines = 64;
  const auto plan = get_real_fft_plan(n);
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<Complex>> alone(4), together(4);
  for (uint32_t caller = 0; caller < 4; ++caller) {
    inputs.push_back(random_signal(n * lines, 40 + caller));
    alone[caller].resize(lines * (n / 2 + 1));
    together[caller].resize(lines * (n / 2 + 1));
    // The expected results are computed one caller after another with a single worker, before any
    // thread starts.
    plan->forward({lines, n}, {std::ptrdiff_t(n * 4), 4}, {std::ptrdiff_t((n / 2 + 1) * 8), 8}, 1,
                  inputs[caller].data(), alone[caller].data(), 1.0f, 1);
  }
  std::vector<std::thread> callers;
  for (size_t caller = 0; caller < 4; ++caller) {
    // The index is captured by value because the loop goes on changing it while threads run. Each
    // thread writes only to its own output, which was sized beforehand.
    callers.emplace_back([&, caller] {
      // Repeating 20 times makes the callers overlap, and two workers per call add parallelism
      // within each transform.
      for (int repeat = 0; repeat < 20; ++repeat) {
        plan->forward({lines, n}, {std::ptrdiff_t(n * 4), 4}, {std::ptrdiff_t((n / 2 + 1) * 8), 8}, 1,
                      inputs[caller].data(), together[caller].data(), 1.0f, 2);
      }
    });
  }
  // All callers must have finished before their outputs are read.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace engine::audio
