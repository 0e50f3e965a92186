#pragma once

// Frame tensors' layout changes and row steps as custom nodes of the CPU back end, each in
// place of a chain of the library's nodes that it reproduces bit for bit; graphs for other back
// ends keep the chains.

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// In place of ggml_cont(ggml_permute(x, 1, 0, 2, 3)), copied in square tiles:
// x [A, B, C, D] F32 whose rows are contiguous (nb[0] a float; nb[1], nb[2], nb[3] free, so a
// column slice of a wider product serves) to the dense [B, A, C, D]: y[j, i, c, d] = x[i, j, c, d].
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_transpose_frames(
        struct ggml_context * ctx,
        struct ggml_tensor  * x);

// Layer normalisation over ne0 with its affine step: the bits of
// ggml_add(ggml_mul(ggml_norm(x, eps), weight), bias) in one pass per row. x F32 with contiguous
// rows; weight and bias F32 vectors of ne0 values. Result dense, x's shape.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_layer_norm(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * weight,
        struct ggml_tensor  * bias,
        float                 eps);

// Layer normalisation over ne1 (the channels of frames laid out [frames, channels, ...]) with its
// affine step: for every frame, the bits of ggml_cpu_layer_norm of that frame's channels, as
// ggml_cpu_transpose_frames, ggml_cpu_layer_norm and ggml_cpu_transpose_frames in turn give them,
// without the two transposed copies. x F32 with contiguous rows; weight and bias F32 vectors of
// ne1 values. Result dense, x's shape.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_layer_norm_channels(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * weight,
        struct ggml_tensor  * bias,
        float                 eps);

// ggml_cpu_layer_norm_channels with the steps that follow it in a convolution block, in one node:
// every normalised value through Mish (the bits of ggml_cpu_vec_mish, ggml-cpu-ext-libm.h), then
// plus shift[c, plane] (one value per channel and plane, broadcast over the frames) where shift is
// given, then plus residual[f, c, plane] where residual is given, each sum as ggml_add gives it.
// shift F32 dense of ne1 * ne2 * ne3 values (or NULL); residual F32 dense of x's shape (or NULL).
// Result dense, x's shape; with frames_major [ne1, ne0, ne2, ne3] instead (each frame's channels
// side by side), the values ggml_cpu_transpose_frames of the x-shaped result would hold.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_layer_norm_channels_mish(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * weight,
        struct ggml_tensor  * bias,
        float                 eps,
        struct ggml_tensor  * shift,
        struct ggml_tensor  * residual,
        bool                  frames_major);

// How many ggml_cpu_layer_norm_channels_mish nodes have run since the process started (for tests:
// that a graph took the one-node path).
GGML_BACKEND_API uint64_t ggml_cpu_channel_norm_mish_run(void);

// The bits of ggml_gelu_erf(ggml_add(y, bias)): a linear layer's bias and activation in one pass.
// y F32 with contiguous rows; bias F32 of ne0 values. Result dense, y's shape.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_bias_gelu_erf(
        struct ggml_context * ctx,
        struct ggml_tensor  * y,
        struct ggml_tensor  * bias);

// The bits of ggml_add(ggml_add(y, bias), residual): a linear layer's bias and the residual sum
// after it in one pass. y and residual F32 of one shape with contiguous rows; bias F32 of ne0
// values. Result dense, y's shape.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_bias_residual(
        struct ggml_context * ctx,
        struct ggml_tensor  * y,
        struct ggml_tensor  * bias,
        struct ggml_tensor  * residual);

#ifdef __cplusplus
}
#endif
