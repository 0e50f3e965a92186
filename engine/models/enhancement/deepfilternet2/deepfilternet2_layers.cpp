/*
 * Translates named weights into ggml nodes for the layers of the network: linear, grouped linear,
 * GRU, convolution, transposed convolution and fused normalization. These functions append to the
 * graph in the build context and compute nothing, so shape errors surface while building. Shapes
 * are written outermost axis first, the reverse of ggml's own order, and the small wrappers at the
 * top carry that logical shape along with the node. The larger blocks compose the smaller ones and
 * find their weights by prefix and position index. Views and reshapes assume contiguous memory,
 * which is why inputs pass through a layout step first.
 */
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_layers.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/linear/linear_module.h"

namespace engine::audio {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// Three gates of 256 columns in one row of 768: reset at 0, update at 256, candidate at 512.
constexpr std::int64_t kGruGates = 3 * kDeepFilterNet2GruHidden;

// Attaches a logical shape to a node. The dimensions are the caller's statement and are not
// compared with the tensor here, so they must be the reverse of its ggml sizes.
TensorValue value_of(ggml_tensor* tensor, std::initializer_list<std::int64_t> dims) {
    return TensorValue{tensor, TensorShape::from_dims(dims), GGML_TYPE_F32};
}

// For elementwise results, whose shape is that of their operand.
TensorValue same_shape(ggml_tensor* tensor, const TensorValue& like) {
    return TensorValue{tensor, like.shape, GGML_TYPE_F32};
}

// Permuted views have strides that reshapes and byte-offset views cannot handle; this gives a
// tensor they can address.
TensorValue contiguous(ModuleBuildContext& context, const TensorValue& x) {
    return core::ensure_backend_addressable_layout(context, x);
}

// Joins the parts along one ggml dimension pairwise, so each element is copied about log2(n)
// times rather than n times as with a left-to-right chain.
ggml_tensor* concat_all(ggml_context* g, std::vector<ggml_tensor*> parts, int ggml_dim) {
    // Five parts become three, then two, then one. An odd last part is carried over at the end, so
    // the original order is kept. At least one part is expected.
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> joined;
        joined.reserve((parts.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(g, parts[i], parts[i + 1], ggml_dim));
        if (parts.size() % 2 == 1) joined.push_back(parts.back());
        parts = std::move(joined);
    }
    return parts.front();
}

// Rank and sizes must both match; there is no broadcasting.
bool has_shape(const NamedWeight& weight, std::initializer_list<std::int64_t> dims) {
    return weight.shape == std::vector<std::int64_t>(dims);
}

// The prefix "enc.erb_conv1" with index 2 gives "enc.erb_conv1.2".
std::string indexed(const std::string& prefix, std::int64_t index) { return prefix + "." + std::to_string(index); }

// A [rows, 256] block of consecutive rows of a contiguous [rows_total, width] ggml matrix
// (ne0 = width), starting at column `column` of row `row`.
ggml_tensor* gate_view(ggml_context* g, ggml_tensor* matrix, std::int64_t row, std::int64_t column) {
    // The offset is in bytes. In a 768-wide float matrix a row takes 3072 bytes, so row 2, column
    // 256 starts at 2 · 3072 + 1024 = 7168.
    return ggml_view_2d(g, matrix, kDeepFilterNet2GruHidden, 1, matrix->nb[1],
                        static_cast<std::size_t>(row) * matrix->nb[1] + static_cast<std::size_t>(column) * sizeof(float));
}

}  // namespace

// The reference points into the map and stays valid as long as that entry does.
const NamedWeight& deepfilternet2_weight(const DeepFilterNet2WeightMap& weights, const std::string& name) {
    const auto found = weights.find(name);
    if (found == weights.end()) throw std::runtime_error("DeepFilterNet2 missing weight: " + name);
    return found->second;
}

