// Batched decode: one graph advances every lane of a batched static cache by one step, lanes in
// lock step or each at its own position. Optionally a step attends through a smaller graph that
// covers only the slots in use, rounded up to a block, so early steps do not pay for the whole
// capacity.

#include <algorithm>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/causal_decoder_runtime_impl.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Being noreturn, it lets the checks below end in a plain call, with no return or else branch
// after them.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// In lane j's row of a hidden mask: slots [first, visible) and the slot the step writes.
void show_lane_slots(std::vector<std::uint16_t>& mask, std::int64_t lane, std::int64_t capacity, std::int64_t first,
                     std::int64_t visible, std::int64_t write_slot) {
    // The mask is lane-major with one word per slot, so with a capacity of 8 the row of lane 2
    // starts at word 16.
    const auto row = mask.begin() + static_cast<std::ptrdiff_t>(lane * capacity);
    // std::fill needs an ordered range, and a sliding window can leave no older slot to show: with
    // a window of 1 and five cached steps, first and visible are both 5.
    if (first < visible) {
        std::fill(row + first, row + visible, kMaskVisible);
    }
    // The step must attend to its own key, which lies outside the cached range, so its slot is
    // opened even when that range is empty.
    row[write_slot] = kMaskVisible;
}

}  // namespace

// Used for both kinds of step graph. The decode graph passes a null cache and keeps the one that
// comes back, while an attention graph passes that existing cache with a narrower mask. Hidden
// mode goes through the module without an lm_head, so those weights need not be present.
CausalDecoderBatchedStaticCacheOutputs CausalDecoderRuntime::Impl::build_causal_decode_batched(
    core::ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    std::int64_t capacity, const TensorValue& mask, const TensorValue& write_rows,
    const runtime::TransformerBatchedKVCache* cache, runtime::TransformerKVCacheOptions options) const {
    if (logits_mode()) {
        return CausalDecoderModule(config_.decoder)
            .build_static_cache_tail_batched(context, graph, input, positions, causal_decoder_weights(), capacity, mask,
                                             write_rows, cache, options);
    }
    DecoderHiddenBatchedStaticCacheOutputs out =
        DecoderHiddenModule(hidden_config())
            .build_static_cache_tail_batched(context, graph, input, positions, {weights_.layers, weights_.final_norm},
                                             capacity, mask, write_rows, cache, options);
    // The empty third field is the logits, which a Hidden graph does not have. Both modes thus
    // give callers the same struct.
    return {out.hidden, out.normed, {}, std::move(out.cache)};
}

// Both start calls end here. It keeps the present graph when its shape fits, otherwise replaces
// it, and then loads the state into the cache on either path.
void CausalDecoderRuntime::Impl::start_decode_batched(InputKind kind, const runtime::TransformerBatchedKVState& state,
                                                      long long cache_steps) {
    if (cache_steps <= 0) {
        fail("QwenCausalDecodeRuntime batched decode requires positive cache capacity");
    }
    // Either per-lane vector being filled is enough to select per-lane positions; with both empty,
    // all lanes share one position.
    const bool variable = !state.current_end_by_batch.empty() || !state.valid_steps_by_batch.empty();
    BatchedDecodeGraph& slot = batched_decode_;
    // Capacity may be larger than asked, so a 512-slot graph serves a request for 300. Batch and
    // lane mode must match exactly because they fix the input shapes. A graph built with deferred
    // host staging is not reused for importing a host state.
    const bool reusable = slot.kind == kind && slot.capacity >= cache_steps && slot.batch == state.batch_size &&
                          slot.variable_lanes == variable && !slot.deferred_staging;
    if (!reusable) {
        release_batched_decode_graph();
        build_batched_decode_graph(kind, state.batch_size, cache_steps, variable, {});
    }
    slot.cache->import_state(state);
}

void CausalDecoderRuntime::Impl::start_decode_tokens_batched(const runtime::TransformerBatchedKVState& state,
                                                             long long cache_steps) {
    // The kind given here decides which decode call is accepted afterwards; the other one throws
    // until a start with its own kind.
    start_decode_batched(InputKind::Tokens, state, cache_steps);
}

void CausalDecoderRuntime::Impl::start_decode_embeddings_batched(const runtime::TransformerBatchedKVState& state,
                                                                 long long cache_steps) {
    start_decode_batched(InputKind::Embeddings, state, cache_steps);
}

