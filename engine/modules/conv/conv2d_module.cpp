/*
 * Adds ggml graph nodes for a 2-D convolution, choosing among five lowerings by back end, tensor
 * types and config flags. The channel-first build validates shapes, computes the output shape once
 * and hands both to the Metal implicit, Metal per-tap, cuDNN or plain lowering. The layout
 * overload turns channel-last input into channel-first, then either uses an im2col product that is
 * channel-last by construction or calls the channel-first build and transposes back. Weights keep
 * the same axis order in both layouts. ggml calls take width before height, the reverse of the
 * shape order.
 */
#include "engine/modules/conv/conv2d_module.h"

#include <stdexcept>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::BackendType;
using core::TensorShape;
using core::TensorValue;

namespace {

constexpr const char* kOwner = "Conv2dModule";

// Output axis i is taken from the input axis named by argument i: (0, 3, 1, 2) turns [2, 32, 48,
// 3] into [2, 3, 32, 48]. The permuted view then goes through the layout step, so callers can pass
// it on to any lowering.
TensorValue transpose(core::ModuleBuildContext& context, const TensorValue& input, std::int32_t a, std::int32_t b,
                      std::int32_t c, std::int32_t d) {
    const TensorValue view = TransposeModule({{a, b, c, d}, 4}).build(context, input);
    return core::ensure_backend_addressable_layout(context, view);
}

// The bias as ggml extents (1, 1, channels, 1), which ggml_add broadcasts over a (width, height,
// channels, batch) result.
ggml_tensor* add_broadcast_bias(core::ModuleBuildContext& context, ggml_tensor* result, const TensorValue& bias,
                                std::int64_t channels) {
    core::validate_shape(bias, TensorShape::from_dims({channels}), "bias");
    const TensorValue b =
        core::reshape_tensor(context, cast_to_f32(context, bias), TensorShape::from_dims({1, channels, 1, 1}));
    return ggml_add(context.ggml, result, b.tensor);
}

}  // namespace

Conv2dModule::Conv2dModule(Conv2dConfig config) : config_(config) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_h < 1 || config.kernel_w < 1) {
        throw std::runtime_error("Conv2dConfig dimensions must be positive");
    }
    if (config.stride_h < 1 || config.stride_w < 1 || config.dilation_h < 1 || config.dilation_w < 1) {
        throw std::runtime_error("Conv2d stride and dilation must be positive");
    }
    // Only build_cudnn reads cuda_fp16_output, so without cuda_cudnn the request would have no
    // effect.
    if (config.cuda_fp16_output && !config.cuda_cudnn) {
        throw std::runtime_error("FP16 Conv2D output requires cuDNN lowering");
    }
}

// The arguments replace the flags carried in config, even when they are false.
Conv2dModule::Conv2dModule(Conv2dConfig config, bool cuda_cudnn, bool cuda_fp16_output) : Conv2dModule(config) {
    config_.cuda_cudnn = cuda_cudnn;
    config_.cuda_fp16_output = cuda_fp16_output;
}

// metal_implicit_gemm has no argument here and keeps its value from config.
Conv2dModule::Conv2dModule(Conv2dConfig config, bool cuda_cudnn, bool cuda_fp16_output, bool metal_tap_gemm)
    : Conv2dModule(config, cuda_cudnn, cuda_fp16_output) {
    config_.metal_tap_gemm = metal_tap_gemm;
}

// Returns a reference into weights, so weights must outlive its use. build_cudnn and
// build_channel_last_im2col hold its address while they add nodes.
const TensorValue& Conv2dModule::required_bias(const Conv2dWeights& weights) const {
    if (!weights.bias) {
        throw std::runtime_error("bias is required when Conv2dConfig.use_bias is true");
    }
    return *weights.bias;
}

