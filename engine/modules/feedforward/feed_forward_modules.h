#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_schema.h"

// Position-wise feed-forward blocks of transformer and convolutional layers.

namespace engine::modules {

struct FeedForwardConfig {
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    bool use_bias = false;
    std::int32_t gelu_approximation = 0;    // GeluConfig mode for activation 0
    std::int32_t projection_precision = 0;  // ggml_prec of both products
    std::int32_t activation = 0;            // 0 GELU, 1 ReLU, 2 squared ReLU
    // 1: F16 products on CUDA with F16 weights at default precision, else BF16 weights and
    // activations (emulating a BF16 model); anything else: plain F32 projections.
    std::int32_t low_precision_compute = 0;
};

// up [intermediate, hidden], down [hidden, intermediate].
struct FeedForwardWeights {
    LinearWeights up;
    LinearWeights down;
};

struct GatedFeedForwardConfig {
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    bool use_bias = false;
    std::int32_t activation = 1;  // on the gate: 0 GELU, 1 SiLU, other values none
    std::int32_t gelu_approximation = 0;
    std::int32_t projection_precision = 0;
    bool auto_projection_precision = false;  // F32 products for unquantised weights, default otherwise
    bool allow_fast_packed_projection = false;
};

// gate_up, when its weight is valid, holds the up rows first and the gate rows after them.
struct GatedFeedForwardWeights {
    LinearWeights gate;
    LinearWeights up;
    LinearWeights down;
    LinearWeights gate_up;
};

struct ConvFeedForwardConfig {
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t kernel_size = 0;
    bool causal = false;  // only past frames reach an output
    bool use_bias = false;
    std::int32_t gelu_approximation = 0;
};

struct ConvFeedForwardWeights {
    Conv1dWeights first;   // hidden -> intermediate
    Conv1dWeights second;  // intermediate -> hidden
};

struct GatedConvFeedForwardConfig {
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t kernel_size = 0;
    bool causal = false;
    bool explicit_padding = false;  // kernel_size / 2 zero frames on each side, unclipped
    bool use_bias = false;
    std::int32_t activation = 0;  // 0 tanh GELU, 1 SiLU, other values none
};

struct GatedConvFeedForwardWeights {
    Conv1dWeights gate;
    Conv1dWeights up;
    Conv1dWeights down;
};

// down(act(up(x))), rank 1 to 4 input with last dimension hidden_size.
class FeedForwardModule {
public:
    explicit FeedForwardModule(FeedForwardConfig config);

    const FeedForwardConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFeedForwardSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const FeedForwardWeights& weights) const;

private:
    FeedForwardConfig config_;
};

// The plain block with the tanh GELU, whatever the configuration says.
class FeedForwardGeluModule {
public:
    explicit FeedForwardGeluModule(FeedForwardConfig config);

    const FeedForwardConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFeedForwardGeluSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const FeedForwardWeights& weights) const;

private:
    FeedForwardConfig config_;
};

// down(act(gate(x)) * up(x)).
class GatedFeedForwardModule {
public:
    explicit GatedFeedForwardModule(GatedFeedForwardConfig config);

    const GatedFeedForwardConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGatedFeedForwardSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const GatedFeedForwardWeights& weights) const;

private:
    GatedFeedForwardConfig config_;
};

// The plain block with convolutions over frames: [batch, frames, hidden] in and out.
class ConvFeedForwardModule {
public:
    explicit ConvFeedForwardModule(ConvFeedForwardConfig config);

    const ConvFeedForwardConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConvFeedForwardSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const ConvFeedForwardWeights& weights) const;

private:
    ConvFeedForwardConfig config_;
};

class GatedConvFeedForwardModule {
public:
    explicit GatedConvFeedForwardModule(GatedConvFeedForwardConfig config);

    const GatedConvFeedForwardConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGatedConvFeedForwardSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const GatedConvFeedForwardWeights& weights) const;

private:
    GatedConvFeedForwardConfig config_;
};

namespace attention::internal {

// Throws name + " must be positive" for a value of 0 or below.
void validate_hidden_positive(std::int64_t value, const char* name);

core::TensorValue build_feed_forward_impl(core::ModuleBuildContext& context, const core::TensorValue& input,
                                          const FeedForwardWeights& weights, const FeedForwardConfig& config);

core::TensorValue build_gated_feed_forward_impl(core::ModuleBuildContext& context, const core::TensorValue& input,
                                                const GatedFeedForwardWeights& weights,
                                                const GatedFeedForwardConfig& config);

}  // namespace attention::internal

}  // namespace engine::modules
