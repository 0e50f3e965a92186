#pragma once

// The SnakeBeta activation of the neural vocoders as one CPU node: y = x + sin(x*a)^2 * b with a
// and b one value per channel. It gives the bits of the five-node chain mul, sin, sqr, mul, add
// (each rounded as those nodes round) while reading and writing the activation once, and reads
// the per-channel values once per row instead of once per element. A custom node of the CPU
// back end: graphs for other back ends keep the chain.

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

#ifdef __cplusplus
}
#endif
