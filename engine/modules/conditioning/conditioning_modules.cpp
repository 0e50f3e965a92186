/*
 * Adds graph nodes that shift, scale, normalise or gate hidden states, mostly under the control of
 * a conditioning tensor. Constructors refuse sizes that are not positive, and the build methods
 * check shapes before they add nodes, so that a mismatch throws instead of tripping an assertion
 * in ggml. No values are computed here: a returned tensor gets its data when the caller runs the
 * graph. The modules keep only their config, and weights are passed to each build, so one module
 * can serve several layers of equal size.
 */
#include "engine/modules/conditioning/conditioning_modules.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conditioning/flow_mlp_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Only the right operand broadcasts, so callers put the full-shaped tensor on the left and the
// scale on the right.
MulModule broadcasting_mul() {
    MulModule mul;
    mul.broadcast_rhs = true;
    return mul;
}

AddModule broadcasting_add() {
    AddModule add;
    add.broadcast_rhs = true;
    return add;
}

// The H columns of modulation from index * H plus table row index at the input's rank.
TensorValue table_modulation(core::ModuleBuildContext& context, const TensorValue& modulation, const TensorValue& table,
                             std::int64_t index, std::int64_t hidden, std::uint64_t rank) {
    const auto last = static_cast<std::int32_t>(modulation.shape.rank - 1);
    // With hidden 256 and index 1, this takes columns 256 to 511 of the last axis; the leading
    // axes of modulation stay as they are.
    const TensorValue columns = SliceModule({last, index * hidden, hidden}).build(context, modulation);
    // The row is given an addressable layout before the reshape, because ggml reshapes only
    // contiguous tensors.
    const TensorValue row =
        core::ensure_backend_addressable_layout(context, SliceModule({0, index, 1}).build(context, table));
    // The row's H values move to the last axis with 1 on the others, for example [1, 1, 256] at
    // rank 3, so one table row is added at every batch entry and frame.
    const TensorValue widened = core::reshape_tensor(context, row, broadcast_shape(rank, rank - 1, hidden));
    return broadcasting_add().build(context, columns, widened);
}

}  // namespace

TensorValue LayerScaleModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                    const LayerScaleWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    // ggml_repeat asserts on a scale it cannot tile, which would end the process.
    if (!input.valid() || !weights.scale.valid() || !ggml_can_repeat(weights.scale.tensor, input.tensor)) {
        throw std::runtime_error("LayerScale scale " + weights.scale.shape.to_string() +
                                 " does not broadcast to input " + input.shape.to_string());
    }
    // Each scale extent has only to divide the input's: a scale of [256] covers [2, 50, 256], and
    // 4 values along an axis of 8 would be used twice.
    ggml_tensor* scale = ggml_repeat(ctx, weights.scale.tensor, input.tensor);
    return core::wrap_tensor(ggml_mul(ctx, input.tensor, scale), input.shape, GGML_TYPE_F32);
}

SpeakerConditioningModule::SpeakerConditioningModule(SpeakerConditioningConfig config) : config_(config) {
    require_positive(config_.hidden_size, "SpeakerConditioningConfig.hidden_size");
    require_positive(config_.speaker_dim, "SpeakerConditioningConfig.speaker_dim");
}

TensorValue SpeakerConditioningModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                             const TensorValue& speaker,
                                             const SpeakerConditioningWeights& weights) const {
    core::validate_rank_between(input, 1, 4, "input");
    // The rank check above has to come first, since this line reads dims[0]. The batch must match
    // exactly: one speaker row for an input batch of 2 throws and is not broadcast.
    core::validate_shape(speaker, TensorShape::from_dims({input.shape.dims[0], config_.speaker_dim}), "speaker");
    core::validate_last_dim(input, config_.hidden_size, "input");
    const LinearModule projection({config_.speaker_dim, config_.hidden_size, config_.use_bias});
    const TensorValue p = projection.build(context, speaker, weights.projection);
    // For an input of [2, 50, 256] the projection is [2, 256]; it is fitted to the input's rank so
    // that all 50 frames of a batch entry receive the same offset.
    return broadcasting_add().build(context, input, expand_conditioning_like(context, p, input));
}

FiLMModule::FiLMModule(FiLMConfig config) : config_(config) {
    require_positive(config_.hidden_size, "FiLMConfig.hidden_size");
    require_positive(config_.conditioning_dim, "FiLMConfig.conditioning_dim");
}

