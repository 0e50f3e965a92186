/*
 * Builds the ggml graph of the denoising network; the functions add nodes, and numbers flow only
 * when the graph is run. Feature maps are [batch, channels, frames, bins] with the outermost axis
 * first, while ggml lists the same axes innermost first, so many steps translate between the two
 * orders. The input passes through a convolutional encoder and four dual-path encoders, the middle
 * two of which work on a shortened grid, and then feeds two decoders that share the encoded map.
 * Sequence layers take [length, count, channels] instead, which is why transposes surround them.
 * Weights are looked up by checkpoint name during the build, so a missing one throws here.
 */
#include "engine/models/enhancement/zipenhancer/zipenhancer_network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/linear/linear_module.h"
#include "ggml.h"

namespace engine::audio::zipenhancer {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// The subpixel convolution yields two channels per output channel, which become two neighbouring
// bins.
constexpr std::int64_t kSubpixelChannels = 2 * kChannels;
constexpr int kDenseDepth = 4;
// ggml_norm adds this to the variance before taking the root, so a constant plane, silence for
// instance, gives zeros and no division by zero.
constexpr float kInstanceNormEpsilon = 1e-5f;

TensorValue value_of(ggml_tensor* tensor, std::initializer_list<std::int64_t> dims) {
    // The dims are taken on trust: they must be the tensor's ggml sizes in reverse order, or later
    // shape checks work with wrong numbers.
    return TensorValue{tensor, TensorShape::from_dims(dims), GGML_TYPE_F32};
}

// graph_transpose followed by a contiguous reshape.
TensorValue transpose_to(ModuleBuildContext& context, const TensorValue& x, const std::vector<int>& perm,
                         std::initializer_list<std::int64_t> dims) {
    // The permuted result is a strided view that ggml cannot reshape, hence the layout step before
    // the reshape. The new dims must keep the element count; callers use this to drop or add a
    // batch axis of 1, as in [1, C, T, F] with {3, 2, 0, 1} giving [F, T, 1, C] and then [F, T,
    // C].
    const TensorValue moved = graph_transpose(context, x, perm, x.shape.rank);
    return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, moved),
                                TensorShape::from_dims(dims));
}

// Per-channel [C] weight as [1, C, 1, F] for a [B, C, T, F] map: a whole frequency row per
// channel, so the products and sums broadcast it over the frames row by row instead of element
// by element.
ggml_tensor* channel_rows(ModuleBuildContext& context, const Param& param, std::int64_t bins) {
    const std::int64_t channels = param.tensor.shape.num_elements();
    // Sizes (1, 1, C, 1) put the weight on ggml's third axis, where a (F, T, C, B) map keeps its
    // channels.
    ggml_tensor* column = ggml_reshape_4d(context.ggml, param.tensor.tensor, 1, 1, channels, 1);
    return ggml_repeat_4d(context.ggml, column, bins, 1, channels, 1);
}

}  // namespace

// Returns a permuted view that moves no data, so a caller that needs contiguous memory has to make
// it so. The checks come first because ggml ends the process on a bad axis list, while these
// throw.
TensorValue graph_transpose(ModuleBuildContext& context, const TensorValue& x, const std::vector<int>& perm,
                            std::uint64_t rank) {
    if (x.shape.rank != rank || perm.size() != rank) throw std::runtime_error("ZipEnhancer transpose rank mismatch");
    std::vector<bool> seen(rank, false);
    for (const int axis : perm) {
        if (axis < 0 || static_cast<std::uint64_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) {
            throw std::runtime_error("ZipEnhancer transpose axes must be a permutation");
        }
        seen[static_cast<std::size_t>(axis)] = true;
    }
    const TensorValue dense = core::ensure_backend_addressable_layout(context, x);
    const int r = static_cast<int>(rank);
    // Axes at or above the rank keep their place. For rank 3 and perm {1, 0, 2} the loop gives
    // axes {0, 2, 1, 3}: ggml's innermost axis stays and the outer two swap, turning [a, b, c]
    // into [b, a, c].
    int axes[4] = {0, 1, 2, 3};
    TensorShape shape = x.shape;
    for (int i = 0; i < r; ++i) {
        // Output logical axis i takes input logical axis perm[i]; in ggml order the input axis
        // r - 1 - perm[i] moves to r - 1 - i.
        axes[r - 1 - perm[static_cast<std::size_t>(i)]] = r - 1 - i;
        shape.dims[static_cast<std::size_t>(i)] =
            x.shape.dims[static_cast<std::size_t>(perm[static_cast<std::size_t>(i)])];
    }
    ggml_tensor* view = ggml_permute(context.ggml, dense.tensor, axes[0], axes[1], axes[2], axes[3]);
    return TensorValue{view, shape, GGML_TYPE_F32};
}

