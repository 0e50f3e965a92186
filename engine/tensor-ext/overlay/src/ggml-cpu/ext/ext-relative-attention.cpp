// Self-attention with relative positions on the CPU (ggml-cpu-ext-relative-attention.h).
//
// A work item is one head's block of query rows. Its content scores against every key and its
// positional scores against the window of positions the block's rows reach go to the worker's
// buffers; each row then reads its shifted positional scores as a contiguous run of that window,
// and the softmax and the context follow. The products are the attention nodes' register tiles
// (ext-slice-products.h): each sum one fused multiply-add chain from 0 in the order of the summed
// index, the chains of ggml_cpu_attention_scores and _values.

#include "ggml-cpu-ext-relative-attention.h"

#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../ggml-cpu-impl.h"
#include "../vec.h"
#include "ext-dense-f32.h"
#include "ext-f32-lanes.h"
#include "ext-item-claims.h"
#include "ext-slice-products.h"

namespace {

using lanes = ggml_f32_lanes;
using ggml_slice::MR;
using ggml_slice::Slice;
constexpr std::int64_t kRowBlock = 4 * MR;  // query rows of one item: its buffers are this many rows long

// Rows [0, n) of a slice.
void product_rows(const Slice& s, std::int64_t n) { ggml_slice::rows(s, 0, n); }

// One row's content scores plus its shifted positional scores, scaled, plus the mask row (or
// none), as the library's add and softmax form them: (c + p) * scale + 1 * m. Returns the largest.
float combine_row(float* scores, const float* positional, const float* mask, float scale, std::int64_t keys) {
    const lanes::v s = lanes::bcast(scale);
    lanes::v lane_max = lanes::bcast(-INFINITY);
    std::int64_t j = 0;
    for (; j + lanes::n <= keys; j += lanes::n) {
        lanes::v x = lanes::mul(lanes::add(lanes::load(scores + j), lanes::load(positional + j)), s);
        if (mask != nullptr) x = lanes::add(x, lanes::load(mask + j));
        lanes::store(scores + j, x);
        lane_max = lanes::max(lane_max, x);
    }
    float max = -INFINITY;
    for (; j < keys; ++j) {
        float x = (scores[j] + positional[j]) * scale;
        if (mask != nullptr) x += mask[j];
        scores[j] = x;
        max = MAX(max, x);
    }
    float lane_values[lanes::n];
    lanes::store(lane_values, lane_max);
    for (int k = 0; k < lanes::n; ++k) max = MAX(max, lane_values[k]);
    return max;
}

// The node's scale, after the custom-node record in op_params.
constexpr int kScaleParam = 8;
static_assert(sizeof(ggml_custom_op_params) <= kScaleParam * sizeof(int32_t), "the scale overlaps the record");
static_assert(kScaleParam < kItemClaimParam, "the scale overlaps the item claims");

std::atomic<std::uint64_t> nodes_run{0};

void relative_attention_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    GGML_UNUSED(userdata);
    const ggml_tensor* q = dst->src[0];
    const float* bias_u = static_cast<const float*>(dst->src[1]->data);
    const float* bias_v = static_cast<const float*>(dst->src[2]->data);
    const ggml_tensor* kt = dst->src[3];
    const ggml_tensor* pt = dst->src[4];
    const ggml_tensor* v = dst->src[5];
    const ggml_tensor* mask = dst->src[6];
    const float scale = ggml_get_op_params_f32(dst, kScaleParam);
    const std::int64_t frames = q->ne[1];
    const std::int64_t width = q->ne[0];
    const std::int64_t head_dim = kt->ne[1];
    const std::int64_t heads = kt->ne[2];
    const std::int64_t positions = pt->ne[0];  // 2 * frames - 1
    const std::int64_t blocks = (frames + kRowBlock - 1) / kRowBlock;
    const std::int64_t window = frames + kRowBlock - 1;  // positions a whole block's rows reach
    const bool mask_per_query = mask != nullptr && mask->ne[1] > 1;
    const std::int64_t mask_row = mask_per_query ? static_cast<std::int64_t>(mask->nb[1] / sizeof(float)) : 0;

