// Whole-prompt prefill of one sequence: keys and values back to the host, or straight into the
// decode cache.

#include <algorithm>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/decoder/causal_decoder_runtime_impl.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Runs a whole prompt of one sequence through the decoder and delivers its keys and values in one
// of two ways: copied to the host as a state, or written by the graph itself into the decode
// slot's cache. Both ways share the single prefill slot, which is rebuilt when input kind, step
// count or destination changes. A call checks its arguments, ensures the graph, writes the input,
// then computes and reads the outputs. The cache form also needs the decode graph in place first,
// because the prefill graph copies into that graph's cache tensors.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Picks the decoder module by output mode. causal_weights is dereferenced only outside Hidden
// mode, so a Hidden caller may pass null.
PrefillOutputs build_causal_prefill(core::ModuleBuildContext& context, const CausalDecoderRuntimeConfig& config,
                                    const DecoderHiddenConfig& hidden_config, const TensorValue& input,
                                    const TensorValue& positions, const CausalDecoderRuntimeWeights& weights,
                                    const CausalDecoderWeights* causal_weights, const TensorValue& mask) {
    if (config.output_mode == CausalDecoderOutputMode::Hidden) {
        DecoderHiddenOutputs out = DecoderHiddenModule(hidden_config)
                                       .build(context, input, positions, {weights.layers, weights.final_norm},
                                              std::nullopt, mask);
        // Logits stay empty in this mode, and the callers pass that empty value on to the output
        // head.
        return {{}, out.normed, std::move(out.state)};
    }
    CausalDecoderOutputs out =
        CausalDecoderModule(config.decoder).build(context, input, positions, *causal_weights, std::nullopt, mask);
    return {out.logits, out.normed, std::move(out.state)};
}

}  // namespace

std::vector<std::uint16_t> prefill_attention_mask_values(const CausalDecoderRuntimeConfig& config,
                                                         std::int64_t batch, std::int64_t steps) {
    const std::int64_t window = config.sliding_window;
    // A window below 1 means no window, so each query sees all earlier steps.
    if (window < 1) {
        return causal_prefill_mask_values(batch, steps);
    }
    // Both counts are cast to unsigned sizes below, where a negative one would turn into a huge
    // allocation.
    if (batch < 1) {
        fail("QwenCausalDecodeRuntime sliding prefill mask requires positive batch size");
    }
    if (steps < 1) {
        fail("QwenCausalDecodeRuntime sliding prefill mask requires positive steps");
    }
    std::vector<std::uint16_t> block(static_cast<std::size_t>(steps * steps), kMaskHidden);
    for (std::int64_t i = 0; i < steps; ++i) {
        // The first visible column is clamped at 0 for the early rows. With window 2 and 3 steps,
        // row 0 sees column 0, row 1 sees 0 and 1, and row 2 sees 1 and 2.
        for (std::int64_t j = std::max<std::int64_t>(i - window + 1, 0); j <= i; ++j) {
            block[static_cast<std::size_t>(i * steps + j)] = kMaskVisible;
        }
    }
    std::vector<std::uint16_t> values;
    values.reserve(block.size() * static_cast<std::size_t>(batch));
    for (std::int64_t b = 0; b < batch; ++b) {
        // Batch copies lie one after another, matching a mask tensor of shape [batch, 1, steps,
        // steps].
        values.insert(values.end(), block.begin(), block.end());
    }
    return values;
}

void upload_mask(const TensorValue& mask, const std::vector<std::uint16_t>& values) {
    // The words are uploaded as raw 16-bit patterns without conversion, so the tensor must have a
    // 16-bit element type, as the F16 masks built here do.
    ggml_backend_tensor_set(mask.tensor, values.data(), 0, values.size() * sizeof(std::uint16_t));
}

CausalDecoderPrefillResult CausalDecoderRuntime::Impl::prefill_tokens(const std::vector<int>& tokens) {
    if (tokens.empty()) {
        fail("QwenCausalDecodeRuntime prefill requires tokens");
    }
    // Runs before the graph is touched, so a refused id leaves the current prefill slot as it was.
    check_token_ids(tokens.data(), tokens.size());
    const auto steps = static_cast<std::int64_t>(tokens.size());
    // Must come before the write, since a rebuild replaces the input tensor.
    ensure_prefill_token_graph(steps, false);
    core::write_tensor_i32(prefill_.input, tokens.data(), tokens.size());
    return run_prefill();
}

