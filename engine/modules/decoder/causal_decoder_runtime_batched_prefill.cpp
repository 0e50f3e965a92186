// Several prompts at once: lanes of equal length through one graph with their keys and values read
// back, or lanes of any length each through a small graph of its own that writes straight into its
// rows of the batched decode cache.

#include <stdexcept>
#include <type_traits>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/causal_decoder_runtime_impl.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Runs prefill for several prompts along two paths. The uniform path ensures a graph for one exact
// input kind, batch and length, uploads the input, then refreshes positions and mask, computes,
// and returns the outputs together with a K/V state. The lane path validates the prompts, readies
// and clears the batched decode cache, runs one CacheLanePrefillGraph after another and counts
// their steps at the end. Lane graphs refer to tensors of the batched decode cache, so that cache
// must exist before they are built. Both paths keep their graphs for reuse while the shapes match.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The two overloads let the templated run() upload a prompt under one name: the element type of
// the vector picks the i32 or the f32 transfer.
void upload_prefix(const TensorValue& input, const std::vector<int>& ids) {
    core::write_tensor_i32(input, ids.data(), ids.size());
}

void upload_prefix(const TensorValue& input, const std::vector<float>& rows) { core::write_tensor_f32(input, rows); }

}  // namespace

CausalDecoderBatchedPrefillResult CausalDecoderRuntime::Impl::prefill_tokens_batched(const std::vector<int>& tokens,
                                                                                     long long batch, long long steps) {
    if (batch < 1 || steps < 1) {
        fail("QwenCausalDecodeRuntime batched prefill requires positive batch and steps");
    }
    // One flat vector holds the ids of the whole batch, so 3 lanes of 4 steps need exactly 12 ids.
    if (tokens.size() != static_cast<std::size_t>(batch * steps)) {
        fail("QwenCausalDecodeRuntime batched prefill token size mismatch");
    }
    check_token_ids(tokens.data(), tokens.size());
    // This must come before the input write: a change of shape rebuilds the slot, and with it the
    // input tensor that is written next.
    ensure_batched_prefill_token_graph(batch, steps);
    core::write_tensor_i32(batched_prefill_.input, tokens.data(), tokens.size());
    return run_batched_prefill();
}

CausalDecoderBatchedPrefillResult CausalDecoderRuntime::Impl::prefill_embeddings_batched(const std::vector<float>& rows,
                                                                                         long long batch,
                                                                                         long long steps) {
    if (batch < 1 || steps < 1) {
        fail("QwenCausalDecodeRuntime batched prefill requires positive batch and steps");
    }
    // Each step takes hidden_size floats: 2 lanes of 3 steps with a hidden size of 4 need 2 * 3 *
    // 4 = 24 values.
    if (rows.size() != static_cast<std::size_t>(batch * steps * config_.decoder.hidden_size)) {
        fail("QwenCausalDecodeRuntime batched prefill embedding size mismatch");
    }
    ensure_batched_prefill_embedding_graph(batch, steps);
    core::write_tensor_f32(batched_prefill_.input, rows);
    return run_batched_prefill();
}

void CausalDecoderRuntime::Impl::ensure_batched_prefill_token_graph(std::int64_t batch, std::int64_t steps) {
    ensure_batched_prefill_graph(InputKind::Tokens, batch, steps);
}

void CausalDecoderRuntime::Impl::ensure_batched_prefill_embedding_graph(std::int64_t batch, std::int64_t steps) {
    ensure_batched_prefill_graph(InputKind::Embeddings, batch, steps);
}

void CausalDecoderRuntime::Impl::ensure_batched_prefill_graph(InputKind kind, std::int64_t batch, std::int64_t steps) {
    const PrefillGraph& slot = batched_prefill_;
    // The match is exact, with no reuse of a larger graph: batch and steps are built into the
    // tensor shapes, so going from 2 x 16 to 2 x 15 rebuilds.
    if (slot.kind != kind || slot.batch != batch || slot.steps != steps) {
        release_batched_prefill_graph();
        build_batched_prefill_graph(kind, batch, steps);
    }
}

