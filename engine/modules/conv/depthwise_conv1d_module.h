#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

// One filter per channel over [batch, channels, frames], through the depthwise 2-D convolution
// (or, on SYCL, the state-space convolution). No schema: it serves inside larger blocks.

namespace engine::modules {

struct DepthwiseConv1dConfig {
    std::int64_t channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
    std::int32_t padding = 0;
    std::int32_t dilation = 1;
    bool use_bias = false;
};

struct DepthwiseConv1dWeights {
    core::TensorValue weight;               // [channels, 1, kernel_size]
    std::optional<core::TensorValue> bias;  // [channels]
};

class DepthwiseConv1dModule {
public:
    // Throws "DepthwiseConv1dConfig dimensions must be positive", "DepthwiseConv1d stride and
    // dilation must be positive".
    explicit DepthwiseConv1dModule(DepthwiseConv1dConfig config);

    const DepthwiseConv1dConfig& config() const { return config_; }

    // [batch, channels, frames] -> [batch, channels, out_frames], F32.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const DepthwiseConv1dWeights& weights) const;
    // [1, frames, channels] -> [1, frames - kernel_size + 1, channels], F32: unit stride and
    // dilation, no padding, no bias, contiguous F32 operands; otherwise std::invalid_argument.
    core::TensorValue build_time_major(core::ModuleBuildContext& context, const core::TensorValue& input,
                                       const DepthwiseConv1dWeights& weights) const;

private:
    core::TensorValue build_state_space(core::ModuleBuildContext& context, const core::TensorValue& input,
                                        const core::TensorValue& weight, const DepthwiseConv1dWeights& weights) const;

    DepthwiseConv1dConfig config_;
};

}  // namespace engine::modules