// Advances every lane by one token. It only checks and uploads the ids; positions, write rows and
// mask are derived from the cache counters in run_batched_decode_step.
CausalDecoderStepResult CausalDecoderRuntime::Impl::decode_tokens_batched(const std::vector<int>& tokens) {
    const BatchedDecodeGraph& slot = batched_decode_;
    if (slot.kind == InputKind::None) {
        fail("QwenCausalDecodeRuntime batched decode graph has not been started");
    }
    if (slot.kind != InputKind::Tokens) {
        fail("QwenCausalDecodeRuntime batched decode graph expects tokens");
    }
    // One id per lane is required, so a lane that has finished still needs a valid id in its
    // place.
    if (tokens.size() != static_cast<std::size_t>(slot.batch)) {
        fail("QwenCausalDecodeRuntime batched decode token size mismatch");
    }
    // Every lane's id is checked before any reaches the lookup, which would abort on a bad one.
    check_token_ids(tokens.data(), tokens.size());
    core::write_tensor_i32(slot.input, tokens.data(), tokens.size());
    return run_batched_decode_step();
}

// Takes one embedding row per lane, lane after lane, and then follows the same path as the token
// call.
CausalDecoderStepResult CausalDecoderRuntime::Impl::decode_embeddings_batched(const std::vector<float>& rows,
                                                                              long long batch) {
    const BatchedDecodeGraph& slot = batched_decode_;
    if (slot.kind == InputKind::None) {
        fail("QwenCausalDecodeRuntime batched decode graph has not been started");
    }
    if (slot.kind != InputKind::Embeddings) {
        fail("QwenCausalDecodeRuntime batched decode graph expects embeddings");
    }
    if (batch != slot.batch) {
        fail("QwenCausalDecodeRuntime batched decode embedding batch mismatch");
    }
    // The batch has already been matched to the graph, so the product is a positive count: 2 lanes
    // with a hidden size of 4 need exactly 8 floats.
    if (rows.size() != static_cast<std::size_t>(batch * config_.decoder.hidden_size)) {
        fail("QwenCausalDecodeRuntime batched decode embedding size mismatch");
    }
    core::write_tensor_f32(slot.input, rows);
    return run_batched_decode_step();
}

runtime::TransformerBatchedKVState CausalDecoderRuntime::Impl::export_batched_decode_state() const {
    // Tests the cache itself, not the graph kind, because the optional is dereferenced next.
    if (!batched_decode_.cache) {
        fail("QwenCausalDecodeRuntime batched decode graph has not been started");
    }
    return batched_decode_.cache->export_state();
}

