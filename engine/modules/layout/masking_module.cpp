/*
 * Checks a frame mask against its input and hands both to the shared keep-mask helper, which
 * receives the mask's shape with a trailing dimension of 1.
 */
#include "engine/modules/layout/masking_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

TensorValue MaskingModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                 const TensorValue& mask) const {
    require_ggml(context);
    // Any other rank cannot take the [batch, frames, 1] mask by tiling; ggml would abort.
    core::validate_rank_between(input, 3, 3, "Masking input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t frames = input.shape.dims[1];
    core::validate_shape(mask, TensorShape::from_dims({batch, frames}), "mask");
    if (mask.type != GGML_TYPE_I32) {
        throw std::runtime_error("Masking mask must be GGML_TYPE_I32");
    }
    // The trailing 1 lets one mask value cover every channel of its frame: a [2, 5] mask is used
    // as [2, 5, 1].
    return apply_keep_mask(context, input, mask, TensorShape::from_dims({batch, frames, 1}));
}

}  // namespace engine::modules
