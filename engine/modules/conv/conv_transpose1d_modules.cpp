/*
 * Upsamples channel-first signals with transposed 1-D convolutions, in a full and a depthwise
 * form. The full form checks its shapes, computes the output shape once and picks a path by back
 * end and dilation: either a matrix product followed by an overlap-add, or ggml's own operator
 * with its result cropped. Both paths process batch items separately and join them along axis 0 in
 * input order. A free function offers the matrix path to callers that already hold channel-fast
 * data. The depthwise form instead spreads the input with zeros and runs an ordinary depthwise
 * convolution over it.
 */
#include "engine/modules/conv/conv_transpose1d_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::BackendType;
using core::TensorShape;
using core::TensorValue;

namespace {

// A contiguous F32 tensor with (factor - 1) zeros inserted between neighbours along ggml axis 0:
// (n, rest...) becomes the contiguous 2-D (n - 1) factor + 1 by rest. The tensor itself for factor 1.
ggml_tensor* zero_stuff(ggml_context* ctx, ggml_tensor* tensor, int factor) {
    // This return keeps the original extents rather than the 2-D form, so callers reshape the
    // result themselves.
    if (factor == 1) {
        return tensor;
    }
    const std::int64_t n = tensor->ne[0];
    const std::int64_t rest = ggml_nelements(tensor) / n;
    // Each element gets its own row of `factor`, the element first and zeros after it; the
    // zeros after the last element are cut off.
    ggml_tensor* padded = ggml_pad(ctx, ggml_reshape_3d(ctx, tensor, 1, n, rest), factor - 1, 0, 0, 0);
    // Joining the padded rows puts the zeros between neighbours. For n = 3 and factor 2, the
    // values a, b, c become a 0 b 0 c 0, and the length of 5 drops the last zero.
    ggml_tensor* rows = ggml_reshape_2d(ctx, padded, factor * n, rest);
    const std::int64_t length = (n - 1) * factor + 1;
    // The shortened view still steps by the full row of factor * n elements, so it has to be
    // copied before callers can reshape it.
    return ggml_cont(ctx, ggml_view_2d(ctx, rows, length, rest, rows->nb[1], 0));
}

std::int64_t transposed_output_size(std::int64_t frames, const ConvTranspose1dConfig& c) {
    // Padding is widened before doubling so that the product is computed in 64 bits. With 10
    // frames, stride 4, padding 2, dilation 1 and kernel 8 the result is 36 - 4 + 7 + 1 = 40.
    return (frames - 1) * c.stride - 2 * static_cast<std::int64_t>(c.padding) + c.dilation * (c.kernel_size - 1) + 1;
}

// The running result followed by one more batch item along the batch axis.
TensorValue append_item(core::ModuleBuildContext& context, const TensorValue& running, const TensorValue& item) {
    // The loops start from a default-constructed value, which is not valid, so the first item
    // becomes the running result and a batch of one adds no concatenation.
    return running.valid() ? ConcatModule({0}).build(context, running, item) : item;
}

// F32 (in_channels, out_channels * kernel_size) in ggml extents: the prepacked matrix when the
// weights carry one, else the weight permuted so that column o * kernel_size + k holds output
// channel o at tap k over the input channels.
ggml_tensor* column_matrix(const core::ModuleBuildContext& context, const ConvTranspose1dWeights& weights,
                           const ConvTranspose1dConfig& c) {
    ggml_context* ctx = context.ggml;
    // A prepacked matrix is returned as it stands, with no cast or copy added, hence the strict
    // type check. Its logical shape [out * kernel, in] is the ggml extents (in, out * kernel),
    // since ggml lists the fastest axis first.
    if (weights.col2im_matrix) {
        core::validate_shape(*weights.col2im_matrix,
                             TensorShape::from_dims({c.out_channels * c.kernel_size, c.in_channels}), "col2im matrix");
        if (weights.col2im_matrix->tensor->type != GGML_TYPE_F32) {
            throw std::runtime_error("ConvTranspose1dModule col2im matrix must be F32");
        }
        return weights.col2im_matrix->tensor;
    }
    const TensorValue w = cast_to_f32(context, core::ensure_backend_addressable_layout(context, weights.weight));
    // The weight has ggml extents (kernel, out, in). The permutation moves the input channels to
    // the front, and the copy makes the data contiguous for the reshape. With 2 output channels
    // and 3 taps, column 1 * 3 + 2 = 5 holds output channel 1 at tap 2.
    ggml_tensor* packed = ggml_cont(ctx, ggml_permute(ctx, w.tensor, 1, 2, 0, 3));  // (in, kernel, out)
    return ggml_reshape_2d(ctx, packed, c.in_channels, c.out_channels * c.kernel_size);
}

// One item (in_channels, frames) through the matrix product and the overlap-add, plus the bias
// given as ggml extents (1, out_channels); ggml extents (out_frames, out_channels).
ggml_tensor* col2im_item(ggml_context* ctx, ggml_tensor* matrix, ggml_tensor* item, ggml_tensor* bias,
                         const ConvTranspose1dConfig& c) {
    // The product has extents (out_channels * kernel_size, frames): one column per input frame,
    // holding what that frame contributes to each output channel at each tap.
    ggml_tensor* columns = ggml_mul_mat(ctx, matrix, item);
    // Columns are laid down stride frames apart and summed where they overlap. With stride 2 and
    // kernel 4, frame 0 covers positions 0 to 3 and frame 1 covers 2 to 5, so 2 and 3 receive
    // both, before padding is removed.
    ggml_tensor* signal = ggml_col2im_1d(ctx, columns, c.stride, static_cast<int>(c.out_channels), c.padding);
    // ggml_add broadcasts its second operand, so the single-frame bias is spread over the frames
    // of the signal.
    return bias == nullptr ? signal : ggml_add(ctx, signal, bias);
}

// The bias as ggml extents (1, out_channels), F32.
ggml_tensor* column_bias(const core::ModuleBuildContext& context, const TensorValue& bias, std::int64_t channels) {
    core::validate_shape(bias, TensorShape::from_dims({channels}), "bias");
    // The logical shape [channels, 1] gives the ggml extents (1, channels), which line up with
    // (out_frames, out_channels).
    return core::reshape_tensor(context, cast_to_f32(context, bias), TensorShape::from_dims({channels, 1})).tensor;
}

// The weight as ggml's transposed convolution takes it on this back end.
TensorValue generic_weight(const core::ModuleBuildContext& context, const TensorValue& weight) {
    ggml_context* ctx = context.ggml;
    const TensorValue w = core::ensure_backend_addressable_layout(context, weight);
    const ggml_type type = w.tensor->type;
    const bool cpu = context.backend_type == BackendType::cpu;
    // F16 passes through on the CPU only; other back ends get such a weight as F32 from the cast
    // below.
    if (type == GGML_TYPE_F32 || (cpu && type == GGML_TYPE_F16)) {
        return w;
    }
    if (type == GGML_TYPE_BF16 && cpu) {
        return core::wrap_tensor(ggml_cast(ctx, w.tensor, GGML_TYPE_F16), w.shape, GGML_TYPE_F16);
    }
    // BF16 arrives here only off the CPU, having been turned into F16 above otherwise. Quantised
    // weights become F32 on every back end.
    if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type)) {
        return cast_to_f32(context, w);
    }
    throw std::runtime_error(
        std::string("ConvTranspose1dModule does not support weight type with the current ggml conv-transpose path: ") +
        ggml_type_name(type));
}

}  // namespace

