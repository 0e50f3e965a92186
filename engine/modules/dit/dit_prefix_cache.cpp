/*
 * Keeps the keys and values of earlier tokens in device memory, so that a new chunk is evaluated
 * against its history without computing that history again. A reservation fixes the dimensions,
 * the graphs are built on first use, a prefill loads a history into one bank, and each prediction
 * evaluates the next chunk and extends the history. Banks are separate regions of the same cache
 * tensors, each with its own history length and its own rows of the modulation bank, which must be
 * prepared first. The history lengths on the host tell which slots are filled, so they are
 * forgotten whenever the buffers are released.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/core/tensor_transfer.h"
#include "engine/modules/dit/dit_runtime_impl.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/flow/flow_sampler_graph.h"
#include "engine/modules/layout/slice_module.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPrefixPersistentBytes = 4194304;

// Tests the upper bound alone; the caller's condition rejects non-positive dimensions before it
// gets here.
bool fits_int32(std::int64_t value) { return value <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

// Records the dimensions and allocates no device memory; that waits for ensure_prefix_graphs. A
// configuration that differs in any way replaces the whole state, graphs and histories included.
void DitRuntime::Impl::reserve_prefix_cache(const DitPrefixCacheConfig& c) {
    const std::int64_t n = c.rows * c.branches;
    const bool dimensions = c.capacity > 0 && c.banks > 0 && c.rows > 0 && (c.branches == 1 || c.branches == 2) &&
                            c.chunk_tokens > 0 && c.chunk_tokens <= c.capacity && c.output_tokens > 0 &&
                            c.output_tokens <= 2 * c.chunk_tokens;
    // Slots are addressed by 32-bit indices: every product is checked before the next is formed.
    if (!dimensions || !fits_int32(n) || !fits_int32(n * c.banks) || c.capacity > std::numeric_limits<std::int32_t>::max() ||
        !fits_int32(n * c.banks * c.capacity)) {
        throw std::invalid_argument(message(" invalid prefix-cache dimensions or int32 row range"));
    }
    // The decode graph combines two branches with the plain CFG module, so projected guidance is
    // refused. With one branch nothing is combined and either guidance setting passes.
    if (c.branches == 2 && config.guidance == DitGuidance::apg) {
        throw std::invalid_argument("Hidden-token prefix decoding does not define latent-space projected guidance");
    }
    // An equal configuration keeps graphs, caches and histories, so reserving again is cheap but
    // does not start a new sequence.
    if (prefix && prefix->config == c) return;
    auto next = std::make_unique<PrefixState>();
    next->config = c;
    next->histories.assign(static_cast<std::size_t>(c.banks), 0);
    prefix = std::move(next);
}

// Brings host bookkeeping and the fixed prefill inputs in line with freshly allocated buffers.
// Requires the persistent tensors to be allocated, because positions and mask are written into
// them here and not on each prefill.
void DitRuntime::Impl::reset_prefix_host_state() {
    PrefixState& p = *prefix;
    p.forget_histories();
    const std::int64_t L = p.prefill_length;
    if (L > 0) {
        std::vector<std::int32_t> positions(static_cast<std::size_t>(L));
        std::vector<float> mask(static_cast<std::size_t>(L * L), 0.0f);
        for (std::int64_t i = 0; i < L; ++i) {
            positions[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
            // Starting at i + 1 leaves the diagonal at 0, so a token sees itself and everything
            // before it. For L = 3 the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0).
            for (std::int64_t j = i + 1; j < L; ++j) {
                mask[static_cast<std::size_t>(i * L + j)] = -std::numeric_limits<float>::infinity();
            }
        }
        core::write_tensor_i32(p.prefill.positions, positions);
        core::write_tensor_f16(p.prefill.mask, mask);
    }
}

// Adds the network to one prepared graph. Decoding needs a graph per bank because the bank's
// offset into the caches is fixed in the views when the graph is built; the prefill graph reaches
// its bank through the slot indices instead and so serves all banks.
void DitRuntime::Impl::build_prefix_graph(std::size_t graph, const PrefixInputs& in, std::int64_t bank, bool decode) {
    PrefixState& p = *prefix;
    const DitPrefixCacheConfig& c = p.config;
    const std::int64_t n = c.rows * c.branches;
    core::ModuleBuildContext build = p.graphs->build_context();
    DitForwardInputs forward;
    const std::int64_t bank_rows = modulation->bank.shape.at(0), width = modulation->bank.shape.at(1);
    // Picks one modulation row per evaluated row, so no time embedding is computed in these
    // graphs. The callers fill in.rows with n * bank + i.
    forward.modulations = EmbeddingModule({bank_rows, width}).build(build, in.rows, modulation->bank);
    forward.latent = in.tokens;
    forward.positions = in.positions;
    forward.attention_mask = in.mask;
    DitSelfCacheInputs cache;
    cache.targets = p.caches;
    cache.rows = in.slots;
    // A decode evaluates 2 * chunk_tokens positions but stores chunk_tokens of them; a prefill
    // stores all its positions.
    cache.tokens = decode ? c.chunk_tokens : p.prefill_length;
    cache.cache_type = static_cast<ggml_type>(c.cache_type);
    if (decode) {
        const DitAttentionConfig& a = config.dit.attention;
        // Views one bank of a cache tensor as past keys or values without copying. The cache is
        // laid out slot by slot with the heads inside each slot, so using nb[2] as the second
        // stride and nb[1] as the third swaps positions and heads. With n = 2, capacity = 512 and
        // bank = 3 the view starts at slot 3072.
        const auto region = [&](const TensorValue& tensor) {
            if (!tensor.valid()) return TensorValue{};
            ggml_tensor* t = tensor.tensor;
            // Slots of bank `bank` are contiguous: [n, capacity] positions of [kv_heads, head_dim].
            ggml_tensor* view = ggml_view_4d(build.ggml, t, a.head_dim, c.capacity, a.kv_heads, n, t->nb[2], t->nb[1],
                                             c.capacity * t->nb[2],
                                             static_cast<std::size_t>(n * bank * c.capacity) * t->nb[2]);
            return core::wrap_tensor(view, TensorShape::from_dims({n, a.kv_heads, c.capacity, a.head_dim}), t->type);
        };
        // The past always spans the full capacity, whatever the history, which keeps the graph's
        // shape fixed; the decode mask hides the slots beyond the history.
        for (const DitContextKV& target : p.caches) {
            cache.past.push_back({region(target.key), region(target.value), region(target.second_key)});
        }
        // Keeps the last output_tokens of the 2 * chunk_tokens positions: with chunk_tokens = 4
        // and output_tokens = 6 the output starts at 2. The reservation's bound on output_tokens
        // keeps this from going negative.
        forward.output_start = 2 * c.chunk_tokens - c.output_tokens;
        forward.output_frames = c.output_tokens;
    }
    forward.self_cache = std::move(cache);
    ggml_cgraph* cgraph = p.graphs->graph(graph);
    TensorValue output = module.build(build, forward, weights, cgraph);
    // A prefill is run for its cache writes, which module.build adds to cgraph, so it has no
    // output to register.
    if (!decode) return;
    // The first c.rows rows are the positive branch and the next c.rows the negative one. Guidance
    // merges them, so the output has c.rows rows instead of n.
    if (c.branches == 2) {
        const TensorValue positive =
            core::ensure_backend_addressable_layout(build, SliceModule({0, 0, c.rows}).build(build, output));
        const TensorValue negative =
            core::ensure_backend_addressable_layout(build, SliceModule({0, c.rows, c.rows}).build(build, output));
        output = FlowSamplerCfgGraphModule{}.build(build, positive, negative, in.scale);
    }
    output = core::ensure_backend_addressable_layout(build, output);
    ggml_set_output(output.tensor);
    ggml_build_forward_expand(cgraph, output.tensor);
    // Both lists are indexed by bank later, so decode graphs must be built in bank order.
    p.decode_graph.push_back(graph);
    p.decode_output.push_back(output);
}

// Leaves the graphs ready for a prefill of this length. Matching allocated graphs are kept,
// matching released ones get new buffers, and any other length rebuilds everything. Both of the
// latter empty every bank, so banks that are to hold histories at the same time must be prefilled
// with the same length.
void DitRuntime::Impl::ensure_prefix_graphs(std::int64_t length) {
    PrefixState& p = *prefix;
    if (p.graphs && p.prefill_length == length) {
        if (p.allocated) return;
        p.graphs->allocate_persistent();
        p.graphs->clear_persistent();
        p.graphs->allocate_releasable();
        p.allocated = true;
        reset_prefix_host_state();
        return;
    }
    const DitPrefixCacheConfig& c = p.config;
    const std::int64_t n = c.rows * c.branches;
    // Bank k reads modulation rows k * n to k * n + n - 1, hence the need for banks * n rows. The
    // check comes before the teardown, so a refused call leaves existing graphs and histories as
    // they were.
    if (!modulation || modulation->rows < c.banks * n || length < 0 || length > c.capacity) {
        throw std::invalid_argument(message(" prefix cache requires matching prepared modulation rows"));
    }
    // The old graphs go first, so their memory is not held alongside the new ones. The tensor
    // lists cleared next refer to tensors of those graphs.
    p.graphs.reset();
    p.caches.clear();
    p.decode_graph.clear();
    p.decode_output.clear();
    p.allocated = false;
    p.prefill_length = length;
    p.forget_histories();

    p.graphs = std::make_unique<core::PreparedGraph>(
        context, core::PreparedGraphConfig{label + ".prefix", config.graph_context_bytes, config.graph_nodes,
                                           kPrefixPersistentBytes});
    // Inputs are shared by the bank graphs, so they live with the caches in persistent memory
    // rather than in the activation buffer the graphs share.
    core::ModuleBuildContext& persistent = p.graphs->persistent_build_context();
    const auto make = [&](ggml_type type, std::initializer_list<std::int64_t> dims) {
        return core::make_tensor(persistent, type, TensorShape::from_dims(dims));
    };
    const DitAttentionConfig& a = config.dit.attention;
    // One slot per token position, numbered (n * bank + row) * capacity + position, so a single
    // row index addresses all heads of a token.
    const auto cache_tensor = [&] {
        return make(static_cast<ggml_type>(c.cache_type), {1, c.banks * n * c.capacity, a.kv_heads, a.head_dim});
    };
    for (std::int64_t layer = 0; layer < config.dit.num_layers; ++layer) {
        DitContextKV record{cache_tensor(), cache_tensor(), {}};
        if (a.differential) record.second_key = cache_tensor();
        p.caches.push_back(record);
    }
    const std::int64_t e = c.chunk_tokens, channels = config.dit.in_channels;
    // The order is tokens, positions, mask, slots, rows, scale. Mask columns are the capacity past
    // slots followed by the 2 * e current positions.
    p.decode = {make(GGML_TYPE_F32, {n, 2 * e, channels}), make(GGML_TYPE_I32, {2 * e}),
                make(GGML_TYPE_F16, {1, 1, 2 * e, c.capacity + 2 * e}), make(GGML_TYPE_I32, {e * n}),
                make(GGML_TYPE_I32, {n}), c.branches == 2 ? make(GGML_TYPE_F32, {1}) : TensorValue{}};
    if (length > 0) {
        p.prefill = {make(GGML_TYPE_F32, {n, length, channels}), make(GGML_TYPE_I32, {length}),
                     make(GGML_TYPE_F16, {1, 1, length, length}), make(GGML_TYPE_I32, {length * n}),
                     make(GGML_TYPE_I32, {n}), {}};
    }
    // Decoding reads every slot, filled or not, so the caches are cleared first: a stray NaN in an
    // unused slot could survive an additive -inf mask.
    p.graphs->allocate_persistent();
    p.graphs->clear_persistent();
    if (length > 0) build_prefix_graph(0, p.prefill, 0, false);
    for (std::int64_t k = 0; k < c.banks; ++k) {
        // Graph 0 exists from the start. The prefill takes it when there is one; otherwise bank 0
        // decodes in it, so that no graph stays empty.
        const std::size_t graph =
            k == 0 && length == 0 ? 0 : p.graphs->add_graph("step" + std::to_string(k));
        build_prefix_graph(graph, p.decode, k, true);
    }
    p.graphs->allocate_releasable();
    p.allocated = true;
    reset_prefix_host_state();
}

// Replaces a bank's history with length tokens, given for all n rows with the branches outermost.
// A changed length also empties the other banks, through ensure_prefix_graphs.
void DitRuntime::Impl::prefill_prefix(const std::vector<float>& tokens, std::int64_t length, std::int64_t bank,
                                      DitOperationStats* stats) {
    if (bank < 0 || !prefix || length < 0 || bank >= prefix->config.banks) {
        throw std::invalid_argument(message(" invalid prefix-cache bank or prefill length"));
    }
    PrefixState& p = *prefix;
    const DitPrefixCacheConfig& c = p.config;
    const std::int64_t n = c.rows * c.branches;
    // An empty prefill needs no graph: with the history at 0 the decode mask hides whatever the
    // bank still holds.
    if (length == 0) {
        p.histories[static_cast<std::size_t>(bank)] = 0;
        return;
    }
    if (static_cast<std::int64_t>(tokens.size()) != n * length * config.dit.in_channels) {
        throw std::invalid_argument(message(" prefix prefill token shape mismatch"));
    }
    const auto start = Clock::now();
    ensure_prefix_graphs(length);
    const double prepare = dit_elapsed_ms(start);
    const auto upload_start = Clock::now();
    core::write_tensor_f32(p.prefill.tokens, tokens);
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n)), slots(static_cast<std::size_t>(n * length));
    for (std::int64_t i = 0; i < n; ++i) {
        rows[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(n * bank + i);
        for (std::int64_t j = 0; j < length; ++j) {
            // With n = 2, bank = 1 and capacity = 512, token 5 of row 1 goes to slot (2 + 1) * 512
            // + 5 = 1541.
            slots[static_cast<std::size_t>(i * length + j)] = static_cast<std::int32_t>((n * bank + i) * c.capacity + j);
        }
    }
    core::write_tensor_i32(p.prefill.rows, rows);
    core::write_tensor_i32(p.prefill.slots, slots);
    const double upload = dit_elapsed_ms(upload_start);
    const auto compute_start = Clock::now();
    p.graphs->compute(0);
    // Assigned, not added, since a prefill writes from the bank's first slot.
    p.histories[static_cast<std::size_t>(bank)] = length;
    add_dit_stats(stats, prepare, upload, dit_elapsed_ms(compute_start), 0.0);
}

// Evaluates 2 * e tokens after the history and commits e of them. The caller passes the history it
// believes in, and a mismatch with the stored length is an error, so a skipped or repeated chunk
// is caught.
std::vector<float> DitRuntime::Impl::predict_prefix(const std::vector<float>& tokens, std::int64_t history,
                                                    std::int64_t bank, float scale, DitOperationStats* stats) {
    if (bank < 0 || !prefix || bank >= prefix->config.banks) {
        throw std::invalid_argument(message(" prefix-cache bank is not reserved"));
    }
    PrefixState& p = *prefix;
    const DitPrefixCacheConfig& c = p.config;
    const std::int64_t n = c.rows * c.branches, e = c.chunk_tokens;
    // Only the committed chunk has to fit: with capacity 512 and e = 4, a history of 508 is the
    // last one accepted.
    if (history < 0 || history + e > c.capacity || history != p.histories[static_cast<std::size_t>(bank)] ||
        !std::isfinite(scale) || static_cast<std::int64_t>(tokens.size()) != 2 * e * n * config.dit.in_channels) {
        throw std::invalid_argument(message(" prefix decode shape or history mismatch"));
    }
    const auto start = Clock::now();
    // Reached when nothing was prefilled or the buffers were released. The history is 0 in both
    // cases, so the empty caches agree with it.
    if (!p.graphs || !p.allocated) ensure_prefix_graphs(std::max<std::int64_t>(p.prefill_length, 0));
    const double prepare = dit_elapsed_ms(start);
    const auto upload_start = Clock::now();
    core::write_tensor_f32(p.decode.tokens, tokens);
    // Positions and mask depend on the history alone, so banks decoded at the same history share
    // one upload.
    if (p.mask_history != history) {
        const std::int64_t columns = c.capacity + 2 * e;
        std::vector<std::int32_t> positions(static_cast<std::size_t>(2 * e));
        std::vector<float> mask(static_cast<std::size_t>(2 * e * columns), -std::numeric_limits<float>::infinity());
        for (std::int64_t i = 0; i < 2 * e; ++i) {
            positions[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(history + i);
            float* row = mask.data() + i * columns;
            std::fill(row, row + history, 0.0f);
            // The first e positions are causal among themselves and the last e see the whole
            // window. With e = 2, capacity = 8 and history = 3, row 0 sees columns 0-2 and 8, row
            // 1 adds 9, and rows 2 and 3 see 0-2 and 8-11.
            const std::int64_t current = i < e ? i + 1 : 2 * e;
            std::fill(row + c.capacity, row + c.capacity + current, 0.0f);
        }
        core::write_tensor_i32(p.decode.positions, positions);
        core::write_tensor_f16(p.decode.mask, mask);
        p.mask_history = history;
    }
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n)), slots(static_cast<std::size_t>(n * e));
    for (std::int64_t i = 0; i < n; ++i) {
        rows[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(n * bank + i);
        for (std::int64_t j = 0; j < e; ++j) {
            slots[static_cast<std::size_t>(i * e + j)] =
                static_cast<std::int32_t>((n * bank + i) * c.capacity + history + j);
        }
    }
    core::write_tensor_i32(p.decode.rows, rows);
    core::write_tensor_i32(p.decode.slots, slots);
    // The scale tensor exists only with two branches; with one, the scale must still be finite but
    // has no effect.
    if (c.branches == 2 && !(scale == p.last_scale)) {
        core::write_tensor_f32(p.decode.scale, {scale});
        p.last_scale = scale;
    }
    const double upload = dit_elapsed_ms(upload_start);
    const auto compute_start = Clock::now();
    p.graphs->compute(p.decode_graph[static_cast<std::size_t>(bank)]);
    // Advances by e, not 2 * e, so the positions of this call's second half are those of the next
    // call's first half.
    p.histories[static_cast<std::size_t>(bank)] += e;
    const double compute = dit_elapsed_ms(compute_start);
    const auto read_start = Clock::now();
    std::vector<float> result = core::read_tensor_float(p.decode_output[static_cast<std::size_t>(bank)].tensor);
    add_dit_stats(stats, prepare, upload, compute, dit_elapsed_ms(read_start));
    return result;
}

void DitRuntime::reserve_prefix_cache(DitPrefixCacheConfig config) { impl_->reserve_prefix_cache(config); }

void DitRuntime::prefill_prefix(const std::vector<float>& tokens, std::int64_t length, std::int64_t bank,
                                DitOperationStats* stats) {
    impl_->prefill_prefix(tokens, length, bank, stats);
}

std::vector<float> DitRuntime::predict_prefix(const std::vector<float>& tokens, std::int64_t history,
                                              std::int64_t bank, float guidance_scale, DitOperationStats* stats) {
    return impl_->predict_prefix(tokens, history, bank, guidance_scale, stats);
}

// Cache contents stay in place; the mask hides them until they are overwritten. Does nothing
// before a reservation.
void DitRuntime::reset_prefix_cache() {
    if (impl_->prefix) impl_->prefix->forget_histories();
}

// Frees the device buffers but keeps the graph definitions, so the next use allocates without
// rebuilding. The cached tokens are lost, which is why the histories are forgotten too.
void DitRuntime::release_prefix_buffers() {
    if (!impl_->prefix) return;
    Impl::PrefixState& p = *impl_->prefix;
    if (p.graphs && p.allocated) {
        p.graphs->release_buffers();
        p.allocated = false;
    }
    reset_prefix_cache();
}

// The history value that the next predict_prefix call on this bank must pass.
std::int64_t DitRuntime::prefix_tokens(std::int64_t bank) const {
    if (!impl_->prefix) throw std::logic_error("DiT prefix cache has not been reserved");
    const Impl::PrefixState& p = *impl_->prefix;
    if (bank < 0 || bank >= p.config.banks) throw std::out_of_range("DiT prefix cache bank out of range");
    return p.histories[static_cast<std::size_t>(bank)];
}

}  // namespace engine::modules
