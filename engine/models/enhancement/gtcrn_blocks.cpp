/*
 * Builds the graph pieces of a streaming network: convolution, normalisation and recurrent blocks
 * over [1, C, T, F] signals, of which gt_block and dpgrnn take one new time step per call. Calling
 * these functions only adds nodes to ctx's ggml graph; values exist once the graph runs. History
 * lives outside: a caller passes caches in, and the block results carry the caches for the next
 * step. On the CPU, two custom nodes stand in for long chains of small operations, one for GRU
 * recurrences and one for bias, batch norm and PReLU; when their conditions are not met, the same
 * arithmetic is built from ordinary graph nodes.
 */
#include "engine/models/enhancement/gtcrn_blocks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/depthwise_conv2d_module.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"

namespace engine::audio {

namespace gtcrn_ops {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// ggml's reshape asserts a contiguous tensor, which a view or a permutation need not be, so values
// pass through here before they reach raw ggml calls.
TensorValue dense(ModuleBuildContext& ctx, const TensorValue& x) {
    return core::ensure_backend_addressable_layout(ctx, x);
}

TensorValue slice(ModuleBuildContext& ctx, const TensorValue& x, std::int32_t axis, std::int64_t start,
                  std::int64_t length) {
    return modules::SliceModule({axis, start, length}).build(ctx, x);
}

TensorValue concat(ModuleBuildContext& ctx, const TensorValue& a, const TensorValue& b, std::int32_t axis) {
    return modules::ConcatModule({axis}).build(ctx, a, b);
}

TensorValue reshape(ModuleBuildContext& ctx, const TensorValue& x, std::initializer_list<std::int64_t> dims) {
    return core::reshape_tensor(ctx, dense(ctx, x), TensorShape::from_dims(dims));
}

TensorValue add(ModuleBuildContext& ctx, const TensorValue& a, const TensorValue& b) {
    return modules::AddModule{}.build(ctx, a, b);
}

TensorValue mul(ModuleBuildContext& ctx, const TensorValue& a, const TensorValue& b) {
    return modules::MulModule{}.build(ctx, a, b);
}

// Both sizes come from the weight's shape, outputs first: a GRU's state projection of shape [3H,
// H] gives in_features H and out_features 3H.
TensorValue linear(ModuleBuildContext& ctx, const TensorValue& x, const modules::LinearWeights& w) {
    modules::LinearConfig config;
    config.out_features = w.weight.shape.at(0);
    config.in_features = w.weight.shape.at(1);
    config.use_bias = w.has_bias;
    return modules::LinearModule(config).build(ctx, dense(ctx, x), w);
}

}  // namespace gtcrn_ops

namespace {

using namespace gtcrn_ops;

// Axes count from the outermost inwards, the reverse of ggml's ne order: frequency, axis 3 here,
// is ne[0], and channels, axis 1, are ne[2].
constexpr std::int32_t kChannelAxis = 1;
constexpr std::int32_t kTimeAxis = 2;
constexpr std::int32_t kFreqAxis = 3;

// Exchanging two axes is its own inverse, so repeating the call restores the layout; dpgrnn relies
// on this on its way back to [1, C, T, F].
TensorValue swap_axes(ModuleBuildContext& ctx, const TensorValue& x, std::int32_t a, std::int32_t b) {
    modules::TransposeConfig config;
    config.rank = x.shape.rank;
    std::swap(config.axes[static_cast<std::size_t>(a)], config.axes[static_cast<std::size_t>(b)]);
    return modules::TransposeModule(config).build(ctx, x);
}

// Both operands must have the same shape. ggml_sub alone would repeat a smaller b over a, so the
// check keeps a wrong extent from turning into a silent broadcast.
TensorValue sub(ModuleBuildContext& ctx, const TensorValue& a, const TensorValue& b) {
    core::validate_shape(b, a.shape, "GTCRN subtrahend");
    const TensorValue x = dense(ctx, a);
    const TensorValue y = dense(ctx, b);
    return core::wrap_tensor(ggml_sub(ctx.ggml, x.tensor, y.tensor), a.shape, GGML_TYPE_F32);
}

// x (op) y with y broadcast over x's shape: the products and sums of a repeated y, without
// writing the repeat out.
TensorValue mul_broadcast(ModuleBuildContext& ctx, const TensorValue& x, ggml_tensor* y) {
    // ggml repeats only the second operand, so y has to be the smaller tensor, and the result
    // keeps x's extents.
    return core::wrap_tensor(ggml_mul(ctx.ggml, dense(ctx, x).tensor, y), x.shape, GGML_TYPE_F32);
}

TensorValue add_broadcast(ModuleBuildContext& ctx, const TensorValue& x, ggml_tensor* y) {
    return core::wrap_tensor(ggml_add(ctx.ggml, dense(ctx, x).tensor, y), x.shape, GGML_TYPE_F32);
}

// A per-channel vector as ggml extents (1, 1, C, 1): it broadcasts over [1, C, T, F].
ggml_tensor* per_channel(ModuleBuildContext& ctx, const TensorValue& v, std::int64_t channels) {
    return ggml_reshape_4d(ctx.ggml, dense(ctx, v).tensor, 1, 1, channels, 1);
}

TensorValue mean_over(ModuleBuildContext& ctx, const TensorValue& x, std::int32_t axis) {
    return modules::ReduceMeanModule({axis}).build(ctx, x);
}

// x with every bin followed by a zero bin: [1, C, 1, F] -> [1, C, 1, 2F]. Each bin becomes a
// row of one value that the padding extends by a zero.
TensorValue zero_stuff(ModuleBuildContext& ctx, const TensorValue& x) {
    const std::int64_t channels = x.shape.at(1);
    const std::int64_t bins = x.shape.at(3);
    // The reshape has no place for a time extent, so T must be 1. Three bins a, b, c become three
    // rows of one value each.
    ggml_tensor* rows = ggml_reshape_4d(ctx.ggml, dense(ctx, x).tensor, 1, bins, channels, 1);
    // The pad counts come in pairs, before and after, for each ggml dimension; the single 1
    // appends a zero to each row. Rows (a), (b), (c) become (a, 0), (b, 0), (c, 0), which read in
    // sequence as a, 0, b, 0, c, 0.
    ggml_tensor* pairs = ggml_pad_ext(ctx.ggml, rows, 0, 1, 0, 0, 0, 0, 0, 0);
    return core::wrap_tensor(ggml_reshape_4d(ctx.ggml, pairs, 2 * bins, 1, channels, 1),
                             TensorShape::from_dims({1, channels, 1, 2 * bins}), GGML_TYPE_F32);
}

// The geometry both convolution configurations share.
template <typename Config>
void copy_geometry(const Conv2dLayer& layer, Config& config) {
    config.kernel_h = layer.kernel_h;
    config.kernel_w = layer.kernel_w;
    config.stride_h = layer.stride_h;
    config.stride_w = layer.stride_w;
    config.padding_h = layer.pad_h;
    config.padding_w = layer.pad_w;
    config.dilation_h = layer.dilation_h;
    config.dilation_w = layer.dilation_w;
    // The layer's own bias decides this, so clearing the bias on a copy of the layer, as
    // conv_norm_act does, is enough to get a convolution without one.
    config.use_bias = layer.weights.bias.has_value();
}

// The channel counts are separate arguments because conv2d_grouped needs one group's share of them
// together with the whole layer's geometry.
modules::Conv2dConfig conv_config(const Conv2dLayer& layer, std::int64_t in_channels, std::int64_t out_channels) {
    modules::Conv2dConfig config;
    config.in_channels = in_channels;
    config.out_channels = out_channels;
    copy_geometry(layer, config);
    return config;
}

// One GRU step from the input's projection gi [N, 3H]; reset and update gates share one sum.
TensorValue gru_step_projected(ModuleBuildContext& ctx, const TensorValue& gi, const TensorValue& state,
                               const TensorValue& ones, const GruWeights& w) {
    const std::int64_t hidden = w.hidden_size;
    // The projection of the state is laid out like gi: H values for the reset gate, H for the
    // update gate, H for the candidate.
    const TensorValue gh = linear(ctx, state, w.hh);
    const TensorValue rz = modules::SigmoidModule{}.build(
        ctx, add(ctx, slice(ctx, gi, 1, 0, 2 * hidden), slice(ctx, gh, 1, 0, 2 * hidden)));
    const TensorValue r = slice(ctx, rz, 1, 0, hidden);
    const TensorValue z = slice(ctx, rz, 1, hidden, hidden);
    // The reset gate scales the projected state, bias included, and not the state before its
    // projection. The two GRU variants differ numerically, and gru_group_step must use the same
    // one.
    const TensorValue n = modules::TanhModule{}.build(
        ctx, add(ctx, slice(ctx, gi, 1, 2 * hidden, hidden), mul(ctx, r, slice(ctx, gh, 1, 2 * hidden, hidden))));
    // An update gate near 1 keeps the old state. With z = 0.25, n = 0.8 and a state of 0.4, the
    // new state is 0.75 * 0.8 + 0.25 * 0.4 = 0.7.
    return add(ctx, mul(ctx, sub(ctx, ones, z), n), mul(ctx, z, state));
}

// The state-dependent half of a GRU (or of GRUs side by side over parts of the state) over a
// whole sequence as one CPU node. A step is a few hundred multiply-adds, far less than what a
// graph node costs to dispatch, and the unrolled form needs about twenty nodes per step and
// group. Sources: the initial state [N, H1 + H2 ...], then per group its input projection
// [N, L, 3H] (input bias included), hidden weights [3H, H] and hidden bias [3H]. Result
// [N, L, H1 + H2 ...], in position order.
struct GruRecurrence {
    bool reverse = false;
};
// These two have static lifetime because the node stores only a pointer to its settings and reads
// it when the graph runs, long after the building function has returned.
constexpr GruRecurrence kForwardRecurrence{false};
constexpr GruRecurrence kReverseRecurrence{true};
// This sizes the stack buffers of gru_recurrence. recurrence_fits turns away larger hidden sizes,
// so the buffers and that check have to keep using the same constant.
constexpr std::int64_t kRecurrenceMaxHidden = 64;
// gru_step passes one group and grouped_gru_sequence two; two groups make 1 + 3 * 2 = 7 node
// sources.
constexpr int kRecurrenceMaxGroups = 2;

// For a very negative x the exponential overflows to infinity and the quotient is 0, so the gate
// closes without producing a NaN.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One group's step: gi the input projection row [3H], h the state, written in place.
void gru_group_step(const float* gi, float* h, std::int64_t hidden, const ggml_tensor* weight, const float* bias,
                    float* gh) {
    // All 3H products are finished before the next loop touches h. Since h is updated in place,
    // merging the loops would feed new state values into the remaining rows.
    for (std::int64_t r = 0; r < 3 * hidden; ++r) {
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(weight->data) + r * weight->nb[1]);
        float sum = 0.0f;
        for (std::int64_t k = 0; k < hidden; ++k) sum += row[k] * h[k];
        gh[r] = sum + bias[r];
    }
    for (std::int64_t j = 0; j < hidden; ++j) {
        const float reset = sigmoid(gi[j] + gh[j]);
        const float update = sigmoid(gi[hidden + j] + gh[hidden + j]);
        const float candidate = std::tanh(gi[2 * hidden + j] + reset * gh[2 * hidden + j]);
        // Overwriting h[j] is possible here because later iterations read only gh and their own
        // element of h.
        h[j] = (1.0f - update) * candidate + update * h[j];
    }
}

void gru_recurrence(ggml_tensor* dst, int ith, int /*nth*/, void* userdata) {
    // Each step needs the state of the step before, so the work cannot be shared out: thread 0
    // does it all.
    if (ith != 0) return;
    const bool reverse = static_cast<const GruRecurrence*>(userdata)->reverse;
    const ggml_tensor* initial = dst->src[0];
    // The group count is not passed in; it follows from which projection slots, sources 1 and 4,
    // are filled. With a single group source 4 is null and the count stops at 1.
    int groups = 0;
    while (groups < kRecurrenceMaxGroups && dst->src[1 + 3 * groups] != nullptr) ++groups;
    const std::int64_t width = dst->ne[0];
    const std::int64_t length = dst->ne[1];
    const std::int64_t batch = dst->ne[2];
    float gh[3 * kRecurrenceMaxHidden];
    float state[kRecurrenceMaxGroups * kRecurrenceMaxHidden];
    for (std::int64_t n = 0; n < batch; ++n) {
        const auto* h0 = reinterpret_cast<const float*>(static_cast<const char*>(initial->data) + n * initial->nb[1]);
        // The steps work on a copy, which leaves the initial state tensor unchanged for other
        // nodes that read it, such as the second direction in dpgrnn.
        std::copy(h0, h0 + width, state);
        for (std::int64_t s = 0; s < length; ++s) {
            // In reverse, step 0 of a sequence of 33 handles position 32. Reading and writing both
            // use t, so the output stays in position order.
            const std::int64_t t = reverse ? length - 1 - s : s;
            // h moves along the joint state as the groups are processed: the first group owns [0,
            // H1), the second [H1, H1 + H2).
            float* h = state;
            for (int g = 0; g < groups; ++g) {
                const ggml_tensor* projected = dst->src[1 + 3 * g];
                const ggml_tensor* weight = dst->src[2 + 3 * g];
                const auto* gi = reinterpret_cast<const float*>(static_cast<const char*>(projected->data) +
                                                                t * projected->nb[1] + n * projected->nb[2]);
                gru_group_step(gi, h, weight->ne[0], weight, static_cast<const float*>(dst->src[3 + 3 * g]->data), gh);
                h += weight->ne[0];
            }
            auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + n * dst->nb[2]);
            // The output at t is the entire state after that step. For a sequence of length 1 the
            // node's output is therefore also the next state, which gru_step and dpgrnn use as a
            // cache.
            std::copy(state, state + width, out);
        }
    }
}

