/*
 * Builds ggml graph nodes for MLP stacks whose layer norms are steered by a conditioning vector.
 * The flow modules project input and condition to the hidden width, and the timed variant adds the
 * average of two time embeddings to the projected condition. The result runs through the residual
 * blocks and then the final projection, which each derive their own shift and scale (the blocks
 * also a gate) from that same conditioning. Constructors check sizes, and the build methods leave
 * the configuration unchanged, so one module can be built several times with different weights.
 */
#include "engine/modules/conditioning/flow_mlp_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Slice count of the last axis starting at index * width, expanded like target and addressable.
TensorValue modulation_part(core::ModuleBuildContext& context, const TensorValue& modulation, std::int64_t index,
                            std::int64_t width, const TensorValue& target) {
    // The parts lie side by side on the last axis: with width 512, index 2 takes elements 1024 to
    // 1535.
    const auto last = static_cast<std::int32_t>(modulation.shape.rank - 1);
    const TensorValue part = SliceModule({last, index * width, width}).build(context, modulation);
    return core::ensure_backend_addressable_layout(context, expand_conditioning_like(context, part, target));
}

// Linear of SiLU(conditioning): the modulation vectors of both adaptive blocks.
TensorValue project_modulation(core::ModuleBuildContext& context, const TensorValue& conditioning,
                               const LinearWeights& weights, const AdaLNResidualMLPConfig& config, std::int64_t parts) {
    // The activation sits before the linear layer, so the modulation values themselves are
    // unbounded and can be negative.
    const TensorValue activated = SiluModule{}.build(context, conditioning);
    // The output width is parts * hidden_size, so it must agree with the indices the caller then
    // slices: 3 parts in the residual block, 2 in the final projection.
    return LinearModule({config.conditioning_size, parts * config.hidden_size, config.use_bias})
        .build(context, activated, weights);
}

// n + n * scale + shift, addressable.
TensorValue modulate(core::ModuleBuildContext& context, const TensorValue& n, const TensorValue& shift,
                     const TensorValue& scale) {
    // Broadcasting on the right is needed because expand_conditioning_like returns a conditioning
    // of equal rank untouched, which may still have singleton axes.
    MulModule mul;
    mul.broadcast_rhs = true;
    AddModule add;
    add.broadcast_rhs = true;
    // Computed as n + n * scale, so a scale of 0 means "unchanged" and no constant 1 tensor is
    // needed. With n = 2, scale = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4.
    const TensorValue scaled = add.build(context, n, mul.build(context, n, scale));
    return core::ensure_backend_addressable_layout(context, add.build(context, scaled, shift));
}

// Shared by both flow constructors; name is the prefix that tells their error messages apart.
// Requiring positive layers also rules out a stack without residual blocks.
void check_flow_config(const ConditionedFlowMLPConfig& config, const std::string& name) {
    require_positive(config.input_size, name + ".input_size");
    require_positive(config.hidden_size, name + ".hidden_size");
    require_positive(config.condition_size, name + ".condition_size");
    require_positive(config.output_size, name + ".output_size");
    require_positive(config.layers, name + ".layers");
}

// The blocks and the final projection over the projected input h and conditioning c.
TensorValue build_flow_stack(core::ModuleBuildContext& context, const ConditionedFlowMLPConfig& config, TensorValue h,
                             const TensorValue& c, const std::vector<AdaLNResidualMLPWeights>& blocks,
                             const FinalAdaLNProjectionWeights& final) {
    // The conditioning size equals the hidden size here because c has already been projected to
    // that width by the caller. One block object serves the whole stack, since only the weights
    // differ between layers.
    const AdaLNResidualMLPModule block(
        {config.hidden_size, config.hidden_size, config.hidden_size, config.eps, config.use_bias});
    // The loop follows the weights and not config.layers, so the callers compare the two counts
    // first. Each block reads the previous block's h but the same c.
    for (const AdaLNResidualMLPWeights& weights : blocks) {
        h = block.build(context, h, c, weights);
    }
    // The second field is intermediate_size, which the final projection uses as its output width.
    const FinalAdaLNProjectionModule projection(
        {config.hidden_size, config.output_size, config.hidden_size, config.eps, config.use_bias});
    return projection.build(context, h, c, final);
}

// Input and output widths are passed explicitly so that a weight of another shape conflicts with
// the configuration instead of silently defining it.
TensorValue project(core::ModuleBuildContext& context, const TensorValue& input, std::int64_t in, std::int64_t out,
                    bool use_bias, const LinearWeights& weights) {
    return LinearModule({in, out, use_bias}).build(context, input, weights);
}

}  // namespace

