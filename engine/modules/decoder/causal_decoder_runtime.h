#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/decoder/decoder_layer_module.h"
#include "engine/modules/decoder/decoder_stack_modules.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "engine/runtime/transformer_batched_kv_cache.h"
#include "engine/runtime/transformer_kv_cache.h"
#include "ggml.h"

// A decoder stack run as a causal language model on one back end: prompts are prefilled (token
// ids or embedding rows) and then decoded one step at a time over a static key/value cache that
// stays on the back end. Each kind of call runs on a graph built on first use and kept until a
// call needs another shape. One caller at a time: nothing here locks.

namespace engine::modules {

enum class CausalDecoderOutputMode : std::int32_t {
    Logits = 0,  // graphs end in the lm_head logits
    Hidden = 1,  // graphs end in the final-norm hidden state
};

struct CausalDecoderRuntimeConfig {
    // Label of every build context and prefix of every trace and timing key.
    std::string label = "qwen_causal_decode";
    CausalDecoderConfig decoder;
    // ggml context sizes (tensor and node metadata only) of the prefill-type and decode-type graphs.
    std::uint64_t prefill_graph_arena_bytes = 0;
    std::uint64_t decode_graph_arena_bytes = 0;
    CausalDecoderOutputMode output_mode = CausalDecoderOutputMode::Logits;
    // In Logits mode, also read back the final hidden state.
    bool return_hidden = false;
    // Only BF16 is accepted.
    std::int32_t readback_rounding_type = GGML_TYPE_F32;
    // Rounds hidden-state and key/value readbacks (and the keys and values a prefill writes into the
    // decode cache, except on Metal) to bf16; logits never are.
    bool readback_rounding = false;
    // When not empty, only these logits are read back, in this order.
    std::vector<std::int32_t> compact_logits_token_ids;
    // Attention window in steps; 0 is full causal attention.
    std::int64_t sliding_window = 0;
    // Lets CUDA-family back ends drop their captured copy of a released graph.
    bool clear_backend_graphs_on_release = false;
    // Slot granularity of the batched attention graphs; 0 or less: one graph over all slots.
    std::int64_t batched_attention_block = 0;
    // Batched decode graph allocated with a graph allocator instead of one buffer for every tensor.
    bool batched_decode_scratch = false;
};

// The tensors live in the caller's weight store and must outlive the runtime.
struct CausalDecoderRuntimeWeights {
    core::TensorValue token_embedding;  // [vocabulary, hidden]; Tokens graphs only
    std::vector<DecoderLayerWeights> layers;
    NormWeights final_norm;
    std::optional<LinearWeights> lm_head;  // hidden -> logits_size; every Logits graph needs it
};

// logits: Logits mode only, the whole output [batch, steps, V] row-major (V the logits size or the
// number of compact ids), never rounded. hidden: with return_hidden or in Hidden mode, the
// final-norm state in the same layout, rounded when readback rounding is on. Unfilled vectors are
// empty.
struct CausalDecoderStepResult {
    std::vector<float> logits;
    std::vector<float> hidden;
};

struct CausalDecoderPrefillResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    runtime::TransformerKVState kv_state;
};

struct CausalDecoderCachePrefillResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    std::int64_t current_end = 0;  // the decode cache's, afterwards
    std::int64_t valid_steps = 0;
};

struct CausalDecoderBatchedPrefillResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    runtime::TransformerBatchedKVState kv_state;
};

// Every failure is a std::runtime_error with a fixed text.
class CausalDecoderRuntime {
public:
    // Validates and keeps the configuration and weights; builds no graph. The execution context's
    // back end must outlive the runtime.
    CausalDecoderRuntime(core::ExecutionContext& execution, CausalDecoderRuntimeConfig config,
                         CausalDecoderRuntimeWeights weights);
    ~CausalDecoderRuntime();
    CausalDecoderRuntime(CausalDecoderRuntime&&) noexcept;
    CausalDecoderRuntime& operator=(CausalDecoderRuntime&&) noexcept;
    CausalDecoderRuntime(const CausalDecoderRuntime&) = delete;
    CausalDecoderRuntime& operator=(const CausalDecoderRuntime&) = delete;

