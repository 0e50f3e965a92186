/*
 * Builds the graph nodes of plain, gated and convolutional feed-forward blocks. Constructors check
 * sizes, and each build call checks the input before adding projections, activation and, in gated
 * blocks, an elementwise product. The linear blocks share the two implementation functions in
 * attention::internal, which choose precision and kernel by weight type and back end. The
 * convolutional blocks turn frames-by-hidden input channel-first, run their convolutions with one
 * padding choice, and swap the axes back at the end.
 */
#include "engine/modules/feedforward/feed_forward_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/streaming_conv1d_module.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/linear/fast_packed_projection4_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::BackendType;
using core::TensorValue;

namespace attention::internal {

namespace {

// Adds a cast node only when the tensor's own type differs. Otherwise the same tensor comes back
// with its wrapper's type field set to match, so later checks of either field agree.
TensorValue cast_to(core::ModuleBuildContext& context, const TensorValue& value, ggml_type type) {
    if (value.tensor->type == type) {
        TensorValue same = value;
        same.type = type;
        return same;
    }
    return core::wrap_tensor(ggml_cast(context.ggml, value.tensor, type), value.shape, type);
}

// One projection of the plain block, lowered as its configuration and back end ask.
TensorValue plain_projection(core::ModuleBuildContext& context, const TensorValue& input, const LinearWeights& weights,
                             std::int64_t in, std::int64_t out, const FeedForwardConfig& config, bool fp16) {
    LinearConfig linear{in, out, config.use_bias, config.projection_precision};
    TensorValue x = input;
    LinearWeights w = weights;
    // The caller has already established that the weights are F16, so only the input needs a cast.
    // The output stays F16 and the caller converts it after the last projection.
    if (fp16) {
        x = cast_to(context, x, GGML_TYPE_F16);
        linear.fp16_output = true;
    } else if (config.low_precision_compute == 1) {
        const bool quantised = ggml_is_quantized(weights.weight.type);
        // Quantised weights keep their format; for them only the activations are rounded below.
        if (!quantised) {
            w.weight = cast_to(context, weights.weight, GGML_TYPE_BF16);
        }
        if (quantised || context.backend_type == BackendType::metal) {
            // Values rounded to BF16 but kept in F32 for kernels that take no BF16 activations.
            x = Bf16RoundModule{}.build(context, x);
            // Vulkan reaches this branch only with quantised weights, so the hint is set for just
            // that pairing.
            linear.lowering_hint_4 = context.backend_type == BackendType::vulkan;
        } else if (context.backend_type != BackendType::cuda) {
            // The weight is BF16 here and the back end is neither Metal nor CUDA, so the
            // activations become real BF16 tensors too.
            x = cast_to(context, x, GGML_TYPE_BF16);
        }
    }
    return LinearModule(linear).build(context, x, w);
}

// The projection rule of the gated block: the packed form where its GPU kernel applies.
TensorValue gated_projection(core::ModuleBuildContext& context, const TensorValue& input, const LinearWeights& weights,
                             std::int64_t in, std::int64_t out, const GatedFeedForwardConfig& config) {
    const ggml_type type = weights.weight.type;
    // With the automatic rule the weight type decides and config.projection_precision is ignored:
    // F16 weights get F32 precision, quantised ones the default.
    const std::int32_t precision = config.auto_projection_precision
                                       ? (ggml_is_quantized(type) ? GGML_PREC_DEFAULT : GGML_PREC_F32)
                                       : config.projection_precision;
    const bool packable = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
    // All conditions must hold, or the ordinary linear module is used. An output width of 512
    // qualifies, while 130 fails because 130 % 4 is 2. Fused weights are tested with their doubled
    // width, so an intermediate size of 64 passes as 128 although separate gate and up projections
    // of 64 would not.
    if (!config.use_bias && config.allow_fast_packed_projection && context.backend_type == BackendType::cuda &&
        out % 4 == 0 && out >= 128 && packable) {
        return FastPackedProjection4Module({in, out, precision}).build(context, input, weights);
    }
    return LinearModule({in, out, config.use_bias, precision}).build(context, input, weights);
}

}  // namespace

void validate_hidden_positive(std::int64_t value, const char* name) { require_positive(value, name); }

TensorValue build_feed_forward_impl(core::ModuleBuildContext& context, const TensorValue& input,
                                    const FeedForwardWeights& weights, const FeedForwardConfig& config) {
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config.hidden_size, "input");
    // The check runs one way: weights that carry a bias are accepted when use_bias is false.
    if (config.use_bias && (!weights.up.has_bias || !weights.down.has_bias)) {
        throw std::runtime_error("FeedForward biases are required when use_bias is true");
    }
    // Decided once for both projections, so that the activation between them runs on F16 as well.
    // If either weight has another type, both projections take the BF16 route instead.
    const bool fp16 = config.low_precision_compute == 1 && config.projection_precision == 0 &&
                      context.backend_type == BackendType::cuda && weights.up.weight.type == GGML_TYPE_F16 &&
                      weights.down.weight.type == GGML_TYPE_F16;
    TensorValue h =
        plain_projection(context, input, weights.up, config.hidden_size, config.intermediate_size, config, fp16);
    switch (config.activation) {
        case 0:
            h = GeluModule({config.gelu_approximation}).build(context, h);
            break;
        case 1:
            h = ReluModule{}.build(context, h);
            break;
        case 2:
            h = ReluModule{}.build(context, h);
            // Squares the ReLU output, so -3 gives 0 and 3 gives 9.
            h = core::wrap_tensor(ggml_sqr(context.ggml, h.tensor), h.shape, h.type);
            break;
        // An unknown value is an error here, whereas the gated block treats it as no activation.
        default:
            throw std::runtime_error("Unsupported feed-forward activation");
    }
    const TensorValue y =
        plain_projection(context, h, weights.down, config.intermediate_size, config.hidden_size, config, fp16);
    // Callers get F32 from the F16 route too, so the internal precision does not leak into the
    // next layer.
    return fp16 ? cast_to(context, y, GGML_TYPE_F32) : y;
}

