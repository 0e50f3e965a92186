/*
 * Reorders axes by translating a logical permutation, outermost axis first, into the arguments of
 * ggml_permute, which count from the innermost axis. One loop checks the entries and fills both
 * the output shape and the ggml permutation, so the two cannot disagree.
 */
#include "engine/modules/layout/transpose_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue TransposeModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const auto rank = static_cast<int>(input.shape.rank);
    if (config_.rank != input.shape.rank) {
        throw std::runtime_error("Transpose config rank does not match input rank");
    }
    core::TensorShape output = input.shape;
    std::array<bool, 4> seen{};
    // Starting from the identity keeps the ggml axes at and above the rank in place.
    std::array<int, 4> permutation{0, 1, 2, 3};
    // Since rank entries must be in range and distinct, each input axis is used exactly once.
    // Example: input [2, 5, 7] with axes {2, 0, 1} gives output [7, 2, 5] and permutation {2, 0,
    // 1, 3}.
    for (int i = 0; i < rank; ++i) {
        const std::int32_t axis = config_.axes[static_cast<std::size_t>(i)];
        if (axis < 0 || axis >= rank) {
            throw std::runtime_error("Transpose axis out of range");
        }
        if (seen[static_cast<std::size_t>(axis)]) {
            throw std::runtime_error("Transpose axes must form a permutation");
        }
        seen[static_cast<std::size_t>(axis)] = true;
        output.dims[static_cast<std::size_t>(i)] = input.shape.dims[static_cast<std::size_t>(axis)];
        // ggml_permute says where each source axis goes.
        permutation[static_cast<std::size_t>(core::logical_axis_to_ggml_axis(rank, axis))] = rank - 1 - i;
    }
    ggml_tensor* view = ggml_permute(ctx, input.tensor, permutation[0], permutation[1], permutation[2], permutation[3]);
    return core::wrap_tensor(view, output, input.type);
}

}  // namespace engine::modules
