// Single-sequence decode: one persistent graph per capacity and input kind over a static cache
// in the graph's own buffer; a step uploads only its input, position, slot and mask.

#include <algorithm>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/causal_decoder_runtime_impl.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Decodes one sequence step by step over a persistent graph and its static cache. Starting ensures
// a graph of the right kind and capacity, imports a K/V state and prepares the mask. Each step
// then loads one token or row, writes position and slot, opens the mask for that slot, computes,
// reads the head and finally advances the cache. The flag mask_current tells whether the uploaded
// mask shows exactly the valid steps, which lets run_decode_step_into change one entry instead of
// writing the whole mask. Releasing the decode graph also drops the prefill graphs that write into
// its cache.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The mask of the step written at `slot` after `visible` valid steps, its sequence position
// `position`; with a window only the last window - 1 positions before it stay visible (slots
// equal positions: the single-sequence cache never wraps).
void write_cached_step_mask(const CausalDecoderRuntimeConfig& config, const TensorValue& tensor,
                            std::vector<std::uint16_t>& host_mask, std::int64_t capacity, std::int64_t visible,
                            std::int64_t slot, std::int64_t position) {
    const std::int64_t window = config.sliding_window;
    // Without a window the position does not matter: the valid prefix and the slot describe the
    // mask completely.
    if (window < 1) {
        write_decoder_cached_step_mask(tensor.tensor, host_mask, capacity, visible, slot);
        return;
    }
    if (tensor.tensor == nullptr) {
        fail("QwenCausalDecodeRuntime sliding cached mask requires a tensor");
    }
    if (capacity < 1) {
        fail("QwenCausalDecodeRuntime sliding cached mask requires positive steps");
    }
    if (visible < 0 || visible > capacity) {
        fail("QwenCausalDecodeRuntime sliding cached mask visible prefix is out of range");
    }
    if (slot < 0 || slot >= capacity) {
        fail("QwenCausalDecodeRuntime sliding cached mask current slot is out of range");
    }
    host_mask.assign(static_cast<std::size_t>(capacity), kMaskHidden);
    // With a window of 4 and position 10, first is 7, so slots 7, 8 and 9 open up here and the
    // step's own slot 10 makes the fourth.
    const std::int64_t first = position < window ? 0 : position - window + 1;
    for (std::int64_t s = first; s < visible; ++s) {
        host_mask[static_cast<std::size_t>(s)] = kMaskVisible;
    }
    // The loop ends before `visible`, so the slot being written is opened separately; a step has
    // to attend to itself.
    host_mask[static_cast<std::size_t>(slot)] = kMaskVisible;
    ggml_backend_tensor_set(tensor.tensor, host_mask.data(), 0, host_mask.size() * sizeof(std::uint16_t));
}

}  // namespace

void CausalDecoderRuntime::Impl::start_decode(InputKind kind, const runtime::TransformerKVState& state,
                                              long long cache_steps) {
    if (cache_steps <= 0) {
        fail("QwenCausalDecodeRuntime decode requires positive cache capacity");
    }
    // Comes before the import, because a rebuild replaces the cache that the state is loaded into.
    ensure_decode_graph(kind, cache_steps);
    // Cleared before the import, so that a failure in it cannot leave the old mask marked as
    // matching.
    decode_.mask_current = false;
    decode_.cache->import_state(state);
    // The imported steps must be visible to the first step whichever decode call makes it.
    begin_decode_mask();
}

void CausalDecoderRuntime::Impl::start_decode_tokens(const runtime::TransformerKVState& state,
                                                     long long cache_steps) {
    start_decode(InputKind::Tokens, state, cache_steps);
}

void CausalDecoderRuntime::Impl::start_decode_embeddings(const runtime::TransformerKVState& state,
                                                         long long cache_steps) {
    start_decode(InputKind::Embeddings, state, cache_steps);
}

// Only fills the input tensor; nothing is computed or counted until one of the run functions
// follows. Loading a second token before that replaces the first.
void CausalDecoderRuntime::Impl::load_decode_token(int token) {
    if (decode_.kind == InputKind::None) {
        fail("QwenCausalDecodeRuntime decode graph has not been started");
    }
    if (decode_.kind != InputKind::Tokens) {
        fail("QwenCausalDecodeRuntime decode graph expects embeddings");
    }
    check_token_ids(&token, 1);
    const std::int32_t id = token;
    core::write_tensor_i32(decode_.input, &id, 1);
}

CausalDecoderStepResult CausalDecoderRuntime::Impl::decode_token(int token) {
    load_decode_token(token);
    return run_decode_step();
}

// Works like decode_token but fills a result owned by the caller, and takes the path that can
// update the mask by a single entry.
void CausalDecoderRuntime::Impl::decode_token_into(int token, CausalDecoderStepResult& result) {
    load_decode_token(token);
    run_decode_step_into(result);
}

