#include "engine/modules/elementwise/time_mask4d_module.h"

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

TensorValue TimeMask4dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                    const TensorValue& mask) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    const std::int64_t batch = input.shape.dims[0];
    const std::int64_t time = input.shape.dims[2];
    core::validate_shape(mask, TensorShape::from_dims({batch, time}), "time_mask");

    const TensorValue as_f32 = core::wrap_tensor(ggml_cast(ctx, mask.tensor, GGML_TYPE_F32), mask.shape, GGML_TYPE_F32);
    const TensorValue keep = core::reshape_tensor(context, as_f32, TensorShape::from_dims({batch, 1, time, 1}));
    ggml_tensor* repeated = ggml_repeat(ctx, keep.tensor, input.tensor);
    return core::wrap_tensor(ggml_mul(ctx, input.tensor, repeated), input.shape, GGML_TYPE_F32);
}

}  // namespace engine::modules