TensorValue expand_conditioning_like(core::ModuleBuildContext& context, const TensorValue& conditioning,
                                     const TensorValue& target) {
    // Only the ranks are compared, so sizes that differ are left for the following broadcasting
    // node to accept or refuse.
    if (conditioning.shape.rank == target.shape.rank) {
        return conditioning;
    }
    if (conditioning.shape.rank + 1 != target.shape.rank) {
        throw std::runtime_error("Conditioning tensor rank is not broadcast-compatible with target");
    }
    // The new axis goes right after the first one: a part of shape [2, 512] for a target [2, 10,
    // 512] becomes [2, 1, 512] and is then tiled 10 times along axis 1.
    std::vector<std::int64_t> dims{conditioning.shape.dims[0], 1};
    for (std::uint64_t i = 1; i < conditioning.shape.rank; ++i) {
        dims.push_back(conditioning.shape.dims[i]);
    }
    // The layout is settled before the reshape because modulation_part passes in slices that cover
    // just a portion of each row.
    const TensorValue dense = core::ensure_backend_addressable_layout(context, conditioning);
    const TensorValue widened = core::reshape_tensor(context, dense, TensorShape::from_dims(dims));
    return RepeatModule({target.shape}).build(context, widened);
}

TimestepEmbeddingModule::TimestepEmbeddingModule(TimestepEmbeddingConfig config) : config_(config) {
    require_positive(config_.frequency_embedding_size, "TimestepEmbeddingConfig.frequency_embedding_size");
    require_positive(config_.hidden_size, "TimestepEmbeddingConfig.hidden_size");
    // Half of the features are cosines and half sines. With 257 the halves would be 128 each, and
    // their concatenation of 256 would no longer fit the input width of linear_1.
    if (config_.frequency_embedding_size % 2 != 0) {
        throw std::runtime_error("TimestepEmbeddingConfig.frequency_embedding_size must be even");
    }
}

TensorValue TimestepEmbeddingModule::build(core::ModuleBuildContext& context, const TensorValue& timestep,
                                           const TimestepEmbeddingWeights& weights) const {
    const std::int64_t half = config_.frequency_embedding_size / 2;
    const std::int64_t hidden = config_.hidden_size;
    // The last axis must be 1 because it is the one that gets tiled to the number of frequencies.
    core::validate_rank_between(timestep, 1, 4, "timestep");
    core::validate_last_dim(timestep, 1, "timestep");
    core::validate_shape(weights.freqs, TensorShape::from_dims({half}), "freqs");

    const std::uint64_t rank = timestep.shape.rank;
    // For a timestep of shape [2, 1] and a frequency size of 256, args_shape is [2, 128].
    const TensorShape args_shape = timestep.shape.with_last_dim(half);
    const TensorValue times = RepeatModule({args_shape}).build(context, timestep);
    // The frequencies become a row with singleton axes in front, for example [1, 128], so that
    // tiling repeats them for each timestep.
    const TensorValue freqs_row = core::reshape_tensor(context, weights.freqs, broadcast_shape(rank, rank - 1, half));
    const TensorValue freqs = RepeatModule({args_shape}).build(context, freqs_row);
    ggml_context* ctx = context.ggml;
    // Entry i of the last axis is time * freqs[i]. The time is used as given, so any scaling must
    // already be contained in it or in freqs.
    ggml_tensor* args = ggml_mul(ctx, times.tensor, freqs.tensor);
    const TensorValue cosines = core::wrap_tensor(ggml_cos(ctx, args), args_shape, GGML_TYPE_F32);
    const TensorValue sines = core::wrap_tensor(ggml_sin(ctx, args), args_shape, GGML_TYPE_F32);
    // Cosines come first; linear_1 has a column for each position, so swapping the operands would
    // feed its weights the wrong features.
    const TensorValue e = ConcatModule({static_cast<std::int32_t>(rank - 1)}).build(context, cosines, sines);

    TensorValue h = project(context, e, config_.frequency_embedding_size, hidden, true, weights.linear_1);
    h = SiluModule{}.build(context, h);
    h = project(context, h, hidden, hidden, true, weights.linear_2);
    // Mode 2 returns before rms_weight is looked at, which is why that weight may be absent in
    // this mode.
    if (config_.norm_mode == 2) {
        return h;
    }
    if (!weights.has_rms_weight) {
        throw std::runtime_error("TimestepEmbeddingWeights.rms_weight is required");
    }
    if (config_.norm_mode == 1) {
        const RMSNormModule norm({hidden, config_.norm_eps, true, false});
        return norm.build(context, h, {weights.rms_weight, true, {}, false});
    }

    // Scaled by the weight over the standard deviation; h itself is not centred.
    core::validate_shape(weights.rms_weight, TensorShape::from_dims({hidden}), "alpha");
    // Every norm_mode other than 1 and 2 arrives here. ggml_mean averages over ggml's first
    // dimension, which holds this tensor's last axis, so there is one mean per embedding vector.
    ggml_tensor* mean = ggml_mean(ctx, h.tensor);
    ggml_tensor* centred = ggml_sub(ctx, h.tensor, mean);
    ggml_tensor* variance = ggml_mean(ctx, ggml_sqr(ctx, centred));
    // Turns the mean square into the unbiased variance: for the values 1, 2, 3, 4 the mean square
    // is 1.25, and 1.25 * 4 / 3 is about 1.667. A width of 1 is left out because hidden - 1 would
    // be a zero divisor.
    if (hidden >= 2) {
        variance = ggml_scale(ctx, variance, static_cast<float>(hidden) / static_cast<float>(hidden - 1));
    }
    // The epsilon is added to the variance under the root, so with a positive norm_eps a vector of
    // equal entries does not divide by zero.
    ggml_tensor* deviation = ggml_sqrt(ctx, ggml_scale_bias(ctx, variance, 1.0f, config_.norm_eps));
    const TensorValue weight_row = core::reshape_tensor(context, cast_to_f32(context, weights.rms_weight),
                                                        broadcast_shape(h.shape.rank, h.shape.rank - 1, hidden));
    // The weight varies along the last axis and the deviation over the leading ones, so both are
    // tiled to h's shape before the division.
    ggml_tensor* factor =
        ggml_div(ctx, ggml_repeat(ctx, weight_row.tensor, h.tensor), ggml_repeat(ctx, deviation, h.tensor));
    return core::wrap_tensor(ggml_mul(ctx, h.tensor, factor), h.shape, GGML_TYPE_F32);
}

