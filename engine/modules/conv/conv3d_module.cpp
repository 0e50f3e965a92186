/*
 * Builds the ggml graph nodes for a 3-D convolution whose batch and channel axes are folded into
 * one leading dimension. The constructor rejects inconsistent configurations, so build can divide
 * by the channel count and strides without checking them again. build validates input, weights and
 * bias before adding the convolution node, then takes one of two routes. The plain route casts the
 * input to F32, runs ggml_conv_3d and adds the bias as a separate step; the cuDNN route emits one
 * direct node that carries the bias and the lowering options itself.
 */
#include "engine/modules/conv/conv3d_module.h"

#include <limits>
#include <stdexcept>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

Conv3dModule::Conv3dModule(Conv3dConfig config) : config_(config) {
    const std::int32_t replicate = config.cuda_replicate_depth_padding;
    // A count of -1 turns replication off, and any count from 0 up needs the cuDNN route. The
    // limit is the depth padding of both sides together: with padding_d = 1, counts 0, 1 and 2
    // pass and 3 throws.
    if (replicate < -1 || (replicate >= 0 && (!config.cuda_cudnn || replicate > 2 * config.padding_d))) {
        throw std::runtime_error("Invalid cuDNN Conv3D replicated depth padding");
    }
    if (config.cuda_prepacked_weights && !config.cuda_cudnn) {
        throw std::runtime_error("Prepacked Conv3D weights require cuDNN lowering");
    }
    if (config.cuda_fp16_output && !config.cuda_cudnn) {
        throw std::runtime_error("FP16 Conv3D output requires cuDNN lowering");
    }
    if (config.cuda_fp16_output && config.cuda_bf16_round) {
        throw std::runtime_error("FP16 Conv3D output cannot be combined with BF16 rounding");
    }
    if (config.cuda_bf16_round && !config.cuda_cudnn) {
        throw std::runtime_error("Conv3dConfig.cuda_bf16_round requires cuda_cudnn");
    }
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_d < 1 || config.kernel_h < 1 ||
        config.kernel_w < 1) {
        throw std::runtime_error("Conv3dConfig dimensions must be positive");
    }
    if (config.stride_d < 1 || config.stride_h < 1 || config.stride_w < 1 || config.dilation_d < 1 ||
        config.dilation_h < 1 || config.dilation_w < 1) {
        throw std::runtime_error("Conv3d stride and dilation must be positive");
    }
}

