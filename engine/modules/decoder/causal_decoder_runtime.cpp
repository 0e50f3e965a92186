/*
 * Supplies the parts that the decoder runtime's graphs share, and the public class that forwards
 * to them. A graph starts in begin_graph(), takes its input from build_input() and ends in
 * build_output_head(), whose outputs expand_output_head() makes roots of the graph. Once its
 * tensors have memory, the compact ids are uploaded, compute() runs it and read_output_head()
 * fetches the values. Each graph lives in a slot that owns its arena, allocator and buffer, and
 * release_slot() takes these down in a fixed order.
 */
#include "engine/modules/decoder/causal_decoder_runtime.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/decoder/causal_decoder_runtime_impl.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// Picks the logits of the given ids at every position, in the order of ids. For logits [1, 3,
// 1000] and 2 ids, the 3 positions are flattened to [3, 1000], picked to [3, 2] and given back as
// [1, 3, 2]. The ids are not checked here; the constructor has done that.
TensorValue compact_logits_readback(core::ModuleBuildContext& context, std::int64_t logits_size,
                                    const TensorValue& logits, const TensorValue& ids) {
    if (logits.shape.last_dim() != logits_size) {
        fail("QwenCausalDecodeRuntime compact logits requires logits on the last dimension");
    }
    ggml_context* ctx = require_ggml(context);
    const std::int64_t rows = logits.shape.prefix_elements();
    const TensorValue flat = core::reshape_tensor(context, logits, TensorShape::from_dims({rows, logits_size}));
    const std::int64_t n = ids.shape.last_dim();
    // ggml_get_rows selects whole rows, while the ids name columns. With a single position the
    // logits can be restated as logits_size rows of one value; ggml_reshape_2d needs contiguous
    // memory for that, hence the second condition.
    if (rows == 1 && ggml_is_contiguous(flat.tensor)) {
        // One position (a decode step): its logits as one value per row are the rows to pick, with
        // no transposed copies on either side.
        ggml_tensor* picked = ggml_get_rows(ctx, ggml_reshape_2d(ctx, flat.tensor, 1, logits_size), ids.tensor);
        return core::reshape_tensor(context, core::wrap_tensor(ggml_reshape_2d(ctx, picked, n, 1),
                                                               TensorShape::from_dims({rows, n}), GGML_TYPE_F32),
                                    logits.shape.with_last_dim(n));
    }
    // With several positions the columns must really become rows: transpose, pick, transpose back.
    // Each transpose only swaps strides, so ggml_cont writes the values out before the next step
    // reads them.
    ggml_tensor* by_id = ggml_cont(ctx, ggml_transpose(ctx, flat.tensor));  // [V, P]
    ggml_tensor* picked = ggml_get_rows(ctx, by_id, ids.tensor);             // [n, P]
    ggml_tensor* back = ggml_cont(ctx, ggml_transpose(ctx, picked));         // [P, n]
    return core::reshape_tensor(context, core::wrap_tensor(back, TensorShape::from_dims({rows, n}), GGML_TYPE_F32),
                                logits.shape.with_last_dim(n));
}

// Copies a value into a tensor of its own and flags it as an output, so that ggml's allocator does
// not give its memory to a later node and it can still be read after the run.
TensorValue CausalDecoderRuntime::Impl::output_copy(ggml_context* ctx, const TensorValue& value) {
    ggml_tensor* copy = ggml_cpy(ctx, value.tensor, ggml_dup_tensor(ctx, value.tensor));
    ggml_set_output(copy);
    return core::wrap_tensor(copy, value.shape, value.type);
}

