/*
 * Appends ggml nodes that multiply each channel by a stored scale and add a stored bias. Nothing
 * is measured from the input, so an item's result does not depend on the rest of its batch. Both
 * build methods go through scale_and_shift, passing the one rank they accept, a name for errors
 * and the tiling function for that rank. The constructors reject a channel count below one, so
 * build only has to match tensors against it.
 */
#include "engine/modules/normalization/batch_norm_eval_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/module_build.h"
#include "engine/modules/normalization/channel_broadcast.h"

namespace engine::modules {

using core::TensorValue;

namespace {

using ChannelBroadcast = TensorValue (*)(const core::ModuleBuildContext&, const TensorValue&, const TensorValue&,
                                         std::int64_t, const char*);

// The 1-D and 2-D forms differ only in rank, name and how the channel vectors are tiled.
TensorValue scale_and_shift(core::ModuleBuildContext& context, const TensorValue& input, const TensorValue& scale,
                            const TensorValue& bias, std::int64_t channels, std::uint64_t rank,
                            const std::string& module, ChannelBroadcast broadcast) {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, rank, rank, "input");
    // The rank check above guarantees that dims[1] exists; axis 1 holds the channels in both
    // layouts.
    if (input.shape.dims[1] != channels) {
        throw std::runtime_error(module + " input channel count mismatch");
    }
    const TensorValue x = core::ensure_backend_addressable_layout(context, cast_to_f32(context, input));
    const TensorValue s = broadcast(context, scale, x, channels, "scale");
    const TensorValue b = broadcast(context, bias, x, channels, "bias");
    // Scale first, then bias: with scale 0.5 and bias -1, a value of 3 becomes 0.5. The result is
    // F32 whatever type the input had.
    return core::wrap_tensor(ggml_add(ctx, ggml_mul(ctx, x.tensor, s.tensor), b.tensor), input.shape, GGML_TYPE_F32);
}

}  // namespace

BatchNorm1dEvalModule::BatchNorm1dEvalModule(BatchNorm1dEvalConfig config) : config_(config) {
    if (config_.channels <= 0) {
        throw std::runtime_error("BatchNorm1dEvalConfig.channels must be positive");
    }
}

TensorValue BatchNorm1dEvalModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const BatchNorm1dEvalWeights& weights) const {
    return scale_and_shift(context, input, weights.scale, weights.bias, config_.channels, 3, "BatchNorm1dEval",
                           repeat_channels);
}

BatchNorm2dEvalModule::BatchNorm2dEvalModule(BatchNorm2dEvalConfig config) : config_(config) {
    if (config_.channels <= 0) {
        throw std::runtime_error("BatchNorm2dEvalConfig.channels must be positive");
    }
}

TensorValue BatchNorm2dEvalModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const BatchNorm2dEvalWeights& weights) const {
    // Rank 4 needs repeat_channels_2d, since repeat_channels would line the channels up with the
    // height axis.
    return scale_and_shift(context, input, weights.scale, weights.bias, config_.channels, 4, "BatchNorm2dEval",
                           repeat_channels_2d);
}

}  // namespace engine::modules
