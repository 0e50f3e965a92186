// SnakeBeta on the CPU (ggml-cpu-ext-snake.h): a row's values through the lanes of
// ext-snake-lanes.h, its last ones as one vector of masked lanes, with the chain's steps (its bits
// where the C library is glibc 2.36).

#include "ggml-cpu-ext-snake.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cstdint>

#include "ext-dense-f32.h"
#include "ext-frame-limit.h"
#include "ext-item-claims.h"
#include "ext-snake-lanes.h"

namespace {

using lanes = ggml_f32_lanes;

// Frames of one work item: whole vectors, enough that claiming one costs little beside it.
constexpr int64_t kItemFrames = 128 * lanes::n;
static_assert(sizeof(ggml_custom_op_params) <= kItemClaimParam * sizeof(int32_t), "the record overlaps the claims");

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

    // items of a row's frames claimed one by one: a share whose thread the system stops holds
    // up one item, not a fixed part of the rows
    GGML_UNUSED(ith);
    const int64_t pieces = std::max<int64_t>(1, (span.hi - span.lo + kItemFrames - 1) / kItemFrames);
    ggml_claim_items(dst, rows * pieces, nth, [&](int64_t item) {
        const int64_t r = item / pieces;
        const int64_t c = r % C;
        const int64_t n = r / C;
        const int64_t t0 = span.lo + item % pieces * kItemFrames;
        const int64_t t1 = std::min(t0 + kItemFrames, span.hi);
        const float * xr = (const float *) ((const char *) x->data + c*x->nb[1] + n*x->nb[2]);
        ggml_snake_lanes::snake_row(xr + t0, (float *) dst->data + r*T + t0, t1 - t0, a[c], b[c]);
    });
}

ggml_tensor * ggml_cpu_snake_beta(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1);
    GGML_ASSERT(ggml_ext_dense_f32(a) && ggml_nelements(a) == x->ne[1]);
    GGML_ASSERT(ggml_ext_dense_f32(b) && ggml_nelements(b) == x->ne[1]);
    ggml_tensor * args[3] = { x, a, b };
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3,
                                        ggml_ext_snake_beta_forward, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(node, "snake_beta");
    return node;
}

void ggml_cpu_vec_snake(int64_t n, float * y, const float * x, float a, float b) {
    ggml_snake_lanes::snake_row(x, y, n, a, b);
}

void ggml_cpu_vec_sinf(int64_t n, float * y, const float * x) {
    ggml_snake_lanes::sine_row(x, y, n);
}