TensorValue build_gated_feed_forward_impl(core::ModuleBuildContext& context, const TensorValue& input,
                                          const GatedFeedForwardWeights& weights,
                                          const GatedFeedForwardConfig& config) {
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config.hidden_size, "input");
    // A valid gate_up weight takes priority; the separate gate and up entries are then not read,
    // not even for the bias check.
    const bool fused = weights.gate_up.weight.valid();
    if (config.use_bias) {
        const bool gate_and_up = fused ? weights.gate_up.has_bias : weights.gate.has_bias && weights.up.has_bias;
        if (!weights.down.has_bias || !gate_and_up) {
            throw std::runtime_error("GatedFeedForward biases are required when use_bias is true");
        }
    }
    const std::int64_t hidden = config.hidden_size;
    const std::int64_t inner = config.intermediate_size;
    TensorValue gate;
    TensorValue up;
    if (fused) {
        // One product yields both halves. With an intermediate size of 2048 the last dimension is
        // 4096: elements 0 to 2047 are up, 2048 to 4095 are gate. Swapping the slices would apply
        // the activation to the wrong half.
        const TensorValue both = gated_projection(context, input, weights.gate_up, hidden, 2 * inner, config);
        const auto last = static_cast<std::int32_t>(both.shape.rank - 1);
        up = SliceModule({last, 0, inner}).build(context, both);
        gate = SliceModule({last, inner, inner}).build(context, both);
    } else {
        gate = gated_projection(context, input, weights.gate, hidden, inner, config);
    }
    if (config.activation == 0) {
        gate = GeluModule({config.gelu_approximation}).build(context, gate);
    } else if (config.activation == 1) {
        // For other activation values the gate stays linear and is multiplied in as it is.
        gate = SiluModule{}.build(context, gate);
    }
    if (!fused) {
        up = gated_projection(context, input, weights.up, hidden, inner, config);
    }
    // Both factors have the intermediate width, whichever way they were produced, so the product
    // is elementwise without broadcasting.
    const TensorValue h = MulModule{}.build(context, gate, up);
    return gated_projection(context, h, weights.down, inner, hidden, config);
}

}  // namespace attention::internal

namespace {

using attention::internal::validate_hidden_positive;

// [batch, a, b] -> [batch, b, a] as a view.
TensorValue swap_last_axes(core::ModuleBuildContext& context, const TensorValue& input) {
    // The second argument is the rank, so the last entry of the permutation is only filler. [2,
    // 100, 512] becomes [2, 512, 100]; applying it twice restores the order.
    return TransposeModule({{0, 2, 1, 3}, 3}).build(context, input);
}

// Checks the [batch, frames, hidden] input and returns it channel-first.
TensorValue channel_first(core::ModuleBuildContext& context, const TensorValue& input, std::int64_t hidden) {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_last_dim(input, hidden, "input");
    // Dense, so that the streaming convolution's edge-frame copies read rows of plain floats.
    return core::ensure_backend_addressable_layout(context, swap_last_axes(context, input));
}

// The settings that the convolutions of one block share, so that each of them pads alike and frame
// counts stay equal between branches.
struct ConvChoice {
    std::int64_t kernel_size = 0;
    bool causal = false;
    bool explicit_padding = false;
    bool use_bias = false;
};

// Causal: kernel_size - 1 zero frames on the left. Explicit: kernel_size / 2 on each side.
// Otherwise the plain convolution padded by kernel_size / 2 on each side.
TensorValue conv_feed_forward_conv(core::ModuleBuildContext& context, const TensorValue& input,
                                   const Conv1dWeights& weights, std::int64_t in, std::int64_t out,
                                   const ConvChoice& choice) {
    // Integer division: a kernel of 5 gives 2 frames on each side, and 100 frames stay 100 + 4 - 5
    // + 1 = 100.
    const std::int64_t half = choice.kernel_size / 2;
    if (choice.causal || choice.explicit_padding) {
        StreamingConv1dConfig config{in, out, choice.kernel_size, 1, 1, choice.use_bias, false};
        // Causal wins when both flags are set. The two padding fields are filled only for mode 2;
        // a causal kernel of 5 gets its 4 zero frames through mode 1.
        config.padding_mode = choice.causal ? 1 : 2;
        if (!choice.causal) {
            config.padding_left = half;
            config.padding_right = half;
        }
        return StreamingConv1dModule(config).build(context, input, weights);
    }
    const Conv1dConfig config{in, out, choice.kernel_size, 1, static_cast<std::int32_t>(half), 1, choice.use_bias};
    return Conv1dModule(config).build(context, input, weights);
}

}  // namespace

