#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"
#include "ggml.h"

namespace engine::modules {

// How an attention module lowers softmax(q k^T s) v into graph nodes. Every lowering takes the
// same operands and returns the same layout, so callers switch per back end freely.
enum class AttentionLowering : std::int32_t {
    Explicit = 0,             // matrix products and a softmax; every back end
    Flash = 1,                // ggml's fused flash attention over dense copies of q, k and v
    FlashViewPreserving = 2,  // the same fused node reading strided views as they are
    ExplicitCpuPerHead = 3,   // one 2-D product chain per batch entry and head; CPU only
    CudaFp16Head40 = 4,       // the engine's F16 kernel for 40-wide heads; CUDA only, F16 result
};

// Causal: query i sees keys 0..i, counted from the first key whatever the key count. Any value
// but Causal behaves as NonCausal (except under CudaFp16Head40, which refuses every non-zero one).
enum class AttentionCausality : std::int32_t {
    NonCausal = 0,
    Causal = 1,
};

struct ScaledDotProductAttentionConfig {
    std::int64_t head_dim = 0;
    AttentionLowering lowering = AttentionLowering::Explicit;
    ggml_prec precision = GGML_PREC_DEFAULT;  // set on the product or flash nodes
    AttentionCausality causality = AttentionCausality::NonCausal;
};

// q_heads [batch, heads, query_steps, head_dim], k_heads [batch, heads, key_steps, head_dim],
// v_heads [batch, heads, key_steps, value_dim] -> context [batch, query_steps, heads, value_dim]
// (steps before heads), F32. The scale is 1/sqrt(head_dim). An additive mask is handed to ggml
// unchanged in its softmax/flash layout (keys innermost, then queries; flash takes F16 only) and
// then carries all causal structure. A one-element score scale replaces the scale (Explicit only).
class ScaledDotProductAttentionModule {
public:
    // Throws "ScaledDotProductAttentionConfig.head_dim must be positive".
    explicit ScaledDotProductAttentionModule(ScaledDotProductAttentionConfig config);

    const ScaledDotProductAttentionConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kScaledDotProductAttentionSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& q_heads,
                            const core::TensorValue& k_heads, const core::TensorValue& v_heads,
                            const std::optional<core::TensorValue>& mask,
                            const std::optional<core::TensorValue>& score_scale) const;

private:
    ScaledDotProductAttentionConfig config_;
};

}  // namespace engine::modules
