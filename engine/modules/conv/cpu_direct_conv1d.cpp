#include "engine/modules/conv/cpu_direct_conv1d.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-cpu-ext-conv.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// The bias as a dense F32 vector of `channels` values, checked against
// [channels] as "bias".
ggml_tensor* dense_bias(core::ModuleBuildContext& context, const std::optional<TensorValue>& bias,
                        std::int64_t channels) {
    if (!bias) {
        return nullptr;
    }
    core::validate_shape(*bias, TensorShape::from_dims({channels}), "bias");
    return core::ensure_backend_addressable_layout(context, cast_to_f32(context, *bias)).tensor;
}

// The input as F32 with dense rows of frames.
ggml_tensor* dense_input(core::ModuleBuildContext& context, const TensorValue& input) {
    return cast_to_f32(context, core::ensure_backend_addressable_layout(context, input)).tensor;
}

}  // namespace

bool cpu_direct_conv1d_applies(const core::ModuleBuildContext& context, const TensorValue& weight) {
    return context.backend_type == core::BackendType::cpu && weight.tensor != nullptr &&
           weight.tensor->type == GGML_TYPE_F32;
}

TensorValue cpu_direct_conv1d(core::ModuleBuildContext& context, const TensorValue& input, const TensorValue& weight,
                              const std::optional<TensorValue>& bias, std::int64_t dilation,
                              std::int64_t left_padding) {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_rank_between(weight, 3, 3, "weight");
    const std::int64_t out_channels = weight.shape.dims[0];
    const std::int64_t in_channels = weight.shape.dims[1];
    const std::int64_t kernel = weight.shape.dims[2];
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[2];
    core::validate_shape(input, TensorShape::from_dims({batch, in_channels, frames}), "input");
    const std::int64_t reach = dilation * (kernel - 1);
    if (!cpu_direct_conv1d_applies(context, weight) || dilation < 1 || left_padding < 0 ||
        (left_padding > 0 && reach > kCpuDirectConvMaxPaddedReach) || frames + left_padding - reach < 1) {
        throw std::runtime_error(
            "cpu_direct_conv1d requires the CPU back end, an F32 weight, a "
            "supported padding and frames for the kernel");
    }
    ggml_tensor* w = core::ensure_backend_addressable_layout(context, weight).tensor;
    ggml_tensor* y =
        ggml_cpu_conv_1d_direct(context.ggml, w, dense_input(context, input), dense_bias(context, bias, out_channels),
                                static_cast<int>(dilation), static_cast<int>(left_padding));
    return core::wrap_tensor(y, TensorShape::from_dims({batch, out_channels, y->ne[0]}), GGML_TYPE_F32);
}

TensorValue cpu_direct_conv_transpose1d(core::ModuleBuildContext& context, const TensorValue& input,
                                        const TensorValue& weight, const std::optional<TensorValue>& bias,
                                        std::int64_t stride, std::int64_t out_frames) {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_rank_between(weight, 3, 3, "weight");
    const std::int64_t in_channels = weight.shape.dims[0];
    const std::int64_t out_channels = weight.shape.dims[1];
    const std::int64_t kernel = weight.shape.dims[2];
    const std::int64_t frames = input.shape.dims[2];
    core::validate_shape(input, TensorShape::from_dims({1, in_channels, frames}), "input");
    if (!cpu_direct_conv1d_applies(context, weight) || stride < 1 || kernel > kCpuDirectConvTransposeMaxKernel ||
        out_frames < 1 || out_frames > (frames - 1) * stride + kernel) {
        throw std::runtime_error(
            "cpu_direct_conv_transpose1d requires the CPU back end, an F32 weight, "
            "a supported kernel and a reachable "
            "frame count");
    }
    ggml_tensor* w = core::ensure_backend_addressable_layout(context, weight).tensor;
    ggml_tensor* y = ggml_cpu_conv_transpose_1d_direct(context.ggml, w, dense_input(context, input),
                                                       dense_bias(context, bias, out_channels),
                                                       static_cast<int>(stride), out_frames);
    return core::wrap_tensor(y, TensorShape::from_dims({1, out_channels, out_frames}), GGML_TYPE_F32);
}

}  // namespace engine::modules