TensorValue FiLMModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                              const TensorValue& conditioning, const FiLMWeights& weights) const {
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_shape(conditioning, TensorShape::from_dims({input.shape.dims[0], config_.conditioning_dim}),
                         "conditioning");
    core::validate_last_dim(input, config_.hidden_size, "input");
    // One projection module serves both gamma and beta, as it holds sizes and the bias flag but no
    // weights; use_bias therefore applies to both.
    const LinearModule projection({config_.conditioning_dim, config_.hidden_size, config_.use_bias});
    const TensorValue gamma =
        expand_conditioning_like(context, projection.build(context, conditioning, weights.gamma), input);
    const TensorValue beta =
        expand_conditioning_like(context, projection.build(context, conditioning, weights.beta), input);
    // Gamma multiplies the input directly, with no 1 added as in AdaptiveLayerNormModule. A gamma
    // of 0 erases the input and leaves beta alone; gamma 1 and beta 0 leave it unchanged.
    return broadcasting_add().build(context, broadcasting_mul().build(context, input, gamma), beta);
}

AdaptiveLayerNormModule::AdaptiveLayerNormModule(AdaptiveLayerNormConfig config) : config_(config) {
    // The shift and scale indices are not checked here, because only the table overload of build
    // uses them.
    require_positive(config_.hidden_size, "AdaptiveLayerNormConfig.hidden_size");
}

TensorValue AdaptiveLayerNormModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                           const AdaptiveLayerNormParameters& parameters, ggml_cgraph* graph) const {
    const std::int64_t hidden = config_.hidden_size;
    core::validate_last_dim(input, hidden, "input");
    core::validate_last_dim(parameters.scale, hidden, "scale");
    const auto mode = static_cast<AdaptiveLayerNormMode>(config_.mode);
    // Scale mode returns before the shift is looked at, so parameters.shift may stay unset, and
    // the scale is applied as it is, without the added 1.
    if (mode == AdaptiveLayerNormMode::Scale) {
        return broadcasting_mul().build(context, input, parameters.scale);
    }
    core::validate_last_dim(parameters.shift, hidden, "shift");
    // Both affine flags are off, which is why the norms below are built with empty weights: the
    // scale and shift come from the parameters.
    const NormConfig plain{hidden, config_.eps, false, false};
    TensorValue n = input;
    // A mode that matches neither branch leaves n as the raw input; that is how Affine works.
    if (mode == AdaptiveLayerNormMode::LayerNormAffine) {
        n = LayerNormModule(plain).build(context, input, {});
    } else if (mode == AdaptiveLayerNormMode::RmsAffine) {
        n = RMSNormModule(plain).build(context, input, {});
    }
    // The module computes x * 1 + 1, so a scale and shift of 0 pass the normalised input through.
    // With n = 3, scale 0.5 and shift 2 the result is 3 * 1.5 + 2 = 6.5.
    const TensorValue one_plus_scale =
        ScaleBiasModule({1.0f, 1.0f})
            .build(context, core::ensure_backend_addressable_layout(context, parameters.scale));
    // If the graph were expanded from the final sum alone, the scale's node would land between
    // norm and product, and any nodes computing the shift between product and sum. Adding both now
    // keeps them out of that chain.
    if (graph != nullptr) {
        ggml_build_forward_expand(graph, one_plus_scale.tensor);
        ggml_build_forward_expand(graph, parameters.shift.tensor);
    }
    const TensorValue m = broadcasting_mul().build(context, n, one_plus_scale);
    return broadcasting_add().build(context, m, parameters.shift);
}

