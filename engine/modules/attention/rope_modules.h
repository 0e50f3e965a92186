#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Rotary position embeddings of query and key features. These modules serve inside attention
// blocks and have no schema.

namespace engine::modules {

struct RoPEConfig {
    std::int64_t dimensions = 0;  // leading channels of the last axis that rotate
    std::int32_t mode = 0;        // ggml rotary mode: 0 pairs (2i, 2i+1), 2 NEOX halves (i, i + dimensions/2)
    float freq_base = 10000.0f;
    float freq_scale = 1.0f;
    float ext_factor = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast = 0.0f;
    float beta_slow = 0.0f;
    std::int32_t round_type = GGML_TYPE_BF16;  // ggml type whose precision the rounded variant emulates
    bool rounded = false;
};

// ggml's rotation with I32 positions; channels beyond `dimensions` pass through. The rounded
// variant (full-width NEOX only) builds the rotation from explicit products, each rounded
// through round_type, to reproduce reduced-precision reference arithmetic.
//
// Inputs: [batch, steps, heads, width]; without a heads axis [batch, steps, width] or
// [steps, width]. positions [steps]; freq_factors, when not null, [dimensions / 2].
// The result has the input's shape and type (F32 for the rounded variant).
class RoPEModule {
public:
    // Throws "RoPEConfig.dimensions must be positive".
    explicit RoPEModule(RoPEConfig config);

    const RoPEConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& positions, const core::TensorValue* freq_factors) const;

    // input [batch, steps, heads, width] with positions [batch, steps]: each batch row rotates
    // with its own positions.
    core::TensorValue build_batched(core::ModuleBuildContext& context, const core::TensorValue& input,
                                    const core::TensorValue& positions, const core::TensorValue* freq_factors) const;

private:
    RoPEConfig config_;
};

struct SplitRoPEConfig {
    std::int64_t dimensions = 0;  // positive and even
};

// Rotate-half with caller-made tables: input [batch, heads, steps, dimensions], cos and sin
// [1 or batch, heads, steps, dimensions / 2]; out = (x1 cos - x2 sin, x2 cos + x1 sin), F32.
class SplitRoPEModule {
public:
    // Throws "SplitRoPEConfig.dimensions must be positive" / "... must be even".
    explicit SplitRoPEModule(SplitRoPEConfig config);

    const SplitRoPEConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& cos, const core::TensorValue& sin) const;

private:
    SplitRoPEConfig config_;
};

struct SplitRoPEAttentionConfig {
    std::int64_t heads = 0;
    std::int64_t head_dim = 0;  // even
};

// A projected row [batch, steps, heads * head_dim] split into heads and rotated:
// [batch, heads, steps, head_dim] (heads before steps); tables as for SplitRoPEModule.
class SplitRoPEAttentionModule {
public:
    explicit SplitRoPEAttentionModule(SplitRoPEAttentionConfig config);

    const SplitRoPEAttentionConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& cos, const core::TensorValue& sin) const;

private:
    SplitRoPEAttentionConfig config_;
};

}  // namespace engine::modules