// Joins from left to right, so the order of the values is the order along the axis. A single value
// comes back as it is, without a new node.
TensorValue graph_concat_all(ModuleBuildContext& context, const std::vector<TensorValue>& values, int axis) {
    if (values.empty()) throw std::runtime_error("ZipEnhancer graph concat requires at least one tensor");
    TensorValue joined = values.front();
    const modules::ConcatModule concat(modules::ConcatConfig{axis, false});
    for (std::size_t i = 1; i < values.size(); ++i) joined = concat.build(context, joined, values[i]);
    return joined;
}

TensorValue graph_linear(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                         const std::string& prefix, std::int64_t out) {
    const Param& weight = require_param(params, prefix + ".weight");
    const Param& bias = require_param(params, prefix + ".bias");
    modules::LinearConfig config;
    // The input width follows from x, so only the output width is passed in. A layer without a
    // stored bias cannot be built this way, since the lookup above throws.
    config.in_features = x.shape.last_dim();
    config.out_features = out;
    config.use_bias = true;
    return modules::LinearModule(config).build(context, x, {weight.tensor, bias.tensor, true});
}

// Computes base + (update - base) * scale per channel: 0 keeps base, 1 takes update, and base 2,
// update 6, scale 0.25 give 3. Channels must be the last axis, because the [C] scale is broadcast
// along ggml's innermost one.
TensorValue graph_bypass(ModuleBuildContext& context, const TensorValue& base, const TensorValue& update,
                         const Param& scale) {
    // Exact shapes are demanded because ggml would otherwise broadcast, for example, a scale of
    // one element over the channels without complaint.
    core::validate_shape(scale.tensor, TensorShape::from_dims({base.shape.last_dim()}), "ZipEnhancer channel scale");
    core::validate_shape(update, base.shape, "ZipEnhancer sub rhs");
    ggml_context* ctx = context.ggml;
    ggml_tensor* step = ggml_mul(ctx, ggml_sub(ctx, update.tensor, base.tensor), scale.tensor.tensor);
    return TensorValue{ggml_add(ctx, base.tensor, step), base.shape, GGML_TYPE_F32};
}

// Padding and stride act on frequency and dilation on time; the remaining settings keep the
// config's defaults. The kernel is stored as [out, in, time, frequency], so its sizes come from
// the weight itself. With a frequency width of 3, padding 1 and stride 2, 201 bins become (201 + 2
// - 3) / 2 + 1 = 101.
TensorValue graph_conv2d(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                         const std::string& weight_name, const std::string& bias_name, std::int32_t padding,
                         std::int32_t stride, std::int32_t dilation) {
    const Param& weight = require_param(params, weight_name);
    if (weight.shape.size() != 4)
        throw std::runtime_error("ZipEnhancer graph conv2d weight shape mismatch: " + weight_name);
    const Param& bias = require_param(params, bias_name);
    modules::Conv2dConfig config;
    config.in_channels = x.shape.dims[1];
    config.out_channels = weight.shape[0];
    config.kernel_h = weight.shape[2];
    config.kernel_w = weight.shape[3];
    config.stride_w = stride;
    config.padding_w = padding;
    config.dilation_h = dilation;
    config.use_bias = true;
    return modules::Conv2dModule(config).build(context, x, {weight.tensor, bias.tensor});
}

