/*
 * Builds the compute graph of one attention call: projections to query, key and value rows,
 * optional RMS norm, head split, rotation, scaled dot-product attention and the output projection.
 * A plain self-attention call takes a shortcut, either the CPU frame-attention node or the fused
 * grouped module, and other calls go through the general path step by step. On that path the
 * current keys and values are masked and cast, then captured, then joined behind the past ones, so
 * the order of these steps decides what a cache holds. Context keys can be built once ahead of
 * time and handed in as precomputed, which skips their projection and norm here. Weights may
 * arrive packed, in which case one product is cut into column ranges whose order must match the
 * packing.
 */
#include "engine/modules/dit/dit_attention.h"

#include <cmath>

#include "engine/modules/attention/attention_build.h"
#include "engine/modules/attention/projected_grouped_self_attention_module.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/dit/dit_projection.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-frame-heads.h"
#include "ggml-cpu-ext-frames.h"

namespace engine::modules::dit_graph {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

// Slices the last dimension, whatever the rank, so start and width count features rather than
// steps.
TensorValue columns(ModuleBuildContext& context, const TensorValue& x, std::int64_t start, std::int64_t width) {
    return SliceModule({static_cast<std::int32_t>(x.shape.rank - 1), start, width}).build(context, x);
}

// [B, T, n * d] -> [B, T, n, d]; a rank-4 value is already split. Lowering 2 keeps the memory and
// only views it.
TensorValue split_heads(ModuleBuildContext& context, const TensorValue& t, std::int64_t n, std::int64_t d,
                        std::int32_t lowering) {
    // Lets prepare_heads call this a second time after a per-head norm has already forced the
    // split.
    if (t.shape.rank == 4) {
        return t;
    }
    core::validate_rank_between(t, 3, 3, "DiT attention projection");
    core::validate_last_dim(t, n * d, "DiT attention projection");
    const std::int64_t batch = t.shape.dims[0];
    const std::int64_t steps = t.shape.dims[1];
    const TensorShape shape = TensorShape::from_dims({batch, steps, n, d});
    if (lowering == 2) {
        // The row and batch strides come from t itself, so a column slice of a wider product can
        // be viewed without a copy. Only the new head stride is computed: with d = 64 and F32
        // elements, successive heads of a row lie 256 bytes apart.
        ggml_tensor* view =
            ggml_view_4d(require_ggml(context), t.tensor, d, n, steps, batch,
                         static_cast<std::size_t>(d) * t.tensor->nb[0], t.tensor->nb[1], t.tensor->nb[2], 0);
        return core::wrap_tensor(view, shape, t.type);
    }
    // A reshape needs contiguous memory, which a column slice does not have, so the layout is
    // settled first.
    return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, t), shape);
}

// Swaps the step and head axes: [B, T, n, d] becomes [B, n, T, d], the order in which keys and
// values are cached and prepended.
TensorValue by_heads(ModuleBuildContext& context, const TensorValue& t) {
    return TransposeModule({{0, 2, 1, 3}, 4}).build(context, t);
}

// Query or key rows: optional RMS norm (per head for qk_norm 1, over the whole width otherwise),
// head split, rotation on self-attention calls, then [B, n, T, d].
TensorValue prepare_heads(ModuleBuildContext& context, const TensorValue& t, const NormWeights& norm, std::int64_t n,
                          const DitAttentionConfig& a, const DitConfig& config, const TensorValue* positions) {
    TensorValue y = t;
    // Splitting before the norm makes the last dimension head_dim, so each head is normalized
    // alone. With 8 heads of 64 the norm runs over 64 values here, and over 512 when the split
    // comes later.
    if (a.qk_norm == 1) {
        y = split_heads(context, y, n, a.head_dim, a.lowering);
    }
    if (a.qk_norm != 0) {
        NormConfig norm_config{y.shape.last_dim(), a.qk_norm_eps, norm.has_weight, false};
        norm_config.round_output = config.precision_mode == 1;
        y = RMSNormModule(norm_config).build(context, y, norm);
    }
    y = split_heads(context, y, n, a.head_dim, a.lowering);
    // Rotation has to follow the split, since it works on the features of one head, and precede
    // by_heads, while the steps are still on axis 1. A null positions pointer marks a context call
    // and leaves the rows unrotated.
    if (positions != nullptr && a.rope.dimensions > 0) {
        y = RoPEModule(a.rope).build(context, y, *positions, nullptr);
    }
    return by_heads(context, y);
}

