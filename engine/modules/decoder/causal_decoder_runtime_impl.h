#pragma once

// The runtime's state and the operations its sources share; included only by those sources.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backend_config.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/decoder/causal_decoder_runtime.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace engine::modules {

// What the whole-prompt decoder of every prefill form gives: logits (Logits mode), the final-norm
// state and every layer's keys and values.
struct PrefillOutputs {
    core::TensorValue logits;
    core::TensorValue normed;
    DecoderStackState state;
};

class CausalDecoderRuntime::Impl {
public:
    enum class InputKind : std::int32_t {
        None = 0,
        Tokens = 1,      // int32 ids looked up in token_embedding
        Embeddings = 2,  // float rows of width hidden
    };

    // Node capacity of every graph.
    static constexpr int kGraphNodes = 65536;
    // Nodes of the graph that only places the persistent tensors: inputs and every layer's caches.
    static constexpr std::size_t placement_graph_nodes(std::size_t layers) { return 4 * layers + 16; }

    // What every graph slot starts with: its own context, graph and allocation.
    struct GraphSlot {
        core::GraphArena context;
        ggml_cgraph* graph = nullptr;
        ggml_gallocr_ptr allocator;
        core::BackendBufferPtr buffer;
        InputKind kind = InputKind::None;
    };

    // The output head every graph ends in: copies marked as outputs, empty when not built.
    struct OutputHead {
        core::TensorValue compact_ids;
        core::TensorValue logits;
        core::TensorValue hidden;
    };

    // Whole-prompt graphs: plain prefill (keys and values copied out) or into the decode cache.
    // The batched prefill slot has the same form with batch > 1.
    struct PrefillGraph : GraphSlot {
        core::TensorValue input;
        core::TensorValue positions;
        core::TensorValue mask;
        OutputHead head;
        std::vector<core::TensorValue> keys;
        std::vector<core::TensorValue> values;
        std::vector<std::int32_t> host_positions;
        std::vector<std::uint16_t> host_mask;
        std::int64_t batch = 0;
        std::int64_t steps = 0;
        bool into_decode_cache = false;
    };

    // A fixed-size block of prompt rows written into the decode cache.
    struct BlockGraph : GraphSlot {
        core::TensorValue embeddings;
        core::TensorValue positions;
        core::TensorValue mask;
        core::TensorValue last_row;
        core::TensorValue logits;
        core::TensorValue hidden;
        std::int64_t block_steps = 0;
    };

    // One step of one sequence over the static cache, every tensor in the slot's own buffer so the
    // cache stays in place between steps.
    struct DecodeGraph : GraphSlot {
        core::TensorValue input;
        core::TensorValue position;
        core::TensorValue write_slot;
        core::TensorValue mask;
        OutputHead head;
        std::vector<std::uint16_t> host_mask;
        std::optional<runtime::TransformerKVCache> cache;
        std::int64_t capacity = 0;
        // Whether the mask on the back end shows exactly the cache's valid steps, so a step may
        // upload only its own slot's word.
        bool mask_current = false;
    };

    // One lane's prompt written from slot 0 straight into its rows of the batched decode cache;
    // owned by the batched decode slot and kept while the lane keeps its length and kind.
    class CacheLanePrefillGraph {
    public:
        CacheLanePrefillGraph(Impl& owner, std::int64_t lane, std::int64_t steps, bool embeddings);
        ~CacheLanePrefillGraph();
        CacheLanePrefillGraph(const CacheLanePrefillGraph&) = delete;
        CacheLanePrefillGraph& operator=(const CacheLanePrefillGraph&) = delete;

        // T is int (ids) or float (rows).
        template <typename T>
        CausalDecoderStepResult run(const std::vector<T>& prefix);
        std::int64_t steps() const { return steps_; }
        bool embeddings() const { return embeddings_; }

    private:
        Impl& owner_;
        std::int64_t steps_ = 0;
        bool embeddings_ = false;
        GraphSlot slot_;
        core::TensorValue input_;
        core::TensorValue positions_;
        core::TensorValue mask_;
        OutputHead head_;
        std::vector<std::int32_t> host_positions_;
        std::vector<std::uint16_t> host_mask_;
    };