CausalDecoderPrefillResult CausalDecoderRuntime::Impl::prefill_embeddings(const std::vector<float>& rows,
                                                                          long long steps) {
    if (steps < 1) {
        fail("QwenCausalDecodeRuntime prefill requires positive embedding steps");
    }
    // Rows are flat, steps times hidden_size floats: 3 steps of width 4 need exactly 12 values.
    if (rows.size() != static_cast<std::size_t>(steps * config_.decoder.hidden_size)) {
        fail("QwenCausalDecodeRuntime prefill embedding size mismatch");
    }
    ensure_prefill_embedding_graph(steps, false);
    core::write_tensor_f32(prefill_.input, rows);
    return run_prefill();
}

CausalDecoderCachePrefillResult CausalDecoderRuntime::Impl::prefill_tokens_into_decode_cache(
    const std::vector<int>& tokens, long long cache_steps) {
    if (tokens.empty()) {
        fail("QwenCausalDecodeRuntime prefill requires tokens");
    }
    if (cache_steps <= 0) {
        fail("QwenCausalDecodeRuntime decode requires positive cache capacity");
    }
    check_token_ids(tokens.data(), tokens.size());
    // The decode graph comes first because building the prefill graph takes views of its cache
    // tensors.
    ensure_decode_token_graph(cache_steps);
    ensure_prefill_token_graph(static_cast<std::int64_t>(tokens.size()), true);
    // Old contents are cleared before the compute; doing it afterwards would wipe the rows the
    // graph has just written.
    decode_.cache->clear_on_backend();
    // The mask on the back end no longer describes the cache. If the compute throws, the flag
    // stays false, so a later step cannot take the old mask as current.
    decode_.mask_current = false;
    core::write_tensor_i32(prefill_.input, tokens.data(), tokens.size());
    return run_prefill_into_decode_cache();
}

CausalDecoderCachePrefillResult CausalDecoderRuntime::Impl::prefill_embeddings_into_decode_cache(
    const std::vector<float>& rows, long long steps, long long cache_steps) {
    if (steps < 1 || rows.size() != static_cast<std::size_t>(steps * config_.decoder.hidden_size)) {
        fail("CausalDecoderRuntime prefill embedding size mismatch");
    }
    // A capacity equal to the prompt length is accepted.
    if (cache_steps < steps) {
        fail("CausalDecoderRuntime decode cache is smaller than the prompt");
    }
    ensure_decode_embedding_graph(cache_steps);
    ensure_prefill_embedding_graph(steps, true);
    decode_.cache->clear_on_backend();
    decode_.mask_current = false;
    core::write_tensor_f32(prefill_.input, rows);
    return run_prefill_into_decode_cache();
}

void CausalDecoderRuntime::Impl::release_prefill_graph() {
    release_slot(prefill_);
    // Resetting to a default slot also sets kind to None, which no request matches, so the next
    // ensure call rebuilds.
    prefill_ = PrefillGraph{};
}

void CausalDecoderRuntime::Impl::ensure_prefill_token_graph(std::int64_t steps, bool into) {
    ensure_prefill_graph(InputKind::Tokens, steps, into);
}

void CausalDecoderRuntime::Impl::ensure_prefill_embedding_graph(std::int64_t steps, bool into) {
    ensure_prefill_graph(InputKind::Embeddings, steps, into);
}

void CausalDecoderRuntime::Impl::ensure_prefill_graph(InputKind kind, std::int64_t steps, bool into) {
    // Step count fixes the tensor shapes, and the destination decides which copy nodes the graph
    // holds, so a graph serves only an exact match of all three.
    const bool reusable =
        prefill_.kind == kind && prefill_.steps == steps && prefill_.into_decode_cache == into;
    if (!reusable) {
        release_prefill_graph();
        build_prefill_graph(kind, steps, into);
    }
    debug::trace_log_scalar(key(".prefill.steps"), steps);
}

