/*
 * Builds a whole self-attention layer from [batch, steps, hidden_size] input back to the same
 * shape. The input is projected to queries, keys and values, split into heads, optionally
 * normalised and rotated by position, transposed so that heads precede steps, and passed to
 * grouped-query attention; the result is merged and projected out. The rotation happens either
 * before the split or after the normalisation, depending on the configuration. The layer index
 * matters just for choosing the RoPE settings.
 */
#include "engine/modules/attention/projected_grouped_self_attention_module.h"

#include <stdexcept>

#include "engine/modules/attention/grouped_query_attention_module.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/linear/fast_packed_projection4_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

bool is_packable_weight(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

}  // namespace

ProjectedGroupedSelfAttentionModule::ProjectedGroupedSelfAttentionModule(ProjectedGroupedSelfAttentionConfig config)
    : config_(config) {
    if (config.hidden_size < 1 || config.attention_heads < 1 || config.kv_heads < 1 || config.head_dim < 1) {
        throw std::runtime_error("ProjectedGroupedSelfAttentionConfig dimensions must be positive");
    }
    if (config.attention_heads % config.kv_heads != 0) {
        throw std::runtime_error("ProjectedGroupedSelfAttentionConfig attention_heads must be divisible by kv_heads");
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative values;
    // the theta test below does the same.
    if (config.qk_norm == 1 && !(config.qk_norm_eps > 0.0f)) {
        throw std::runtime_error("ProjectedGroupedSelfAttentionConfig qk_norm_eps must be positive");
    }
    if (config.rope && !(config.rope_global_theta > 0.0f && config.rope_theta > 0.0f)) {
        throw std::runtime_error("ProjectedGroupedSelfAttentionConfig RoPE theta values must be positive");
    }
    // Normalisation works on split heads and comes before the rotation, while prefix RoPE rotates
    // ahead of the split, so the two orders cannot both hold.
    if (config.qk_norm != 0 && config.projected_prefix_rope) {
        throw std::runtime_error("ProjectedGroupedSelfAttention projected-prefix RoPE is incompatible with Q/K norm");
    }
    // Attention scales by 1/sqrt(head_dim) and takes no other scalar, so a different value would
    // be silently ignored if it were let through. Zero or a negative value skips the test.
    if (config.query_pre_attn_scalar > 0.0f && config.query_pre_attn_scalar != static_cast<float>(config.head_dim)) {
        throw std::runtime_error("ProjectedGroupedSelfAttention requires query_pre_attn_scalar == head_dim");
    }
}

TensorValue ProjectedGroupedSelfAttentionModule::build(ModuleBuildContext& context, const TensorValue& input,
                                                       const TensorValue& positions,
                                                       const ProjectedGroupedSelfAttentionWeights& weights,
                                                       std::int64_t layer_index,
                                                       const std::optional<TensorValue>& mask) const {
    require_ggml(context);
    const ProjectedGroupedSelfAttentionConfig& c = config_;
    core::validate_rank_between(input, 3, 3, "ProjectedGroupedSelfAttention input");
    core::validate_last_dim(input, c.hidden_size, "ProjectedGroupedSelfAttention input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t steps = input.shape.dims[1];
    // One position per step, shared by the whole batch.
    core::validate_shape(positions, TensorShape::from_dims({steps}), "ProjectedGroupedSelfAttention positions");

    // The packed product only where its CUDA kernel is sound: no bias, a plain float weight and
    // a width the kernel tiles.
    const auto project = [&](const TensorValue& x, const LinearWeights& w, std::int64_t in, std::int64_t out) {
        // In automatic mode a quantized weight gets the default precision and any other type gets
        // F32. Otherwise the configured value is used as it is.
        const std::int32_t precision = c.auto_projection_precision
                                           ? (ggml_is_quantized(w.weight.tensor->type) ? GGML_PREC_DEFAULT : GGML_PREC_F32)
                                           : c.projection_precision;
        // The choice is made per projection, so one layer can mix both kinds. With head_dim 64, 8
        // query heads give width 512 and may be packed, while a single key/value head gives 64 and
        // falls through to LinearModule.
        if (!c.use_bias && c.allow_fast_packed_projection && context.backend_type == core::BackendType::cuda &&
            out % 4 == 0 && out >= 128 && is_packable_weight(w.weight.tensor->type)) {
            return FastPackedProjection4Module({in, out, precision}).build(context, x, w);
        }
        return LinearModule({in, out, c.use_bias, precision, false, false, false}).build(context, x, w);
    };
    // A reshape needs contiguous data, so the layout is settled first.
    const auto to_shape = [&](const TensorValue& x, const TensorShape& shape) {
        return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, x), shape);
    };

    // The projected width need not equal hidden_size: 4 heads of 256 give 1024 even when
    // hidden_size is 640. The output projection maps it back.
    const std::int64_t q_width = c.attention_heads * c.head_dim;
    const std::int64_t kv_width = c.kv_heads * c.head_dim;
    TensorValue q = project(input, weights.q, c.hidden_size, q_width);
    TensorValue k = project(input, weights.k, c.hidden_size, kv_width);
    TensorValue v = project(input, weights.v, c.hidden_size, kv_width);

    // layer_index counts from zero, so a period of 6 makes layers 5, 11 and 17 global. A period of
    // 0 or less makes none global, and the first test also keeps the remainder from dividing by
    // zero.
    const bool global_layer = c.rope_global_period > 0 && (layer_index + 1) % c.rope_global_period == 0;
    RoPEConfig rope_config;
    rope_config.dimensions = c.head_dim;
    rope_config.mode = c.rope_mode;
    rope_config.freq_base = global_layer ? c.rope_global_theta : c.rope_theta;
    // Frequency scaling applies to global layers alone; the others use 1.
    rope_config.freq_scale = global_layer ? c.rope_global_freq_scale : 1.0f;
    const RoPEModule rope(rope_config);

    if (c.projected_prefix_rope) {
        // Only the first head_dim channels of each projected row rotate; the rest pass through.
        const auto rotate_prefix = [&](const TensorValue& x) {
            const std::int64_t width = x.shape.last_dim();
            // The axis of length 1 stands in for heads, which keeps steps on the axis that ggml's
            // RoPE pairs with positions. Since the split comes later, the rotated channels all end
            // up in head 0: with 8 heads of 64, channels 0 to 63 rotate and heads 1 to 7 carry no
            // position.
            TensorValue rows = to_shape(x, TensorShape::from_dims({batch, steps, 1, width}));
            if (c.rope) {
                rows = rope.build(context, rows, positions, nullptr);
            }
            return to_shape(rows, TensorShape::from_dims({batch, steps, width}));
        };
        q = rotate_prefix(q);
        k = rotate_prefix(k);
    }

    // Steps stay ahead of heads until after the rotation, for the same pairing with positions.
    q = to_shape(q, TensorShape::from_dims({batch, steps, c.attention_heads, c.head_dim}));
    k = to_shape(k, TensorShape::from_dims({batch, steps, c.kv_heads, c.head_dim}));
    v = to_shape(v, TensorShape::from_dims({batch, steps, c.kv_heads, c.head_dim}));

    // Both norms run over head_dim, on each head separately, and need the split above. Values are
    // neither normalised nor rotated.
    if (c.qk_norm == 1) {
        const GemmaRMSNormModule norm({c.head_dim, c.qk_norm_eps, true, false, false, false, GGML_TYPE_BF16, false},
                                      RMSNormLowering::Standard);
        q = norm.build(context, q, weights.q_norm);
        k = norm.build(context, k, weights.k_norm);
    } else if (c.qk_norm != 0) {
        // Other nonzero settings pass the constructor and fail here, after the projections have
        // been recorded.
        throw std::runtime_error("Unsupported projected grouped self-attention QK norm");
    }

    // Skipped in the prefix case, where queries and keys were already rotated; a second pass would
    // apply the positions twice.
    if (c.rope && !c.projected_prefix_rope) {
        q = rope.build(context, q, positions, nullptr);
        k = rope.build(context, k, positions, nullptr);
    }

    // Swaps steps and heads, giving the [batch, heads, steps, head_dim] order that the attention
    // module expects.
    const TransposeModule by_head({{0, 2, 1, 3}, 4});
    const GroupedQueryAttentionModule attention(
        {c.head_dim, c.lowering, static_cast<ggml_prec>(c.attention_precision), c.causality});
    const TensorValue context_rows = attention.build(context, by_head.build(context, q), by_head.build(context, k),
                                                     by_head.build(context, v), mask);
    // Attention returns steps before heads, so each step's heads are already neighbours and merge
    // into q_width without a transpose back. The output projection goes through the same choice of
    // kernel and precision as the inputs, this time with hidden_size as the width tested.
    return project(to_shape(context_rows, TensorShape::from_dims({batch, steps, q_width})), weights.o, q_width,
                   c.hidden_size);
}

}  // namespace engine::modules
