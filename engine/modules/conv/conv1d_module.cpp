/*
 * Adds ggml graph nodes for a 1-D convolution and computes nothing itself. Conv1dModule::build
 * checks shapes, brings the input to F32 and picks a lowering: BF16-rounded im2col, one matrix
 * product per kernel tap, or conv_1d_kernel_typed. Lowerings that take one batch item at a time go
 * through join_items, which concatenates the results. conv1d_pertap_channel_fast enters the
 * per-tap code directly for callers whose data already has channels fastest. TensorShape lists
 * axes slowest first while ggml extents list them fastest first, so [batch, channels, frames] is
 * (frames, channels, batch) in ggml calls.
 */
#include "engine/modules/conv/conv1d_module.h"

#include <stdexcept>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

// Below these sizes the in-place accumulation saves less than its serial chain costs on Metal.
constexpr std::int64_t kAccumulateMinFrames = 9;
constexpr std::int64_t kAccumulateMinChannels = 64;

// Sum over taps of W_k x_k, with x contiguous F32 of extents (in_channels, frames) and an F32
// weight of extents (kernel_size, in_channels, out_channels); extents (out_channels, out_frames).
// Each tap reads a strided view of x, so no im2col matrix is built. Stride 1 and no padding:
// frames >= (kernel_size - 1) dilation + out_frames is the caller's to ensure.
ggml_tensor* conv1d_pertap_gemm_channel_fast(const ModuleBuildContext& context, ggml_tensor* x, ggml_tensor* weight,
                                             std::int64_t out_frames, const Conv1dConfig& config) {
    ggml_context* ctx = context.ggml;
    const std::int64_t in_channels = config.in_channels;
    const std::int64_t taps = config.kernel_size;
    // Row o: tap after tap, the in_channels weights of output channel o.
    ggml_tensor* packed = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, weight, 1, 0, 2, 3)),
                                          in_channels * taps, config.out_channels);
    // Accumulation needs Metal and both minimums. With 8 output frames, even 512 channels take the
    // separate product and add below.
    const bool accumulate = context.backend_type == core::BackendType::metal && out_frames >= kAccumulateMinFrames &&
                            in_channels >= kAccumulateMinChannels;
    const auto element = sizeof(float);
    ggml_tensor* result = nullptr;
    for (std::int64_t k = 0; k < taps; ++k) {
        // Tap k reads out_frames rows starting at frame k * dilation. With kernel 3, dilation 2
        // and 5 output frames, the last tap covers frames 4 to 8, so x must hold 9.
        ggml_tensor* frames = ggml_view_2d(ctx, x, in_channels, out_frames, x->nb[1],
                                           static_cast<std::size_t>(k * config.dilation * in_channels) * element);
        // The row stride stays that of packed, so the view steps over the other taps' weights.
        // With 4 input channels, tap 2 starts at element 8 of each row.
        ggml_tensor* tap = ggml_view_2d(ctx, packed, in_channels, config.out_channels, packed->nb[1],
                                        static_cast<std::size_t>(k * in_channels) * element);
        // The first tap seeds the sum, so no zero tensor is needed. The result would stay null
        // with no taps, which is why both entry points refuse a kernel_size below one.
        if (result == nullptr) {
            result = ggml_mul_mat(ctx, tap, frames);
        } else if (accumulate) {
            result = ggml_mul_mat_acc(ctx, tap, frames, result);
        } else {
            result = ggml_add(ctx, result, ggml_mul_mat(ctx, tap, frames));
        }
    }
    return result;
}

// An F32 weight is returned as it is, with no extra node in the graph.
ggml_tensor* weight_as_f32(ggml_context* ctx, const TensorValue& weight) {
    return weight.tensor->type == GGML_TYPE_F32 ? weight.tensor : ggml_cast(ctx, weight.tensor, GGML_TYPE_F32);
}

// Item b of [batch, channels, frames] as a 2-D view with extents (frames, channels).
ggml_tensor* batch_item(ggml_context* ctx, ggml_tensor* x, std::int64_t item) {
    // The view shares storage with x and takes its strides from it. For contiguous F32 with 10
    // frames and 4 channels, nb[2] is 160 bytes and item 2 starts at byte 320.
    return ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], static_cast<std::size_t>(item) * x->nb[2]);
}

