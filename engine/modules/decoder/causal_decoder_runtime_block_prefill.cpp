// Chunked prefill into the decode cache: one small graph of a fixed block of rows, reused for
// every block of the prompt, writing its keys and values at the rows' own slots; a prefix the
// cache already holds can be kept.

#include <algorithm>
#include <cstring>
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

// Feeds a prompt of embedding rows into the single-sequence decode cache block by block and
// returns the head output of the last prompt row. It first settles how many cached steps survive,
// then ensures the decode graph and after it the block graph, because the block graph writes into
// the decode cache's tensors. Each block uploads rows, positions, mask and the index of its last
// real row, computes, and advances the cache by the real rows. At the end the decode mask is
// rebuilt so that token decoding can go on from the same cache.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Meant for a non-negative `a` and a positive `b`: 7 over 3 gives (7 + 2) / 3 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The prompt length rounded up to whole blocks after the kept prefix: the slots the blocks write.
std::int64_t padded_length(std::int64_t steps, std::int64_t kept, std::int64_t block_limit) {
    // `kept` must be below `steps`, or the block would be 0 and the division fail. With 10 steps,
    // 3 kept and a limit of 4, the block is 4, two blocks cover the 7 open steps, and the result
    // is 3 + 8 = 11. With 8 kept the block shrinks to 2 and the result is 10.
    const std::int64_t block = std::min(steps - kept, block_limit);
    return kept + ceil_div(steps - kept, block) * block;
}

}  // namespace

// Answers with the whole candidate or with 0, never with a shorter prefix. It changes nothing, so
// it can also be asked ahead of the prefill.
long long CausalDecoderRuntime::Impl::retainable_prefix_steps(long long steps, long long cache_steps,
                                                              long long block_steps,
                                                              long long reusable_prefix) const {
    // Arguments the prefill would refuse keep nothing (and must not reach the division).
    if (steps < 1 || block_steps < 1 || reusable_prefix < 0) {
        return 0;
    }
    // The last prompt step is always recomputed: its outputs are the result.
    const std::int64_t candidate = std::min<std::int64_t>(steps - 1, reusable_prefix);
    // A one-step prompt has a candidate of 0 and keeps nothing. The kind must be Tokens because
    // the prefill ensures a token decode graph, and any other kind would be rebuilt with an empty
    // cache.
    if (candidate <= 0 || decode_.kind != InputKind::Tokens) {
        return 0;
    }
    // The same capacity the prefill will ask for. If the present graph is smaller it gets rebuilt,
    // and the steps it holds are lost.
    const std::int64_t needed = std::max<std::int64_t>(cache_steps, padded_length(steps, candidate, block_steps));
    if (decode_.capacity < needed || decode_.cache->valid_steps() < candidate) {
        return 0;
    }
    return candidate;
}