// The weight is [out, in] and the optional bias [out]. Both are checked against the input's last
// axis and the requested width first, so a mismatch is reported with the layer's label.
TensorValue graph_linear(ModuleBuildContext& context, const TensorValue& x, const NamedWeight& weight,
                         const NamedWeight* bias, std::int64_t out, const std::string& label) {
    const std::int64_t in = x.shape.last_dim();
    if (weight.shape.size() != 2 || weight.shape[0] != out || weight.shape[1] != in) {
        throw std::runtime_error("DeepFilterNet2 graph linear shape mismatch: " + label);
    }
    if (bias != nullptr && (bias->shape.size() != 1 || bias->shape[0] != out)) {
        throw std::runtime_error("DeepFilterNet2 graph linear bias shape mismatch: " + label);
    }
    modules::LinearWeights linear;
    linear.weight = weight.tensor;
    if (bias != nullptr) linear.bias = bias->tensor;
    linear.has_bias = bias != nullptr;
    return modules::LinearModule({in, out, bias != nullptr}).build(context, contiguous(context, x), linear);
}

TensorValue graph_grouped_linear(ModuleBuildContext& context, const TensorValue& x,
                                 const DeepFilterNet2WeightMap& weights, const std::string& name, bool relu) {
    const NamedWeight& weight = deepfilternet2_weight(weights, name);
    const NamedWeight& transposed = deepfilternet2_weight(weights, name + ".__linear");
    if (weight.shape.size() != 3) throw std::runtime_error("DeepFilterNet2 graph grouped linear weight rank mismatch: " + name);
    const std::int64_t groups = weight.shape[0];
    const std::int64_t in = weight.shape[1];
    const std::int64_t out = weight.shape[2];
    if (x.shape.rank != 3 || x.shape.last_dim() != groups * in || !has_shape(transposed, {groups, out, in})) {
        throw std::runtime_error("DeepFilterNet2 graph grouped linear input shape mismatch: " + name);
    }
    // Every group's product at once: the companion [G, O, I] is a batch of G matrices, and x
    // regrouped as [G, T, I] a batch of G inputs; the result [G, T, O] goes back to [T, G·O].
    ggml_context* g = context.ggml;
    const std::int64_t frames = x.shape.dims[1];
    // In ggml order this is (I, G, T). For G = 8 and I = 64, the 512 values of a frame split into
    // 8 runs of 64.
    ggml_tensor* grouped = ggml_reshape_3d(g, contiguous(context, x).tensor, in, groups, frames);
    // Swapping groups and frames gives (I, T, G), so the group axis lines up with the batch axis
    // of the weight. The copy turns the permuted view into real memory order.
    ggml_tensor* batched = ggml_cont(g, ggml_permute(g, grouped, 0, 2, 1, 3));
    // ggml_mul_mat contracts the first ggml axis of both operands, here I, and pairs the batches
    // by group, giving (O, T, G).
    ggml_tensor* product = ggml_mul_mat(g, transposed.tensor.tensor, batched);
    // Moves the groups back beside their outputs, (O, G, T), so that the reshape joins the groups
    // of one frame instead of mixing frames.
    ggml_tensor* joined = ggml_cont(g, ggml_permute(g, product, 0, 2, 1, 3));
    ggml_tensor* result = ggml_reshape_3d(g, joined, groups * out, frames, 1);
    if (relu) result = ggml_relu(g, result);
    return value_of(result, {1, frames, groups * out});
}

// One logit per frame, mapped to scale · sigmoid + offset. With scale 50 and offset -15 a logit of
// 0 gives 10, and the limits are -15 and 35.
TensorValue graph_linear_sigmoid(ModuleBuildContext& context, const TensorValue& x, const DeepFilterNet2WeightMap& weights,
                                 const std::string& prefix, float scale, float offset) {
    const NamedWeight& weight = deepfilternet2_weight(weights, prefix + ".0.weight");
    const NamedWeight& bias = deepfilternet2_weight(weights, prefix + ".0.bias");
    const TensorValue y = graph_linear(context, x, weight, &bias, 1, prefix);
    ggml_context* g = context.ggml;
    return same_shape(ggml_scale_bias(g, ggml_sigmoid(g, y.tensor), scale, offset), y);
}

