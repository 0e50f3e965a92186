#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Normalisations by statistics of one axis of each item, with their own configurations.

namespace engine::modules {

struct PixelNormConfig {
    std::int32_t axis = 1;  // checked when built
    float eps = 1e-8f;
};

// x / sqrt(mean(x^2 along axis) + eps).
class PixelNormModule {
public:
    explicit PixelNormModule(PixelNormConfig config);

    const PixelNormConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPixelNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    PixelNormConfig config_;
};

struct BiasNormConfig {
    std::int64_t hidden_size = 0;
};

struct BiasNormWeights {
    core::TensorValue bias;  // [hidden_size]
    float log_scale = 0.0f;  // natural logarithm of the output scale
};

// x / sqrt(mean((x - bias)^2)) * exp(log_scale) over the last axis. No epsilon: an input equal
// to its bias divides by zero, as the trained models expect.
class BiasNormModule {
public:
    explicit BiasNormModule(BiasNormConfig config);

    const BiasNormConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kBiasNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const BiasNormWeights& weights) const;

private:
    BiasNormConfig config_;
};

struct AdaptiveInstanceNorm1dConfig {
    std::int64_t hidden_size = 0;
    float eps = 1e-5f;
};

// gamma and beta: [hidden_size] per channel, or both of the input's full shape per element.
struct AdaptiveInstanceNorm1dWeights {
    core::TensorValue gamma;
    core::TensorValue beta;
};

// Each channel of [..., hidden_size, frames] normalised over its frames, then gamma * n + beta.
class AdaptiveInstanceNorm1dModule {
public:
    explicit AdaptiveInstanceNorm1dModule(AdaptiveInstanceNorm1dConfig config);

    const AdaptiveInstanceNorm1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kAdaptiveInstanceNorm1dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const AdaptiveInstanceNorm1dWeights& weights) const;

private:
    AdaptiveInstanceNorm1dConfig config_;
};

}  // namespace engine::modules
