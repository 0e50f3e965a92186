#pragma once

// Self-attention with relative positions (the conformer layers' attention) as one custom node of
// the CPU back end that never holds a whole score matrix: each block of query rows gets its
// content and positional scores, the relative shift, the mask, the softmax and the context in
// the worker's own buffers, so the node's memory grows with the length, not its square.
//
// Every value has the bits of the graph it stands for: ggml_cpu_attention_scores of (q + bias_u)
// against the keys and of (q + bias_v) against the positions, the positional scores shifted
// (row i, key j reads position column T - 1 - i + j, the offset i - j), their sum, the library's
// ggml_soft_max_ext(sum, mask, scale, 0) and ggml_cpu_attention_values.

#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// q and v [heads * head_dim, T] dense F32 (head h in rows h * head_dim onwards); bias_u and
// bias_v heads * head_dim F32 values, added to the queries before the content and the positional
// scores; keys_t [T, head_dim, heads] and positions_t [2T - 1, head_dim, heads] dense F32, the
// positions from offset T - 1 down to 1 - T; mask NULL or F32 [T, R] with rows of contiguous
// values, R = 1 (one row of key biases for every query) or R >= T (row i for query i). Result
// [heads * head_dim, T].
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_relative_attention(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * bias_u,
        struct ggml_tensor  * bias_v,
        struct ggml_tensor  * keys_t,
        struct ggml_tensor  * positions_t,
        struct ggml_tensor  * v,
        struct ggml_tensor  * mask,
        float                 scale);

// How many of these nodes have run since the process started (for tests: that a graph took this
// path).
GGML_BACKEND_API uint64_t ggml_cpu_relative_attention_run(void);

#ifdef __cplusplus
}
#endif
