/*
 * Builds the gated units that multiply one half of each row by an activation of the other half.
 * GLU is assembled from two views, a sigmoid and a product over a flattened two-dimensional
 * tensor, while GEGLU hands the whole row to a single ggml operation. Both refuse an odd last
 * dimension, which could not be split evenly.
 */
#include "engine/modules/activations/gated_activation_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

TensorValue GLUModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const std::int64_t width = input.shape.last_dim();
    if (width % 2 != 0) {
        throw std::runtime_error("GLU input last dimension must be even");
    }
    const std::int64_t half = width / 2;
    const std::int64_t rows = input.shape.prefix_elements();
    // Leading dimensions are folded into rows so that one pair of 2-D views serves every accepted
    // rank: [2, 3, 8] becomes 6 rows of 8, is gated to 6 rows of 4, and is reshaped to [2, 3, 4]
    // at the end.
    const TensorValue x = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, input),
                                               TensorShape::from_dims({rows, width}));
    const TensorShape half_shape = TensorShape::from_dims({rows, half});
    // The gate starts half a row in, counted in the input's own element size.
    const std::size_t gate_offset = static_cast<std::size_t>(half) * ggml_element_size(x.tensor);
    const TensorValue value =
        core::wrap_tensor(ggml_view_2d(ctx, x.tensor, half, rows, x.tensor->nb[1], 0), half_shape, x.type);
    TensorValue gate =
        core::wrap_tensor(ggml_view_2d(ctx, x.tensor, half, rows, x.tensor->nb[1], gate_offset), half_shape, x.type);
    // Both views step by the full row, so each skips the other half between rows. The copy packs
    // the gate, at the cost of one more node and buffer.
    if (config_.copy_gate) {
        gate.tensor = ggml_cont(ctx, gate.tensor);
    }
    ggml_tensor* gated = ggml_mul(ctx, value.tensor, ggml_sigmoid(ctx, gate.tensor));
    const TensorValue result = core::wrap_tensor(gated, half_shape, gated->type);
    return core::reshape_tensor(context, result, input.shape.with_last_dim(half));
}

TensorValue GegluModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const bool float_input = input.type == GGML_TYPE_F32 || input.type == GGML_TYPE_F16;
    if (input.shape.last_dim() % 2 != 0 || !float_input) {
        throw std::runtime_error("GEGLU requires an even last dimension and F16 or F32 input");
    }
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // The swapped operation applies the GELU to the second half and multiplies by the first; the
    // unswapped one exchanges those roles.
    return core::wrap_tensor(ggml_geglu_erf_swapped(ctx, x.tensor),
                             input.shape.with_last_dim(input.shape.last_dim() / 2), input.type);
}

}  // namespace engine::modules
