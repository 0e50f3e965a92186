#pragma once

#include <cstddef>
#include <vector>

namespace engine::audio {

// x[j] = x[j] - coefficient × x[j - 1] (one fused multiply-add) from the last index down to 1, so
// every step reads the unchanged previous sample; x[0] stays. A coefficient of 0 or fewer than two
// values change nothing. A null pointer with a non-zero count fails with
// "preemphasis requires a valid sample buffer".
void apply_preemphasis_in_place(float* values, size_t count, float coefficient);
void apply_preemphasis_in_place(std::vector<float>& values, float coefficient);
std::vector<float> apply_preemphasis(std::vector<float> samples, float coefficient);

}  // namespace engine::audio