FeedForwardModule::FeedForwardModule(FeedForwardConfig config) : config_(config) {
    validate_hidden_positive(config_.hidden_size, "FeedForwardConfig.hidden_size");
    validate_hidden_positive(config_.intermediate_size, "FeedForwardConfig.intermediate_size");
}

TensorValue FeedForwardModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                     const FeedForwardWeights& weights) const {
    return attention::internal::build_feed_forward_impl(context, input, weights, config_);
}

FeedForwardGeluModule::FeedForwardGeluModule(FeedForwardConfig config) : config_(config) {
    // Written into the stored copy, so config() reports mode 1 even if the caller passed another.
    config_.gelu_approximation = 1;
    validate_hidden_positive(config_.hidden_size, "FeedForwardGeluConfig.hidden_size");
    validate_hidden_positive(config_.intermediate_size, "FeedForwardGeluConfig.intermediate_size");
}

TensorValue FeedForwardGeluModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const FeedForwardWeights& weights) const {
    return attention::internal::build_feed_forward_impl(context, input, weights, config_);
}

GatedFeedForwardModule::GatedFeedForwardModule(GatedFeedForwardConfig config) : config_(config) {
    validate_hidden_positive(config_.hidden_size, "GatedFeedForwardConfig.hidden_size");
    validate_hidden_positive(config_.intermediate_size, "GatedFeedForwardConfig.intermediate_size");
}

TensorValue GatedFeedForwardModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                          const GatedFeedForwardWeights& weights) const {
    return attention::internal::build_gated_feed_forward_impl(context, input, weights, config_);
}

ConvFeedForwardModule::ConvFeedForwardModule(ConvFeedForwardConfig config) : config_(config) {
    validate_hidden_positive(config_.hidden_size, "ConvFeedForwardConfig.hidden_size");
    validate_hidden_positive(config_.intermediate_size, "ConvFeedForwardConfig.intermediate_size");
    // Size 0 is also the field's default, so a config without a kernel size is refused.
    if (config_.kernel_size <= 0) {
        throw std::runtime_error("ConvFeedForwardConfig.kernel_size must be positive");
    }
}

TensorValue ConvFeedForwardModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const ConvFeedForwardWeights& weights) const {
    const TensorValue x = channel_first(context, input, config_.hidden_size);
    // This block has no explicit padding option, so a non-causal one uses the plain convolution.
    const ConvChoice choice{config_.kernel_size, config_.causal, false, config_.use_bias};
    TensorValue h =
        conv_feed_forward_conv(context, x, weights.first, config_.hidden_size, config_.intermediate_size, choice);
    h = GeluModule({config_.gelu_approximation}).build(context, h);
    // The activation works per element, so the tensor is still channel-first and feeds the second
    // convolution directly.
    h = conv_feed_forward_conv(context, h, weights.second, config_.intermediate_size, config_.hidden_size, choice);
    // Back to [batch, frames, hidden], but as a transposed view: unlike the input, the result is
    // not made dense.
    return swap_last_axes(context, h);
}

GatedConvFeedForwardModule::GatedConvFeedForwardModule(GatedConvFeedForwardConfig config) : config_(config) {
    validate_hidden_positive(config_.hidden_size, "GatedConvFeedForwardConfig.hidden_size");
    validate_hidden_positive(config_.intermediate_size, "GatedConvFeedForwardConfig.intermediate_size");
    if (config_.kernel_size <= 0) {
        throw std::runtime_error("GatedConvFeedForwardConfig.kernel_size must be positive");
    }
}

TensorValue GatedConvFeedForwardModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                              const GatedConvFeedForwardWeights& weights) const {
    const TensorValue x = channel_first(context, input, config_.hidden_size);
    const ConvChoice choice{config_.kernel_size, config_.causal, config_.explicit_padding, config_.use_bias};
    const std::int64_t hidden = config_.hidden_size;
    const std::int64_t inner = config_.intermediate_size;
    // Gate and up read the same channel-first tensor with the same padding, which gives their
    // outputs the equal shapes that the product below needs.
    TensorValue gate = conv_feed_forward_conv(context, x, weights.gate, hidden, inner, choice);
    if (config_.activation == 0) {
        // The GELU mode is fixed at 1, as this config has no field for it.
        gate = GeluModule({1}).build(context, gate);
    } else if (config_.activation == 1) {
        gate = SiluModule{}.build(context, gate);
    }
    const TensorValue up = conv_feed_forward_conv(context, x, weights.up, hidden, inner, choice);
    const TensorValue h = MulModule{}.build(context, gate, up);
    return swap_last_axes(context, conv_feed_forward_conv(context, h, weights.down, inner, hidden, choice));
}

}  // namespace engine::modules