// Builds the one-step graph together with its inputs, cache tensors and output head, then gives
// them memory. Only the last block records the shape that start_decode_batched and the decode
// calls check.
void CausalDecoderRuntime::Impl::build_batched_decode_graph(InputKind kind, std::int64_t batch, std::int64_t capacity,
                                                            bool variable, runtime::TransformerKVCacheOptions options) {
    if (batch < 1) {
        fail("QwenCausalDecodeRuntime batched decode requires positive batch size");
    }
    // The step relies on the graph storing the new keys and values at the rows named in
    // write_rows. After a run, the host then only has to advance its counters.
    if (config_.decoder.static_cache_update != static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows)) {
        fail("QwenCausalDecodeRuntime batched decode supports only DirectSetRows cache update");
    }
    const auto start = std::chrono::steady_clock::now();
    BatchedDecodeGraph& slot = batched_decode_;
    core::ModuleBuildContext context =
        begin_graph(slot, config_.decode_graph_arena_bytes,
                    "failed to initialize QwenCausalDecodeRuntime batched decode graph context");
    ggml_context* ctx = slot.context.get();

    const TensorValue x = build_input(context, kind, batch, 1, slot.input);
    // Lanes in lock step share a single position, while independent lanes need one each: for 3
    // lanes the tensor has 1 or 3 entries.
    slot.positions = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({variable ? batch : 1}));
    // One entry per lane even in lock step, because a row number counts through the whole cache
    // (lane * capacity + slot) and so differs between lanes.
    slot.write_rows = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({batch}));
    slot.mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({batch, 1, 1, capacity}));
    // The input flag makes the graph allocator place these tensors up front, without overlap, so
    // values can be uploaded before the graph runs.
    for (const TensorValue* input : {&slot.positions, &slot.write_rows, &slot.mask}) {
        ggml_set_input(input->tensor);
    }
    CausalDecoderBatchedStaticCacheOutputs out = build_causal_decode_batched(
        context, slot.graph, x, slot.positions, capacity, slot.mask, slot.write_rows, nullptr, options);
    // The slot takes over the cache, and attention graphs built later refer to these same tensors.
    slot.cache.emplace(std::move(out.cache));
    slot.head = build_output_head(context, out.logits, out.normed);
    expand_output_head(slot.graph, slot.head);

    if (config_.batched_decode_scratch) {
        // The persistent tensors must never share memory with intermediates.
        std::vector<ggml_tensor*> persistent{slot.input.tensor, slot.positions.tensor, slot.write_rows.tensor,
                                             slot.mask.tensor};
        if (slot.head.compact_ids.valid()) {
            persistent.push_back(slot.head.compact_ids.tensor);
        }
        for (std::size_t i = 0; i < slot.cache->layer_count(); ++i) {
            persistent.push_back(slot.cache->key_tensor(i).tensor);
            persistent.push_back(slot.cache->value_tensor(i).tensor);
        }
        // The allocator gives memory only to tensors its graph reaches, so the choice of graph
        // decides what is placed.
        ggml_cgraph* placed = slot.graph;
        if (config_.batched_attention_block >= 1) {
            // Every step runs in an attention graph with its own intermediates: place only these.
            placed = ggml_new_graph_custom(ctx, placement_graph_nodes(slot.cache->layer_count()), false);
        }
        // The output flag stops the allocator from handing a tensor's memory to later nodes.
        // Without it, cached keys and values could be overwritten by intermediates and would not
        // last until the next step.
        for (ggml_tensor* tensor : persistent) {
            ggml_set_output(tensor);
            if (placed != slot.graph) {
                ggml_build_forward_expand(placed, tensor);
            }
        }
        slot.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
        if (!slot.allocator || !ggml_gallocr_reserve(slot.allocator.get(), placed) ||
            !ggml_gallocr_alloc_graph(slot.allocator.get(), placed)) {
            fail("failed to allocate batched decode graph scratch");
        }
    } else {
        // Every tensor of the context gets its own place in one buffer, so nothing needs
        // protecting from reuse, at the price of keeping all intermediates resident.
        slot.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend_));
        if (!slot.buffer) {
            fail("failed to allocate QwenCausalDecodeRuntime batched decode graph");
        }
    }
    // Must follow allocation, since the id tensor has no memory to write to before it.
    upload_compact_ids(slot.head);
    slot.host_mask.assign(static_cast<std::size_t>(batch * capacity), kMaskHidden);
    slot.host_write_rows.assign(static_cast<std::size_t>(batch), 0);
    // Recorded after the allocations that can throw, so a failed build never stores its own kind,
    // batch or capacity.
    slot.batch = batch;
    slot.capacity = capacity;
    slot.kind = kind;
    slot.variable_lanes = variable;
    slot.deferred_staging = options.defer_host_staging;
    log_build(".batched_decode.graph", start, ctx);
}

// Fills positions, write rows and mask for lanes that each stand at their own step. The caller
// uploads the write rows, which are also read back here to find each lane's slot.
void CausalDecoderRuntime::Impl::prepare_batched_step_variable() {
    BatchedDecodeGraph& slot = batched_decode_;
    const runtime::TransformerBatchedKVCache& cache = *slot.cache;
    const std::vector<std::int64_t>& ends = cache.current_end_by_batch();
    const std::vector<std::int64_t>& valid = cache.valid_steps_by_batch();
    const auto lanes = static_cast<std::size_t>(slot.batch);
    // Both vectors are indexed by lane below, so a short one would be read past its end.
    if (ends.size() != lanes || valid.size() != lanes) {
        fail("QwenCausalDecodeRuntime variable batched decode state is incomplete");
    }
    const std::int64_t capacity = slot.capacity;
    slot.host_positions.resize(lanes);
    // The position comes from the lane's end and the slot from its valid count, and the two may
    // differ. With capacity 8, lane 1 at end 5 with 3 valid steps gets position 5 and row 1 * 8 +
    // 3 = 11.
    for (std::size_t j = 0; j < lanes; ++j) {
        slot.host_positions[j] = static_cast<std::int32_t>(ends[j]);
        slot.host_write_rows[j] = static_cast<std::int32_t>(static_cast<std::int64_t>(j) * capacity + valid[j]);
    }
    core::write_tensor_i32(slot.positions, slot.host_positions);
    if (!slot.mask.valid()) {
        fail("QwenCausalDecodeRuntime variable batched cached mask requires a tensor");
    }
    if (slot.batch < 1 || capacity < 1 || slot.host_write_rows.size() != lanes) {
        fail("QwenCausalDecodeRuntime variable batched cached mask shape mismatch");
    }
    const std::int64_t window = config_.sliding_window;
    // Rebuilt from all hidden on each step, so a slot that has left the window does not stay
    // visible from the step before.
    slot.host_mask.assign(static_cast<std::size_t>(slot.batch * capacity), kMaskHidden);
    for (std::size_t j = 0; j < lanes; ++j) {
        const std::int64_t visible = valid[j];
        // Undoes the row formula: row 11 in lane 1 with capacity 8 is slot 3.
        const std::int64_t write_slot = slot.host_write_rows[j] - static_cast<std::int64_t>(j) * capacity;
        // A full lane fails here, because its write slot equals the capacity and would land in the
        // next lane's row, or past the cache for the last lane.
        if (visible < 0 || visible > capacity || write_slot < 0 || write_slot >= capacity) {
            fail("QwenCausalDecodeRuntime variable batched cached mask row range is invalid");
        }
        // The window counts the current step, hence the + 1. With a window of 4 and both end and
        // valid count at 10, first is 7: slots 7, 8 and 9 plus the written slot 10 make four.
        const std::int64_t first = window < 1 ? 0 : std::max<std::int64_t>(ends[j] - window + 1, 0);
        show_lane_slots(slot.host_mask, static_cast<std::int64_t>(j), capacity, first, visible, write_slot);
    }
    upload_mask(slot.mask, slot.host_mask);
}

