// SnakeBeta on the CPU (ggml-cpu-ext-snake.h): whole vectors of a row through the lanes of
// ext-snake-lanes.h, the rest one by one, both with the chain's bits.

#include "ggml-cpu-ext-snake.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cstdint>

#include "ext-frame-limit.h"
#include "ext-snake-lanes.h"

namespace {

using lanes = ggml_f32_lanes;

void snake_row(const float * x, float * y, int64_t T, float ac, float bc) {
    const lanes::v a = lanes::bcast(ac);
    const lanes::v b = lanes::bcast(bc);
    int64_t t = 0;
    for (; t + lanes::n <= T; t += lanes::n) {
        lanes::store(y + t, ggml_snake_lanes::snake(lanes::load(x + t), a, b));
    }
    for (; t < T; ++t) {
        y[t] = ggml_snake_lanes::snake(x[t], ac, bc);
    }
}

bool is_dense_f32(const ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

} // namespace

void ggml_ext_snake_beta_forward(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor * x = dst->src[0];
    const float * a = (const float *) dst->src[1]->data;
    const float * b = (const float *) dst->src[2]->data;
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t rows = C * x->ne[2];
    const ggml_frame_span span = ggml_limited_frames(dst, T);

    // rows in equal ranges over the shares
    const int64_t per_share = (rows + nth - 1) / nth;
    const int64_t r0 = std::min<int64_t>(per_share * ith, rows);
    const int64_t r1 = std::min<int64_t>(r0 + per_share, rows);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t c = r % C;
        const int64_t n = r / C;
        const float * xr = (const float *) ((const char *) x->data + c*x->nb[1] + n*x->nb[2]);
        snake_row(xr + span.lo, (float *) dst->data + r*T + span.lo, span.hi - span.lo, a[c], b[c]);
    }
}

ggml_tensor * ggml_cpu_snake_beta(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1);
    GGML_ASSERT(is_dense_f32(a) && ggml_nelements(a) == x->ne[1]);
    GGML_ASSERT(is_dense_f32(b) && ggml_nelements(b) == x->ne[1]);
    ggml_tensor * args[3] = { x, a, b };
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3,
                                        ggml_ext_snake_beta_forward, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(node, "snake_beta");
    return node;
}