// Normalises each channel of each batch entry over its frames and bins together, then applies the
// stored scale, offset and PReLU slope. The statistics span the whole segment, so a frame's output
// depends on later frames too, and cutting the input elsewhere changes the result.
TensorValue graph_instance_norm_prelu(ModuleBuildContext& context, const TensorValue& x,
                                      const ZipEnhancerParams& params, const std::string& weight_name,
                                      const std::string& bias_name, const std::string& slope_name) {
    ggml_context* ctx = context.ggml;
    const std::int64_t channels = x.shape.dims[1];
    const TensorShape per_channel = TensorShape::from_dims({channels});
    const Param& weight = require_param(params, weight_name);
    const Param& bias = require_param(params, bias_name);
    const Param& slope = require_param(params, slope_name);
    core::validate_shape(weight.tensor, per_channel, "ZipEnhancer instance norm weight");
    core::validate_shape(bias.tensor, per_channel, "ZipEnhancer instance norm bias");
    core::validate_shape(slope.tensor, per_channel, "ZipEnhancer PReLU weight");

    // The reshape into rows needs contiguous data, and x may arrive as a permuted view. ggml_norm
    // works along the innermost axis, so 100 frames of 101 bins become one row of 10100 values.
    const TensorValue dense = core::ensure_backend_addressable_layout(context, x);
    const std::int64_t batch = x.shape.dims[0];
    const std::int64_t plane = x.shape.dims[2] * x.shape.dims[3];
    // Each channel's T x F plane as one row: (T·F, C, B), normalised in one pass.
    ggml_tensor* rows = ggml_reshape_3d(ctx, dense.tensor, plane, channels, batch);
    ggml_tensor* normalised = ggml_reshape_4d(ctx, ggml_norm(ctx, rows, kInstanceNormEpsilon), x.shape.dims[3],
                                              x.shape.dims[2], channels, batch);
    const std::int64_t bins = x.shape.dims[3];
    ggml_tensor* y = ggml_add(ctx, ggml_mul(ctx, normalised, channel_rows(context, weight, bins)),
                              channel_rows(context, bias, bins));
    // PReLU: relu(y) + a · (y - relu(y)), where y - relu(y) is exactly min(y, 0).
    ggml_tensor* positive = ggml_relu(ctx, y);
    // With slope 0.25, y = -2 gives 0 + 0.25 * -2 = -0.5, while y = 3 has a zero negative part and
    // stays 3.
    ggml_tensor* negative = ggml_mul(ctx, ggml_sub(ctx, y, positive), channel_rows(context, slope, bins));
    return TensorValue{ggml_add(ctx, positive, negative), x.shape, GGML_TYPE_F32};
}

