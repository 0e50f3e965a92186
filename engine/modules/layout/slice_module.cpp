/*
 * Cuts a range out of one logical axis by creating a ggml view, so the result shares the input's
 * memory. The bounds are checked first because the view's byte offset is computed straight from
 * them.
 */
#include "engine/modules/layout/slice_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue SliceModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const auto rank = static_cast<std::int32_t>(input.shape.rank);
    if (config_.axis < 0 || config_.axis >= rank) {
        throw std::runtime_error("Slice axis is out of bounds");
    }
    if (config_.length < 1) {
        throw std::runtime_error("Slice length must be positive");
    }
    const auto axis = static_cast<std::uint64_t>(config_.axis);
    // Subtracting the length avoids the overflow that start + length could reach. With a dimension
    // of 10 and length 4, start may be 0 to 6; a length of 11 makes the limit -1, so no start
    // passes.
    if (config_.start < 0 || config_.start > input.shape.dims[axis] - config_.length) {
        throw std::runtime_error("Slice range is out of bounds");
    }

    const core::TensorShape output = with_dim(input.shape, axis, config_.length);
    const auto ne = core::to_ggml_dims(output);
    const ggml_tensor* x = input.tensor;
    // The stride is taken from the ggml axis behind the logical one, which keeps the offset right
    // for permuted inputs too. For a dense F32 [2, 5], start 3 on axis 1 gives 3 * 4 = 12 bytes.
    const std::size_t offset =
        static_cast<std::size_t>(config_.start) * x->nb[core::logical_axis_to_ggml_axis(rank, config_.axis)];
    ggml_tensor* view = nullptr;
    switch (rank) {
        case 1: view = ggml_view_1d(ctx, input.tensor, ne[0], offset); break;
        case 2: view = ggml_view_2d(ctx, input.tensor, ne[0], ne[1], x->nb[1], offset); break;
        case 3: view = ggml_view_3d(ctx, input.tensor, ne[0], ne[1], ne[2], x->nb[1], x->nb[2], offset); break;
        default:
            view = ggml_view_4d(ctx, input.tensor, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], offset);
            break;
    }
    // ggml's views assume dense elements along ggml axis 0; a transposed input steps further.
    view->nb[0] = x->nb[0];
    return core::wrap_tensor(view, output, input.type);
}

}  // namespace engine::modules
