/*
 * Adds the ggml nodes for ordinary, depthwise and transposed convolutions and for the snake
 * activation to the caller's graph, computing nothing but the snake factors itself. The
 * convolutions choose a path at build time: a direct CPU kernel that can read its context in place
 * and apply the followers, or a general module with padding, concatenation and follower nodes
 * around it. In streaming mode the context comes from a state tensor looked up by the address of
 * the weights struct, and its value for the next run is handed to stream->record.
 */
#include "engine/codecs/qwen3_causal_convolutions.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/conv_transpose1d_modules.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "ggml-cpu-ext-snake.h"

namespace engine::codecs::qwen3 {

namespace {

using core::TensorShape;
using core::TensorValue;

// ggml lists dimensions innermost first, so ne = [T, C, B] is read backwards to give [B, C, T].
// The type is stated, not converted: the tensor has to be F32 already.
TensorValue wrap3(ggml_tensor* tensor) {
    return core::wrap_tensor(tensor, TensorShape::from_dims({tensor->ne[2], tensor->ne[1], tensor->ne[0]}),
                             GGML_TYPE_F32);
}

// Frames [start, start + length) of a [B, C, T] tensor, as a view.
ggml_tensor* time_slice(ggml_context* ctx, ggml_tensor* x, std::int64_t start, std::int64_t length) {
    // The view keeps the row strides of x, so a slice shorter than x has gaps between its
    // channels; callers add ggml_cont where they need a dense tensor. Multiplying by nb[0] turns
    // frames into bytes: frame 18 of F32 data starts 72 bytes in.
    return ggml_view_3d(ctx, x, length, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                        static_cast<std::size_t>(start) * x->nb[0]);
}

// SnakeBeta's per-channel factors as constants [1, C, 1]: a = exp(alpha), then b = 1 / (exp(beta)
// + 1e-9), computed on the host in float.
std::pair<TensorValue, TensorValue> snake_factors(core::ConstantTensorCache& constants, const std::vector<float>& alpha,
                                                  const std::vector<float>& beta) {
    // The size of alpha sets the loop and the shape of both tensors, so beta must have the same
    // number of entries.
    std::vector<float> a(alpha.size());
    std::vector<float> b(beta.size());
    for (std::size_t c = 0; c < alpha.size(); ++c) {
        a[c] = std::exp(alpha[c]);
        // The small term keeps b finite when exp(beta) underflows to zero; b is then about 1e9.
        // With alpha = beta = 0 both factors come to 1.
        b[c] = 1.0f / (std::exp(beta[c]) + 0.000000001f);
    }
    const TensorShape shape = TensorShape::from_dims({1, static_cast<std::int64_t>(alpha.size()), 1});
    TensorValue a_tensor = constants.make_f32(shape, a);
    TensorValue b_tensor = constants.make_f32(shape, b);
    return {a_tensor, b_tensor};
}

// A [1, C, 1] constant as the [C] vector the direct kernels take.
TensorValue as_vector(core::ModuleBuildContext& context, const TensorValue& t) {
    const std::int64_t channels = t.shape.at(1);
    return core::wrap_tensor(ggml_reshape_1d(context.ggml, t.tensor, channels), TensorShape::from_dims({channels}),
                             GGML_TYPE_F32);
}

// The rows of frames the CPU kernels read in place: F32 with contiguous frames.
bool cpu_rows(const core::ModuleBuildContext& context, const TensorValue& x) {
    // Only the spacing between frames is tested, not the spacing between channels, so a time_slice
    // view passes and needs no copy.
    const ggml_tensor* t = x.tensor;
    return context.backend_type == core::BackendType::cpu && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

// The followers as nodes of their own, for the convolutions that cannot take them.
TensorValue follow(core::ModuleBuildContext& context, const TensorValue& y, core::ConstantTensorCache& constants,
                   const ConvFollowers& followers) {
    // The residual has to go in before the activation, since snake is not linear and the swapped
    // order gives other values. snake_beta is dereferenced whenever snake_alpha is set, so the two
    // pointers must be given together.
    TensorValue out = y;
    if (followers.residual != nullptr) {
        out = core::wrap_tensor(ggml_add(context.ggml, followers.residual->tensor, out.tensor), out.shape,
                                GGML_TYPE_F32);
    }
    if (followers.snake_alpha != nullptr) {
        out = snake_beta(context, out, constants, *followers.snake_alpha, *followers.snake_beta);
    }
    return out;
}

// Stops the build for every type but F32 and F16, quantized ones included, with an error that
// carries the type's name.
void require_float_weight(const TensorValue& weight) {
    const ggml_type type = weight.tensor->type;
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        throw std::runtime_error(std::string("Qwen3 speech decoder depthwise conv does not support weight type: ") +
                                 ggml_type_name(type));
    }
}

}  // namespace

// Puts context frames before the input so that no output frame depends on later windows. The first
// half decides where the context comes from, zeros or the stream's cache, and whether it is joined
// to the input or read separately by the direct kernel. The second half picks the convolution that
// consumes it and applies the followers.
TensorValue causal_conv1d(core::ModuleBuildContext& context, const TensorValue& x, const Conv1dWeights& weights,
                          core::ConstantTensorCache& constants, DecoderStreamGraphState* stream,
                          const ConvFollowers& followers) {
    ggml_context* ctx = context.ggml;
    const std::int64_t batch = x.shape.at(0);
    const std::int64_t channels = x.shape.at(1);
    const std::int64_t frames = x.shape.at(2);
    const std::int64_t kernel = weights.kernel;
    const std::int64_t stride = weights.stride;
    // The context is the span of the dilated kernel minus the stride: kernel 7, dilation 3 and
    // stride 1 give 3 * 6 + 1 - 1 = 18 frames.
    const std::int64_t padding = weights.dilation * (kernel - 1) + 1 - stride;

    // One group per input channel means depthwise; a single-channel convolution with one group
    // counts as ordinary.
    const bool depthwise = weights.groups == weights.in_channels && weights.groups > 1;
    const bool direct = !depthwise && stride == 1 && modules::cpu_direct_conv1d_applies(context, weights.weight);
    // At most one of these carries the context: either input is replaced by a longer tensor, or
    // direct_padding is set and input stays x.
    TensorValue input = x;
    std::int64_t direct_padding = 0;
    modules::CpuDirectConvExtras extras;
    if (stream == nullptr) {
        // Right padding only ever matters for strides above one, where the last window must fit.
        const float windows = static_cast<float>(frames - stride) / static_cast<float>(stride) + 1.0f;
        // For 10 frames at stride 4, windows is 6 / 4 + 1 = 2.5, rounded up to 3, so extra = 12 -
        // 10 = 2. At stride 1 it is 0.
        const std::int64_t extra =
            std::max<std::int64_t>(stride * static_cast<std::int64_t>(std::ceil(windows)) - frames, 0);
        if (direct && extra == 0 && padding <= modules::kCpuDirectConvMaxPaddedReach) {
            direct_padding = padding;  // the kernel reads zeros before the input: no padded copy
        } else if (padding > 0 || extra > 0) {
            input = wrap3(ggml_pad_ext(ctx, ensure_backend_addressable_layout(context, x).tensor,
                                       static_cast<int>(padding), static_cast<int>(extra), 0, 0, 0, 0, 0, 0));
        }
    } else if (padding > 0) {
        // Holds the last `padding` input frames of the previous run. The key is the address of the
        // weights struct, so graphs that continue one stream have to be built on the same weights
        // object.
        const TensorValue cache =
            stream->state->tensor(&weights, 0, TensorShape::from_dims({batch, channels, padding}));
        if (direct && padding <= modules::kCpuDirectConvMaxPaddedReach && cpu_rows(context, x)) {
            // the kernel reads the cache in place of the padding: the input is not copied behind it,
            // and the next cache is the input's last frames (with the cache's last ones before
            // them when the input is shorter)
            extras.history = cache;
            direct_padding = padding;
            ggml_tensor* next = nullptr;
            if (frames >= padding) {
                next = ggml_cont(ctx, time_slice(ctx, x.tensor, frames - padding, padding));
            } else {
                // With padding 18 and 4 new frames, cache frames 4 to 17 (14 of them) move to the
                // front and the 4 new ones follow, which makes 18 again.
                next = ggml_concat(ctx, ggml_cont(ctx, time_slice(ctx, cache.tensor, frames, padding - frames)),
                                   ensure_backend_addressable_layout(context, x).tensor, 0);
            }
            stream->record(cache.tensor, next);
        } else {
            // joined holds padding + frames frames, and the slice from index `frames` is its last
            // `padding`, whether or not the input is shorter than the cache. The direct kernel may
            // still run on it, with direct_padding left at 0.
            ggml_tensor* joined =
                ggml_concat(ctx, cache.tensor, ensure_backend_addressable_layout(context, x).tensor, 0);
            stream->record(cache.tensor, time_slice(ctx, joined, frames, padding));
            input = wrap3(joined);
        }
    }

    require_float_weight(weights.weight);
    if (depthwise) {
        if (weights.use_bias && !weights.has_bias) {
            throw std::runtime_error("Qwen3 speech decoder depthwise conv requires bias");
        }
        // Padding is 0 here and in the general module below because input already begins with its
        // context.
        const modules::DepthwiseConv1dModule depthwise_conv({.channels = weights.in_channels,
                                                        .kernel_size = kernel,
                                                        .stride = static_cast<std::int32_t>(stride),
                                                        .padding = 0,
                                                        .dilation = static_cast<std::int32_t>(weights.dilation),
                                                        .use_bias = weights.use_bias});
        modules::DepthwiseConv1dWeights dw{.weight = weights.weight, .bias = std::nullopt};
        if (weights.use_bias) {
            dw.bias = weights.bias;
        }
        return follow(context, depthwise_conv.build(context, input, dw), constants, followers);
    }
    if (direct) {
        std::optional<TensorValue> bias;
        if (weights.use_bias && weights.has_bias) {
            bias = weights.bias;
        }
        // The kernel applies the followers itself, so this path returns without follow(), which
        // would apply them a second time.
        if (followers.residual != nullptr) {
            extras.residual = *followers.residual;
        }
        if (followers.snake_alpha != nullptr) {
            const auto [a, b] = snake_factors(constants, *followers.snake_alpha, *followers.snake_beta);
            extras.snake_a = as_vector(context, a);
            extras.snake_b = as_vector(context, b);
        }
        return modules::cpu_direct_conv1d(context, input, weights.weight, bias, weights.dilation, direct_padding,
                                          extras);
    }
    const modules::Conv1dModule conv({.in_channels = weights.in_channels,
                                      .out_channels = weights.out_channels,
                                      .kernel_size = kernel,
                                      .stride = static_cast<std::int32_t>(stride),
                                      .padding = 0,
                                      .dilation = static_cast<std::int32_t>(weights.dilation),
                                      .use_bias = weights.use_bias});
    modules::Conv1dWeights conv_weights{.weight = weights.weight, .bias = std::nullopt};
    if (weights.has_bias) {
        conv_weights.bias = weights.bias;
    }
    return follow(context, conv.build(context, input, conv_weights), constants, followers);
}

// The full result has (T - 1) * stride + kernel = kept + overlap frames: T = 4, stride 8 and
// kernel 16 give 32 + 8 = 40. The last `overlap` frames are incomplete, since the next input
// frames add to them. Stateless mode drops them; streaming stores them as the tail that the next
// run adds to its first frames.
TensorValue causal_conv_transpose1d(core::ModuleBuildContext& context, const TensorValue& x,
                                    const ConvTranspose1dWeights& weights, core::ConstantTensorCache& constants,
                                    DecoderStreamGraphState* stream) {
    ggml_context* ctx = context.ggml;
    const std::int64_t batch = x.shape.at(0);
    const std::int64_t frames = x.shape.at(2);
    const std::int64_t stride = weights.stride;
    const std::int64_t overlap = weights.kernel - stride;
    const std::int64_t kept = frames * stride;
    const auto module_config = [&](bool use_bias) {
        return modules::ConvTranspose1dConfig{.in_channels = weights.in_channels,
                                              .out_channels = weights.out_channels,
                                              .kernel_size = weights.kernel,
                                              .stride = static_cast<std::int32_t>(stride),
                                              .padding = 0,
                                              .dilation = 1,
                                              .use_bias = use_bias};
    };

    const bool direct = batch == 1 && weights.kernel <= modules::kCpuDirectConvTransposeMaxKernel &&
                        modules::cpu_direct_conv1d_applies(context, weights.weight);
    // kept >= overlap means the old tail ends inside this run's output. A shorter run must carry
    // part of it on, which the general code at the end does.
    if (stream != nullptr && direct && overlap > 0 && kept >= overlap) {
        // the kernel adds the overlap the last run left and the bias, and leaves its own overlap
        // after the output frames: the output is a view of the first frames, read in place
        if (weights.use_bias && !weights.has_bias) {
            throw std::runtime_error("Qwen3 transposed convolution requires bias");
        }
        std::optional<TensorValue> bias;
        if (weights.use_bias) {
            bias = weights.bias;
        }
        const TensorValue tail =
            stream->state->tensor(&weights, 0, TensorShape::from_dims({batch, weights.out_channels, overlap}));
        const TensorValue y =
            modules::cpu_direct_conv_transpose1d_with_tail(context, x, weights.weight, bias, stride, tail);
        // The tail is stored as a dense copy. The returned view keeps the row stride of y, so its
        // channels are not adjacent in memory.
        stream->record(tail.tensor, ggml_cont(ctx, time_slice(ctx, y.tensor, kept, overlap)));
        return wrap3(time_slice(ctx, y.tensor, 0, kept));
    }
    // Without overlap nothing passes from run to run, so a streaming call can take the stateless
    // path.
    if ((stream == nullptr || overlap == 0) && direct) {
        std::optional<TensorValue> bias;
        if (weights.use_bias && weights.has_bias) {
            bias = weights.bias;
        }
        // Only the kept frames are computed: the dropped overlap never is.
        return modules::cpu_direct_conv_transpose1d(context, x, weights.weight, bias, stride,
                                                    overlap > 0 ? kept : (frames - 1) * stride + weights.kernel);
    }
    if (stream == nullptr) {
        modules::ConvTranspose1dWeights module_weights;
        module_weights.weight = weights.weight;
        if (weights.has_bias) {
            module_weights.bias = weights.bias;
        }
        TensorValue y =
            modules::ConvTranspose1dModule(module_config(weights.use_bias)).build(context, x, module_weights);
        if (overlap <= 0) {
            return y;
        }
        return wrap3(ggml_cont(ctx, time_slice(ctx, y.tensor, 0, kept)));
    }

    // With a kernel shorter than the stride the result falls short of kept frames: T = 4, stride 8
    // and kernel 6 give 30, not 32.
    if (overlap < 0) {
        throw std::runtime_error("Qwen3 stateful transposed convolution requires kernel >= stride");
    }
    // y is computed without bias, which is added once at the end. A biased tail would bring the
    // bias into the next run's first frames a second time.
    ggml_tensor* y = nullptr;
    if (direct) {
        y = modules::cpu_direct_conv_transpose1d(context, x, weights.weight, std::nullopt, stride, kept + overlap).tensor;
    } else {
        modules::ConvTranspose1dWeights unbiased;
        unbiased.weight = weights.weight;
        y = modules::ConvTranspose1dModule(module_config(false)).build(context, x, unbiased).tensor;
    }
    ggml_tensor* output = y;
    if (overlap > 0) {
        const TensorValue tail =
            stream->state->tensor(&weights, 0, TensorShape::from_dims({batch, weights.out_channels, overlap}));
        // The old tail outlasts this run. With kept 2 and overlap 3 it is padded with 2 zeros to
        // the 5 frames of y and added; frames 0 and 1 are output, and frames 2 to 4 become the new
        // tail, with the old tail's last value still summed into frame 2.
        if (kept < overlap) {
            ggml_tensor* z =
                ggml_add(ctx, y, ggml_pad_ext(ctx, tail.tensor, 0, static_cast<int>(kept), 0, 0, 0, 0, 0, 0));
            output = ggml_cont(ctx, time_slice(ctx, z, 0, kept));
            stream->record(tail.tensor, ggml_cont(ctx, time_slice(ctx, z, kept, overlap)));
        } else {
            // The old tail is used up in the first `overlap` frames. Those from overlap to kept
            // need no correction and are appended; when the two are equal there are none.
            output = ggml_add(ctx, ggml_cont(ctx, time_slice(ctx, y, 0, overlap)), tail.tensor);
            if (kept > overlap) {
                output = ggml_concat(ctx, output, ggml_cont(ctx, time_slice(ctx, y, overlap, kept - overlap)), 0);
            }
            stream->record(tail.tensor, ggml_cont(ctx, time_slice(ctx, y, kept, overlap)));
        }
    }
    if (weights.use_bias) {
        if (!weights.has_bias) {
            throw std::runtime_error("Qwen3 transposed convolution requires bias");
        }
        // As [1, C, 1] the bias adds one value per channel and broadcasts over time.
        output = ggml_add(ctx, output, ggml_reshape_3d(ctx, weights.bias.tensor, 1, weights.out_channels, 1));
    }
    return wrap3(output);
}

// Uses a single CPU node when the frames are contiguous floats and composes the formula from ggml
// operations otherwise. The [1, C, 1] factors broadcast over time. With a = b = 1, an input of pi
// / 2 gives pi / 2 + 1.
TensorValue snake_beta(core::ModuleBuildContext& context, const TensorValue& x, core::ConstantTensorCache& constants,
                       const std::vector<float>& alpha, const std::vector<float>& beta) {
    const auto [a, b] = snake_factors(constants, alpha, beta);
    ggml_context* ctx = context.ggml;
    if (cpu_rows(context, x)) {
        return core::wrap_tensor(ggml_cpu_snake_beta(ctx, x.tensor, a.tensor, b.tensor), x.shape, GGML_TYPE_F32);
    }
    ggml_tensor* input = ensure_backend_addressable_layout(context, x).tensor;
    ggml_tensor* s = ggml_sin(ctx, ggml_mul(ctx, input, a.tensor));
    return core::wrap_tensor(ggml_add(ctx, input, ggml_mul(ctx, ggml_sqr(ctx, s), b.tensor)), x.shape, GGML_TYPE_F32);
}

}  // namespace engine::codecs::qwen3
