#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Weight and bias handling shared by the convolution modules.

namespace engine::modules {

// The weight made addressable in a type the convolution operators take: F32 and F16 as they
// are, BF16 as F16, quantised types dequantised to F32. Any other type throws
// owner + " does not support weight type with the current ggml conv path: " + the type name.
core::TensorValue regular_conv_weight(const core::ModuleBuildContext& context, const core::TensorValue& weight,
                                      const std::string& owner);

// activation + bias per channel (logical axis 1 of a channel-first value, checked against
// [channels] as "bias"), F32; the activation unchanged when there is no bias.
core::TensorValue add_bias_if_needed(const core::ModuleBuildContext& context, const core::TensorValue& activation,
                                     const std::optional<core::TensorValue>& bias, std::int64_t channels);

// value plus a per-channel bias along one logical axis: the bias is checked against [channels]
// (name "bias"), taken in F32, reshaped to broadcast over the other axes, tiled to value's shape
// (the axis may hold several runs of the channels) and added. F32 result.
core::TensorValue add_channel_bias(const core::ModuleBuildContext& context, const core::TensorValue& value,
                                   const core::TensorValue& bias, std::uint64_t channel_axis, std::int64_t channels);

// One output extent of a convolution: (in + 2 padding - dilation (kernel - 1) - 1) / stride + 1,
// the division truncating toward zero. A result below 1 is refused when the shape is built.
std::int64_t conv_output_size(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                              std::int64_t dilation);

// ggml's 1-D convolution, im2col then one product, with the column matrix in the kernel's
// element type: result extents (out_frames, out_channels, batch), F32. ggml_conv_1d itself always
// builds F16 columns, which the CPU kernel refuses for an F32 kernel and which would round F32
// activations to F16.
ggml_tensor* conv_1d_kernel_typed(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                                  int dilation);

}  // namespace engine::modules
