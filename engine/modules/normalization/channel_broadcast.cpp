/*
 * Turns a channel vector into a tensor of the target's full shape, so that scaling and shifting
 * can run element by element. The two public functions differ only in the axis they hand to
 * broadcast_shape; the checking, casting and repeating is shared.
 */
#include "engine/modules/normalization/channel_broadcast.h"

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

TensorValue tile_channels(const core::ModuleBuildContext& context, const TensorValue& vector, const TensorValue& target,
                          std::int64_t channels, const char* name, const TensorShape& shaped) {
    ggml_context* ctx = require_ggml(context);
    core::validate_shape(vector, TensorShape::from_dims({channels}), name);
    const TensorValue reshaped = core::reshape_tensor(context, cast_to_f32(context, vector), shaped);
    return core::wrap_tensor(ggml_repeat(ctx, reshaped.tensor, target.tensor), target.shape, GGML_TYPE_F32);
}

}  // namespace

TensorValue repeat_channels(const core::ModuleBuildContext& context, const TensorValue& vector,
                            const TensorValue& target, std::int64_t channels, const char* name) {
    const std::uint64_t rank = target.shape.rank;
    // For a target [2, 8, 50], rank - 2 is 1: the 8 values are shaped [1, 8, 1], then repeated
    // over 2 items and 50 frames.
    return tile_channels(context, vector, target, channels, name, broadcast_shape(rank, rank - 2, channels));
}

TensorValue repeat_channels_2d(const core::ModuleBuildContext& context, const TensorValue& vector,
                               const TensorValue& target, std::int64_t channels, const char* name) {
    // Axis 1 is fixed here because rank - 2 would be the height axis of a rank-4 target.
    return tile_channels(context, vector, target, channels, name, broadcast_shape(4, 1, channels));
}

}  // namespace engine::modules
