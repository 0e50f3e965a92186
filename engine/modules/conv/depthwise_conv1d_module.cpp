/*
 * Filters each channel with its own taps by mapping the one-dimensional problem onto operations
 * that already exist. The usual path treats the frames as an image of height 1 and hands it to the
 * two-dimensional depthwise module; on SYCL, the plain unit-stride case goes to ggml's state-space
 * convolution instead. A separate entry takes frames before channels and picks its own operations
 * by back end, without casting or rearranging its operands first. The configuration is fixed at
 * construction, and the build methods only append graph nodes.
 */
#include "engine/modules/conv/depthwise_conv1d_module.h"

#include <stdexcept>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/conv/depthwise_conv2d_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::BackendType;
using core::TensorShape;
using core::TensorValue;

// The lower bounds are relied on later: a kernel of at least 1 guarantees that the tap loop in
// build_time_major produces a node.
DepthwiseConv1dModule::DepthwiseConv1dModule(DepthwiseConv1dConfig config) : config_(config) {
    if (config.channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("DepthwiseConv1dConfig dimensions must be positive");
    }
    if (config.stride < 1 || config.dilation < 1) {
        throw std::runtime_error("DepthwiseConv1d stride and dilation must be positive");
    }
}

TensorValue DepthwiseConv1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const DepthwiseConv1dWeights& weights) const {
    require_ggml(context);
    const DepthwiseConv1dConfig& c = config_;
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[2];
    core::validate_shape(input, TensorShape::from_dims({batch, c.channels, frames}), "input");
    core::validate_shape(weights.weight, TensorShape::from_dims({c.channels, 1, c.kernel_size}), "weight");
    // Both paths below receive F32 in an addressable layout, so neither has to convert the input
    // again.
    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    const TensorValue weight = regular_conv_weight(context, weights.weight, "DepthwiseConv1dModule");

    // The state-space operation has no stride, dilation or padding, so other settings must take
    // the planar path. The frame test keeps its output at one frame or more.
    if (context.backend_type == BackendType::sycl && c.stride == 1 && c.dilation == 1 && c.padding == 0 &&
        frames >= c.kernel_size) {
        return build_state_space(context, x, weight, weights);
    }
    // The frames become the width of an image of height 1. Reshaping only relabels the dimensions,
    // so the samples keep their order.
    const TensorValue planes = core::reshape_tensor(context, x, TensorShape::from_dims({batch, c.channels, 1, frames}));
    Conv2dWeights planar{
        .weight = core::reshape_tensor(context, weight, TensorShape::from_dims({c.channels, 1, 1, c.kernel_size})),
        .bias = weights.bias};
    // The height settings are neutral (kernel 1, stride 1, no padding), which leaves that axis at
    // 1. The bias is validated and added by the planar module, under its own error text.
    // cpu_lowering has no effect here, as the build overload without a layout argument does not
    // read it.
    const DepthwiseConv2dModule depthwise({.channels = c.channels,
                                           .kernel_h = 1,
                                           .kernel_w = c.kernel_size,
                                           .stride_h = 1,
                                           .stride_w = c.stride,
                                           .padding_h = 0,
                                           .padding_w = c.padding,
                                           .dilation_h = 1,
                                           .dilation_w = c.dilation,
                                           .use_bias = c.use_bias,
                                           .cpu_lowering = 0});
    const TensorValue result = depthwise.build(context, planes, planar);
    // The height of 1 is dropped again; the new frame count is the width the planar module worked
    // out.
    return core::reshape_tensor(context, result, TensorShape::from_dims({batch, c.channels, result.shape.dims[3]}));
}

// Relies on build having checked the shapes, the unit stride and dilation, the zero padding and at
// least kernel_size frames. The weights argument serves only for the bias; the taps come from the
// converted weight.
TensorValue DepthwiseConv1dModule::build_state_space(core::ModuleBuildContext& context, const TensorValue& input,
                                                     const TensorValue& weight,
                                                     const DepthwiseConv1dWeights& weights) const {
    ggml_context* ctx = context.ggml;
    const DepthwiseConv1dConfig& c = config_;
    const std::int64_t batch = input.shape.dims[0];
    // Only full windows count: 100 frames with kernel 5 give 96.
    const std::int64_t out_frames = input.shape.dims[2] - c.kernel_size + 1;
    // In ggml order the weight is (kernel_size, 1, channels); the operation wants one row of taps
    // per channel, so the middle 1 is folded away.
    ggml_tensor* taps = ggml_reshape_2d(ctx, cast_to_f32(context, weight).tensor, c.kernel_size, c.channels);
    // (channels, out_frames, batch) back to frames fastest.
    ggml_tensor* node = ggml_cont(ctx, ggml_transpose(ctx, ggml_ssm_conv(ctx, input.tensor, taps)));
    // A bias supplied while use_bias is false is ignored here, whereas build_time_major rejects
    // it.
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when DepthwiseConv1dConfig.use_bias is true");
        }
        core::validate_shape(*weights.bias, TensorShape::from_dims({c.channels}), "bias");
        const TensorValue bias = cast_to_f32(context, core::ensure_backend_addressable_layout(context, *weights.bias));
        // Shaped (1, channels) so that the addition repeats each value along the frames. As a flat
        // vector it would line up with the frame axis instead.
        node = ggml_add(ctx, node, ggml_reshape_2d(ctx, bias.tensor, 1, c.channels));
    }
    return core::wrap_tensor(node, TensorShape::from_dims({batch, c.channels, out_frames}), GGML_TYPE_F32);
}