CausalDecoderStepResult CausalDecoderRuntime::Impl::decode_embedding(const std::vector<float>& row) {
    if (decode_.kind == InputKind::None) {
        fail("QwenCausalDecodeRuntime decode graph has not been started");
    }
    if (decode_.kind != InputKind::Embeddings) {
        fail("QwenCausalDecodeRuntime decode graph expects tokens");
    }
    // Exactly one row is taken per call, as the graph is built for one step of one sequence.
    if (row.size() != static_cast<std::size_t>(config_.decoder.hidden_size)) {
        fail("QwenCausalDecodeRuntime decode embedding size mismatch");
    }
    core::write_tensor_f32(decode_.input, row);
    return run_decode_step();
}

long long CausalDecoderRuntime::Impl::decode_cache_steps() const { return decode_.capacity; }

// The sequence position of the next step, while decode_valid_steps below counts the filled slots.
// Both are 0 as long as there is no cache.
long long CausalDecoderRuntime::Impl::decode_current_end() const {
    return decode_.cache ? decode_.cache->current_end() : 0;
}

long long CausalDecoderRuntime::Impl::decode_valid_steps() const {
    return decode_.cache ? decode_.cache->valid_steps() : 0;
}

void CausalDecoderRuntime::Impl::ensure_decode_token_graph(std::int64_t capacity) {
    ensure_decode_graph(InputKind::Tokens, capacity);
}

void CausalDecoderRuntime::Impl::ensure_decode_embedding_graph(std::int64_t capacity) {
    ensure_decode_graph(InputKind::Embeddings, capacity);
}

void CausalDecoderRuntime::Impl::ensure_decode_graph(InputKind kind, std::int64_t capacity) {
    // A larger graph is reused: one of capacity 1024 also serves a request for 512. Growing or
    // switching the kind builds a new graph with an empty cache, so whoever needs the old steps
    // must export or refill them.
    if (decode_.kind != kind || decode_.capacity < capacity) {
        release_decode_graph();
        build_decode_graph(kind, capacity);
    }
    debug::trace_log_scalar(key(".decode.cache_steps"), capacity);
}

void CausalDecoderRuntime::Impl::release_decode_graph() {
    // Both graphs write into this slot's cache tensors.
    release_block_graph();
    if (prefill_.into_decode_cache) {
        release_prefill_graph();
    }
    release_slot(decode_);
    decode_ = DecodeGraph{};
}

void CausalDecoderRuntime::Impl::build_decode_graph(InputKind kind, std::int64_t capacity) {
    const auto start = std::chrono::steady_clock::now();
    DecodeGraph& slot = decode_;
    core::ModuleBuildContext context =
        begin_graph(slot, config_.decode_graph_arena_bytes,
                    "failed to initialize QwenCausalDecodeRuntime decode graph context");
    ggml_context* ctx = context.ggml;

    const TensorValue x = build_input(context, kind, 1, 1, slot.input);
    slot.position = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({1}));
    slot.write_slot = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({1}));
    // A single mask row spans the whole cache, so the graph's shape stays the same however many
    // steps are valid.
    slot.mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({1, 1, 1, capacity}));
    for (const TensorValue* input : {&slot.position, &slot.write_slot, &slot.mask}) {
        ggml_set_input(input->tensor);
    }

    // Every step writes at the uploaded slot; a copy into the cache's last step would leave the
    // masked slot holding nothing.
    CausalDecoderConfig decoder = config_.decoder;
    // Changed in a local copy, which leaves the configured update mode untouched for the other
    // graphs.
    decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);
    TensorValue logits;
    TensorValue normed;
    // The hidden-only branch builds the stack without a logits head and leaves `logits` unset.
    // Both branches supply the normed output and the cache, whose tensors belong to this graph's
    // context.
    if (logits_mode()) {
        CausalDecoderStaticCacheOutputs out = CausalDecoderModule(decoder).build_static_cache_tail(
            context, slot.graph, x, slot.position, causal_decoder_weights(), capacity, slot.mask, slot.write_slot);
        logits = out.logits;
        normed = out.normed;
        slot.cache.emplace(std::move(out.cache));
    } else {
        DecoderHiddenConfig hidden = hidden_config();
        hidden.static_cache_update = decoder.static_cache_update;
        DecoderHiddenStaticCacheOutputs out = DecoderHiddenModule(hidden).build_static_cache_tail(
            context, slot.graph, x, slot.position, {weights_.layers, weights_.final_norm}, capacity, slot.mask,
            slot.write_slot);
        normed = out.normed;
        slot.cache.emplace(std::move(out.cache));
    }
    // Every tensor of this graph gets memory of its own below, so the logits stay where the
    // product writes them until the next step.
    slot.head = build_output_head(context, logits, normed, true);
    expand_output_head(slot.graph, slot.head);

    slot.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend_));
    if (!slot.buffer) {
        fail("failed to allocate QwenCausalDecodeRuntime decode graph");
    }
    // Unwritten cache rows are masked, but the explicit attention product still multiplies them
    // by zero weights: they must hold numbers, not whatever the allocator left (NaN * 0 = NaN).
    ggml_backend_buffer_clear(slot.buffer.get(), 0);
    // Has to follow the clear, which would wipe the ids. Once is enough here, unlike in the
    // prefill graphs, because no tensor of this graph shares its memory with intermediates.
    upload_compact_ids(slot.head);
    slot.host_mask.assign(static_cast<std::size_t>(capacity), kMaskHidden);
    // Capacity and kind are set at the end, after the allocation has succeeded, because
    // ensure_decode_graph decides on reuse by them.
    slot.capacity = capacity;
    slot.kind = kind;
    log_build(".decode.graph", start, ctx);
}