void CausalDecoderRuntime::Impl::build_batched_prefill_graph(InputKind kind, std::int64_t batch, std::int64_t steps) {
    const auto start = std::chrono::steady_clock::now();
    PrefillGraph& slot = batched_prefill_;
    core::ModuleBuildContext context =
        begin_graph(slot, config_.prefill_graph_arena_bytes,
                    "failed to initialize QwenCausalDecodeRuntime batched prefill graph context");
    ggml_context* ctx = slot.context.get();

    PrefillOutputs out = build_prefill_decoder(context, kind, batch, steps, slot.input, slot.positions, slot.mask);
    for (const DecoderStackLayerState& layer : out.state.layers) {
        // The caller gets its cache state from these tensors, so a layer without a key or a value
        // stops the build here instead of leaving a gap in the layer order.
        if (!layer.key || !layer.value) {
            fail("QwenCausalDecodeRuntime batched prefill decoder did not return K/V state");
        }
        slot.keys.push_back(output_copy(ctx, *layer.key));
        slot.values.push_back(output_copy(ctx, *layer.value));
    }
    slot.head = build_output_head(context, out.logits, out.normed);
    allocate_prefill_graph(slot, slot.keys, slot.values, slot.head,
                           "failed to allocate QwenCausalDecodeRuntime batched prefill graph");
    // Positions are built from the step count alone, starting at 0, while the mask also takes the
    // batch. Both are kept on the host because each run uploads them again.
    slot.host_positions = decoder_position_ids(steps, 0);
    slot.host_mask = prefill_attention_mask_values(config_, batch, steps);
    // The shape is recorded after the allocation has succeeded, so a build that throws never
    // registers the shape it was asked for as ready.
    slot.kind = kind;
    slot.batch = batch;
    slot.steps = steps;
    log_build(".batched_prefill.graph", start, ctx);
}

// Expects the input tensor of the slot to be filled already; the two public entries do that
// between ensuring the graph and calling this.
CausalDecoderBatchedPrefillResult CausalDecoderRuntime::Impl::run_batched_prefill() {
    PrefillGraph& slot = batched_prefill_;
    // The allocator may have reused the inputs' memory for intermediates of the last run.
    core::write_tensor_i32(slot.positions, slot.host_positions);
    upload_mask(slot.mask, slot.host_mask);
    upload_compact_ids(slot.head);
    if (compute(slot.graph) != GGML_STATUS_SUCCESS) {
        fail("QwenCausalDecodeRuntime batched prefill graph compute failed");
    }
    CausalDecoderBatchedPrefillResult result;
    read_output_head(slot.head.logits, slot.head.hidden, result.logits, result.hidden);
    // The uniform layout: no per-lane counts, so a start from it decodes the lanes in lock step.
    result.kv_state.batch_size = slot.batch;
    result.kv_state.current_end = slot.steps;
    // Reads back the key and value outputs that the build collected per layer, which makes the
    // state independent of a decode graph: it can be used to start one later.
    result.kv_state.layers = read_prefill_layers<runtime::BatchedKVLayerState>(slot);
    return result;
}

std::vector<CausalDecoderStepResult> CausalDecoderRuntime::Impl::prefill_tokens_into_batched_decode_cache(
    const std::vector<std::vector<int>>& prefixes, long long cache_steps) {
    return prefill_lanes_into_batched_decode_cache<int>(prefixes, 1, cache_steps);
}

std::vector<CausalDecoderStepResult> CausalDecoderRuntime::Impl::prefill_embeddings_into_batched_decode_cache(
    const std::vector<std::vector<float>>& prefixes, long long cache_steps) {
    return prefill_lanes_into_batched_decode_cache<float>(prefixes, config_.decoder.hidden_size, cache_steps);
}

// `width` is the number of vector elements per step: 1 for token ids, hidden_size for embedding
// rows. The element type alone decides which input kind the graphs are built for.
template <typename T>
std::vector<CausalDecoderStepResult> CausalDecoderRuntime::Impl::prefill_lanes_into_batched_decode_cache(
    const std::vector<std::vector<T>>& prefixes, std::int64_t width, long long cache_steps) {
    constexpr bool embeddings = std::is_same_v<T, float>;
    if (cache_steps < 1 || prefixes.empty()) {
        fail("batched cache prefill requires prefixes and positive capacity");
    }
    std::vector<std::int64_t> lane_steps;
    for (const std::vector<T>& prefix : prefixes) {
        const auto count = static_cast<std::int64_t>(prefix.size());
        // With a width of 4, 12 floats are 3 steps, while 10 floats leave a remainder of 2 and are
        // refused. The step count may equal the capacity, but that lane then has no free slot left
        // for decoding.
        if (count == 0 || count % width != 0 || count / width > cache_steps) {
            fail("batched cache prefill prefix exceeds cache capacity or is empty");
        }
        lane_steps.push_back(count / width);
    }
    if constexpr (!embeddings) {
        // Every lane's ids are checked before any lane reaches a graph.
        for (const std::vector<T>& prefix : prefixes) {
            check_token_ids(prefix.data(), prefix.size());
        }
    }

    auto start = std::chrono::steady_clock::now();
    const InputKind kind = embeddings ? InputKind::Embeddings : InputKind::Tokens;
    const auto lanes = static_cast<std::int64_t>(prefixes.size());
    BatchedDecodeGraph& slot = batched_decode_;
    // The capacity may be larger than requested, but the lane count must match exactly. The last
    // two flags exclude a decode graph that was built for lock-step lanes or without deferred host
    // staging.
    const bool reusable = slot.kind == kind && slot.capacity >= cache_steps && slot.batch == lanes &&
                          slot.variable_lanes && slot.deferred_staging;
    if (!reusable) {
        release_batched_decode_graph();
        runtime::TransformerKVCacheOptions options;
        options.defer_host_staging = true;
        build_batched_decode_graph(kind, lanes, cache_steps, true, options);
    }
    // Done for a reused cache too: the lanes are written from their first step on, and the counts
    // of an earlier prompt set must not be added to the new ones.
    slot.cache->clear_on_backend();
    slot.lane_graphs.resize(prefixes.size());
    debug::timing_log_scalar(key(".batched_prefill.cache_init_ms"), elapsed_ms(start));

    start = std::chrono::steady_clock::now();
    std::vector<CausalDecoderStepResult> results;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        std::unique_ptr<CacheLanePrefillGraph>& lane = slot.lane_graphs[i];
        // A lane graph is fixed to its step count and input kind. If the lengths were 5 and 7 and
        // are now 5 and 9, lane 0 keeps its graph and lane 1 gets a new one.
        if (!lane || lane->steps() != lane_steps[i] || lane->embeddings() != embeddings) {
            // Freed first, because make_unique would otherwise build the new graph while the old
            // one still holds its memory.
            lane.reset();
            lane =
                std::make_unique<CacheLanePrefillGraph>(*this, static_cast<std::int64_t>(i), lane_steps[i], embeddings);
        }
        // The keys and values go into the cache during this call; what comes back is just the head
        // output, stored in prompt order.
        results.push_back(lane->run(prefixes[i]));
    }
    // The graphs write rows without touching the cache's step counts, so the lanes are counted
    // here, each with its own length. An exception in a lane skips this and leaves the new steps
    // uncounted.
    slot.cache->advance_after_direct_append(lane_steps);
    debug::timing_log_scalar(key(".batched_prefill.compute_ms"), elapsed_ms(start));
    return results;
}

