#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_schema.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "ggml.h"

// One layer of a decoder-only transformer: pre-norm grouped-query self-attention with rotary
// positions and optional per-head query/key RMS norms, output projection and residual, then a
// pre-norm gated SiLU MLP and residual. Full-sequence builds (prefill, stacks) and builds over
// a static key/value cache (single-token decode, chunked prefill, batched decode).

namespace engine::modules {

enum class DecoderQKVLayout : std::int32_t {
    Separate = 0,  // three projections
    Packed = 1,    // one projection [Nq*D + 2*Nkv*D, H], sliced
};

enum class DecoderMLPLayout : std::int32_t {
    Separate = 0,       // gate and up projections, SiLU and a product
    SeparateFused = 1,  // gate and up projections, one fused swiglu node when nothing is cast
    PackedGateUp = 2,   // one projection [2*I, H] (gate rows first), one fused swiglu node when nothing is cast
};

// In full-sequence builds only GroupedFlash and Flash select flash lowerings, every other value
// is Eager. In static-cache builds every value other than Eager, Flash and GroupedQuery is
// GroupedFlash.
enum class DecoderAttentionImpl : std::int32_t {
    Eager = 0,         // explicit softmax attention over repeated key/value heads
    GroupedFlash = 1,  // fused flash attention over dense copies of the grouped key/value heads
    Flash = 2,         // fused flash attention over the key/value views as they are
    GroupedQuery = 3,  // one explicit attention per query head; static-cache builds only
};

enum class DecoderStaticCacheUpdate : std::int32_t {
    ViewCopy = 0,       // copy into a one-step view: the last step of the cache tensors given
    DirectSetRows = 1,  // one set-rows write per tensor at graph-supplied slots
};

// Rounds activations through a reduced precision and back to F32 at chosen points, to reproduce
// the numerics of a reduced-precision reference.
struct DecoderActivationCastPolicy {
    bool enabled = false;
    std::int32_t type = GGML_TYPE_BF16;  // F32, F16 or BF16
    // BF16 only: one rounding node instead of a cast pair wherever rows are contiguous.
    bool fused_bf16_rounding = false;
    bool cast_input_norm = false;
    bool cast_qkv = false;
    bool cast_qk_norm = false;
    bool cast_rope = false;
    bool cast_cache_write = false;
    bool cast_attention = false;
    bool cast_output_proj = false;
    bool cast_attention_residual = false;
    bool cast_post_norm = false;
    bool cast_mlp_proj = false;
    bool cast_mlp_activation = false;
    bool cast_mlp_product = false;
    bool cast_mlp_residual = false;
};

struct DecoderLayerConfig {
    std::int64_t hidden_size = 0;          // H
    std::int64_t num_attention_heads = 0;  // Nq
    std::int64_t num_key_value_heads = 0;  // Nkv, divides Nq
    std::int64_t head_dim = 0;             // D
    std::int64_t intermediate_size = 0;    // I
    float rms_norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    std::int32_t rope_mode = 2;          // ggml rotary mode; 2 is NEOX
    std::int32_t position_encoding = 0;  // 0 applies RoPE; any other value skips it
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
    std::int32_t prefix_flash_attention = 0;  // 1 lets a build with a key/value prefix use Flash
    std::int64_t grouped_query_min_cache_steps = 0;
    // Above 0, the Eager attention of a build without a mask computes its scores in blocks of
    // query rows when the whole [Nq, S, T] F32 matrix would pass this many bytes.
    std::int64_t eager_score_bytes = 0;
    bool fast_attention = true;   // false forces Eager
    bool return_full_kv = false;  // a build with a prefix returns the joined keys/values
    std::int32_t static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy);
    std::int32_t optimized_cache_write = 0;  // 1: the in-place row write mode
    std::int32_t mlp_layout = static_cast<std::int32_t>(DecoderMLPLayout::Separate);
};

struct DecoderAttentionWeights {
    LinearWeights q_proj;  // [Nq*D, H]
    LinearWeights k_proj;  // [Nkv*D, H]
    LinearWeights v_proj;
    std::optional<core::TensorValue> qkv_weight;  // [Nq*D + 2*Nkv*D, H], the Packed layout
    std::optional<core::TensorValue> qkv_bias;
    LinearWeights o_proj;  // [H, Nq*D]
    NormWeights q_norm;    // [D]
    NormWeights k_norm;
};

struct DecoderMLPWeights {
    LinearWeights gate_proj;  // [I, H]
    LinearWeights up_proj;
    std::optional<LinearWeights> gate_up_proj;  // [2*I, H], gate rows first
    LinearWeights down_proj;                    // [H, I]
};

