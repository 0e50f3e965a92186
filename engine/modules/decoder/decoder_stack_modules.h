#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/decoder/decoder_layer_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "engine/runtime/transformer_batched_kv_cache.h"
#include "engine/runtime/transformer_kv_cache.h"
#include "ggml.h"

// Decoder layers put together: a stack of layers sharing one configuration, the stack with its
// final RMS norm (and the static key/value cache tensors of single-token decoding), and that
// with a logits projection on top.

namespace engine::modules {

// Every DecoderLayerConfig field in the same order, with the layer count after intermediate_size.
struct DecoderStackConfig {
    std::int64_t hidden_size = 0;
    std::int64_t num_attention_heads = 0;
    std::int64_t num_key_value_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t layers = 0;
    float rms_norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    std::int32_t rope_mode = 2;
    std::int32_t position_encoding = 0;
    std::int32_t flash_attention_precision = GGML_PREC_F32;
    std::int32_t projection_precision = 0;
    std::int32_t qkv_layout = static_cast<std::int32_t>(DecoderQKVLayout::Separate);
    bool qk_norm = true;
    DecoderActivationCastPolicy activation_cast;
    std::int32_t norm_round_type = 0;
    bool norm_round_output = false;
    std::int32_t rope_rounding_type = 0;
    bool rope_rounding = false;
    std::int32_t attention_impl = static_cast<std::int32_t>(DecoderAttentionImpl::Eager);
    std::int32_t static_cache_attention_impl = static_cast<std::int32_t>(DecoderAttentionImpl::GroupedFlash);
    std::int32_t prefix_flash_attention = 0;
    std::int64_t grouped_query_min_cache_steps = 0;
    std::int64_t eager_score_bytes = 0;
    bool fast_attention = true;
    bool return_full_kv = false;
    std::int32_t static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy);
    std::int32_t optimized_cache_write = 0;
    std::int32_t mlp_layout = static_cast<std::int32_t>(DecoderMLPLayout::Separate);
};

// Every layer of a stack shares this configuration.
DecoderLayerConfig decoder_layer_config_from_stack(const DecoderStackConfig& config);

using DecoderStackWeights = std::vector<DecoderLayerWeights>;

struct DecoderStackLayerState {
    std::optional<core::TensorValue> key;  // [B, T, Nkv, D]
    std::optional<core::TensorValue> value;
};

struct DecoderStackState {
    std::vector<DecoderStackLayerState> layers;
};

struct DecoderStackOutputs {
    core::TensorValue hidden;  // [B, S, H], the last layer's output
    DecoderStackState state;   // every layer's returned keys and values
};

struct DecoderHiddenConfig : DecoderStackConfig {
    std::int32_t return_all_steps = 0;               // 1 keeps every step of the normed output, else the last
    std::int32_t static_cache_type = GGML_TYPE_F32;  // F32, F16 or BF16 cache tensors
};

struct DecoderHiddenWeights {
    DecoderStackWeights layers;
    NormWeights norm;  // [H]
};

struct DecoderHiddenOutputs {
    core::TensorValue hidden;  // before the final norm
    core::TensorValue normed;  // [B, S, H] or [B, 1, H]
    DecoderStackState state;
};

// The cache objects own their per-layer records; the tensors are the build context's, usable
// once that context is allocated.
struct DecoderHiddenStaticCacheOutputs {
    core::TensorValue hidden;
    core::TensorValue normed;
    runtime::TransformerKVCache cache;
};

struct DecoderHiddenBatchedStaticCacheOutputs {
    core::TensorValue hidden;
    core::TensorValue normed;
    runtime::TransformerBatchedKVCache cache;
};

struct CausalDecoderConfig : DecoderStackConfig {
    std::int64_t logits_size = 0;
    std::int32_t return_all_steps = 0;
    bool logits_bias = false;
    std::int32_t logits_precision = 0;
    std::int32_t logits_input_cast_type = GGML_TYPE_F32;
    bool logits_input_cast = false;  // cast only the logits input to logits_input_cast_type
    std::int32_t static_cache_type = GGML_TYPE_F32;
};

struct CausalDecoderWeights {
    DecoderStackWeights layers;
    NormWeights norm;           // [H]
    LinearWeights logits_proj;  // [logits_size, H]
};

struct CausalDecoderOutputs {
    core::TensorValue hidden;
    core::TensorValue normed;
    core::TensorValue logits;  // [B, S or 1, logits_size]
    DecoderStackState state;
};

struct CausalDecoderStaticCacheOutputs {
    core::TensorValue hidden;
    core::TensorValue normed;
    core::TensorValue logits;
    runtime::TransformerKVCache cache;
};

struct CausalDecoderBatchedStaticCacheOutputs {
    core::TensorValue hidden;
    core::TensorValue normed;
    core::TensorValue logits;
    runtime::TransformerBatchedKVCache cache;
};

