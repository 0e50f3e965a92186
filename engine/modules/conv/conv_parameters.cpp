/*
 * Holds the graph-building steps that the convolution modules have in common: bringing a weight
 * into a usable element type, adding a per-channel bias, computing an output extent and running a
 * 1-D convolution. The bias helpers are layered, add_bias_if_needed handling the optional case and
 * passing axis 1 to add_channel_bias. Nothing here keeps state; each helper that makes tensors
 * appends nodes to the caller's ggml context.
 */
#include "engine/modules/conv/conv_parameters.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue regular_conv_weight(const core::ModuleBuildContext& context, const TensorValue& weight,
                                const std::string& owner) {
    ggml_context* ctx = require_ggml(context);
    const TensorValue dense = core::ensure_backend_addressable_layout(context, weight);
    const ggml_type type = dense.tensor->type;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return dense;
    }
    ggml_type target = GGML_TYPE_COUNT;
    if (type == GGML_TYPE_BF16) {
        // F16 has more mantissa bits than BF16 but a smaller exponent range, so ordinary weights
        // keep their precision while magnitudes beyond the F16 range do not survive.
        target = GGML_TYPE_F16;
    } else if (ggml_is_quantized(type)) {
        target = GGML_TYPE_F32;
    } else {
        throw std::runtime_error(
            owner + " does not support weight type with the current ggml conv path: " + ggml_type_name(type));
    }
    return core::wrap_tensor(ggml_cast(ctx, dense.tensor, target), dense.shape, target);
}

TensorValue add_bias_if_needed(const core::ModuleBuildContext& context, const TensorValue& activation,
                               const std::optional<TensorValue>& bias, std::int64_t channels) {
    if (!bias) {
        return activation;
    }
    return add_channel_bias(context, activation, *bias, 1, channels);
}

TensorValue add_channel_bias(const core::ModuleBuildContext& context, const TensorValue& value, const TensorValue& bias,
                             std::uint64_t channel_axis, std::int64_t channels) {
    ggml_context* ctx = require_ggml(context);
    core::validate_shape(bias, core::TensorShape::from_dims({channels}), "bias");
    // Only the operand is made addressable; the returned shape is still taken from value.
    const TensorValue x = core::ensure_backend_addressable_layout(context, value);
    const TensorValue shaped = core::reshape_tensor(context, cast_to_f32(context, bias),
                                                    broadcast_shape(value.shape.rank, channel_axis, channels));
    // ggml_repeat needs each extent of x to be a multiple of the bias extent, so the channel axis
    // must hold whole runs of channels.
    ggml_tensor* repeated = ggml_repeat(ctx, shaped.tensor, x.tensor);
    // ggml_add takes its result type from the first operand, so the F32 label relies on value
    // being F32.
    return core::wrap_tensor(ggml_add(ctx, x.tensor, repeated), value.shape, GGML_TYPE_F32);
}

std::int64_t conv_output_size(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                              std::int64_t dilation) {
    // Positions left over after the last full stride are dropped: in 10, kernel 3, stride 2,
    // padding 1, dilation 2 gives (10 + 2 - 4 - 1) / 2 + 1 = 3 + 1 = 4.
    return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

ggml_tensor* conv_1d_kernel_typed(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                                  int dilation) {
    ggml_tensor* columns = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // With the columns as first operand, frames become the fast axis of the product. For one item
    // with 3 taps, 4 input and 8 output channels and 100 output frames, (12, 100) times (12, 8)
    // gives (100, 8).
    ggml_tensor* product =
        ggml_mul_mat(ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[2] * columns->ne[1]),
                     ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
    return ggml_reshape_3d(ctx, product, columns->ne[1], kernel->ne[2], columns->ne[2]);
}

}  // namespace engine::modules