// An invalid tensor passes through untouched, so callers may hand in the second key without asking
// whether attention is differential.
TensorValue cast_if_needed(ModuleBuildContext& context, const TensorValue& t, const std::optional<ggml_type>& type) {
    if (!type || !t.valid() || t.tensor->type == *type) {
        return t;
    }
    return core::wrap_tensor(ggml_cast(require_ggml(context), t.tensor, *type), t.shape, *type);
}

// Axis 2 is the step axis of [B, n, T, d]. The past comes first, so 10 cached steps and 4 current
// ones give 14 with the current ones at indices 10 to 13.
TensorValue prepend(ModuleBuildContext& context, const TensorValue& past, const TensorValue& current) {
    return ConcatModule({2, false}).build(context, past, current);
}

bool same_bias_use(const DitAttentionWeights& w) {
    const bool bias = w.query.has_bias;
    return w.key.has_bias == bias && w.value.has_bias == bias && w.output.has_bias == bias;
}

bool flash_lowering(const DitAttentionConfig& a) {
    return a.lowering == static_cast<std::int32_t>(AttentionLowering::Flash) ||
           a.lowering == static_cast<std::int32_t>(AttentionLowering::FlashViewPreserving);
}

// A self-attention call that uses none of the DiT-specific features, so the fused module (or the
// CPU frame-attention node) can stand for the general path.
bool plain_self_attention(const DitAttentionInputs& in, bool context_call, const DitAttentionConfig& a,
                          const DitConfig& config) {
    // The rotation must cover the whole head, because fused_attention passes rope.dimensions as
    // the head width. Any mask, cache, capture, norm or differential term sends the call to the
    // general path. Value casts are not tested here, so in.cast has no effect on a call that takes
    // a shortcut.
    return in.capture == nullptr && in.past == nullptr && !context_call && !in.attention_mask.valid() &&
           !in.value_mask.valid() && !a.differential && flash_lowering(a) && a.qk_norm == 0 &&
           a.rope.dimensions == a.head_dim && config.precision_mode == 0;
}

// The fused module builds the flash lowerings only and one bias setting for all four projections.
bool separate_projections(const DitAttentionWeights& w) {
    return w.query.weight.valid() && w.key.weight.valid() && w.value.weight.valid() && w.output.weight.valid() &&
           same_bias_use(w);
}

TensorValue fused_attention(ModuleBuildContext& context, const TensorValue& x, const TensorValue& positions,
                            const DitAttentionWeights& w, const DitAttentionConfig& a, const DitConfig& config) {
    ProjectedGroupedSelfAttentionConfig fused;
    fused.hidden_size = config.hidden_size;
    fused.attention_heads = a.heads;
    fused.kv_heads = a.kv_heads;
    fused.head_dim = a.rope.dimensions;
    // The query's flag stands for all four projections, which holds because separate_projections
    // has compared them before this is called.
    fused.use_bias = w.query.has_bias;
    fused.projection_precision = config.matmul_precision;
    fused.attention_precision = a.precision;
    fused.lowering = static_cast<AttentionLowering>(a.lowering);
    fused.rope = true;
    fused.rope_mode = a.rope.mode;
    fused.rope_theta = a.rope.freq_base;
    fused.rope_global_theta = a.rope.freq_base;
    ProjectedGroupedSelfAttentionWeights weights;
    weights.q = w.query;
    weights.k = w.key;
    weights.v = w.value;
    weights.o = w.output;
    return ProjectedGroupedSelfAttentionModule(fused).build(context, x, positions, weights, 0, std::nullopt);
}

