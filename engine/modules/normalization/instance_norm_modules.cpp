/*
 * Builds three normalisations that differ in what they measure and what they divide. PixelNorm
 * divides by the root mean square along a chosen axis. BiasNorm measures the spread around a
 * learned bias but divides the original input. The adaptive form normalises every channel over its
 * frames and then applies a gamma and beta supplied with the call. Each constructor checks its
 * configuration once, and each build checks tensor shapes before appending the nodes that depend
 * on them.
 */
#include "engine/modules/normalization/instance_norm_modules.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

PixelNormModule::PixelNormModule(PixelNormConfig config) : config_(config) {
    if (!(config_.eps > 0.0f)) {
        throw std::runtime_error("PixelNormConfig.eps must be positive");
    }
}

TensorValue PixelNormModule::build(ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    const TensorValue squares = core::wrap_tensor(ggml_sqr(ctx, x.tensor), input.shape, GGML_TYPE_F32);
    // The mean keeps the reduced axis at length one, which lets ggml_repeat stretch it back over x
    // below.
    const TensorValue mean = core::ensure_backend_addressable_layout(
        context, ReduceMeanModule({.axis = config_.axis}).build(context, squares));
    // Epsilon goes inside the root, so a slice of zeros yields 0 / sqrt(eps) = 0 instead of 0 / 0.
    // For the values 3 and 4 the mean square is 12.5 and the root about 3.54, giving about 0.85
    // and 1.13.
    ggml_tensor* rms = ggml_sqrt(ctx, ggml_scale_bias(ctx, mean.tensor, 1.0f, config_.eps));
    return core::wrap_tensor(ggml_div(ctx, x.tensor, ggml_repeat(ctx, rms, x.tensor)), input.shape, GGML_TYPE_F32);
}

BiasNormModule::BiasNormModule(BiasNormConfig config) : config_(config) {
    if (config_.hidden_size <= 0) {
        throw std::runtime_error("BiasNormConfig.hidden_size must be positive");
    }
}

// The bias affects only the divisor. With x = [3, 5] and bias [1, 1] the differences are 2 and 4,
// their mean square is 10, and the result is 3 and 5 over 3.16, about [0.95, 1.58], before the
// output scale.
TensorValue BiasNormModule::build(ModuleBuildContext& context, const TensorValue& input,
                                  const BiasNormWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config_.hidden_size, "input");
    core::validate_shape(weights.bias, TensorShape::from_dims({config_.hidden_size}), "bias");

    const std::uint64_t rank = input.shape.rank;
    // Used twice: to stretch the bias over the leading axes, and later the deviation over the last
    // one.
    const RepeatModule to_input({input.shape});
    const TensorValue bias =
        to_input.build(context, core::reshape_tensor(context, cast_to_f32(context, weights.bias),
                                                     broadcast_shape(rank, rank - 1, config_.hidden_size)));
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    ggml_tensor* centred = ggml_sub(ctx, x.tensor, core::ensure_backend_addressable_layout(context, bias).tensor);
    const TensorValue squares = core::wrap_tensor(ggml_sqr(ctx, centred), input.shape, GGML_TYPE_F32);
    const TensorValue variance = ReduceMeanModule({.axis = -1}).build(context, squares);
    // No epsilon, as in the encoders this serves: an input equal to its bias divides by zero.
    const TensorValue deviation = core::wrap_tensor(ggml_sqrt(ctx, variance.tensor), variance.shape, GGML_TYPE_F32);
    const TensorValue spread = to_input.build(context, deviation);
    // Divides the input, not centred; using centred here would turn this into a different
    // normalisation.
    ggml_tensor* normalized = ggml_div(ctx, input.tensor, spread.tensor);
    // Evaluated while the graph is built and stored as a constant, so a changed log_scale takes
    // effect only after a rebuild. A log_scale of 0 gives a factor of 1.
    const float scale = std::exp(weights.log_scale);
    return core::wrap_tensor(ggml_scale(ctx, normalized, scale), input.shape, GGML_TYPE_F32);
}

AdaptiveInstanceNorm1dModule::AdaptiveInstanceNorm1dModule(AdaptiveInstanceNorm1dConfig config) : config_(config) {
    if (config_.hidden_size <= 0) {
        throw std::runtime_error("AdaptiveInstanceNorm1dConfig.hidden_size must be positive");
    }
    if (!(config_.eps > 0.0f)) {
        throw std::runtime_error("AdaptiveInstanceNorm1dConfig.eps must be positive");
    }
}

TensorValue AdaptiveInstanceNorm1dModule::build(ModuleBuildContext& context, const TensorValue& input,
                                                const AdaptiveInstanceNorm1dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 2, 4, "input");
    const std::uint64_t rank = input.shape.rank;
    // Channels sit on the second-to-last axis and frames on the last, so a rank-2 input is
    // [hidden_size, frames].
    if (input.shape.dims[rank - 2] != config_.hidden_size) {
        throw std::runtime_error("AdaptiveInstanceNorm1d input hidden dimension mismatch");
    }
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // ggml_norm takes its statistics over the innermost dimension, here the frames, so each
    // channel of each item gets its own mean and variance.
    ggml_tensor* normalized = ggml_norm(ctx, x.tensor, config_.eps);

    // Both tensors must match the input's shape to count as per element. If only one does, the
    // other branch runs and its shape check refuses that one.
    const bool per_element = weights.gamma.valid() && weights.beta.valid() && weights.gamma.shape == input.shape &&
                             weights.beta.shape == input.shape;
    TensorValue gamma;
    TensorValue beta;
    if (per_element) {
        gamma = cast_to_f32(context, weights.gamma);
        beta = cast_to_f32(context, weights.beta);
    } else {
        const TensorShape channels = TensorShape::from_dims({config_.hidden_size});
        core::validate_shape(weights.gamma, channels, "gamma");
        core::validate_shape(weights.beta, channels, "beta");
        // With hidden_size 4 and an input [2, 4, 10] this is [1, 4, 1]; ggml_mul and ggml_add
        // broadcast it, so no explicit repeat is needed.
        const TensorShape shaped = broadcast_shape(rank, rank - 2, config_.hidden_size);
        gamma = core::reshape_tensor(context, cast_to_f32(context, weights.gamma), shaped);
        beta = core::reshape_tensor(context, cast_to_f32(context, weights.beta), shaped);
    }
    // Gamma multiplies directly, with no implied 1 +, so a gamma of zero leaves only beta.
    ggml_tensor* modulated = ggml_add(ctx, ggml_mul(ctx, normalized, gamma.tensor), beta.tensor);
    return core::wrap_tensor(modulated, input.shape, GGML_TYPE_F32);
}

}  // namespace engine::modules