namespace {

// The dense block's convolution with its padding (dilation frames before, none after; one
// position either side in frequency), without its bias, as one channel product per kernel tap
// over a channel-fastest copy of the input: the taps read shifted views of that copy, so no
// im2col buffer of kernel-size times the input is written.
TensorValue graph_dense_conv(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                             const std::string& weight_name, const std::string& bias_name, int dilation) {
    ggml_context* ctx = context.ggml;
    const Param& weight = require_param(params, weight_name);
    if (weight.shape.size() != 4)
        throw std::runtime_error("ZipEnhancer graph conv2d weight shape mismatch: " + weight_name);
    const Param& bias = require_param(params, bias_name);
    const std::int64_t channels = x.shape.dims[1];
    const std::int64_t out_channels = weight.shape[0];
    const std::int64_t kernel_t = weight.shape[2];
    const std::int64_t kernel_f = weight.shape[3];
    // The tap views below are cut from these sizes, so the kernel must match the input's channels
    // exactly. The bias is checked as well, so a checkpoint that lacks it or has another size is
    // still refused.
    core::validate_shape(weight.tensor, TensorShape::from_dims({out_channels, channels, kernel_t, kernel_f}), "weight");
    core::validate_shape(bias.tensor, TensorShape::from_dims({out_channels}), "bias");
    // Padding adds `dilation` frames and the kernel spans dilation * (kernel_t - 1) beyond its
    // first tap. A time size of 2 therefore keeps the frame count, and a frequency size of 3 keeps
    // the bins; larger kernels shrink the map. Batch must be 1, as the flattened layout has no
    // place for more.
    const std::int64_t frames = x.shape.dims[2] + dilation - dilation * (kernel_t - 1);
    const std::int64_t bins = x.shape.dims[3] + 2 - (kernel_f - 1);
    if (x.shape.dims[0] != 1 || frames < 1 || bins < 1) {
        throw std::runtime_error("ZipEnhancer graph conv2d weight shape mismatch: " + weight_name);
    }
    ggml_tensor* dense = core::ensure_backend_addressable_layout(context, x).tensor;
    // (F, T, C) -> (C, F + 2, T + dilation).
    ggml_tensor* by_channel = ggml_cont(ctx, ggml_permute(ctx, dense, 1, 2, 0, 3));
    // Zeros are added. Because they stand before the first frame, tap a of output frame t reads
    // input frame t + (a - 1) * dilation; with two time taps that is t - dilation and t, never a
    // later frame.
    ggml_tensor* padded = ggml_pad_ext(ctx, by_channel, 0, 0, 1, 1, dilation, 0, 0, 0);
    // (kf, kt, C, O) -> (C, O, kf, kt): each tap's [O, C] matrix contiguous.
    ggml_tensor* taps = ggml_cont(ctx, ggml_permute(ctx, weight.tensor.tensor, 2, 3, 0, 1));
    // Over the padded plane flattened to positions f + t·W (W = F + 2), a tap's inputs are one
    // contiguous run of positions; the product then also yields the kernel-width - 1 columns
    // between rows, which the crop below drops.
    const std::int64_t width = x.shape.dims[3] + 2;
    // The last row counts only its cropped bins, so the furthest tap ends exactly at the end of
    // the data. For T = 3, F = 4, dilation 1 and a 2 x 3 kernel, the padded plane has 4 * 6 = 24
    // positions, a run is 2 * 6 + 4 = 16 long, and the last tap starts at 2 + 6 = 8.
    const std::int64_t positions = (frames - 1) * width + bins;
    ggml_tensor* sum = nullptr;
    for (std::int64_t a = 0; a < kernel_t; ++a) {
        for (std::int64_t b = 0; b < kernel_f; ++b) {
            ggml_tensor* tap =
                ggml_view_2d(ctx, taps, channels, out_channels, taps->nb[1],
                             static_cast<std::size_t>(a) * taps->nb[3] + static_cast<std::size_t>(b) * taps->nb[2]);
            const std::int64_t start = b + a * dilation * width;
            ggml_tensor* shifted = ggml_view_2d(ctx, padded, channels, positions, padded->nb[1],
                                                static_cast<std::size_t>(start) * padded->nb[1]);
            // ggml_mul_mat sums over the innermost axis of both operands, which is why channels
            // were moved there in the input and in the taps.
            ggml_tensor* product = ggml_mul_mat(ctx, tap, shifted);  // (O, positions)
            sum = sum == nullptr ? product : ggml_add(ctx, sum, product);
        }
    }
    // The bias is not added: the instance norm that follows every dense convolution removes each
    // channel's mean, and with it any per-channel constant.
    // (O, F, T) out of the flattened positions, then -> (F, T, O).
    ggml_tensor* cropped = ggml_view_3d(ctx, sum, out_channels, bins, frames, sum->nb[1],
                                        static_cast<std::size_t>(width) * sum->nb[1], 0);
    ggml_tensor* channel_first = ggml_cont(ctx, ggml_permute(ctx, cropped, 2, 0, 1, 3));
    return value_of(channel_first, {1, out_channels, frames, bins});
}

}  // namespace