// A convolution's bias, folded batch norm and optionally PReLU as one CPU node over x
// [1, C, T, F], the convolution's output without its bias. Each value is rounded as the unfused
// chain rounds it: t = x + cb, y = t * s + b, then r = max(y, 0) and r + a * (y - r). Sources:
// x, scale [C], bias [C], the convolution's bias [C] and, for PReLU, the slope [1].
void channel_affine(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    const auto* scale = static_cast<const float*>(dst->src[1]->data);
    const auto* bias = static_cast<const float*>(dst->src[2]->data);
    const auto* conv_bias = static_cast<const float*>(dst->src[3]->data);
    const bool prelu = dst->src[4] != nullptr;
    const float slope = prelu ? *static_cast<const float*>(dst->src[4]->data) : 0.0f;
    // One channel is T * F consecutive floats, so x and the result must be contiguous. The loops
    // do not walk the batch extent, which has to be 1.
    const std::int64_t plane = x->ne[0] * x->ne[1];
    const std::int64_t channels = x->ne[2];
    // Rounding up covers all channels: 16 channels on 3 threads give shares of 6, that is 0 to 6,
    // 6 to 12 and 12 to 16. With more threads than channels, the surplus ones get an empty range
    // from the clamps.
    const std::int64_t per_share = (channels + nth - 1) / nth;
    const std::int64_t c0 = std::min(per_share * ith, channels);
    const std::int64_t c1 = std::min(c0 + per_share, channels);
    for (std::int64_t c = c0; c < c1; ++c) {
        const float* in = static_cast<const float*>(x->data) + c * plane;
        float* out = static_cast<float*>(dst->data) + c * plane;
        for (std::int64_t i = 0; i < plane; ++i) {
            // Merging the two biases into one constant per channel would save an addition but
            // round differently from the chain of graph nodes.
            const float biased = in[i] + conv_bias[c];
            const float product = biased * scale[c];
            const float y = product + bias[c];
            if (prelu) {
                const float r = y > 0.0f ? y : 0.0f;
                // For a positive y the difference is 0 and y passes through; y = -2 with a slope
                // of 0.25 gives r = 0 and a leak of -0.5.
                const float leak = slope * (y - r);
                out[i] = r + leak;
            } else {
                out[i] = y;
            }
        }
    }
}

