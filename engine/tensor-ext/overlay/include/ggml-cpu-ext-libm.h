#pragma once

// Rows of the C library's single-precision expf, logf, tanhf and erff, and of the activations
// the CPU back end builds from them, computed many lanes at a time where the build has AVX-512
// and one by one otherwise. Every value is the float the scalar library call (or the scalar
// formula below) gives, bit for bit, so a node may switch to these without moving any result.
// NaN inputs give NaN. y may be x itself.

#include <stdint.h>

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

GGML_BACKEND_API void ggml_cpu_vec_expf(int64_t n, float * y, const float * x);   // expf(x)
GGML_BACKEND_API void ggml_cpu_vec_logf(int64_t n, float * y, const float * x);   // logf(x)
GGML_BACKEND_API void ggml_cpu_vec_tanhf(int64_t n, float * y, const float * x);  // tanhf(x)
GGML_BACKEND_API void ggml_cpu_vec_erff(int64_t n, float * y, const float * x);   // erff(x)

// 0.5f*x*(1.0f + erff(x*0.70710678f)): the error-function GELU
GGML_BACKEND_API void ggml_cpu_vec_gelu_erf(int64_t n, float * y, const float * x);
// x*tanhf(logf(expf(x) + 1.0f)): Mish
GGML_BACKEND_API void ggml_cpu_vec_mish(int64_t n, float * y, const float * x);
// x > 20.0f ? x : logf(1.0f + expf(x)): softplus
GGML_BACKEND_API void ggml_cpu_vec_softplus(int64_t n, float * y, const float * x);

#ifdef __cplusplus
}
#endif
