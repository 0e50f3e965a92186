#pragma once

#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/dit/dit_config.h"
#include "engine/modules/dit/dit_weights.h"
#include "ggml.h"

// The one attention routine of a DiT block, for self-attention and for context attention.

namespace engine::modules {

// Keys and values of one block, [B, kv_heads, L, head_dim]; second_key only with differential
// attention.
struct DitContextKV {
    core::TensorValue key;
    core::TensorValue value;
    core::TensorValue second_key;
};

namespace dit_graph {

// What one attention call reads besides x, its weights and its configuration. A call is a context
// call when precomputed keys/values are given or source is valid; only other calls rotate, apply
// the value mask and cast.
struct DitAttentionInputs {
    core::TensorValue source;      // context tokens [B, L, H'] the keys and values come from
    core::TensorValue positions;   // I32 [T]
    core::TensorValue value_mask;  // [B, 1, T, 1]
    const DitContextKV* precomputed = nullptr;
    core::TensorValue attention_mask;
    const DitContextKV* past = nullptr;  // prepended to the current keys and values
    std::optional<ggml_type> cast;       // type of the current keys and values
    DitContextKV* capture = nullptr;     // receives the current keys and values
    // [B, T, 1, 1]: 0 zeroes the attention output of a query that sees no key, 1 keeps it.
    core::TensorValue row_scale;
};

// x [B, T, H] -> [B, T, H]. The fused grouped-attention module serves whenever no DiT-specific
// feature is in use; otherwise projections, norms, rotation and attention are built one by one.
core::TensorValue attention(core::ModuleBuildContext& context, const core::TensorValue& x,
                            const DitAttentionInputs& inputs, const DitAttentionWeights& weights,
                            const DitAttentionConfig& attention_config, const DitConfig& config);

// Whether self-attention of this configuration runs as the CPU back end's frame-attention node
// whenever a call uses no mask, cache or capture. That node reads Q, K and V as column slices of
// one product as well, so the loader may pack their weights.
bool cpu_frame_attention_config(const DitAttentionConfig& attention_config, const DitConfig& config);

// The keys and values of a context attention over projected context tokens k0 [B, L, H'], without
// rotation, mask or cast.
DitContextKV context_keys(core::ModuleBuildContext& context, const core::TensorValue& k0,
                          const DitAttentionWeights& weights, const DitAttentionConfig& attention_config,
                          const DitConfig& config);

}  // namespace dit_graph

}  // namespace engine::modules