// Runs one item's lowering per batch item and joins the [1, channels, frames] results.
template <typename PerItem>
TensorValue join_items(ModuleBuildContext& context, std::int64_t batch, PerItem&& per_item) {
    // Item 0 is built outside the loop, so a batch of one gets no concat node. The batch must hold
    // at least one item.
    TensorValue result = per_item(std::int64_t{0});
    const ConcatModule concat({.axis = 0});
    for (std::int64_t item = 1; item < batch; ++item) {
        // Results are appended in item order, which keeps the batch order. A batch of 3 adds two
        // concat nodes.
        result = concat.build(context, result, per_item(item));
    }
    return result;
}

// Channel-fast per-tap product of one (frames, in_channels) block, returned as (out_frames, out_channels).
ggml_tensor* pertap_frames_first(const ModuleBuildContext& context, ggml_tensor* block, ggml_tensor* weight,
                                 std::int64_t out_frames, const Conv1dConfig& config) {
    ggml_context* ctx = context.ggml;
    // ggml_transpose only swaps strides. The copy makes the rows contiguous, which the byte
    // offsets in conv1d_pertap_gemm_channel_fast rely on.
    ggml_tensor* channel_fast = ggml_cont(ctx, ggml_transpose(ctx, block));
    ggml_tensor* product = conv1d_pertap_gemm_channel_fast(context, channel_fast, weight, out_frames, config);
    // The product has channels fastest, so it is transposed back to match the [1, out_channels,
    // out_frames] shape that callers wrap it in.
    return ggml_cont(ctx, ggml_transpose(ctx, product));
}

// Input, weight, column matrix, products and bias rounded to BF16, as reference models computed
// in bfloat16 do.
TensorValue bf16_im2col_lowering(ModuleBuildContext& context, const TensorValue& x, const Conv1dWeights& weights,
                                 const Conv1dConfig& config, const TensorShape& item_shape) {
    ggml_context* ctx = context.ggml;
    // build returns this lowering's result directly and never reaches its own bias step, so the
    // bias is checked, rounded and added here.
    if (config.use_bias && !weights.bias) {
        throw std::runtime_error("Conv1d bias is required");
    }
    ggml_tensor* bias = nullptr;
    if (config.use_bias) {
        core::validate_shape(*weights.bias, TensorShape::from_dims({config.out_channels}), "bias");
        // Extents (1, out_channels) let ggml_add repeat each channel's bias over all output
        // frames.
        bias = ggml_reshape_2d(ctx, ggml_round_bf16(ctx, cast_to_f32(context, *weights.bias).tensor), 1,
                               config.out_channels);
    }
    const TensorValue dense_weight = core::ensure_backend_addressable_layout(context, weights.weight);
    ggml_tensor* weight = dense_weight.tensor;
    // A BF16 weight is used unchanged. Other types pass through F32 first.
    if (weight->type != GGML_TYPE_BF16) {
        weight = ggml_cast(ctx, weight_as_f32(ctx, dense_weight), GGML_TYPE_BF16);
    }
    const std::int64_t column = config.in_channels * config.kernel_size;
    // Each row holds one output channel's weights, kernel position fastest and then input channel,
    // the same order im2col gives its columns. The dot products are only right while the two
    // orders agree.
    ggml_tensor* weight_rows = ggml_reshape_2d(ctx, weight, column, config.out_channels);
    const std::int64_t out_frames = item_shape.last_dim();

    // The weight rows and bias are prepared once above and shared by the products of all batch
    // items.
    return join_items(context, x.shape.dims[0], [&](std::int64_t item) {
        ggml_tensor* frames = batch_item(ctx, x.tensor, item);
        ggml_tensor* columns = nullptr;
        // Both branches end in a BF16 column matrix. On CUDA im2col emits BF16 itself, while
        // elsewhere the frames are rounded first, gathered in F32 and then cast. Gathering only
        // copies values and fills in zeros, so that last cast loses nothing.
        if (context.backend_type == core::BackendType::cuda) {
            columns = ggml_im2col(ctx, weight, frames, config.stride, 0, config.padding, 0, config.dilation, 0, false,
                                  GGML_TYPE_BF16);
        } else {
            ggml_tensor* rounded = ggml_round_bf16(ctx, frames);
            columns = ggml_cast(ctx,
                                ggml_im2col(ctx, weight, rounded, config.stride, 0, config.padding, 0, config.dilation,
                                            0, false, GGML_TYPE_F32),
                                GGML_TYPE_BF16);
        }
        // With the columns as first operand the product comes out as (out_frames, out_channels),
        // so no transpose is needed.
        ggml_tensor* product =
            ggml_round_bf16(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, columns, column, out_frames), weight_rows));
        if (bias != nullptr) {
            // The sum is rounded again, because adding two BF16 values can give one that BF16
            // cannot hold.
            product = ggml_round_bf16(ctx, ggml_add(ctx, product, bias));
        }
        return core::wrap_tensor(product, item_shape, GGML_TYPE_F32);
    });
}

}  // namespace

