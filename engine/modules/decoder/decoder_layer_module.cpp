/*
 * Records the ggml graph of one transformer decoder layer, so the checks here run while the graph
 * is built and the arithmetic runs later. The public builds share one path: project_heads norms
 * the input and makes query, key and value heads, rotate_heads applies RoPE, an attention form is
 * chosen from the config, and finish_layer adds the output projection, the MLP and both residuals.
 * They differ in where older keys and values come from: build joins an optional prefix, while the
 * static-cache builds write the new steps into caches of fixed length and attend over those under
 * a mask. Rotation comes before joining or writing, so stored keys must already be rotated for
 * their own positions.
 */
#include "engine/modules/decoder/decoder_layer_module.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/attention_build.h"
#include "engine/modules/attention/fast_kv_set_rows_module.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/matmul_module.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/concat_range.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "engine/runtime/transformer_kv_cache.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Checked at construction and again by every build; returns D.
std::int64_t require_head_dim(const DecoderLayerConfig& config) {
    // The head counts must be positive before the divisibility test below, which would otherwise
    // divide by zero.
    if (config.num_attention_heads < 1 || config.num_key_value_heads < 1 || config.head_dim < 1) {
        fail("QwenDecoderLayerConfig attention dimensions must be positive");
    }
    if (config.hidden_size < 1 || config.intermediate_size < 1) {
        fail("QwenDecoderLayerConfig hidden sizes must be positive");
    }
    // The attention code takes group = num_attention_heads / num_key_value_heads with integer
    // division: 32 query heads over 8 key/value heads give 4 query heads per key/value head. With
    // a remainder, the repeated heads would not add up to the query heads.
    if (config.num_attention_heads % config.num_key_value_heads != 0) {
        fail("QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads");
    }
    const DecoderActivationCastPolicy& cast = config.activation_cast;
    // The type is checked only while casting is enabled, so a disabled policy may hold any value
    // here. The fused rounding test that follows applies either way.
    if (cast.enabled && !is_decoder_float_type(cast.type)) {
        fail("QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16");
    }
    if (cast.fused_bf16_rounding && cast.type != GGML_TYPE_BF16) {
        fail("QwenDecoderLayerConfig fused activation rounding requires bf16");
    }
    return config.head_dim;
}

// x rounded through the policy's type and back, recorded as F32 with x's shape.
TensorValue activation_cast(ModuleBuildContext& context, const TensorValue& x,
                            const DecoderActivationCastPolicy& policy) {
    ggml_context* ctx = require_ggml(context);
    const auto type = static_cast<ggml_type>(policy.type);
    ggml_tensor* node = nullptr;
    // F32 has nothing to round, so one cast to F32 is enough. The fused bf16 node replaces two
    // casts but is used only when the rows are contiguous; a tensor with gaps inside its rows
    // takes the pair of casts below, as f16 does.
    if (type == GGML_TYPE_F32) {
        node = ggml_cast(ctx, x.tensor, GGML_TYPE_F32);
    } else if (type == GGML_TYPE_BF16 && policy.fused_bf16_rounding && ggml_is_contiguous_rows(x.tensor)) {
        node = ggml_round_bf16(ctx, x.tensor);
    } else {
        node = ggml_cast(ctx, ggml_cast(ctx, x.tensor, type), GGML_TYPE_F32);
    }
    return core::wrap_tensor(node, x.shape, GGML_TYPE_F32);
}

// A cast point: x itself unless the policy is enabled and the point's flag is set.
TensorValue cast_point(ModuleBuildContext& context, const TensorValue& x, const DecoderActivationCastPolicy& policy,
                       bool flag) {
    // A disabled point returns x itself and adds no node, so callers can wrap each stage without a
    // cost to the graph.
    return policy.enabled && flag ? activation_cast(context, x, policy) : x;
}

// The bias follows the weights and not the config: has_bias decides whether the bias tensor is
// used, which lets a caller pass an empty one. The precision is shared by the layer's projections.
TensorValue linear(ModuleBuildContext& context, const TensorValue& x, std::int64_t in, std::int64_t out,
                   const LinearWeights& weights, const DecoderLayerConfig& config) {
    const LinearConfig linear_config{
        .in_features = in, .out_features = out, .use_bias = weights.has_bias, .precision = config.projection_precision};
    return LinearModule(linear_config).build(context, x, weights);
}

// The width is the last dimension being normed: hidden_size for the two layer norms, head_dim for
// the query and key head norms.
TensorValue rms_norm(ModuleBuildContext& context, const TensorValue& x, std::int64_t width, const NormWeights& weights,
                     const DecoderLayerConfig& config) {
    NormConfig norm = decoder_norm_config(config, width);
    // As dense() below: the CPU normalises a contiguous view where it lies.
    norm.input_as_is = context.backend_type == core::BackendType::cpu && ggml_is_contiguous(x.tensor);
    return RMSNormModule(norm).build(context, x, weights);
}

// Swaps the steps and heads axes, so it is its own inverse: [B, S, N, D] becomes [B, N, S, D] for
// attention, and the same call brings the result back. Callers that need the values laid out in
// the new order pass the result through dense or contiguous.
TensorValue transpose_heads(ModuleBuildContext& context, const TensorValue& x) {
    return TransposeModule({{0, 2, 1, 3}, 4}).build(context, x);
}

// Returns a tensor that the back end can read directly, with a copy only where one is needed. Used
// ahead of reshapes and of operators that do not take strided views. A null tensor skips the
// shortcut, because the contiguity test would read through it.
TensorValue dense(ModuleBuildContext& context, const TensorValue& x) {
    // The CPU reads a contiguous view wherever it starts (a slice of a packed projection of one
    // position is one), so a copy there would only add a graph node; other back ends may need
    // a tensor of its own.
    if (context.backend_type == core::BackendType::cpu && x.tensor != nullptr && ggml_is_contiguous(x.tensor)) {
        return x;
    }
    return core::ensure_backend_addressable_layout(context, x);
}