// Projects the input through a grouped layer with ReLU, runs the stacked GRU layers over time,
// then optionally adds the projection back and applies a grouped output layer. The recurrence is
// unrolled, so the graph gains a fixed set of nodes per frame and layer, and a built graph fits
// one frame count.
TensorValue graph_squeezed_gru(ModuleBuildContext& context, const TensorValue& x, const DeepFilterNet2WeightMap& weights,
                               const std::string& prefix, std::int64_t layers, bool skip,
                               const std::string& output_layer) {
    ggml_context* g = context.ggml;
    const TensorValue x1 = graph_grouped_linear(context, x, weights, prefix + ".linear_in.0.weight", true);
    const std::int64_t frames = x1.shape.dims[1];
    TensorValue layer_input = x1;
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string suffix = "_l" + std::to_string(l);
        const std::string base = prefix + ".gru";
        const NamedWeight& w_ih = deepfilternet2_weight(weights, base + ".weight_ih" + suffix);
        const NamedWeight& w_hh = deepfilternet2_weight(weights, base + ".weight_hh" + suffix);
        const NamedWeight& b_ih = deepfilternet2_weight(weights, base + ".bias_ih" + suffix);
        const NamedWeight& b_hh = deepfilternet2_weight(weights, base + ".bias_hh" + suffix);
        // The input projection does not depend on the state, so all frames share one product.
        const TensorValue gi = graph_linear(context, layer_input, w_ih, &b_ih, kGruGates, base + suffix + ".ih");
        ggml_tensor* gi_matrix = gi.tensor;
        // The initial state must be zero, but tensors have no memory to fill while building.
        // Scaling the first 256 of the 768 bias values by 0 makes zeros inside the graph without
        // another input to upload.
        ggml_tensor* zero_source = ggml_view_2d(g, b_ih.tensor.tensor, kDeepFilterNet2GruHidden, 1,
                                                kDeepFilterNet2GruHidden * sizeof(float), 0);
        TensorValue h = value_of(ggml_scale(g, zero_source, 0.0f), {1, kDeepFilterNet2GruHidden});
        std::vector<ggml_tensor*> states;
        states.reserve(static_cast<std::size_t>(frames));
        // Frames are chained in order, since a step needs the state of the one before it.
        for (std::int64_t t = 0; t < frames; ++t) {
            const TensorValue gh = graph_linear(context, h, w_hh, &b_hh, kGruGates, base + suffix + ".hh");
            // The reset gate sums column block 0 of this frame's input projection and of the state
            // projection.
            ggml_tensor* r = ggml_sigmoid(g, ggml_add(g, gate_view(g, gi_matrix, t, 0), gate_view(g, gh.tensor, 0, 0)));
            ggml_tensor* z = ggml_sigmoid(g, ggml_add(g, gate_view(g, gi_matrix, t, 256), gate_view(g, gh.tensor, 0, 256)));
            // The reset gate scales the recurrent term after its matrix product and bias, not the
            // state before it. Weights trained for this form give different results if the two are
            // swapped.
            ggml_tensor* n = ggml_tanh(
                g, ggml_add(g, gate_view(g, gi_matrix, t, 512), ggml_mul(g, r, gate_view(g, gh.tensor, 0, 512))));
            // Computes 1 - z as z · (-1) + 1.
            ggml_tensor* keep = ggml_scale_bias(g, z, -1.0f, 1.0f);
            // A large update gate keeps the old state: z = 0.75, n = 1 and h = 0.2 give 0.25 · 1 +
            // 0.75 · 0.2 = 0.4.
            h = value_of(ggml_add(g, ggml_mul(g, keep, n), ggml_mul(g, z, h.tensor)), {1, kDeepFilterNet2GruHidden});
            states.push_back(h.tensor);
        }
        // Stacks the states along the time axis in frame order. The sequence becomes the input of
        // the next layer, whose input weight must therefore be [768, 256].
        ggml_tensor* sequence = ggml_reshape_3d(g, concat_all(g, std::move(states), 1), kDeepFilterNet2GruHidden, frames, 1);
        layer_input = value_of(sequence, {1, frames, kDeepFilterNet2GruHidden});
    }
    TensorValue result = layer_input;
    // The residual is the projected input x1, not x, whose width can differ from the 256 hidden
    // units.
    if (skip) result = same_shape(ggml_add(g, result.tensor, x1.tensor), result);
    if (!output_layer.empty()) result = graph_grouped_linear(context, result, weights, output_layer, true);
    return result;
}