// The custom nodes read tensor data as plain consecutive floats, so any other type or layout has
// to take the path through ordinary graph nodes.
bool dense_f32(const TensorValue& v) {
    return v.tensor != nullptr && v.tensor->type == GGML_TYPE_F32 && ggml_is_contiguous(v.tensor);
}

// A false result is not an error: the callers then unroll the recurrence into graph nodes. Custom
// nodes are host callbacks, hence the restriction to the CPU back end.
bool recurrence_fits(ModuleBuildContext& ctx, std::initializer_list<const GruWeights*> grus) {
    if (ctx.backend_type != core::BackendType::cpu) return false;
    for (const GruWeights* w : grus) {
        if (!w->hh.has_bias || !dense_f32(w->hh.weight) || !dense_f32(w->hh.bias) ||
            w->hidden_size > kRecurrenceMaxHidden)
            return false;
    }
    return true;
}

// The recurrence node over projections computed in the graph; see gru_recurrence.
TensorValue recurrence(ModuleBuildContext& ctx, const TensorValue& initial_state,
                       std::initializer_list<std::pair<TensorValue, const GruWeights*>> groups, std::int64_t batch,
                       std::int64_t length, bool reverse) {
    std::vector<ggml_tensor*> args{dense(ctx, initial_state).tensor};
    std::int64_t width = 0;
    for (const auto& [projected, w] : groups) {
        args.push_back(dense(ctx, projected).tensor);
        // Weights and bias go in without dense() because recurrence_fits has already required
        // contiguous F32 data; call that check before this function. The push order fixes the
        // source indices that gru_recurrence reads.
        args.push_back(w->hh.weight.tensor);
        args.push_back(w->hh.bias.tensor);
        width += w->hidden_size;
    }
    const GruRecurrence& op = reverse ? kReverseRecurrence : kForwardRecurrence;
    // The extents are innermost first, so [batch, length, width] is given as width, length, batch.
    // The node asks for a single task, and its settings are only read, so the const_cast leads to
    // no write.
    ggml_tensor* out = ggml_custom_4d(ctx.ggml, GGML_TYPE_F32, width, length, batch, 1, args.data(),
                                      static_cast<int>(args.size()), gru_recurrence, 1,
                                      const_cast<GruRecurrence*>(&op));
    return core::wrap_tensor(out, TensorShape::from_dims({batch, length, width}), GGML_TYPE_F32);
}

}  // namespace

