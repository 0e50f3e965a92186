#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/module_schema.h"

// One filter per channel through ggml's direct depthwise convolution, channel-first or
// channel-last. Results are F32.

namespace engine::modules {

struct DepthwiseConv2dConfig {
    std::int64_t channels = 0;
    std::int64_t kernel_h = 0;
    std::int64_t kernel_w = 0;
    std::int32_t stride_h = 1;
    std::int32_t stride_w = 1;
    std::int32_t padding_h = 0;
    std::int32_t padding_w = 0;
    std::int32_t dilation_h = 1;
    std::int32_t dilation_w = 1;
    bool use_bias = false;
    std::int32_t cpu_lowering = 0;  // 1 allows the channel-last direct lowering on the CPU
};

// Weights are Conv2dWeights with weight [channels, 1, kernel_h, kernel_w] and bias [channels].
class DepthwiseConv2dModule {
public:
    // Throws "DepthwiseConv2dConfig dimensions must be positive", "DepthwiseConv2d stride and
    // dilation must be positive".
    explicit DepthwiseConv2dModule(DepthwiseConv2dConfig config);

    const DepthwiseConv2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kDepthwiseConv2dSchema; }

    // [batch, channels, height, width] -> [batch, channels, out_h, out_w].
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights) const;
    // ChannelLast: [batch, height, width, channels] -> [batch, out_h, out_w, channels].
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights, Conv2dLayout layout) const;

private:
    core::TensorValue build_channel_last_direct(core::ModuleBuildContext& context, const core::TensorValue& input,
                                                const Conv2dWeights& weights) const;
    core::TensorShape weight_shape() const;
    // The present bias checked against [channels], or "bias is required when
    // DepthwiseConv2dConfig.use_bias is true".
    const core::TensorValue& required_bias(const Conv2dWeights& weights) const;
    // ggml_conv_2d_dw_direct with the configured strides, paddings and dilations.
    ggml_tensor* convolve(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input) const;

    DepthwiseConv2dConfig config_;
};

}  // namespace engine::modules
