/*
 * Checks four inputs and appends one rotation node to the ggml graph; nothing is computed here.
 * The wrapped result takes its type from even.
 */
#include "engine/modules/elementwise/rope_interleaved_pairs_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorValue;

TensorValue RopeInterleavedPairsModule::build(core::ModuleBuildContext& context, const TensorValue& even,
                                              const TensorValue& odd, const TensorValue& cos,
                                              const TensorValue& sin) const {
    ggml_context* ctx = require_ggml(context);
    // The three other inputs must match even exactly, as no broadcasting is done.
    core::validate_shape(odd, even.shape, "RopeInterleavedPairs");
    core::validate_shape(cos, even.shape, "RopeInterleavedPairs");
    core::validate_shape(sin, even.shape, "RopeInterleavedPairs");
    // The operation's own checks are fatal assertions; refuse mismatched types here instead.
    if (even.tensor->type != odd.tensor->type || cos.tensor->type != GGML_TYPE_F32 ||
        sin.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error("RopeInterleavedPairs expects matching even/odd type and F32 cos/sin");
    }
    ggml_tensor* node = ggml_rope_interleaved_pairs(ctx, even.tensor, odd.tensor, cos.tensor, sin.tensor);
    // Only the last dimension changes: inputs of [2, 8, 16, 1] give [2, 8, 16, 2].
    return core::wrap_tensor(node, even.shape.with_last_dim(2), even.type);
}

}  // namespace engine::modules
