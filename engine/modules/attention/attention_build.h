#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Node sequences shared by the attention modules.

namespace engine::modules {

// The rank checks every attention module starts with (ports "q_heads", "k_heads", "v_heads"),
// then the batch rule both modules share: throws `batch_mismatch` unless the three batches agree.
void validate_attention_heads(const core::TensorValue& q, const core::TensorValue& k, const core::TensorValue& v,
                              const char* batch_mismatch);

// 1/sqrt(head_dim) in single precision.
float attention_scale(std::int64_t head_dim);

// ggml_flash_attn_ext over [batch, heads, steps, width] operands as given (callers decide which
// ones to make dense), with the precision set; key/value heads are broadcast over groups of
// query heads. Result [batch, query_steps, query_heads, value_dim], F32.
core::TensorValue flash_attention(core::ModuleBuildContext& context, const core::TensorValue& q,
                                  const core::TensorValue& k, const core::TensorValue& v,
                                  const std::optional<core::TensorValue>& mask, float scale, ggml_prec precision);

// x [batch, kv_heads, steps, width] -> [batch, kv_heads * group, steps, width] where head j is
// head j / group of x: the pairing the flash broadcast uses. Group 1 returns x itself.
core::TensorValue repeat_kv_heads(core::ModuleBuildContext& context, const core::TensorValue& x, std::int64_t group);

}  // namespace engine::modules