// Unlike dense, this records a copy node every time, whatever layout x already has.
TensorValue contiguous(ModuleBuildContext& context, const TensorValue& x) {
    return core::wrap_tensor(ggml_cont(require_ggml(context), x.tensor), x.shape, x.type);
}

// The rotation covers the full head_dim with an unscaled frequency base; the zero extension and
// beta values leave context extension off. Explicit frequencies are passed as a pointer into
// weights, and null stands for none.
TensorValue rotate(ModuleBuildContext& context, const TensorValue& x, const TensorValue& positions,
                   const DecoderLayerConfig& config, const DecoderLayerWeights& weights) {
    const RoPEConfig rope{.dimensions = config.head_dim,
                          .mode = config.rope_mode,
                          .freq_base = config.rope_theta,
                          .freq_scale = 1.0f,
                          .ext_factor = 0.0f,
                          .attn_factor = 1.0f,
                          .beta_fast = 0.0f,
                          .beta_slow = 0.0f,
                          .round_type = config.rope_rounding_type,
                          .rounded = config.rope_rounding};
    return RoPEModule(rope).build(context, x, positions, weights.rope_freqs ? &*weights.rope_freqs : nullptr);
}

// Queries [B, S, Nq, D] and keys/values [B, S, Nkv, D] of the new steps, normalised per head when
// asked; keys and queries not yet rotated.
struct Heads {
    // project_heads fills q and k even when it also sets the joint tensor below; rotate_heads then
    // replaces both with slices of the rotated joint tensor.
    TensorValue q;
    TensorValue k;
    TensorValue v;
    // The query and key heads together [B, S, Nq + Nkv, D] where one rotation serves both.
    std::optional<TensorValue> qk;
};

// Any encoding value other than 0 leaves the heads unrotated, and then the RoPE cast point is
// skipped too.
bool applies_rope(const DecoderLayerConfig& config) { return config.position_encoding == 0; }

// A packed projection without head norms or a cast between it and the rotation has its query and
// key heads side by side: for one row (a decode step), one rotation over them gives each head's own
// values in one node, which the CPU runs inside the projection's step. More rows keep their own
// rotations (the heads of a joint result would need copies to lie contiguous).
bool rotates_packed_heads_together(const DecoderLayerConfig& config, std::int64_t rows) {
    // rows is batch times steps, so two sequences of one step each already count as two rows and
    // rotate separately.
    return rows == 1 && config.qkv_layout == static_cast<std::int32_t>(DecoderQKVLayout::Packed) && !config.qk_norm &&
           applies_rope(config) && !config.rope_rounding &&
           !(config.activation_cast.enabled && config.activation_cast.cast_qkv);
}

// Norms the input, projects it to queries, keys and values by one packed or three separate
// projections, splits the last axis into heads, then optionally norms the query and key heads. The
// cast points sit between these stages, so moving a stage changes what gets rounded.
Heads project_heads(ModuleBuildContext& context, const TensorValue& input, const DecoderLayerWeights& weights,
                    const DecoderLayerConfig& config) {
    const DecoderActivationCastPolicy& cast = config.activation_cast;
    const std::int64_t h = config.hidden_size;
    const std::int64_t d = config.head_dim;
    const std::int64_t q_width = config.num_attention_heads * d;
    const std::int64_t kv_width = config.num_key_value_heads * d;
    const DecoderAttentionWeights& attention = weights.self_attention;

    TensorValue x = rms_norm(context, input, h, weights.input_layernorm, config);
    x = cast_point(context, x, cast, cast.cast_input_norm);

    Heads heads;
    if (config.qkv_layout == static_cast<std::int32_t>(DecoderQKVLayout::Packed)) {
        // The packed weight is optional in the weights struct and is dereferenced just below, so
        // its absence has to stop the build here.
        if (!attention.qkv_weight) {
            fail("Qwen packed QKV layout requires self_attention.qkv_weight");
        }
        const LinearWeights packed{*attention.qkv_weight, attention.qkv_bias.value_or(TensorValue{}),
                                   attention.qkv_bias.has_value()};
        // The packed row holds queries, then keys, then values. With 32 query heads, 8 key/value
        // heads and head_dim 128, q_width is 4096 and kv_width 1024: the row has 6144 values, with
        // queries at 0, keys at 4096 and values at 5120.
        const TensorValue qkv = linear(context, x, h, q_width + 2 * kv_width, packed, config);
        heads.q = SliceModule({2, 0, q_width}).build(context, qkv);
        heads.k = SliceModule({2, q_width, kv_width}).build(context, qkv);
        heads.v = SliceModule({2, q_width + kv_width, kv_width}).build(context, qkv);
        // Keys start right where queries end, so one slice of q_width + kv_width values covers
        // both. The separate q and k slices stay in place because the code below splits them
        // regardless.
        if (rotates_packed_heads_together(config, input.shape.dims[0] * input.shape.dims[1])) {
            heads.qk = SliceModule({2, 0, q_width + kv_width}).build(context, qkv);
        }
    } else {
        heads.q = linear(context, x, h, q_width, attention.q_proj, config);
        heads.k = linear(context, x, h, kv_width, attention.k_proj, config);
        heads.v = linear(context, x, h, kv_width, attention.v_proj, config);
    }
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t steps = input.shape.dims[1];
    // Turns [B, S, count * D] into [B, S, count, D]. A slice of a packed projection keeps the
    // stride of the whole row, so with several rows it has gaps between them; dense closes these
    // first, since a ggml reshape needs contiguous data. The cast comes first, so that its result
    // is what gets laid out.
    const auto split = [&](const TensorValue& value, std::int64_t count) {
        const TensorValue cast_value = cast_point(context, value, cast, cast.cast_qkv);
        return core::reshape_tensor(context, dense(context, cast_value),
                                    TensorShape::from_dims({batch, steps, count, d}));
    };
    heads.q = split(heads.q, config.num_attention_heads);
    heads.k = split(heads.k, config.num_key_value_heads);
    heads.v = split(heads.v, config.num_key_value_heads);
    if (heads.qk) {
        heads.qk = split(*heads.qk, config.num_attention_heads + config.num_key_value_heads);
    }

    // These norms run over head_dim, so they have to follow the split into heads. Values are not
    // normed.
    if (config.qk_norm) {
        heads.q = cast_point(context, rms_norm(context, heads.q, d, attention.q_norm, config), cast, cast.cast_qk_norm);
        heads.k = cast_point(context, rms_norm(context, heads.k, d, attention.k_norm, config), cast, cast.cast_qk_norm);
    }
    return heads;
}