void CausalDecoderRuntime::Impl::begin_decode_mask() {
    if (config_.sliding_window > 0) {
        return;  // the windowed mask is written whole at every step
    }
    if (!decode_.mask.valid()) {
        fail("QwenCausalDecodeRuntime decode attention mask is not initialized");
    }
    // With 5 valid steps and a capacity of 8, slots 0 to 4 become visible and 5 to 7 stay hidden.
    // The minimum keeps the fill inside the host mask.
    const std::int64_t visible = std::min(decode_.capacity, decode_.cache->valid_steps());
    decode_.host_mask.assign(static_cast<std::size_t>(decode_.capacity), kMaskHidden);
    std::fill_n(decode_.host_mask.begin(), visible, kMaskVisible);
    ggml_backend_tensor_set(decode_.mask.tensor, decode_.host_mask.data(), 0,
                            decode_.host_mask.size() * sizeof(std::uint16_t));
    decode_.mask_current = true;
}

void CausalDecoderRuntime::Impl::prepare_decode_step() {
    const runtime::TransformerKVCache& cache = *decode_.cache;
    // Checked before anything is uploaded. With a capacity of 8, a cache of 7 steps still takes
    // one more in slot 7; the step after that throws.
    if (cache.valid_steps() >= decode_.capacity) {
        fail("QwenCausalDecodeRuntime decode cache exhausted");
    }
    // The position goes to the decoder as the place in the sequence, the slot tells the cache
    // update which row to write. Both are read before the cache advances, so they describe the
    // step about to run.
    const auto position = static_cast<std::int32_t>(cache.current_end());
    const auto slot = static_cast<std::int32_t>(cache.valid_steps());
    core::write_tensor_i32(decode_.position, &position, 1);
    core::write_tensor_i32(decode_.write_slot, &slot, 1);
}

void CausalDecoderRuntime::Impl::compute_decode_step() {
    if (compute(decode_.graph) != GGML_STATUS_SUCCESS) {
        fail("QwenCausalDecodeRuntime decode graph compute failed");
    }
}

// Writes the full mask on each call, so it does not depend on mask_current, and leaves the flag
// set for a later run_decode_step_into.
CausalDecoderStepResult CausalDecoderRuntime::Impl::run_decode_step() {
    prepare_decode_step();
    runtime::TransformerKVCache& cache = *decode_.cache;
    const std::int64_t valid = cache.valid_steps();
    write_cached_step_mask(config_, decode_.mask, decode_.host_mask, decode_.capacity, valid, valid,
                           cache.current_end());
    // The mask now shows one slot more than the valid steps until the step is counted.
    decode_.mask_current = false;
    compute_decode_step();
    CausalDecoderStepResult result;
    read_output_head(decode_.head.logits, decode_.head.hidden, result.logits, result.hidden);
    // Counted after the compute and the readback. If either throws, the step is not part of the
    // cache, and the cleared flag makes the next step write its mask whole.
    cache.advance_after_direct_append(1);
    // The slot opened for this step is now a valid one, so mask and count agree again. With a
    // window the flag stays false, since old slots must also be closed as the sequence moves on.
    decode_.mask_current = config_.sliding_window < 1;
    return result;
}

void CausalDecoderRuntime::Impl::run_decode_step_into(CausalDecoderStepResult& result) {
    prepare_decode_step();
    runtime::TransformerKVCache& cache = *decode_.cache;
    const std::int64_t valid = cache.valid_steps();
    if (config_.sliding_window < 1 && decode_.mask_current) {
        // Host and device copies change together. For 5 valid steps this opens entry 5 and uploads
        // 2 bytes at byte offset 10, whatever the capacity.
        decode_.host_mask[static_cast<std::size_t>(valid)] = kMaskVisible;
        ggml_backend_tensor_set(decode_.mask.tensor, &decode_.host_mask[static_cast<std::size_t>(valid)],
                                static_cast<std::size_t>(valid) * sizeof(std::uint16_t), sizeof(std::uint16_t));
    } else {
        // Taken with a sliding window, or when an earlier step failed before it was counted and
        // its slot may still be open in the mask.
        write_cached_step_mask(config_, decode_.mask, decode_.host_mask, decode_.capacity, valid, valid,
                               cache.current_end());
    }
    decode_.mask_current = false;
    compute_decode_step();
    // Read before the next step, whose compute overwrites the head tensors.
    read_output_head(decode_.head.logits, decode_.head.hidden, result.logits, result.hidden);
    cache.advance_after_direct_append(1);
    decode_.mask_current = config_.sliding_window < 1;
}

}  // namespace engine::modules