// Each channel becomes three: channel 3c + k of the result is channel c shifted by k - 1 bins,
// with zeros past the edges. Channel 5 = 3 * 1 + 2, for example, holds channel 1's value from bin
// f + 1 at bin f. T must be 1.
TensorValue sfe_freq(ModuleBuildContext& ctx, const TensorValue& x) {
    const std::int64_t channels = x.shape.at(1);
    const std::int64_t bins = x.shape.at(3);
    // An unfold along frequency (kernel 3, padding 1) lists each bin's windows channel-major as
    // 3c + k; im2col reads only the kernel's extents, never its values.
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx.ggml, GGML_TYPE_F32, 3, 1, channels, 1);
    ggml_tensor* windows =
        ggml_im2col(ctx.ggml, kernel, dense(ctx, x).tensor, 1, 1, 1, 0, 1, 1, true, GGML_TYPE_F32);  // [3C, F]
    // im2col puts the 3C window values of a bin side by side; the transpose makes each of them a
    // row over frequency. ggml_transpose only changes strides, so ggml_cont has to write the data
    // out before the next reshape.
    ggml_tensor* triples = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, ggml_reshape_2d(ctx.ggml, windows,
                                                                                         3 * channels, bins)));
    return core::wrap_tensor(ggml_reshape_4d(ctx.ggml, triples, bins, 1, 3 * channels, 1),
                             TensorShape::from_dims({1, 3 * channels, 1, bins}), GGML_TYPE_F32);
}