bool is_conv_transpose1d_col2im_fast_path_eligible(const core::ModuleBuildContext& context,
                                                   const ConvTranspose1dConfig& config) {
    const BackendType b = context.backend_type;
    const bool gpu =
        b == BackendType::cuda || b == BackendType::hip || b == BackendType::vulkan || b == BackendType::metal;
    // The overlap-add call has no dilation argument and places taps on adjacent frames, so a
    // dilated kernel has to take the generic path.
    return gpu && config.dilation == 1;
}

ConvTranspose1dModule::ConvTranspose1dModule(ConvTranspose1dConfig config) : config_(config) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("ConvTranspose1dConfig dimensions must be positive");
    }
    if (config.stride < 1 || config.dilation < 1) {
        throw std::runtime_error("ConvTranspose1d stride and dilation must be positive");
    }
}

TensorValue ConvTranspose1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const ConvTranspose1dWeights& weights) const {
    require_ggml(context);
    const ConvTranspose1dConfig& c = config_;
    // The rank is settled first because the next lines index dimensions 0 and 2.
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[2];
    // Batch and frames come from the input itself, so this comparison really tests in_channels.
    core::validate_shape(input, TensorShape::from_dims({batch, c.in_channels, frames}), "input");
    // The plain weight must have the right shape even when a prepacked matrix will be used in its
    // place.
    core::validate_shape(weights.weight, TensorShape::from_dims({c.in_channels, c.out_channels, c.kernel_size}),
                         "weight");
    // Both paths remove `padding` frames at each end; the overlap-add kernel asserts on a
    // negative amount, which would end the process.
    if (c.padding < 0) {
        throw std::runtime_error("ConvTranspose1dModule padding must be non-negative");
    }
    const TensorShape output = TensorShape::from_dims({batch, c.out_channels, transposed_output_size(frames, c)});
    if (is_conv_transpose1d_col2im_fast_path_eligible(context, c)) {
        return build_col2im(context, input, weights, output);
    }
    return build_generic(context, input, weights, output);
}