    // One sequence through one graph per prompt length; the keys and values come back to the host.
    CausalDecoderPrefillResult prefill_tokens(const std::vector<int>& tokens);
    CausalDecoderPrefillResult prefill_embeddings(const std::vector<float>& rows, long long steps);
    // The keys and values go straight into the decode cache (at least cache_steps slots).
    CausalDecoderCachePrefillResult prefill_tokens_into_decode_cache(const std::vector<int>& tokens,
                                                                     long long cache_steps);
    CausalDecoderCachePrefillResult prefill_embeddings_into_decode_cache(const std::vector<float>& rows,
                                                                         long long steps, long long cache_steps);

    // Imports a host state into a decode cache of at least cache_steps slots.
    void start_decode_tokens(const runtime::TransformerKVState& state, long long cache_steps);
    void start_decode_embeddings(const runtime::TransformerKVState& state, long long cache_steps);
    CausalDecoderStepResult decode_token(int token);
    // Reuses the caller's vectors; without a window only the new slot's mask word is uploaded.
    void decode_token_into(int token, CausalDecoderStepResult& result);
    CausalDecoderStepResult decode_embedding(const std::vector<float>& row);
    long long decode_cache_steps() const;
    long long decode_current_end() const;
    long long decode_valid_steps() const;

    // Prefills embedding rows into the decode cache in blocks of at most block_steps, keeping the
    // first reusable_prefix steps already cached where it can; returns the last step's outputs.
    CausalDecoderStepResult prefill_embeddings_into_cache(const std::vector<float>& rows, long long steps,
                                                          long long cache_steps, long long block_steps,
                                                          long long reusable_prefix);
    // The prefix that call would keep now; 0 for arguments it would refuse. Changes nothing.
    long long retainable_prefix_steps(long long steps, long long cache_steps, long long block_steps,
                                      long long reusable_prefix) const;

    // Lanes of equal length (batch x steps ids lane-major, or batch x steps x hidden floats) through
    // one graph; the keys and values come back in the uniform layout start_decode_*_batched takes.
    CausalDecoderBatchedPrefillResult prefill_tokens_batched(const std::vector<int>& tokens, long long batch,
                                                             long long steps);
    CausalDecoderBatchedPrefillResult prefill_embeddings_batched(const std::vector<float>& rows, long long batch,
                                                                 long long steps);
    // Lanes of any lengths, each written from slot 0 straight into its rows of a batched decode cache
    // of at least cache_steps slots, which is then ready for per-lane decoding; one result per lane.
    std::vector<CausalDecoderStepResult> prefill_tokens_into_batched_decode_cache(
        const std::vector<std::vector<int>>& prefixes, long long cache_steps);
    std::vector<CausalDecoderStepResult> prefill_embeddings_into_batched_decode_cache(
        const std::vector<std::vector<float>>& prefixes, long long cache_steps);

    // Imports a host state into a batched decode cache of at least cache_steps slots; lanes move in
    // lock step unless the state carries per-lane counts.
    void start_decode_tokens_batched(const runtime::TransformerBatchedKVState& state, long long cache_steps);
    void start_decode_embeddings_batched(const runtime::TransformerBatchedKVState& state, long long cache_steps);
    // One step of every lane; the result holds batch rows, lane-major.
    CausalDecoderStepResult decode_tokens_batched(const std::vector<int>& tokens);
    CausalDecoderStepResult decode_embeddings_batched(const std::vector<float>& rows, long long batch);
    runtime::TransformerBatchedKVState export_batched_decode_state() const;

    void release_prefill_graph();
    void release_runtime_graphs();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::modules
