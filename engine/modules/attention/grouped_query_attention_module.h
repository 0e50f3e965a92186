#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/module_schema.h"
#include "ggml.h"

namespace engine::modules {

// The fields of ScaledDotProductAttentionConfig; only Explicit, Flash and FlashViewPreserving build.
struct GroupedQueryAttentionConfig {
    std::int64_t head_dim = 0;
    AttentionLowering lowering = AttentionLowering::Explicit;
    ggml_prec precision = GGML_PREC_DEFAULT;
    AttentionCausality causality = AttentionCausality::NonCausal;
};

// Attention where each group of query_heads / kv_heads consecutive query heads shares one
// key/value head: query head h reads key/value head h / (query_heads / kv_heads).
// q_heads [batch, query_heads, query_steps, head_dim], k_heads and v_heads
// [batch, kv_heads, key_steps, head_dim] -> [batch, query_steps, query_heads, head_dim], F32.
// The flash lowerings broadcast key/value heads inside the fused node; Explicit repeats them and
// runs the explicit scaled dot-product attention.
class GroupedQueryAttentionModule {
public:
    // Throws "GroupedQueryAttentionConfig.head_dim must be positive".
    explicit GroupedQueryAttentionModule(GroupedQueryAttentionConfig config);

    const GroupedQueryAttentionConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGroupedQueryAttentionSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& q_heads,
                            const core::TensorValue& k_heads, const core::TensorValue& v_heads,
                            const std::optional<core::TensorValue>& mask) const;

private:
    GroupedQueryAttentionConfig config_;
};

}  // namespace engine::modules