// Builds a batch of one whose keys and values end in row `lane` of the shared cache. The owner's
// batched decode cache is dereferenced here, so it must be built first, and replacing it makes
// this graph unusable.
CausalDecoderRuntime::Impl::CacheLanePrefillGraph::CacheLanePrefillGraph(Impl& owner, std::int64_t lane,
                                                                         std::int64_t steps, bool embeddings)
    : owner_(owner), steps_(steps), embeddings_(embeddings) {
    core::ModuleBuildContext context = owner.begin_graph(slot_, owner.config_.prefill_graph_arena_bytes,
                                                         "failed to initialize cache-lane prefill context");

    PrefillOutputs out = owner.build_prefill_decoder(context, embeddings ? InputKind::Embeddings : InputKind::Tokens, 1,
                                                     steps, input_, positions_, mask_);
    const runtime::TransformerBatchedKVCache& cache = *owner.batched_decode_.cache;
    for (std::size_t i = 0; i < out.state.layers.size(); ++i) {
        const DecoderStackLayerState& layer = out.state.layers[i];
        if (!layer.key || !layer.value) {
            fail("cache-lane prefill requires K/V outputs");
        }
        // The writes are expanded into the graph explicitly, since the head does not depend on
        // them and would not pull them in.
        owner.expand_prefill_cache_write(context, slot_.graph, *layer.key, cache.key_tensor(i), steps,
                                         "batched prefill key", lane);
        owner.expand_prefill_cache_write(context, slot_.graph, *layer.value, cache.value_tensor(i), steps,
                                         "batched prefill value", lane);
    }
    head_ = owner.build_output_head(context, out.logits, out.normed);
    // Both lists are empty because no keys or values are read back from this graph; just the head
    // is.
    owner.allocate_prefill_graph(slot_, {}, {}, head_, "failed to allocate cache-lane prefill graph");
    host_positions_ = decoder_position_ids(steps, 0);
    host_mask_ = prefill_attention_mask_values(owner.config_, 1, steps);
}

// Goes through the owner to release the slot, so a lane graph must be destroyed while the owner is
// still usable.
CausalDecoderRuntime::Impl::CacheLanePrefillGraph::~CacheLanePrefillGraph() { owner_.release_slot(slot_); }

// The prefix must have exactly the length the graph was built for; the caller ensures this by
// rebuilding the lane when the length differs.
template <typename T>
CausalDecoderStepResult CausalDecoderRuntime::Impl::CacheLanePrefillGraph::run(const std::vector<T>& prefix) {
    upload_prefix(input_, prefix);
    // Positions and mask are the same for each run, yet are uploaded again for the reason given in
    // run_batched_prefill.
    core::write_tensor_i32(positions_, host_positions_);
    upload_mask(mask_, host_mask_);
    owner_.upload_compact_ids(head_);
    if (owner_.compute(slot_.graph) != GGML_STATUS_SUCCESS) {
        fail("cache-lane prefill graph compute failed");
    }
    CausalDecoderStepResult result;
    owner_.read_output_head(head_.logits, head_.hidden, result.logits, result.hidden);
    return result;
}

}  // namespace engine::modules