// Lock-step counterpart of the per-lane preparation: one position and one visible count serve
// every lane, and only the write rows differ.
void CausalDecoderRuntime::Impl::prepare_batched_step_uniform() {
    BatchedDecodeGraph& slot = batched_decode_;
    const runtime::TransformerBatchedKVCache& cache = *slot.cache;
    const std::int64_t capacity = slot.capacity;
    const std::int64_t visible = cache.valid_steps();
    const auto position = static_cast<std::int32_t>(cache.current_end());
    core::write_tensor_i32(slot.positions, &position, 1);
    for (std::size_t j = 0; j < slot.host_write_rows.size(); ++j) {
        // With capacity 8 and 3 valid steps, two lanes write to rows 3 and 11.
        slot.host_write_rows[j] = static_cast<std::int32_t>(static_cast<std::int64_t>(j) * capacity + visible);
    }
    const std::int64_t window = config_.sliding_window;
    if (window < 1) {
        write_decoder_batched_cached_step_mask(slot.mask.tensor, slot.host_mask, slot.batch, capacity, visible,
                                               visible);
        return;
    }
    if (!slot.mask.valid()) {
        fail("QwenCausalDecodeRuntime sliding batched cached mask requires a tensor");
    }
    if (slot.batch < 1) {
        fail("QwenCausalDecodeRuntime sliding batched cached mask requires positive batch size");
    }
    if (capacity < 1) {
        fail("QwenCausalDecodeRuntime sliding batched cached mask requires positive steps");
    }
    if (visible > capacity) {
        fail("QwenCausalDecodeRuntime sliding batched cached mask visible prefix is out of range");
    }
    // The step is written right after the visible prefix, so a prefix that fills the row leaves no
    // slot for it. The check above lets equality through and this one stops it.
    if (visible >= capacity) {
        fail("QwenCausalDecodeRuntime sliding batched cached mask current slot is out of range");
    }
    const std::int64_t first = std::max<std::int64_t>(cache.current_end() - window + 1, 0);
    // The window's lower edge moves up as steps are added, so slots shown earlier have to be
    // hidden again; starting from a hidden mask does that.
    slot.host_mask.assign(static_cast<std::size_t>(slot.batch * capacity), kMaskHidden);
    for (std::int64_t j = 0; j < slot.batch; ++j) {
        // The prefix length is passed twice because it is both the end of the old steps and the
        // slot being written.
        show_lane_slots(slot.host_mask, j, capacity, first, visible, visible);
    }
    upload_mask(slot.mask, slot.host_mask);
}

