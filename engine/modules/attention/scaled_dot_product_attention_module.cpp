/*
 * Turns query, key and value heads into graph nodes for scaled dot-product attention, in the
 * construction that the configured lowering selects. The public build method first checks that the
 * operand shapes agree, then applies the limits of the chosen lowering on back end, mask,
 * causality, width or element type before adding nodes. The explicit form works on whole batches,
 * the per-head form on small matrices that are joined again, and the others delegate to a fused
 * node. Operands arrive with heads before steps, while results leave with steps before heads.
 */
#include "engine/modules/attention/scaled_dot_product_attention_module.h"

#include <stdexcept>
#include <vector>

#include "engine/modules/attention/attention_build.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/matmul_module.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

bool is_causal(AttentionCausality causality) { return causality == AttentionCausality::Causal; }

TensorValue transpose4(ModuleBuildContext& context, const TensorValue& value, std::int32_t a, std::int32_t b,
                       std::int32_t c, std::int32_t d) {
    return TransposeModule({{a, b, c, d}, 4}).build(context, value);
}

// softmax(q k^T s + mask) v as batched products; [batch, query_steps, heads, value_dim] view.
TensorValue explicit_attention(ModuleBuildContext& context, const ScaledDotProductAttentionConfig& config,
                               const TensorValue& q, const TensorValue& k, const TensorValue& v,
                               const std::optional<TensorValue>& mask, const std::optional<TensorValue>& score_scale) {
    ggml_context* ctx = require_ggml(context);
    const float scale = attention_scale(config.head_dim);
    // Swapping the last two axes of k makes the product [batch, heads, query_steps, key_steps]; 10
    // queries against 12 keys give 10 x 12 scores per head.
    TensorValue scores = MatMulModule().build(context, q, transpose4(context, k, 0, 1, 3, 2));
    // ggml accepts this precision only on a matrix-product node, so it is set before the layout
    // helper can put another node on top. The value product below is likewise marked before its
    // transpose.
    ggml_mul_mat_set_prec(scores.tensor, config.precision);
    scores = core::ensure_backend_addressable_layout(context, scores);
    // A tensor scale is multiplied in here and replaces the constant one, which is why the masked
    // branch then passes 1.0 and the unmasked one skips ggml_scale. Applying both would scale the
    // scores twice.
    if (score_scale) {
        const TensorValue one = core::reshape_tensor(context, *score_scale, TensorShape::from_dims({1, 1, 1, 1}));
        scores = MulModule().build(context, scores, RepeatModule({scores.shape}).build(context, one));
    }

    ggml_tensor* probabilities = nullptr;
    if (mask) {
        // The op multiplies the scores by the scale and then adds the mask, so the mask itself is
        // not scaled. config.causality is not read on this branch: a causal caller's mask must
        // itself shut out later keys. The final 0.0 leaves ALiBi bias off.
        probabilities = ggml_soft_max_ext(ctx, scores.tensor, mask->tensor, score_scale ? 1.0f : scale, 0.0f);
    } else {
        ggml_tensor* scaled = score_scale ? scores.tensor : ggml_scale(ctx, scores.tensor, scale);
        if (is_causal(config.causality)) {
            // With offset 0, query i keeps keys 0 to i and later ones become -inf, hence
            // probability 0. With 3 queries over 5 keys, query 2 sees keys 0, 1 and 2, and no
            // query sees 3 or 4, so a caller whose extra keys are cached earlier steps has to pass
            // a mask instead.
            scaled = ggml_diag_mask_inf(ctx, scaled, 0);
        }
        const TensorValue dense = core::ensure_backend_addressable_layout(
            context, core::wrap_tensor(scaled, scores.shape, GGML_TYPE_F32));
        probabilities = ggml_soft_max(ctx, dense.tensor);
    }

    const TensorValue context_heads =
        MatMulModule().build(context, core::wrap_tensor(probabilities, scores.shape, GGML_TYPE_F32), v);
    ggml_mul_mat_set_prec(context_heads.tensor, config.precision);
    // The swap yields a strided view, so merging the heads into one row takes a dense copy first.
    return transpose4(context, context_heads, 0, 2, 1, 3);
}