TensorValue ConvTranspose1dModule::build_col2im(core::ModuleBuildContext& context, const TensorValue& input,
                                                const ConvTranspose1dWeights& weights,
                                                const TensorShape& output) const {
    ggml_context* ctx = context.ggml;
    const ConvTranspose1dConfig& c = config_;
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // Matrix and bias are built once, ahead of the loop, and shared by the nodes of all batch
    // items.
    ggml_tensor* matrix = column_matrix(context, weights, c);
    ggml_tensor* bias = nullptr;
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
        }
        bias = column_bias(context, *weights.bias, c.out_channels);
    }
    const std::int64_t frames = input.shape.dims[2];
    const TensorShape item_shape = with_dim(output, 0, 1);
    TensorValue result;
    for (std::int64_t b = 0; b < output.dims[0]; ++b) {
        // The input has ggml extents (frames, in_channels, batch), so item b starts b * nb[2]
        // bytes in and its rows keep the parent's stride.
        ggml_tensor* item = ggml_view_2d(ctx, x.tensor, frames, c.in_channels, x.tensor->nb[1], b * x.tensor->nb[2]);
        // The matrix product contracts over the first ggml axis, so channels must come first.
        // Transposing only swaps strides; the copy writes the data out in that order.
        ggml_tensor* channel_fast = ggml_cont(ctx, ggml_transpose(ctx, item));
        ggml_tensor* signal = col2im_item(ctx, matrix, channel_fast, bias, c);
        // The trailing extent of 1 is the batch axis along which append_item joins the items.
        signal = ggml_reshape_3d(ctx, signal, signal->ne[0], c.out_channels, 1);
        // The operator derives its own frame count, so it is compared with the computed shape
        // before the tensor is labelled with that shape.
        if (signal->ne[0] != output.dims[2]) {
            throw std::runtime_error("ConvTranspose1dModule col2im fast path produced unexpected frame count");
        }
        result = append_item(context, result, core::wrap_tensor(signal, item_shape, GGML_TYPE_F32));
    }
    return result;
}

TensorValue ConvTranspose1dModule::build_generic(core::ModuleBuildContext& context, const TensorValue& input,
                                                 const ConvTranspose1dWeights& weights,
                                                 const TensorShape& output) const {
    ggml_context* ctx = context.ggml;
    const ConvTranspose1dConfig& c = config_;
    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    ggml_tensor* kernel = generic_weight(context, weights.weight).tensor;
    if (c.dilation > 1) {
        // Taps spread apart with zeros between them give the dilated kernel exactly.
        const TensorValue spread_from =
            cast_to_f32(context, core::wrap_tensor(kernel, weights.weight.shape, kernel->type));
        // Three taps with dilation 2 span (3 - 1) * 2 + 1 = 5 positions. Zero-stuffing flattens
        // the two channel axes into one, and the reshape restores them as ggml extents (spread,
        // out, in).
        const std::int64_t spread = (c.kernel_size - 1) * c.dilation + 1;
        kernel = ggml_reshape_3d(ctx, zero_stuff(ctx, spread_from.tensor, c.dilation), spread, c.out_channels,
                                 c.in_channels);
    }
    const std::int64_t frames = input.shape.dims[2];
    const TensorShape item_shape = with_dim(output, 0, 1);
    TensorValue result;
    for (std::int64_t b = 0; b < output.dims[0]; ++b) {
        ggml_tensor* item = ggml_view_2d(ctx, x.tensor, frames, c.in_channels, x.tensor->nb[1], b * x.tensor->nb[2]);
        // ggml's operator takes no padding: the full result has `padding` extra frames at each end.
        ggml_tensor* full = ggml_conv_transpose_1d(ctx, kernel, item, c.stride, 0, 1);
        // The crop is a view that skips padding frames in each row. With 10 frames, stride 4 and
        // kernel 8 the full result has 44 frames; padding 2 keeps frames 2 to 41, which is 40.
        // Rows still step by the full length, so with a batch of one and no bias the returned
        // tensor is not contiguous.
        ggml_tensor* signal = c.padding == 0 ? full
                                             : ggml_view_2d(ctx, full, output.dims[2], c.out_channels, full->nb[1],
                                                            static_cast<std::size_t>(c.padding) * full->nb[0]);
        result = append_item(context, result, core::wrap_tensor(signal, item_shape, GGML_TYPE_F32));
    }
    // The bias is added once to the joined batch here, whereas the column path adds it item by
    // item.
    return c.use_bias ? add_bias_if_needed(context, result, weights.bias, c.out_channels) : result;
}

