/*
 * Adds one concat node for two tensors after checking axis, rank, the other dimensions and element
 * type, so that bad input raises an exception here instead of reaching ggml.
 */
#include "engine/modules/layout/concat_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorValue;

TensorValue ConcatModule::build(core::ModuleBuildContext& context, const TensorValue& lhs,
                                const TensorValue& rhs) const {
    ggml_context* ctx = require_ggml(context);
    const auto rank = static_cast<std::int32_t>(lhs.shape.rank);
    // Negative axes are refused, not counted from the end.
    if (config_.axis < 0 || config_.axis >= rank) {
        throw std::runtime_error("Concat axis is out of bounds");
    }
    // Must precede the loop below, which indexes both shapes by the rank of lhs.
    if (rhs.shape.rank != lhs.shape.rank) {
        throw std::runtime_error("Concat inputs must have the same rank");
    }
    const auto axis = static_cast<std::uint64_t>(config_.axis);
    for (std::uint64_t i = 0; i < lhs.shape.rank; ++i) {
        if (i != axis && lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("Concat non-axis dimensions must match");
        }
    }
    // ggml_concat asserts on mixed types, which would end the process.
    if (lhs.tensor->type != rhs.tensor->type) {
        throw std::runtime_error("Concat inputs must have the same element type");
    }
    // Only the joined axis grows: [2, 3, 8] and [2, 5, 8] on axis 1 give [2, 8, 8].
    const core::TensorShape output = with_dim(lhs.shape, axis, lhs.shape.dims[axis] + rhs.shape.dims[axis]);
    // ggml numbers dimensions from the innermost outward, so the logical axis is converted first;
    // the last axis becomes 0.
    ggml_tensor* node =
        ggml_concat(ctx, lhs.tensor, rhs.tensor, core::logical_axis_to_ggml_axis(rank, config_.axis));
    if (config_.concat_lowering) {
        ggml_concat_set_lowering(node, 1);
    }
    return core::wrap_tensor(node, output, lhs.type);
}

}  // namespace engine::modules
