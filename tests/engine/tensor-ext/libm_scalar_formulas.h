#pragma once

// The scalar calls the vector rows must match bit for bit: the C library's functions and the
// activations as the CPU back end's scalar code writes them. Shared by the rows test and the
// exhaustive comparison benchmark.

#include <cmath>

namespace libm_scalar_formulas {

inline float gelu_erf(float x) { return 0.5f * x * (1.0f + erff(x * 0.70710678118654752440084436210484f)); }
inline float mish(float x) { return x * tanhf(logf(expf(x) + 1.0f)); }
inline float softplus(float x) { return (x > 20.0f) ? x : logf(1.0f + expf(x)); }
inline float exp(float x) { return expf(x); }
inline float log(float x) { return logf(x); }
inline float tanh(float x) { return tanhf(x); }
inline float erf(float x) { return erff(x); }
inline float sin(float x) { return sinf(x); }

}  // namespace libm_scalar_formulas
