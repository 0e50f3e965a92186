#pragma once

// One-dimensional F32 convolutions that the CPU back end computes straight from their input,
// without a column matrix or a zero-stuffed copy. They are custom nodes of the CPU back end:
// graphs for other back ends keep the library's own convolutions.
//
// Every result element is one fused multiply-add chain started at 0, over input channels in
// increasing order and, within a channel, over taps in increasing order; the bias (when given)
// is added to the finished chain. The chain does not depend on the blocking or the thread
// count, and the vector and scalar forms of the kernels give identical bits.

#include <stdbool.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// y[t, o, n] = bias[o] + sum over c, k of a[k, c, o] * b[t + k*d0 - p0, c, n], with zeros for the
// p0 >= 0 frames before the input (left padding, as causal convolutions take it).
// a: kernel [K, IC, OC] F32, contiguous; b: input [IW, IC, N] F32 with contiguous rows;
// bias: [OC] F32 contiguous, or NULL. Stride 1: the result is [IW + p0 - (K - 1)*d0, OC, N] F32.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_conv_1d_direct(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias,
        int                   d0,
        int                   p0);

// What the convolution does beyond ggml_cpu_conv_1d_direct; any member may be NULL.
//   history:  [p0, IC, N] F32 with contiguous rows, p0 = (K - 1)*d0: the frames before the input,
//             read in place of the zeros of the left padding (a causal convolution continuing
//             from an earlier run without joining the two into one tensor);
//   residual: [OW, OC, N] F32 with contiguous rows: added to each finished sum (after the bias),
//             residual + sum, as a separate addition node would add it;
//   snake_a, snake_b: OC F32 values each, contiguous: SnakeBeta of each finished sum (after the
//             bias and the residual), sum + sin(sum*snake_a[o])^2 * snake_b[o], with the bits of
//             ggml_cpu_snake_beta (ggml-cpu-ext-snake.h) on the unfused result;
//   groups:   0 or 1: every output channel reads every input channel; G > 1: a grouped convolution,
//             the kernel [K, IC/G, OC] and output channel o reading input channels
//             [g IC/G, (g + 1) IC/G) for g = o / (OC/G), each chain as the one-group convolution of
//             those channels gives it (G nodes over column slices of the input and their
//             concatenation, in one node);
//   mish:     Mish of each finished sum (after the bias), with the bits of ggml_cpu_vec_mish
//             (ggml-cpu-ext-libm.h), which are those of ggml_mul(y, ggml_tanh(ggml_softplus(y)));
//             not with the residual or SnakeBeta;
//   pad_right: zero frames after the input, >= 0 (a centred convolution's right padding without
//             a padded copy of its input): the result has IW + p0 + pad_right - (K - 1)*d0 frames;
//   prior, scaled/scale, leaky/leaky_slope: after every step above, in this order, prior + y
//             (prior [OW, OC, N] F32 with contiguous rows), y * scale, then leaky ReLU
//             (max(y, 0) + leaky_slope * min(y, 0)), each with the bits of the separate ggml_add,
//             ggml_scale and ggml_leaky_relu nodes: a sum of branches, its mean and the next
//             stage's activation without a pass of their own.
struct ggml_cpu_conv_1d_direct_extras {
    struct ggml_tensor * history;
    struct ggml_tensor * residual;
    struct ggml_tensor * snake_a;
    struct ggml_tensor * snake_b;
    int                  groups;
    bool                 mish;
    int                  pad_right;
    struct ggml_tensor * prior;
    bool                 scaled;
    float                scale;
    bool                 leaky;
    float                leaky_slope;
};

GGML_BACKEND_API struct ggml_tensor * ggml_cpu_conv_1d_direct_ext(
        struct ggml_context                           * ctx,
        struct ggml_tensor                            * a,
        struct ggml_tensor                            * b,
        struct ggml_tensor                            * bias,
        int                                             d0,
        int                                             p0,
        const struct ggml_cpu_conv_1d_direct_extras   * extras);

// How many grouped convolution nodes (groups > 1) have run since the process started (for tests:
// that a graph took the one-node path).
GGML_BACKEND_API uint64_t ggml_cpu_conv_1d_grouped_run(void);

// How many direct convolution nodes with a prior sum, scale or leaky ReLU (extras) have run since
// the process started (for tests: that a graph took the one-node path).
GGML_BACKEND_API uint64_t ggml_cpu_conv_1d_tail_run(void);

// How many work items of one-tap, unpadded direct convolutions read their input rows in place
// rather than a copied panel since the process started (for tests).
GGML_BACKEND_API uint64_t ggml_cpu_conv_1d_in_place_items_run(void);

// How many pieces of work items (the last round of a direct convolution's items, cut into parts of
// their rows so that the threads end together) have run since the process started (for tests).
GGML_BACKEND_API uint64_t ggml_cpu_conv_1d_pieces_run(void);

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

// The streaming form of the transposed convolution, for kernels longer than the stride: the
// overlap D = K - s0 frames that the previous run left (`tail`: [D, OC] F32 with contiguous rows)
// joins this run's first D frames. Result [IW*s0 + D, OC] F32: frames [0, IW*s0) are the output,
// (sum + tail[u] for u < D) + bias; frames [IW*s0, IW*s0 + D) are the plain sums, the overlap for
// the next run. Requires IW*s0 >= D.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_conv_transpose_1d_direct_tail(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias,
        int                   s0,
        struct ggml_tensor  * tail);

// A frame limit for the nodes of ggml_cpu_conv_1d_direct(_ext), ggml_cpu_conv_transpose_1d_direct
// and ggml_cpu_snake_beta (ggml-cpu-ext-snake.h): the node computes only its output frames
// [limit[0], limit[1]), clamped to its frames, and reads only the input frames those need; its
// other frames are not written and hold whatever its memory held. The limit is read when the node
// runs, so a graph input sets it per run (a graph that needs only part of its output computes
// that part). Every computed frame has the bits it has without a limit.
// limit: 2 I32 values, contiguous.
GGML_BACKEND_API void ggml_cpu_limit_frames(
        struct ggml_tensor * node,
        struct ggml_tensor * limit);

// Whether ggml_cpu_limit_frames takes the node: one of those above, and no streaming transposed
// form (its last frames are the next run's overlap).
GGML_BACKEND_API bool ggml_cpu_frames_limitable(const struct ggml_tensor * node);

#ifdef __cplusplus
}
#endif
