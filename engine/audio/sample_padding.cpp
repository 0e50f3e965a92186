/*
 * Fits sample buffers to a wanted length by zero fill, cutting or mirroring at the ends. The
 * padding functions return new vectors, while truncation shortens the caller's vector in place.
 * They share no state.
 */
#include "engine/audio/sample_padding.h"

#include <algorithm>
#include <stdexcept>

namespace engine::audio {

std::vector<float> copy_or_zero_pad_samples_to_count(const std::vector<float>& samples, size_t count) {
  std::vector<float> out(count, 0.0f);
  // The smaller size bounds the copy, so longer input is cut and shorter input keeps the zeros
  // already in out.
  std::copy_n(samples.begin(), std::min(samples.size(), count), out.begin());
  return out;
}

std::vector<float> zero_pad_samples_to_multiple(const std::vector<float>& samples, int64_t multiple) {
  if (multiple <= 0) throw std::runtime_error("audio sample padding multiple must be positive");
  const auto step = static_cast<uint64_t>(multiple);
  const uint64_t remainder = samples.size() % step;
  std::vector<float> out = samples;
  // With 10 samples and a multiple of 4, the remainder 2 adds 2 zeros; empty input stays empty.
  if (remainder != 0) out.resize(samples.size() + (step - remainder), 0.0f);
  return out;
}

void truncate_samples_to_count(std::vector<float>& samples, size_t count) {
  if (samples.size() > count) samples.resize(count);
}

std::vector<float> reflect_pad_samples(const std::vector<float>& samples, int64_t left, int64_t right) {
  if (samples.empty()) throw std::runtime_error("reflect padding requires non-empty samples");
  const auto n = static_cast<int64_t>(samples.size());
  // Pads beyond what memory can hold are refused before the length arithmetic could overflow.
  const int64_t limit = static_cast<int64_t>(std::vector<float>().max_size()) - n;
  if (left < 0 || right < 0 || left > limit || right > limit - left) {
    throw std::runtime_error("reflect padding size is invalid for sample count");
  }
  // One sample gives a period of 0, and the modulo below would divide by zero.
  if (n == 1 && (left > 0 || right > 0)) {
    throw std::runtime_error("reflect padding requires at least two samples when padding is non-zero");
  }
  std::vector<float> out(static_cast<size_t>(left + n + right));
  // Folding at both ends repeats with period 2(n - 1), so one modulo replaces the repeated folds.
  const int64_t period = 2 * (n - 1);
  for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) {
    int64_t k = i - left;
    if (k < 0 || k >= n) {
      // With n = 4 the period is 6: k = -2 reads index 2 and k = 5 reads 6 - 5 = 1, so the edge
      // sample is not repeated.
      k = (k < 0 ? -k : k) % period;
      if (k >= n) k = period - k;
    }
    out[static_cast<size_t>(i)] = samples[static_cast<size_t>(k)];
  }
  return out;
}

}  // namespace engine::audio
