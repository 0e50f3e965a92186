#include "engine/modules/attention/attention_build.h"

#include <cmath>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

float attention_scale(std::int64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

TensorValue flash_attention(core::ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                            const TensorValue& v, const std::optional<TensorValue>& mask, float scale,
                            ggml_prec precision) {
    ggml_context* ctx = require_ggml(context);
    ggml_tensor* node =
        ggml_flash_attn_ext(ctx, q.tensor, k.tensor, v.tensor, mask ? mask->tensor : nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(node, precision);
    const core::TensorShape output =
        core::TensorShape::from_dims({q.shape.dims[0], q.shape.dims[2], q.shape.dims[1], v.shape.dims[3]});
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

}  // namespace engine::modules
