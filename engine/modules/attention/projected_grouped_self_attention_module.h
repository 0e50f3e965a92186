#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_schema.h"
#include "engine/modules/normalization/layer_norm_modules.h"

namespace engine::modules {

struct ProjectedGroupedSelfAttentionConfig {
    std::int64_t hidden_size = 0;
    std::int64_t attention_heads = 0;
    std::int64_t kv_heads = 0;  // divides attention_heads
    std::int64_t head_dim = 0;
    bool use_bias = false;                  // all four projections
    std::int32_t projection_precision = 0;  // ggml_prec code, used unless auto_projection_precision
    std::int32_t attention_precision = 0;   // ggml_prec code of the attention
    // Each projection in F32 precision unless its weight is quantised.
    bool auto_projection_precision = false;
    bool allow_fast_packed_projection = false;  // the four-way packed product on CUDA, where sound
    AttentionLowering lowering = AttentionLowering::Explicit;
    AttentionCausality causality = AttentionCausality::NonCausal;
    std::int32_t qk_norm = 0;  // 0 none, 1 Gemma-style RMS norm of every query and key head
    float qk_norm_eps = 1e-6f;
    bool rope = false;
    // Rotate the first head_dim channels of the flat projected rows instead of every head.
    bool projected_prefix_rope = false;
    std::int32_t rope_mode = 0;  // ggml rotary mode
    float rope_global_theta = 10000.0f;
    float rope_theta = 10000.0f;
    float rope_global_freq_scale = 1.0f;
    // Layers whose (index + 1) is a multiple of this use the global base and scale; 0 or below: none.
    std::int64_t rope_global_period = 0;
    float query_pre_attn_scalar = 0.0f;  // 0 or below: unset; else it must equal head_dim
};

// q [attention_heads * head_dim, hidden], k and v [kv_heads * head_dim, hidden],
// o [hidden, attention_heads * head_dim]; q_norm and k_norm [head_dim], read when qk_norm is 1.
struct ProjectedGroupedSelfAttentionWeights {
    LinearWeights q;
    LinearWeights k;
    LinearWeights v;
    LinearWeights o;
    NormWeights q_norm;
    NormWeights k_norm;
};

// Self-attention over [batch, steps, hidden]: Q/K/V projections, optional per-head Q/K norm,
// rotary embedding, grouped-query attention and the output projection. The softmax scale is
// always 1/sqrt(head_dim).
class ProjectedGroupedSelfAttentionModule {
public:
    explicit ProjectedGroupedSelfAttentionModule(ProjectedGroupedSelfAttentionConfig config);

    const ProjectedGroupedSelfAttentionConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kProjectedGroupedSelfAttentionSchema; }

    // positions [steps] I32; layer_index (0-based, in the layer's stack) only selects the rotary
    // frequencies. Returns [batch, steps, hidden], F32.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& positions, const ProjectedGroupedSelfAttentionWeights& weights,
                            std::int64_t layer_index, const std::optional<core::TensorValue>& mask) const;

private:
    ProjectedGroupedSelfAttentionConfig config_;
};

}  // namespace engine::modules