// Four layers with dilations 1, 2, 4 and 8, each reading the block's input together with the
// outputs of the layers before it. With two time taps per kernel, the convolutions reach back 1 +
// 2 + 4 + 8 = 15 frames. The result is the last layer's output alone.
TensorValue graph_dense_block(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                              const std::string& prefix) {
    TensorValue skip = x;
    TensorValue out;
    const modules::ConcatModule channels(modules::ConcatConfig{1, false});
    for (int i = 0; i < kDenseDepth; ++i) {
        const int dilation = 1 << i;
        const std::string layer = prefix + ".dense_block." + std::to_string(i);
        const TensorValue conv =
            graph_dense_conv(context, skip, params, layer + ".1.weight", layer + ".1.bias", dilation);
        out = graph_instance_norm_prelu(context, conv, params, layer + ".2.weight", layer + ".2.bias",
                                        layer + ".3.weight");
        // The newest output goes in front of the older channels. The kernels' input channels are
        // tied to that order, so swapping the operands would still build but give wrong sound. The
        // last layer has no successor and needs no join.
        if (i + 1 < kDenseDepth) skip = channels.build(context, out, skip);
    }
    return out;
}

// Doubles the bins by interleaving pairs of channels: bin 2f of output channel c comes from
// convolution channel 2c, and bin 2f + 1 from channel 2c + 1, both at bin f. For c = 3 and f = 5,
// channels 6 and 7 fill bins 10 and 11.
TensorValue graph_subpixel_conv(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                                const std::string& weight, const std::string& bias) {
    const TensorValue conv = graph_conv2d(context, x, params, weight, bias, 1, 1, 1);
    if (conv.shape.dims[1] != kSubpixelChannels) {
        throw std::runtime_error("ZipEnhancer graph subpixel conv channel mismatch: " + weight);
    }
    const std::int64_t batch = conv.shape.dims[0];
    const std::int64_t frames = conv.shape.dims[2];
    const std::int64_t width = conv.shape.dims[3];
    // Frames and bins are merged into one axis so that the split, with its extra axis of 2, still
    // fits in four dimensions.
    const TensorValue split = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, conv),
                                                   TensorShape::from_dims({batch, kChannels, 2, frames * width}));
    return transpose_to(context, split, {0, 1, 3, 2}, {batch, kChannels, frames, 2 * width});
}

