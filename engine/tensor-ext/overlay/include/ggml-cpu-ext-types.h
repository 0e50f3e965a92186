#pragma once

// CPU kernels of the engine's added tensor types: the activation quantiser and integer dot products
// of i8_s / i2_s, and the dot products of tq2_1, q1_0 and nvfp4 in every form the build carries.
// All forms of one dot product give bit-identical results, so outputs never depend on -march.

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Quantises one activation row to int8 with one scale d = max|x| / 127 (0 for an all-zero row);
// stores d and the int32 sum of the codes, and returns d.
GGML_BACKEND_API float ggml_i8_s_quantize_act(const float * GGML_RESTRICT x, int8_t * GGML_RESTRICT q, int64_t n,
                                              float * GGML_RESTRICT scale, int32_t * GGML_RESTRICT sum);

// Quantises k values (k a multiple of 32) to q8_0 blocks, writing exactly what the reference
// quantiser quantize_row_q8_0_ref writes, with vector instructions where the build has them.
GGML_BACKEND_API void ggml_quantize_row_q8_0_ref_fast(const float * GGML_RESTRICT x, void * GGML_RESTRICT y, int64_t k);

// Integer dot products of nrc rows (row stride bx bytes) with one int8 vector y; results at s[r * bs].
// ggml_vec_dot_i2_i8 sums the raw 2-bit codes (0..3) times y: the caller subtracts the sum of y.
typedef void ggml_vec_dot_i8_fn(int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx,
                                const int8_t * GGML_RESTRICT y, int nrc);
typedef ggml_vec_dot_i8_fn * ggml_vec_dot_i8_t;

// Dot products of one weight row with one row of activation blocks (the ggml_vec_dot_t signature).
typedef void ggml_vec_dot_ext_fn(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                 const void * GGML_RESTRICT vy, size_t by, int nrc);

GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i8_i8;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i2_i8;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_tq2_1_q8_K;

// The forms of each dot product: _generic is the portable definition; the others are the
// instruction-set forms (each falls back to the next lower one when the build lacks its instructions).
// Tests and benchmarks compare them; the library calls the best one through the names above.
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i8_i8_generic;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i2_i8_generic;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_tq2_1_q8_K_generic;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_q1_0_q8_0_generic;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_nvfp4_q8_0_generic;

#if defined(__x86_64__) || defined(_M_X64)
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i8_i8_avx2;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i8_i8_avx512vnni;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i2_i8_avx2;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i2_i8_avx512vnni;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_tq2_1_q8_K_avx2;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_tq2_1_q8_K_avx512vnni;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_q1_0_q8_0_avx2;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_q1_0_q8_0_avx512vnni;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_nvfp4_q8_0_avx2;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_nvfp4_q8_0_avx512vnni;
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i8_i8_neon;
GGML_BACKEND_API ggml_vec_dot_i8_fn  ggml_vec_dot_i2_i8_neon;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_tq2_1_q8_K_neon;
GGML_BACKEND_API ggml_vec_dot_ext_fn ggml_vec_dot_q1_0_q8_0_neon;
#endif

#ifdef __cplusplus
}
#endif