AdaLNResidualMLPModule::AdaLNResidualMLPModule(AdaLNResidualMLPConfig config) : config_(config) {
    require_positive(config_.hidden_size, "AdaLNResidualMLPConfig.hidden_size");
    require_positive(config_.intermediate_size, "AdaLNResidualMLPConfig.intermediate_size");
    require_positive(config_.conditioning_size, "AdaLNResidualMLPConfig.conditioning_size");
}

TensorValue AdaLNResidualMLPModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                          const TensorValue& conditioning,
                                          const AdaLNResidualMLPWeights& weights) const {
    const std::int64_t hidden = config_.hidden_size;
    // All three parts come from one projection; their order of shift, scale, gate is fixed by the
    // layout of the modulation weights.
    const TensorValue modulation = project_modulation(context, conditioning, weights.modulation, config_, 3);
    const TensorValue shift = modulation_part(context, modulation, 0, hidden, input);
    const TensorValue scale = modulation_part(context, modulation, 1, hidden, input);
    const TensorValue gate = modulation_part(context, modulation, 2, hidden, input);

    // This norm has a learned weight and bias of its own, applied before the conditioning's scale
    // and shift.
    const LayerNormModule norm({input.shape.last_dim(), config_.eps, true, true});
    const TensorValue n = core::ensure_backend_addressable_layout(context, norm.build(context, input, weights.norm));
    const TensorValue x = modulate(context, n, shift, scale);

    TensorValue y = project(context, x, hidden, config_.intermediate_size, config_.use_bias, weights.fc1);
    y = core::ensure_backend_addressable_layout(context, SiluModule{}.build(context, y));
    y = project(context, y, config_.intermediate_size, hidden, config_.use_bias, weights.fc2);
    // The gate multiplies only the MLP branch. Where it is 0 the block returns its input
    // unchanged, whatever fc1 and fc2 hold.
    MulModule mul;
    mul.broadcast_rhs = true;
    return AddModule{}.build(context, input, mul.build(context, y, gate));
}

FinalAdaLNProjectionModule::FinalAdaLNProjectionModule(AdaLNResidualMLPConfig config) : config_(config) {
    require_positive(config_.hidden_size, "FinalAdaLNProjectionModule.hidden_size");
    require_positive(config_.conditioning_size, "FinalAdaLNProjectionModule.conditioning_size");
}

TensorValue FinalAdaLNProjectionModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                              const TensorValue& conditioning,
                                              const FinalAdaLNProjectionWeights& weights) const {
    const std::int64_t hidden = config_.hidden_size;
    // Two parts suffice: there is no residual path here, and so no gate.
    const TensorValue modulation = project_modulation(context, conditioning, weights.modulation, config_, 2);
    const TensorValue shift = modulation_part(context, modulation, 0, hidden, input);
    const TensorValue scale = modulation_part(context, modulation, 1, hidden, input);

    const TensorValue dense = core::ensure_backend_addressable_layout(context, input);
    // ggml_norm is called directly because this norm has no learned parameters; the conditioning
    // alone supplies scale and shift. It normalizes along the last axis, like the blocks.
    const TensorValue n =
        core::wrap_tensor(ggml_norm(context.ggml, dense.tensor, config_.eps), input.shape, GGML_TYPE_F32);
    const TensorValue x = modulate(context, n, shift, scale);
    return project(context, x, hidden, config_.intermediate_size, config_.use_bias, weights.linear);
}

ConditionedFlowMLPModule::ConditionedFlowMLPModule(ConditionedFlowMLPConfig config) : config_(config) {
    check_flow_config(config_, "ConditionedFlowMLPConfig");
}

TensorValue ConditionedFlowMLPModule::build(core::ModuleBuildContext& context, const TensorValue& condition,
                                            const TensorValue& input, const ConditionedFlowMLPWeights& weights) const {
    // Checked before any node is created, since a shorter or longer vector would otherwise build a
    // network of another depth without an error.
    if (static_cast<std::int64_t>(weights.blocks.size()) != config_.layers) {
        throw std::runtime_error(
            "ConditionedFlowMLPWeights layer count does not match ConditionedFlowMLPConfig.layers");
    }
    const TensorValue h =
        project(context, input, config_.input_size, config_.hidden_size, config_.use_bias, weights.input_proj);
    // The condition is brought to the hidden width because build_flow_stack uses that width as the
    // conditioning size.
    const TensorValue c =
        project(context, condition, config_.condition_size, config_.hidden_size, config_.use_bias, weights.cond_proj);
    return build_flow_stack(context, config_, h, c, weights.blocks, weights.final);
}

TimedConditionedFlowMLPModule::TimedConditionedFlowMLPModule(ConditionedFlowMLPConfig config) : config_(config) {
    check_flow_config(config_, "TimedConditionedFlowMLPConfig");
}

TensorValue TimedConditionedFlowMLPModule::build(core::ModuleBuildContext& context, const TensorValue& condition,
                                                 const TensorValue& first_time, const TensorValue& second_time,
                                                 const TensorValue& input,
                                                 const TimedConditionedFlowMLPWeights& weights) const {
    if (static_cast<std::int64_t>(weights.blocks.size()) != config_.layers) {
        throw std::runtime_error("TimedConditionedFlowMLPWeights layer count does not match config.layers");
    }
    const TensorValue h =
        project(context, input, config_.input_size, config_.hidden_size, config_.use_bias, weights.input_proj);
    const TensorValue projected =
        project(context, condition, config_.condition_size, config_.hidden_size, config_.use_bias, weights.cond_proj);
    // The frequency size is fixed at 256, so each freqs weight must have 128 entries. One module
    // serves both times with separate weights; time_norm_mode 2, the default, makes their
    // rms_weight unnecessary.
    const TimestepEmbeddingModule embedding({256, config_.hidden_size, 1e-5f, config_.time_norm_mode});
    const TensorValue te1 = embedding.build(context, first_time, weights.first_time_embed);
    const TensorValue te2 = embedding.build(context, second_time, weights.second_time_embed);
    // Averages the embeddings instead of summing them: entries 0.2 and 0.6 give 0.4.
    const TensorValue times = ScaleBiasModule({0.5f, 0.0f}).build(context, AddModule{}.build(context, te1, te2));
    AddModule add;
    add.broadcast_rhs = true;
    // The projected condition is the left operand, so it sets the result's shape and the time
    // embedding broadcasts to it.
    const TensorValue c = add.build(context, projected, times);
    return build_flow_stack(context, config_, h, c, weights.blocks, weights.final);
}

}  // namespace engine::modules