void CausalDecoderRuntime::Impl::build_prefill_graph(InputKind kind, std::int64_t steps, bool into) {
    if (into) {
        // The loop below dereferences the decode cache, which exists only once a decode graph has
        // been built.
        if (decode_.kind == InputKind::None) {
            fail("QwenCausalDecodeRuntime prefill-to-decode requires an initialized decode graph");
        }
        if (decode_.capacity < steps) {
            fail("QwenCausalDecodeRuntime prefill-to-decode exceeds decode cache capacity");
        }
    }
    const auto start = std::chrono::steady_clock::now();
    PrefillGraph& slot = prefill_;
    core::ModuleBuildContext context =
        begin_graph(slot, config_.prefill_graph_arena_bytes,
                    "failed to initialize QwenCausalDecodeRuntime prefill graph context");
    ggml_context* ctx = context.ggml;

    PrefillOutputs out = build_prefill_decoder(context, kind, 1, steps, slot.input, slot.positions, slot.mask);
    for (std::size_t i = 0; i < out.state.layers.size(); ++i) {
        const DecoderStackLayerState& layer = out.state.layers[i];
        if (!layer.key || !layer.value) {
            fail("QwenCausalDecodeRuntime prefill decoder did not return K/V state");
        }
        // Plain prefill keeps output copies to read after the compute. The cache form leaves both
        // vectors empty and adds its writes to the graph at once.
        if (!into) {
            slot.keys.push_back(output_copy(ctx, *layer.key));
            slot.values.push_back(output_copy(ctx, *layer.value));
            continue;
        }
        expand_prefill_cache_write(context, slot.graph, *layer.key, decode_.cache->key_tensor(i), steps,
                                   "QwenCausalDecodeRuntime prefill key cache", 0);
        expand_prefill_cache_write(context, slot.graph, *layer.value, decode_.cache->value_tensor(i), steps,
                                   "QwenCausalDecodeRuntime prefill value cache", 0);
    }
    slot.head = build_output_head(context, out.logits, out.normed);
    // Tensors get memory only here, so the uploads must follow.
    allocate_prefill_graph(slot, slot.keys, slot.values, slot.head,
                           "failed to allocate QwenCausalDecodeRuntime prefill graph");
    // Positions start at 0. Positions and mask are kept on the host because every run uploads them
    // again.
    slot.host_positions = decoder_position_ids(steps, 0);
    slot.host_mask = prefill_attention_mask_values(config_, 1, steps);
    core::write_tensor_i32(slot.positions, slot.host_positions);
    upload_mask(slot.mask, slot.host_mask);
    upload_compact_ids(slot.head);

    // The identifying fields are set last: a build that throws earlier leaves kind at None, and
    // the half-built slot is never reused.
    slot.kind = kind;
    slot.steps = steps;
    slot.batch = 1;
    slot.into_decode_cache = into;
    log_build(".prefill.graph", start, ctx);
}

PrefillOutputs CausalDecoderRuntime::Impl::build_prefill_decoder(core::ModuleBuildContext& context, InputKind kind,
                                                                 std::int64_t batch, std::int64_t steps,
                                                                 TensorValue& input, TensorValue& positions,
                                                                 TensorValue& mask) const {
    const TensorValue x = build_input(context, kind, batch, steps, input);
    // One position row is shared by all sequences of the batch, while the mask has a plane for
    // each.
    positions = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({steps}));
    ggml_set_input(positions.tensor);
    mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({batch, 1, steps, steps}));
    ggml_set_input(mask.tensor);
    // Held in a local so that the pointer passed below stays valid for the whole call; in Hidden
    // mode it stays empty and null is passed.
    std::optional<CausalDecoderWeights> causal_weights;
    if (logits_mode()) {
        causal_weights = causal_decoder_weights();
    }
    return build_causal_prefill(context, config_, hidden_config(), x, positions, weights_,
                                causal_weights ? &*causal_weights : nullptr, mask);
}

