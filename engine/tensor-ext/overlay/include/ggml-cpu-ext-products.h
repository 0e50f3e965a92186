#pragma once

// The CPU matrix product of f32 and f16 weights by a frame sequence (at least 32 columns, src1
// f32 and contiguous, one weight matrix) runs on panel tiles: each result is one fused
// multiply-add chain over the depth in increasing order started at 0 (for f16 weights, of src1
// rounded to f16 as the dot kernels take it). Products of fewer columns, of other layouts and
// the reference mode keep the library's kernels.

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The linear layer over frames whose weight the CPU holds transposed, as one node:
// y[o, f] = gelu((sum over i of x[i, f] * weight_t[o, i] + bias[o]) + residual[o, f]), each part
// optional (bias and residual NULL, gelu_erf false), the sum one fused multiply-add chain over i in
// increasing order started at 0 (as ggml_cpu_conv_1d_direct computes it), the sums and the GELU
// with the bits of ggml_cpu_bias_residual and ggml_cpu_bias_gelu_erf (ggml-cpu-ext-frames.h) on the
// unfused result. x [in, ...] F32 dense; weight_t [out, in] F32 dense; bias [out] F32 dense;
// residual F32 dense, out values per frame. The result has x's shape with out values per frame:
// a view of the node, which keeps the weight's columns packed for its tiles past it. weight_t may
// also be the weight laid out once as its tiles read it (ggml_cpu_frame_linear_pack): F32 dense
// [width, in, out / width], width ggml_cpu_frame_linear_panel_width(out); the same bits.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_frame_linear(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * weight_t,
        struct ggml_tensor  * bias,
        struct ggml_tensor  * residual,
        bool                  gelu_erf);

// ggml_cpu_frame_linear of x's frames each layer-normalised first, in one node: the bits of
// ggml_cpu_frame_linear(ggml_cpu_layer_norm(x, norm_weight, norm_bias, eps), weight_t, bias,
// residual, gelu_erf) (ggml-cpu-ext-frames.h) without the normalised tensor's own node and pass.
// With keys_count > 0 the node also writes outputs [keys_first, keys_first + keys_count)
// transposed, for each batch entry of x (x's ne1 frames, ne2 entries, ne3 1), which
// ggml_cpu_frame_linear_keys gives. norm_weight and norm_bias [in] F32 dense; the rest as
// ggml_cpu_frame_linear. The result is a view of the node, which keeps the normalised frames, the
// transposed outputs and its weight columns packed for the tiles past it.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_frame_linear_normed(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * norm_weight,
        struct ggml_tensor  * norm_bias,
        float                 eps,
        struct ggml_tensor  * weight_t,
        struct ggml_tensor  * bias,
        struct ggml_tensor  * residual,
        bool                  gelu_erf,
        int64_t               keys_first,
        int64_t               keys_count);

// The transposed outputs of a ggml_cpu_frame_linear_normed result y: [ne1 frames, keys_count,
// ne2 entries], value (f, k, b) that of output keys_first + k of frame f of entry b; the bits of
// ggml_cpu_transpose_frames of those outputs.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_frame_linear_keys(
        struct ggml_context * ctx,
        struct ggml_tensor  * y);

// The transformer's feed-forward over frames as one node: the bits of
// ggml_cpu_frame_linear(ggml_cpu_frame_linear_normed(x, norm_weight, norm_bias, eps, up, up_bias, NULL,
// true, 0, 0), down, down_bias, x, false), without the hidden values' own tensor: each frame group
// goes through the norm, the wide product with its bias and GELU, and the narrow product with its
// bias and x added, on one thread, its hidden values in that thread's cache. up and down are laid
// out as panels (ggml_cpu_frame_linear_pack): up [width, x's ne0, hidden / width], down [width,
// hidden, x's ne0 / width], each of more than one panel. x F32 dense, ne3 1; norm_weight and
// norm_bias [ne0], up_bias [hidden], down_bias [ne0], all F32 dense. The result has x's shape.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_frame_feed_forward(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * norm_weight,
        struct ggml_tensor  * norm_bias,
        float                 eps,
        struct ggml_tensor  * up,
        struct ggml_tensor  * up_bias,
        struct ggml_tensor  * down,
        struct ggml_tensor  * down_bias);

// How many ggml_cpu_frame_feed_forward nodes have run since the process started (for tests).
GGML_BACKEND_API uint64_t ggml_cpu_frame_feed_forwards_run(void);

// Floats per vector of the CPU kernels' lanes in this build (16 on AVX-512, 8 on AVX2, 4 on NEON,
// 1 where the kernels run a float at a time), as benchmarks report it.
GGML_BACKEND_API int ggml_cpu_f32_lane_width(void);

// Outputs per panel where a frame linear of `out` outputs can have its weight laid out once for
// its tiles (16 on AVX2 and NEON, 64 on AVX-512: where the outputs fill more than one panel
// exactly), else 0.
GGML_BACKEND_API int64_t ggml_cpu_frame_linear_panel_width(int64_t out);

// Lays out the transposed weight weight_t ([out, in] F32, out with a panel width) into panels
// ([width, in, out / width]): panel g holds outputs [g width, (g + 1) width) of each input side by
// side, input after input.
GGML_BACKEND_API void ggml_cpu_frame_linear_pack(const float * weight_t, int64_t in, int64_t out, float * panels);

// How many ggml_cpu_frame_linear_normed nodes have run since the process started (for tests).
GGML_BACKEND_API uint64_t ggml_cpu_normed_frame_linears_run(void);

// How many products have run on the panel tiles since the process started (for tests: that a
// product took that path).
GGML_BACKEND_API uint64_t ggml_cpu_panel_products_run(void);

#ifdef __cplusplus
}
#endif