// Runs one step, with the input already uploaded by the caller. The counters must stay unchanged
// until the outputs are read, since positions, rows, mask and the choice of attention graph all
// derive from them.
CausalDecoderStepResult CausalDecoderRuntime::Impl::run_batched_decode_step() {
    BatchedDecodeGraph& slot = batched_decode_;
    runtime::TransformerBatchedKVCache& cache = *slot.cache;
    if (cache.valid_steps() >= slot.capacity) {
        fail("QwenCausalDecodeRuntime batched decode cache exhausted");
    }
    if (slot.variable_lanes) {
        prepare_batched_step_variable();
    } else {
        prepare_batched_step_uniform();
    }
    // Both preparations leave the rows in host_write_rows, so a single upload here covers either
    // lane mode.
    core::write_tensor_i32(slot.write_rows, slot.host_write_rows);

    ggml_cgraph* graph = slot.graph;
    const TensorValue* logits = &slot.head.logits;
    const TensorValue* hidden = &slot.head.hidden;
    const std::int64_t block = config_.batched_attention_block;
    if (block >= 1) {
        // Rounds up and adds one because indices start at 1, leaving entry 0 empty. Capacity 100
        // with block 32 gives 5 entries, the last 100 slots wide. Capacity is fixed for a graph,
        // so later calls keep the entries already built.
        slot.attention_graphs.resize(static_cast<std::size_t>((slot.capacity + block - 1) / block + 1));
        // The width has to include the slot being written. With block 32, 31 valid steps still use
        // index 1 (32 slots), while 32 valid steps write slot 32 and need index 2 (64 slots).
        const std::int64_t index = cache.valid_steps() / block + 1;
        std::unique_ptr<BatchedAttentionGraph>& entry = slot.attention_graphs[static_cast<std::size_t>(index)];
        if (!entry) {
            const auto start = std::chrono::steady_clock::now();
            // Built when a step first reaches this width. If construction throws, the entry stays
            // null and the next attempt builds it again.
            entry = std::make_unique<BatchedAttentionGraph>(*this, std::min(slot.capacity, index * block));
            const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
            debug::timing_log_scalar(key(".batched_attention.graph.build_ms"), elapsed.count());
        }
        // The outputs must be switched along with the graph, because each attention graph writes
        // to output tensors of its own.
        graph = entry->slot.graph;
        logits = &entry->logits;
        hidden = &entry->hidden;
    }
    if (compute(graph) != GGML_STATUS_SUCCESS) {
        fail("QwenCausalDecodeRuntime batched decode graph compute failed");
    }
    CausalDecoderStepResult result;
    read_output_head(*logits, *hidden, result.logits, result.hidden);
    // Reached only after a successful compute and readback, so a step that throws leaves the
    // counters alone and a repeated call writes the same slots again.
    cache.advance_after_direct_append(1);
    return result;
}

// Builds a step graph that attends over the first width slots only. Inputs, write rows and cache
// tensors belong to the decode graph, which must already be allocated and must outlive this one;
// intermediates and outputs are its own.
CausalDecoderRuntime::Impl::BatchedAttentionGraph::BatchedAttentionGraph(Impl& impl, std::int64_t width) : owner(impl) {
    const BatchedDecodeGraph& decode = impl.batched_decode_;
    const std::int64_t batch = decode.batch;
    const std::int64_t hidden_size = impl.config_.decoder.hidden_size;
    core::ModuleBuildContext build = impl.begin_graph(slot, impl.config_.decode_graph_arena_bytes,
                                                      "failed to initialize batched attention graph context");
    ggml_context* ctx = build.ggml;

    TensorValue x;
    if (decode.kind == InputKind::Tokens) {
        const EmbeddingModule lookup({impl.weights_.token_embedding.shape.dims[0], hidden_size});
        // The lookup takes a flat list of ids, one per lane, and its result is reshaped to one
        // step per lane to match the embedding input.
        const TensorValue ids = core::wrap_tensor(decode.input.tensor, TensorShape::from_dims({batch}), GGML_TYPE_I32);
        x = core::reshape_tensor(build, lookup.build(build, ids, impl.weights_.token_embedding),
                                 TensorShape::from_dims({batch, 1, hidden_size}));
    } else {
        x = core::wrap_tensor(decode.input.tensor, TensorShape::from_dims({batch, 1, hidden_size}), GGML_TYPE_F32);
    }
    // The first `width` words of every lane's mask row.
    ggml_tensor* mask = decode.mask.tensor;
    // The view keeps the full mask's strides, so each row still starts a whole capacity after the
    // last; ggml_cont then packs the rows. With capacity 100 and width 32, lane 1 is read from
    // words 100 to 131 and ends up in words 32 to 63.
    ggml_tensor* narrowed =
        ggml_cont(ctx, ggml_view_4d(ctx, mask, width, 1, 1, batch, mask->nb[1], mask->nb[2], mask->nb[3], 0));
    const TensorValue narrowed_mask =
        core::wrap_tensor(narrowed, TensorShape::from_dims({batch, 1, 1, width}), GGML_TYPE_F16);

    runtime::TransformerKVCacheOptions options;
    options.defer_host_staging = true;
    // Capacity stays that of the whole cache even though the mask is narrower, because write rows
    // are counted in full lanes. Passing the existing cache makes this graph store into the same
    // tensors as graphs of other widths, so moving to the next width copies nothing.
    CausalDecoderBatchedStaticCacheOutputs out =
        impl.build_causal_decode_batched(build, slot.graph, x, decode.positions, decode.capacity, narrowed_mask,
                                         decode.write_rows, &*decode.cache, options);
    if (impl.logits_mode()) {
        TensorValue picked = out.logits;
        // Reuses the decode graph's id tensor, which was filled when that graph was built, so no
        // upload is needed here.
        if (decode.head.compact_ids.valid()) {
            picked =
                compact_logits_readback(build, impl.config_.decoder.logits_size, out.logits, decode.head.compact_ids);
        }
        logits = output_copy(ctx, picked);
        // Only nodes reachable from an expanded tensor are computed, so each output copy has to be
        // added explicitly.
        ggml_build_forward_expand(slot.graph, logits.tensor);
    }
    if (impl.wants_hidden()) {
        hidden = output_copy(ctx, out.normed);
        ggml_build_forward_expand(slot.graph, hidden.tensor);
    }
    // Tensors that already have memory, such as the shared inputs and the cache, are left where
    // they are; the allocator places only what this graph adds.
    slot.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(impl.backend_)));
    if (!slot.allocator || !ggml_gallocr_alloc_graph(slot.allocator.get(), slot.graph)) {
        fail("failed to allocate batched attention graph");
    }
}