// One 2-D product chain per batch entry and head, joined back into [batch, query_steps, heads, value_dim].
TensorValue per_head_attention(ModuleBuildContext& context, const ScaledDotProductAttentionConfig& config,
                               const TensorValue& q, const TensorValue& k, const TensorValue& v) {
    // The node count grows with batch times heads: 2 entries of 8 heads build 16 separate chains.
    ggml_context* ctx = require_ggml(context);
    const float scale = attention_scale(config.head_dim);
    const std::int64_t batch = q.shape.dims[0];
    const std::int64_t heads = q.shape.dims[1];
    const std::int64_t query_steps = q.shape.dims[2];
    const std::int64_t value_dim = v.shape.dims[3];

    // The slice of one batch entry and head as a dense [steps, width] matrix.
    const auto matrix = [&](const TensorValue& source, std::int64_t b, std::int64_t h) {
        const TensorValue entry = SliceModule({0, b, 1}).build(context, source);
        const TensorValue slice = SliceModule({1, h, 1}).build(context, entry);
        if (slice.shape.dims[0] != 1 || slice.shape.dims[1] != 1) {
            throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead expects one sliced batch/head");
        }
        const TensorValue dense = core::ensure_backend_addressable_layout(context, slice);
        return core::reshape_tensor(context, dense, TensorShape::from_dims({slice.shape.dims[2], slice.shape.dims[3]}));
    };

    const ConcatModule join_heads({2, false});
    const ConcatModule join_batches({0, false});
    std::optional<TensorValue> result;
    for (std::int64_t b = 0; b < batch; ++b) {
        std::optional<TensorValue> entry;
        for (std::int64_t h = 0; h < heads; ++h) {
            const TensorValue qm = matrix(q, b, h);
            const TensorValue km = matrix(k, b, h);
            const TensorValue vm = matrix(v, b, h);
            // ggml_mul_mat contracts the innermost axis of both operands, so passing k first gives
            // q k^T as [query_steps, key_steps] without transposing k.
            ggml_tensor* scores = ggml_mul_mat(ctx, km.tensor, qm.tensor);
            ggml_mul_mat_set_prec(scores, config.precision);
            scores = ggml_scale(ctx, scores, scale);
            if (is_causal(config.causality)) {
                scores = ggml_diag_mask_inf(ctx, scores, 0);
            }
            ggml_tensor* probabilities = ggml_soft_max(ctx, ggml_cont(ctx, scores));
            // v has its width innermost, but the product must sum over key steps, so v is
            // transposed to [value_dim, key_steps]. The copy is needed because ggml_mul_mat
            // refuses a transposed first operand. The result is [query_steps, value_dim].
            ggml_tensor* values_t = ggml_cont(ctx, ggml_transpose(ctx, vm.tensor));
            ggml_tensor* head = ggml_mul_mat(ctx, values_t, probabilities);
            ggml_mul_mat_set_prec(head, config.precision);
            const TensorValue head_value = core::ensure_backend_addressable_layout(
                context, core::wrap_tensor(head, TensorShape::from_dims({query_steps, value_dim}), GGML_TYPE_F32));
            // A heads axis of length 1 lets the pieces join on axis 2, directly in the output
            // layout, without the final transpose that explicit_attention needs.
            const TensorValue shaped =
                core::reshape_tensor(context, head_value, TensorShape::from_dims({1, query_steps, 1, value_dim}));
            entry = entry ? join_heads.build(context, *entry, shaped) : shaped;
        }
        // Both optionals are filled by the first pass of their loops, which relies on batch and
        // heads being at least 1.
        result = result ? join_batches.build(context, *result, *entry) : *entry;
    }
    return core::ensure_backend_addressable_layout(context, *result);
}

}  // namespace

ScaledDotProductAttentionModule::ScaledDotProductAttentionModule(ScaledDotProductAttentionConfig config)
    : config_(config) {
    if (config.head_dim <= 0) {
        throw std::runtime_error("ScaledDotProductAttentionConfig.head_dim must be positive");
    }
}

