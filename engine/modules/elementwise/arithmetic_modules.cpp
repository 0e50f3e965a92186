/*
 * Adds element-wise arithmetic nodes to a ggml graph; a build call computes no values itself. The
 * modules obtain the ggml context, check the operands, normally bring them into a dense layout,
 * and wrap the new node with the logical shape of the first operand. Add and Mul share one shape
 * rule, switched by their broadcast flag, while the residual and bypass forms want full-size
 * operands of equal shape.
 */
#include "engine/modules/elementwise/arithmetic_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

namespace {

// The shared rhs rule of Add and Mul: the same shape, or with broadcasting anything ggml can tile.
void check_rhs(const TensorValue& lhs, const TensorValue& rhs, bool broadcast, const std::string& module) {
    if (!broadcast) {
        core::validate_shape(rhs, lhs.shape, module + " rhs");
        return;
    }
    // Validity is tested first because ggml_can_repeat reads both tensors. Each lhs extent must be
    // a multiple of the matching rhs extent: an rhs row of 4 tiles an lhs row of 8 but not one of
    // 6.
    if (!lhs.valid() || !rhs.valid() || !ggml_can_repeat(rhs.tensor, lhs.tensor)) {
        throw std::runtime_error(module + " rhs shape cannot broadcast to lhs");
    }
}

}  // namespace

TensorValue AddModule::build(core::ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) const {
    ggml_context* ctx = require_ggml(context);
    check_rhs(lhs, rhs, broadcast_rhs, "Add");
    if (preserve_type && lhs.type != rhs.type) {
        throw std::runtime_error("Add input types must match when preserving the result type");
    }
    const TensorValue a = make_dense(context, lhs);
    const TensorValue b = make_dense(context, rhs);
    // lhs has to stay the first operand: ggml repeats the second one and gives the result the
    // shape of the first. preserve_type changes only the type recorded on the wrapper.
    return core::wrap_tensor(ggml_add(ctx, a.tensor, b.tensor), lhs.shape, preserve_type ? lhs.type : GGML_TYPE_F32);
}

TensorValue MulModule::build(core::ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) const {
    ggml_context* ctx = require_ggml(context);
    check_rhs(lhs, rhs, broadcast_rhs, "Mul");
    // With inputs_as_is the operands reach ggml_mul with their own strides, so the caller answers
    // for their layout.
    const TensorValue a = inputs_as_is ? lhs : make_dense(context, lhs);
    const TensorValue b = inputs_as_is ? rhs : make_dense(context, rhs);
    return core::wrap_tensor(ggml_mul(ctx, a.tensor, b.tensor), lhs.shape, GGML_TYPE_F32);
}

TensorValue ResidualAddModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                     const TensorValue& residual) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_shape(residual, input.shape, "ResidualAdd residual");
    const TensorValue a = make_dense(context, input);
    const TensorValue b = make_dense(context, residual);
    return core::wrap_tensor(ggml_add(ctx, a.tensor, b.tensor), input.shape, GGML_TYPE_F32);
}

// A scale of 0 yields original and 1 yields transformed; with original 2, transformed 10 and scale
// 0.25 the result is 2 + 8 * 0.25 = 4.
TensorValue ScaledBypassModule::build(core::ModuleBuildContext& context, const TensorValue& original,
                                      const TensorValue& transformed, const TensorValue& channel_scale) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(original, 1, 4, "original");
    core::validate_shape(transformed, original.shape, "ScaledBypass transformed");
    const std::int64_t channels = original.shape.last_dim();
    core::validate_shape(channel_scale, core::TensorShape::from_dims({channels}), "channel_scale");

    const TensorValue x = make_dense(context, original);
    const TensorValue y = make_dense(context, transformed);
    const std::uint64_t rank = original.shape.rank;
    const TensorValue scale =
        core::reshape_tensor(context, channel_scale, broadcast_shape(rank, rank - 1, channels));
    ggml_tensor* repeated = ggml_repeat(ctx, scale.tensor, x.tensor);
    ggml_tensor* delta = ggml_mul(ctx, ggml_sub(ctx, y.tensor, x.tensor), repeated);
    return core::wrap_tensor(ggml_add(ctx, x.tensor, delta), original.shape, GGML_TYPE_F32);
}

TensorValue ScaleBiasModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    // The kernel walks rows as one padded block: an offset view of one batch row is contiguous
    // without being padded, so such views are copied first.
    const ggml_tensor* t = input.tensor;
    // nb[1] is not compared with the row length, so gaps after rows pass, but rows and batches
    // must follow without gaps. A 4-row view with nb[1] = 64 that keeps its parent's nb[2] = 640
    // fails, since 64 * 4 = 256, and gets copied.
    const bool padded = t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] &&
                        t->nb[3] == t->nb[2] * t->ne[2];
    ggml_tensor* source = padded ? input.tensor : ggml_cont(ctx, input.tensor);
    ggml_tensor* node = ggml_scale_bias(ctx, source, config_.scale, config_.bias);
    return core::wrap_tensor(node, input.shape, node->type);
}

}  // namespace engine::modules