// Convolves [1, C, T, F] with a weight of [out, C / groups, kernel_t, kernel_f]. Stride and
// padding apply to frequency alone; time is neither strided nor padded, so T shrinks by kernel_t -
// 1 unless the caller has padded it.
TensorValue graph_conv2d_direct(ModuleBuildContext& context, const TensorValue& x, const NamedWeight& weight,
                                std::int64_t stride, std::int64_t padding, std::int64_t groups, const std::string& label) {
    if (weight.shape.size() != 4) throw std::runtime_error("DeepFilterNet2 graph conv weight rank mismatch: " + label);
    const std::int64_t channels = x.shape.dims[1];
    const std::int64_t out = weight.shape[0];
    const std::int64_t group_in = weight.shape[1];
    const std::int64_t kernel_t = weight.shape[2];
    const std::int64_t kernel_f = weight.shape[3];
    // Testing groups first also keeps the remainder at the end from dividing by zero.
    if (groups < 1 || x.shape.rank != 4 || channels != groups * group_in || out % groups != 0) {
        throw std::runtime_error("DeepFilterNet2 graph conv group shape mismatch: " + label);
    }
    const std::int64_t frames = x.shape.dims[2];
    const std::int64_t bins = x.shape.dims[3];
    // The division rounds down: 32 bins with kernel 3, padding 1 and stride 2 give 31 / 2 + 1 =
    // 16.
    const std::int64_t out_bins = (bins + 2 * padding - kernel_f) / stride + 1;
    const std::int64_t out_frames = frames + 1 - kernel_t;
    if (out_bins < 1 || out_frames < 1) throw std::runtime_error("DeepFilterNet2 graph conv group shape mismatch: " + label);
    ggml_context* g = context.ggml;
    const TensorValue input = contiguous(context, x);
    const std::int64_t group_out = out / groups;
    // Describes the convolution of a single group, which for groups == 1 is the whole layer. Time
    // stride and time padding are left at the config's defaults.
    modules::Conv2dConfig config;
    config.in_channels = group_in;
    config.out_channels = group_out;
    config.kernel_h = kernel_t;
    config.kernel_w = kernel_f;
    config.stride_w = static_cast<std::int32_t>(stride);
    config.padding_w = static_cast<std::int32_t>(padding);
    if (groups == 1) return modules::Conv2dModule(config).build(context, input, {weight.tensor, std::nullopt});
    if (group_in == 1 && group_out == 1) {
        // Depthwise: one convolution per channel is exactly ggml's depthwise kernel.
        ggml_tensor* y = ggml_conv_2d_dw_direct(g, weight.tensor.tensor, input.tensor, static_cast<int>(stride), 1,
                                                static_cast<int>(padding), 0, 1, 1);
        return value_of(y, {1, out, out_frames, out_bins});
    }
    const modules::Conv2dModule module(config);
    // The general case runs one convolution per group and joins the results. Going from 64 to 10
    // channels in two groups, each takes 32 input channels and yields 5.
    std::vector<ggml_tensor*> parts;
    parts.reserve(static_cast<std::size_t>(groups));
    ggml_tensor* w = weight.tensor.tensor;
    for (std::int64_t j = 0; j < groups; ++j) {
        // nb[2] is the byte size of one channel plane, so group 1 of that example starts 32 planes
        // in. The view shares the input's memory, hence the contiguous copy above.
        ggml_tensor* xs = ggml_view_4d(g, input.tensor, bins, frames, group_in, 1, input.tensor->nb[1],
                                       input.tensor->nb[2], input.tensor->nb[3],
                                       static_cast<std::size_t>(j * group_in) * input.tensor->nb[2]);
        // Output channels are the outermost weight axis, so the filters of a group are adjacent
        // along nb[3].
        ggml_tensor* ws = ggml_view_4d(g, w, kernel_f, kernel_t, group_in, group_out, w->nb[1], w->nb[2], w->nb[3],
                                       static_cast<std::size_t>(j * group_out) * w->nb[3]);
        const TensorValue part = module.build(context, value_of(xs, {1, group_in, frames, bins}),
                                              {value_of(ws, {group_out, group_in, kernel_t, kernel_f}), std::nullopt});
        parts.push_back(contiguous(context, part).tensor);
    }
    // ggml dimension 2 is the channel axis; joining in group order keeps the output channels in
    // the order of the weight.
    return value_of(concat_all(g, std::move(parts), 2), {1, out, out_frames, out_bins});
}