    // One batched step attending over only the first `width` cache slots, fed through the batched
    // decode slot's inputs and writing into its cache.
    struct BatchedAttentionGraph {
        BatchedAttentionGraph(Impl& owner, std::int64_t width);
        ~BatchedAttentionGraph();
        BatchedAttentionGraph(const BatchedAttentionGraph&) = delete;
        BatchedAttentionGraph& operator=(const BatchedAttentionGraph&) = delete;

        Impl& owner;
        GraphSlot slot;
        core::TensorValue logits;
        core::TensorValue hidden;
    };

    // One step of every lane over the batched static cache.
    struct BatchedDecodeGraph : GraphSlot {
        core::TensorValue input;
        core::TensorValue positions;
        core::TensorValue write_rows;
        core::TensorValue mask;
        OutputHead head;
        std::vector<std::uint16_t> host_mask;
        std::vector<std::int32_t> host_write_rows;
        std::vector<std::int32_t> host_positions;
        std::optional<runtime::TransformerBatchedKVCache> cache;
        std::int64_t batch = 0;
        std::int64_t capacity = 0;
        bool variable_lanes = false;
        bool deferred_staging = false;
        std::vector<std::unique_ptr<CacheLanePrefillGraph>> lane_graphs;
        // Indexed by prefix bucket: entry i attends over the first i blocks of slots.
        std::vector<std::unique_ptr<BatchedAttentionGraph>> attention_graphs;
    };

    Impl(core::ExecutionContext& execution, CausalDecoderRuntimeConfig config, CausalDecoderRuntimeWeights weights);
    ~Impl();

    // Prefill.
    CausalDecoderPrefillResult prefill_tokens(const std::vector<int>& tokens);
    CausalDecoderPrefillResult prefill_embeddings(const std::vector<float>& rows, long long steps);
    CausalDecoderCachePrefillResult prefill_tokens_into_decode_cache(const std::vector<int>& tokens,
                                                                     long long cache_steps);
    CausalDecoderCachePrefillResult prefill_embeddings_into_decode_cache(const std::vector<float>& rows,
                                                                         long long steps, long long cache_steps);
    void release_prefill_graph();
    void ensure_prefill_token_graph(std::int64_t steps, bool into);
    void ensure_prefill_embedding_graph(std::int64_t steps, bool into);
    void ensure_prefill_graph(InputKind kind, std::int64_t steps, bool into);
    void build_prefill_graph(InputKind kind, std::int64_t steps, bool into);
    CausalDecoderPrefillResult run_prefill();
    CausalDecoderCachePrefillResult run_prefill_into_decode_cache();
    void compute_prefill();

    // Single-sequence decode.
    void start_decode_tokens(const runtime::TransformerKVState& state, long long cache_steps);
    void start_decode_embeddings(const runtime::TransformerKVState& state, long long cache_steps);
    CausalDecoderStepResult decode_token(int token);
    void decode_token_into(int token, CausalDecoderStepResult& result);
    CausalDecoderStepResult decode_embedding(const std::vector<float>& row);
    long long decode_cache_steps() const;
    long long decode_current_end() const;
    long long decode_valid_steps() const;
    void ensure_decode_token_graph(std::int64_t capacity);
    void ensure_decode_embedding_graph(std::int64_t capacity);
    void ensure_decode_graph(InputKind kind, std::int64_t capacity);
    void build_decode_graph(InputKind kind, std::int64_t capacity);
    void release_decode_graph();
    void begin_decode_mask();
    CausalDecoderStepResult run_decode_step();
    void run_decode_step_into(CausalDecoderStepResult& result);
    void start_decode(InputKind kind, const runtime::TransformerKVState& state, long long cache_steps);
    // Checks and uploads the id of a decode_token call.
    void load_decode_token(int token);
    // Everything a step does before and after its mask: counters in, compute, counters advanced.
    void prepare_decode_step();
    void compute_decode_step();

    // Chunked prefill into the decode cache.
    CausalDecoderStepResult prefill_embeddings_into_cache(const std::vector<float>& rows, long long steps,
                                                          long long cache_steps, long long block_steps,
                                                          long long reusable_prefix);
    long long retainable_prefix_steps(long long steps, long long cache_steps, long long block_steps,
                                      long long reusable_prefix) const;
    void build_block_graph(std::int64_t block);
    void release_block_graph();

