#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Two-dimensional convolution over [batch, channels, height, width] (or channel-last) inputs.
// With every lowering flag clear it is ggml's im2col convolution on every back end; the other
// lowerings are opt-in per back end.

namespace engine::modules {

struct Conv2dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_h = 0;
    std::int64_t kernel_w = 0;
    std::int32_t stride_h = 1;
    std::int32_t stride_w = 1;
    std::int32_t padding_h = 0;  // zeros on both sides
    std::int32_t padding_w = 0;
    std::int32_t dilation_h = 1;
    std::int32_t dilation_w = 1;
    bool use_bias = false;
    bool cuda_cudnn = false;           // cuDNN direct convolution (CUDA, F16 weights)
    bool cuda_fp16_output = false;     // keep the cuDNN result in F16
    bool metal_tap_gemm = false;       // allow the Metal per-tap product
    bool metal_implicit_gemm = false;  // allow the Metal implicit-GEMM kernel
    std::int32_t cpu_lowering = 0;     // 1 allows the channel-last im2col lowering on the CPU
};

struct Conv2dWeights {
    core::TensorValue weight;               // [out_channels, in_channels, kernel_h, kernel_w]
    std::optional<core::TensorValue> bias;  // [out_channels]
};

enum class Conv2dLayout : std::int32_t {
    ChannelFirst = 0,  // [batch, channels, height, width]
    ChannelLast = 1,   // [batch, height, width, channels]
};

class Conv2dModule {
public:
    // Throws "Conv2dConfig dimensions must be positive", "Conv2d stride and dilation must be
    // positive", "FP16 Conv2D output requires cuDNN lowering".
    explicit Conv2dModule(Conv2dConfig config);
    // Validates config as given, then sets the named flags without checking them again.
    Conv2dModule(Conv2dConfig config, bool cuda_cudnn, bool cuda_fp16_output);
    Conv2dModule(Conv2dConfig config, bool cuda_cudnn, bool cuda_fp16_output, bool metal_tap_gemm);

    const Conv2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConv2dSchema; }

    // [batch, in_channels, height, width] -> [batch, out_channels, out_h, out_w]; F32, or F16
    // with the cuDNN F16 output.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights) const;
    // ChannelLast: [batch, height, width, in_channels] -> [batch, out_h, out_w, out_channels].
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights, Conv2dLayout layout) const;

private:
    core::TensorValue build_metal_implicit_gemm(core::ModuleBuildContext& context, const core::TensorValue& input,
                                                const Conv2dWeights& weights, const core::TensorShape& output) const;
    core::TensorValue build_metal_tap_gemm(core::ModuleBuildContext& context, const core::TensorValue& input,
                                           const Conv2dWeights& weights, const core::TensorShape& output) const;
    core::TensorValue build_cudnn(core::ModuleBuildContext& context, const core::TensorValue& input,
                                  const Conv2dWeights& weights, const core::TensorShape& output) const;
    core::TensorValue build_plain(core::ModuleBuildContext& context, const core::TensorValue& input,
                                  const Conv2dWeights& weights, const core::TensorShape& output) const;
    core::TensorValue build_channel_last_im2col(core::ModuleBuildContext& context, const core::TensorValue& input,
                                                const Conv2dWeights& weights) const;
    // The present bias, or "bias is required when Conv2dConfig.use_bias is true".
    const core::TensorValue& required_bias(const Conv2dWeights& weights) const;

    Conv2dConfig config_;
};

}  // namespace engine::modules