// The normalization is already folded into one factor and one offset per channel, y = x · scale +
// bias, so no statistics are computed at run time.
TensorValue graph_batch_norm_act(ModuleBuildContext& context, const TensorValue& x, const NamedWeight& scale,
                                 const NamedWeight& bias, bool relu, bool sigmoid, const std::string& label) {
    // An input that is not of rank 4 gets -1, which no weight size equals, so the loop below
    // rejects it.
    const std::int64_t channels = x.shape.rank == 4 ? x.shape.dims[1] : -1;
    for (const NamedWeight* part : {&scale, &bias}) {
        if (part->shape.size() != 1 || part->shape[0] != channels) {
            throw std::runtime_error("DeepFilterNet2 graph batch norm fused shape mismatch: " + label);
        }
    }
    ggml_context* g = context.ggml;
    // Shaped (1, 1, C, 1), the factors broadcast over bins and frames while staying tied to their
    // channel.
    ggml_tensor* s = ggml_reshape_4d(g, scale.tensor.tensor, 1, 1, channels, 1);
    ggml_tensor* b = ggml_reshape_4d(g, bias.tensor.tensor, 1, 1, channels, 1);
    ggml_tensor* y = ggml_add(g, ggml_mul(g, contiguous(context, x).tensor, s), b);
    if (relu) y = ggml_relu(g, y);
    if (sigmoid) y = ggml_sigmoid(g, y);
    return same_shape(y, x);
}

// Pads time, convolves, mixes channels if the convolution was grouped, then normalizes and
// activates. Weight positions count the steps present, with time padding taking position 0.
// "enc.erb_conv0" (1 to 64 channels, 3 frames) has its convolution at 1 and norm at 2;
// "enc.erb_conv1" (64 to 64, 1 frame) has convolution 0, pointwise 1 and norm 2.
TensorValue graph_conv2d_norm_act(ModuleBuildContext& context, const TensorValue& x, const DeepFilterNet2WeightMap& weights,
                                  const std::string& prefix, std::int64_t out_channels, std::int64_t kernel_t,
                                  std::int64_t kernel_f, std::int64_t stride_f, bool sigmoid) {
    const std::int64_t channels = x.shape.dims[1];
    // The group count is the largest that divides both channel counts: 64 to 64 is depthwise, 2 to
    // 64 uses two groups, 1 to 64 is an ordinary convolution.
    const std::int64_t groups = std::gcd(channels, out_channels);
    // A grouped convolution leaves its groups unmixed, so a pointwise one follows. A 1 × 1 kernel
    // skips that step even when grouped.
    const bool separable = groups > 1 && std::max(kernel_t, kernel_f) > 1;
    TensorValue input = x;
    std::int64_t index = 0;
    if (kernel_t > 1) {
        // Zeros go before the first frame and none after the last, so an output frame depends on
        // itself and earlier frames, and the frame count is kept. With a 3-frame kernel, frame 0
        // sees two zero frames.
        ggml_tensor* padded = ggml_pad_ext(context.ggml, contiguous(context, x).tensor, 0, 0,
                                           static_cast<int>(kernel_t - 1), 0, 0, 0, 0, 0);
        input = value_of(padded, {1, channels, x.shape.dims[2] + kernel_t - 1, x.shape.dims[3]});
        index = 1;
    }
    // Half the kernel, rounded down, keeps the bin count for odd kernels at stride 1: 3 gives
    // padding 1, and 1 gives 0.
    TensorValue y = graph_conv2d_direct(context, input, deepfilternet2_weight(weights, indexed(prefix, index) + ".weight"),
                                        stride_f, kernel_f / 2, groups, indexed(prefix, index));
    if (separable) {
        y = graph_conv2d_direct(context, y, deepfilternet2_weight(weights, indexed(prefix, index + 1) + ".weight"), 1, 0,
                                1, indexed(prefix, index + 1));
    }
    // The norm follows the last convolution, one position later when the pointwise step exists.
    const std::string norm = indexed(prefix, index + 1 + (separable ? 1 : 0));
    const NamedWeight& scale = deepfilternet2_weight(weights, norm + ".__bn_scale");
    const NamedWeight& bias = deepfilternet2_weight(weights, norm + ".__bn_bias");
    // The sigmoid replaces the ReLU, so exactly one of the two is applied.
    return graph_batch_norm_act(context, y, scale, bias, !sigmoid, sigmoid, norm);
}

