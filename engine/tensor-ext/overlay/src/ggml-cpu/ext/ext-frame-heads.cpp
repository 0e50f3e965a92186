// The query/key/value step of frame attention in one node (ggml-cpu-ext-frame-heads.h).
//
// The library's chain reads the product three times (its bias, the queries' rotation, the keys'
// rotation) and the rotated keys once more to transpose them, a node and a step boundary each.
// Here a work item takes a tile of frames: it works out their angles once for every sequence and
// head, then per sequence and frame adds the bias, rotates the query and key heads and writes the
// values, and moves the tile's rotated keys across the diagonal into their rows. The sums are the
// chain's float additions, and the angles and rotations come from the library's own row
// functions, so the bits are the chain's. The values leave in rows of one head each, so that the
// attention reads a head's values in order without copying them.

#include "ggml-cpu-ext-frame-heads.h"

#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ext-item-claims.h"
#include "ext-rope-row.h"
#include "ext-transpose-block.h"

namespace {

constexpr std::int64_t kFrames = ggml_square_blocks::kBlock;  // frames of a work item

// The node's settings after the custom-node record.
constexpr int kHeadsParam = 8;
constexpr int kModeParam = 9;
constexpr int kFreqBaseParam = 10;
constexpr int kFreqScaleParam = 11;
constexpr int kAttnFactorParam = 12;
static_assert(sizeof(ggml_custom_op_params) <= kHeadsParam * sizeof(int32_t), "settings overlap the record");
static_assert(kAttnFactorParam < kItemClaimParam, "settings overlap the item claims");

std::atomic<std::uint64_t> nodes_run{0};

// The rotation's settings in a node's op_params, and a row rotator made from them.
void set_rope(ggml_tensor* node, const ggml_cpu_frame_heads_rope* rope) {
    ggml_set_op_params_i32(node, kModeParam, rope->mode);
    ggml_set_op_params_f32(node, kFreqBaseParam, rope->freq_base);
    ggml_set_op_params_f32(node, kFreqScaleParam, rope->freq_scale);
    ggml_set_op_params_f32(node, kAttnFactorParam, rope->attn_factor);
}

bool same_rope(const ggml_tensor* node, const ggml_cpu_frame_heads_rope* rope) {
    return ggml_get_op_params_i32(node, kModeParam) == rope->mode &&
           ggml_get_op_params_f32(node, kFreqBaseParam) == rope->freq_base &&
           ggml_get_op_params_f32(node, kFreqScaleParam) == rope->freq_scale &&
           ggml_get_op_params_f32(node, kAttnFactorParam) == rope->attn_factor;
}

ggml_rope_row rope_row(const ggml_tensor* node, std::int64_t dims) {
    return ggml_rope_row(dims, ggml_get_op_params_i32(node, kModeParam), ggml_get_op_params_f32(node, kFreqBaseParam),
                         ggml_get_op_params_f32(node, kFreqScaleParam), ggml_get_op_params_f32(node, kAttnFactorParam));
}

// Each position's angles in a row of their own, tiles of frames claimed by the shares.
void frame_angles_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    GGML_UNUSED(ith);
    const std::int64_t dims = dst->ne[0];
    const std::int64_t frames = dst->ne[1];
    ggml_rope_row rope = rope_row(dst, dims);
    const auto* pos = static_cast<const std::int32_t*>(dst->src[0]->data);
    float* out = static_cast<float*>(dst->data);
    ggml_claim_items(dst, (frames + kFrames - 1) / kFrames, nth, [&](std::int64_t item) {
        for (std::int64_t t = item * kFrames; t < std::min((item + 1) * kFrames, frames); ++t) {
            rope.angles(pos + t, out + t * dims);
        }
    });
}