// Chooses between an ordinary convolution, a depthwise one and, for other group counts, one
// convolution per group whose outputs are joined along the channels.
TensorValue conv2d_grouped(ModuleBuildContext& ctx, const TensorValue& x, const Conv2dLayer& layer) {
    if (layer.groups == 1) {
        return modules::Conv2dModule(conv_config(layer, layer.in_channels, layer.out_channels))
            .build(ctx, x, layer.weights);
    }
    if (layer.groups == layer.in_channels && layer.groups == layer.out_channels) {
        modules::DepthwiseConv2dConfig config;
        config.channels = layer.in_channels;
        copy_geometry(layer, config);
        return modules::DepthwiseConv2dModule(config).build(ctx, x, layer.weights);
    }
    // The test for fewer than one group stands first so that the remainders, and the divisions
    // below, never see a zero divisor.
    if (layer.groups < 1 || layer.in_channels % layer.groups != 0 || layer.out_channels % layer.groups != 0) {
        throw std::runtime_error("GTCRN grouped conv shape mismatch");
    }
    const std::int64_t in_per_group = layer.in_channels / layer.groups;
    const std::int64_t out_per_group = layer.out_channels / layer.groups;
    const modules::Conv2dModule conv(conv_config(layer, in_per_group, out_per_group));
    TensorValue result;
    for (std::int64_t g = 0; g < layer.groups; ++g) {
        modules::Conv2dWeights weights;
        // The weight's axis 0 is the output channel, so a group takes a run of it. With 2 groups
        // and 16 channels in and out, group 1 uses filters 8 to 15 on input channels 8 to 15.
        weights.weight = dense(ctx, slice(ctx, layer.weights.weight, 0, g * out_per_group, out_per_group));
        if (layer.weights.bias) {
            weights.bias = dense(ctx, slice(ctx, *layer.weights.bias, 0, g * out_per_group, out_per_group));
        }
        const TensorValue part = conv.build(ctx, slice(ctx, x, kChannelAxis, g * in_per_group, in_per_group), weights);
        // Parts are appended in group order, which puts output i of group g at channel g *
        // out_per_group + i.
        result = g == 0 ? part : concat(ctx, result, part, kChannelAxis);
    }
    return result;
}

// Frequency is ggml's innermost dimension, so the first pair of pad counts applies to it. The new
// bins are zero.
TensorValue pad_freq(ModuleBuildContext& ctx, const TensorValue& x, std::int64_t left, std::int64_t right) {
    ggml_tensor* padded = ggml_pad_ext(ctx.ggml, dense(ctx, x).tensor, static_cast<int>(left),
                                       static_cast<int>(right), 0, 0, 0, 0, 0, 0);
    TensorShape shape = x.shape;
    shape.dims[3] += left + right;
    return core::wrap_tensor(padded, shape, GGML_TYPE_F32);
}

namespace {

// The transposed convolution's input (zero-stuffed and padded) and its ordinary-convolution layer.
std::pair<TensorValue, Conv2dLayer> freq_stride2_operands(ModuleBuildContext& ctx, const TensorValue& x,
                                                          const Conv2dLayer& layer) {
    // Nothing here flips the kernel or exchanges its channel axes: the weights must already be in
    // the order of an ordinary convolution.
    Conv2dLayer unit = layer;
    // Zero stuffing has already doubled the bins, so the convolution itself moves by one bin and
    // takes its padding from pad_freq.
    unit.stride_w = 1;
    unit.pad_w = 0;
    // The last stuffed zero already follows the last real bin, so 2 on the left and 1 on the right
    // leave two zeros beyond either end. With a kernel 5 bins wide, 17 bins become 34, then 37
    // after padding, and 33 after the convolution.
    return {pad_freq(ctx, zero_stuff(ctx, x), 2, 1), unit};
}

}  // namespace

TensorValue conv_transpose2d_freq_stride2(ModuleBuildContext& ctx, const TensorValue& x, const Conv2dLayer& layer) {
    const auto [padded, unit] = freq_stride2_operands(ctx, x, layer);
    return conv2d_grouped(ctx, padded, unit);
}

TensorValue conv_transpose2d_freq_stride2_norm_act(ModuleBuildContext& ctx, const TensorValue& x,
                                                   const Conv2dLayer& layer, const FoldedBatchNorm& bn,
                                                   const TensorValue* slope) {
    // The bias stays in the layer, so conv_norm_act can still fold it into its combined node. A
    // null slope leaves the activation out.
    const auto [padded, unit] = freq_stride2_operands(ctx, x, layer);
    return conv_norm_act(ctx, padded, unit, bn, slope);
}

// Computes r + a * (x - r) with r = max(x, 0), the order of operations that channel_affine repeats
// for the combined node.
TensorValue prelu(ModuleBuildContext& ctx, const TensorValue& x, const TensorValue& slope) {
    const TensorValue r = modules::ReluModule{}.build(ctx, dense(ctx, x));
    // One slope serves all channels; a tensor with more than one value would fail ggml's element
    // count check here.
    ggml_tensor* a = ggml_reshape_4d(ctx.ggml, dense(ctx, slope).tensor, 1, 1, 1, 1);
    return add(ctx, r, mul_broadcast(ctx, sub(ctx, x, r), a));
}

