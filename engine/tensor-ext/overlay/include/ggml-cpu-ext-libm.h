#pragma once

// Rows of the C library's single-precision expf, logf, tanhf and erff, and of the activations
// the CPU back end builds from them, computed many lanes at a time where the build has AVX-512
// (sixteen floats) or AVX2 with FMA (eight), and one by one otherwise. Every value is the float
// the scalar library call (or the scalar formula below) gives, bit for bit, so a node may switch
// to these without moving any result. NaN inputs give NaN. y may be x itself.
//
// The lanes reproduce glibc 2.36's algorithms, and the inputs they leave out go to the running
// library. They are used only where the build's headers are glibc 2.36's, the running library
// names itself 2.36 and gives the sentinel results below (inputs at which glibc 2.36 differs from
// the correctly rounded float, or from its own steps rounded otherwise), and the lanes give them
// too. Otherwise every row calls the library per element; the choice is made once per process.

#include <stdbool.h>
#include <stddef.h>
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

enum ggml_cpu_libm_function {
    GGML_CPU_LIBM_EXPF,
    GGML_CPU_LIBM_LOGF,
    GGML_CPU_LIBM_TANHF,
    GGML_CPU_LIBM_ERFF,
};

// function(x) == y in glibc 2.36, as bit patterns
struct ggml_cpu_libm_sentinel {
    enum ggml_cpu_libm_function function;
    uint32_t x;
    uint32_t y;
};

typedef void (*ggml_cpu_libm_row)(int64_t n, float * y, const float * x);

// One way of computing all the rows: every function through the lanes, or every one by the
// library call per element (never a mix, so a composite such as Mish takes all its steps one way).
struct ggml_cpu_libm_rows {
    bool lanes;
    int width;  // floats a vector of the lanes take at once; 1 for the library calls
    ggml_cpu_libm_row vec_expf;
    ggml_cpu_libm_row vec_logf;
    ggml_cpu_libm_row vec_tanhf;
    ggml_cpu_libm_row vec_erff;
    ggml_cpu_libm_row vec_gelu_erf;
    ggml_cpu_libm_row vec_mish;
    ggml_cpu_libm_row vec_softplus;
};

// The sentinels the rows above are checked against (n set to their count).
GGML_BACKEND_API const struct ggml_cpu_libm_sentinel * ggml_cpu_libm_sentinels(size_t * n);
// The lanes if this build has them, the running library is the one they were built against, and
// both the library and the lanes give every sentinel's result (an empty table proves nothing and
// is refused); the per-element library calls otherwise.
GGML_BACKEND_API const struct ggml_cpu_libm_rows * ggml_cpu_libm_rows_checked(
        const struct ggml_cpu_libm_sentinel * sentinels, size_t n);
// The rows ggml_cpu_vec_* take: checked against ggml_cpu_libm_sentinels() on first use.
GGML_BACKEND_API const struct ggml_cpu_libm_rows * ggml_cpu_libm_rows_in_use(void);

#ifdef __cplusplus
}
#endif