// `reusable_prefix` is the caller's word that the cached steps belong to the same leading rows;
// only counts are compared here, not contents.
CausalDecoderStepResult CausalDecoderRuntime::Impl::prefill_embeddings_into_cache(const std::vector<float>& rows,
                                                                                  long long steps,
                                                                                  long long cache_steps,
                                                                                  long long block_steps,
                                                                                  long long reusable_prefix) {
    const std::int64_t hidden = config_.decoder.hidden_size;
    if (steps < 1 || block_steps < 1 || cache_steps < steps || reusable_prefix < 0 ||
        rows.size() != static_cast<std::size_t>(steps * hidden)) {
        fail("Qwen chunked prefill has invalid dimensions");
    }
    // The blocks write rows at uploaded slots, and build_block_graph sends a single row through a
    // head of full logits_size, so other update modes, all-step outputs and compact logits do not
    // fit this path.
    if (config_.decoder.static_cache_update != static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows) ||
        config_.decoder.return_all_steps != 0 || !config_.compact_logits_token_ids.empty()) {
        fail("Qwen chunked prefill requires DirectSetRows and full last-token readback");
    }
    if (logits_mode()) {
        require_lm_head();
    }
    // Must be settled before the decode graph is ensured. A result above 0 implies that the
    // present graph is large enough, so the next call leaves the kept steps in place.
    const std::int64_t kept = retainable_prefix_steps(steps, cache_steps, block_steps, reusable_prefix);
    const std::int64_t block = std::min<std::int64_t>(steps - kept, block_steps);
    // Room is needed for the padding of the last block too: 10 steps in blocks of 4 write 12
    // slots, even if the caller asked for a capacity of 10.
    ensure_decode_token_graph(std::max<std::int64_t>(cache_steps, padded_length(steps, kept, block_steps)));
    // Checked after the decode graph, because rebuilding that one also releases the block graph.
    if (block != block_.block_steps) {
        release_block_graph();
        build_block_graph(block);
    }
    runtime::TransformerKVCache& cache = *decode_.cache;
    // The cache is about to change, so the decode mask no longer matches until begin_decode_mask
    // writes it anew.
    decode_.mask_current = false;
    if (kept > 0) {
        cache.retain_prefix(kept);
    } else {
        cache.clear_on_backend();
    }
    debug::trace_log_scalar(key(".block_prefill.kept_steps"), kept);

    const std::int64_t capacity = decode_.capacity;
    const std::int64_t window = config_.sliding_window;
    block_rows_.resize(static_cast<std::size_t>(block * hidden));
    block_mask_.resize(static_cast<std::size_t>(block * capacity));
    for (std::int64_t first = kept; first < steps; first += block) {
        const std::int64_t real = std::min<std::int64_t>(steps - first, block);
        // The last block may have fewer real rows than the graph takes. Zeros replace what the
        // previous block left in the reused buffer.
        std::fill(block_rows_.begin(), block_rows_.end(), 0.0f);
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(first * hidden), real * hidden, block_rows_.begin());
        std::fill(block_mask_.begin(), block_mask_.end(), kMaskHidden);
        for (std::int64_t i = 0; i < block; ++i) {
            const std::int64_t position = first + i;
            // With a window of 4, position 10 sees slots 7 to 10. Without a window it sees
            // everything from slot 0.
            const std::int64_t oldest = window < 1 ? 0 : std::max<std::int64_t>(position - window + 1, 0);
            // Each row has its own line of `capacity` entries and sees up to and including itself,
            // which covers kept slots, earlier blocks and earlier rows of this block, but no later
            // row.
            std::fill(block_mask_.begin() + static_cast<std::ptrdiff_t>(i * capacity + oldest),
                      block_mask_.begin() + static_cast<std::ptrdiff_t>(i * capacity + position + 1), kMaskVisible);
        }
        // For 10 steps in blocks of 4 the last block starts at 8 and has 2 real rows, so row 1 is
        // picked rather than the padding in row 3.
        const std::int32_t last_row = static_cast<std::int32_t>(real - 1);
        core::write_tensor_f32(block_.embeddings, block_rows_);
        core::write_tensor_i32(block_.positions, decoder_position_ids(block, first));
        ggml_backend_tensor_set(block_.mask.tensor, block_mask_.data(), 0, block_mask_.size() * sizeof(std::uint16_t));
        core::write_tensor_i32(block_.last_row, &last_row, 1);
        if (compute(block_.graph) != GGML_STATUS_SUCCESS) {
            fail("Qwen chunked prefill compute failed");
        }
        // Padding rows went to slots past the prompt and are not counted.
        cache.advance_after_direct_append(real);
    }
    begin_decode_mask();
    CausalDecoderStepResult result;
    // The head tensors hold the output of the last block computed, the one with the final prompt
    // row; results of earlier blocks are not read.
    read_output_head(block_.logits, block_.hidden, result.logits, result.hidden);
    return result;
}