// Roughly doubles the bins with a per-channel transposed convolution built from shifted products,
// then mixes channels with a 1 × 1 convolution and applies the norm and ReLU. The three steps use
// positions 0, 1 and 2 under the prefix.
TensorValue graph_conv_transpose2d_norm_act(ModuleBuildContext& context, const TensorValue& x,
                                            const DeepFilterNet2WeightMap& weights, const std::string& prefix) {
    const NamedWeight& weight = deepfilternet2_weight(weights, prefix + ".0.weight");
    const std::int64_t channels = x.shape.rank == 4 ? x.shape.dims[1] : -1;
    // The kernel must be [C, 1, 1, K]: one row of K frequency taps per channel and no extent in
    // time.
    if (weight.shape.size() != 4 || weight.shape[0] != channels || weight.shape[1] != 1 || weight.shape[2] != 1) {
        throw std::runtime_error("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + prefix + ".0");
    }
    const std::int64_t taps = weight.shape[3];
    const std::int64_t frames = x.shape.dims[2];
    const std::int64_t bins = x.shape.dims[3];
    // With 3 taps, 8 bins become 3 + 16 - 3 = 16, an exact doubling.
    const std::int64_t out_bins = taps + 2 * bins - 3;
    if (out_bins < 1) throw std::runtime_error("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + prefix + ".0");
    ggml_context* g = context.ggml;
    // Output q sums input j times tap k over 2j + k - 1 = q. Spreading the input to even
    // positions of a zero signal z (z[2j] = x[j]) makes that the correlation
    // y[q] = sum over m of z[q + m + 2 - K] · w[K - 1 - m], with z zero outside [0, 2F).
    ggml_tensor* spread = ggml_pad(g, ggml_reshape_4d(g, contiguous(context, x).tensor, 1, bins, frames, channels), 1, 0, 0, 0);
    // The padding above turned a value into the pair (x, 0). Reading the pairs as one axis
    // interleaves zeros, so [a, b] becomes [a, 0, b, 0].
    ggml_tensor* stuffed = ggml_reshape_3d(g, spread, 2 * bins, frames, channels);
    const std::int64_t lead = taps - 2;  // zeros before z[0] in the padded signal (negative: z is cut)
    // Long enough for a window of out_bins values to start at `taps` successive positions. For 8
    // bins and 3 taps that is 18: one zero, the 16 spread values and one more zero.
    const std::int64_t padded_length = out_bins + taps - 1;
    std::int64_t start = 0;
    if (lead >= 0) {
        stuffed = ggml_pad_ext(g, stuffed, static_cast<int>(lead), static_cast<int>(padded_length - lead - 2 * bins), 0, 0,
                               0, 0, 0, 0);
    } else {
        // With a single tap the lead is -1, so reading starts at z[1] and nothing is padded.
        start = -lead;
    }
    // Tap columns as [C, K] rows, so tap k is a contiguous per-channel vector.
    ggml_tensor* columns = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, weight.tensor.tensor, taps, channels)));
    ggml_tensor* sum = nullptr;
    // Adds one shifted, scaled copy of the signal per tap. For [a, b] and taps w0, w1, w2 the
    // padded signal is [0, a, 0, b, 0, 0], and the result is [a·w1, a·w2 + b·w0, b·w1, b·w2].
    for (std::int64_t m = 0; m < taps; ++m) {
        // Taps run backwards while the window moves forwards, as the correlation form above
        // requires.
        const std::int64_t k = taps - 1 - m;
        ggml_tensor* shifted = ggml_view_3d(g, stuffed, out_bins, frames, channels, stuffed->nb[1], stuffed->nb[2],
                                            static_cast<std::size_t>(start + m) * sizeof(float));
        // Both strides are one float, so moving along the channel axis steps through tap k of
        // successive channels. Sizes of 1 for bins and frames let the product broadcast.
        ggml_tensor* tap = ggml_view_3d(g, columns, 1, 1, channels, sizeof(float), sizeof(float),
                                        static_cast<std::size_t>(k * channels) * sizeof(float));
        ggml_tensor* term = ggml_mul(g, shifted, tap);
        // The first term starts the sum, which avoids a separate zero tensor.
        sum = sum == nullptr ? term : ggml_add(g, sum, term);
    }
    const TensorValue upsampled = value_of(ggml_reshape_4d(g, sum, out_bins, frames, channels, 1), {1, channels, frames, out_bins});
    // The taps acted within single channels; this 1 × 1 convolution is where channels are
    // combined.
    const TensorValue y = graph_conv2d_direct(context, upsampled, deepfilternet2_weight(weights, prefix + ".1.weight"), 1, 0,
                                              1, prefix + ".1");
    const NamedWeight& scale = deepfilternet2_weight(weights, prefix + ".2.__bn_scale");
    const NamedWeight& bias = deepfilternet2_weight(weights, prefix + ".2.__bn_bias");
    return graph_batch_norm_act(context, y, scale, bias, true, false, prefix + ".2");
}

