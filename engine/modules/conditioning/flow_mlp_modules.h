#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"

// Blocks of flow-matching decoders: a sinusoidal time embedding and MLPs whose layer norms are
// shifted, scaled and gated by a conditioning vector. No schemas.

namespace engine::modules {

// conditioning itself when it has target's rank (the element-wise node that follows
// broadcasts it); with one axis less, a singleton axis inserted after the first and the
// result tiled to target's shape. Throws "Conditioning tensor rank is not broadcast-compatible
// with target" otherwise.
core::TensorValue expand_conditioning_like(core::ModuleBuildContext& context, const core::TensorValue& conditioning,
                                           const core::TensorValue& target);

struct TimestepEmbeddingConfig {
    std::int64_t frequency_embedding_size = 0;  // F, even
    std::int64_t hidden_size = 0;               // H
    float norm_eps = 1e-5f;
    std::int32_t norm_mode = 0;  // 0 standard-deviation scaling, 1 RMS normalisation, 2 none
};

struct TimestepEmbeddingWeights {
    core::TensorValue freqs;       // [F / 2]
    LinearWeights linear_1;        // F -> H
    LinearWeights linear_2;        // H -> H
    core::TensorValue rms_weight;  // [H], needed unless norm_mode is 2
    bool has_rms_weight = false;
};

class TimestepEmbeddingModule {
public:
    // Throws "TimestepEmbeddingConfig.<field> must be positive", then
    // "TimestepEmbeddingConfig.frequency_embedding_size must be even".
    explicit TimestepEmbeddingModule(TimestepEmbeddingConfig config);

    const TimestepEmbeddingConfig& config() const { return config_; }

    // timestep [..., 1] -> [..., H]: cosines then sines of time x frequency through a SiLU MLP.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& timestep,
                            const TimestepEmbeddingWeights& weights) const;

private:
    TimestepEmbeddingConfig config_;
};

struct AdaLNResidualMLPConfig {
    std::int64_t hidden_size = 0;        // H
    std::int64_t intermediate_size = 0;  // I (the output width of the final projection)
    std::int64_t conditioning_size = 0;  // C
    float eps = 1e-6f;
    bool use_bias = true;
};

struct AdaLNResidualMLPWeights {
    NormWeights norm;          // weight and bias, both required
    LinearWeights modulation;  // C -> 3H: shift, scale, gate
    LinearWeights fc1;         // H -> I
    LinearWeights fc2;         // I -> H
};

// input + gate * MLP(LayerNorm(input) * (1 + scale) + shift).
class AdaLNResidualMLPModule {
public:
    // Throws "AdaLNResidualMLPConfig.<field> must be positive".
    explicit AdaLNResidualMLPModule(AdaLNResidualMLPConfig config);

    const AdaLNResidualMLPConfig& config() const { return config_; }

    // input [..., H], conditioning [..., C] of the input's rank or one less.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& conditioning, const AdaLNResidualMLPWeights& weights) const;

private:
    AdaLNResidualMLPConfig config_;
};

struct FinalAdaLNProjectionWeights {
    LinearWeights modulation;  // C -> 2H: shift, scale
    LinearWeights linear;      // H -> O
};

// Linear(norm(input) * (1 + scale) + shift), the norm without affine parameters.
class FinalAdaLNProjectionModule {
public:
    // Throws "FinalAdaLNProjectionModule.hidden_size must be positive" and the same for
    // conditioning_size; intermediate_size is the output width.
    explicit FinalAdaLNProjectionModule(AdaLNResidualMLPConfig config);

    const AdaLNResidualMLPConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& conditioning, const FinalAdaLNProjectionWeights& weights) const;

private:
    AdaLNResidualMLPConfig config_;
};

struct ConditionedFlowMLPConfig {
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
    std::int64_t condition_size = 0;
    std::int64_t output_size = 0;
    std::int64_t layers = 0;
    float eps = 1e-6f;
    bool use_bias = true;
    std::int32_t time_norm_mode = 2;  // norm_mode of the time embeddings of the timed variant
};

struct ConditionedFlowMLPWeights {
    LinearWeights input_proj;  // input_size -> hidden
    LinearWeights cond_proj;   // condition_size -> hidden
    std::vector<AdaLNResidualMLPWeights> blocks;
    FinalAdaLNProjectionWeights final;
};

struct TimedConditionedFlowMLPWeights {
    TimestepEmbeddingWeights first_time_embed;
    TimestepEmbeddingWeights second_time_embed;
    LinearWeights input_proj;
    LinearWeights cond_proj;
    std::vector<AdaLNResidualMLPWeights> blocks;
    FinalAdaLNProjectionWeights final;
};

class ConditionedFlowMLPModule {
public:
    // Throws "ConditionedFlowMLPConfig.<field> must be positive".
    explicit ConditionedFlowMLPModule(ConditionedFlowMLPConfig config);

    const ConditionedFlowMLPConfig& config() const { return config_; }

    // -> [..., output_size]
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& condition,
                            const core::TensorValue& input, const ConditionedFlowMLPWeights& weights) const;

private:
    ConditionedFlowMLPConfig config_;
};

// The conditioning is cond_proj(condition) + (time embedding of first_time + that of second_time) / 2.
class TimedConditionedFlowMLPModule {
public:
    // Throws "TimedConditionedFlowMLPConfig.<field> must be positive".
    explicit TimedConditionedFlowMLPModule(ConditionedFlowMLPConfig config);

    const ConditionedFlowMLPConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& condition,
                            const core::TensorValue& first_time, const core::TensorValue& second_time,
                            const core::TensorValue& input, const TimedConditionedFlowMLPWeights& weights) const;

private:
    ConditionedFlowMLPConfig config_;
};

}  // namespace engine::modules
