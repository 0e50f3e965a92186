#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/dit/dit_attention.h"
#include "engine/modules/dit/dit_config.h"
#include "engine/modules/dit/dit_weights.h"
#include "ggml.h"

// The DiT velocity network as a graph builder: a noisy latent, the flow time and the conditions in,
// the predicted velocity out. Shapes are logical, outermost first: B rows, T latent frames,
// P learned tokens, H hidden width.

namespace engine::modules {

// The self-attention cache of a build: earlier keys and values to prepend, and the cache tensors
// the current ones are written into.
struct DitSelfCacheInputs {
    std::vector<DitContextKV> past;       // one per block, or empty
    std::vector<DitContextKV> targets;    // one per block
    core::TensorValue rows;               // integer row indices of the write
    std::int64_t tokens = 0;              // current positions written
    std::optional<ggml_type> cache_type;  // type of the current keys and values before use and capture
};

// Every member is a graph input; an invalid value is absent.
struct DitForwardInputs {
    core::TensorValue latent;               // [B, T, out_channels], required
    core::TensorValue time_features;        // [B, time_frequency_width]
    core::TensorValue context;              // [B, L, context_width]
    core::TensorValue global_condition;     // [B or 1, global width]
    core::TensorValue positions;            // I32 [T + P]
    core::TensorValue value_mask;           // [B, 1, T + P, 1]
    core::TensorValue layer_condition;      // [B, T, layer_condition_width]
    core::TensorValue auxiliary_condition;  // [B, width]
    core::TensorValue time_embedding;       // [B, H], replaces time_mlp(time_features)
    core::TensorValue auxiliary_embedding;  // [B, H], replaces auxiliary_mlp(auxiliary_condition)
    core::TensorValue modulations;          // [B, (6 num_layers + 2) H] from build_modulations
    core::TensorValue attention_mask;       // mask of the self-attention
    std::optional<DitSelfCacheInputs> self_cache;
    std::int64_t output_start = 0;
    std::int64_t output_frames = 0;                    // 0 or less keeps every frame
    std::vector<core::TensorValue> frame_conditions;   // [B, T, w], joined to the latent's channels
    std::vector<core::TensorValue> vector_conditions;  // [B, w], broadcast over frames and joined
    std::vector<DitContextKV> context_kv;              // one per block, from build_context
    core::TensorValue attention_row_scale;             // [B, T, 1, 1], 0 for a query that sees no key
};

class DitModule {
public:
    // Copies and checks the configuration (see validate_dit_config).
    explicit DitModule(DitConfig config);

    const DitConfig& config() const { return config_; }

    // The velocity [B, T', out_channels], T' = output_frames when positive, else T. graph receives
    // the cache writes and is needed only with self_cache. std::invalid_argument "DiT layer count
    // mismatch" and "DiT cache append requires an allocation graph and positive token count";
    // std::out_of_range for a context_kv, past or targets list shorter than the blocks; shape
    // disagreements are the layer modules' errors.
    core::TensorValue build(core::ModuleBuildContext& context, const DitForwardInputs& inputs,
                            const DitWeights& weights, ggml_cgraph* graph) const;

    // The modulation bank [B, (6 num_layers + 2) H]: every block's six rows, then the final two, so
    // the conditioning is projected once per utterance instead of once per step. Requires
    // modulation 1 (std::invalid_argument "DiT modulation banks require per-layer conditioning").
    core::TensorValue build_modulations(core::ModuleBuildContext& context, const DitForwardInputs& inputs,
                                        const DitWeights& weights) const;

    // The context keys and values of every block for context [B, L, context_width].
    std::vector<DitContextKV> build_context(core::ModuleBuildContext& context, const core::TensorValue& context_tokens,
                                            const DitWeights& weights) const;

private:
    DitConfig config_;
};

}  // namespace engine::modules
