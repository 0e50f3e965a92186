#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Three-dimensional convolution over ggml-flattened inputs [batch * channels, depth, height,
// width] (batch outermost), with an opt-in cuDNN direct lowering.

namespace engine::modules {

struct Conv3dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_d = 0;
    std::int64_t kernel_h = 0;
    std::int64_t kernel_w = 0;
    std::int32_t stride_d = 1;
    std::int32_t stride_h = 1;
    std::int32_t stride_w = 1;
    std::int32_t padding_d = 0;  // zeros on both sides
    std::int32_t padding_h = 0;
    std::int32_t padding_w = 0;
    std::int32_t dilation_d = 1;
    std::int32_t dilation_h = 1;
    std::int32_t dilation_w = 1;
    bool use_bias = false;
    bool cuda_cudnn = false;
    bool cuda_bf16_round = false;                    // the cuDNN kernel rounds to BF16
    bool cuda_fp16_output = false;                   // an F16 result (direct F16 node)
    bool cuda_prepacked_weights = false;             // the weight is already in the cuDNN kernel's packed form
    std::int32_t cuda_replicate_depth_padding = -1;  // leading depth frames replicated by the kernel; -1 none
};

struct Conv3dWeights {
    core::TensorValue weight;               // [out_channels * in_channels, kernel_d, kernel_h, kernel_w]
    std::optional<core::TensorValue> bias;  // [out_channels]
};

class Conv3dModule {
public:
    // Throws, in this order: "Invalid cuDNN Conv3D replicated depth padding", "Prepacked Conv3D
    // weights require cuDNN lowering", "FP16 Conv3D output requires cuDNN lowering", "FP16 Conv3D
    // output cannot be combined with BF16 rounding", "Conv3dConfig.cuda_bf16_round requires
    // cuda_cudnn", "Conv3dConfig dimensions must be positive", "Conv3d stride and dilation must be
    // positive".
    explicit Conv3dModule(Conv3dConfig config);

    const Conv3dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConv3dSchema; }

    // [batch * in_channels, depth, height, width] -> [batch * out_channels, out_d, out_h, out_w];
    // F16 with cuda_fp16_output, else F32.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv3dWeights& weights) const;

private:
    Conv3dConfig config_;
};

}  // namespace engine::modules
