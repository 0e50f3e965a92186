#pragma once

// One-dimensional F32 convolutions that the CPU back end computes straight from their input,
// without a column matrix or a zero-stuffed copy. They are custom nodes of the CPU back end:
// graphs for other back ends keep the library's own convolutions.
//
// Every result element is one fused multiply-add chain started at 0, over input channels in
// increasing order and, within a channel, over taps in increasing order; the bias (when given)
// is added to the finished chain. The chain does not depend on the blocking or the thread
// count, and the vector and scalar forms of the kernels give identical bits.

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// y[t, o, n] = bias[o] + sum over c, k of a[k, c, o] * b[t + k*d0 - p0, c, n], with zeros for the
// p0 frames before the input (left padding, as causal convolutions take it; p0 = 0 or
// (K - 1)*d0 <= 64).
// a: kernel [K, IC, OC] F32, contiguous; b: input [IW, IC, N] F32 with contiguous rows;
// bias: [OC] F32 contiguous, or NULL. Stride 1: the result is [IW + p0 - (K - 1)*d0, OC, N] F32.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_conv_1d_direct(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias,
        int                   d0,
        int                   p0);

// The transposed convolution y[t*s0 + k, o] += a[k, o, c] * b[t, c] (no padding, no dilation),
// of which only the first ow frames are computed, ow <= (IW - 1)*s0 + K. The chain of an output
// frame runs over the input frames that reach it in increasing order, each frame's channels in
// increasing order.
// a: kernel [K, OC, IC] F32, contiguous; b: input [IW, IC] F32 with contiguous rows;
// bias: [OC] F32 contiguous, or NULL. Result [ow, OC] F32.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_conv_transpose_1d_direct(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias,
        int                   s0,
        int64_t               ow);

#ifdef __cplusplus
}
#endif