// A thread count below 2, zero and negatives included, becomes 1. The checks read config_ and not
// the parameter, which has been moved from by then. The backend belongs to the execution context
// and must outlive this object, whose destructor still uses it.
CausalDecoderRuntime::Impl::Impl(core::ExecutionContext& execution, CausalDecoderRuntimeConfig config,
                                 CausalDecoderRuntimeWeights weights)
    : config_(std::move(config)),
      weights_(std::move(weights)),
      backend_(execution.backend()),
      backend_type_(execution.backend_type()),
      threads_(execution.config().threads < 2 ? 1 : execution.config().threads) {
    const CausalDecoderConfig& decoder = config_.decoder;
    if (config_.prefill_graph_arena_bytes == 0 || config_.decode_graph_arena_bytes == 0) {
        fail("QwenCausalDecodeRuntime requires positive graph arena sizes");
    }
    if (decoder.hidden_size <= 0) {
        fail("QwenCausalDecodeRuntime requires positive hidden size");
    }
    if (logits_mode() && decoder.logits_size <= 0) {
        fail("QwenCausalDecodeRuntime logits mode requires positive logits size");
    }
    // The type matters only while rounding is on; with rounding off any type is accepted.
    if (config_.readback_rounding && config_.readback_rounding_type != GGML_TYPE_BF16) {
        fail("QwenCausalDecodeRuntime readback rounding currently supports only bf16");
    }
    if (!config_.compact_logits_token_ids.empty()) {
        if (!logits_mode()) {
            fail("QwenCausalDecodeRuntime compact logits readback requires logits mode");
        }
        // These ids become row indices in compact_logits_readback(), so each must lie in 0 to
        // logits_size - 1. Checking them once here lets upload_compact_ids() write them as they
        // are.
        for (const std::int32_t id : config_.compact_logits_token_ids) {
            if (id < 0 || id >= decoder.logits_size) {
                fail("QwenCausalDecodeRuntime compact logits token id is outside logits size");
            }
        }
    }
    if (config_.sliding_window < 0) {
        fail("QwenCausalDecodeRuntime sliding_window must be non-negative");
    }
    if (backend_ == nullptr) {
        fail("QwenCausalDecodeRuntime backend is not initialized");
    }
}

CausalDecoderRuntime::Impl::~Impl() { release_runtime_graphs(); }

core::ModuleBuildContext CausalDecoderRuntime::Impl::begin_graph(GraphSlot& slot, std::uint64_t arena_bytes,
                                                                 const char* failure) const {
    // Beside the graph's nodes: the inputs, every layer's caches and the small graph that places
    // them when the batched decode keeps them apart from its intermediates.
    const std::size_t layers = weights_.layers.size();
    const std::size_t placement_nodes = placement_graph_nodes(layers);
    const std::size_t placement_bytes = ggml_graph_overhead_custom(placement_nodes, false);
    // The last count covers the placement graph: its nodes, plus its own bookkeeping counted in
    // tensor overheads and rounded up by the + 1. Were an overhead 400 bytes, 1000 bytes would
    // count as 2 + 1 = 3.
    slot.context = core::make_graph_arena(
        arena_bytes, {1, kGraphNodes, placement_nodes + placement_bytes / ggml_tensor_overhead() + 1},
        config_.label + " graph arena");
    if (!slot.context) {
        fail(failure);
    }
    // The graph is allocated inside the arena, without gradients, so slot.graph dangles once the
    // context is reset.
    slot.graph = ggml_new_graph_custom(slot.context.get(), kGraphNodes, false);
    core::ModuleBuildContext build;
    // A borrowed pointer: the returned build context is usable only as long as the slot keeps its
    // arena.
    build.ggml = slot.context.get();
    build.label = config_.label.c_str();
    build.backend_type = backend_type_;
    return build;
}

// Returns the [batch, steps, hidden] rows the decoder reads, and sets `input` to the tensor the
// caller must fill before a run. For embeddings the two are the same tensor; for tokens `input`
// holds the ids and the rows come from the lookup.
TensorValue CausalDecoderRuntime::Impl::build_input(core::ModuleBuildContext& context, InputKind kind,
                                                    std::int64_t batch, std::int64_t steps,
                                                    TensorValue& input) const {
    const std::int64_t hidden = config_.decoder.hidden_size;
    const TensorShape rows = TensorShape::from_dims({batch, steps, hidden});
    if (kind == InputKind::Embeddings) {
        input = core::make_tensor(context, GGML_TYPE_F32, rows);
        ggml_set_input(input.tensor);
        return input;
    }
    // The ids of all items lie in one flat list, item after item. For batch 2, 3 steps and hidden
    // size 8 there are 6 ids, the last step of the second item at index 5; the lookup's rows are
    // then reshaped to [2, 3, 8].
    input = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({batch * steps}));
    ggml_set_input(input.tensor);
    const EmbeddingModule lookup({weights_.token_embedding.valid() ? weights_.token_embedding.shape.dims[0] : 0,
                                  hidden});
    return core::reshape_tensor(context, lookup.build(context, input, weights_.token_embedding), rows);
}