// RoPE on queries and keys with one position per step, then the rope cast point.
void rotate_heads(ModuleBuildContext& context, Heads& heads, const TensorValue& positions,
                  const DecoderLayerConfig& config, const DecoderLayerWeights& weights) {
    if (!applies_rope(config)) {
        return;
    }
    const DecoderActivationCastPolicy& cast = config.activation_cast;
    // RoPE turns each head by its step's position alone, so rotating query and key heads together
    // gives the same values as two calls. The result is cut on the heads axis: with 32 query and 8
    // key heads, queries are heads 0 to 31 and keys 32 to 39.
    if (heads.qk) {
        const TensorValue rotated = rotate(context, *heads.qk, positions, config, weights);
        heads.q = cast_point(context, SliceModule({2, 0, config.num_attention_heads}).build(context, rotated), cast,
                             cast.cast_rope);
        heads.k = cast_point(context,
                             SliceModule({2, config.num_attention_heads, config.num_key_value_heads}).build(context, rotated),
                             cast, cast.cast_rope);
        return;
    }
    heads.q = cast_point(context, rotate(context, heads.q, positions, config, weights), cast, cast.cast_rope);
    heads.k = cast_point(context, rotate(context, heads.k, positions, config, weights), cast, cast.cast_rope);
}

// softmax(q k^T / sqrt(D) + mask) v over qT [B, Nq, S, D] and keys/values [B, Nq, T, D] with as
// many heads; [B, S, Nq, D]. Without a mask, query i sees keys 0..causal_offset + i: the keys
// start causal_offset steps before the first query.
TensorValue attention_from_heads(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                                 const TensorValue& v, std::int64_t head_dim, const std::optional<TensorValue>& mask,
                                 std::int64_t causal_offset) {
    ggml_context* ctx = require_ggml(context);
    const float scale = attention_scale(head_dim);
    // Keys become [B, Nq, D, T], so the product is one score per query step and key step, [B, Nq,
    // S, T].
    TensorValue scores = MatMulModule().build(context, q, TransposeModule({{0, 1, 3, 2}, 4}).build(context, k));
    ggml_tensor* probabilities = nullptr;
    // With a mask, scaling, masking and softmax are one node; the final 0.0f turns off the ALiBi
    // bias of that operator. The mask is added to the scores, so it must hold 0 where a key is
    // visible and negative infinity where it is hidden.
    if (mask) {
        scores = dense(context, scores);
        probabilities = ggml_soft_max_ext(ctx, scores.tensor, mask->tensor, scale, 0.0f);
    } else {
        // ggml_diag_mask_inf hides key j from query i when j > causal_offset + i. With an offset
        // of 3, the first query sees keys 0 to 3 and the second 0 to 4. The hidden scores become
        // negative infinity and so get a probability of zero.
        ggml_tensor* masked =
            ggml_diag_mask_inf(ctx, ggml_scale(ctx, scores.tensor, scale), static_cast<int>(causal_offset));
        probabilities =
            ggml_soft_max(ctx, dense(context, core::wrap_tensor(masked, scores.shape, GGML_TYPE_F32)).tensor);
    }
    const TensorValue out =
        MatMulModule().build(context, core::wrap_tensor(probabilities, scores.shape, GGML_TYPE_F32), v);
    return transpose_heads(context, out);
}

// Query rows per block when the whole F32 score matrix [B, Nq, S, T] of a mask-free Eager
// attention would pass the configured bytes; 0 keeps one block. A block is a multiple of 64
// rows, so every block but the last spans whole vector widths of keys and the products over
// the zero probabilities past its causal edge add nothing. At most kMaxScoreBlocks blocks keep
// the graph's node count bounded; the last block is the largest and sets the working memory.
constexpr std::int64_t kScoreBlockAlignment = 64;
constexpr std::int64_t kMaxScoreBlocks = 64;

// Example: one sequence, 32 heads, 4096 queries and 4096 keys take 32 * 4096 * 4 = 524288 bytes
// per query row. A limit of 268435456 bytes fits 512 rows, the bound on the block count asks for
// only 64, so the result is 512 rows and 8 blocks.
std::int64_t eager_score_block_rows(const DecoderLayerConfig& config, const TensorValue& q, std::int64_t keys) {
    const std::int64_t rows = q.shape.dims[2];
    const std::int64_t row_bytes = q.shape.dims[0] * q.shape.dims[1] * keys * static_cast<std::int64_t>(sizeof(float));
    // Comparing rows with limit / row_bytes asks whether the whole matrix fits without forming the
    // full product, which could overflow. The row_bytes test stands before the division because an
    // empty dimension makes it zero. A limit of zero or less turns blocking off.
    if (config.eager_score_bytes <= 0 || rows <= kScoreBlockAlignment || row_bytes <= 0 ||
        rows <= config.eager_score_bytes / row_bytes) {
        return 0;
    }
    // Rounds up to the next multiple of 64: 64 stays 64, and 65 becomes 128.
    const auto round_up = [](std::int64_t n) {
        return (n + kScoreBlockAlignment - 1) / kScoreBlockAlignment * kScoreBlockAlignment;
    };
    // Rounded down, so this is 0 when fewer than 64 rows fit.
    const std::int64_t fitting = config.eager_score_bytes / row_bytes / kScoreBlockAlignment * kScoreBlockAlignment;
    // The largest of the three wins, so the byte limit is a goal and not a hard cap. For 10000
    // rows the block bound gives ceil(10000 / 64) = 157, rounded up to 192 rows and 53 blocks,
    // even where the limit would fit only 64 rows.
    const std::int64_t block =
        std::max({fitting, kScoreBlockAlignment, round_up((rows + kMaxScoreBlocks - 1) / kMaxScoreBlocks)});
    // Rounding can reach the full row count, as with 100 rows and a block of 128; a single block
    // is then the plain attention, reported as 0.
    return block < rows ? block : 0;
}