TensorValue ScaledDotProductAttentionModule::build(ModuleBuildContext& context, const TensorValue& q_heads,
                                                   const TensorValue& k_heads, const TensorValue& v_heads,
                                                   const std::optional<TensorValue>& mask,
                                                   const std::optional<TensorValue>& score_scale) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(q_heads, 4, 4, "q_heads");
    core::validate_rank_between(k_heads, 4, 4, "k_heads");
    core::validate_rank_between(v_heads, 4, 4, "v_heads");
    const auto& q = q_heads.shape.dims;
    const auto& k = k_heads.shape.dims;
    const auto& v = v_heads.shape.dims;
    if (q[0] != k[0] || q[0] != v[0]) {
        throw std::runtime_error("ScaledDotProductAttention batch size mismatch");
    }
    if (q[1] != k[1] || q[1] != v[1]) {
        throw std::runtime_error("ScaledDotProductAttention head count mismatch");
    }
    // Keys and values must pair up one to one. Query steps are not compared, so 1 query may attend
    // to 20 keys.
    if (k[2] != v[2]) {
        throw std::runtime_error("ScaledDotProductAttention key/value step mismatch");
    }
    // The value width may differ at this point, say 32 beside a head_dim of 64; the flash and
    // head-40 lowerings narrow it further down.
    if (q[3] != config_.head_dim || k[3] != config_.head_dim || v[3] < 1) {
        throw std::runtime_error("ScaledDotProductAttention head dimension mismatch");
    }
    const AttentionLowering lowering = config_.lowering;
    // Only explicit_attention receives the tensor scale, so the other lowerings refuse it rather
    // than ignore it.
    if (score_scale && (lowering != AttentionLowering::Explicit || score_scale->shape.num_elements() != 1)) {
        throw std::runtime_error(
            "ScaledDotProductAttention tensor score scale requires explicit lowering and one element");
    }
    const bool flash = lowering == AttentionLowering::Flash || lowering == AttentionLowering::FlashViewPreserving;
    if (flash && v[3] != config_.head_dim) {
        throw std::runtime_error("ScaledDotProductAttention flash lowering requires equal Q/K/V widths");
    }

    switch (lowering) {
        case AttentionLowering::Explicit:
            return explicit_attention(context, config_, q_heads, k_heads, v_heads, mask, score_scale);
        case AttentionLowering::Flash:
        case AttentionLowering::FlashViewPreserving: {
            const bool preserve_views = lowering == AttentionLowering::FlashViewPreserving;
            // The flash call takes no causality argument, so causal structure can reach it only
            // through the mask.
            if (is_causal(config_.causality) && !mask) {
                throw std::runtime_error(preserve_views ? "ScaledDotProductAttention view-preserving flash lowering "
                                                          "requires an explicit causal mask"
                                                        : "ScaledDotProductAttention flash lowering requires an "
                                                          "explicit causal mask");
            }
            const auto operand = [&](const TensorValue& value) {
                return preserve_views ? value : core::ensure_backend_addressable_layout(context, value);
            };
            return flash_attention(context, operand(q_heads), operand(k_heads), operand(v_heads), mask,
                                   attention_scale(config_.head_dim), config_.precision);
        }
        case AttentionLowering::ExplicitCpuPerHead:
            if (context.backend_type != core::BackendType::cpu) {
                throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead requires CPU backend");
            }
            // per_head_attention has no mask parameter; causal masking still works there, through
            // ggml_diag_mask_inf.
            if (mask) {
                throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead does not support attention masks");
            }
            return per_head_attention(context, config_, q_heads, k_heads, v_heads);
        case AttentionLowering::CudaFp16Head40: {
            if (config_.causality != AttentionCausality::NonCausal) {
                throw std::runtime_error("CUDA FP16 head-40 attention does not support causal attention");
            }
            // The kernel knows one width only, for values as well as queries.
            const bool f16 = q_heads.tensor->type == GGML_TYPE_F16 && k_heads.tensor->type == GGML_TYPE_F16 &&
                             v_heads.tensor->type == GGML_TYPE_F16;
            // The k width needs no test of its own, since the earlier check makes both q[3] and
            // k[3] equal to head_dim. The value width is tested separately because that check only
            // asks for at least 1.
            if (context.backend_type != core::BackendType::cuda || !f16 || q[3] != 40 || v[3] != 40 || mask) {
                throw std::runtime_error("CUDA FP16 head-40 attention requires FP16 Q/K/V and no mask");
            }
            // config_.precision plays no part in this lowering, and the result stays F16, so a
            // caller that needs F32 must cast it.
            ggml_tensor* node = ggml_flash_attn_f16_head40(ctx, q_heads.tensor, k_heads.tensor, v_heads.tensor,
                                                           attention_scale(config_.head_dim));
            return core::wrap_tensor(node, TensorShape::from_dims({q[0], q[2], q[1], 40}), GGML_TYPE_F16);
        }
    }
    // Each case returns or throws, so this is reached only by an integer cast to AttentionLowering
    // that matches no enumerator, such as 9.
    throw std::runtime_error("Unsupported scaled dot-product attention lowering");
}

}  // namespace engine::modules
