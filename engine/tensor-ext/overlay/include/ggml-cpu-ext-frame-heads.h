#pragma once

// The step between a frame sequence's packed query/key/value product and its attention on the
// CPU back end, as one custom node in place of the library's chain: the product's bias, the
// rotation of the query and key heads and the keys' transposition in one pass over the product.

#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The rotation's settings, as ggml_rope_ext takes them; without the YaRN extension (ext_factor
// 0), whose corrections the node does not compute, and over whole heads.
struct ggml_cpu_frame_heads_rope {
    int   mode;  // GGML_ROPE_TYPE_NORMAL or GGML_ROPE_TYPE_NEOX
    float freq_base;
    float freq_scale;
    float attn_factor;
};

// The three parts of the node's result, views of it.
struct ggml_cpu_frame_heads {
    struct ggml_tensor * q;       // [W, T, B], dense
    struct ggml_tensor * keys_t;  // [T, head_dim, heads, B], dense
    struct ggml_tensor * v;       // [head_dim, T, heads, B], dense: each head's values in rows of their own
};

// p [3 W, T, B] F32 with contiguous rows (queries, keys and values side by side, W = heads *
// head_dim), bias [3 W] F32 contiguous or NULL, positions I32 [T]. With s = p + bias (as ggml_add
// gives it) and Q, K, V its column slices of W: q has the bits of ggml_rope_ext(Q as [head_dim,
// heads, T, B], positions, NULL, head_dim, mode, 0, freq_base, freq_scale, 0, attn_factor, 0, 0),
// keys_t those of ggml_cpu_transpose_frames of K rotated the same way (ggml-cpu-ext-frames.h), v
// those of V split into heads ([head_dim, heads, T, B] with its middle axes swapped).
GGML_BACKEND_API struct ggml_cpu_frame_heads ggml_cpu_frame_heads_rotated(
        struct ggml_context                    * ctx,
        struct ggml_tensor                     * p,
        struct ggml_tensor                     * bias,
        struct ggml_tensor                     * positions,
        int                                      heads,
        const struct ggml_cpu_frame_heads_rope * rope);

// The rotation's angles of each position, [head_dim, T] F32 (row t: the library's rotation cache
// for positions[t]), for ggml_cpu_attention_of_heads. A node already in ctx that computes the same
// (the same positions and settings) is returned in place of a new one, so that the layers of one
// graph share it.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_frame_angles(
        struct ggml_context                    * ctx,
        struct ggml_tensor                     * positions,
        int                                      head_dim,
        const struct ggml_cpu_frame_heads_rope * rope);

// How many of these nodes have run since the process started (for tests: that a graph took the
// one-node path).
GGML_BACKEND_API uint64_t ggml_cpu_frame_heads_run(void);

#ifdef __cplusplus
}
#endif