ggml_tensor* conv_transpose1d_col2im_channel_fast(core::ModuleBuildContext& context,
                                                  const ConvTranspose1dWeights& weights, ggml_tensor* input,
                                                  const ConvTranspose1dConfig& config) {
    // There is no generic fallback behind this entry point, so callers should test eligibility
    // beforehand.
    if (!is_conv_transpose1d_col2im_fast_path_eligible(context, config)) {
        throw std::runtime_error("conv_transpose1d_col2im_channel_fast called with an ineligible config");
    }
    // The input must already be in the order that build_col2im produces by transposing and
    // copying, because it goes into the matrix product unchanged.
    if (input == nullptr || input->type != GGML_TYPE_F32 || input->ne[0] != config.in_channels ||
        !ggml_is_contiguous(input)) {
        throw std::runtime_error(
            "conv_transpose1d_col2im_channel_fast requires contiguous F32 [in_channels, frames] input");
    }
    ggml_context* ctx = require_ggml(context);
    ggml_tensor* matrix = column_matrix(context, weights, config);
    ggml_tensor* bias = nullptr;
    if (config.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("conv_transpose1d_col2im_channel_fast requires bias when use_bias is true");
        }
        bias = column_bias(context, *weights.bias, config.out_channels);
    }
    // The result is a bare ggml tensor for one item, without the batch axis or the frame-count
    // comparison that build_col2im applies.
    return col2im_item(ctx, matrix, input, bias, config);
}

DepthwiseConvTranspose1dModule::DepthwiseConvTranspose1dModule(DepthwiseConvTranspose1dConfig config)
    : config_(config) {
    if (config.channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("DepthwiseConvTranspose1dConfig dimensions must be positive");
    }
    if (config.stride < 1) {
        throw std::runtime_error("DepthwiseConvTranspose1d stride must be positive");
    }
}

TensorValue DepthwiseConvTranspose1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                                  const DepthwiseConvTranspose1dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    const DepthwiseConvTranspose1dConfig& c = config_;
    core::validate_rank_between(input, 2, 3, "input");
    const std::int64_t frames = input.shape.last_dim();
    const bool batched = input.shape.rank == 3;
    // A rank-3 input is accepted only with a batch of exactly 1; larger batches throw here.
    core::validate_shape(
        input, batched ? TensorShape::from_dims({1, c.channels, frames}) : TensorShape::from_dims({c.channels, frames}),
        "input");
    core::validate_shape(weights.weight, TensorShape::from_dims({c.channels, 1, 1, c.kernel_size}), "weight");
    // There is no padding or dilation in this form: 4 frames with stride 3 and kernel 5 give 3 * 3
    // + 5 = 14.
    const std::int64_t out_frames = (frames - 1) * c.stride + c.kernel_size;
    const TensorShape output = batched ? TensorShape::from_dims({1, c.channels, out_frames})
                                       : TensorShape::from_dims({c.channels, out_frames});

    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    ggml_tensor* stuffed = zero_stuff(ctx, x.tensor, c.stride);
    const std::int64_t length = (frames - 1) * c.stride + 1;
    // Channels move to the third ggml axis with a height of 1, which is how the 2-D depthwise
    // operator expects its planes. This reshape also covers stride 1, where zero_stuff hands back
    // its argument.
    ggml_tensor* signal = ggml_reshape_4d(ctx, stuffed, length, 1, c.channels, 1);
    // The depthwise kernel reads F32 taps.
    const TensorValue kernel = cast_to_f32(context, core::ensure_backend_addressable_layout(context, weights.weight));
    // Padding by kernel_size - 1 lets every input frame meet every tap. The 4 frames above spread
    // to 10, and 10 + 2 * 4 - 5 + 1 = 14 matches out_frames.
    const int reach = static_cast<int>(c.kernel_size - 1);
    // The stride is 1 because the upsampling is already in the spread signal. The operator slides
    // the kernel without flipping it, which is why the weight stores its taps in reverse.
    ggml_tensor* node = ggml_conv_2d_dw_direct(ctx, kernel.tensor, signal, 1, 1, reach, 0, 1, 1);
    const TensorValue planes =
        core::wrap_tensor(node, TensorShape::from_dims({1, c.channels, 1, out_frames}), GGML_TYPE_F32);
    const TensorValue result =
        core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, planes), output);
    // Counting from the end finds the channel axis for both ranks: 0 for [channels, frames] and 1
    // for [1, channels, frames].
    return weights.bias ? add_channel_bias(context, result, *weights.bias, output.rank - 2, c.channels) : result;
}

}  // namespace engine::modules