Conv1dModule::Conv1dModule(Conv1dConfig config) : config_(config) {
    // The per-tap code has no handling for stride or padding, and build tests bf16_round first, so
    // the per-tap flag would be ignored beside it.
    if (config_.per_tap_lowering && (config_.stride != 1 || config_.padding != 0 || config_.bf16_round)) {
        throw std::runtime_error("Conv1d per-tap lowering requires stride one, pre-padding and F32 compute");
    }
    // The sizes default to zero, so a config left at its defaults is refused here.
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("Conv1dConfig dimensions must be positive");
    }
    // conv1d_output_frames divides by the stride, so zero must not get past this point.
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("Conv1d stride and dilation must be positive");
    }
}

std::int64_t conv1d_output_frames(std::int64_t frames, const Conv1dConfig& config) {
    // Reach is the number of input frames one output frame spans. Kernel 3 with dilation 2 reaches
    // 5, so 10 unpadded frames give 6 outputs at stride 1 and 5 / 2 + 1 = 3 at stride 2.
    const std::int64_t reach = static_cast<std::int64_t>(config.dilation) * (config.kernel_size - 1) + 1;
    return (frames + 2 * static_cast<std::int64_t>(config.padding) - reach) / config.stride + 1;
}

TensorValue Conv1dModule::build(ModuleBuildContext& context, const TensorValue& input,
                                const Conv1dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    // The rank check comes first because the next lines index dims 0 and 2.
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[2];
    // Batch and frames come from the input itself, so in effect this checks the channel count.
    core::validate_shape(input, TensorShape::from_dims({batch, config_.in_channels, frames}), "input");
    core::validate_shape(weights.weight,
                         TensorShape::from_dims({config_.out_channels, config_.in_channels, config_.kernel_size}),
                         "weight");
    const std::int64_t out_frames = conv1d_output_frames(frames, config_);
    const TensorShape output = TensorShape::from_dims({batch, config_.out_channels, out_frames});
    const TensorShape item_shape = with_dim(output, 0, 1);

    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    if (config_.bf16_round) {
        return bf16_im2col_lowering(context, x, weights, config_, item_shape);
    }

    const TensorValue weight = regular_conv_weight(context, weights.weight, "Conv1dModule");
    TensorValue result;
    // Metal takes the per-tap route without being asked when the whole input can serve as one 2-D
    // block. The extent and contiguity tests look at the tensor itself, since pertap_frames_first
    // receives it without a batch_item view.
    const bool whole_input_per_tap = context.backend_type == core::BackendType::metal && config_.padding == 0 &&
                                     config_.stride == 1 && batch == 1 && input.type == GGML_TYPE_F32 &&
                                     x.tensor->ne[0] == frames && x.tensor->ne[1] == config_.in_channels &&
                                     ggml_is_contiguous(x.tensor) && weight.tensor->type == GGML_TYPE_F32;
    if (config_.per_tap_lowering) {
        // Converted once outside the lambda, so all batch items share a single cast node. This
        // route accepts other weight types and runs on every back end.
        ggml_tensor* w = weight_as_f32(ctx, weight);
        result = join_items(context, batch, [&](std::int64_t item) {
            ggml_tensor* y = pertap_frames_first(context, batch_item(ctx, x.tensor, item), w, out_frames, config_);
            return core::wrap_tensor(y, item_shape, GGML_TYPE_F32);
        });
    } else if (whole_input_per_tap) {
        result = core::wrap_tensor(pertap_frames_first(context, x.tensor, weight.tensor, out_frames, config_), output,
                                   GGML_TYPE_F32);
    } else if (batch == 1) {
        ggml_tensor* y =
            conv_1d_kernel_typed(ctx, weight.tensor, x.tensor, config_.stride, config_.padding, config_.dilation);
        result = core::wrap_tensor(y, output, GGML_TYPE_F32);
    } else {
        // Larger batches run the same convolution on one 2-D view per item.
        result = join_items(context, batch, [&](std::int64_t item) {
            ggml_tensor* y = conv_1d_kernel_typed(ctx, weight.tensor, batch_item(ctx, x.tensor, item), config_.stride,
                                                  config_.padding, config_.dilation);
            return core::wrap_tensor(y, item_shape, GGML_TYPE_F32);
        });
    }
    // An absent bias is skipped here: families share one configuration between layers with
    // and without one.
    return config_.use_bias ? add_bias_if_needed(context, result, weights.bias, config_.out_channels) : result;
}