    // Batched prefill and cache-lane prefill.
    CausalDecoderBatchedPrefillResult prefill_tokens_batched(const std::vector<int>& tokens, long long batch,
                                                             long long steps);
    CausalDecoderBatchedPrefillResult prefill_embeddings_batched(const std::vector<float>& rows, long long batch,
                                                                 long long steps);
    std::vector<CausalDecoderStepResult> prefill_tokens_into_batched_decode_cache(
        const std::vector<std::vector<int>>& prefixes, long long cache_steps);
    std::vector<CausalDecoderStepResult> prefill_embeddings_into_batched_decode_cache(
        const std::vector<std::vector<float>>& prefixes, long long cache_steps);
    template <typename T>
    std::vector<CausalDecoderStepResult> prefill_lanes_into_batched_decode_cache(
        const std::vector<std::vector<T>>& prefixes, std::int64_t width, long long cache_steps);
    void ensure_batched_prefill_token_graph(std::int64_t batch, std::int64_t steps);
    void ensure_batched_prefill_embedding_graph(std::int64_t batch, std::int64_t steps);
    void ensure_batched_prefill_graph(InputKind kind, std::int64_t batch, std::int64_t steps);
    void build_batched_prefill_graph(InputKind kind, std::int64_t batch, std::int64_t steps);
    CausalDecoderBatchedPrefillResult run_batched_prefill();

    // Batched decode.
    void start_decode_tokens_batched(const runtime::TransformerBatchedKVState& state, long long cache_steps);
    void start_decode_embeddings_batched(const runtime::TransformerBatchedKVState& state, long long cache_steps);
    void start_decode_batched(InputKind kind, const runtime::TransformerBatchedKVState& state, long long cache_steps);
    CausalDecoderStepResult decode_tokens_batched(const std::vector<int>& tokens);
    CausalDecoderStepResult decode_embeddings_batched(const std::vector<float>& rows, long long batch);
    runtime::TransformerBatchedKVState export_batched_decode_state() const;
    void build_batched_decode_graph(InputKind kind, std::int64_t batch, std::int64_t capacity, bool variable,
                                    runtime::TransformerKVCacheOptions options);
    CausalDecoderStepResult run_batched_decode_step();
    // Positions, write rows and mask of the next step, by lane mode.
    void prepare_batched_step_variable();
    void prepare_batched_step_uniform();
    // One step of every lane over the batched cache, tensors owned by the context: the cache given,
    // or new cache tensors.
    CausalDecoderBatchedStaticCacheOutputs build_causal_decode_batched(
        core::ModuleBuildContext& context, ggml_cgraph* graph, const core::TensorValue& input,
        const core::TensorValue& positions, std::int64_t capacity, const core::TensorValue& mask,
        const core::TensorValue& write_rows, const runtime::TransformerBatchedKVCache* cache,
        runtime::TransformerKVCacheOptions options) const;

    void release_batched_prefill_graph();
    void release_batched_decode_graph();
    void release_runtime_graphs();

