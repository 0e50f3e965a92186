/*
 * Applies one two-dimensional filter per channel through ggml's direct depthwise operation, for
 * images stored channel first or channel last. Both layouts end in the same convolve call.
 * Channel-last input either reaches it through permuted views that leave the pixels where they
 * are, or is transposed to channel first, convolved and transposed back, depending on back end,
 * types and configuration. Output shapes are worked out from the configuration and attached to the
 * resulting nodes, so they must agree with the strides, paddings and dilations given to the
 * operation.
 */
#include "engine/modules/conv/depthwise_conv2d_module.h"

#include <stdexcept>
#include <string>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::BackendType;
using core::TensorShape;
using core::TensorValue;

namespace {

// The depthwise kernels read F32 taps only.
TensorValue depthwise_weight(const core::ModuleBuildContext& context, const TensorValue& weight) {
    // The layout is settled before the type is looked at, and the cast works on that result.
    const TensorValue w = core::ensure_backend_addressable_layout(context, weight);
    const ggml_type type = w.tensor->type;
    // Half-precision and quantized taps are widened to F32; other types, such as integers, end in
    // the error, which names the type.
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type)) {
        return cast_to_f32(context, w);
    }
    throw std::runtime_error(
        std::string("DepthwiseConv2dModule does not support weight type with the current ggml depthwise conv path: ") +
        ggml_type_name(type));
}

// The four numbers name, for each output axis, the input axis it takes. The transposition may
// leave a strided view, so the result is brought into an addressable layout before it is used
// further.
TensorValue transpose(core::ModuleBuildContext& context, const TensorValue& input, std::int32_t a, std::int32_t b,
                      std::int32_t c, std::int32_t d) {
    const TensorValue view = TransposeModule({{a, b, c, d}, 4}).build(context, input);
    return core::ensure_backend_addressable_layout(context, view);
}

}  // namespace

// Rejecting zero here protects the output size calculation, where the strides act as divisors.
DepthwiseConv2dModule::DepthwiseConv2dModule(DepthwiseConv2dConfig config) : config_(config) {
    if (config.channels < 1 || config.kernel_h < 1 || config.kernel_w < 1) {
        throw std::runtime_error("DepthwiseConv2dConfig dimensions must be positive");
    }
    if (config.stride_h < 1 || config.stride_w < 1 || config.dilation_h < 1 || config.dilation_w < 1) {
        throw std::runtime_error("DepthwiseConv2d stride and dilation must be positive");
    }
}

TensorShape DepthwiseConv2dModule::weight_shape() const {
    // The 1 is the depthwise mark: each filter sees a single input channel. ggml sees the same
    // shape reversed, as (kernel_w, kernel_h, 1, channels).
    return TensorShape::from_dims({config_.channels, 1, config_.kernel_h, config_.kernel_w});
}

// Returns a reference into the caller's weights, so it must not outlive them. Call it only when
// use_bias is set, since a missing bias throws.
const TensorValue& DepthwiseConv2dModule::required_bias(const Conv2dWeights& weights) const {
    if (!weights.bias) {
        throw std::runtime_error("bias is required when DepthwiseConv2dConfig.use_bias is true");
    }
    core::validate_shape(*weights.bias, TensorShape::from_dims({config_.channels}), "bias");
    return *weights.bias;
}

ggml_tensor* DepthwiseConv2dModule::convolve(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input) const {
    const DepthwiseConv2dConfig& c = config_;
    // ggml takes the parameters of its first dimension, the width, before those of the height.
    // Swapping a pair would go unnoticed with square settings and go wrong with others, such as
    // the height-1 images of the one-dimensional module.
    return ggml_conv_2d_dw_direct(ctx, kernel, input, c.stride_w, c.stride_h, c.padding_w, c.padding_h, c.dilation_w,
                                  c.dilation_h);
}