// The order of the tests below sets the priority: implicit GEMM, per-tap, cuDNN, then plain. A
// Metal flag whose conditions fail is passed over without an error.
TensorValue Conv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                const Conv2dWeights& weights) const {
    require_ggml(context);
    const Conv2dConfig& c = config_;
    core::validate_rank_between(input, 4, 4, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t height = input.shape.dims[2];
    const std::int64_t width = input.shape.dims[3];
    core::validate_shape(input, TensorShape::from_dims({batch, c.in_channels, height, width}), "input");
    core::validate_shape(weights.weight,
                         TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_h, c.kernel_w}), "weight");
    const TensorShape output = TensorShape::from_dims(
        {batch, c.out_channels, conv_output_size(height, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(width, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});

    // With cuda_cudnn set, the Metal routes are skipped and the call reaches build_cudnn, which
    // throws off CUDA. The flag is therefore never silently dropped.
    const bool metal_f32 = context.backend_type == BackendType::metal && input.type == GGML_TYPE_F32 &&
                           weights.weight.type == GGML_TYPE_F32 && !c.cuda_cudnn;
    // 96 input channels qualify and 48 do not, in which case the later tests still apply.
    if (metal_f32 && c.metal_implicit_gemm && c.in_channels % 32 == 0) {
        return build_metal_implicit_gemm(context, input, weights, output);
    }
    // The last test is on output width. With 64 input channels, 16 output channels and an output 8
    // wide, the call falls through to build_plain.
    if (metal_f32 && c.metal_tap_gemm && c.in_channels >= 64 && c.out_channels >= 9 && output.dims[3] >= 9) {
        return build_metal_tap_gemm(context, input, weights, output);
    }
    if (c.cuda_cudnn) {
        return build_cudnn(context, input, weights, output);
    }
    return build_plain(context, input, weights, output);
}

TensorValue Conv2dModule::build_metal_implicit_gemm(core::ModuleBuildContext& context, const TensorValue& input,
                                                    const Conv2dWeights& weights, const TensorShape& output) const {
    ggml_context* ctx = context.ggml;
    const Conv2dConfig& c = config_;
    const TensorValue weight = regular_conv_weight(context, weights.weight, kOwner);
    ggml_tensor* node = ggml_conv_2d_direct(ctx, weight.tensor, input.tensor, c.stride_w, c.stride_h, c.padding_w,
                                            c.padding_h, c.dilation_w, c.dilation_h);
    // The mark belongs to the convolution node, so it is set before node may be replaced by the
    // bias addition.
    ggml_conv_2d_direct_set_metal_implicit(ctx, node);
    if (c.use_bias) {
        node = add_broadcast_bias(context, node, required_bias(weights), c.out_channels);
    }
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

TensorValue Conv2dModule::build_metal_tap_gemm(core::ModuleBuildContext& context, const TensorValue& input,
                                               const Conv2dWeights& weights, const TensorShape& output) const {
    ggml_context* ctx = context.ggml;
    const Conv2dConfig& c = config_;
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // The taps below are plain views and cannot reach outside their source, so the zeros must
    // exist in memory. Width 10 with padding 1 becomes 12, which a kernel 3 wide brings back to
    // 10.
    ggml_tensor* padded = ggml_pad_ext(ctx, x.tensor, c.padding_w, c.padding_w, c.padding_h, c.padding_h, 0, 0, 0, 0);
    // Channels fastest in both operands, so each tap is one product over channel rows.
    ggml_tensor* source = ggml_cont(ctx, ggml_permute(ctx, padded, 1, 2, 0, 3));                 // (C, W, H, N)
    // build only comes here with an F32 weight, so no type conversion is needed before the copy.
    ggml_tensor* kernel = ggml_cont(ctx, ggml_permute(ctx, weights.weight.tensor, 1, 2, 0, 3));  // (C, KW, KH, OC)

    const std::int64_t out_h = output.dims[2];
    const std::int64_t out_w = output.dims[3];
    ggml_tensor* sum = nullptr;
    for (std::int64_t ky = 0; ky < c.kernel_h; ++ky) {
        for (std::int64_t kx = 0; kx < c.kernel_w; ++kx) {
            // Stride is folded into the view's row and plane steps, dilation into its start
            // offset. At stride 2 and dilation 1, tap kx = 1 reads padded column 2 * 3 + 1 = 7 for
            // output column 3. The output extents must come from the same padding, stride and
            // dilation, or the view would run past the source.
            ggml_tensor* taps = ggml_view_4d(ctx, source, c.in_channels, out_w, out_h, output.dims[0],
                                             source->nb[1] * c.stride_w, source->nb[2] * c.stride_h, source->nb[3],
                                             ky * c.dilation_h * source->nb[2] + kx * c.dilation_w * source->nb[1]);
            // One row per output channel: the step nb[3] moves to the next output channel's
            // kernel, and the offset selects position (kx, ky) within it.
            ggml_tensor* tap_weight = ggml_view_2d(ctx, kernel, c.in_channels, c.out_channels, kernel->nb[3],
                                                   ky * kernel->nb[2] + kx * kernel->nb[1]);
            // The first product starts the sum and later ones add into it, so a 3 by 3 kernel
            // gives one product and eight accumulations. No size test is needed here because build
            // has already applied the limits.
            sum = sum == nullptr ? ggml_mul_mat(ctx, tap_weight, taps) : ggml_mul_mat_acc(ctx, tap_weight, taps, sum);
        }
    }
    // The sum has extents (channels, width, height, batch). The permutation restores (width,
    // height, channels, batch), and the copy makes it contiguous again.
    ggml_tensor* node = ggml_cont(ctx, ggml_permute(ctx, sum, 2, 0, 1, 3));
    if (c.use_bias) {
        node = add_broadcast_bias(context, node, required_bias(weights), c.out_channels);
    }
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

TensorValue Conv2dModule::build_cudnn(core::ModuleBuildContext& context, const TensorValue& input,
                                      const Conv2dWeights& weights, const TensorShape& output) const {
    ggml_context* ctx = context.ggml;
    const Conv2dConfig& c = config_;
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    const TensorValue weight = regular_conv_weight(context, weights.weight, kOwner);
    // The flag alone leads here on any back end, so the back end is checked now. The type test
    // looks at the weight returned by regular_conv_weight, the one the kernel will use.
    if (context.backend_type != BackendType::cuda || weight.tensor->type != GGML_TYPE_F16) {
        throw std::runtime_error("cuDNN Conv2D requires CUDA and F16 weights");
    }
    // The input is brought to F16 to match the weight.
    ggml_tensor* x16 = x.tensor->type == GGML_TYPE_F16 ? x.tensor : ggml_cast(ctx, x.tensor, GGML_TYPE_F16);
    ggml_tensor* node = ggml_conv_2d_direct(ctx, weight.tensor, x16, c.stride_w, c.stride_h, c.padding_w, c.padding_h,
                                            c.dilation_w, c.dilation_h);
    ggml_conv_2d_direct_set_cudnn(node);
    const TensorValue* bias = nullptr;
    // The bias is checked before the output types part, so both paths require it and its shape
    // alike.
    if (c.use_bias) {
        bias = &required_bias(weights);
        core::validate_shape(*bias, TensorShape::from_dims({c.out_channels}), "bias");
    }
    if (c.cuda_fp16_output) {
        if (bias != nullptr) {
            // The kernel adds the bias itself when the result stays in F16.
            const TensorValue b = core::ensure_backend_addressable_layout(context, *bias);
            ggml_conv_2d_direct_set_cudnn_bias(
                node, b.tensor->type == GGML_TYPE_F16 ? b.tensor : ggml_cast(ctx, b.tensor, GGML_TYPE_F16));
        }
        return core::wrap_tensor(node, output, GGML_TYPE_F16);
    }
    // For F32 output the bias is added after the cast, so the sum is formed in F32. The argument 1
    // is the channel axis in shape order.
    const TensorValue result = core::wrap_tensor(ggml_cast(ctx, node, GGML_TYPE_F32), output, GGML_TYPE_F32);
    return bias == nullptr ? result : add_channel_bias(context, result, *bias, 1, c.out_channels);
}

// The fallback for calls that no other route takes. It has no back-end condition, and input of
// another type is cast to F32.
TensorValue Conv2dModule::build_plain(core::ModuleBuildContext& context, const TensorValue& input,
                                      const Conv2dWeights& weights, const TensorShape& output) const {
    const Conv2dConfig& c = config_;
    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    const TensorValue weight = regular_conv_weight(context, weights.weight, kOwner);
    ggml_tensor* node = ggml_conv_2d(context.ggml, weight.tensor, x.tensor, c.stride_w, c.stride_h, c.padding_w,
                                     c.padding_h, c.dilation_w, c.dilation_h);
    const TensorValue result = core::wrap_tensor(node, output, GGML_TYPE_F32);
    return c.use_bias ? add_channel_bias(context, result, required_bias(weights), 1, c.out_channels) : result;
}

TensorValue Conv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                const Conv2dWeights& weights, Conv2dLayout layout) const {
    if (layout == Conv2dLayout::ChannelFirst) {
        return build(context, input, weights);
    }
    require_ggml(context);
    // An enum class variable can hold a value outside its named members, so anything but the two
    // layouts is refused.
    if (layout != Conv2dLayout::ChannelLast) {
        throw std::runtime_error("Invalid Conv2d layout");
    }
    core::validate_rank_between(input, 4, 4, "input");
    // Channels are the last axis in this layout, so the count is checked there before the
    // transpose moves it.
    core::validate_last_dim(input, config_.in_channels, "input");
    const TensorValue channel_first = transpose(context, input, 0, 3, 1, 2);
    // The CPU route needs cpu_lowering to be exactly 1 and both tensors in F32. Metal has neither
    // condition.
    const bool cpu_allowed = context.backend_type == BackendType::cpu && config_.cpu_lowering == 1 &&
                             input.type == GGML_TYPE_F32 && weights.weight.type == GGML_TYPE_F32;
    // A set lowering flag asks for a route that only the channel-first build offers, so it rules
    // out the shortcut below.
    const bool flags_clear = !config_.cuda_cudnn && !config_.metal_tap_gemm && !config_.metal_implicit_gemm;
    if ((context.backend_type == BackendType::metal || cpu_allowed) && flags_clear) {
        // The result is already channel-last and must not be transposed again.
        return build_channel_last_im2col(context, channel_first, weights);
    }
    // (0, 2, 3, 1) undoes the permutation applied to the input, moving channels from axis 1 back
    // to the end.
    return transpose(context, build(context, channel_first, weights), 0, 2, 3, 1);
}

// Takes channel-first input and returns [batch, out_h, out_w, out_channels].
TensorValue Conv2dModule::build_channel_last_im2col(core::ModuleBuildContext& context, const TensorValue& input,
                                                    const Conv2dWeights& weights) const {
    ggml_context* ctx = context.ggml;
    const Conv2dConfig& c = config_;
    // This path bypasses the channel-first build, so the weight shape has to be checked here.
    core::validate_shape(weights.weight,
                         TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_h, c.kernel_w}), "weight");
    const TensorValue* bias = nullptr;
    if (c.use_bias) {
        bias = &required_bias(weights);
        core::validate_shape(*bias, TensorShape::from_dims({c.out_channels}), "bias");
    }
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t out_h = conv_output_size(input.shape.dims[2], c.kernel_h, c.stride_h, c.padding_h, c.dilation_h);
    const std::int64_t out_w = conv_output_size(input.shape.dims[3], c.kernel_w, c.stride_w, c.padding_w, c.dilation_w);
    const TensorShape output = TensorShape::from_dims({batch, out_h, out_w, c.out_channels});

    const TensorValue x = cast_to_f32(context, input);
    const TensorValue weight = regular_conv_weight(context, weights.weight, kOwner);
    // The columns take the weight's type so that both operands of the product match. Extents are
    // (in_channels * kernel_h * kernel_w, out_w, out_h, batch).
    ggml_tensor* columns = ggml_im2col(ctx, weight.tensor, x.tensor, c.stride_w, c.stride_h, c.padding_w, c.padding_h,
                                       c.dilation_w, c.dilation_h, true, weight.tensor->type);
    // For 3 input channels and a 3 by 3 kernel this is 27, the number of weights per output
    // channel.
    const std::int64_t column_length = columns->ne[0];
    // Rows of the product run over output channels, which is the channel-last order itself.
    ggml_tensor* product = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, weight.tensor, column_length, c.out_channels),
                                        ggml_reshape_2d(ctx, columns, column_length, out_w * out_h * batch));
    // Splits the flat position axis back into width, height and batch. Nothing moves in memory,
    // since im2col laid the positions out in that order.
    ggml_tensor* node = ggml_reshape_4d(ctx, product, c.out_channels, out_w, out_h, batch);
    if (bias != nullptr) {
        // Channels are axis 0 here, so the one-dimensional bias broadcasts as it is, without the
        // reshape add_broadcast_bias needs.
        node = ggml_add(ctx, node, cast_to_f32(context, *bias).tensor);
    }
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

}  // namespace engine::modules