// On the CPU back end the attention runs as its frame-attention node, which reads the projections
// where they are (only the keys are transposed), keeps every sum in F32 and each block of query
// rows' scores in cache. Other back ends keep the fused attention.
bool cpu_frame_attention_applies(const ModuleBuildContext& context, const DitAttentionConfig& a) {
    // The node path views queries, keys and values with one common width and head count, so
    // grouped keys (fewer kv_heads than heads) cannot use it.
    return context.backend_type == core::BackendType::cpu && a.heads == a.kv_heads;
}

// The frame-heads node computes the library's rotation without the YaRN extension, over whole heads.
bool frame_heads_rotation_applies(const RoPEConfig& rope) {
    // When this is false, packed weights are still usable: cpu_frame_attention then slices the
    // product and rotates through RoPEModule.
    return rope.ext_factor == 0.0f && !rope.rounded &&
           (rope.mode == GGML_ROPE_TYPE_NORMAL || rope.mode == GGML_ROPE_TYPE_NEOX);
}

// Expects either a valid packed_qkv or three valid separate projections, and as many key heads as
// query heads; attention checks both before calling.
TensorValue cpu_frame_attention(ModuleBuildContext& context, const TensorValue& x, const TensorValue& positions,
                                const DitAttentionWeights& w, const DitAttentionConfig& a, const DitConfig& config) {
    ggml_context* ctx = require_ggml(context);
    const std::int64_t batch = x.shape.dims[0];
    const std::int64_t frames = x.shape.dims[1];
    const std::int64_t width = a.heads * a.head_dim;
    // The usual 1 / sqrt(d) softmax scale: a head_dim of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(a.head_dim));
    if (w.packed_qkv.weight.valid() && frame_heads_rotation_applies(a.rope)) {
        // The attention reads the product itself and adds the bias, rotates and transposes each
        // head's part in its own cache; the angles are made once for every layer of the graph.
        LinearWeights unbiased = w.packed_qkv;
        // The bias goes to the attention node as its own argument below, so leaving it in the
        // projection would add it twice.
        unbiased.has_bias = false;
        ggml_tensor* p = project(context, x, unbiased, config, true).tensor;  // {3 * width, T, B}
        const ggml_cpu_frame_heads_rope rope{a.rope.mode, a.rope.freq_base, a.rope.freq_scale, a.rope.attn_factor};
        ggml_tensor* angles = ggml_cpu_frame_angles(ctx, positions.tensor, static_cast<int>(a.head_dim), &rope);
        const TensorValue o = core::wrap_tensor(
            ggml_cpu_attention_of_heads(ctx, p, w.packed_qkv.has_bias ? w.packed_qkv.bias.tensor : nullptr, angles,
                                        static_cast<int>(a.heads), &rope, scale),
            TensorShape::from_dims({batch, frames, width}), GGML_TYPE_F32);
        return project(context, o, w.output, config, true);
    }
    // Rows of queries, keys and values: column slices of one product when the loader packed their
    // weights, otherwise three products.
    ggml_tensor* rows[3];
    if (w.packed_qkv.weight.valid()) {
        ggml_tensor* p = project(context, x, w.packed_qkv, config, true).tensor;  // {3 * width, T, B}
        for (int i = 0; i < 3; ++i) {
            // Each view keeps the product's row stride and shifts only the start. With width 512
            // the queries, keys and values begin at bytes 0, 2048 and 4096 of a row that is 6144
            // bytes long.
            rows[i] = ggml_view_3d(ctx, p, width, frames, batch, p->nb[1], p->nb[2],
                                   static_cast<std::size_t>(i * width) * sizeof(float));
        }
    } else {
        const LinearWeights* separate[3] = {&w.query, &w.key, &w.value};
        for (int i = 0; i < 3; ++i) rows[i] = project(context, x, *separate[i], config, true).tensor;
    }
    const RoPEModule rope(a.rope);
    const auto rotated = [&](ggml_tensor* t) {
        // Taking the strides from t makes this work both for a slice of the packed product and for
        // a separate projection's result.
        ggml_tensor* heads = ggml_view_4d(ctx, t, a.head_dim, a.heads, frames, batch,
                                          static_cast<std::size_t>(a.head_dim) * sizeof(float), t->nb[1], t->nb[2], 0);
        const TensorValue split =
            core::wrap_tensor(heads, TensorShape::from_dims({batch, frames, a.heads, a.head_dim}), GGML_TYPE_F32);
        // The contiguous layout is needed by the callers, which reshape the rotated heads straight
        // back to full-width rows.
        return core::ensure_backend_addressable_layout(context, rope.build(context, split, positions, nullptr)).tensor;
    };
    ggml_tensor* q = ggml_reshape_3d(ctx, rotated(rows[0]), width, frames, batch);
    // The keys {d * n, T, B} transposed in square tiles to {T, d, n, B}.
    ggml_tensor* keys_t = ggml_reshape_4d(
        ctx, ggml_cpu_transpose_frames(ctx, ggml_reshape_3d(ctx, rotated(rows[1]), width, frames, batch)), frames,
        a.head_dim, a.heads, batch);
    // The values go in as projected, neither rotated nor transposed; only the queries and keys
    // carry positions.
    const TensorValue o = core::wrap_tensor(ggml_cpu_attention(ctx, q, keys_t, rows[2], nullptr, scale),
                                            TensorShape::from_dims({batch, frames, width}), GGML_TYPE_F32);
    return project(context, o, w.output, config, true);
}

