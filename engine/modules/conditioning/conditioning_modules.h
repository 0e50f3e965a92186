#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_schema.h"
#include "engine/modules/normalization/layer_norm_modules.h"

// Blocks that inject a conditioning signal into hidden states or rescale them.

namespace engine::modules {

struct LayerScaleWeights {
    core::TensorValue scale;  // tiles the input along every axis
};

// input * scale, the scale tiled to the input's shape. No schema.
class LayerScaleModule {
public:
    // Throws "LayerScale scale <shape> does not broadcast to input <shape>" when ggml could not
    // tile the scale to the input.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const LayerScaleWeights& weights) const;
};

struct SpeakerConditioningConfig {
    std::int64_t hidden_size = 0;
    std::int64_t speaker_dim = 0;
    bool use_bias = false;
};

struct SpeakerConditioningWeights {
    LinearWeights projection;  // speaker_dim -> hidden_size
};

// input [B, ..., hidden] + projection of speaker [B, speaker_dim] on every frame.
class SpeakerConditioningModule {
public:
    explicit SpeakerConditioningModule(SpeakerConditioningConfig config);

    const SpeakerConditioningConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSpeakerConditioningSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& speaker, const SpeakerConditioningWeights& weights) const;

private:
    SpeakerConditioningConfig config_;
};

struct FiLMConfig {
    std::int64_t hidden_size = 0;
    std::int64_t conditioning_dim = 0;
    bool use_bias = false;
};

struct FiLMWeights {
    LinearWeights gamma;  // conditioning_dim -> hidden_size
    LinearWeights beta;
};

// input * gamma(conditioning) + beta(conditioning).
class FiLMModule {
public:
    explicit FiLMModule(FiLMConfig config);

    const FiLMConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFiLMSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& conditioning, const FiLMWeights& weights) const;

private:
    FiLMConfig config_;
};

enum class AdaptiveLayerNormMode : std::int32_t {
    Affine = 0,           // no normalisation
    RmsAffine = 1,        // RMS normalisation
    Scale = 2,            // multiply by the scale only
    LayerNormAffine = 3,  // layer normalisation
};

struct AdaptiveLayerNormConfig {
    std::int64_t hidden_size = 0;  // H
    float eps = 1e-6f;
    std::int32_t mode = 0;  // AdaptiveLayerNormMode
    std::int64_t shift_index = 0;
    std::int64_t scale_index = 1;
};

struct AdaptiveLayerNormParameters {
    core::TensorValue shift;  // last dimension H
    core::TensorValue scale;
};

struct AdaptiveLayerNormWeights {
    core::TensorValue table;  // [rows, H]
};

// n * (1 + scale) + shift after an optional normalisation without affine parameters, or
// input * scale in Scale mode.
class AdaptiveLayerNormModule {
public:
    explicit AdaptiveLayerNormModule(AdaptiveLayerNormConfig config);

    const AdaptiveLayerNormConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kAdaptiveLayerNormSchema; }

    // With a graph, the scale and shift rows go into it first, so that the norm, its scale and its
    // shift follow one another in the graph (the CPU back end runs such a chain as one step).
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const AdaptiveLayerNormParameters& parameters, ggml_cgraph* graph = nullptr) const;
    // shift and scale are H-wide column blocks of modulation (at the configured indices) plus the
    // table's rows of the same indices.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& modulation, const AdaptiveLayerNormWeights& weights) const;

private:
    AdaptiveLayerNormConfig config_;
};

struct PriorEncoderBlockConfig {
    std::int64_t hidden_size = 0;
    std::int64_t latent_size = 0;
    float eps = 1e-5f;
    bool use_bias = true;
};

struct PriorEncoderBlockWeights {
    LinearWeights linear;  // hidden_size -> latent_size
    NormWeights norm;      // [latent_size], weight and bias required
};

// LayerNorm(GELU(Linear(input))), the exact GELU.
class PriorEncoderBlockModule {
public:
    explicit PriorEncoderBlockModule(PriorEncoderBlockConfig config);

    const PriorEncoderBlockConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPriorEncoderBlockSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const PriorEncoderBlockWeights& weights) const;

private:
    PriorEncoderBlockConfig config_;
};

struct SqueezeExcite1dConfig {
    std::int64_t channels = 0;
    std::int64_t hidden_channels = 0;
    bool use_bias = true;
};

struct SqueezeExcite1dWeights {
    Conv1dWeights fc1;  // [hidden_channels, channels, 1]
    Conv1dWeights fc2;  // [channels, hidden_channels, 1]
};

// input [B, channels, frames] times a per-channel gate in (0, 1) from the time-averaged input.
class SqueezeExcite1dModule {
public:
    explicit SqueezeExcite1dModule(SqueezeExcite1dConfig config);

    const SqueezeExcite1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSqueezeExcite1dSchema; }

    // An absent bias with use_bias set is skipped, as the convolution does.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const SqueezeExcite1dWeights& weights) const;

private:
    SqueezeExcite1dConfig config_;
};

}  // namespace engine::modules