// Adds the nodes the caller reads back. Logits come as picked ids, as the decoder's own tensor
// when logits_in_place allows it, or as a copy; picked ids take precedence over reading in place.
// Hidden states are handled separately, so a head may carry both.
CausalDecoderRuntime::Impl::OutputHead CausalDecoderRuntime::Impl::build_output_head(
    core::ModuleBuildContext& context, const TensorValue& logits, const TensorValue& normed,
    bool logits_in_place) const {
    ggml_context* ctx = require_ggml(context);
    OutputHead head;
    if (logits_mode()) {
        TensorValue picked = logits;
        const auto& ids = config_.compact_logits_token_ids;
        if (!ids.empty()) {
            // Only the shape is fixed here; the ids themselves are written by upload_compact_ids()
            // once the tensor has memory.
            head.compact_ids = core::make_tensor(context, GGML_TYPE_I32,
                                                 TensorShape::from_dims({static_cast<std::int64_t>(ids.size())}));
            ggml_set_input(head.compact_ids.tensor);
            picked = compact_logits_readback(context, config_.decoder.logits_size, logits, head.compact_ids);
        } else if (logits_in_place) {
            // The flag keeps the CPU from leaving the product unstored; the view (a reshape) and
            // the product share the memory read back.
            for (ggml_tensor* t = logits.tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
            head.logits = logits;
        }
        // head.logits is valid at this point only if the in-place branch set it; the full and the
        // compact logits are copied.
        if (!head.logits.valid()) head.logits = output_copy(ctx, picked);
    }
    if (wants_hidden()) {
        head.hidden = output_copy(ctx, normed);
    }
    return head;
}

// No other node consumes these outputs, and ggml computes only what is reachable from the roots it
// was given. An output not expanded here would be left out of the graph.
void CausalDecoderRuntime::Impl::expand_output_head(ggml_cgraph* graph, const OutputHead& head) {
    for (const TensorValue* output : {&head.logits, &head.hidden}) {
        if (output->valid()) {
            ggml_build_forward_expand(graph, output->tensor);
        }
    }
}

// Call it after the graph's tensors have memory and before compute(). Without compact ids it does
// nothing.
void CausalDecoderRuntime::Impl::upload_compact_ids(const OutputHead& head) const {
    if (head.compact_ids.valid()) {
        core::write_tensor_i32(head.compact_ids, config_.compact_logits_token_ids);
    }
}

bool CausalDecoderRuntime::Impl::rounds_readback() const {
    return config_.readback_rounding && config_.readback_rounding_type == GGML_TYPE_BF16;
}

void CausalDecoderRuntime::Impl::round_readback(std::vector<float>& values) const {
    if (rounds_readback()) {
        core::round_f32_to_bf16_in_place(values);
    }
}

// An output the graph lacks leaves an empty vector, so a reused result does not show values of an
// earlier step. Rounding applies to the hidden states; logits are passed on as read.
void CausalDecoderRuntime::Impl::read_output_head(const TensorValue& logits, const TensorValue& hidden,
                                                  std::vector<float>& logits_out,
                                                  std::vector<float>& hidden_out) const {
    if (logits.valid()) {
        core::read_tensor_f32_into(logits.tensor, logits_out);
    } else {
        logits_out.clear();
    }
    if (hidden.valid()) {
        core::read_tensor_f32_into(hidden.tensor, hidden_out);
        round_readback(hidden_out);
    } else {
        hidden_out.clear();
    }
}

// The head is optional because a runtime outside logits mode does without it, so its absence is
// reported on first use and not at construction.
const LinearWeights& CausalDecoderRuntime::Impl::require_lm_head() const {
    if (!weights_.lm_head) {
        fail("QwenCausalDecodeRuntime logits mode requires lm_head weights");
    }
    return *weights_.lm_head;
}

CausalDecoderWeights CausalDecoderRuntime::Impl::causal_decoder_weights() const {
    return {weights_.layers, weights_.final_norm, require_lm_head()};
}

DecoderHiddenConfig CausalDecoderRuntime::Impl::hidden_config() const {
    DecoderHiddenConfig hidden;
    // Assigning through the base reference copies the stack settings in one go. The two fields
    // below lie outside that base and are copied by hand, as a further field of that kind would
    // have to be.
    static_cast<DecoderStackConfig&>(hidden) = config_.decoder;
    hidden.return_all_steps = config_.decoder.return_all_steps;
    hidden.static_cache_type = config_.decoder.static_cache_type;
    return hidden;
}

// Refuses a bad id before it can index the embedding table: with 1000 rows, 0 to 999 pass, while
// -1 and 1000 throw.
void CausalDecoderRuntime::Impl::check_token_ids(const int* ids, std::size_t count) const {
    // Without a table the graph build reports the missing weight itself.
    if (!weights_.token_embedding.valid()) {
        return;
    }
    const std::int64_t rows = weights_.token_embedding.shape.dims[0];
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= rows) {
            throw std::runtime_error("QwenCausalDecodeRuntime token id is out of range: " + std::to_string(ids[i]));
        }
    }
}