class DecoderStackModule {
public:
    // Throws "QwenDecoderStackConfig.layers must be positive", then the layer configuration's messages.
    explicit DecoderStackModule(DecoderStackConfig config);

    const DecoderStackConfig& config() const { return config_; }

    // Layer i attends to state entry i's keys/values (when a state with entries is given) before
    // the new steps. Throws "QwenDecoderStackWeights layer count does not match config.layers" and
    // "QwenDecoderStackState layer count does not match config.layers" before building a node.
    DecoderStackOutputs build(core::ModuleBuildContext& context, const core::TensorValue& input,
                              const core::TensorValue& positions, const DecoderStackWeights& weights,
                              const std::optional<DecoderStackState>& state,
                              const std::optional<core::TensorValue>& mask) const;

private:
    DecoderStackConfig config_;
};

class DecoderHiddenModule {
public:
    // Throws "QwenDecoderHiddenConfig requires positive hidden size", "QwenDecoderHiddenConfig
    // requires a positive layer count", "QwenDecoderHiddenConfig static cache type must be f32,
    // f16, or bf16"; the layer checks run when a build makes its layer module.
    explicit DecoderHiddenModule(DecoderHiddenConfig config);

    const DecoderHiddenConfig& config() const { return config_; }

    // input [B, S, H].
    DecoderHiddenOutputs build(core::ModuleBuildContext& context, const core::TensorValue& input,
                               const core::TensorValue& positions, const DecoderHiddenWeights& weights,
                               const std::optional<DecoderStackState>& state,
                               const std::optional<core::TensorValue>& mask) const;

    // One token of one sequence: creates per layer key and value tensors [1, cache_steps, Nkv, D]
    // of static_cache_type in the context and returns the cache object over them.
    DecoderHiddenStaticCacheOutputs build_static_cache_tail(core::ModuleBuildContext& context, ggml_cgraph* graph,
                                                            const core::TensorValue& input,
                                                            const core::TensorValue& positions,
                                                            const DecoderHiddenWeights& weights,
                                                            std::int64_t cache_steps, const core::TensorValue& mask,
                                                            const std::optional<core::TensorValue>& cache_slot) const;

    // One token of B sequences over caches [B, cache_steps, Nkv, D]: the existing cache's tensors
    // when given (a rebuilt graph writes into the same ones), else new tensors.
    DecoderHiddenBatchedStaticCacheOutputs build_static_cache_tail_batched(
        core::ModuleBuildContext& context, ggml_cgraph* graph, const core::TensorValue& input,
        const core::TensorValue& positions, const DecoderHiddenWeights& weights, std::int64_t cache_steps,
        const core::TensorValue& mask, const core::TensorValue& cache_slots,
        const runtime::TransformerBatchedKVCache* existing, runtime::TransformerKVCacheOptions options) const;

private:
    DecoderHiddenConfig config_;
};

class CausalDecoderModule {
public:
    // Throws "QwenCausalDecoderConfig requires positive hidden and logits sizes",
    // "QwenCausalDecoderConfig requires a positive layer count", "QwenCausalDecoderConfig static
    // cache type must be f32, f16, or bf16".
    explicit CausalDecoderModule(CausalDecoderConfig config);

    const CausalDecoderConfig& config() const { return config_; }

    CausalDecoderOutputs build(core::ModuleBuildContext& context, const core::TensorValue& input,
                               const core::TensorValue& positions, const CausalDecoderWeights& weights,
                               const std::optional<DecoderStackState>& state,
                               const std::optional<core::TensorValue>& mask) const;

    CausalDecoderStaticCacheOutputs build_static_cache_tail(core::ModuleBuildContext& context, ggml_cgraph* graph,
                                                            const core::TensorValue& input,
                                                            const core::TensorValue& positions,
                                                            const CausalDecoderWeights& weights,
                                                            std::int64_t cache_steps, const core::TensorValue& mask,
                                                            const std::optional<core::TensorValue>& cache_slot) const;

    CausalDecoderBatchedStaticCacheOutputs build_static_cache_tail_batched(
        core::ModuleBuildContext& context, ggml_cgraph* graph, const core::TensorValue& input,
        const core::TensorValue& positions, const CausalDecoderWeights& weights, std::int64_t cache_steps,
        const core::TensorValue& mask, const core::TensorValue& cache_slots,
        const runtime::TransformerBatchedKVCache* existing, runtime::TransformerKVCacheOptions options) const;

private:
    DecoderHiddenModule hidden_module() const;
    core::TensorValue logits(core::ModuleBuildContext& context, const core::TensorValue& normed,
                             const LinearWeights& projection) const;

    CausalDecoderConfig config_;
};

}  // namespace engine::modules
