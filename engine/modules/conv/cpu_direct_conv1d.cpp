/*
 * Turns one-dimensional convolutions, plain and transposed, into single CPU graph nodes. Each
 * public builder ends in one of two shared bodies, which read the sizes from the weight, reject
 * what the kernels cannot take, bring the operands to F32 in a readable layout and append the
 * node. The limits are tested first, because the narrowing casts and the dereferences of optional
 * operands further down rely on them. Nothing is computed here: the results are graph tensors
 * wrapped with their logical shape, whose last dimension is ggml's fastest one, ne[0].
 */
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
    // A null tensor stands for "no bias" in the kernel calls, so an absent bias adds no node to
    // the graph.
    if (!bias) {
        return nullptr;
    }
    core::validate_shape(*bias, TensorShape::from_dims({channels}), "bias");
    return core::ensure_backend_addressable_layout(context, cast_to_f32(context, *bias)).tensor;
}

// The input as F32 whose frames are contiguous within each row, as the kernels read it: rows
// may lie further apart (a view of the first frames of longer rows is read in place).
ggml_tensor* dense_input(core::ModuleBuildContext& context, const TensorValue& input) {
    const ggml_tensor* t = input.tensor;
    // Frames must be adjacent floats, and the row and plane strides whole numbers of floats, so
    // that they can be stepped in float units. The last test rejects overlapping rows, such as a
    // broadcast view whose nb[1] is 0. A row of 100 frames viewed from rows of 128 passes: nb[1]
    // is 512 bytes, at least the 400 in use. A transposed view has another nb[0] and takes the
    // copying path below.
    if (t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
        t->nb[2] % sizeof(float) == 0 && t->nb[1] >= t->ne[0] * t->nb[0]) {
        return input.tensor;
    }
    return cast_to_f32(context, core::ensure_backend_addressable_layout(context, input)).tensor;
}

}  // namespace

// A pure test that adds no nodes, so callers can choose a lowering with it; the builders below
// repeat it and throw when it fails. A null weight tensor gives false.
bool cpu_direct_conv1d_applies(const core::ModuleBuildContext& context, const TensorValue& weight) {
    return context.backend_type == core::BackendType::cpu && weight.tensor != nullptr &&
           weight.tensor->type == GGML_TYPE_F32;
}

TensorValue cpu_direct_conv1d(core::ModuleBuildContext& context, const TensorValue& input, const TensorValue& weight,
                              const std::optional<TensorValue>& bias, std::int64_t dilation,
                              std::int64_t left_padding) {
    // With empty extras nothing is fused, and the left padding, if there is one, means zeros.
    return cpu_direct_conv1d(context, input, weight, bias, dilation, left_padding, CpuDirectConvExtras{});
}

TensorValue cpu_direct_conv1d(core::ModuleBuildContext& context, const TensorValue& input, const TensorValue& weight,
                              const std::optional<TensorValue>& bias, std::int64_t dilation, std::int64_t left_padding,
                              const CpuDirectConvExtras& extras) {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_rank_between(weight, 3, 3, "weight");
    // The weight is the authority for the channel counts and the kernel length. Batch and frames
    // come from the input itself, so the input check below really tests the channel count alone.
    const std::int64_t out_channels = weight.shape.dims[0];
    const std::int64_t in_channels = weight.shape.dims[1];
    const std::int64_t kernel = weight.shape.dims[2];
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[2];
    core::validate_shape(input, TensorShape::from_dims({batch, in_channels, frames}), "input");
    // The reach is how many frames before the current one the kernel looks back. Kernel 7 with
    // dilation 3 reaches 18: 100 frames give 82 without padding and 100 with 18 frames of it.
    const std::int64_t reach = dilation * (kernel - 1);
    // The reach limit binds only when padding is asked for: kernel 7 with dilation 9 (reach 54)
    // may be padded, with dilation 11 (reach 66) it runs only unpadded. A history must cover the
    // whole reach, and the two snake factors come together or not at all.
    if (!cpu_direct_conv1d_applies(context, weight) || dilation < 1 || left_padding < 0 ||
        (left_padding > 0 && reach > kCpuDirectConvMaxPaddedReach) || frames + left_padding - reach < 1 ||
        (extras.history && left_padding != reach) || extras.snake_a.has_value() != extras.snake_b.has_value()) {
        throw std::runtime_error(
            "cpu_direct_conv1d requires the CPU back end, an F32 weight, a "
            "supported padding and frames for the kernel");
    }
    const std::int64_t out_frames = frames + left_padding - reach;
    // Value-initialised, so an extra that is not requested stays null.
    ggml_cpu_conv_1d_direct_extras fused{};
    if (extras.history) {
        core::validate_shape(*extras.history, TensorShape::from_dims({batch, in_channels, left_padding}), "history");
        fused.history = dense_input(context, *extras.history);
    }
    if (extras.residual) {
        core::validate_shape(*extras.residual, TensorShape::from_dims({batch, out_channels, out_frames}), "residual");
        fused.residual = dense_input(context, *extras.residual);
    }
    // Testing snake_a alone is enough, since the pairing was checked above. The shapes are checked
    // here first so that an error names the factor; dense_bias would report it as "bias".
    if (extras.snake_a) {
        core::validate_shape(*extras.snake_a, TensorShape::from_dims({out_channels}), "snake_a");
        core::validate_shape(*extras.snake_b, TensorShape::from_dims({out_channels}), "snake_b");
        fused.snake_a = dense_bias(context, extras.snake_a, out_channels);
        fused.snake_b = dense_bias(context, extras.snake_b, out_channels);
    }
    // No cast is needed: the applicability test has already required F32.
    ggml_tensor* w = core::ensure_backend_addressable_layout(context, weight).tensor;
    ggml_tensor* y = ggml_cpu_conv_1d_direct_ext(context.ggml, w, dense_input(context, input),
                                                 dense_bias(context, bias, out_channels), static_cast<int>(dilation),
                                                 static_cast<int>(left_padding), &fused);
    // The frame count is read back from the node, so the wrapped shape follows what the graph will
    // hold.
    return core::wrap_tensor(y, TensorShape::from_dims({batch, out_channels, y->ne[0]}), GGML_TYPE_F32);
}

