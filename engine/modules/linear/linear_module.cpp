/*
 * Builds a linear layer as a matrix product with an optional bias. The operand checks come before
 * the first node; then the input is flattened to rows, multiplied, biased and given back its
 * leading axes. The fp16_output setting selects the product operation, the bias type and the
 * result type together, so these three must be changed in step.
 */
#include "engine/modules/linear/linear_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

LinearModule::LinearModule(LinearConfig config) : config_(config) {
    if (config_.in_features <= 0 || config_.out_features <= 0) {
        throw std::runtime_error("LinearConfig features must be positive");
    }
}

TensorValue LinearModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                const LinearWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config_.in_features, "input");
    core::validate_shape(weights.weight, TensorShape::from_dims({config_.out_features, config_.in_features}), "weight");
    const TensorShape bias_shape = TensorShape::from_dims({config_.out_features});
    // A required bias that is absent is an error, whereas a bias supplied with use_bias off is
    // silently ignored.
    if (config_.use_bias) {
        if (!weights.has_bias) {
            throw std::runtime_error("bias is required when LinearConfig.use_bias is true");
        }
        core::validate_shape(weights.bias, bias_shape, "bias");
    }
    if (config_.fp16_output) {
        // Every condition has to hold, as F16 output is refused rather than quietly replaced by
        // F32.
        const bool supported = context.backend_type == core::BackendType::cuda && input.type == GGML_TYPE_F16 &&
                               weights.weight.type == GGML_TYPE_F16 && config_.precision == 0 &&
                               !config_.lowering_hint_2;
        if (!supported) {
            throw std::runtime_error("FP16 linear output requires CUDA, FP16 operands, and default precision");
        }
    }

    // All leading axes become rows of one product.
    const TensorValue dense = core::ensure_backend_addressable_layout(context, input);
    const TensorShape rows_shape = TensorShape::from_dims({input.shape.prefix_elements(), config_.in_features});
    const TensorValue x = core::reshape_tensor(context, dense, rows_shape);
    // ggml multiplies along ne[0], which is in_features for both operands, so the weight needs no
    // transpose. Weight [3, 4] and rows [14, 4] have ne {4, 3} and {4, 14}; the product has ne {3,
    // 14}, logically [14, 3].
    ggml_tensor* product = config_.fp16_output ? ggml_mul_mat_f16(ctx, weights.weight.tensor, x.tensor)
                                               : ggml_mul_mat(ctx, weights.weight.tensor, x.tensor);
    if (config_.precision != 0) {
        ggml_mul_mat_set_prec(product, static_cast<ggml_prec>(config_.precision));
    }
    if (config_.lowering_hint_2) {
        ggml_mul_mat_set_lowering(product, 2);
    }
    if (config_.lowering_hint_4) {
        ggml_mul_mat_set_lowering(product, 4);
    }
    const ggml_type result_type = config_.fp16_output ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const TensorShape out_rows = rows_shape.with_last_dim(config_.out_features);
    TensorValue y = core::wrap_tensor(product, out_rows, result_type);
    if (config_.use_bias) {
        ggml_tensor* bias = weights.bias.tensor;
        // The cast gives both operands of the addition the product's type.
        if (config_.fp16_output) {
            bias = ggml_cast(ctx, bias, GGML_TYPE_F16);
        }
        // The bias has one value for each output feature, and ggml_add broadcasts it over all
        // rows, so it must be added while the result is still two-dimensional or at least keeps
        // out_features innermost.
        y = core::wrap_tensor(ggml_add(ctx, y.tensor, bias), out_rows, result_type);
    }
    return core::reshape_tensor(context, y, input.shape.with_last_dim(config_.out_features));
}

}  // namespace engine::modules
