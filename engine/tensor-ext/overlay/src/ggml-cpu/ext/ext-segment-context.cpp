// The segment context of CAM++ on the CPU (ggml-cpu-ext-segments.h). Each share takes whole
// channels; within a channel every sum runs over the frames in order with the arithmetic of the
// library nodes it replaces, so the result does not depend on the share count.

#include "ggml-cpu-ext-segments.h"

#include "ggml-impl.h"
#include "../vec.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kSegmentParam    = 8;  // after the custom-node record in op_params
constexpr int kZeroPaddedParam = 9;
static_assert(sizeof(ggml_custom_op_params) <= kSegmentParam * sizeof(int32_t), "settings overlap the record");

// ggml_mean of n values, as the library computes it.
float library_mean(const float * x, int64_t n) {
    float mean;
    ggml_vec_sum_f32((int) n, &mean, x);
    mean /= (float) n;
    return mean;
}

void segment_context(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor * x = dst->src[0];
    const int64_t segment = ggml_get_op_params_i32(dst, kSegmentParam);
    const bool zero_padded = ggml_get_op_params_i32(dst, kZeroPaddedParam) != 0;
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t per_share = (C + nth - 1) / nth;
    const int64_t c0 = std::min<int64_t>(per_share * ith, C);
    const int64_t c1 = std::min<int64_t>(c0 + per_share, C);
    for (int64_t c = c0; c < c1; ++c) {
        const float * row = (const float *) ((const char *) x->data + c*x->nb[1]);
        float * out = (float *) ((char *) dst->data + c*dst->nb[1]);
        const float whole = library_mean(row, T);
        for (int64_t start = 0; start < T; start += segment) {
            const int64_t n = std::min(segment, T - start);
            float value;
            if (zero_padded) {
                value = library_mean(row + start, n);
                if (n < segment) {
                    value *= (float) n / (float) segment;
                }
            } else {
                float sum = 0.0f;
                for (int64_t i = 0; i < n; ++i) {
                    sum += row[start + i];
                }
                if (n < segment) {
                    sum += 0.0f;  // the padding the pool reads: once turns a zero sum's sign as it does
                }
                sum /= (float) segment;
                value = sum * ((float) segment / (float) n);
            }
            const float y = value + whole;
            std::fill(out + start, out + start + n, y);
        }
    }
}

} // namespace

ggml_tensor * ggml_cpu_segment_context(ggml_context * ctx, ggml_tensor * x, int segment, bool zero_padded) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(segment >= 1);
    ggml_tensor * args[1] = { x };
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 1, segment_context,
                                        GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_i32(node, kSegmentParam, segment);
    ggml_set_op_params_i32(node, kZeroPaddedParam, zero_padded ? 1 : 0);
    ggml_set_name(node, "segment_context");
    return node;
}