void CausalDecoderRuntime::Impl::allocate_prefill_graph(GraphSlot& slot, const std::vector<TensorValue>& keys,
                                                        const std::vector<TensorValue>& values, const OutputHead& head,
                                                        const char* failure) const {
    // A graph computes only nodes reachable from what was expanded into it, so each copy is added
    // explicitly. In the cache form these lists are empty and the writes are already in the graph.
    for (const std::vector<TensorValue>* outputs : {&keys, &values}) {
        for (const TensorValue& output : *outputs) {
            ggml_build_forward_expand(slot.graph, output.tensor);
        }
    }
    expand_output_head(slot.graph, head);
    slot.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
    // Reserving sizes the buffer for this graph, and allocating then gives its tensors their
    // places in it.
    if (!slot.allocator || !ggml_gallocr_reserve(slot.allocator.get(), slot.graph) ||
        !ggml_gallocr_alloc_graph(slot.allocator.get(), slot.graph)) {
        fail(failure);
    }
}

void CausalDecoderRuntime::Impl::expand_prefill_cache_write(core::ModuleBuildContext& context,
                                                            ggml_cgraph* graph, TensorValue rows,
                                                            const TensorValue& cache, std::int64_t steps,
                                                            const char* label, std::int64_t lane) const {
    ggml_context* ctx = require_ggml(context);
    // These rows never pass through the host, where readbacks are rounded, so the rounding becomes
    // a graph node.
    if (rounds_readback() && backend_type_ != core::BackendType::metal) {
        rows = core::wrap_tensor(ggml_round_bf16(ctx, rows.tensor), rows.shape, GGML_TYPE_F32);
    }
    // The view covers slots 0 to steps - 1 of one lane and keeps the cache's own type, so the copy
    // converts the rows if the types differ.
    const TensorValue view =
        runtime::view_transformer_kv_cache_steps(context, cache, 0, steps, config_.decoder.num_key_value_heads,
                                                 config_.decoder.head_dim, label, cache.tensor->type, lane);
    // No other node reads the copy's result, so without this expansion the write would never run.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, rows.tensor, view.tensor));
}

void CausalDecoderRuntime::Impl::compute_prefill() {
    // The allocator may have reused the inputs' memory for intermediates of the last run.
    core::write_tensor_i32(prefill_.positions, prefill_.host_positions);
    upload_mask(prefill_.mask, prefill_.host_mask);
    upload_compact_ids(prefill_.head);
    if (compute(prefill_.graph) != GGML_STATUS_SUCCESS) {
        fail("QwenCausalDecodeRuntime prefill graph compute failed");
    }
}

CausalDecoderPrefillResult CausalDecoderRuntime::Impl::run_prefill() {
    // Both forms share one slot, and a graph built for the cache has no key or value outputs to
    // read.
    if (prefill_.into_decode_cache) {
        fail("QwenCausalDecodeRuntime prefill graph populates decode cache");
    }
    compute_prefill();
    CausalDecoderPrefillResult result;
    read_output_head(prefill_.head.logits, prefill_.head.hidden, result.logits, result.hidden);
    // A 5-step prompt fills positions 0 to 4, so the next step is position 5.
    result.kv_state.current_end = prefill_.steps;
    result.kv_state.layers = read_prefill_layers<runtime::KVLayerState>(prefill_);
    return result;
}

CausalDecoderCachePrefillResult CausalDecoderRuntime::Impl::run_prefill_into_decode_cache() {
    if (!prefill_.into_decode_cache) {
        fail("QwenCausalDecodeRuntime prefill graph does not populate decode cache");
    }
    compute_prefill();
    CausalDecoderCachePrefillResult result;
    read_output_head(prefill_.head.logits, prefill_.head.hidden, result.logits, result.hidden);
    runtime::TransformerKVCache& cache = *decode_.cache;
    // The graph wrote the rows without moving the cache's counters. They are brought back to zero
    // and then advanced by the prompt length, so an earlier sequence adds nothing.
    cache.retain_prefix(0);
    cache.advance_after_direct_append(prefill_.steps);
    // Comes after the counters are updated, because the decode mask has to show the cache's valid
    // steps.
    begin_decode_mask();
    result.current_end = cache.current_end();
    result.valid_steps = cache.valid_steps();
    return result;
}

}  // namespace engine::modules