// attention_from_heads without a mask, one block of query rows at a time: block [r0, r1) scores
// against keys 0..causal_offset + r1 only, and the allocator reuses one block's scores for the
// next, so the working memory grows with the rows, not their square. Each block's output lands
// in its rows of one result.
TensorValue blocked_eager_attention(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                                    const TensorValue& v, std::int64_t head_dim, std::int64_t causal_offset,
                                    std::int64_t block) {
    // Keys and values arrive already repeated to the query heads, since the views below use one
    // heads count for all tensors. The code calls ggml directly, whose dimensions run innermost
    // first: [B, Nq, S, D] here is (D, S, Nq, B) there.
    ggml_context* ctx = require_ggml(context);
    const float scale = attention_scale(head_dim);
    const std::int64_t batch = q.shape.dims[0];
    const std::int64_t heads = q.shape.dims[1];
    const std::int64_t rows = q.shape.dims[2];
    // A window of n0 by n1 values over each head and sequence, starting at first_row. It keeps the
    // parent's strides, so a shorter key span or fewer rows needs no copy.
    const auto view = [&](ggml_tensor* t, std::int64_t n0, std::int64_t n1, std::int64_t first_row) {
        return ggml_view_4d(ctx, t, n0, n1, heads, batch, t->nb[1], t->nb[2], t->nb[3],
                            static_cast<std::size_t>(first_row) * t->nb[1]);
    };
    // ggml_mul_mat sums over the innermost dimension of both operands, so the key steps must be
    // innermost in the values to meet the probabilities. This is done once, ahead of the loop, and
    // each block takes a view of it.
    ggml_tensor* values_t = ggml_cont(ctx, ggml_permute(ctx, v.tensor, 1, 0, 2, 3));  // [B, Nq, D, T]
    // Created without contents: the blocks cover rows 0 to rows - 1 without a gap, so each row is
    // written before the result is read.
    ggml_tensor* joined = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_dim, rows, heads, batch);
    for (std::int64_t r0 = 0; r0 < rows; r0 += block) {
        const std::int64_t count = std::min(block, rows - r0);
        // Keys past the last query of the block are hidden from all of its rows and are left out.
        // With 1000 rows, a block of 256 and an offset of 10, the blocks start at 0, 256, 512 and
        // 768; the last has 232 rows and spans 10 + 768 + 232 = 1010 keys, which is all of them.
        const std::int64_t span = causal_offset + r0 + count;
        ggml_tensor* scores = ggml_mul_mat(ctx, view(k.tensor, head_dim, span, 0), view(q.tensor, head_dim, count, r0));
        // Row 0 of the block is query r0, so r0 is added to the offset. With causal_offset alone,
        // later blocks would lose the keys of the blocks before them.
        ggml_tensor* probabilities = ggml_soft_max(
            ctx, ggml_diag_mask_inf(ctx, ggml_scale(ctx, scores, scale), static_cast<int>(causal_offset + r0)));
        ggml_tensor* out = ggml_mul_mat(ctx, view(values_t, span, head_dim, 0), probabilities);
        // Each set takes the previous one as its input, and joined moves on to the new node. That
        // chain ties every block to the final result; without the reassignment, earlier blocks
        // would not be reachable from it and would drop out of the graph.
        joined = ggml_set_inplace(ctx, joined, out, joined->nb[1], joined->nb[2], joined->nb[3],
                                  static_cast<std::size_t>(r0) * joined->nb[1]);
    }
    return transpose_heads(context, core::wrap_tensor(joined, q.shape, GGML_TYPE_F32));
}

// Eager attention over grouped key/value heads [B, Nkv, T, D]: repeated to the query heads.
TensorValue eager_attention(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                            const TensorValue& v, const DecoderLayerConfig& config,
                            const std::optional<TensorValue>& mask, std::int64_t causal_offset) {
    // How many query heads share a key/value head; both tensors are repeated by it so that heads
    // pair up one to one.
    const std::int64_t group = config.num_attention_heads / config.num_key_value_heads;
    const TensorValue keys = repeat_kv_heads(context, k, group);
    const TensorValue values = repeat_kv_heads(context, v, group);
    // Blocks know only the causal edge, so any explicit mask forces the single-matrix form. The
    // key count includes prefix steps, as they widen each score row as well.
    const std::int64_t block = mask ? 0 : eager_score_block_rows(config, q, keys.shape.dims[2]);
    if (block > 0) {
        return blocked_eager_attention(context, q, keys, values, config.head_dim, causal_offset, block);
    }
    return attention_from_heads(context, q, keys, values, config.head_dim, mask, causal_offset);
}

// Passes keys and values with their own key/value head count, without the repeat that
// eager_attention makes. The scale is the one used by the eager forms, so the choice between them
// does not change the formula.
TensorValue flash(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k, const TensorValue& v,
                  const DecoderLayerConfig& config, const std::optional<TensorValue>& mask) {
    return flash_attention(context, q, k, v, mask, attention_scale(config.head_dim),
                           static_cast<ggml_prec>(config.flash_attention_precision));
}

