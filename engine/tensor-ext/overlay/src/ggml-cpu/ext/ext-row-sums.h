#pragma once

// The library's row sum (ggml_vec_sum_f32: one chain of double additions in order, rounded to
// float) of several rows at once, for the layer norms. Each row keeps its own chain, so its sum
// has the same bits; side by side, the chains' additions overlap instead of each waiting for the
// one before it, which is what bounded a normalised row's time.

#include <stdint.h>

#define GGML_EXT_ROW_SUMS 8

// sums[r] = the sum of rows[r][0, n) for r < count, 1 <= count <= GGML_EXT_ROW_SUMS.
static inline void ggml_ext_row_sums(const float * const * rows, int count, int64_t n, float * sums) {
    // a short group repeats its first row, so the loop keeps its fixed width
    const float * in[GGML_EXT_ROW_SUMS];
    double acc[GGML_EXT_ROW_SUMS];
    for (int r = 0; r < GGML_EXT_ROW_SUMS; ++r) {
        in[r]  = rows[r < count ? r : 0];
        acc[r] = 0.0;
    }
    for (int64_t i = 0; i < n; ++i) {
        for (int r = 0; r < GGML_EXT_ROW_SUMS; ++r) {
            acc[r] += (double) in[r][i];
        }
    }
    for (int r = 0; r < count; ++r) {
        sums[r] = (float) acc[r];
    }
}
