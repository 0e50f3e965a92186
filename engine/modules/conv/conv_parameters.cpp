#include "engine/modules/conv/conv_parameters.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue regular_conv_weight(const core::ModuleBuildContext& context, const TensorValue& weight,
                                const std::string& owner) {
    ggml_context* ctx = require_ggml(context);
    const TensorValue dense = core::ensure_backend_addressable_layout(context, weight);
    const ggml_type type = dense.tensor->type;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return dense;
    }
    ggml_type target = GGML_TYPE_COUNT;
    if (type == GGML_TYPE_BF16) {
        target = GGML_TYPE_F16;
    } else if (ggml_is_quantized(type)) {
        target = GGML_TYPE_F32;
    } else {
        throw std::runtime_error(owner + " does not support weight type with the current ggml conv path: " +
                                 ggml_type_name(type));
    }
    return core::wrap_tensor(ggml_cast(ctx, dense.tensor, target), dense.shape, target);
}

TensorValue add_bias_if_needed(const core::ModuleBuildContext& context, const TensorValue& activation,
                               const std::optional<TensorValue>& bias, std::int64_t channels) {
    if (!bias) {
        return activation;
    }
    ggml_context* ctx = require_ggml(context);
    core::validate_shape(*bias, core::TensorShape::from_dims({channels}), "bias");
    const TensorValue x = core::ensure_backend_addressable_layout(context, activation);
    const TensorValue shaped =
        core::reshape_tensor(context, *bias, broadcast_shape(activation.shape.rank, 1, channels));
    ggml_tensor* repeated = ggml_repeat(ctx, shaped.tensor, x.tensor);
    return core::wrap_tensor(ggml_add(ctx, x.tensor, repeated), activation.shape, GGML_TYPE_F32);
}

}  // namespace engine::modules
