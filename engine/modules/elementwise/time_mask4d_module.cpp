/*
 * Checks a rank 4 input against its time mask and hands both to apply_keep_mask.
 */
#include "engine/modules/elementwise/time_mask4d_module.h"

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

TensorValue TimeMask4dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                    const TensorValue& mask) const {
    require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t time = input.shape.dims[2];
    core::validate_shape(mask, TensorShape::from_dims({batch, time}), "time_mask");

    // The size 1 axes broadcast over channels and features: for input [2, 4, 100, 80] the mask
    // becomes [2, 1, 100, 1].
    return apply_keep_mask(context, input, mask, TensorShape::from_dims({batch, 1, time, 1}));
}

}  // namespace engine::modules
