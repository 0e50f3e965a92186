#pragma once

// Layout changes of frame tensors as custom nodes of the CPU back end, in place of the
// library's element-by-element copy of a permuted view; graphs for other back ends keep
// ggml_cont of the permutation. Values are copied, never computed.

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// x [A, B, C, D] F32 whose rows are contiguous (nb[0] a float; nb[1], nb[2], nb[3] free, so a
// column slice of a wider product serves) to the dense [B, A, C, D]: y[j, i, c, d] = x[i, j, c, d].
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_transpose_frames(
        struct ggml_context * ctx,
        struct ggml_tensor  * x);

#ifdef __cplusplus
}
#endif