TensorValue flash_attention_from_grouped_heads(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                                               const TensorValue& v, const DecoderLayerConfig& config,
                                               const std::optional<TensorValue>& mask) {
    // Refuses a strided view instead of copying it, so callers must lay out all three tensors
    // first.
    if (!core::has_backend_addressable_layout(q.tensor) || !core::has_backend_addressable_layout(k.tensor) ||
        !core::has_backend_addressable_layout(v.tensor)) {
        fail("Qwen decoder flash attention expects contiguous Q/K/V heads");
    }
    return flash(context, q, k, v, config, mask);
}

// One explicit attention per query head i against key/value head i / group, joined along the
// heads axis: no repeated key/value heads for long caches.
TensorValue attention_from_grouped_query_heads(ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                                               const TensorValue& v, const DecoderLayerConfig& config,
                                               const TensorValue& mask) {
    const std::int64_t group = config.num_attention_heads / config.num_key_value_heads;
    std::vector<TensorValue> heads;
    heads.reserve(static_cast<std::size_t>(config.num_attention_heads));
    // With a group of 4, query heads 0 to 3 read key/value head 0 and heads 4 to 7 read head 1.
    // Each pass adds its own slices, product and softmax, so the node count grows with the query
    // heads.
    for (std::int64_t i = 0; i < config.num_attention_heads; ++i) {
        const TensorValue qi = SliceModule({1, i, 1}).build(context, q);
        const TensorValue ki = SliceModule({1, i / group, 1}).build(context, k);
        const TensorValue vi = SliceModule({1, i / group, 1}).build(context, v);
        // The same mask serves each one-head attention, so it must not have a separate entry per
        // head. The offset of 0 has no effect because a mask is given.
        heads.push_back(attention_from_heads(context, qi, ki, vi, config.head_dim, mask, 0));
    }
    // attention_from_heads has already moved the heads back behind the steps, so each part is [B,
    // S, 1, D] and they join on axis 2, in query head order.
    return internal::concat_range(context, heads, 0, heads.size(), 2);
}

// Attention result [B, S, Nq, D] -> o_proj, residual, post-norm, MLP, residual.
TensorValue finish_layer(ModuleBuildContext& context, const TensorValue& input, const TensorValue& attention,
                         const DecoderLayerWeights& weights, const DecoderLayerConfig& config) {
    // Both residuals carry values from before the norm: the first adds the layer's raw input, the
    // second adds h1 and not the normed h2. Swapping these would change the result while every
    // shape still matched.
    const DecoderActivationCastPolicy& cast = config.activation_cast;
    const std::int64_t h = config.hidden_size;
    const std::int64_t width = config.num_attention_heads * config.head_dim;
    const TensorShape flat = TensorShape::from_dims({input.shape.dims[0], input.shape.dims[1], width});
    // The attention result is a transposed view, so it is laid out in step order before the head
    // and value axes merge into one of num_attention_heads * head_dim.
    const TensorValue a =
        core::reshape_tensor(context, dense(context, cast_point(context, attention, cast, cast.cast_attention)), flat);
    const TensorValue o = cast_point(context, linear(context, a, width, h, weights.self_attention.o_proj, config), cast,
                                     cast.cast_output_proj);
    const TensorValue h1 =
        cast_point(context, AddModule().build(context, input, o), cast, cast.cast_attention_residual);
    const TensorValue h2 = cast_point(context, rms_norm(context, h1, h, weights.post_attention_layernorm, config), cast,
                                      cast.cast_post_norm);
    const TensorValue m = build_mlp(context, h2, config, weights.mlp);
    return cast_point(context, AddModule().build(context, h1, m), cast, cast.cast_mlp_residual);
}

// Callers read the batch from dims[0] and the steps from dims[1] after this, so the rank has to be
// settled first.
void validate_input(const TensorValue& input, const DecoderLayerConfig& config) {
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_last_dim(input, config.hidden_size, "input");
}

// Picks the attention form for build. Without a mask the answer is Eager, the form that applies
// the causal edge itself. With a prefix, Flash needs prefix_flash_attention as well, and
// GroupedFlash falls back to Eager; without a prefix both are taken as configured. GroupedQuery
// becomes Eager here and takes effect only over static caches.
DecoderAttentionImpl full_sequence_lowering(const DecoderLayerConfig& config, bool has_prefix, bool has_mask) {
    const auto impl = static_cast<DecoderAttentionImpl>(config.attention_impl);
    if (!config.fast_attention || !has_mask) {
        return DecoderAttentionImpl::Eager;
    }
    if (has_prefix) {
        return config.prefix_flash_attention == 1 && impl == DecoderAttentionImpl::Flash ? DecoderAttentionImpl::Flash
                                                                                         : DecoderAttentionImpl::Eager;
    }
    if (impl == DecoderAttentionImpl::Flash || impl == DecoderAttentionImpl::GroupedFlash) {
        return impl;
    }
    return DecoderAttentionImpl::Eager;
}

}  // namespace