    // Shared by every graph.
    // Gives the slot its own metadata-only context of arena_bytes (failure: the message when it
    // cannot be made) and an empty graph; returns the build context over it.
    core::ModuleBuildContext begin_graph(GraphSlot& slot, std::uint64_t arena_bytes, const char* failure) const;
    // Ids [n] or [batch * steps] looked up in token_embedding, as [batch, steps, hidden]; rows as
    // an F32 input [batch, steps, hidden].
    core::TensorValue build_input(core::ModuleBuildContext& context, InputKind kind, std::int64_t batch,
                                  std::int64_t steps, core::TensorValue& input) const;
    // The compact-id input and the output copies of the decoder's logits and normed state. With
    // `logits_in_place` (a graph whose every tensor has memory of its own, which no later node
    // overwrites) uncompacted logits are read where the product leaves them: no copy node.
    OutputHead build_output_head(core::ModuleBuildContext& context, const core::TensorValue& logits,
                                 const core::TensorValue& normed, bool logits_in_place = false) const;
    // A copy of the value marked as a graph output.
    static core::TensorValue output_copy(ggml_context* context, const core::TensorValue& value);
    static void expand_output_head(ggml_cgraph* graph, const OutputHead& head);
    void upload_compact_ids(const OutputHead& head) const;
    // Reads the present outputs into the record's vectors (emptied when absent), rounding hidden.
    void read_output_head(const core::TensorValue& logits, const core::TensorValue& hidden,
                          std::vector<float>& logits_out, std::vector<float>& hidden_out) const;
    void round_readback(std::vector<float>& values) const;
    bool rounds_readback() const;
    bool logits_mode() const { return config_.output_mode == CausalDecoderOutputMode::Logits; }
    bool wants_hidden() const { return config_.return_hidden || !logits_mode(); }
    const LinearWeights& require_lm_head() const;
    CausalDecoderWeights causal_decoder_weights() const;
    DecoderHiddenConfig hidden_config() const;
    // The whole-prompt decoder over new input, positions [steps] and mask [batch, 1, steps, steps]
    // inputs, the input of the kind and shape [batch, steps].
    PrefillOutputs build_prefill_decoder(core::ModuleBuildContext& context, InputKind kind, std::int64_t batch,
                                         std::int64_t steps, core::TensorValue& input, core::TensorValue& positions,
                                         core::TensorValue& mask) const;
    // Expands the slot's graph with the key and value outputs, then the head, and allocates it
    // through a graph allocator of its own; `failure` when that fails.
    void allocate_prefill_graph(GraphSlot& slot, const std::vector<core::TensorValue>& keys,
                                const std::vector<core::TensorValue>& values, const OutputHead& head,
                                const char* failure) const;
    // Expands the graph with a copy of a prompt's keys or values [1, steps, Nkv, D] into steps
    // [0, steps) of one lane of a cache tensor, rounded first as readbacks are (except on Metal).
    void expand_prefill_cache_write(core::ModuleBuildContext& context, ggml_cgraph* graph, core::TensorValue rows,
                                    const core::TensorValue& cache, std::int64_t steps, const char* label,
                                    std::int64_t lane) const;
    // Every layer's keys and values from a plain prefill slot's outputs, rounded like readbacks;
    // Layer is the single-sequence or the batched layer state.
    template <typename Layer>
    std::vector<Layer> read_prefill_layers(const PrefillGraph& slot) const {
        std::vector<Layer> layers;
        for (std::size_t i = 0; i < slot.keys.size(); ++i) {
            Layer layer;
            layer.valid_steps = slot.steps;
            layer.keys = core::read_tensor_f32(slot.keys[i].tensor);
            layer.values = core::read_tensor_f32(slot.values[i].tensor);
            round_readback(layer.keys);
            round_readback(layer.values);
            layers.push_back(std::move(layer));
        }
        return layers;
    }
    // Refuses ids outside token_embedding's rows before any of them reaches a graph.
    void check_token_ids(const int* ids, std::size_t count) const;
    // Sets the thread count, computes and waits; the status of the compute.
    ggml_status compute(ggml_cgraph* graph) const;
    void release_slot(GraphSlot& slot) const;
    void log_build(const char* suffix, std::chrono::steady_clock::time_point start, const ggml_context* context) const;
    std::string key(const char* suffix) const { return config_.label + suffix; }

    CausalDecoderRuntimeConfig config_;
    CausalDecoderRuntimeWeights weights_;
    ggml_backend_t backend_ = nullptr;
    core::BackendType backend_type_ = core::BackendType::cpu;
    int threads_ = 1;

    PrefillGraph prefill_;
    PrefillGraph batched_prefill_;
    BlockGraph block_;
    DecodeGraph decode_;
    BatchedDecodeGraph batched_decode_;

    // Host scratch of the chunked prefill, kept between calls.
    std::vector<float> block_rows_;
    std::vector<std::uint16_t> block_mask_;
};

// batch copies of a steps x steps mask: each query sees itself and the window - 1 steps before it
// (all earlier steps without a window).
std::vector<std::uint16_t> prefill_attention_mask_values(const CausalDecoderRuntimeConfig& config,
                                                         std::int64_t batch, std::int64_t steps);

// Picks logits [.., V] of the ids as [.., n]: the rows of the transposed logits.
core::TensorValue compact_logits_readback(core::ModuleBuildContext& context, std::int64_t logits_size,
                                          const core::TensorValue& logits, const core::TensorValue& ids);

void upload_mask(const core::TensorValue& mask, const std::vector<std::uint16_t>& values);

}  // namespace engine::modules
