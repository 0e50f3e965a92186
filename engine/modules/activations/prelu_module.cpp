/*
 * Builds PReLU from existing modules by splitting the input into its positive and negative parts,
 * scaling the negative part by the slope and adding the two. The slope is first expanded to the
 * input's full shape, so the product is purely elementwise.
 */
#include "engine/modules/activations/prelu_module.h"

#include <stdexcept>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue PReluModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                               const TensorValue& slope) const {
    core::validate_rank_between(input, 1, 4, "input");
    // Checked before the axis is used to index dims below.
    if (config_.channel_axis >= input.shape.rank) {
        throw std::runtime_error("PReLU channel axis is outside input rank");
    }
    TensorValue expanded = slope;
    if (slope.shape != input.shape) {
        const std::int64_t count = slope.shape.num_elements();
        if (count != 1 && count != input.shape.dims[config_.channel_axis]) {
            throw std::runtime_error("PReLU slope must be scalar or match the channel dimension");
        }
        // For input [1, 64, 100] with axis 1, a slope of 64 values becomes [1, 64, 1] and is then
        // repeated over time.
        const TensorValue shaped = core::reshape_tensor(
            context, slope, broadcast_shape(input.shape.rank, config_.channel_axis, count));
        expanded = RepeatModule({input.shape}).build(context, shaped);
    }

    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    const TensorValue positive = ReluModule().build(context, x);
    // Subtracting the ReLU leaves min(x, 0). With slope 0.25, x = -3 gives 0 + 0.25 * -3 = -0.75,
    // and x = 2 gives 2 + 0.
    const TensorValue negative =
        core::wrap_tensor(ggml_sub(require_ggml(context), x.tensor, positive.tensor), x.shape, GGML_TYPE_F32);
    const TensorValue scaled = MulModule().build(context, negative, expanded);
    return AddModule().build(context, positive, scaled);
}

}  // namespace engine::modules
