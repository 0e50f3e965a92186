#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Normalisations over the last logical axis that share one configuration.

namespace engine::modules {

struct NormConfig {
    std::int64_t hidden_size = 0;
    float eps = 1e-5f;
    bool use_weight = false;
    bool use_bias = false;
    bool input_as_is = false;      // skip the dense copy of a non-addressable input
    bool fp16 = false;             // CUDA F16 layer normalisation
    std::int32_t round_type = 30;  // ggml type the normalised values are rounded through (30: BF16)
    bool round_output = false;     // round before the affine step
};

// Standard: one rms_norm node. Vectorized: a blocked reduction whose summation order does not
// depend on the back end's reduction kernel. Any other value behaves as Standard.
enum class RMSNormLowering : std::int32_t {
    Standard = 0,
    Vectorized = 1,
};

// weight and bias [hidden_size], each with a presence flag.
struct NormWeights {
    core::TensorValue weight;
    bool has_weight = false;
    core::TensorValue bias;
    bool has_bias = false;
};

// (x - mean) / sqrt(var + eps), then weight and bias.
class LayerNormModule {
public:
    explicit LayerNormModule(NormConfig config);

    const NormConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kLayerNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const NormWeights& weights) const;

private:
    NormConfig config_;
};

// x / sqrt(mean(x^2) + eps), then weight and bias.
class RMSNormModule {
public:
    RMSNormModule(NormConfig config, RMSNormLowering lowering = RMSNormLowering::Standard);

    const NormConfig& config() const { return config_; }
    RMSNormLowering lowering() const { return lowering_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kRMSNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const NormWeights& weights) const;

private:
    NormConfig config_;
    RMSNormLowering lowering_;
};

// RMS normalisation times (1 + weight); requires use_weight and no bias.
class GemmaRMSNormModule {
public:
    GemmaRMSNormModule(NormConfig config, RMSNormLowering lowering = RMSNormLowering::Standard);

    const NormConfig& config() const { return config_; }
    RMSNormLowering lowering() const { return lowering_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGemmaRMSNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const NormWeights& weights) const;

private:
    NormConfig config_;
    RMSNormLowering lowering_;
};

}  // namespace engine::modules
