// Row steps of the frame networks on the CPU (ggml-cpu-ext-frames.h): each node makes one pass
// per row through the library's own row functions and element operations, in the order of the
// chain of nodes it stands for, so the bits are that chain's without its extra passes over the
// tensor and its nodes.

#include "ggml-cpu-ext-frames.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "../vec.h"
#include "ext-item-claims.h"
#include "ext-layer-norm-row.h"

namespace {

// The node's epsilon, after the custom-node record in op_params.
constexpr int kEpsilonParam = 8;
static_assert(sizeof(ggml_custom_op_params) <= kEpsilonParam * sizeof(int32_t), "the epsilon overlaps the record");
static_assert(kEpsilonParam < kItemClaimParam, "the epsilon overlaps the item claims");

// Row `row` of t (rows counted over ne1, ne2, ne3).
template <typename T, typename Tensor>
T* row_of(Tensor* t, std::int64_t row) {
    const std::int64_t i1 = row % t->ne[1];
    const std::int64_t i2 = row / t->ne[1] % t->ne[2];
    const std::int64_t i3 = row / (t->ne[1] * t->ne[2]);
    using Byte = std::conditional_t<std::is_const_v<Tensor>, const char, char>;
    return reinterpret_cast<T*>(static_cast<Byte*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

void layer_norm_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor* x = dst->src[0];
    const float* weight = static_cast<const float*>(dst->src[1]->data);
    const float* bias = static_cast<const float*>(dst->src[2]->data);
    const float eps = ggml_get_op_params_f32(dst, kEpsilonParam);
    const std::int64_t n = x->ne[0];
    const std::int64_t rows = ggml_nrows(x);
    // groups of consecutive rows, claimed: a row is computed the same way in any group
    const std::int64_t groups = (rows + GGML_EXT_ROW_SUMS - 1) / GGML_EXT_ROW_SUMS;
    GGML_UNUSED(ith);
    ggml_claim_items(dst, groups, nth, [&](std::int64_t group) {
        const std::int64_t first = group * GGML_EXT_ROW_SUMS;
        const int count = static_cast<int>(std::min<std::int64_t>(GGML_EXT_ROW_SUMS, rows - first));
        const float* in[GGML_EXT_ROW_SUMS];
        float* out[GGML_EXT_ROW_SUMS];
        for (int r = 0; r < count; ++r) {
            in[r] = row_of<const float>(x, first + r);
            out[r] = row_of<float>(dst, first + r);
        }
        ggml_ext_layer_norm_rows(in, out, count, n, weight, bias, eps);
    });
}

// gelu_erf(y + bias): the sum, then the library's row function for the error-function GELU.
void bias_gelu_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor* y = dst->src[0];
    const float* bias = static_cast<const float*>(dst->src[1]->data);
    const std::int64_t n = y->ne[0];
    for (std::int64_t row = ith; row < ggml_nrows(y); row += nth) {
        const float* in = row_of<const float>(y, row);
        float* out = row_of<float>(dst, row);
        for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] + bias[i];
        ggml_vec_gelu_erf_f32(static_cast<int>(n), out, out);
    }
}

// (y + bias) + residual, two sums in that order.
void bias_residual_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor* y = dst->src[0];
    const float* bias = static_cast<const float*>(dst->src[1]->data);
    const ggml_tensor* residual = dst->src[2];
    const std::int64_t n = y->ne[0];
    for (std::int64_t row = ith; row < ggml_nrows(y); row += nth) {
        const float* in = row_of<const float>(y, row);
        const float* r = row_of<const float>(residual, row);
        float* out = row_of<float>(dst, row);
        for (std::int64_t i = 0; i < n; ++i) out[i] = (in[i] + bias[i]) + r[i];
    }
}

bool f32_rows(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

bool f32_vector(const ggml_tensor* t, std::int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

ggml_tensor* ggml_cpu_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                                 float eps) {
    GGML_ASSERT(f32_rows(x) && f32_vector(weight, x->ne[0]) && f32_vector(bias, x->ne[0]) && eps >= 0.0f);
    ggml_tensor* args[3] = {x, weight, bias};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                       layer_norm_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kEpsilonParam, eps);
    return node;
}

ggml_tensor* ggml_cpu_bias_gelu_erf(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
    GGML_ASSERT(f32_rows(y) && f32_vector(bias, y->ne[0]));
    ggml_tensor* args[2] = {y, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, 2, bias_gelu_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_cpu_bias_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual) {
    GGML_ASSERT(f32_rows(y) && f32_vector(bias, y->ne[0]) && f32_rows(residual) && ggml_are_same_shape(y, residual));
    ggml_tensor* args[3] = {y, bias, residual};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, 3, bias_residual_node,
                          GGML_N_TASKS_MAX, nullptr);
}
