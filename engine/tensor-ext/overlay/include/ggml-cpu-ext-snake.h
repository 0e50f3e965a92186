#pragma once

// The SnakeBeta activation of the neural vocoders as one CPU node: y = x + sin(x*a)^2 * b with a
// and b one value per channel. It takes the steps of the five-node chain mul, sin, sqr, mul, add
// (each rounded as those nodes round) while reading and writing the activation once, and reads
// the per-channel values once per row instead of once per element. Its sine follows glibc 2.36's
// sinf below 120 in magnitude (the running library's sinf from there on): where that is the
// running library, the node gives the chain's bits; on any other, its sine there is within 0.561
// units in the last place of the exact sine (ext-snake-lanes.h). A custom node of the CPU back
// end: graphs for other back ends keep the chain.

#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// x: [T, C, N] F32 with contiguous rows; a, b: C F32 values each, contiguous. Result [T, C, N] F32.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_snake_beta(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b);

// The node's steps on one row outside a graph, for code that applies the activation itself:
// y[i] = x[i] + sin(x[i]*a)^2 * b for i < n, with the node's bits. y may be x.
GGML_BACKEND_API void ggml_cpu_vec_snake(int64_t n, float * y, const float * x, float a, float b);

// y[i] = sin(x[i]) for i < n, through the node's sine lanes (y may be x): glibc 2.36's sinf,
// whose steps the lanes follow for arguments below 120 in magnitude (within 0.561 units in the
// last place of the exact sine on any library), the running library's sinf beyond. For checking
// the lanes against the library and the exact sine over every float.
GGML_BACKEND_API void ggml_cpu_vec_sinf(int64_t n, float * y, const float * x);

#ifdef __cplusplus
}
#endif