bool is_decoder_float_type(std::int32_t type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Shared settings for each norm of the layer. input_as_is starts as false, and rms_norm above
// raises it for contiguous inputs on the CPU. Designated initialisers must keep the order of the
// struct's fields.
NormConfig decoder_norm_config(const DecoderLayerConfig& config, std::int64_t width) {
    return {.hidden_size = width,
            .eps = config.rms_norm_eps,
            .use_weight = true,
            .use_bias = false,
            .input_as_is = false,
            .fp16 = false,
            .round_type = config.norm_round_type,
            .round_output = config.norm_round_output};
}

DecoderLayerModule::DecoderLayerModule(DecoderLayerConfig config) : config_(config) { require_head_dim(config_); }

// Runs whole sequences or a suffix after a prefix. positions has one entry per new step, none for
// the prefix, because only the new queries and keys are rotated.
DecoderLayerOutputs DecoderLayerModule::build(ModuleBuildContext& context, const TensorValue& input,
                                              const TensorValue& positions, const DecoderLayerWeights& weights,
                                              const std::optional<TensorValue>& prefix_key,
                                              const std::optional<TensorValue>& prefix_value,
                                              const std::optional<TensorValue>& mask) const {
    require_head_dim(config_);
    validate_input(input, config_);
    if (prefix_key.has_value() != prefix_value.has_value()) {
        fail("Qwen decoder layer requires both prefix_key and prefix_value or neither");
    }
    ggml_context* ctx = require_ggml(context);

    Heads heads = project_heads(context, input, weights, config_);
    rotate_heads(context, heads, positions, config_, weights);
    // Laid out once here because the same tensors feed the attention and are handed back to the
    // caller.
    const TensorValue k = dense(context, heads.k);
    const TensorValue v = dense(context, heads.v);
    const TensorValue q_t = transpose_heads(context, heads.q);

    TensorValue keys = k;
    TensorValue values = v;
    std::int64_t prefix_steps = 0;
    if (prefix_key) {
        // Concatenation needs one type on both sides, so a prefix kept in another type, such as
        // F16, is cast to that of the new steps. The prefix goes first to keep the key steps in
        // time order.
        const auto join = [&](const TensorValue& prefix, const TensorValue& tail) {
            const TensorValue head =
                prefix.type == tail.type
                    ? prefix
                    : core::wrap_tensor(ggml_cast(ctx, prefix.tensor, tail.type), prefix.shape, tail.type);
            return ConcatModule({1}).build(context, head, tail);
        };
        keys = join(*prefix_key, k);
        values = join(*prefix_value, v);
        // Serves as the causal offset. With 10 prefix steps and 4 new ones there are 14 keys, and
        // the first new query sees keys 0 to 10: the prefix and itself.
        prefix_steps = prefix_key->shape.dims[1];
    }

    TensorValue attention;
    switch (full_sequence_lowering(config_, prefix_key.has_value(), mask.has_value())) {
        case DecoderAttentionImpl::Flash:
            // Only the queries are copied here; keys and values go in as transposed views. The
            // grouped form below needs all three laid out, because it rejects anything else.
            attention = flash(context, contiguous(context, q_t), transpose_heads(context, keys),
                              transpose_heads(context, values), config_, mask);
            break;
        case DecoderAttentionImpl::GroupedFlash:
            attention = flash_attention_from_grouped_heads(
                context, contiguous(context, q_t), contiguous(context, transpose_heads(context, keys)),
                contiguous(context, transpose_heads(context, values)), config_, mask);
            break;
        default:
            // Without a mask the new steps see the whole prefix and each other causally, as the
            // suffix mask would have them.
            attention = eager_attention(context, q_t, transpose_heads(context, keys), transpose_heads(context, values),
                                        config_, mask, prefix_steps);
            break;
    }

    DecoderLayerOutputs outputs;
    outputs.output = finish_layer(context, input, attention, weights, config_);
    // By default only the new steps are returned, and the caller has to append them to the prefix
    // it holds. With return_full_kv the joined tensors are returned, so appending them again would
    // duplicate the prefix.
    const bool full = config_.return_full_kv && prefix_key.has_value();
    outputs.key = full ? keys : k;
    outputs.value = full ? values : v;
    return outputs;
}

// The cache slot may be left empty only when the update mode is not DirectSetRows.
DecoderLayerOutputs DecoderLayerModule::build_with_static_cache_tail(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderLayerWeights& weights, const TensorValue& key_cache, const TensorValue& value_cache,
    const std::optional<TensorValue>& cache_slot, const TensorValue& mask) const {
    return build_static_cache_impl(context, graph, input, positions, weights, key_cache, value_cache, cache_slot, mask,
                                   false);
}

DecoderLayerOutputs DecoderLayerModule::build_with_static_cache_block(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderLayerWeights& weights, const TensorValue& key_cache, const TensorValue& value_cache,
    const std::optional<TensorValue>& cache_slot, const TensorValue& mask) const {
    // The rank is tested before dims[0] is read, since validate_input runs only later. The other
    // update mode writes a single fixed slot, so it cannot take a block of several steps.
    if (input.shape.rank < 1 || input.shape.dims[0] != 1 ||
        config_.static_cache_update != static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows)) {
        fail("Qwen static-cache blocks require a single sequence and DirectSetRows");
    }
    return build_static_cache_impl(context, graph, input, positions, weights, key_cache, value_cache, cache_slot, mask,
                                   true);
}

namespace {

// Where an attention over written caches [B, C, Nkv, D] goes, in the order the rules are tried.
TensorValue attend_over_cache(ModuleBuildContext& context, const TensorValue& q, const TensorValue& key_cache,
                              const TensorValue& value_cache, std::int64_t cache_steps,
                              const DecoderLayerConfig& config, const TensorValue& mask) {
    // GroupedQuery is tried first and does not depend on fast_attention. Then come the eager
    // cases, then Flash, and what remains is GroupedFlash.
    const auto impl = static_cast<DecoderAttentionImpl>(config.static_cache_attention_impl);
    const std::int64_t group = config.num_attention_heads / config.num_key_value_heads;
    // A single query position transposes without moving a value: no copy (and no graph node).
    const TensorValue q_t = dense(context, transpose_heads(context, q));
    const TensorValue k_t = transpose_heads(context, key_cache);
    const TensorValue v_t = transpose_heads(context, value_cache);
    // Splitting by query head needs a cache of at least the configured length and real sharing of
    // heads. With a minimum of 1024, a cache of 512 steps fails this test and the next rule sends
    // it to eager attention. A minimum below 1 disables the split.
    if (impl == DecoderAttentionImpl::GroupedQuery && config.grouped_query_min_cache_steps >= 1 &&
        cache_steps >= config.grouped_query_min_cache_steps && group >= 2) {
        return attention_from_grouped_query_heads(context, q_t, dense(context, k_t), dense(context, v_t), config, mask);
    }
    if (!config.fast_attention || impl == DecoderAttentionImpl::GroupedQuery || impl == DecoderAttentionImpl::Eager) {
        // The mask decides what is visible, including cache steps not yet filled, so the causal
        // offset is unused.
        return eager_attention(context, q_t, k_t, v_t, config, mask, 0);
    }
    if (impl == DecoderAttentionImpl::Flash) {
        return flash(context, dense(context, q_t), k_t, v_t, config, mask);
    }
    return flash_attention_from_grouped_heads(context, q_t, contiguous(context, k_t), contiguous(context, v_t), config,
                                              mask);
}

}  // namespace