// The keys, values and second keys of one call before they are split into heads.
struct KeyRows {
    TensorValue key;
    TensorValue value;
    TensorValue second_key;
};

// packed_kv holds key, value without differential attention and key, second key, value with it.
KeyRows key_rows(ModuleBuildContext& context, const TensorValue& s, const DitAttentionWeights& w,
                 const DitAttentionConfig& a, const DitConfig& config) {
    // Width of one set of key or value columns; with differential attention the separate key
    // projection must yield twice this.
    const std::int64_t kv = a.kv_heads * a.head_dim;
    KeyRows rows;
    if (w.packed_kv.weight.valid()) {
        const TensorValue p = project(context, s, w.packed_kv, config, true);
        const std::int64_t d = a.differential ? 1 : 0;
        rows.key = columns(context, p, 0, kv);
        // The second key sits between key and value, pushing the value back by one width. For kv =
        // 512 the value starts at column 512 without differential attention and at 1024 with it.
        rows.value = columns(context, p, kv * (1 + d), kv);
        if (a.differential) {
            rows.second_key = columns(context, p, kv, kv);
        }
        return rows;
    }
    rows.key = project(context, s, w.key, config, true);
    rows.value = project(context, s, w.value, config, true);
    if (a.differential) {
        // As for the query: the second key's rows follow the first key's.
        rows.second_key = columns(context, rows.key, kv, kv);
        // This has to come after the second key is cut, because it replaces the full-width rows
        // with their first half.
        rows.key = columns(context, rows.key, 0, kv);
    }
    return rows;
}

}  // namespace

