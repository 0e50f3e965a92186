#pragma once

// The two products of full (non-causal) attention over frames, as custom nodes of the CPU back
// end that read the projections where they are: queries and values stay in the projection's
// [heads * head_dim, frames, batch] layout (head h in rows h * head_dim onwards), only the keys
// come transposed. The softmax between them is the library's (or, in the single node, the
// library's steps row by row); graphs for other back ends keep the library's attention.
//
// Every result element is one fused multiply-add chain started at 0, in increasing order of the
// summed index; the chain does not depend on the blocking or the thread count, and the vector
// and scalar forms of the kernels give identical bits.

#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu-ext-frame-heads.h"

#ifdef __cplusplus
extern "C" {
#endif

// q [heads * head_dim, Tq, B] and keys_t [Tk, head_dim, heads, B], both dense F32, to the scores
// [Tk, Tq, heads, B]: s[k, i, h, b] = sum over d of q[h*head_dim + d, i, b] * keys_t[k, d, h, b].
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_attention_scores(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * keys_t);

// p [Tk, Tq, heads, B] and v [heads * head_dim, Tk, B], both dense F32, to the context
// [heads * head_dim, Tq, B]: o[h*head_dim + d, i, b] = sum over k of p[k, i, h, b] * v[h*head_dim + d, k, b].
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_attention_values(
        struct ggml_context * ctx,
        struct ggml_tensor  * p,
        struct ggml_tensor  * v);

// The whole attention, softmax(scale * q k^T + mask) v, as one node that keeps each block of
// query rows' scores in the worker's cache: q and v as above, though only their rows need be
// contiguous (column slices of one wider product serve), or v split into heads, [head_dim, Tk,
// heads, B] with contiguous rows (each head's values read in order), keys_t as for the scores, mask
// F16 or F32 [Tk, >= Tq, heads or 1, B or 1] (broadcast over heads and batch) or NULL; result
// [heads * head_dim, Tq, B]. Every value has the bits of ggml_cpu_attention_scores, the
// library's ggml_soft_max_ext(scores, mask, scale, 0) and ggml_cpu_attention_values in turn.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_attention(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * keys_t,
        struct ggml_tensor  * v,
        struct ggml_tensor  * mask,
        float                 scale);

// The attention of the parts of ggml_cpu_frame_heads_rotated(ctx, p, bias, positions, heads, rope),
// as ggml_cpu_attention(parts.q, parts.keys_t, parts.v, NULL, scale) gives it, in one node that
// reads p itself: each head's keys and values gathered, biased and rotated in the worker's cache,
// each block's queries as the block starts. angles: ggml_cpu_frame_angles(ctx, positions,
// head_dim, rope). Result [W, T, B], every value with the bits of the two nodes.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_attention_of_heads(
        struct ggml_context                    * ctx,
        struct ggml_tensor                     * p,
        struct ggml_tensor                     * bias,
        struct ggml_tensor                     * angles,
        int                                      heads,
        const struct ggml_cpu_frame_heads_rope * rope,
        float                                    scale);

// How many of these nodes have run since the process started (for tests: that a graph took this
// path).
GGML_BACKEND_API uint64_t ggml_cpu_attention_of_heads_run(void);

// How many shares of frame attention nodes took their items from the threads' homes (each thread
// its own run of the items first, whole heads where the counts allow) since the process started
// (for tests: that the graph loop's homes ran).
GGML_BACKEND_API uint64_t ggml_cpu_attention_home_shares_run(void);

#ifdef __cplusplus
}
#endif
