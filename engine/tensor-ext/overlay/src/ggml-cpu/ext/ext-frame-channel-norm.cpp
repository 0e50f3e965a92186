// Layer normalisation over the channels of frames laid out channel by channel (ggml_cpu_layer_norm_channels
// in ggml-cpu-ext-frames.h), alone or with the Mish and the sums after it
// (ggml_cpu_layer_norm_channels_mish).
//
// A work item takes a block of frames: it gathers their channels into rows (each channel's run of
// the block's frames is one short contiguous read), normalises each row as ggml_cpu_layer_norm
// does, and scatters the rows back the same way. No transposed copy of the tensor goes through
// memory, and the row arithmetic is the shared row function's. The steps after the norm run on
// the block while it is in cache, each value in the order the separate nodes take it, so a
// convolution block's tail is one node and one pass instead of three.

#include "ggml-cpu-ext-frames.h"

#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ggml-cpu-ext-libm.h"

#include "ext-item-claims.h"
#include "ext-layer-norm-row.h"
#include "ext-transpose-block.h"

namespace {

constexpr int kEpsilonParam = 8;
constexpr int kStepsParam = 9;  // which steps follow the norm (Step bits)
static_assert(sizeof(ggml_custom_op_params) <= kEpsilonParam * sizeof(int32_t), "the epsilon overlaps the record");
static_assert(kStepsParam < kItemClaimParam, "the settings overlap the item claims");

enum Step : int32_t {
    kMish = 1,
    kShift = 2,     // the next source after weight and bias: one value per channel and plane
    kResidual = 4,  // the source after that (or after the bias): x's shape
    kFramesMajor = 8,  // the result holds each frame's channels side by side
};

std::atomic<uint64_t> mish_nodes_run{0};

constexpr std::int64_t kFrames = 16;  // frames per work item

void channel_norm_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    GGML_UNUSED(userdata);
    const ggml_tensor* x = dst->src[0];
    const float* weight = static_cast<const float*>(dst->src[1]->data);
    const float* bias = static_cast<const float*>(dst->src[2]->data);
    const float eps = ggml_get_op_params_f32(dst, kEpsilonParam);
    const std::int32_t steps = ggml_get_op_params_i32(dst, kStepsParam);
    int next_source = 3;
    const float* shift = (steps & kShift) != 0 ? static_cast<const float*>(dst->src[next_source++]->data) : nullptr;
    const ggml_tensor* residual = (steps & kResidual) != 0 ? dst->src[next_source] : nullptr;
    const std::int64_t frames = x->ne[0];
    const std::int64_t channels = x->ne[1];
    const std::int64_t blocks = (frames + kFrames - 1) / kFrames;
    const std::int64_t planes = x->ne[2] * x->ne[3];

    // The block's rows before and after normalisation; grown once per worker to the widest
    // channel count it meets, bounded by the graph's shapes.
    thread_local std::vector<float> rows;
    const std::size_t needed = static_cast<std::size_t>(2 * kFrames * channels);
    if (rows.size() < needed) rows.resize(needed);
    float* gathered = rows.data();
    float* normalised = gathered + kFrames * channels;