ggml_status CausalDecoderRuntime::Impl::compute(ggml_cgraph* graph) const {
    // Set before every run, so a thread count that another user of the same backend left behind
    // does not apply here.
    core::set_backend_threads(backend_, threads_);
    const ggml_status status = core::compute_backend_graph(backend_, graph, nullptr);
    // A backend may return before its work is done; waiting here lets callers read the outputs at
    // once. A failed run does not throw, so the caller has to look at the status.
    ggml_backend_synchronize(backend_);
    return status;
}

void CausalDecoderRuntime::Impl::release_slot(GraphSlot& slot) const {
    // Must come first: the backend is handed the graph, which lives in the context freed at the
    // end. The context goes last because it also holds the descriptions of the tensors placed in
    // the buffer.
    core::release_backend_graph_resources(backend_, slot.graph, config_.clear_backend_graphs_on_release);
    slot.graph = nullptr;
    slot.allocator.reset();
    slot.buffer.reset();
    slot.context.reset();
    // Marks the slot as holding no graph of either input kind.
    slot.kind = InputKind::None;
}

// Logs the milliseconds since `start`, so the figure covers whatever the caller did from then on.
// The context must still be alive, since its reservation is logged too.
void CausalDecoderRuntime::Impl::log_build(const char* suffix, std::chrono::steady_clock::time_point start,
                                           const ggml_context* context) const {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    const std::string base = key(suffix);
    debug::timing_log_scalar(base + ".build_ms", elapsed.count());
    debug::timing_log_context_reservation(base, context);
}

void CausalDecoderRuntime::Impl::release_batched_prefill_graph() {
    release_slot(batched_prefill_);
    // release_slot() frees the parts common to all slots; the assignment then clears the remaining
    // fields, so that no handle into the freed arena stays behind.
    batched_prefill_ = PrefillGraph{};
}

void CausalDecoderRuntime::Impl::release_batched_decode_graph() {
    // Both kinds of graph write into this slot's cache tensors; last built first.
    while (!batched_decode_.attention_graphs.empty()) {
        // Popping one at a time fixes the order of destruction, which a plain clear() would not
        // promise. The slot that owns the cache tensors is released only when both lists are
        // empty.
        batched_decode_.attention_graphs.pop_back();
    }
    while (!batched_decode_.lane_graphs.empty()) {
        batched_decode_.lane_graphs.pop_back();
    }
    release_slot(batched_decode_);
    batched_decode_ = BatchedDecodeGraph{};
}

// Runs from the destructor as well as on request, so it has to cope with any mix of built and
// empty slots.
void CausalDecoderRuntime::Impl::release_runtime_graphs() {
    release_prefill_graph();
    release_decode_graph();
    release_batched_prefill_graph();
    release_batched_decode_graph();
}