// Spares callers with channel-fast data the two transposes of pertap_frames_first. The config's
// bf16_round and per_tap_lowering flags are not consulted.
ggml_tensor* conv1d_pertap_channel_fast(ModuleBuildContext& context, const Conv1dWeights& weights, ggml_tensor* input,
                                        const Conv1dConfig& config) {
    if (context.ggml == nullptr || input == nullptr) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires a ggml context and an input tensor");
    }
    if (config.padding != 0 || config.stride != 1) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires padding=0 and stride=1");
    }
    // The tap offsets are computed from in_channels and the size of a float, so another type,
    // width or a gap between rows would make them point at the wrong frames.
    if (input->type != GGML_TYPE_F32 || input->ne[0] != config.in_channels || !ggml_is_contiguous(input)) {
        throw std::runtime_error("conv1d_pertap_channel_fast requires contiguous F32 [in_channels, frames] input");
    }
    // The tap views would otherwise have negative extents.
    const std::int64_t frames = input->ne[1];
    const std::int64_t reach = static_cast<std::int64_t>(config.dilation) * (config.kernel_size - 1) + 1;
    // A bare config has not been through the Conv1dModule constructor, so kernel size and dilation
    // are checked here too.
    if (config.kernel_size < 1 || config.dilation < 1 || frames < reach) {
        throw std::runtime_error("conv1d_pertap_channel_fast input has fewer frames than the kernel spans");
    }
    ggml_context* ctx = context.ggml;
    ggml_tensor* weight =
        weight_as_f32(ctx, regular_conv_weight(context, weights.weight, "conv1d_pertap_channel_fast"));
    // At stride 1 without padding the output length is frames - reach + 1: 10 frames with a reach
    // of 5 give 6.
    ggml_tensor* result = conv1d_pertap_gemm_channel_fast(context, input, weight, frames - reach + 1, config);
    // Unlike the F32 lowerings of Conv1dModule::build, a missing bias is an error here.
    if (config.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("conv1d_pertap_channel_fast requires bias when use_bias is true");
        }
        const TensorValue bias = cast_to_f32(context, *weights.bias);
        core::validate_shape(bias, TensorShape::from_dims({config.out_channels}), "bias");
        // Channels are fastest in the result, so the bias becomes one row of out_channels values
        // repeated over the frames.
        result = ggml_add(ctx, result, ggml_reshape_2d(ctx, bias.tensor, config.out_channels, 1));
    }
    return result;
}

}  // namespace engine::modules
