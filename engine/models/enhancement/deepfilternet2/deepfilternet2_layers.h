#pragma once

// The DeepFilterNet2 layers on a graph under construction. Activations are [1, C, T, F] for the
// convolutions and [1, T, D] for the linear and recurrent layers; every builder finds its
// weights by name in the loaded map, checks the shapes it relies on before adding any node and
// throws std::runtime_error ending in the weight name or layer label. A layer named by a prefix
// reads prefix + "." + index + suffix.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_state.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {

inline constexpr std::int64_t kDeepFilterNet2GruHidden = 256;

// "DeepFilterNet2 missing weight: " + name.
const NamedWeight& deepfilternet2_weight(const DeepFilterNet2WeightMap& weights, const std::string& name);

// x W^T (+ b) over the last axis; W [out, last of x], b [out].
core::TensorValue graph_linear(core::ModuleBuildContext& context, const core::TensorValue& x, const NamedWeight& weight,
                               const NamedWeight* bias, std::int64_t out, const std::string& label);

// Weight [G, I, O] with its ".__linear" companion [G, O, I]; x [1, T, G·I] -> [1, T, G·O].
core::TensorValue graph_grouped_linear(core::ModuleBuildContext& context, const core::TensorValue& x,
                                       const DeepFilterNet2WeightMap& weights, const std::string& name, bool relu);

// sigmoid(prefix.0 linear to 1 output) · scale + offset: [1, T, 1].
core::TensorValue graph_linear_sigmoid(core::ModuleBuildContext& context, const core::TensorValue& x,
                                       const DeepFilterNet2WeightMap& weights, const std::string& prefix, float scale,
                                       float offset);

// linear_in (grouped, ReLU), `layers` GRU layers of 256 unrolled over T, optional skip from
// linear_in, optional grouped output layer (ReLU).
core::TensorValue graph_squeezed_gru(core::ModuleBuildContext& context, const core::TensorValue& x,
                                     const DeepFilterNet2WeightMap& weights, const std::string& prefix,
                                     std::int64_t layers, bool skip, const std::string& output_layer);

// Convolution without bias: weight [out, C / groups, kt, kf], time stride 1 and no time padding,
// frequency stride and symmetric padding as given.
core::TensorValue graph_conv2d_direct(core::ModuleBuildContext& context, const core::TensorValue& x,
                                      const NamedWeight& weight, std::int64_t stride, std::int64_t padding,
                                      std::int64_t groups, const std::string& label);

// x · scale[c] + bias[c] per channel, then ReLU and/or sigmoid.
core::TensorValue graph_batch_norm_act(core::ModuleBuildContext& context, const core::TensorValue& x,
                                       const NamedWeight& scale, const NamedWeight& bias, bool relu, bool sigmoid,
                                       const std::string& label);

// Causal (time) grouped convolution, optional pointwise convolution, folded batch norm, then
// ReLU or (with `sigmoid`) sigmoid. Groups = gcd(C, out); separable when groups > 1 and a
// kernel side exceeds 1.
core::TensorValue graph_conv2d_norm_act(core::ModuleBuildContext& context, const core::TensorValue& x,
                                        const DeepFilterNet2WeightMap& weights, const std::string& prefix,
                                        std::int64_t out_channels, std::int64_t kernel_t, std::int64_t kernel_f,
                                        std::int64_t stride_f, bool sigmoid);

// Depthwise transposed convolution over frequency (kernel [C, 1, 1, K], stride 2, padding 1,
// output padding 1: F -> K + 2F - 3), pointwise convolution, folded batch norm, ReLU.
core::TensorValue graph_conv_transpose2d_norm_act(core::ModuleBuildContext& context, const core::TensorValue& x,
                                                  const DeepFilterNet2WeightMap& weights, const std::string& prefix);

// Output dimension i is input dimension axes[i]; a non-contiguous view of a rank-4 input.
core::TensorValue graph_transpose(core::ModuleBuildContext& context, const core::TensorValue& x,
                                  const std::array<int, 4>& axes);

}  // namespace engine::audio