// Returns [B, T, H] for x [B, T, H]. Shortcuts are tried first; the general path then prepares
// heads, applies the call's mask, cast, capture and past in that order, attends, and projects the
// result back.
TensorValue attention(ModuleBuildContext& context, const TensorValue& x, const DitAttentionInputs& in,
                      const DitAttentionWeights& w, const DitAttentionConfig& a, const DitConfig& config) {
    const bool context_call = in.precomputed != nullptr || in.source.valid();
    if (plain_self_attention(in, context_call, a, config)) {
        // The row count confirms that the packed weight holds exactly three equal parts, as the
        // frame-attention path slices it: 8 heads of 64 need 1536 rows.
        const bool packed = w.packed_qkv.weight.valid() && w.output.weight.valid() &&
                            w.packed_qkv.weight.shape.dims[0] == 3 * a.heads * a.head_dim;
        if (cpu_frame_attention_applies(context, a) && (packed || separate_projections(w))) {
            return cpu_frame_attention(context, x, in.positions, w, a, config);
        }
        // The fused module takes separate projections only, so packed weights on another back end
        // continue to the general path below.
        if (separate_projections(w)) return fused_attention(context, x, in.positions, w, a, config);
    }
    const std::int64_t q_width = a.heads * a.head_dim;
    const std::int64_t kv_width = a.kv_heads * a.head_dim;

    TensorValue q;
    TensorValue q2;
    KeyRows rows;
    // Column order of the packed product is query, key, value, second query, second key. With
    // q_width 512 and kv_width 256 they start at 0, 512, 768, 1024 and 1536, the last two being
    // present only with differential attention.
    if (w.packed_qkv.weight.valid()) {
        const TensorValue p = project(context, x, w.packed_qkv, config, true);
        q = columns(context, p, 0, q_width);
        rows.key = columns(context, p, q_width, kv_width);
        rows.value = columns(context, p, q_width + kv_width, kv_width);
        if (a.differential) {
            q2 = columns(context, p, q_width + 2 * kv_width, q_width);
            rows.second_key = columns(context, p, 2 * q_width + 2 * kv_width, kv_width);
        }
    } else {
        q = project(context, x, w.query, config, true);
        if (a.differential) {
            // The second query is cut first, since the next line narrows q to its first half.
            q2 = columns(context, q, q_width, q_width);
            q = columns(context, q, 0, q_width);
        }
        // Precomputed keys and values make the key projections unnecessary, and rows then stays
        // empty because nothing below reads it.
        if (in.precomputed == nullptr) {
            rows = key_rows(context, in.source.valid() ? in.source : x, w, a, config);
        }
    }

    // Context keys have no place on the query's time axis, so a null pointer switches rotation off
    // for queries and keys alike.
    const TensorValue* positions = context_call ? nullptr : &in.positions;
    q = prepare_heads(context, q, w.query_norm, a.heads, a, config, positions);
    DitContextKV kv;
    if (in.precomputed != nullptr) {
        // Copies the struct, so prepending a past below changes the local handles and not the
        // caller's precomputed set.
        kv = *in.precomputed;
    } else {
        kv.key = prepare_heads(context, rows.key, w.key_norm, a.kv_heads, a, config, positions);
        // Values take only the head split, without norm or rotation.
        kv.value = by_heads(context, split_heads(context, rows.value, a.kv_heads, a.head_dim, a.lowering));
        if (a.differential) {
            kv.second_key = prepare_heads(context, rows.second_key, w.key_norm, a.kv_heads, a, config, positions);
        }
    }
    // Runs before capture and before the past is prepended, so the mask and cast touch the current
    // steps only and a captured set already carries both.
    if (!context_call) {
        if (in.value_mask.valid()) {
            MulModule mul;
            mul.broadcast_rhs = true;
            // The mask [B, 1, T, 1] is expanded to the values' full shape, zeroing a masked step
            // in every head and feature.
            kv.value = mul.build(context, kv.value, RepeatModule({kv.value.shape}).build(context, in.value_mask));
        }
        kv.key = cast_if_needed(context, kv.key, in.cast);
        kv.value = cast_if_needed(context, kv.value, in.cast);
        kv.second_key = cast_if_needed(context, kv.second_key, in.cast);
    }
    if (in.capture != nullptr) {
        *in.capture = {kv.key, kv.value, a.differential ? kv.second_key : TensorValue{}};
    }
    // Coming after the capture, this keeps the captured set to the current steps; a caller that
    // wants the whole history has to join the pieces itself.
    if (in.past != nullptr) {
        kv.key = prepend(context, in.past->key, kv.key);
        kv.value = prepend(context, in.past->value, kv.value);
        if (a.differential) {
            kv.second_key = prepend(context, in.past->second_key, kv.second_key);
        }
    }
    // Number of query heads sharing one key head: 8 heads over 2 kv_heads give 4. The division is
    // integral, so heads must be a multiple of kv_heads for the repeated keys to match the
    // queries.
    const std::int64_t group = a.heads / a.kv_heads;
    const TensorValue k = repeat_kv_heads(context, kv.key, group);
    const TensorValue v = repeat_kv_heads(context, kv.value, group);
    const ScaledDotProductAttentionModule sdpa({a.head_dim, static_cast<AttentionLowering>(a.lowering),
                                                static_cast<ggml_prec>(a.precision), AttentionCausality::NonCausal});
    const std::optional<TensorValue> mask =
        in.attention_mask.valid() ? std::optional<TensorValue>(in.attention_mask) : std::nullopt;
    TensorValue o = core::ensure_backend_addressable_layout(context, sdpa.build(context, q, k, v, mask, std::nullopt));
    // Differential attention runs a second pass with its own queries and keys but the same values
    // and mask, and subtracts it from the first. The second query and key reuse the norm weights
    // of the first pair.
    if (a.differential) {
        const TensorValue q2_heads = prepare_heads(context, q2, w.query_norm, a.heads, a, config, positions);
        const TensorValue k2 = repeat_kv_heads(context, kv.second_key, group);
        const TensorValue o2 =
            core::ensure_backend_addressable_layout(context, sdpa.build(context, q2_heads, k2, v, mask, std::nullopt));
        o = core::wrap_tensor(ggml_sub(require_ggml(context), o.tensor, o2.tensor), o.shape, GGML_TYPE_F32);
    }
    if (in.row_scale.valid()) {
        // A query whose keys are all masked has a NaN softmax; its mask row arrives opened and
        // this factor gives it a zero output instead.
        MulModule mul;
        mul.broadcast_rhs = true;
        o = mul.build(context, o, in.row_scale);
    }
    // Merges the heads back into one row per step, 8 heads of 64 becoming 512 features, which is
    // the input width the output projection expects.
    const TensorValue rows_out =
        core::reshape_tensor(context, o, TensorShape::from_dims({x.shape.dims[0], x.shape.dims[1], q_width}));
    return project(context, rows_out, w.output, config, true);
}