    // Grown once per worker to the longest length it meets: rows of one block, so linear in the
    // length and bounded by the graph's shapes.
    thread_local std::vector<float> buffer;
    const std::size_t need = static_cast<std::size_t>(kRowBlock * (frames + window + 2 * head_dim));
    if (buffer.size() < need) buffer.resize(need);
    float* scores = buffer.data();                  // the block's scores, then probabilities
    float* shifted = scores + kRowBlock * frames;   // the block's positional scores over its window
    float* queries_u = shifted + kRowBlock * window;
    float* queries_v = queries_u + kRowBlock * head_dim;

    ggml_claim_items(dst, heads * blocks, nth, [&](std::int64_t item) {
        const std::int64_t h = item / blocks;
        const std::int64_t r0 = (item % blocks) * kRowBlock;
        const std::int64_t n = std::min(kRowBlock, frames - r0);
        const std::int64_t channel = h * head_dim;
        for (std::int64_t r = 0; r < n; ++r) {
            const float* row = static_cast<const float*>(q->data) + (r0 + r) * width + channel;
            for (std::int64_t d = 0; d < head_dim; ++d) {
                queries_u[r * head_dim + d] = row[d] + bias_u[channel + d];
                queries_v[r * head_dim + d] = row[d] + bias_v[channel + d];
            }
        }
        // Row r0 + r reads position column frames - 1 - (r0 + r) + j for key j: the block's rows
        // reach columns from `first` on, frames + n - 1 of them, and row r starts n - 1 - r in.
        const std::int64_t first = frames - r0 - n;
        const std::int64_t reach = frames + n - 1;
        product_rows(Slice{queries_u, head_dim, static_cast<const float*>(kt->data) + h * frames * head_dim, frames,
                           scores, frames, head_dim, frames},
                     n);
        product_rows(Slice{queries_v, head_dim, static_cast<const float*>(pt->data) + h * positions * head_dim + first,
                           positions, shifted, reach, head_dim, reach},
                     n);
        for (std::int64_t r = 0; r < n; ++r) {
            float* row = scores + r * frames;
            const float* mask_values =
                mask != nullptr ? static_cast<const float*>(mask->data) + (r0 + r) * mask_row : nullptr;
            const float max = combine_row(row, shifted + r * reach + (n - 1 - r), mask_values, scale, frames);
            const ggml_float sum = 1.0 / ggml_vec_soft_max_f32(static_cast<int>(frames), row, row, max);
            ggml_vec_scale_f32(static_cast<int>(frames), row, static_cast<float>(sum));
        }
        product_rows(Slice{scores, frames, static_cast<const float*>(v->data) + channel, width,
                           static_cast<float*>(dst->data) + r0 * width + channel, width, frames, head_dim},
                     n);
    }, [] { nodes_run.fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace

ggml_tensor* ggml_cpu_relative_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                                         ggml_tensor* keys_t, ggml_tensor* positions_t, ggml_tensor* v,
                                         ggml_tensor* mask, float scale) {
    GGML_ASSERT(ggml_ext_dense_f32(q) && ggml_ext_dense_f32(v) && ggml_ext_dense_f32(keys_t) && ggml_ext_dense_f32(positions_t));
    GGML_ASSERT(ggml_ext_dense_f32(bias_u) && ggml_ext_dense_f32(bias_v));
    const std::int64_t frames = q->ne[1];
    GGML_ASSERT(ggml_are_same_shape(q, v) && q->ne[2] == 1 && q->ne[3] == 1 && frames >= 1);
    GGML_ASSERT(keys_t->ne[0] == frames && keys_t->ne[1] * keys_t->ne[2] == q->ne[0] && keys_t->ne[3] == 1);
    GGML_ASSERT(positions_t->ne[0] == 2 * frames - 1 && positions_t->ne[1] == keys_t->ne[1] &&
                positions_t->ne[2] == keys_t->ne[2] && positions_t->ne[3] == 1);
    GGML_ASSERT(ggml_nelements(bias_u) == q->ne[0] && ggml_nelements(bias_v) == q->ne[0]);
    GGML_ASSERT(mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) &&
                                    mask->ne[0] == frames && (mask->ne[1] == 1 || mask->ne[1] >= frames)));
    ggml_tensor* args[7] = {q, bias_u, bias_v, keys_t, positions_t, v, mask};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], frames, 1, 1, args, mask != nullptr ? 7 : 6,
                                       relative_attention_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kScaleParam, scale);
    ggml_set_name(node, "relative_attention");
    return node;
}

uint64_t ggml_cpu_relative_attention_run(void) { return nodes_run.load(std::memory_order_relaxed); }
