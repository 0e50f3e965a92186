#pragma once

#include <cstddef>

namespace engine::audio {

// Element-wise loops built on fused multiply-adds, run on the CPU's FMA unit when it has one and
// through the C library otherwise: a fused step is exactly rounded either way, so the results are
// the same bit for bit on every machine.

// acc[i] = fma(a[i], b[i], acc[i])
void fma_accumulate(const float* a, const float* b, float* acc, size_t n);

// out[i] = sqrt(fma(re, re, im·im)) of the interleaved complex values[i] = (re, im).
void complex_modulus(const float* values, float* out, size_t n);

}  // namespace engine::audio
