#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Steps that the convolution modules share.

namespace engine::modules {

// One output extent of a convolution: (in + 2 padding - dilation (kernel - 1) - 1) / stride + 1,
// the division truncating toward zero. A result below 1 is refused when the shape is built.
std::int64_t conv_output_size(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                              std::int64_t dilation);

// The weight as ggml's convolution kernels take it: addressable; F32 and F16 as they are, BF16
// as F16, a quantised type dequantised to F32. Other types throw owner + " does not support
// weight type with the current ggml conv path: " + the type name.
core::TensorValue regular_conv_weight(const core::ModuleBuildContext& context, const core::TensorValue& weight,
                                      std::string_view owner);

// value plus a per-channel bias along one logical axis: the bias is checked against [channels]
// (name "bias"), taken in F32, reshaped to broadcast over the other axes, repeated to value's shape and
// added. F32 result.
core::TensorValue add_channel_bias(const core::ModuleBuildContext& context, const core::TensorValue& value,
                                   const core::TensorValue& bias, std::uint64_t channel_axis);

// A contiguous F32 tensor with (factor - 1) zeros inserted between neighbours along ggml axis 0:
// (n, rest...) becomes the contiguous 2-D (n - 1) factor + 1 by rest. The tensor itself for factor 1.
ggml_tensor* zero_stuff(ggml_context* ctx, ggml_tensor* tensor, int factor);

}  // namespace engine::modules