TensorValue DepthwiseConv1dModule::build_time_major(core::ModuleBuildContext& context, const TensorValue& input,
                                                    const DepthwiseConv1dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    const DepthwiseConv1dConfig& c = config_;
    // A bias is refused even when use_bias is false, so that one is never dropped silently.
    if (c.stride != 1 || c.padding != 0 || c.dilation != 1 || c.use_bias || weights.bias) {
        throw std::invalid_argument(
            "Time-major depthwise convolution requires unit stride/dilation, no padding and no bias");
    }
    core::validate_rank_between(input, 3, 3, "time-major input");
    const std::int64_t frames = input.shape.dims[1];
    core::validate_shape(input, TensorShape::from_dims({1, frames, c.channels}), "time-major input");
    core::validate_shape(weights.weight, TensorShape::from_dims({c.channels, 1, c.kernel_size}), "weight");
    ggml_tensor* x = input.tensor;
    ggml_tensor* w = weights.weight.tensor;
    // The operands are used as they are, and the views below step through them by stride, so type
    // and contiguity are demanded from the caller. Fewer frames than taps would leave no full
    // window.
    if (frames < c.kernel_size || x->type != GGML_TYPE_F32 || w->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) ||
        !ggml_is_contiguous(w)) {
        throw std::invalid_argument(
            "Time-major depthwise convolution requires contiguous F32 tensors and at least one output frame");
    }

    const std::int64_t out = frames - c.kernel_size + 1;
    const bool cpu_or_metal = context.backend_type == BackendType::cpu || context.backend_type == BackendType::metal;
    ggml_tensor* node = nullptr;
    // With a single output frame the window is the whole input, so other back ends need just one
    // product and a sum over each channel's row. CPU and Metal use the state-space operation for
    // whatever length.
    if (out == 1 || cpu_or_metal) {
        ggml_tensor* frames_fast = ggml_cont(ctx, ggml_transpose(ctx, x));  // (frames, channels)
        ggml_tensor* taps = ggml_reshape_2d(ctx, w, c.kernel_size, c.channels);
        node =
            cpu_or_metal ? ggml_ssm_conv(ctx, frames_fast, taps) : ggml_sum_rows(ctx, ggml_mul(ctx, frames_fast, taps));
        // The row sum arrives as (1, channels) and the state-space result as (channels, out); both
        // leave here with channels fastest.
        node = ggml_reshape_3d(ctx, node, c.channels, out, 1);
    } else {
        // Channels stay fastest: each tap scales a window of frames by one weight per channel.
        ggml_tensor* rows = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, w, c.kernel_size, c.channels)));
        // Output frame t is the sum over k of input frame t + k times tap k. With 10 frames and
        // kernel 3, out is 8 and the windows cover frames 0-7, 1-8 and 2-9, so the last one ends
        // exactly at the end of the input.
        for (std::int64_t k = 0; k < c.kernel_size; ++k) {
            ggml_tensor* window = ggml_view_2d(ctx, x, c.channels, out, x->nb[1], k * x->nb[1]);
            // Row k of the transposed taps holds tap k of all channels; being one row high, it is
            // repeated over the window's frames.
            ggml_tensor* tap = ggml_view_2d(ctx, rows, c.channels, 1, rows->nb[1], k * rows->nb[1]);
            ggml_tensor* partial = ggml_mul(ctx, window, tap);
            // The first product starts the sum, which saves adding to a zero tensor. The graph
            // grows with the kernel: one product per tap and one addition fewer.
            node = node == nullptr ? partial : ggml_add(ctx, node, partial);
        }
        node = ggml_reshape_3d(ctx, node, c.channels, out, 1);
    }
    return core::wrap_tensor(node, TensorShape::from_dims({1, out, c.channels}), GGML_TYPE_F32);
}

}  // namespace engine::modules