// Writes the new keys and values into the caches first, then attends over the full caches, so a
// step can see itself. graph is touched only by the copying mode; set-rows writes reach the graph
// through the attention that reads them.
DecoderLayerOutputs DecoderLayerModule::build_static_cache_impl(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderLayerWeights& weights, const TensorValue& key_cache, const TensorValue& value_cache,
    const std::optional<TensorValue>& cache_slot, const TensorValue& mask, bool block) const {
    require_head_dim(config_);
    validate_input(input, config_);
    const DecoderActivationCastPolicy& cast = config_.activation_cast;
    const std::int64_t kv_heads = config_.num_key_value_heads;
    const std::int64_t d = config_.head_dim;

    Heads heads = project_heads(context, input, weights, config_);
    rotate_heads(context, heads, positions, config_, weights);
    const TensorValue k = dense(context, heads.k);
    const TensorValue v = dense(context, heads.v);

    DecoderLayerOutputs outputs;
    TensorValue keys;
    TensorValue values;
    if (config_.static_cache_update == static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows)) {
        if (!cache_slot) {
            fail("Qwen decoder direct static-cache update requires cache_slot");
        }
        const FastKVSetRowsModule writer({config_.optimized_cache_write == 1 ? 1 : 0});
        // The attention must read the returned tensor and not the original cache: that dependency
        // is what makes the write run first.
        const auto write = [&](const TensorValue& cache, const TensorValue& rows) {
            const TensorValue written = block ? writer.build_block(context, cache, rows, *cache_slot)
                                              : writer.build(context, cache, rows, *cache_slot);
            // The cast covers the whole written cache, so older steps are rounded for the
            // attention too. The keys and values returned to the caller are the new steps without
            // this rounding.
            return cast_point(context, written, cast, cast.cast_cache_write);
        };
        keys = write(key_cache, k);
        values = write(value_cache, v);
        outputs.key = k;
        outputs.value = v;
    } else {
        // The slot is fixed when the graph is built: the last step of the tensors given.
        const std::int64_t slot = key_cache.shape.dims[1] - 1;
        // The attention reads the cache tensor itself and has no edge to this copy. Expanding the
        // copy into the graph now places it ahead of the attention nodes, which are added later;
        // without that, the attention could read the slot's old contents or the copy could be
        // missing altogether.
        const auto copy_into = [&](const TensorValue& cache, const TensorValue& rows) {
            const TensorValue view = runtime::view_transformer_kv_cache_steps(context, cache, slot, 1, kv_heads, d,
                                                                              "Qwen decoder", GGML_TYPE_F32, 0);
            ggml_build_forward_expand(graph, ggml_cpy(require_ggml(context), rows.tensor, view.tensor));
            return view;
        };
        // In this mode the returned tensors are views of the written slot inside the caches, not
        // separate tensors, so a later write to that slot changes them.
        outputs.key = copy_into(key_cache, k);
        outputs.value = copy_into(value_cache, v);
        keys = key_cache;
        values = value_cache;
    }

    const TensorValue attention =
        attend_over_cache(context, heads.q, keys, values, key_cache.shape.dims[1], config_, mask);
    outputs.output = finish_layer(context, input, attention, weights, config_);
    return outputs;
}

