/*
 * Shared helpers that validate build inputs, bring operands into a usable layout or type, and
 * derive shapes. Those that add nodes go through require_ggml first, so a missing context throws
 * before ggml is called. A conversion that is not needed adds no node in make_dense and
 * cast_to_f32, so their result may be the very tensor passed in.
 */
#include "engine/modules/module_build.h"

#include <stdexcept>

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

ggml_context* require_ggml(const ModuleBuildContext& context) {
    if (context.ggml == nullptr) {
        throw std::runtime_error("ModuleBuildContext.ggml is null");
    }
    return context.ggml;
}

void require_positive(std::int64_t value, const std::string& name) {
    if (value <= 0) {
        throw std::runtime_error(name + " must be positive");
    }
}

TensorValue make_dense(const ModuleBuildContext& context, const TensorValue& value) {
    ggml_context* ctx = require_ggml(context);
    // A transposed tensor is copied even when the backend could address it.
    if (core::has_backend_addressable_layout(value.tensor) && !ggml_is_transposed(value.tensor)) {
        return value;
    }
    return core::wrap_tensor(ggml_cont(ctx, value.tensor), value.shape, value.type);
}

TensorValue cast_to_f32(const ModuleBuildContext& context, const TensorValue& value) {
    ggml_context* ctx = require_ggml(context);
    // The decision rests on the ggml tensor's own type, not on the type recorded in the wrapper.
    if (value.tensor->type == GGML_TYPE_F32) {
        return value;
    }
    return core::wrap_tensor(ggml_cast(ctx, value.tensor, GGML_TYPE_F32), value.shape, GGML_TYPE_F32);
}

TensorValue apply_keep_mask(const ModuleBuildContext& context, const TensorValue& input, const TensorValue& mask,
                            const TensorShape& keep_shape) {
    ggml_context* ctx = require_ggml(context);
    const TensorValue as_f32 = core::wrap_tensor(ggml_cast(ctx, mask.tensor, GGML_TYPE_F32), mask.shape, GGML_TYPE_F32);
    // For input [2, 80, 100] and mask [2, 100], keep_shape [2, 1, 100] holds the same 200
    // elements; the repeat then tiles them over the 80 channels, and zeros in the mask clear those
    // positions.
    const TensorValue keep = core::reshape_tensor(context, as_f32, keep_shape);
    ggml_tensor* repeated = ggml_repeat(ctx, keep.tensor, input.tensor);
    return core::wrap_tensor(ggml_mul(ctx, input.tensor, repeated), input.shape, GGML_TYPE_F32);
}

TensorShape with_dim(const TensorShape& shape, std::uint64_t axis, std::int64_t value) {
    TensorShape result = shape;
    // The checked access throws for an axis beyond the dims array.
    result.dims.at(axis) = value;
    core::check_tensor_shape(result);
    return result;
}

TensorShape broadcast_shape(std::uint64_t rank, std::uint64_t axis, std::int64_t value) {
    // Only the rank and one dimension are set, so the other dimensions rely on the default shape
    // holding 1: rank 3, axis 1 and value 80 give [1, 80, 1].
    TensorShape result;
    result.rank = rank;
    result.dims.at(axis) = value;
    core::check_tensor_shape(result);
    return result;
}

}  // namespace engine::modules