// Shortens axis 0 of [length, count, channels] by the number of bias values: each output row is a
// weighted mean of that many consecutive rows, with the softmax of the bias as weights. The
// weights are computed on the host and become constants of the graph, so the tensor's host copy
// must still be present.
TensorValue graph_downsample(ModuleBuildContext& context, const TensorValue& x, const std::vector<float>& bias) {
    if (bias.empty()) throw std::runtime_error("ZipEnhancer downsample bias is empty");
    const auto factor = static_cast<std::int64_t>(bias.size());
    std::vector<float> weights(bias.size());
    const float largest = *std::max_element(bias.begin(), bias.end());
    float total = 0.0f;
    for (std::size_t k = 0; k < bias.size(); ++k) {
        // Subtracting the largest bias keeps the exponents at or below zero, so exp cannot
        // overflow and the total is at least about 1. Equal biases {0, 0} give 0.5 and 0.5.
        weights[k] = std::exp(bias[k] - largest);
        total += weights[k];
    }
    for (float& w : weights) w /= total;

    ggml_context* ctx = context.ggml;
    const std::int64_t length = x.shape.dims[0];
    const std::int64_t count = x.shape.dims[1];
    const std::int64_t channels = x.shape.dims[2];
    // Rounds up, so no input row is lost: 101 rows at factor 2 give 51, with one row missing from
    // the last group.
    const std::int64_t out_length = (length + factor - 1) / factor;
    ggml_tensor* rows = core::ensure_backend_addressable_layout(context, x).tensor;
    const std::int64_t missing = out_length * factor - length;
    if (missing > 0) {
        // Rows past the end repeat the last row.
        ggml_tensor* last = ggml_view_3d(ctx, rows, channels, count, 1, rows->nb[1], rows->nb[2],
                                         static_cast<std::size_t>(length - 1) * rows->nb[2]);
        rows = ggml_concat(ctx, rows, ggml_repeat_4d(ctx, last, channels, count, missing, 1), 2);
    }
    // Row j·r + k of the padded rows is term k of output row j: one strided view per k (the
    // scale kernel wants its input contiguous).
    const std::size_t row_bytes = static_cast<std::size_t>(channels * count) * sizeof(float);
    ggml_tensor* sum = nullptr;
    for (std::int64_t k = 0; k < factor; ++k) {
        ggml_tensor* term =
            ggml_view_2d(ctx, rows, channels * count, out_length, row_bytes * static_cast<std::size_t>(factor),
                         row_bytes * static_cast<std::size_t>(k));
        // Scaling in place is harmless to the input because it works on the fresh copy made by
        // ggml_cont. At factor 2, term 0 holds rows 0, 2, 4 and so on, and term 1 holds rows 1, 3,
        // 5.
        ggml_tensor* scaled = ggml_scale_inplace(ctx, ggml_cont(ctx, term), weights[static_cast<std::size_t>(k)]);
        sum = sum == nullptr ? scaled : ggml_add(ctx, sum, scaled);
    }
    return value_of(ggml_reshape_3d(ctx, sum, channels, count, out_length), {out_length, count, channels});
}

// Undoes the length change of graph_downsample by repeating each row `factor` times in succession
// and cutting to `target`: 51 rows at factor 2 make 102, of which 101 are kept. Values are held,
// not interpolated.
TensorValue graph_upsample_slice(ModuleBuildContext& context, const TensorValue& x, std::int64_t target,
                                 std::int64_t factor) {
    ggml_context* ctx = context.ggml;
    const std::int64_t length = x.shape.dims[0];
    const std::int64_t count = x.shape.dims[1];
    const std::int64_t channels = x.shape.dims[2];
    if (factor < 1 || target < 1 || target > length * factor) {
        throw std::runtime_error("ZipEnhancer upsampling cannot reach the target length");
    }
    ggml_tensor* rows = core::ensure_backend_addressable_layout(context, x).tensor;
    ggml_tensor* repeated = rows;
    if (factor > 1) {
        // The axis of size 1 sits inside the length axis, so the copies of a row become neighbours
        // in memory (0, 0, 1, 1); repeating along the length itself would give 0, 1, 0, 1.
        ggml_tensor* columns = ggml_reshape_3d(ctx, rows, channels * count, 1, length);
        repeated = ggml_repeat_4d(ctx, columns, channels * count, factor, length, 1);
    }
    // The first `target` rows are a contiguous prefix.
    ggml_tensor* kept =
        ggml_view_3d(ctx, repeated, channels, count, target, static_cast<std::size_t>(channels) * sizeof(float),
                     static_cast<std::size_t>(channels * count) * sizeof(float), 0);
    return value_of(kept, {target, count, channels});
}