// One new step for each of several sequences, which may stand at different positions and cache
// slots. It follows the set-rows path of the single-sequence build and adds rotation by row and a
// shorter attended span.
DecoderLayerOutputs DecoderLayerModule::build_with_static_cache_tail_batched(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderLayerWeights& weights, const TensorValue& key_cache, const TensorValue& value_cache,
    const TensorValue& cache_slots, const TensorValue& mask) const {
    (void)graph;  // set-rows writes are consumed by the attention; nothing goes to the graph aside
    require_head_dim(config_);
    validate_input(input, config_);
    const std::int64_t batch = input.shape.dims[0];
    if (input.shape.dims[1] != 1) {
        fail("Qwen decoder batched static-cache update requires [batch, 1, hidden] input");
    }
    if (config_.static_cache_update != static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows)) {
        fail("Qwen decoder batched static-cache update supports only DirectSetRows");
    }
    const DecoderActivationCastPolicy& cast = config_.activation_cast;

    Heads heads = project_heads(context, input, weights, config_);
    if (applies_rope(config_)) {
        // For a batch of 1 both tests hold and the shared branch is taken, which also keeps the
        // joint rotation of packed heads available.
        const bool shared = positions.shape.rank == 1 && positions.shape.dims[0] == 1;
        const bool per_row = positions.shape.rank == 1 && positions.shape.dims[0] == batch;
        if (!shared && !per_row) {
            fail("Qwen decoder batched static-cache RoPE positions must be [1] or [batch]");
        }
        if (shared) {
            rotate_heads(context, heads, positions, config_, weights);
        } else {
            // RoPE takes one position per step and applies it to the whole batch, so sequences at
            // different positions are rotated one at a time. This branch needs a batch of at least
            // 2, where project_heads leaves the joint tensor empty, so separate q and k are all
            // there is to rotate.
            std::vector<TensorValue> rows_q;
            std::vector<TensorValue> rows_k;
            for (std::int64_t r = 0; r < batch; ++r) {
                TensorValue position = SliceModule({0, r, 1}).build(context, positions);
                // The slice is a view that starts r entries into positions; on Vulkan it goes
                // through dense to get a layout the back end can address.
                if (context.backend_type == core::BackendType::vulkan) {
                    position = dense(context, position);
                }
                // Values stay empty because rotate_heads reads and writes only queries and keys.
                Heads row{
                    SliceModule({0, r, 1}).build(context, heads.q), SliceModule({0, r, 1}).build(context, heads.k), {}, std::nullopt};
                rotate_heads(context, row, position, config_, weights);
                rows_q.push_back(row.q);
                rows_k.push_back(row.k);
            }
            // The rows were pushed in batch order, so joining on axis 0 puts each sequence back in
            // its place.
            heads.q = internal::concat_range(context, rows_q, 0, rows_q.size(), 0);
            heads.k = internal::concat_range(context, rows_k, 0, rows_k.size(), 0);
        }
    }
    const TensorValue k = dense(context, heads.k);
    const TensorValue v = dense(context, heads.v);

    const FastKVSetRowsModule writer({config_.optimized_cache_write == 1 ? 1 : 0});
    // The mask's last dimension says how many cache steps take part, counted from step 0.
    const std::int64_t attended = mask.shape.last_dim();
    const auto write = [&](const TensorValue& cache, const TensorValue& rows) {
        TensorValue written =
            cast_point(context, writer.build(context, cache, rows, cache_slots), cast, cast.cast_cache_write);
        // The write goes to the full cache and only the view for the attention is cut. With 2048
        // cache steps and a mask over 512, keys 0 to 511 are read, so a step written at slot 600
        // would not be seen by its own query.
        if (attended < cache.shape.dims[1]) {
            written = SliceModule({1, 0, attended}).build(context, written);
        }
        return written;
    };
    const TensorValue keys = write(key_cache, k);
    const TensorValue values = write(value_cache, v);

    DecoderLayerOutputs outputs;
    // The cache length passed here is the full capacity, not the attended span, so the
    // grouped-query threshold does not shift as the mask grows.
    const TensorValue attention =
        attend_over_cache(context, heads.q, keys, values, key_cache.shape.dims[1], config_, mask);
    outputs.output = finish_layer(context, input, attention, weights, config_);
    outputs.key = k;
    outputs.value = v;
    return outputs;
}

// Computes down(SiLU(gate) * up). The layout decides whether gate and up come from one projection
// or two, and the fused forms replace activation and product by a single node.
TensorValue build_mlp(ModuleBuildContext& context, const TensorValue& x, const DecoderLayerConfig& config,
                      const DecoderMLPWeights& weights) {
    ggml_context* ctx = require_ggml(context);
    const DecoderActivationCastPolicy& cast = config.activation_cast;
    const std::int64_t h = config.hidden_size;
    const std::int64_t i = config.intermediate_size;
    const auto layout = static_cast<DecoderMLPLayout>(config.mlp_layout);
    // The fused node goes straight from gate and up to their product, so any active cast point
    // among the three rules it out and the separate steps are recorded.
    const bool fused = !cast.enabled || (!cast.cast_mlp_proj && !cast.cast_mlp_activation && !cast.cast_mlp_product);

    // SiLU(gate) * up with the MLP cast points.
    const auto unfused = [&](const TensorValue& gate, const TensorValue& up) {
        const TensorValue g = cast_point(context, gate, cast, cast.cast_mlp_proj);
        const TensorValue s = cast_point(context, SiluModule().build(context, g), cast, cast.cast_mlp_activation);
        const TensorValue u = cast_point(context, up, cast, cast.cast_mlp_proj);
        return cast_point(context, MulModule().build(context, s, u), cast, cast.cast_mlp_product);
    };

    TensorValue product;
    if (layout == DecoderMLPLayout::PackedGateUp) {
        if (!weights.gate_up_proj) {
            fail("QwenMLPWeights.gate_up_proj is required for packed gate/up mode");
        }
        const TensorValue gate_up = linear(context, x, h, 2 * i, *weights.gate_up_proj, config);
        // ggml_swiglu applies SiLU to the first half of the last dimension and multiplies by the
        // second half, so the gate must be packed first. With an intermediate size of 4, values 0
        // to 3 are the gate and 4 to 7 are up, as in the slices below, and the result is 4 wide.
        if (fused) {
            product = core::wrap_tensor(ggml_swiglu(ctx, gate_up.tensor), gate_up.shape.with_last_dim(i), gate_up.type);
        } else {
            product =
                unfused(SliceModule({2, 0, i}).build(context, gate_up), SliceModule({2, i, i}).build(context, gate_up));
        }
    } else {
        const TensorValue gate = linear(context, x, h, i, weights.gate_proj, config);
        const TensorValue up = linear(context, x, h, i, weights.up_proj, config);
        // Two projections are fused only when the layout asks for it; any other unpacked layout
        // records the steps one by one.
        if (layout == DecoderMLPLayout::SeparateFused && fused) {
            product = core::wrap_tensor(ggml_swiglu_split(ctx, gate.tensor, up.tensor), gate.shape, gate.type);
        } else {
            product = unfused(gate, up);
        }
    }
    const TensorValue down = linear(context, product, i, h, weights.down_proj, config);
    // The down projection shares the cast flag of the gate and up projections, so setting it also
    // rounds the MLP's output before the residual is added.
    return cast_point(context, down, cast, cast.cast_mlp_proj);
}

}  // namespace engine::modules