TensorValue folded_batch_norm(ModuleBuildContext& ctx, const TensorValue& x, const FoldedBatchNorm& bn) {
    // A wrong channel count becomes an exception here, whereas a failed shape assertion inside
    // ggml would abort the process.
    if (x.shape.rank != 4 || x.shape.at(1) != bn.channels) {
        throw std::runtime_error("BatchNorm2dEval input channel count mismatch");
    }
    const TensorValue scaled = mul_broadcast(ctx, x, per_channel(ctx, bn.weights.scale, bn.channels));
    return add_broadcast(ctx, scaled, per_channel(ctx, bn.weights.bias, bn.channels));
}

TensorValue conv_norm_act(ModuleBuildContext& ctx, const TensorValue& input, const Conv2dLayer& layer,
                          const FoldedBatchNorm& bn, const TensorValue* slope) {
    // The combined node reads the convolution bias unconditionally, so a layer without one takes
    // the separate path. So does a scale, bias or slope that is not contiguous F32, and any back
    // end other than the CPU.
    const bool fused = ctx.backend_type == core::BackendType::cpu && layer.weights.bias &&
                       dense_f32(*layer.weights.bias) && dense_f32(bn.weights.scale) && dense_f32(bn.weights.bias) &&
                       (slope == nullptr || dense_f32(*slope)) && bn.channels == layer.out_channels;
    if (!fused) {
        const TensorValue y = folded_batch_norm(ctx, conv2d_grouped(ctx, input, layer), bn);
        return slope != nullptr ? prelu(ctx, y, *slope) : y;
    }
    // channel_affine adds the bias itself; leaving it in the convolution would count it twice.
    Conv2dLayer unbiased = layer;
    unbiased.weights.bias.reset();
    const TensorValue y = dense(ctx, conv2d_grouped(ctx, input, unbiased));
    if (y.shape.rank != 4 || y.shape.at(1) != bn.channels) {
        throw std::runtime_error("BatchNorm2dEval input channel count mismatch");
    }
    // Without a slope only four sources are handed over, source 4 of the node stays null, and
    // channel_affine takes that as no PReLU.
    ggml_tensor* args[5] = {y.tensor, bn.weights.scale.tensor, bn.weights.bias.tensor, layer.weights.bias->tensor,
                            slope != nullptr ? slope->tensor : nullptr};
    // Channels are independent of each other, so the node accepts as many tasks as there are
    // threads and splits the channels among them.
    ggml_tensor* out = ggml_custom_4d(ctx.ggml, GGML_TYPE_F32, y.tensor->ne[0], y.tensor->ne[1], y.tensor->ne[2],
                                      y.tensor->ne[3], args, slope != nullptr ? 5 : 4, channel_affine,
                                      GGML_N_TASKS_MAX, nullptr);
    return core::wrap_tensor(out, y.shape, GGML_TYPE_F32);
}

TensorValue conv_block(ModuleBuildContext& ctx, const TensorValue& x, const ConvBlockWeights& w) {
    // The last block ends in tanh, which bounds its output to between -1 and 1, and does not use
    // the PReLU slope.
    if (w.is_last) return modules::TanhModule{}.build(ctx, dense(ctx, conv_norm_act(ctx, x, w.conv, w.bn, nullptr)));
    return conv_norm_act(ctx, x, w.conv, w.bn, &w.act);
}

// Only the first half of the channels is transformed; the second half passes through unchanged
// until the shuffle at the end. Time enters in two ways: conv_cache holds earlier inputs of the
// depth convolution, and tra_cache the state of the attention GRU.
GTBlockResult gt_block(ModuleBuildContext& ctx, const TensorValue& x, const TensorValue& conv_cache,
                       const TensorValue& tra_cache, const TensorValue& ones, const GTConvBlockWeights& w,
                       bool transposed) {
    const std::int64_t half = x.shape.at(1) / 2;
    const std::int64_t bins = x.shape.at(3);
    const std::int64_t steps = conv_cache.shape.at(2);
    const TensorValue x1 = slice(ctx, x, kChannelAxis, 0, half);
    const TensorValue x2 = slice(ctx, x, kChannelAxis, half, half);

    TensorValue h = sfe_freq(ctx, x1);
    h = conv_norm_act(ctx, h, w.point_conv1, w.point_bn1, &w.point_act);

    // The cached steps go in front of the new one, giving steps + 1 time steps, so the depth
    // convolution looks back and never needs a future step.
    const TensorValue hc = concat(ctx, conv_cache, h, kTimeAxis);
    GTBlockResult result;
    // The next cache is the last `steps` time steps of what enters the depth conv: a copy out of
    // hc rather than a second concat.
    result.conv_cache = steps == 1 ? h : dense(ctx, slice(ctx, hc, kTimeAxis, 1, steps));
    if (transposed) {
        Conv2dLayer unpadded = w.depth_conv;
        // pad_freq supplies the bins on both sides, so the layer's own padding has to go or the
        // edges would be padded twice.
        unpadded.pad_w = 0;
        h = conv_norm_act(ctx, pad_freq(ctx, hc, 1, 1), unpadded, w.depth_bn, &w.depth_act);
    } else {
        h = conv_norm_act(ctx, hc, w.depth_conv, w.depth_bn, &w.depth_act);
    }
    h = conv_norm_act(ctx, h, w.point_conv2, w.point_bn2, nullptr);

    // Temporal recurrent attention: a per-channel gain from the energy's history.
    const std::int64_t channels = h.shape.at(1);
    // The mean square over frequency leaves one value per channel, whatever the number of bins.
    const TensorValue energy = mean_over(ctx, mul(ctx, h, h), kFreqAxis);
    const TensorValue e = reshape(ctx, swap_axes(ctx, energy, 1, 2), {1, channels});
    // The GRU's new state is both the cache for the next call and the input of the gain, so the
    // gain already reflects the current step.
    result.tra_cache = gru_step(ctx, e, tra_cache, ones, w.att_gru);
    const TensorValue gain = modules::SigmoidModule{}.build(ctx, linear(ctx, result.tra_cache, w.att_fc));
    // The sigmoid keeps each gain between 0 and 1: the attention can attenuate a channel but not
    // amplify it.
    h = mul_broadcast(ctx, h, per_channel(ctx, gain, channels));

    // Channel shuffle: h's channel i, then x2's channel i.
    const TensorValue pairs = concat(ctx, h, x2, kTimeAxis);
    // Joined along time, the pair is [1, C, 2, F]; reading it as 2C channels interleaves the
    // halves: h0, x2's 0, h1, x2's 1 and so on. The first half of the output thus holds channels
    // from both, which plain concatenation would not give.
    result.output = reshape(ctx, pairs, {1, 2 * channels, 1, bins});
    return result;
}