// Takes and returns [1, C, frames, bins]; batch must be 1, since the reshapes to three axes leave
// no room for it. Attention over frequency comes first and its mixed result feeds the pass over
// time.
TensorValue graph_run_dual_encoder(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                   const TensorValue& x, const ZipEnhancerParams& params, const std::string& prefix) {
    const std::int64_t frames = x.shape.dims[2];
    const std::int64_t bins = x.shape.dims[3];
    // Sequences along frequency, one per frame.
    const TensorValue x_f = transpose_to(context, x, {3, 2, 0, 1}, {bins, frames, kChannels});
    TensorValue a = graph_zipformer_layer(context, constants, x_f, params, prefix + ".f_layers.0");
    // The layer's output is blended with its own input, which must still be in the same axis
    // order; the transpose for the time pass therefore comes afterwards.
    a = graph_bypass(context, x_f, a, require_param(params, prefix + ".bypass_layers.0.bypass_scale"));
    // Sequences along time, one per frequency position.
    const TensorValue x_t = transpose_to(context, a, {1, 0, 2}, {frames, bins, kChannels});
    TensorValue b = graph_zipformer_layer(context, constants, x_t, params, prefix + ".t_layers.0");
    b = graph_bypass(context, x_t, b, require_param(params, prefix + ".bypass_layers.1.bypass_scale"));
    // The extra axis of 1 becomes the batch axis in the final transpose. What is returned is a
    // permuted view, which the consumers make contiguous themselves.
    const TensorValue grid = core::reshape_tensor(context, b, TensorShape::from_dims({frames, bins, 1, kChannels}));
    return graph_transpose(context, grid, {2, 3, 0, 1}, 4);
}

// Runs a dual encoder on a coarser grid and blends the result with the full-size input. Time is
// reduced first and frequency second, and the way back goes in reverse. With 101 frames, 101 bins
// and both factors 2, the encoder sees 51 x 51 positions, and the two upsampling steps restore 101
// x 101.
TensorValue graph_run_downsampled_encoder(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                          const TensorValue& x, const ZipEnhancerParams& params,
                                          const std::string& prefix) {
    const std::int64_t frames = x.shape.dims[2];
    const std::int64_t bins = x.shape.dims[3];
    const Param& time_bias = require_param(params, prefix + ".downsample_t.bias");
    const Param& frequency_bias = require_param(params, prefix + ".downsample_f.bias");
    // The factor is the length of the bias, read from the host copy; these two names are among the
    // suffixes the loader keeps. An empty copy would make graph_downsample throw.
    const auto time_factor = static_cast<std::int64_t>(time_bias.values.size());
    const auto frequency_factor = static_cast<std::int64_t>(frequency_bias.values.size());

    const TensorValue x_t = transpose_to(context, x, {2, 3, 0, 1}, {frames, bins, kChannels});
    const TensorValue time_down = graph_downsample(context, x_t, time_bias.values);
    const std::int64_t frames_down = time_down.shape.dims[0];
    const TensorValue by_frequency = transpose_to(context, time_down, {1, 0, 2}, {bins, frames_down, kChannels});
    const TensorValue both_down = graph_downsample(context, by_frequency, frequency_bias.values);
    const std::int64_t bins_down = both_down.shape.dims[0];
    const TensorValue grid = transpose_to(context, both_down, {2, 1, 0}, {1, kChannels, frames_down, bins_down});

    const TensorValue encoded = graph_run_dual_encoder(context, constants, grid, params, prefix + ".encoder");

    const TensorValue by_bins = transpose_to(context, encoded, {3, 2, 0, 1}, {bins_down, frames_down, kChannels});
    // The target is the original bin count, not bins_down times the factor, so the repeated rows
    // used to fill the last group are cut off again.
    const TensorValue frequency_up = graph_upsample_slice(context, by_bins, bins, frequency_factor);
    const TensorValue by_frames = transpose_to(context, frequency_up, {1, 0, 2}, {frames_down, bins, kChannels});
    const TensorValue time_up = graph_upsample_slice(context, by_frames, frames, time_factor);
    // Blending is done in [frames, bins, C] order because graph_bypass needs channels last; x_t is
    // the input in that same order, from before the reduction.
    const TensorValue combined =
        graph_bypass(context, x_t, time_up, require_param(params, prefix + ".out_combiner.bypass_scale"));
    return transpose_to(context, combined, {2, 0, 1}, {1, kChannels, frames, bins});
}