// Repeats the configuration half of plain_self_attention and adds the equal head count. The two
// must stay in step, or weights may be packed for a layout the shortcut then refuses. The back end
// is not looked at here, so the caller has to know that it is the CPU.
bool cpu_frame_attention_config(const DitAttentionConfig& a, const DitConfig& config) {
    return a.heads == a.kv_heads && !a.differential && flash_lowering(a) && a.qk_norm == 0 &&
           a.rope.dimensions == a.head_dim && config.precision_mode == 0;
}

// Prepares the set that attention later accepts as precomputed. It shares key_rows with attention,
// so packed and separate weights are read in the same order either way.
DitContextKV context_keys(ModuleBuildContext& context, const TensorValue& k0, const DitAttentionWeights& w,
                          const DitAttentionConfig& a, const DitConfig& config) {
    KeyRows rows = key_rows(context, k0, w, a, config);
    const auto heads_of = [&](const TensorValue& t, bool normed) {
        // Without differential attention the second key is never filled in, and it is returned
        // invalid as it came.
        if (!t.valid()) {
            return t;
        }
        TensorValue y = t;
        // As in prepare_heads, a per-head norm needs the split first; the split at the end then
        // leaves the rank-4 value alone.
        if (normed && a.qk_norm == 1) {
            y = split_heads(context, y, a.kv_heads, a.head_dim, 0);
        }
        if (normed && a.qk_norm != 0) {
            y = RMSNormModule({y.shape.last_dim(), a.qk_norm_eps, w.key_norm.has_weight, false})
                    .build(context, y, w.key_norm);
        }
        // Passing 0 as the lowering selects the reshape rather than the view, whatever lowering
        // the attention itself uses.
        return by_heads(context, split_heads(context, y, a.kv_heads, a.head_dim, 0));
    };
    return {heads_of(rows.key, true), heads_of(rows.value, false), heads_of(rows.second_key, true)};
}

}  // namespace engine::modules::dit_graph
