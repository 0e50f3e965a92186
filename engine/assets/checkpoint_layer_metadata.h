#pragma once

// Readers of the layer layout of a PyTorch-style checkpoint: the metadata of a 1-D convolution
// or of a linear layer taken as a kernel-1 convolution (names and shapes only, the data stays
// in the source), and the four vectors of a 1-D batch normalisation. Templates over the
// caller's records, which must have the members the readers set.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// <prefix>.weight stored [out, in per group, kernel]; with a bias, <prefix>.bias must exist.
// Throws "conv weight must be 3D at <prefix>" and the source's error for a missing tensor.
template <typename Conv1dRecord>
Conv1dRecord load_conv1d_metadata(const TensorSource& source, const std::string& prefix, std::int64_t stride,
                                  std::int64_t dilation, std::int64_t padding, std::int64_t groups, bool has_bias) {
    Conv1dRecord conv;
    conv.weight_name = prefix + ".weight";
    conv.weight_shape = source.require_metadata(conv.weight_name).shape;
    if (conv.weight_shape.size() != 3) throw std::runtime_error("conv weight must be 3D at " + prefix);
    conv.out_channels = conv.weight_shape[0];
    conv.in_channels = conv.weight_shape[1] * groups;
    conv.kernel_size = conv.weight_shape[2];
    conv.stride = stride;
    conv.dilation = dilation;
    conv.padding = padding;
    conv.groups = groups;
    conv.has_bias = has_bias;
    if (has_bias) conv.bias_name = source.require_metadata(prefix + ".bias").name;
    return conv;
}

// <prefix>.weight stored [out, in]: a kernel-1 convolution with unit stride, no padding, one
// group. Throws "linear weight must be 2D at <prefix>" and the source's error.
template <typename Conv1dRecord>
Conv1dRecord load_linear_as_conv1d_metadata(const TensorSource& source, const std::string& prefix, bool has_bias) {
    Conv1dRecord conv;
    conv.weight_name = prefix + ".weight";
    conv.weight_shape = source.require_metadata(conv.weight_name).shape;
    if (conv.weight_shape.size() != 2) throw std::runtime_error("linear weight must be 2D at " + prefix);
    conv.out_channels = conv.weight_shape[0];
    conv.in_channels = conv.weight_shape[1];
    conv.kernel_size = 1;
    conv.stride = 1;
    conv.dilation = 1;
    conv.padding = 0;
    conv.groups = 1;
    conv.has_bias = has_bias;
    if (has_bias) conv.bias_name = source.require_metadata(prefix + ".bias").name;
    return conv;
}

// <prefix>.weight, .bias, .running_mean and .running_var, each [channels], read as F32.
// Throws "batch norm weight must be 1D at <prefix>" and the source's errors.
template <typename BatchNormRecord>
BatchNormRecord load_batch_norm1d_metadata(const TensorSource& source, const std::string& prefix) {
    BatchNormRecord bn;
    const std::vector<std::int64_t> shape = source.require_metadata(prefix + ".weight").shape;
    if (shape.size() != 1) throw std::runtime_error("batch norm weight must be 1D at " + prefix);
    bn.channels = shape[0];
    const ExpectedShape vector_shape = std::vector<std::int64_t>{bn.channels};
    bn.weight = source.require_f32(prefix + ".weight", vector_shape);
    bn.bias = source.require_f32(prefix + ".bias", vector_shape);
    bn.running_mean = source.require_f32(prefix + ".running_mean", vector_shape);
    bn.running_var = source.require_f32(prefix + ".running_var", vector_shape);
    return bn;
}

}  // namespace engine::assets