NetworkOutputs graph_zipenhancer_network(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                         const TensorValue& input, const ZipEnhancerParams& params) {
    TensorValue x = graph_conv2d(context, input, params, "dense_encoder.dense_conv_1.0.weight",
                                 "dense_encoder.dense_conv_1.0.bias", 0, 1, 1);
    x = graph_instance_norm_prelu(context, x, params, "dense_encoder.dense_conv_1.1.weight",
                                  "dense_encoder.dense_conv_1.1.bias", "dense_encoder.dense_conv_1.2.weight");
    x = graph_dense_block(context, x, params, "dense_encoder.dense_block");
    // The stride of 2 roughly halves the bins, so the encoders below work on the narrower map
    // until a decoder's subpixel convolution doubles it again.
    x = graph_conv2d(context, x, params, "dense_encoder.dense_conv_2.0.weight", "dense_encoder.dense_conv_2.0.bias", 1,
                     2, 1);
    x = graph_instance_norm_prelu(context, x, params, "dense_encoder.dense_conv_2.1.weight",
                                  "dense_encoder.dense_conv_2.1.bias", "dense_encoder.dense_conv_2.2.weight");
    x = graph_run_dual_encoder(context, constants, x, params, "TSConformer.encoders.0");
    x = graph_run_downsampled_encoder(context, constants, x, params, "TSConformer.encoders.1");
    x = graph_run_downsampled_encoder(context, constants, x, params, "TSConformer.encoders.2");
    const TensorValue encoded = graph_run_dual_encoder(context, constants, x, params, "TSConformer.encoders.3");

    NetworkOutputs out;
    // Both decoders start from the same encoded map and use separate weights. Subpixel output has
    // an even number of bins; the unpadded convolutions at the end trim kernel width - 1 of them,
    // so 202 bins become 201 with a width of 2.
    TensorValue m = graph_dense_block(context, encoded, params, "mask_decoder.dense_block");
    m = graph_subpixel_conv(context, m, params, "mask_decoder.mask_conv.0.conv1.weight",
                            "mask_decoder.mask_conv.0.conv1.bias");
    m = graph_instance_norm_prelu(context, m, params, "mask_decoder.mask_conv.1.weight",
                                  "mask_decoder.mask_conv.1.bias", "mask_decoder.mask_conv.2.weight");
    m = graph_conv2d(context, m, params, "mask_decoder.mask_conv.3.weight", "mask_decoder.mask_conv.3.bias", 0, 1, 1);
    // ReLU keeps the magnitude from going below zero.
    out.magnitude = modules::ReluModule().build(context, m);

    TensorValue p = graph_dense_block(context, encoded, params, "phase_decoder.dense_block");
    p = graph_subpixel_conv(context, p, params, "phase_decoder.phase_conv.0.conv1.weight",
                            "phase_decoder.phase_conv.0.conv1.bias");
    p = graph_instance_norm_prelu(context, p, params, "phase_decoder.phase_conv.1.weight",
                                  "phase_decoder.phase_conv.1.bias", "phase_decoder.phase_conv.2.weight");
    // Two convolutions read the same features and give the two components of the phase. No
    // activation follows, since either component may be negative.
    out.phase_real = graph_conv2d(context, p, params, "phase_decoder.phase_conv_r.weight",
                                  "phase_decoder.phase_conv_r.bias", 0, 1, 1);
    out.phase_imag = graph_conv2d(context, p, params, "phase_decoder.phase_conv_i.weight",
                                  "phase_decoder.phase_conv_i.bias", 0, 1, 1);
    return out;
}

}  // namespace engine::audio::zipenhancer