// Two recurrent passes with a residual around each: first across the bins of the current step in
// both directions, then forward in time for each bin. Only the second pass carries state between
// calls.
DPGRNNResult dpgrnn(ModuleBuildContext& ctx, const TensorValue& x, const TensorValue& inter_cache,
                    const TensorValue& zeros, const TensorValue& intra_ones, const TensorValue& inter_ones,
                    const DPGRNNWeights& w) {
    const std::int64_t hidden = x.shape.at(1);
    const std::int64_t width = x.shape.at(3);
    const TensorValue X = swap_axes(ctx, swap_axes(ctx, x, 1, 2), 2, 3);  // [1, 1, 33, 16]
    // For the first pass the bins are the sequence: batch 1, length F, with the channels as
    // features.
    const TensorValue q = reshape(ctx, X, {1, width, hidden});

    // Both directions start from zeros at each call, so this pass depends on the current step
    // alone.
    const TensorValue forward = grouped_gru_sequence(ctx, q, zeros, intra_ones, w.intra_rnn, false);
    const TensorValue backward = grouped_gru_sequence(ctx, q, zeros, intra_ones, w.intra_rnn_reverse, true);
    // Each direction's output holds the two groups side by side, and halving it assumes that they
    // are equally wide: 8 values split into 4 and 4.
    const std::int64_t quarter = forward.shape.at(2) / 2;
    // The slices are ordered forward 1, backward 1, forward 2, backward 2, as two bidirectional
    // GRUs would put them out. intra_fc depends on this order, so joining the two directions whole
    // would mix up its inputs.
    TensorValue intra = slice(ctx, forward, 2, 0, quarter);
    intra = concat(ctx, intra, slice(ctx, backward, 2, 0, quarter), 2);
    intra = concat(ctx, intra, slice(ctx, forward, 2, quarter, quarter), 2);
    intra = concat(ctx, intra, slice(ctx, backward, 2, quarter, quarter), 2);
    intra = reshape(ctx, linear(ctx, intra, w.intra_fc), {1, 1, width, hidden});
    const TensorValue a = add(ctx, X, layer_norm_width_hidden(ctx, intra, w.intra_ln));

    // Now the bins are the batch and time is a sequence of length 1, so each bin has its own state
    // but all share the same weights.
    const TensorValue u = reshape(ctx, swap_axes(ctx, a, 1, 2), {width, 1, hidden});
    const TensorValue v = grouped_gru_sequence(ctx, u, inter_cache, inter_ones, w.inter_rnn, false);
    DPGRNNResult result;
    // With one time step the output equals the final state, so it is stored as the cache; this
    // requires the two groups together to be as wide as the channel count.
    result.inter_cache = reshape(ctx, v, {width, hidden});

    TensorValue inter = reshape(ctx, linear(ctx, v, w.inter_fc), {1, width, 1, hidden});
    inter = swap_axes(ctx, inter, 1, 2);
    const TensorValue b = add(ctx, a, layer_norm_width_hidden(ctx, inter, w.inter_ln));
    // The two swaps from the start are undone in the opposite order, giving [1, C, 1, F] again.
    result.output = swap_axes(ctx, swap_axes(ctx, b, 2, 3), 1, 2);
    return result;
}

