#pragma once

// The library's row sum (ggml_vec_sum_f32: one chain of double additions in order, rounded to
// float) of several rows at once, for the layer norms. Each row keeps its own chain, so its sum
// has the same bits; side by side, the chains' additions overlap instead of each waiting for the
// one before it, which is what bounded a normalised row's time.

#include <stdint.h>

#define GGML_EXT_ROW_SUMS 8
#ifdef __cplusplus
static_assert(GGML_EXT_ROW_SUMS == 8, "the vector paths take eight rows at a time");
#endif

#if defined(__AVX__)
#include <immintrin.h>

// Eight floats of each of eight rows (rows[r] + i) as eight vectors of one step each: column k holds
// rows[0][i + k] .. rows[7][i + k].
static inline void ggml_ext_row_sums_columns(const float * const * rows, int64_t i, __m256 * column) {
    const __m256 t0 = _mm256_unpacklo_ps(_mm256_loadu_ps(rows[0] + i), _mm256_loadu_ps(rows[1] + i));
    const __m256 t1 = _mm256_unpackhi_ps(_mm256_loadu_ps(rows[0] + i), _mm256_loadu_ps(rows[1] + i));
    const __m256 t2 = _mm256_unpacklo_ps(_mm256_loadu_ps(rows[2] + i), _mm256_loadu_ps(rows[3] + i));
    const __m256 t3 = _mm256_unpackhi_ps(_mm256_loadu_ps(rows[2] + i), _mm256_loadu_ps(rows[3] + i));
    const __m256 t4 = _mm256_unpacklo_ps(_mm256_loadu_ps(rows[4] + i), _mm256_loadu_ps(rows[5] + i));
    const __m256 t5 = _mm256_unpackhi_ps(_mm256_loadu_ps(rows[4] + i), _mm256_loadu_ps(rows[5] + i));
    const __m256 t6 = _mm256_unpacklo_ps(_mm256_loadu_ps(rows[6] + i), _mm256_loadu_ps(rows[7] + i));
    const __m256 t7 = _mm256_unpackhi_ps(_mm256_loadu_ps(rows[6] + i), _mm256_loadu_ps(rows[7] + i));
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    column[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    column[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    column[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    column[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    column[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    column[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    column[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    column[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}
#else
#include "ext-neon-transpose.h"
#if defined(GGML_EXT_NEON_TRANSPOSE)
// Four values of each of rows 0-3 (low) and 4-7 (high), turned into one vector per step in
// registers, into the rows' chains, two to a vector of doubles: steps `first` to 3, in order.
static inline void ggml_ext_row_sums_steps(const float * const * rows, int64_t i, int first, float64x2_t * sum) {
    float32x4_t low[4];
    float32x4_t high[4];
    for (int r = 0; r < 4; ++r) {
        low[r]  = vld1q_f32(rows[r] + i);
        high[r] = vld1q_f32(rows[r + 4] + i);
    }
    ggml_ext_transpose_4x4(low);
    ggml_ext_transpose_4x4(high);
    for (int k = first; k < 4; ++k) {
        sum[0] = vaddq_f64(sum[0], vcvt_f64_f32(vget_low_f32(low[k])));
        sum[1] = vaddq_f64(sum[1], vcvt_high_f64_f32(low[k]));
        sum[2] = vaddq_f64(sum[2], vcvt_f64_f32(vget_low_f32(high[k])));
        sum[3] = vaddq_f64(sum[3], vcvt_high_f64_f32(high[k]));
    }
}
#endif
#endif

// sums[r] = the sum of rows[r][0, n) for r < count, 1 <= count <= GGML_EXT_ROW_SUMS.
static inline void ggml_ext_row_sums(const float * const * rows, int count, int64_t n, float * sums) {
    // a short group repeats its first row, so the loop keeps its fixed width
    const float * in[GGML_EXT_ROW_SUMS];
    double acc[GGML_EXT_ROW_SUMS];
    for (int r = 0; r < GGML_EXT_ROW_SUMS; ++r) {
        in[r]  = rows[r < count ? r : 0];
        acc[r] = 0.0;
    }
    int64_t i = 0;
#if defined(__AVX__)
    // Eight steps at a time, the rows' values turned into one vector per step in registers rather
    // than gathered value by value; each step's additions are still every row's next one, in order.
    if (n >= 8) {
        __m256 column[8];
#if defined(__AVX512F__)
        __m512d sum = _mm512_setzero_pd();
        for (; i + 8 <= n; i += 8) {
            ggml_ext_row_sums_columns(in, i, column);
            for (int k = 0; k < 8; ++k) {
                sum = _mm512_add_pd(sum, _mm512_cvtps_pd(column[k]));
            }
        }
        _mm512_storeu_pd(acc, sum);
#else
        __m256d low = _mm256_setzero_pd();
        __m256d high = _mm256_setzero_pd();
        for (; i + 8 <= n; i += 8) {
            ggml_ext_row_sums_columns(in, i, column);
            for (int k = 0; k < 8; ++k) {
                low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(column[k])));
                high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(column[k], 1)));
            }
        }
        _mm256_storeu_pd(acc, low);
        _mm256_storeu_pd(acc + 4, high);
#endif
    }
#elif defined(GGML_EXT_NEON_TRANSPOSE)
    // Four steps at a time, each step's additions in order; the last one to three steps from the
    // four values that end the row, of which the ones not yet added are the last.
    if (n >= 4) {
        float64x2_t sum[4];
        for (int h = 0; h < 4; ++h) {
            sum[h] = vdupq_n_f64(0.0);
        }
        for (; i + 4 <= n; i += 4) {
            ggml_ext_row_sums_steps(in, i, 0, sum);
        }
        if (i < n) {
            ggml_ext_row_sums_steps(in, n - 4, (int) (i - (n - 4)), sum);
            i = n;
        }
        for (int h = 0; h < 4; ++h) {
            vst1q_f64(acc + 2*h, sum[h]);
        }
    }
#endif
    for (; i < n; ++i) {
        for (int r = 0; r < GGML_EXT_ROW_SUMS; ++r) {
            acc[r] += (double) in[r][i];
        }
    }
    for (int r = 0; r < count; ++r) {
        sums[r] = (float) acc[r];
    }
}