    ggml_claim_items(dst, planes * blocks, nth, [&](std::int64_t item) {
        const std::int64_t plane = item / blocks;
        const std::int64_t i2 = plane % x->ne[2];
        const std::int64_t i3 = plane / x->ne[2];
        const std::int64_t f0 = (item % blocks) * kFrames;
        const std::int64_t count = std::min(kFrames, frames - f0);
        const char* from = static_cast<const char*>(x->data) + i2 * x->nb[2] + i3 * x->nb[3];
        char* to = static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3];
        // each channel's run of the block's frames into the frames' rows, sixteen by sixteen
        // through vector registers
        ggml_square_blocks::transpose(reinterpret_cast<const float*>(from) + f0,
                                      static_cast<std::int64_t>(x->nb[1] / sizeof(float)), gathered, channels,
                                      channels, count);
        ggml_ext_layer_norm_row_run(gathered, normalised, count, channels, weight, bias, eps);
        const float* result = normalised;
        if ((steps & kMish) != 0) {
            // the gathered rows are spent: the activation goes there
            ggml_cpu_vec_mish(count * channels, gathered, normalised);
            result = gathered;
        }
        const auto residual_of = [&](std::int64_t c) {
            return reinterpret_cast<const float*>(static_cast<const char*>(residual->data) + c * residual->nb[1] +
                                                  i2 * residual->nb[2] + i3 * residual->nb[3]) + f0;
        };
        if ((steps & kFramesMajor) != 0) {
            // the rows are the result's layout already: each frame's channels in turn
            for (std::int64_t f = 0; f < count; ++f) {
                float* out = reinterpret_cast<float*>(to + (f0 + f) * dst->nb[1]);
                const float* v = result + f * channels;
                const float* s = shift != nullptr ? shift + plane * channels : nullptr;
                for (std::int64_t c = 0; c < channels; ++c) {
                    float t = v[c];
                    if (s != nullptr) t = t + s[c];
                    if (residual != nullptr) t = t + residual_of(c)[f];
                    out[c] = t;
                }
            }
            return;
        }
        ggml_square_blocks::transpose(result, channels, reinterpret_cast<float*>(to) + f0,
                                      static_cast<std::int64_t>(dst->nb[1] / sizeof(float)), count, channels);
        if (shift == nullptr && residual == nullptr) return;
        for (std::int64_t c = 0; c < channels; ++c) {
            float* out = reinterpret_cast<float*>(to + c * dst->nb[1]) + f0;
            if (shift != nullptr) {
                const float s = shift[plane * channels + c];
                for (std::int64_t f = 0; f < count; ++f) out[f] = out[f] + s;
            }
            if (residual != nullptr) {
                const float* r = residual_of(c);
                for (std::int64_t f = 0; f < count; ++f) out[f] = out[f] + r[f];
            }
        }
    }, [&] {
        if (steps != 0) mish_nodes_run.fetch_add(1, std::memory_order_relaxed);
    });
}

bool f32_vector(const ggml_tensor* t, std::int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

namespace {

ggml_tensor* channel_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps,
                          std::int32_t steps, ggml_tensor* shift, ggml_tensor* residual) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    GGML_ASSERT(f32_vector(weight, x->ne[1]) && f32_vector(bias, x->ne[1]) && eps >= 0.0f);
    ggml_tensor* args[5] = {x, weight, bias};
    int n_args = 3;
    if (shift != nullptr) {
        GGML_ASSERT(f32_vector(shift, x->ne[1] * x->ne[2] * x->ne[3]));
        args[n_args++] = shift;
        steps |= kShift;
    }
    if (residual != nullptr) {
        GGML_ASSERT(residual->type == GGML_TYPE_F32 && ggml_is_contiguous(residual) && ggml_are_same_shape(residual, x));
        args[n_args++] = residual;
        steps |= kResidual;
    }
    const bool frames_major = (steps & kFramesMajor) != 0;
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[frames_major ? 1 : 0], x->ne[frames_major ? 0 : 1],
                                       x->ne[2], x->ne[3], args, n_args, channel_norm_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kEpsilonParam, eps);
    ggml_set_op_params_i32(node, kStepsParam, steps);
    return node;
}

}  // namespace

ggml_tensor* ggml_cpu_layer_norm_channels(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                                          float eps) {
    return channel_norm(ctx, x, weight, bias, eps, 0, nullptr, nullptr);
}

ggml_tensor* ggml_cpu_layer_norm_channels_mish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight,
                                               ggml_tensor* bias, float eps, ggml_tensor* shift,
                                               ggml_tensor* residual, bool frames_major) {
    return channel_norm(ctx, x, weight, bias, eps, kMish | (frames_major ? kFramesMajor : 0), shift, residual);
}

uint64_t ggml_cpu_channel_norm_mish_run(void) { return mish_nodes_run.load(std::memory_order_relaxed); }