TensorValue grouped_gru_sequence(ModuleBuildContext& ctx, const TensorValue& x, const TensorValue& initial_state,
                                 const TensorValue& ones, const GroupedGruWeights& w, bool reverse) {
    const std::int64_t batch = x.shape.at(0);
    const std::int64_t length = x.shape.at(1);
    // The features are split between two independent GRUs: the first in1 go to rnn1 and the next
    // in2 to rnn2. States and outputs are joined in the same order.
    const std::int64_t in1 = w.rnn1.input_size;
    const std::int64_t in2 = w.rnn2.input_size;
    const std::int64_t h1 = w.rnn1.hidden_size;
    const std::int64_t h2 = w.rnn2.hidden_size;
    // The input projections do not depend on the state: one product per GRU for the whole
    // sequence instead of one per step.
    const TensorValue projected1 = linear(ctx, slice(ctx, x, 2, 0, in1), w.rnn1.ih);
    const TensorValue projected2 = linear(ctx, slice(ctx, x, 2, in1, in2), w.rnn2.ih);
    // Both GRUs have to qualify, since they run inside one node; if either does not, both are
    // unrolled.
    if (recurrence_fits(ctx, {&w.rnn1, &w.rnn2})) {
        return recurrence(ctx, initial_state, {{projected1, &w.rnn1}, {projected2, &w.rnn2}}, batch, length, reverse);
    }
    const auto at_step = [&](const TensorValue& projected, std::int64_t t) {
        return reshape(ctx, slice(ctx, projected, 1, t, 1), {batch, projected.shape.at(2)});
    };
    TensorValue state = initial_state;
    std::vector<TensorValue> outputs(static_cast<std::size_t>(length));
    for (std::int64_t s = 0; s < length; ++s) {
        const std::int64_t t = reverse ? length - 1 - s : s;
        // Both steps read the old state; it is replaced only after the second one. The ones are
        // cut to each GRU's width, from offset 0 in both cases because their values do not differ.
        const TensorValue s1 = gru_step_projected(ctx, at_step(projected1, t), slice(ctx, state, 1, 0, h1),
                                                  slice(ctx, ones, 1, 0, h1), w.rnn1);
        const TensorValue s2 = gru_step_projected(ctx, at_step(projected2, t), slice(ctx, state, 1, h1, h2),
                                                  slice(ctx, ones, 1, 0, h2), w.rnn2);
        state = concat(ctx, s1, s2, 1);
        // Storing by t and not by s keeps position order when running in reverse, so forward and
        // backward outputs line up. The sequence needs at least one step, since the join below
        // starts from outputs[0].
        outputs[static_cast<std::size_t>(t)] = reshape(ctx, state, {batch, 1, h1 + h2});
    }
    TensorValue sequence = outputs[0];
    for (std::size_t t = 1; t < outputs.size(); ++t) sequence = concat(ctx, sequence, outputs[t], 1);
    return sequence;
}

TensorValue gru_step(ModuleBuildContext& ctx, const TensorValue& x, const TensorValue& state, const TensorValue& ones,
                     const GruWeights& w) {
    const TensorValue projected = linear(ctx, x, w.ih);
    // A single step runs as a sequence of length 1 with one group. The ones tensor is used only by
    // the graph form below.
    if (recurrence_fits(ctx, {&w})) {
        const std::int64_t batch = x.shape.at(0);
        return reshape(ctx, recurrence(ctx, state, {{reshape(ctx, projected, {batch, 1, 3 * w.hidden_size}), &w}},
                                       batch, 1, false),
                       {batch, w.hidden_size});
    }
    return gru_step_projected(ctx, projected, state, ones, w);
}

// Normalises over the last two axes together, with one mean and one deviation for the whole plane,
// and then applies a separate weight and bias to each position.
TensorValue layer_norm_width_hidden(ModuleBuildContext& ctx, const TensorValue& x, const modules::NormWeights& w) {
    if (!w.has_weight || !w.has_bias) throw std::runtime_error("GTCRN layer norm requires weight and bias");
    // The statistics stay one value each and broadcast; the affine parameters already have x's
    // last two extents.
    const auto mean_all = [&](const TensorValue& v) { return dense(ctx, mean_over(ctx, mean_over(ctx, v, 3), 2)); };
    const TensorValue centre = mean_all(x);
    // ggml_sub is called directly because the mean is a single value, and sub() insists on equal
    // shapes.
    const TensorValue d = core::wrap_tensor(ggml_sub(ctx.ggml, dense(ctx, x).tensor, centre.tensor), x.shape,
                                            GGML_TYPE_F32);
    const TensorValue variance = mean_all(mul(ctx, d, d));
    // The 1e-8 is added to the variance before the root. A constant input thus has a deviation of
    // 0.0001 instead of 0, and since d is zero there, the result is just the bias.
    const TensorValue deviation = modules::SqrtModule{}.build(
        ctx, core::wrap_tensor(ggml_scale_bias(ctx.ggml, variance.tensor, 1.0f, 1e-8f), variance.shape, GGML_TYPE_F32));
    ggml_tensor* weight = ggml_reshape_4d(ctx.ggml, dense(ctx, w.weight).tensor, x.shape.at(3), x.shape.at(2), 1, 1);
    ggml_tensor* bias = ggml_reshape_4d(ctx.ggml, dense(ctx, w.bias).tensor, x.shape.at(3), x.shape.at(2), 1, 1);
    // Dividing the weight by the deviation first leaves a single product with d.
    ggml_tensor* gain = ggml_div(ctx.ggml, weight, dense(ctx, deviation).tensor);
    return add_broadcast(ctx, mul_broadcast(ctx, d, gain), bias);
}

}  // namespace engine::audio
