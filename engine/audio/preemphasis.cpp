/*
 * Subtracts a scaled copy of the preceding sample from each later one inside the buffer; the
 * vector forms forward to the pointer form.
 */
#include "engine/audio/preemphasis.h"

#include <cmath>
#include <stdexcept>

namespace engine::audio {

void apply_preemphasis_in_place(float* values, size_t count, float coefficient) {
  if (values == nullptr && count != 0) throw std::runtime_error("preemphasis requires a valid sample buffer");
  // Also keeps count - 1 from wrapping round when count is 0.
  if (count < 2 || coefficient == 0.0f) return;
  // With coefficient 0.5, {1, 2, 3} becomes {1, 1.5, 2}; an ascending loop would end in 2.25.
  for (size_t j = count - 1; j >= 1; --j) values[j] = std::fma(-coefficient, values[j - 1], values[j]);
}

void apply_preemphasis_in_place(std::vector<float>& values, float coefficient) {
  apply_preemphasis_in_place(values.data(), values.size(), coefficient);
}

std::vector<float> apply_preemphasis(std::vector<float> samples, float coefficient) {
  apply_preemphasis_in_place(samples, coefficient);
  return samples;
}

}  // namespace engine::audio