// The front: every operation forwards to the Impl operation of the same name.

CausalDecoderRuntime::CausalDecoderRuntime(core::ExecutionContext& execution, CausalDecoderRuntimeConfig config,
                                           CausalDecoderRuntimeWeights weights)
    : impl_(std::make_unique<Impl>(execution, std::move(config), std::move(weights))) {}

// Defaulted here and not in the class because destroying the unique_ptr needs the complete Impl,
// which this file includes.
CausalDecoderRuntime::~CausalDecoderRuntime() = default;
// A moved-from runtime has no Impl, and the calls below use impl_ unchecked, so it may only be
// destroyed or assigned to. Move assignment destroys the target's old Impl, and with it that one's
// graphs.
CausalDecoderRuntime::CausalDecoderRuntime(CausalDecoderRuntime&&) noexcept = default;
CausalDecoderRuntime& CausalDecoderRuntime::operator=(CausalDecoderRuntime&&) noexcept = default;

CausalDecoderPrefillResult CausalDecoderRuntime::prefill_tokens(const std::vector<int>& tokens) {
    return impl_->prefill_tokens(tokens);
}

CausalDecoderPrefillResult CausalDecoderRuntime::prefill_embeddings(const std::vector<float>& rows,
                                                                    long long steps) {
    return impl_->prefill_embeddings(rows, steps);
}

CausalDecoderCachePrefillResult CausalDecoderRuntime::prefill_tokens_into_decode_cache(
    const std::vector<int>& tokens, long long cache_steps) {
    return impl_->prefill_tokens_into_decode_cache(tokens, cache_steps);
}

CausalDecoderCachePrefillResult CausalDecoderRuntime::prefill_embeddings_into_decode_cache(
    const std::vector<float>& rows, long long steps, long long cache_steps) {
    return impl_->prefill_embeddings_into_decode_cache(rows, steps, cache_steps);
}

void CausalDecoderRuntime::start_decode_tokens(const runtime::TransformerKVState& state, long long cache_steps) {
    impl_->start_decode_tokens(state, cache_steps);
}

void CausalDecoderRuntime::start_decode_embeddings(const runtime::TransformerKVState& state,
                                                   long long cache_steps) {
    impl_->start_decode_embeddings(state, cache_steps);
}

CausalDecoderStepResult CausalDecoderRuntime::decode_token(int token) { return impl_->decode_token(token); }

void CausalDecoderRuntime::decode_token_into(int token, CausalDecoderStepResult& result) {
    impl_->decode_token_into(token, result);
}

CausalDecoderStepResult CausalDecoderRuntime::decode_embedding(const std::vector<float>& row) {
    return impl_->decode_embedding(row);
}

// A const unique_ptr still gives access to a mutable Impl, so the const of these queries relies on
// the Impl methods being const themselves.
long long CausalDecoderRuntime::decode_cache_steps() const { return impl_->decode_cache_steps(); }
long long CausalDecoderRuntime::decode_current_end() const { return impl_->decode_current_end(); }
long long CausalDecoderRuntime::decode_valid_steps() const { return impl_->decode_valid_steps(); }

CausalDecoderStepResult CausalDecoderRuntime::prefill_embeddings_into_cache(const std::vector<float>& rows,
                                                                            long long steps, long long cache_steps,
                                                                            long long block_steps,
                                                                            long long reusable_prefix) {
    return impl_->prefill_embeddings_into_cache(rows, steps, cache_steps, block_steps, reusable_prefix);
}

long long CausalDecoderRuntime::retainable_prefix_steps(long long steps, long long cache_steps,
                                                        long long block_steps, long long reusable_prefix) const {
    return impl_->retainable_prefix_steps(steps, cache_steps, block_steps, reusable_prefix);
}

void CausalDecoderRuntime::release_prefill_graph() { impl_->release_prefill_graph(); }
// Does early what the destructor would do anyway; the Impl, with its config and weights, stays
// alive.
void CausalDecoderRuntime::release_runtime_graphs() { impl_->release_runtime_graphs(); }

}  // namespace engine::modules
