/*
 * Builds the graph for group normalisation along one of two paths. The F16 path is a single CUDA
 * node that carries its own weight and bias, and it returns early. The F32 path picks one of three
 * equivalent shapes for the statistics, restores the input's shape, then appends the optional
 * weight and bias as separate nodes. The constructor settles the rules between configuration
 * values, while build checks what depends on the tensors and the back end.
 */
#include "engine/modules/normalization/group_norm_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "engine/modules/normalization/channel_broadcast.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

GroupNormModule::GroupNormModule(GroupNormConfig config) : config_(config) {
    if (config_.channels <= 0) {
        throw std::runtime_error("GroupNormConfig.channels must be positive");
    }
    if (config_.groups <= 0) {
        throw std::runtime_error("GroupNormConfig.groups must be positive");
    }
    // Groups are equal runs of adjacent channels: 8 channels in 2 groups gives 4 each, while 8 in
    // 3 is refused.
    if (config_.channels % config_.groups != 0) {
        throw std::runtime_error("GroupNormConfig.channels must be divisible by groups");
    }
    // Written as a negated comparison so that a NaN epsilon is refused too.
    if (!(config_.eps > 0.0f)) {
        throw std::runtime_error("GroupNormConfig.eps must be positive");
    }
}

TensorValue GroupNormModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                   const NormWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 3, 4, "input");
    if (input.shape.dims[1] != config_.channels) {
        throw std::runtime_error("GroupNorm input channel count mismatch");
    }
    const auto groups = static_cast<int>(config_.groups);
    const TensorShape channel_shape = TensorShape::from_dims({config_.channels});

    if (config_.fp16) {
        if (context.backend_type != core::BackendType::cuda || input.shape.rank != 4 || input.type != GGML_TYPE_F16) {
            throw std::runtime_error("FP16 GroupNorm requires a rank-4 CUDA FP16 input");
        }
        // The node takes both operands together, so this path has no form with only one of them.
        if (!config_.use_weight || !config_.use_bias || !weights.has_weight || !weights.has_bias) {
            throw std::runtime_error("FP16 GroupNorm requires weight and bias");
        }
        core::validate_shape(weights.weight, channel_shape, "weight");
        core::validate_shape(weights.bias, channel_shape, "bias");
        const TensorValue x = core::ensure_backend_addressable_layout(context, input);
        ggml_tensor* y = ggml_group_norm(ctx, x.tensor, groups, config_.eps);
        // The affine step is attached to the norm node itself, so y already includes it and must
        // not reach the multiply and add further down.
        ggml_group_norm_set_cuda_affine_f16(y, ggml_cast(ctx, weights.weight.tensor, GGML_TYPE_F16),
                                            ggml_cast(ctx, weights.bias.tensor, GGML_TYPE_F16));
        return core::wrap_tensor(y, input.shape, GGML_TYPE_F16);
    }

    const TensorValue x = core::ensure_backend_addressable_layout(context, cast_to_f32(context, input));
    // ggml lists dimensions innermost first: [batch, channels, frames] has ne = {frames, channels,
    // batch, 1}.
    const std::int64_t* ne = x.tensor->ne;
    ggml_tensor* y = nullptr;
    if (config_.metal_flat_norm && context.backend_type == core::BackendType::metal) {
        // Each row one group of one item: a plain norm over rows does the group statistics.
        const std::int64_t rows = config_.groups * input.shape.dims[0];
        // Relies on the dense layout made above, where the channels of one group lie next to each
        // other. For [3, 8, 10] with 2 groups there are 6 rows of 240 / 6 = 40 values, that is 4
        // channels of 10 frames.
        ggml_tensor* flat = ggml_reshape_2d(ctx, x.tensor, ggml_nelements(x.tensor) / rows, rows);
        y = ggml_reshape_4d(ctx, ggml_norm(ctx, flat, config_.eps), ne[0], ne[1], ne[2], ne[3]);
    } else if (input.shape.rank == 3) {
        // ggml groups along its third axis, so the channels move there.
        ggml_tensor* lifted = ggml_reshape_4d(ctx, x.tensor, ne[0], 1, ne[1], ne[2]);
        y = ggml_reshape_3d(ctx, ggml_group_norm(ctx, lifted, groups, config_.eps), ne[0], ne[1], ne[2]);
    } else {
        y = ggml_group_norm(ctx, x.tensor, groups, config_.eps);
    }
    TensorValue result = core::wrap_tensor(y, input.shape, GGML_TYPE_F32);

    // The rank is 3 or 4 by now, so these two cover every accepted input.
    const auto broadcast = input.shape.rank == 3 ? repeat_channels : repeat_channels_2d;
    if (config_.use_weight) {
        if (!weights.has_weight) {
            throw std::runtime_error("GroupNorm weight is required");
        }
        const TensorValue scale = broadcast(context, weights.weight, result, config_.channels, "weight");
        result = core::wrap_tensor(ggml_mul(ctx, result.tensor, scale.tensor), input.shape, GGML_TYPE_F32);
    }
    // The bias comes after the weight and is therefore not scaled by it.
    if (config_.use_bias) {
        if (!weights.has_bias) {
            throw std::runtime_error("GroupNorm bias is required");
        }
        const TensorValue shift = broadcast(context, weights.bias, result, config_.channels, "bias");
        result = core::wrap_tensor(ggml_add(ctx, result.tensor, shift.tensor), input.shape, GGML_TYPE_F32);
    }
    return result;
}

}  // namespace engine::modules