namespace {

// The checks and the node of both transposed forms: with `tail`, the streaming one (its frames
// follow from the kernel), otherwise the first out_frames frames.
TensorValue direct_transpose(core::ModuleBuildContext& context, const TensorValue& input, const TensorValue& weight,
                             const std::optional<TensorValue>& bias, std::int64_t stride, std::int64_t out_frames,
                             const TensorValue* tail) {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_rank_between(weight, 3, 3, "weight");
    const std::int64_t in_channels = weight.shape.dims[0];
    const std::int64_t out_channels = weight.shape.dims[1];
    const std::int64_t kernel = weight.shape.dims[2];
    const std::int64_t frames = input.shape.dims[2];
    // Successive input frames write kernel values each, stride apart, so neighbours share this
    // many output frames. It is zero or negative when the kernel is no longer than the stride.
    const std::int64_t overlap = kernel - stride;
    // The leading 1 restricts both transposed forms to a single batch.
    core::validate_shape(input, TensorShape::from_dims({1, in_channels, frames}), "input");
    // With a tail, this run must produce enough finished frames to absorb all of it: kernel 16 and
    // stride 5 overlap by 11, so 2 frames (10) are refused and 3 (15) accepted. Without one, 10
    // frames at stride 8 and kernel 16 reach 9 * 8 + 16 = 88 output frames at most.
    const bool reachable = tail != nullptr ? overlap >= 1 && frames * stride >= overlap
                                           : out_frames >= 1 && out_frames <= (frames - 1) * stride + kernel;
    if (!cpu_direct_conv1d_applies(context, weight) || stride < 1 || kernel > kCpuDirectConvTransposeMaxKernel ||
        !reachable) {
        throw std::runtime_error(
            "cpu_direct_conv_transpose1d requires the CPU back end, an F32 weight, "
            "a supported kernel and a reachable "
            "frame count");
    }
    ggml_tensor* w = core::ensure_backend_addressable_layout(context, weight).tensor;
    ggml_tensor* x = dense_input(context, input);
    ggml_tensor* b = dense_bias(context, bias, out_channels);
    ggml_tensor* y = nullptr;
    if (tail != nullptr) {
        // The tail can be checked only now that the overlap is known to be at least 1.
        core::validate_shape(*tail, TensorShape::from_dims({1, out_channels, overlap}), "tail");
        y = ggml_cpu_conv_transpose_1d_direct_tail(context.ggml, w, x, b, static_cast<int>(stride),
                                                   dense_input(context, *tail));
    } else {
        y = ggml_cpu_conv_transpose_1d_direct(context.ggml, w, x, b, static_cast<int>(stride), out_frames);
    }
    // In the streaming form the node's own length is the only source of the frame count, because
    // out_frames carries no meaning there.
    return core::wrap_tensor(y, TensorShape::from_dims({1, out_channels, y->ne[0]}), GGML_TYPE_F32);
}

}  // namespace

TensorValue cpu_direct_conv_transpose1d(core::ModuleBuildContext& context, const TensorValue& input,
                                        const TensorValue& weight, const std::optional<TensorValue>& bias,
                                        std::int64_t stride, std::int64_t out_frames) {
    // The null tail selects the plain form, which honours out_frames.
    return direct_transpose(context, input, weight, bias, stride, out_frames, nullptr);
}

TensorValue cpu_direct_conv_transpose1d_with_tail(core::ModuleBuildContext& context, const TensorValue& input,
                                                  const TensorValue& weight, const std::optional<TensorValue>& bias,
                                                  std::int64_t stride, const TensorValue& tail) {
    // The 0 is never read: with a tail, both the reachability test and the node ignore out_frames.
    return direct_transpose(context, input, weight, bias, stride, 0, &tail);
}

}  // namespace engine::modules