void frame_heads_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    GGML_UNUSED(ith);
    const ggml_tensor* p = dst->src[0];
    const ggml_tensor* positions = dst->src[1];
    const ggml_tensor* bias_t = dst->src[2];
    const std::int64_t width = dst->ne[0];  // W
    const std::int64_t frames = dst->ne[1];
    const std::int64_t sequences = dst->ne[2];
    const std::int64_t heads = ggml_get_op_params_i32(dst, kHeadsParam);
    const std::int64_t dims = width / heads;
    ggml_rope_row rope = rope_row(dst, dims);
    const auto* pos = static_cast<const std::int32_t*>(positions->data);
    const float* bias = bias_t != nullptr ? static_cast<const float*>(bias_t->data) : nullptr;
    const std::size_t plane = static_cast<std::size_t>(width * frames * sequences) * sizeof(float);
    char* q_out = static_cast<char*>(dst->data);
    char* k_out = q_out + plane;
    char* v_out = k_out + plane;

    static thread_local std::vector<float> buffer;
    buffer.resize(static_cast<std::size_t>(kFrames * dims + 2 * width + kFrames * width));
    float* cache = buffer.data();             // the tile's angles, a frame per row
    float* sums = cache + kFrames * dims;     // a frame's queries and keys with their bias
    float* keys = sums + 2 * width;           // the tile's rotated keys, a frame per row

    // Frames [t0, t0 + count) of sequence b, their angles in cache.
    const auto tile = [&](std::int64_t b, std::int64_t t0, std::int64_t count) {
        for (std::int64_t f = 0; f < count; ++f) {
            const std::int64_t t = t0 + f;
            const float* row = reinterpret_cast<const float*>(static_cast<const char*>(p->data) + t * p->nb[1] + b * p->nb[2]);
            const std::size_t at = static_cast<std::size_t>((b * frames + t) * width) * sizeof(float);
            if (bias != nullptr) {
                for (std::int64_t i = 0; i < 2 * width; ++i) sums[i] = row[i] + bias[i];
            } else {
                std::memcpy(sums, row, static_cast<std::size_t>(2 * width) * sizeof(float));
            }
            // Each head's values go to rows of their own, the frame's row in that head's block.
            for (std::int64_t h = 0; h < heads; ++h) {
                float* v = reinterpret_cast<float*>(v_out) + ((b * heads + h) * frames + t) * dims;
                const float* from = row + 2 * width + h * dims;
                if (bias != nullptr) {
                    const float* add = bias + 2 * width + h * dims;
                    for (std::int64_t i = 0; i < dims; ++i) v[i] = from[i] + add[i];
                } else {
                    std::memcpy(v, from, static_cast<std::size_t>(dims) * sizeof(float));
                }
            }
            float* q = reinterpret_cast<float*>(q_out + at);
            const float* angles = cache + f * dims;
            for (std::int64_t h = 0; h < heads; ++h) {
                rope.rotate(sums + h * dims, q + h * dims, angles);
                rope.rotate(sums + width + h * dims, keys + f * width + h * dims, angles);
            }
        }
        // keys_t row (h*dims + j) of sequence b holds value j of head h for every frame
        char* to = k_out + static_cast<std::size_t>(b * width * frames + t0) * sizeof(float);
        const std::size_t from_row = static_cast<std::size_t>(width) * sizeof(float);
        const std::size_t to_row = static_cast<std::size_t>(frames) * sizeof(float);
        const char* from = reinterpret_cast<const char*>(keys);
        for (std::int64_t c0 = 0; c0 < width; c0 += ggml_square_blocks::kBlock) {
            const std::int64_t c1 = std::min(c0 + ggml_square_blocks::kBlock, width);
#if defined(GGML_SQUARE_BLOCKS_IN_REGISTERS)
            if (count == kFrames && c1 - c0 == ggml_square_blocks::kBlock) {
                ggml_square_blocks::transpose_block(from, from_row, to, to_row, 0, c0);
                continue;
            }
#endif
            ggml_square_blocks::copy_block(from, from_row, to, to_row, 0, count, c0, c1);
        }
    };

    // an item: a tile of frames of every sequence, whose angles serve them all
    const std::int64_t tiles = (frames + kFrames - 1) / kFrames;
    ggml_claim_items(dst, tiles, nth, [&](std::int64_t item) {
        const std::int64_t t0 = item * kFrames;
        const std::int64_t count = std::min(kFrames, frames - t0);
        for (std::int64_t f = 0; f < count; ++f) rope.angles(pos + t0 + f, cache + f * dims);
        for (std::int64_t b = 0; b < sequences; ++b) tile(b, t0, count);
    }, [] { nodes_run.fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace

ggml_cpu_frame_heads ggml_cpu_frame_heads_rotated(ggml_context* ctx, ggml_tensor* p, ggml_tensor* bias,
                                                  ggml_tensor* positions, int heads,
                                                  const ggml_cpu_frame_heads_rope* rope) {
    GGML_ASSERT(p->type == GGML_TYPE_F32 && p->nb[0] == sizeof(float) && p->ne[3] == 1);
    GGML_ASSERT(heads > 0 && p->ne[0] % (3 * heads) == 0 && (p->ne[0] / (3 * heads)) % 2 == 0);
    GGML_ASSERT(bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
                                    ggml_nelements(bias) == p->ne[0]));
    GGML_ASSERT(positions->type == GGML_TYPE_I32 && ggml_is_contiguous(positions) &&
                ggml_nelements(positions) == p->ne[1]);
    GGML_ASSERT(rope->mode == GGML_ROPE_TYPE_NORMAL || rope->mode == GGML_ROPE_TYPE_NEOX);
    const std::int64_t width = p->ne[0] / 3;
    const std::int64_t frames = p->ne[1];
    const std::int64_t sequences = p->ne[2];
    ggml_tensor* args[3] = {p, positions, bias};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, width, frames, sequences, 3, args, bias != nullptr ? 3 : 2,
                                       frame_heads_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_i32(node, kHeadsParam, heads);
    set_rope(node, rope);
    ggml_set_name(node, "frame_heads");
    const std::size_t f = sizeof(float);
    const std::size_t plane = node->nb[3];
    const std::int64_t dims = width / heads;
    ggml_cpu_frame_heads parts;
    parts.q = ggml_view_3d(ctx, node, width, frames, sequences, node->nb[1], node->nb[2], 0);
    parts.keys_t = ggml_view_4d(ctx, node, frames, dims, heads, sequences, frames * f, frames * dims * f,
                                frames * width * f, plane);
    parts.v = ggml_view_4d(ctx, node, dims, frames, heads, sequences, dims * f, frames * dims * f, frames * width * f,
                           2 * plane);
    return parts;
}

uint64_t ggml_cpu_frame_heads_run(void) { return nodes_run.load(std::memory_order_relaxed); }

ggml_tensor* ggml_cpu_frame_angles(ggml_context* ctx, ggml_tensor* positions, int dims,
                                   const ggml_cpu_frame_heads_rope* rope) {
    GGML_ASSERT(positions->type == GGML_TYPE_I32 && ggml_is_contiguous(positions));
    GGML_ASSERT(dims > 0 && dims % 2 == 0);
    GGML_ASSERT(rope->mode == GGML_ROPE_TYPE_NORMAL || rope->mode == GGML_ROPE_TYPE_NEOX);
    // every layer of a model rotates by the same positions: the first such node serves them all
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->op == GGML_OP_CUSTOM && t->src[0] == positions && t->ne[0] == dims &&
            std::strcmp(ggml_get_name(t), "frame_angles") == 0 && same_rope(t, rope)) {
            return t;
        }
    }
    ggml_tensor* args[1] = {positions};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, dims, ggml_nelements(positions), 1, 1, args, 1,
                                       frame_angles_node, GGML_N_TASKS_MAX, nullptr);
    set_rope(node, rope);
    ggml_set_name(node, "frame_angles");
    return node;
}