TensorValue AdaptiveLayerNormModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                           const TensorValue& modulation,
                                           const AdaptiveLayerNormWeights& weights) const {
    const std::int64_t hidden = config_.hidden_size;
    const auto mode = static_cast<AdaptiveLayerNormMode>(config_.mode);
    if (config_.scale_index < 0) {
        throw std::runtime_error("AdaptiveLayerNormConfig.scale_index must be non-negative");
    }
    // A negative shift index is accepted in Scale mode, where no shift is read.
    if (config_.shift_index < 0 && mode != AdaptiveLayerNormMode::Scale) {
        throw std::runtime_error("AdaptiveLayerNormConfig.shift_index must be non-negative unless mode is Scale");
    }
    core::validate_last_dim(input, hidden, "input");
    if (!modulation.valid() || modulation.shape.rank != input.shape.rank) {
        throw std::runtime_error("AdaptiveLayerNorm modulation rank must match input rank");
    }
    // Each leading axis must be 1 or equal to the input's. For an input of [2, 50, 256],
    // modulation of [2, 1, 512] passes and [2, 25, 512] throws. Writing the bound as i + 1 avoids
    // an unsigned wrap at rank 0.
    for (std::uint64_t i = 0; i + 1 < input.shape.rank; ++i) {
        if (modulation.shape.dims[i] != 1 && modulation.shape.dims[i] != input.shape.dims[i]) {
            throw std::runtime_error(
                "AdaptiveLayerNorm modulation shape must match or broadcast to input except the last dimension");
        }
    }
    const TensorValue& table = weights.table;
    if (!table.valid() || table.shape.rank != 2 || table.shape.dims[1] != hidden) {
        throw std::runtime_error("AdaptiveLayerNorm table shape mismatch");
    }
    // The larger index decides both limits: with hidden 256 and indices 0 and 1, the table needs
    // at least 2 rows and modulation at least 512 columns.
    const std::int64_t k = std::max(config_.shift_index, config_.scale_index);
    if (k >= table.shape.dims[0] || modulation.shape.last_dim() < hidden * (k + 1)) {
        throw std::runtime_error("AdaptiveLayerNorm modulation/table index out of range");
    }

    const std::uint64_t rank = input.shape.rank;
    const TensorValue scale = table_modulation(context, modulation, table, config_.scale_index, hidden, rank);
    if (mode == AdaptiveLayerNormMode::Scale) {
        return broadcasting_mul().build(context, input, scale);
    }
    const TensorValue shift = table_modulation(context, modulation, table, config_.shift_index, hidden, rank);
    if (mode == AdaptiveLayerNormMode::LayerNormAffine) {
        // Naming the struct selects the other overload, and its fields are filled in declaration
        // order, shift before scale. No graph is passed, so node order is left to the caller's
        // later expansion.
        return build(context, input, AdaptiveLayerNormParameters{shift, scale});
    }
    TensorValue n = input;
    if (mode == AdaptiveLayerNormMode::RmsAffine) {
        n = RMSNormModule({hidden, config_.eps, false, false}).build(context, input, {});
    }
    // The scale comes straight from an addition here and is not a slice, so it skips the layout
    // step that the other overload applies to a caller's tensor.
    const TensorValue one_plus_scale = ScaleBiasModule({1.0f, 1.0f}).build(context, scale);
    const TensorValue m = broadcasting_mul().build(context, n, one_plus_scale);
    return broadcasting_add().build(context, m, shift);
}

PriorEncoderBlockModule::PriorEncoderBlockModule(PriorEncoderBlockConfig config) : config_(config) {
    require_positive(config_.hidden_size, "PriorEncoderBlockConfig.hidden_size");
    require_positive(config_.latent_size, "PriorEncoderBlockConfig.latent_size");
}

TensorValue PriorEncoderBlockModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                           const PriorEncoderBlockWeights& weights) const {
    core::validate_last_dim(input, config_.hidden_size, "input");
    const LinearModule linear({config_.hidden_size, config_.latent_size, config_.use_bias});
    const TensorValue y = GeluModule({0}).build(context, linear.build(context, input, weights.linear));
    // The norm works on the projected width: [2, 10, 256] with latent_size 64 becomes [2, 10, 64]
    // first. Unlike the norms in AdaptiveLayerNormModule, this one has both affine flags on.
    return LayerNormModule({config_.latent_size, config_.eps, true, true}).build(context, y, weights.norm);
}

SqueezeExcite1dModule::SqueezeExcite1dModule(SqueezeExcite1dConfig config) : config_(config) {
    require_positive(config_.channels, "SqueezeExcite1dConfig.channels");
    require_positive(config_.hidden_channels, "SqueezeExcite1dConfig.hidden_channels");
}

TensorValue SqueezeExcite1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const SqueezeExcite1dWeights& weights) const {
    core::validate_rank_between(input, 3, 3, "input");
    // Batch and frames are compared with themselves, so the channel count is the only extent this
    // can reject.
    core::validate_shape(input, TensorShape::from_dims({input.shape.dims[0], config_.channels, input.shape.dims[2]}),
                         "input");
    // Averaging over the last axis leaves one value per channel, so the gate does not depend on
    // the order of frames.
    TensorValue s = ReduceMeanModule({-1}).build(context, input);
    // With kernel size 1 on a single frame, the convolution acts as a linear layer across
    // channels; fc2 then returns to the original channel count.
    s = Conv1dModule({config_.channels, config_.hidden_channels, 1, 1, 0, 1, config_.use_bias})
            .build(context, s, weights.fc1);
    s = ReluModule{}.build(context, s);
    s = Conv1dModule({config_.hidden_channels, config_.channels, 1, 1, 0, 1, config_.use_bias})
            .build(context, s, weights.fc2);
    s = SigmoidModule{}.build(context, s);
    // This product does not broadcast, so the gate is first repeated over the frames. A channel
    // holding 1, 2, 3 with a gate of 0.5 becomes 0.5, 1, 1.5.
    return MulModule{}.build(context, input, RepeatModule({input.shape}).build(context, s));
}

}  // namespace engine::modules