// The tensors belong to the caller's weight store.
struct DecoderLayerWeights {
    NormWeights input_layernorm;  // [H]
    DecoderAttentionWeights self_attention;
    NormWeights post_attention_layernorm;  // [H]
    DecoderMLPWeights mlp;
    std::optional<core::TensorValue> rope_freqs;  // RoPE frequency factors [D/2]
};

struct DecoderLayerOutputs {
    core::TensorValue output;  // [B, S, H]
    core::TensorValue key;     // [B, S', Nkv, D]: see each build
    core::TensorValue value;
};

class DecoderLayerModule {
public:
    // Throws, in this order: "QwenDecoderLayerConfig attention dimensions must be positive",
    // "QwenDecoderLayerConfig hidden sizes must be positive", "QwenDecoderLayerConfig.
    // num_attention_heads must be divisible by num_key_value_heads", "QwenDecoderLayerConfig
    // activation cast supports only f32, f16, and bf16", "QwenDecoderLayerConfig fused activation
    // rounding requires bf16".
    explicit DecoderLayerModule(DecoderLayerConfig config);

    const DecoderLayerConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kDecoderLayerSchema; }

    // input [B, S, H]; positions I32 [S]; prefix_key/prefix_value [B, P, Nkv, D] earlier steps
    // attended before the new ones (both or neither); mask F16 additive [B, 1, S, P + S]. Without
    // a mask the explicit path is causal over the prefix: new step i sees keys 0..P + i.
    // key/value: the new steps' keys/values, or the joined ones with return_full_kv and a prefix.
    DecoderLayerOutputs build(core::ModuleBuildContext& context, const core::TensorValue& input,
                              const core::TensorValue& positions, const DecoderLayerWeights& weights,
                              const std::optional<core::TensorValue>& prefix_key,
                              const std::optional<core::TensorValue>& prefix_value,
                              const std::optional<core::TensorValue>& mask) const;

    // One step of one sequence over cache tensors [1, C, Nkv, D] (F32, F16 or BF16, dense):
    // input [1, 1, H], mask [.., 1, C]. ViewCopy writes the cache tensors' last step (the graph
    // receives the copies); DirectSetRows writes at cache_slot [1].
    DecoderLayerOutputs build_with_static_cache_tail(core::ModuleBuildContext& context, ggml_cgraph* graph,
                                                     const core::TensorValue& input, const core::TensorValue& positions,
                                                     const DecoderLayerWeights& weights,
                                                     const core::TensorValue& key_cache,
                                                     const core::TensorValue& value_cache,
                                                     const std::optional<core::TensorValue>& cache_slot,
                                                     const core::TensorValue& mask) const;
    // S steps of one sequence written at cache_slot [S]; DirectSetRows only. Mask [.., S, C].
    DecoderLayerOutputs build_with_static_cache_block(
        core::ModuleBuildContext& context, ggml_cgraph* graph, const core::TensorValue& input,
        const core::TensorValue& positions, const DecoderLayerWeights& weights, const core::TensorValue& key_cache,
        const core::TensorValue& value_cache, const std::optional<core::TensorValue>& cache_slot,
        const core::TensorValue& mask) const;
    // One step of B sequences over caches [B, C, Nkv, D]; cache_slots [B] index the flattened
    // caches (b * C + slot); positions [1] (shared) or [B] (per row). A mask narrower than C
    // restricts attention to the first T slots. DirectSetRows only.
    DecoderLayerOutputs build_with_static_cache_tail_batched(
        core::ModuleBuildContext& context, ggml_cgraph* graph, const core::TensorValue& input,
        const core::TensorValue& positions, const DecoderLayerWeights& weights, const core::TensorValue& key_cache,
        const core::TensorValue& value_cache, const core::TensorValue& cache_slots,
        const core::TensorValue& mask) const;

private:
    DecoderLayerOutputs build_static_cache_impl(core::ModuleBuildContext& context, ggml_cgraph* graph,
                                                const core::TensorValue& input, const core::TensorValue& positions,
                                                const DecoderLayerWeights& weights, const core::TensorValue& key_cache,
                                                const core::TensorValue& value_cache,
                                                const std::optional<core::TensorValue>& cache_slot,
                                                const core::TensorValue& mask, bool block) const;

    DecoderLayerConfig config_;
};

// F32, F16 or BF16: the types activation casts round through and static caches hold.
bool is_decoder_float_type(std::int32_t type);

// Every RMS norm of a decoder (its layers' and the final one) over `width` channels: weighted,
// without bias, rounded as the configuration says.
NormConfig decoder_norm_config(const DecoderLayerConfig& config, std::int64_t width);

// The layer's MLP alone: x [B, S, H] -> [B, S, H].
core::TensorValue build_mlp(core::ModuleBuildContext& context, const core::TensorValue& x,
                            const DecoderLayerConfig& config, const DecoderMLPWeights& weights);

}  // namespace engine::modules
