#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"
#include "ggml.h"

// Transposed one-dimensional convolutions (upsampling by the stride) over channel-first inputs.
// out_frames = (frames - 1) stride - 2 padding + dilation (kernel_size - 1) + 1.

namespace engine::modules {

struct ConvTranspose1dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
    std::int32_t padding = 0;  // frames removed at each end of the full result
    std::int32_t dilation = 1;
    bool use_bias = false;
};

struct ConvTranspose1dWeights {
    core::TensorValue weight;               // [in_channels, out_channels, kernel_size]
    std::optional<core::TensorValue> bias;  // [out_channels]
    // The weight prepacked for the column path: F32 [out_channels * kernel_size, in_channels],
    // row o * kernel_size + k holding output channel o at tap k over the input channels.
    std::optional<core::TensorValue> col2im_matrix;
};

// On CUDA, HIP, Vulkan and Metal with dilation 1: one matrix product per batch item and a
// column-to-signal overlap-add. Elsewhere ggml's transposed convolution per item, run unpadded
// and cropped (ggml's operator takes neither padding nor dilation; dilation is applied by
// spreading the kernel's taps).
class ConvTranspose1dModule {
public:
    // Throws "ConvTranspose1dConfig dimensions must be positive", "ConvTranspose1d stride and
    // dilation must be positive".
    explicit ConvTranspose1dModule(ConvTranspose1dConfig config);

    const ConvTranspose1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConvTranspose1dSchema; }

    // [batch, in_channels, frames] -> [batch, out_channels, out_frames], F32. A negative padding
    // throws "ConvTranspose1dModule padding must be non-negative".
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const ConvTranspose1dWeights& weights) const;

private:
    core::TensorValue build_col2im(core::ModuleBuildContext& context, const core::TensorValue& input,
                                   const ConvTranspose1dWeights& weights, const core::TensorShape& output) const;
    core::TensorValue build_generic(core::ModuleBuildContext& context, const core::TensorValue& input,
                                    const ConvTranspose1dWeights& weights, const core::TensorShape& output) const;

    ConvTranspose1dConfig config_;
};

// True exactly for CUDA, HIP, Vulkan and Metal with dilation 1.
bool is_conv_transpose1d_col2im_fast_path_eligible(const core::ModuleBuildContext& context,
                                                   const ConvTranspose1dConfig& config);

// The column path on a raw contiguous F32 input of ggml extents (in_channels, frames); the
// result has ggml extents (out_frames, out_channels).
ggml_tensor* conv_transpose1d_col2im_channel_fast(core::ModuleBuildContext& context,
                                                  const ConvTranspose1dWeights& weights, ggml_tensor* input,
                                                  const ConvTranspose1dConfig& config);

struct DepthwiseConvTranspose1dConfig {
    std::int64_t channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
};

struct DepthwiseConvTranspose1dWeights {
    core::TensorValue weight;               // [channels, 1, 1, kernel_size], taps in reverse order
    std::optional<core::TensorValue> bias;  // [channels]
};

// Per-channel transposed convolution: the input spread by the stride with zeros, then a direct
// depthwise convolution padded kernel_size - 1 frames on both sides. F32 result with
// (frames - 1) stride + kernel_size frames; a present bias is always added.
class DepthwiseConvTranspose1dModule {
public:
    // Throws "DepthwiseConvTranspose1dConfig dimensions must be positive",
    // "DepthwiseConvTranspose1d stride must be positive".
    explicit DepthwiseConvTranspose1dModule(DepthwiseConvTranspose1dConfig config);

    // [channels, frames] or [1, channels, frames] -> the same rank with out_frames frames.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const DepthwiseConvTranspose1dWeights& weights) const;

private:
    DepthwiseConvTranspose1dConfig config_;
};

}  // namespace engine::modules
