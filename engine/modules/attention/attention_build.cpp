/*
 * Holds the steps shared by the attention modules: the checks on the three operands, the scale,
 * the fused attention node and the widening of key/value heads. A flash path calls the first three
 * and leaves head sharing to the node. An explicit path widens keys and values with
 * repeat_kv_heads first, so that every query head has a partner of its own.
 */
#include "engine/modules/attention/attention_build.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

void validate_attention_heads(const TensorValue& q, const TensorValue& k, const TensorValue& v,
                              const char* batch_mismatch) {
    core::validate_rank_between(q, 4, 4, "q_heads");
    core::validate_rank_between(k, 4, 4, "k_heads");
    core::validate_rank_between(v, 4, 4, "v_heads");
    if (q.shape.dims[0] != k.shape.dims[0] || q.shape.dims[0] != v.shape.dims[0]) {
        throw std::runtime_error(batch_mismatch);
    }
}

float attention_scale(std::int64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

TensorValue flash_attention(core::ModuleBuildContext& context, const TensorValue& q, const TensorValue& k,
                            const TensorValue& v, const std::optional<TensorValue>& mask, float scale,
                            ggml_prec precision) {
    ggml_context* ctx = require_ggml(context);
    // The two trailing zeros switch off ggml's ALiBi bias and logit soft cap.
    ggml_tensor* node =
        ggml_flash_attn_ext(ctx, q.tensor, k.tensor, v.tensor, mask ? mask->tensor : nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(node, precision);
    // The node puts heads inside steps, so query steps come before heads here, the reverse of the
    // operands' order. Callers can merge heads and width without another transpose.
    const core::TensorShape output =
        core::TensorShape::from_dims({q.shape.dims[0], q.shape.dims[2], q.shape.dims[1], v.shape.dims[3]});
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

TensorValue repeat_kv_heads(core::ModuleBuildContext& context, const TensorValue& x, std::int64_t group) {
    if (group == 1) {
        return x;
    }
    const auto& d = x.shape.dims;
    // The added axis sits right after the heads, so copies of one head end up adjacent: 2 heads
    // with group 3 become 0, 0, 0, 1, 1, 1. Steps and width are folded together to stay within
    // four axes.
    const TensorValue rows = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, x),
                                                  core::TensorShape::from_dims({d[0], d[1], 1, d[2] * d[3]}));
    const TensorValue repeated =
        RepeatModule({core::TensorShape::from_dims({d[0], d[1], group, d[2] * d[3]})}).build(context, rows);
    return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, repeated),
                                core::TensorShape::from_dims({d[0], d[1] * group, d[2], d[3]}));
}

}  // namespace engine::modules
