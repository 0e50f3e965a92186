/*
 * Builds two periodic activations that add a scaled squared sine to the input, with parameters
 * broadcast along time. The input is checked and cast to F32 by one shared helper, and [C]
 * parameters by another, which also reshapes them to [..., C, 1]. The first module divides by
 * alpha or multiplies by a supplied inverse; the second divides by a separate beta and picks its
 * node sequence by backend and input size. Neither adds nodes that change the input's shape, so
 * results are wrapped with it directly.
 */
#include "engine/modules/activations/snake_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Checks the input's rank and channel count; returns it addressable and in F32.
TensorValue snake_input(core::ModuleBuildContext& context, const TensorValue& input, std::int64_t hidden_size,
                        const char* mismatch) {
    require_ggml(context);
    core::validate_rank_between(input, 2, 4, "input");
    // Channels are the second-to-last dimension at every accepted rank: dims[0] of [C, T], dims[1]
    // of [1, C, T].
    if (input.shape.dims[input.shape.rank - 2] != hidden_size) {
        throw std::runtime_error(mismatch);
    }
    return cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
}

// [..., C, 1] at the input's rank: one value per channel, broadcast along time and batch.
TensorShape channel_broadcast_shape(const TensorShape& input) {
    return broadcast_shape(input.rank, input.rank - 2, input.dims[input.rank - 2]);
}

// A [C] parameter in F32 reshaped to the broadcast shape.
TensorValue channel_parameter(core::ModuleBuildContext& context, const TensorValue& parameter,
                              const TensorShape& broadcast, const char* name) {
    // C is read back from the broadcast shape, which was derived from the checked input, so a
    // parameter of another length is reported under its own name before the reshape.
    core::validate_shape(parameter, TensorShape::from_dims({broadcast.dims[broadcast.rank - 2]}), name);
    return core::reshape_tensor(context, cast_to_f32(context, parameter), broadcast);
}

}  // namespace

Snake1dModule::Snake1dModule(Snake1dConfig config) : config_(config) {
    if (config.hidden_size <= 0) {
        throw std::runtime_error("Snake1dConfig.hidden_size must be positive");
    }
}

TensorValue Snake1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                 const Snake1dWeights& weights) const {
    const TensorValue x = snake_input(context, input, config_.hidden_size, "Snake1d input hidden dimension mismatch");
    ggml_context* ctx = context.ggml;
    const TensorShape broadcast = channel_broadcast_shape(input.shape);

    // An alpha of the input's shape gives each sample its own value and must not go through the
    // per-channel reshape. The valid() test comes first so that the shapes of an unset tensor are
    // not consulted here.
    const bool alpha_as_is = weights.alpha.valid() &&
                             (weights.alpha.shape == input.shape || weights.alpha.shape == broadcast);
    const TensorValue alpha = alpha_as_is ? cast_to_f32(context, weights.alpha)
                                          : channel_parameter(context, weights.alpha, broadcast, "alpha");
    ggml_tensor* s = ggml_sin(ctx, ggml_mul(ctx, x.tensor, alpha.tensor));

    ggml_tensor* result = nullptr;
    // The flag alone selects this path, so it must be set together with the tensor. The inverse is
    // not derived from alpha or compared with it: alpha = 0.5 needs 2 here, and x = 1 then gives 1
    // + sin(0.5)^2 * 2, about 1.46. Unlike alpha, the inverse is not accepted in the input's shape
    // unless that equals the broadcast shape.
    if (weights.has_inverse_alpha) {
        const TensorValue& inverse = weights.inverse_alpha;
        const TensorValue inv = inverse.valid() && inverse.shape == broadcast
                                    ? cast_to_f32(context, inverse)
                                    : channel_parameter(context, inverse, broadcast, "inverse_alpha");
        result = ggml_add(ctx, x.tensor, ggml_mul(ctx, ggml_sqr(ctx, s), inv.tensor));
    } else {
        // Needs a nonzero alpha: at 0 the sine is 0 as well, and 0 / 0 is NaN.
        result = ggml_add(ctx, x.tensor, ggml_div(ctx, ggml_mul(ctx, s, s), alpha.tensor));
    }
    return core::wrap_tensor(result, input.shape, GGML_TYPE_F32);
}

SnakeBeta1dModule::SnakeBeta1dModule(SnakeBeta1dConfig config) : config_(config) {
    if (config.hidden_size <= 0) {
        throw std::runtime_error("SnakeBeta1dConfig.hidden_size must be positive");
    }
}

TensorValue SnakeBeta1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                     const SnakeBeta1dWeights& weights) const {
    const TensorValue x =
        snake_input(context, input, config_.hidden_size, "SnakeBeta1d input hidden dimension mismatch");
    ggml_context* ctx = context.ggml;
    const TensorShape broadcast = channel_broadcast_shape(input.shape);
    const TensorShape channels = TensorShape::from_dims({config_.hidden_size});
    core::validate_shape(weights.alpha, channels, "alpha");
    core::validate_shape(weights.beta, channels, "beta");
    ggml_tensor* alpha = channel_parameter(context, weights.alpha, broadcast, "alpha").tensor;
    ggml_tensor* beta = channel_parameter(context, weights.beta, broadcast, "beta").tensor;
    // Done before the epsilon is added, so the epsilon applies to the linear beta. A stored 0
    // stands for 1.
    if (config_.logscale) {
        alpha = ggml_exp(ctx, alpha);
        beta = ggml_exp(ctx, beta);
    }

    constexpr float kEpsilon = 1e-9f;
    // Keeps a beta of exactly 0 from dividing by zero; near 1 the addition is lost in F32 rounding
    // and changes nothing.
    ggml_tensor* denominator = ggml_scale_bias(ctx, beta, 1.0f, kEpsilon);
    ggml_tensor* result = nullptr;
    // These are ggml sizes, outermost last, so [1, C, T] with batch 1 qualifies as well as [C, T].
    // Both branches compute the same formula, and a change to one has to be made in the other.
    if (context.backend_type == core::BackendType::cuda && x.tensor->ne[2] == 1 && x.tensor->ne[3] == 1) {
        // The CUDA kernels fuse best over one packed [alpha | 1/beta] parameter tensor.
        ggml_tensor* inverse = ggml_div(ctx, ggml_fill(ctx, denominator, 1.0f), denominator);
        // Axis 1 is the channel axis: with C = 64 the packed tensor has 128 rows, and the view at
        // offset 0 takes back the first 64, alpha. The inverse is read from its own node below.
        ggml_tensor* packed = ggml_concat(ctx, alpha, inverse, 1);
        ggml_tensor* packed_alpha = ggml_view_2d(ctx, packed, 1, config_.hidden_size, packed->nb[1], 0);
        ggml_tensor* s = ggml_sin(ctx, ggml_mul(ctx, x.tensor, packed_alpha));
        result = ggml_add(ctx, x.tensor, ggml_mul(ctx, ggml_sqr(ctx, s), inverse));
    } else {
        ggml_tensor* s = ggml_sin(ctx, ggml_mul(ctx, x.tensor, alpha));
        result = ggml_add(ctx, x.tensor, ggml_div(ctx, ggml_mul(ctx, s, s), denominator));
    }
    return core::wrap_tensor(result, input.shape, GGML_TYPE_F32);
}

}  // namespace engine::modules
