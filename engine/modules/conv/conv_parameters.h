#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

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

}  // namespace engine::modules
