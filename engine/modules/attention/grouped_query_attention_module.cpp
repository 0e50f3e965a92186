/*
 * Checks that query, key and value heads fit together, then lowers grouped attention in one of two
 * ways. The flash lowerings give the node unequal head counts and let it share key/value heads.
 * The explicit lowering repeats those heads until the counts match and delegates to the scaled
 * dot-product module. Both results have steps before heads.
 */
#include "engine/modules/attention/grouped_query_attention_module.h"

#include <stdexcept>

#include "engine/modules/attention/attention_build.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

GroupedQueryAttentionModule::GroupedQueryAttentionModule(GroupedQueryAttentionConfig config) : config_(config) {
    if (config.head_dim <= 0) {
        throw std::runtime_error("GroupedQueryAttentionConfig.head_dim must be positive");
    }
}

TensorValue GroupedQueryAttentionModule::build(ModuleBuildContext& context, const TensorValue& q_heads,
                                               const TensorValue& k_heads, const TensorValue& v_heads,
                                               const std::optional<TensorValue>& mask) const {
    require_ggml(context);
    validate_attention_heads(q_heads, k_heads, v_heads, "GroupedQueryAttention batch size mismatch");
    const auto& q = q_heads.shape.dims;
    const auto& k = k_heads.shape.dims;
    const auto& v = v_heads.shape.dims;
    if (k[1] != v[1]) {
        throw std::runtime_error("GroupedQueryAttention key/value head count mismatch");
    }
    // The tests for less than one come first, so the remainder is never taken with zero. 8 query
    // heads over 2 key/value heads pass; 8 over 3 leave 2 and throw.
    if (q[1] < 1 || k[1] < 1 || q[1] % k[1] != 0) {
        throw std::runtime_error("GroupedQueryAttention query heads must be divisible by key/value heads");
    }
    if (k[2] != v[2]) {
        throw std::runtime_error("GroupedQueryAttention key/value step mismatch");
    }
    if (q[3] != config_.head_dim || k[3] != config_.head_dim || v[3] != config_.head_dim) {
        throw std::runtime_error("GroupedQueryAttention head dimension mismatch");
    }

    switch (config_.lowering) {
        case AttentionLowering::Flash:
        case AttentionLowering::FlashViewPreserving: {
            // flash_attention has no causality argument, so the mask is the sole way to hide later
            // keys. Without this test a causal configuration would attend to everything. Just the
            // mask's presence is tested, not its contents.
            if (config_.causality == AttentionCausality::Causal && !mask) {
                throw std::runtime_error("GroupedQueryAttention flash lowering requires an explicit causal mask");
            }
            const bool preserve_views = config_.lowering == AttentionLowering::FlashViewPreserving;
            // Queries are made dense in both flash lowerings; keys and values keep their layout
            // under FlashViewPreserving, which avoids copying a cache view.
            const auto operand = [&](const TensorValue& value) {
                return preserve_views ? value : core::ensure_backend_addressable_layout(context, value);
            };
            return flash_attention(context, core::ensure_backend_addressable_layout(context, q_heads), operand(k_heads),
                                   operand(v_heads), mask, attention_scale(config_.head_dim), config_.precision);
        }
        case AttentionLowering::Explicit: {
            // For 8 query heads and 2 key/value heads the group is 4, so query heads 0 to 3 use
            // head 0 and 4 to 7 use head 1. When the counts are equal the group is 1 and nothing
            // is repeated.
            const std::int64_t group = q[1] / k[1];
            const ScaledDotProductAttentionModule attention(
                {config_.head_dim, AttentionLowering::Explicit, config_.precision, config_.causality});
            return attention.build(context, q_heads, repeat_kv_heads(context, k_heads, group),
                                   repeat_kv_heads(context, v_heads, group), mask, std::nullopt);
        }
        // An unsupported lowering is reported here, at build time; the constructor accepts it.
        default:
            throw std::runtime_error("Unsupported grouped-query attention lowering");
    }
}

}  // namespace engine::modules
