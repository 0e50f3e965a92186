#pragma once

// One row's layer normalisation with its affine step, as the library's chain
// ggml_add(ggml_mul(ggml_norm(x, eps), weight), bias) computes it: the library's row functions
// and element operations in that chain's order. Shared by the nodes that normalise rows where
// they lie and those that gather a frame's channels into a row first, so both give these bits.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "../vec.h"
#include "ext-row-sums.h"

// out = ((in - mean) / sqrt(variance + eps)) * weight + bias over n values, the values' sum given.
inline void ggml_ext_layer_norm_row_of_sum(const float * in, float * out, int64_t n, const float * weight,
                                           const float * bias, float eps, float sum) {
    const float mean = sum / static_cast<float>(n);
    const float variance = static_cast<float>(ggml_vec_cvar_f32(static_cast<int>(n), out, in, mean));
    const float scale = 1.0f / sqrtf(variance + eps);
    ggml_vec_scale_f32(static_cast<int>(n), out, scale);
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] * weight[i];
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] + bias[i];
}

// The same for `count` rows (1 <= count <= GGML_EXT_ROW_SUMS), their sums taken side by side.
inline void ggml_ext_layer_norm_rows(const float * const * in, float * const * out, int count, int64_t n,
                                     const float * weight, const float * bias, float eps) {
    float sums[GGML_EXT_ROW_SUMS];
    ggml_ext_row_sums(in, count, n, sums);
    for (int r = 0; r < count; ++r) {
        ggml_ext_layer_norm_row_of_sum(in[r], out[r], n, weight, bias, eps, sums[r]);
    }
}

// `count` consecutive rows of n values (row r at in[r*n]) into consecutive rows of out (row r at
// out[r*n]), GGML_EXT_ROW_SUMS of them side by side at a time.
inline void ggml_ext_layer_norm_row_run(const float * in, float * out, int64_t count, int64_t n, const float * weight,
                                        const float * bias, float eps) {
    for (int64_t f = 0; f < count; f += GGML_EXT_ROW_SUMS) {
        const int rows = static_cast<int>(std::min<int64_t>(GGML_EXT_ROW_SUMS, count - f));
        const float * from[GGML_EXT_ROW_SUMS];
        float * to[GGML_EXT_ROW_SUMS];
        for (int r = 0; r < rows; ++r) {
            from[r] = in + (f + r)*n;
            to[r] = out + (f + r)*n;
        }
        ggml_ext_layer_norm_rows(from, to, rows, n, weight, bias, eps);
    }
}
