#pragma once

// Library-internal builders shared between the standard constructors and the
// engine's result-type variants.

#include "ggml.h"

#ifdef  __cplusplus
extern "C" {
#endif

// the library's matrix-product shape test (a.ne0 = b.ne0, b broadcastable over a), under its
// own name so that failed checks read the same as the library's
static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0]           == t1->ne[0])  &&
           (t1->ne[2]%t0->ne[2] == 0)          &&
           (t1->ne[3]%t0->ne[3] == 0);
}

struct ggml_tensor * ggml_mul_mat_typed(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        enum ggml_type        type);

struct ggml_tensor * ggml_conv_3d_direct_typed(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        int                   s0,
        int                   s1,
        int                   s2,
        int                   p0,
        int                   p1,
        int                   p2,
        int                   d0,
        int                   d1,
        int                   d2,
        int                   c,
        int                   n,
        int                   oc,
        enum ggml_type        type);

#ifdef  __cplusplus
}
#endif
