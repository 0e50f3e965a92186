// SnakeBeta on the CPU (ggml-cpu-ext-snake.h).

#include "ggml-cpu-ext-snake.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

void snake_beta(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor * x = dst->src[0];
    const float * a = (const float *) dst->src[1]->data;
    const float * b = (const float *) dst->src[2]->data;
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t rows = C * x->ne[2];

    // rows in equal ranges over the shares
    const int64_t per_share = (rows + nth - 1) / nth;
    const int64_t r0 = std::min<int64_t>(per_share * ith, rows);
    const int64_t r1 = std::min<int64_t>(r0 + per_share, rows);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t c = r % C;
        const int64_t n = r / C;
        const float * xr = (const float *) ((const char *) x->data + c*x->nb[1] + n*x->nb[2]);
        float * yr = (float *) dst->data + r*T;
        const float ac = a[c];
        const float bc = b[c];
        for (int64_t t = 0; t < T; ++t) {
            const float s = sinf(xr[t] * ac);
            const float s2 = s * s;
            yr[t] = xr[t] + s2 * bc;
        }
    }
}

bool is_dense_f32(const ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

} // namespace

ggml_tensor * ggml_cpu_snake_beta(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1);
    GGML_ASSERT(is_dense_f32(a) && ggml_nelements(a) == x->ne[1]);
    GGML_ASSERT(is_dense_f32(b) && ggml_nelements(b) == x->ne[1]);
    ggml_tensor * args[3] = { x, a, b };
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, snake_beta, GGML_N_TASKS_MAX,
                          nullptr);
}