TensorValue DepthwiseConv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const Conv2dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    const DepthwiseConv2dConfig& c = config_;
    core::validate_rank_between(input, 4, 4, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t height = input.shape.dims[2];
    const std::int64_t width = input.shape.dims[3];
    // Batch, height and width are taken from the input itself, so this pins down the channel
    // count.
    core::validate_shape(input, TensorShape::from_dims({batch, c.channels, height, width}), "input");
    core::validate_shape(weights.weight, weight_shape(), "weight");
    const TensorShape output = TensorShape::from_dims(
        {batch, c.channels, conv_output_size(height, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(width, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});

    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    const TensorValue weight = depthwise_weight(context, weights.weight);
    const TensorValue result = core::wrap_tensor(convolve(ctx, weight.tensor, x.tensor), output, GGML_TYPE_F32);
    // Channels are axis 1 in this layout, which is where the bias is applied. With use_bias off, a
    // supplied bias is neither checked nor added.
    return c.use_bias ? add_channel_bias(context, result, required_bias(weights), 1, c.channels) : result;
}

TensorValue DepthwiseConv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const Conv2dWeights& weights, Conv2dLayout layout) const {
    if (layout == Conv2dLayout::ChannelFirst) {
        return build(context, input, weights);
    }
    if (layout != Conv2dLayout::ChannelLast) {
        throw std::runtime_error("Invalid DepthwiseConv2d layout");
    }
    require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    core::validate_last_dim(input, config_.channels, "input");
    // On the CPU the direct path is opt-in: cpu_lowering must be exactly 1 and both operands
    // already F32. Metal takes it regardless of these, and the types are converted there if
    // needed.
    const bool cpu_allowed = context.backend_type == BackendType::cpu && config_.cpu_lowering == 1 &&
                             input.type == GGML_TYPE_F32 && weights.weight.type == GGML_TYPE_F32;
    if (context.backend_type == BackendType::metal || cpu_allowed) {
        return build_channel_last_direct(context, input, weights);
    }
    // For example, [2, 40, 30, 8] becomes [2, 8, 40, 30] on the way in, and the second order of
    // axes puts the channels last again. The remaining shape checks happen in the channel-first
    // build.
    const TensorValue channel_first = transpose(context, input, 0, 3, 1, 2);
    return transpose(context, build(context, channel_first, weights), 0, 2, 3, 1);
}

// Expects the rank and the channel count of the input to have been checked by the caller; the
// weight and the bias are checked here.
TensorValue DepthwiseConv2dModule::build_channel_last_direct(core::ModuleBuildContext& context,
                                                             const TensorValue& input,
                                                             const Conv2dWeights& weights) const {
    ggml_context* ctx = context.ggml;
    const DepthwiseConv2dConfig& c = config_;
    core::validate_shape(weights.weight, weight_shape(), "weight");
    // Fetched ahead of the convolution, so a missing or misshapen bias throws before this method
    // adds nodes.
    const TensorValue* bias = c.use_bias ? &required_bias(weights) : nullptr;
    const std::int64_t batch = input.shape.dims[0];
    // Height and width sit at axes 1 and 2 here, not 2 and 3 as in the channel-first build.
    const TensorShape output = TensorShape::from_dims(
        {batch, conv_output_size(input.shape.dims[1], c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(input.shape.dims[2], c.kernel_w, c.stride_w, c.padding_w, c.dilation_w), c.channels});

    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    const TensorValue weight = depthwise_weight(context, weights.weight);
    // The kernel's taps stored channel-fastest, viewed back with its own extents.
    ggml_tensor* channel_fastest = ggml_cont(ctx, ggml_permute(ctx, weight.tensor, 2, 3, 1, 0));
    // With 8 channels and a 3 by 5 kernel, (5, 3, 1, 8) is copied to (8, 1, 5, 3) and viewed as
    // (5, 3, 1, 8) again. The extents match what the operation expects, while the strides keep the
    // taps of neighbouring channels adjacent, as in the source.
    ggml_tensor* kernel = ggml_permute(ctx, channel_fastest, 3, 2, 0, 1);
    // (channels, width, height, batch) seen as (width, height, channels, batch) with channels contiguous.
    ggml_tensor* source = ggml_permute(ctx, x.tensor, 2, 0, 1, 3);
    // For a source with contiguous channels ggml lays out the result the same way, so this
    // permutation back to (channels, width, height, batch) needs no copy.
    ggml_tensor* node = ggml_permute(ctx, convolve(ctx, kernel, source), 1, 2, 0, 3);
    if (bias != nullptr) {
        // Channels are the fastest dimension, so the flat bias lines up with them and is repeated
        // over the pixels without a reshape.
        node = ggml_add(ctx, node, cast_to_f32(context, *bias).tensor);
    }
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

}  // namespace engine::modules
