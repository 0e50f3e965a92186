/*
 * Holds the arithmetic and graph steps that convolution modules have in common: the output extent,
 * a weight in a type the kernels take, a bias along any channel axis, and zeros spread between
 * elements. The functions keep no state; those that build add nodes to the caller's ggml context,
 * which owns the tensors.
 */
#include "engine/modules/convolution/conv_build.h"

#include <stdexcept>
#include <string>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

std::int64_t conv_output_size(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                              std::int64_t dilation) {
    // For in 100, kernel 3, stride 2, padding 1, dilation 1: (100 + 2 - 2 - 1) / 2 + 1 = 49 + 1 =
    // 50.
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

TensorValue regular_conv_weight(const core::ModuleBuildContext& context, const TensorValue& weight,
                                std::string_view owner) {
    ggml_context* ctx = require_ggml(context);
    const TensorValue w = core::ensure_backend_addressable_layout(context, weight);
    const ggml_type type = w.tensor->type;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return w;
    }
    // F16 is finer than BF16 but has less range: magnitudes beyond about 65504 do not fit.
    if (type == GGML_TYPE_BF16) {
        return core::wrap_tensor(ggml_cast(ctx, w.tensor, GGML_TYPE_F16), w.shape, GGML_TYPE_F16);
    }
    if (ggml_is_quantized(type)) {
        return core::wrap_tensor(ggml_cast(ctx, w.tensor, GGML_TYPE_F32), w.shape, GGML_TYPE_F32);
    }
    throw std::runtime_error(std::string(owner) +
                             " does not support weight type with the current ggml conv path: " + ggml_type_name(type));
}

TensorValue add_channel_bias(const core::ModuleBuildContext& context, const TensorValue& value, const TensorValue& bias,
                             std::uint64_t channel_axis) {
    ggml_context* ctx = require_ggml(context);
    const std::int64_t channels = value.shape.dims.at(channel_axis);
    core::validate_shape(bias, core::TensorShape::from_dims({channels}), "bias");
    const TensorValue x = core::ensure_backend_addressable_layout(context, value);
    // For a [2, 8, 5] value and axis 1, the 8 biases take the shape [1, 8, 1] before they are
    // repeated.
    const TensorValue b = core::reshape_tensor(context, cast_to_f32(context, bias),
                                               broadcast_shape(value.shape.rank, channel_axis, channels));
    ggml_tensor* repeated = ggml_repeat(ctx, b.tensor, x.tensor);
    return core::wrap_tensor(ggml_add(ctx, x.tensor, repeated), value.shape, GGML_TYPE_F32);
}

ggml_tensor* zero_stuff(ggml_context* ctx, ggml_tensor* tensor, int factor) {
    if (factor == 1) {
        return tensor;
    }
    const std::int64_t n = tensor->ne[0];
    const std::int64_t rest = ggml_nelements(tensor) / n;
    // Each element gets its own row of `factor`, the element first and zeros after it; the
    // zeros after the last element are cut off.
    ggml_tensor* padded = ggml_pad(ctx, ggml_reshape_3d(ctx, tensor, 1, n, rest), factor - 1, 0, 0, 0);
    // With n 3 and factor 2 the padded rows (a, 0), (b, 0), (c, 0) read on as a 0 b 0 c 0; length
    // is 2 * 2 + 1 = 5, which drops the last zero.
    ggml_tensor* rows = ggml_reshape_2d(ctx, padded, factor * n, rest);
    const std::int64_t length = (n - 1) * factor + 1;
    // The view still steps by the uncut row, so it has gaps between rows; ggml_cont closes them.
    return ggml_cont(ctx, ggml_view_2d(ctx, rows, length, rest, rows->nb[1], 0));
}

}  // namespace engine::modules
