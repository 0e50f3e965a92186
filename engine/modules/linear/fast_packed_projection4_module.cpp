/*
 * Projects the last axis through one ggml_mul_mat_pack4 node: leading axes are flattened into
 * rows, multiplied, and restored afterwards. The constructor checks the configuration alone; the
 * backend, the shapes and the absence of a bias are checked in each build, ahead of the product.
 */
#include "engine/modules/linear/fast_packed_projection4_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

FastPackedProjection4Module::FastPackedProjection4Module(FastPackedProjection4Config config) : config_(config) {
    if (config.in_features < 1 || config.out_features < 1) {
        throw std::runtime_error("FastPackedProjection4Module features must be positive");
    }
    if (config.out_features % 4 != 0) {
        throw std::runtime_error("FastPackedProjection4Module out_features must be divisible by 4");
    }
}

TensorValue FastPackedProjection4Module::build(core::ModuleBuildContext& context, const TensorValue& input,
                                               const LinearWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    // There is no fallback to another product, so callers must choose a different projection for
    // other backends before they get here.
    if (context.backend_type != core::BackendType::cuda && context.backend_type != core::BackendType::hip) {
        throw std::runtime_error("FastPackedProjection4Module requires CUDA or HIP backend");
    }
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config_.in_features, "input");
    core::validate_shape(weights.weight, TensorShape::from_dims({config_.out_features, config_.in_features}), "weight");
    if (weights.has_bias) {
        throw std::runtime_error("FastPackedProjection4Module does not support bias");
    }
    // Input [2, 7, 64] with out_features 128 becomes rows [14, 64], the product is [14, 128], and
    // the final reshape returns [2, 7, 128].
    const TensorShape rows = TensorShape::from_dims({input.shape.prefix_elements(), config_.in_features});
    // The layout step has to precede the reshape: elements of a permuted view need not lie in row
    // order, and the reshape regroups them by that order.
    const TensorValue x = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, input), rows);
    ggml_tensor* product = ggml_mul_mat_pack4(ctx, weights.weight.tensor, x.tensor);
    if (config_.precision != 0) {
        ggml_mul_mat_set_prec(product, static_cast<ggml_prec>(config_.precision));
    }
    const TensorValue projected = core::wrap_tensor(product, rows.with_last_dim(config_.out_features), GGML_TYPE_F32);
    return core::reshape_tensor(context, projected, input.shape.with_last_dim(config_.out_features));
}

}  // namespace engine::modules