// Releases through the owning Impl, which must therefore still be alive when an attention graph is
// destroyed.
CausalDecoderRuntime::Impl::BatchedAttentionGraph::~BatchedAttentionGraph() { owner.release_slot(slot); }

// The front's batched operations.

CausalDecoderBatchedPrefillResult CausalDecoderRuntime::prefill_tokens_batched(const std::vector<int>& tokens,
                                                                               long long batch, long long steps) {
    return impl_->prefill_tokens_batched(tokens, batch, steps);
}

CausalDecoderBatchedPrefillResult CausalDecoderRuntime::prefill_embeddings_batched(const std::vector<float>& rows,
                                                                                   long long batch, long long steps) {
    return impl_->prefill_embeddings_batched(rows, batch, steps);
}

std::vector<CausalDecoderStepResult> CausalDecoderRuntime::prefill_tokens_into_batched_decode_cache(
    const std::vector<std::vector<int>>& prefixes, long long cache_steps) {
    return impl_->prefill_tokens_into_batched_decode_cache(prefixes, cache_steps);
}

std::vector<CausalDecoderStepResult> CausalDecoderRuntime::prefill_embeddings_into_batched_decode_cache(
    const std::vector<std::vector<float>>& prefixes, long long cache_steps) {
    return impl_->prefill_embeddings_into_batched_decode_cache(prefixes, cache_steps);
}

void CausalDecoderRuntime::start_decode_tokens_batched(const runtime::TransformerBatchedKVState& state,
                                                       long long cache_steps) {
    impl_->start_decode_tokens_batched(state, cache_steps);
}

void CausalDecoderRuntime::start_decode_embeddings_batched(const runtime::TransformerBatchedKVState& state,
                                                           long long cache_steps) {
    impl_->start_decode_embeddings_batched(state, cache_steps);
}

CausalDecoderStepResult CausalDecoderRuntime::decode_tokens_batched(const std::vector<int>& tokens) {
    // Lanes follow one another in the result: with 100 logits per lane, those of lane 2 start at
    // float 200.
    return impl_->decode_tokens_batched(tokens);
}

CausalDecoderStepResult CausalDecoderRuntime::decode_embeddings_batched(const std::vector<float>& rows,
                                                                        long long batch) {
    // The lane count is passed apart from the floats, so a wrong batch and a wrong row length are
    // reported as different errors.
    return impl_->decode_embeddings_batched(rows, batch);
}

runtime::TransformerBatchedKVState CausalDecoderRuntime::export_batched_decode_state() const {
    // The state has the type that the batched start calls take, so a batch can be exported and
    // resumed later; whether it resumes in lock step depends on its per-lane vectors being empty.
    return impl_->export_batched_decode_state();
}

}  // namespace engine::modules
