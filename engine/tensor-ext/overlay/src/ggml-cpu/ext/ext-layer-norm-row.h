#pragma once

// One row's layer normalisation with its affine step, as the library's chain
// ggml_add(ggml_mul(ggml_norm(x, eps), weight), bias) computes it: the library's row functions
// and element operations in that chain's order. Shared by the nodes that normalise rows where
// they lie and those that gather a frame's channels into a row first, so both give these bits.

#include <cmath>
#include <cstdint>

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "../vec.h"

// out = ((in - mean) / sqrt(variance + eps)) * weight + bias over n values.
inline void ggml_ext_layer_norm_row(const float * in, float * out, int64_t n, const float * weight,
                                    const float * bias, float eps) {
    float sum = 0.0f;
    ggml_vec_sum_f32(static_cast<int>(n), &sum, in);
    const float mean = sum / static_cast<float>(n);
    const float variance = static_cast<float>(ggml_vec_cvar_f32(static_cast<int>(n), out, in, mean));
    const float scale = 1.0f / sqrtf(variance + eps);
    ggml_vec_scale_f32(static_cast<int>(n), out, scale);
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] * weight[i];
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] + bias[i];
}