TensorValue Conv3dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                const Conv3dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    const Conv3dConfig& c = config_;
    core::validate_rank_between(input, 4, 4, "input");
    // Batch is recovered by division, so the first dimension must be a whole multiple: 32 with
    // in_channels = 16 gives batch 2, while 40 throws.
    if (input.shape.dims[0] % c.in_channels != 0) {
        throw std::runtime_error("Conv3dModule input first dimension must be batch * in_channels");
    }
    const std::int64_t batch = input.shape.dims[0] / c.in_channels;
    core::validate_shape(weights.weight,
                         TensorShape::from_dims({c.out_channels * c.in_channels, c.kernel_d, c.kernel_h, c.kernel_w}),
                         "weight");
    // The direct node is configured from these values without further conversion, so unsupported
    // types and back ends are stopped here, before anything is added to the graph.
    if (c.cuda_cudnn) {
        const ggml_type input_type = input.tensor->type;
        if (context.backend_type != core::BackendType::cuda || weights.weight.tensor->type != GGML_TYPE_F16 ||
            (input_type != GGML_TYPE_F32 && input_type != GGML_TYPE_F16)) {
            throw std::runtime_error("cuDNN Conv3D requires CUDA, F16 weights, and F16 or F32 input");
        }
        constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
        // These bounds make the narrowing casts to int further down lossless.
        if (c.padding_d < 0 || c.padding_h < 0 || c.padding_w < 0 || c.in_channels > kIntMax || batch > kIntMax ||
            c.out_channels > kIntMax) {
            throw std::runtime_error(
                "cuDNN Conv3D requires non-negative padding and int-sized channel/batch dimensions");
        }
    }
    // Replicated depth frames do not enter these extents. For example, depth 9 with kernel 3,
    // stride 2, padding 1 and dilation 1 gives (9 + 2 - 2 - 1) / 2 + 1 = 5.
    const TensorShape output = TensorShape::from_dims(
        {c.out_channels * batch,
         conv_output_size(input.shape.dims[1], c.kernel_d, c.stride_d, c.padding_d, c.dilation_d),
         conv_output_size(input.shape.dims[2], c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(input.shape.dims[3], c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});

    // The reverse case is accepted: a bias supplied while use_bias is false is ignored on both
    // routes.
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("bias is required when Conv3dConfig.use_bias is true");
    }
    // Only the cuDNN route needs this check, because add_channel_bias validates the shape and
    // casts to F32 on the other one.
    if (c.use_bias && c.cuda_cudnn) {
        core::validate_shape(*weights.bias, TensorShape::from_dims({c.out_channels}), "bias");
        if (weights.bias->tensor->type != GGML_TYPE_F32) {
            throw std::runtime_error("cuDNN Conv3D requires F32 bias");
        }
    }

    TensorValue x = core::ensure_backend_addressable_layout(context, input);
    if (!c.cuda_cudnn) {
        x = cast_to_f32(context, x);
    }
    // On the cuDNN route the weight is already known to be F16, so this adds no cast.
    const TensorValue weight = regular_conv_weight(context, weights.weight, "Conv3dModule");
    if (!c.cuda_cudnn) {
        // ggml takes strides, paddings and dilations as width, height, depth, the reverse of the
        // config's order.
        ggml_tensor* node =
            ggml_conv_3d(ctx, weight.tensor, x.tensor, c.in_channels, c.stride_w, c.stride_h, c.stride_d, c.padding_w,
                         c.padding_h, c.padding_d, c.dilation_w, c.dilation_h, c.dilation_d);
        const TensorValue result = core::wrap_tensor(node, output, GGML_TYPE_F32);
        // The flattened first axis is batch-major, so the bias tiled as [out, 1, 1, 1] meets every item.
        return c.use_bias ? add_channel_bias(context, result, *weights.bias, 0, c.out_channels) : result;
    }

    const auto channels = static_cast<int>(c.in_channels);
    const auto items = static_cast<int>(batch);
    const auto out_channels = static_cast<int>(c.out_channels);
    ggml_tensor* node = c.cuda_fp16_output
                            ? ggml_conv_3d_direct_f16(ctx, weight.tensor, x.tensor, c.stride_w, c.stride_h, c.stride_d,
                                                      c.padding_w, c.padding_h, c.padding_d, c.dilation_w, c.dilation_h,
                                                      c.dilation_d, channels, items, out_channels)
                            : ggml_conv_3d_direct(ctx, weight.tensor, x.tensor, c.stride_w, c.stride_h, c.stride_d,
                                                  c.padding_w, c.padding_h, c.padding_d, c.dilation_w, c.dilation_h,
                                                  c.dilation_d, channels, items, out_channels);
    // The bias travels inside the node, so no addition follows; a null pointer means there is
    // none.
    ggml_tensor* bias = c.use_bias ? core::ensure_backend_addressable_layout(context, *weights.bias).tensor : nullptr;
    ggml_conv_3d_direct_set_cudnn(node, bias, c.cuda_bf16_round ? 1 : 0, c.cuda_prepacked_weights ? 1 : 0,
                                  c.cuda_replicate_depth_padding);
    // The declared type has to follow the same flag that chose the node above.
    return core::wrap_tensor(node, output, c.cuda_fp16_output ? GGML_TYPE_F16 : GGML_TYPE_F32);
}

}  // namespace engine::modules