// Result axis i is input axis axes[i], as in NumPy. The returned value is a view with permuted
// strides, so callers make it contiguous before reshaping it.
TensorValue graph_transpose(ModuleBuildContext& context, const TensorValue& x, const std::array<int, 4>& axes) {
    if (x.shape.rank != 4) throw std::runtime_error("DeepFilterNet2 transpose rank mismatch");
    std::array<bool, 4> seen{};
    for (const int axis : axes) {
        // A repeated axis would leave another one unassigned in the destination table below.
        if (axis < 0 || axis > 3 || seen[static_cast<std::size_t>(axis)]) {
            throw std::runtime_error("DeepFilterNet2 transpose axes must be a permutation");
        }
        seen[static_cast<std::size_t>(axis)] = true;
    }
    const TensorValue input = contiguous(context, x);
    std::array<int, 4> destination{};
    TensorShape shape = x.shape;
    for (int i = 0; i < 4; ++i) {
        // ggml_permute asks where a source axis goes, and it counts axes from the innermost, so
        // both sides are mirrored with 3 - i. Axes {0, 2, 3, 1} give destinations (1, 2, 0, 3):
        // channels, ggml axis 2, move to the innermost place.
        destination[static_cast<std::size_t>(3 - axes[static_cast<std::size_t>(i)])] = 3 - i;
        shape.dims[static_cast<std::size_t>(i)] = x.shape.dims[static_cast<std::size_t>(axes[static_cast<std::size_t>(i)])];
    }
    ggml_tensor* permuted = ggml_permute(context.ggml, input.tensor, destination[0], destination[1], destination[2], destination[3]);
    return TensorValue{permuted, shape, GGML_TYPE_F32};
}

}  // namespace engine::audio