void CausalDecoderRuntime::Impl::release_block_graph() {
    release_slot(block_);
    block_ = BlockGraph{};
}

// Needs a built decode graph: the mask takes its capacity, and the layers read and write its cache
// tensors.
void CausalDecoderRuntime::Impl::build_block_graph(std::int64_t block) {
    const auto start = std::chrono::steady_clock::now();
    const CausalDecoderConfig& decoder = config_.decoder;
    const std::int64_t hidden = decoder.hidden_size;
    BlockGraph& slot = block_;
    core::ModuleBuildContext context =
        begin_graph(slot, config_.prefill_graph_arena_bytes, "Qwen chunked prefill context allocation failed");
    ggml_context* ctx = context.ggml;

    slot.embeddings = core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims({1, block, hidden}));
    slot.positions = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({block}));
    slot.mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({1, 1, block, decode_.capacity}));
    slot.last_row = core::make_tensor(context, GGML_TYPE_I32, TensorShape::from_dims({1}));
    for (const TensorValue* input : {&slot.embeddings, &slot.positions, &slot.mask, &slot.last_row}) {
        ggml_set_input(input->tensor);
    }

    const DecoderLayerModule layer(decoder_layer_config_from_stack(decoder));
    const runtime::TransformerKVCache& cache = *decode_.cache;
    TensorValue x = slot.embeddings;
    for (std::size_t i = 0; i < weights_.layers.size(); ++i) {
        // The positions are passed twice, as sequence positions and as cache slots, which works
        // because the two are equal in this cache. Each layer's write is added to the same graph.
        x = layer
                .build_with_static_cache_block(context, slot.graph, x, slot.positions, weights_.layers[i],
                                               cache.key_tensor(i), cache.value_tensor(i), slot.positions, slot.mask)
                .output;
    }
    // Only the last real row goes through the head.
    const TensorValue flat = core::reshape_tensor(context, x, TensorShape::from_dims({block, hidden}));
    const TensorValue last = core::wrap_tensor(ggml_get_rows(ctx, flat.tensor, slot.last_row.tensor),
                                               TensorShape::from_dims({1, 1, hidden}), GGML_TYPE_F32);
    const NormConfig norm{.hidden_size = hidden,
                          .eps = decoder.rms_norm_eps,
                          .use_weight = true,
                          .use_bias = false,
                          .round_output = false};
    const TensorValue normed = RMSNormModule(norm).build(context, last, weights_.final_norm);
    // Just the requested outputs are expanded. Marking them as outputs keeps the graph allocator
    // from reusing their memory before they are read.
    if (wants_hidden()) {
        slot.hidden = normed;
        ggml_set_output(slot.hidden.tensor);
        ggml_build_forward_expand(slot.graph, slot.hidden.tensor);
    }
    if (logits_mode()) {
        TensorValue input = normed;
        const auto cast_type = static_cast<ggml_type>(decoder.logits_input_cast_type);
        if (decoder.logits_input_cast && input.type != cast_type) {
            input = core::wrap_tensor(ggml_cast(ctx, input.tensor, cast_type), input.shape, cast_type);
        }
        const LinearConfig linear{.in_features = hidden,
                                  .out_features = decoder.logits_size,
                                  .use_bias = decoder.logits_bias,
                                  .precision = decoder.logits_precision};
        slot.logits = LinearModule(linear).build(context, input, require_lm_head());
        ggml_set_output(slot.logits.tensor);
        ggml_build_forward_expand(slot.graph, slot.logits.tensor);
    }

    slot.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
    if (!slot.allocator || !ggml_gallocr_alloc_graph(slot.allocator.get(), slot.graph)) {
        fail("Qwen chunked prefill graph allocation failed");
    }
    // Set last, since the prefill compares this value to decide whether the block graph can be
    // reused.
    slot.block_steps = block;
    log_build(".block_prefill.graph", start, ctx);
}

}  // namespace engine::modules
