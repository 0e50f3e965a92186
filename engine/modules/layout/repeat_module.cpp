/*
 * Tiles a tensor into a larger shape with a single ggml repeat node, after checking that rank and
 * sizes allow a whole number of copies along each axis.
 */
#include "engine/modules/layout/repeat_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue RepeatModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    const core::TensorShape& target = config_.shape;
    if (target.rank != input.shape.rank) {
        throw std::runtime_error("Repeat output rank must match input rank");
    }
    for (std::uint64_t i = 0; i < target.rank; ++i) {
        // Partial tiles are refused: [2, 3] can grow to [4, 3], but [3, 3] fails because 3 % 2 is
        // 1.
        if (target.dims[i] % input.shape.dims[i] != 0) {
            throw std::runtime_error("Repeat output dimensions must be multiples of input dimensions");
        }
    }
    const auto ne = core::to_ggml_dims(target);
    return core::wrap_tensor(ggml_repeat_4d(ctx, input.tensor, ne[0], ne[1], ne[2], ne[3]), target, input.type);
}

}  // namespace engine::modules
