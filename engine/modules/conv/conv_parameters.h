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

// ggml's 1-D convolution, im2col then one product, with the column matrix in the kernel's
// element type: result extents (out_frames, out_channels, batch), F32. ggml_conv_1d itself always
// builds F16 columns, which the CPU kernel refuses for an F32 kernel and which would round F32
// activations to F16.
ggml_tensor* conv_1d_kernel_typed(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                                  int dilation);

}  // namespace engine::modules
