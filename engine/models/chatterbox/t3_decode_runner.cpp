#include "engine/models/chatterbox/t3_decode_runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/core/backend_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/models/chatterbox/t3_transformer_graph.h"

namespace engine::models::chatterbox {

namespace {

using engine::core::TensorShape;
using engine::core::TensorValue;

constexpr std::size_t kDecodeContextBytes = 268435456;
constexpr std::size_t kDecodeGraphNodes = 65536;
// Positions past the filled count are hidden with -inf: the CPU attention skips them instead of
// adding a zero weight for every open cache row (a step would otherwise cost the capacity, not
// the filled length). The weights of the filled positions are the same either way.
constexpr float kMaskedOut = -std::numeric_limits<float>::infinity();

}  // namespace

bool same_t3_backend(const engine::core::BackendConfig& a, const engine::core::BackendConfig& b) {
    return a.type == b.type && a.device == b.device && a.threads == b.threads;
}

std::shared_ptr<T3DecodeBackendOwner> make_t3_decode_backend_owner(const engine::core::BackendConfig& config,
                                                                   const T3InferenceWeights& weights) {
    if (weights.context == nullptr) throw std::runtime_error("T3 backend owner requires loaded backend weights");
    auto owner = std::make_shared<T3DecodeBackendOwner>();
    owner->config = config;
    owner->execution_context = weights.context;
    return owner;
}

T3DecodeBackendRunner::T3DecodeBackendRunner(std::shared_ptr<T3DecodeBackendOwner> owner,
                                             std::shared_ptr<const T3InferenceWeights> weights, std::int64_t batch,
                                             std::int64_t capacity, std::int64_t positions_per_step)
    : owner_(std::move(owner)),
      config_(owner_->config),
      weights_(std::move(weights)),
      batch_(batch),
      capacity_(capacity),
      block_(positions_per_step),
      width_(weights_->hidden_size),
      heads_(weights_->num_heads),
      head_dim_(weights_->head_dim()) {
    if (batch_ < 1 || capacity_ < 1)
        throw std::runtime_error("T3DecodeBackendRunner requires positive batch and cache_steps");
    if (block_ < 1 || block_ > capacity_)
        throw std::runtime_error("T3DecodeBackendRunner requires 1 to cache_steps positions per step");
    const T3InferenceWeights& w = *weights_;
    context_.reset(ggml_init({.mem_size = kDecodeContextBytes, .mem_buffer = nullptr, .no_alloc = true}));
    if (!context_) throw std::runtime_error("failed to initialize ggml context for T3 decode runner");
    engine::core::ModuleBuildContext build{.ggml = context_.get(), .label = "t3_decode_runner"};

    input_ = engine::core::make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({batch_, block_, width_}));
    // One position per row and block entry: they run as the columns of one sequence step (see below).
    position_ = engine::core::make_tensor(build, GGML_TYPE_I32, TensorShape::from_dims({batch_ * block_}));
    write_index_ = engine::core::make_tensor(build, GGML_TYPE_I32, TensorShape::from_dims({block_}));
    mask_ = engine::core::make_tensor(build, GGML_TYPE_F16, TensorShape::from_dims({batch_, 1, block_, capacity_}));
    // One key and one value block per layer, [batch, heads, capacity, head_dim]: a step writes
    // the new position of every row and head with one node, and attention reads the blocks in
    // place, each head's positions one after another (a stream for the prefetchers, where
    // position-major rows would be a head's few cache lines every heads * head_dim values). Row b
    // of a block is the row's cache ([1, heads, capacity, head_dim], a view) for import and
    // export. Per-step copies of the whole cache (to join the rows or to lay them out for
    // attention) would cost more memory traffic than the weights themselves.
    const TensorShape block_shape = TensorShape::from_dims({batch_, heads_, capacity_, head_dim_});
    const TensorShape cache_shape = TensorShape::from_dims({1, heads_, capacity_, head_dim_});
    const std::size_t layers = w.layers.size();
    key_caches_.resize(layers);
    value_caches_.resize(layers);
    std::vector<TensorValue> key_blocks(layers);
    std::vector<TensorValue> value_blocks(layers);
    ggml_context* ctx = context_.get();
    const auto row_of = [&](const TensorValue& block, std::int64_t b) {
        ggml_tensor* t = block.tensor;
        return engine::core::wrap_tensor(ggml_view_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], 1, t->nb[1], t->nb[2],
                                                      t->nb[3], static_cast<std::size_t>(b) * t->nb[3]),
                                         cache_shape, GGML_TYPE_F32);
    };
    for (std::size_t l = 0; l < layers; ++l) {
        key_blocks[l] = engine::core::make_tensor(build, GGML_TYPE_F32, block_shape);
        value_blocks[l] = engine::core::make_tensor(build, GGML_TYPE_F32, block_shape);
        for (std::int64_t b = 0; b < batch_; ++b) {
            key_caches_[l].push_back(row_of(key_blocks[l], b));
            value_caches_[l].push_back(row_of(value_blocks[l], b));
        }
    }
    // The inputs and the caches keep memory of their own, so the caches persist between
    // computes; the graph's intermediates share the allocator's.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx, owner_->execution_context->backend()));
    if (!buffer_) throw std::runtime_error("failed to allocate backend tensors for T3 decode runner");
    // Back ends that do not skip masked positions still read the rows not yet written, so they
    // start as zeros rather than whatever the allocator handed back.
    engine::core::clear_buffer(buffer_.get(), owner_->execution_context->config().threads);
    // The new rows [head_dim, heads, batch * block] (views: each row's heads dense, rows apart),
    // seen as [head_dim, block, heads, batch], written at the write index of every row and head;
    // attention reads the result as it stands.
    const auto write_and_view = [&](const TensorValue& block, const TensorValue& rows) {
        ggml_tensor* t = rows.tensor;
        ggml_tensor* source =
            ggml_view_4d(ctx, t, head_dim_, block_, heads_, batch_, t->nb[2], t->nb[1], t->nb[2] * block_, 0);
        return ggml_set_rows(ctx, block.tensor, source, write_index_.tensor);
    };

    // The row-wise parts of the transformer see the rows as [1, batch, W], so each matrix
    // product takes them as columns of one product (the CPU's two-column dot kernels read a
    // weight row once for both); every value is the same product as for [batch, 1, W].
    // Attention sees them as [batch, 1, ...] again, the same memory.
    const TensorShape rows_shape = TensorShape::from_dims({1, batch_ * block_, width_});
    graph_ = ggml_new_graph_custom(context_.get(), kDecodeGraphNodes, false);
    TensorValue x = engine::core::reshape_tensor(build, input_, rows_shape);
    for (std::size_t l = 0; l < layers; ++l) {
        const auto& layer = w.layers[l];
        const T3LayerQkv qkv = build_t3_layer_qkv(build, x, w, layer, position_);
        // The queries [head_dim, block, heads, batch] as attention reads them, a view.
        ggml_tensor* rows_q = qkv.q.tensor;
        ggml_tensor* q = ggml_view_4d(ctx, rows_q, head_dim_, block_, heads_, batch_, rows_q->nb[2], rows_q->nb[1],
                                      rows_q->nb[2] * block_, 0);
        ggml_tensor* k = write_and_view(key_blocks[l], qkv.k);
        ggml_tensor* v = write_and_view(value_blocks[l], qkv.v);
        ggml_tensor* attended = ggml_flash_attn_ext(context_.get(), q, k, v, mask_.tensor,
                                                    1.0f / std::sqrt(static_cast<float>(head_dim_)), 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(attended, GGML_PREC_F32);
        // The result is [head_dim, heads, block, batch] in one block: each row's heads already lie
        // in hidden order, so it is the output projection's input as it stands (no copy).
        const TensorValue attention = engine::core::wrap_tensor(
            ggml_reshape_3d(context_.get(), attended, width_, batch_ * block_, 1), rows_shape, GGML_TYPE_F32);
        x = build_t3_layer_output(build, x, attention, w, layer);
    }
    norm_out_ = build_t3_final_norm(build, x, w);
    logits_ = build_t3_speech_logits(build, norm_out_, w);

    ggml_build_forward_expand(graph_, norm_out_.tensor);
    ggml_build_forward_expand(graph_, logits_.tensor);
    // The residual sums' operands keep memory of their own: a sum written over an operand could
    // not join the norm and the product after it in one step (every share computes the whole sum
    // from the operands while the others write their slices of it).
    std::vector<ggml_tensor*> outputs{norm_out_.tensor, logits_.tensor};
    for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph_, i);
        if (node->op == GGML_OP_ADD) outputs.insert(outputs.end(), {node->src[0], node->src[1]});
    }
    allocator_ = allocate_t3_graph_intermediates(owner_->execution_context->backend(), graph_, outputs,
                                                 "failed to allocate backend tensors for T3 decode runner");
    engine::core::prepare_host_graph_plan(*owner_->execution_context, graph_, plan_);

    T3BackendCacheState empty;
    empty.batch = static_cast<std::uint64_t>(batch_);
    empty.hidden_size = static_cast<std::uint64_t>(width_);
    empty.heads = static_cast<std::uint64_t>(heads_);
    empty.head_dim = static_cast<std::uint64_t>(head_dim_);
    empty.layers.resize(layers);
    host_mask_.resize(static_cast<std::size_t>(batch_ * block_ * capacity_));
    import_state(empty);
}

T3DecodeBackendRunner::~T3DecodeBackendRunner() {
    plan_.reset();
    allocator_.reset();
    buffer_.reset();
    context_.reset();
}

void T3DecodeBackendRunner::import_state(const T3BackendCacheState& state) {
    if (state.batch != 0 && state.batch != static_cast<std::uint64_t>(batch_))
        throw std::runtime_error("T3DecodeBackendRunner state batch mismatch");
    if (state.hidden_size != 0 && state.hidden_size != static_cast<std::uint64_t>(width_))
        throw std::runtime_error("T3DecodeBackendRunner state hidden size mismatch");
    if (state.layers.size() != key_caches_.size())
        throw std::runtime_error("T3DecodeBackendRunner state layer count mismatch");
    if (state.steps > capacity_) throw std::runtime_error("T3DecodeBackendRunner state exceeds cache capacity");
    if (state.steps < 0) throw std::runtime_error("T3DecodeBackendRunner state steps must be non-negative");
    const auto steps = static_cast<std::size_t>(state.steps);
    const auto W = static_cast<std::size_t>(width_);
    const auto B = static_cast<std::size_t>(batch_);
    // A short host block would be read past its end; refuse it before anything is written.
    for (const auto& layer : state.layers) {
        if (steps > 0 && !layer.keys.empty() && !layer.values.empty() &&
            (layer.keys.size() < steps * B * W || layer.values.size() < steps * B * W))
            throw std::runtime_error("T3DecodeBackendRunner state size mismatch");
    }
    // The runner keeps the header; the keys and values live in its caches. A host copy of them
    // kept here too would hold a long sequence's cache twice for the runner's whole life (and
    // three times while generation grows it); only a capturing runner keeps host rows, those it
    // captures.
    state_.steps = state.steps;
    state_.layers.assign(state.layers.size(), T3BackendLayerState{});
    if (capture_) state_.layers = state.layers;
    state_.batch = B;
    state_.hidden_size = W;
    state_.heads = static_cast<std::uint64_t>(heads_);
    state_.head_dim = static_cast<std::uint64_t>(head_dim_);
    if (steps == 0) return;
    const auto H = static_cast<std::size_t>(heads_);
    const auto d = static_cast<std::size_t>(head_dim_);
    const auto C = static_cast<std::size_t>(capacity_);
    std::vector<float> head(steps * d);
    for (std::size_t l = 0; l < state.layers.size(); ++l) {
        const auto& layer = state.layers[l];
        if (layer.keys.empty() || layer.values.empty()) continue;
        for (std::size_t b = 0; b < B; ++b) {
            for (const auto& [host, caches] :
                 {std::pair{&layer.keys, &key_caches_[l]}, std::pair{&layer.values, &value_caches_[l]}}) {
                // only the filled positions of each head
                for (std::size_t h = 0; h < H; ++h) {
                    for (std::size_t s = 0; s < steps; ++s)
                        std::copy_n(host->data() + (s * B + b) * W + h * d, d, head.data() + s * d);
                    engine::core::write_tensor_f32_slice((*caches)[b], h * C * d, head.data(), head.size());
                }
            }
        }
    }
}

T3BackendCacheState T3DecodeBackendRunner::export_state() const {
    T3BackendCacheState exported = state_;
    const auto steps = static_cast<std::size_t>(state_.steps);
    const auto W = static_cast<std::size_t>(width_);
    const auto B = static_cast<std::size_t>(batch_);
    const auto H = static_cast<std::size_t>(heads_);
    const auto d = static_cast<std::size_t>(head_dim_);
    const auto C = static_cast<std::size_t>(capacity_);
    std::vector<float> cache;
    for (std::size_t l = 0; l < exported.layers.size(); ++l) {
        auto& layer = exported.layers[l];
        layer.keys.assign(steps * B * W, 0.0f);
        layer.values.assign(steps * B * W, 0.0f);
        for (std::size_t b = 0; b < B; ++b) {
            for (const auto& [host, caches] :
                 {std::pair{&layer.keys, &key_caches_[l]}, std::pair{&layer.values, &value_caches_[l]}}) {
                engine::core::read_tensor_f32_into((*caches)[b].tensor, cache);
                for (std::size_t s = 0; s < steps; ++s)
                    for (std::size_t h = 0; h < H; ++h)
                        std::copy_n(cache.data() + (h * C + s) * d, d, host->data() + (s * B + b) * W + h * d);
            }
        }
    }
    return exported;
}

std::vector<float> T3DecodeBackendRunner::step(const std::vector<float>& input, std::int64_t position) {
    const auto row_values = static_cast<std::size_t>(batch_ * width_);
    const auto n = static_cast<std::int64_t>(input.size() / row_values);
    if (n < 1 || n > block_ || input.size() != static_cast<std::size_t>(n) * row_values)
        throw std::runtime_error("T3DecodeBackendRunner step input size mismatch");
    // The write indices start at the filled count; past capacity they would land outside the cache.
    if (state_.steps + block_ > capacity_) throw std::runtime_error("T3DecodeBackendRunner step exceeds cache capacity");
    const auto W = static_cast<std::size_t>(width_);
    const auto S = static_cast<std::size_t>(block_);
    const auto B = static_cast<std::size_t>(batch_);
    // Block entry s sees the filled positions and the block up to itself.
    for (std::size_t r = 0; r < B * S; ++r) {
        const std::int64_t open = state_.steps + static_cast<std::int64_t>(r % S) + 1;
        for (std::int64_t p = 0; p < capacity_; ++p)
            host_mask_[r * static_cast<std::size_t>(capacity_) + static_cast<std::size_t>(p)] = p < open ? 0.0f : kMaskedOut;
    }
    if (n == block_) {
        engine::core::write_tensor_f32(input_, input);
    } else {
        host_input_.assign(B * S * W, 0.0f);
        for (std::size_t b = 0; b < B; ++b)
            std::copy_n(input.data() + b * static_cast<std::size_t>(n) * W, static_cast<std::size_t>(n) * W,
                        host_input_.data() + b * S * W);
        engine::core::write_tensor_f32(input_, host_input_);
    }
    host_positions_.resize(B * S);
    host_write_index_.resize(S);
    for (std::size_t r = 0; r < B * S; ++r) host_positions_[r] = static_cast<std::int32_t>(position + static_cast<std::int64_t>(r % S));
    for (std::size_t i = 0; i < S; ++i) host_write_index_[i] = static_cast<std::int32_t>(state_.steps + static_cast<std::int64_t>(i));
    engine::core::write_tensor_i32(position_, host_positions_);
    engine::core::write_tensor_i32(write_index_, host_write_index_);
    engine::core::write_tensor_f16(mask_, host_mask_);
    if (engine::core::compute_graph(*owner_->execution_context, graph_, plan_, "t3_decode_runner") !=
        GGML_STATUS_SUCCESS)
        throw std::runtime_error("ggml compute failed for T3 decode runner");
    if (capture_) {
        // The new positions as the caches now hold them, each head's read as one run of
        // positions; the state is position-major.
        const auto d = static_cast<std::size_t>(head_dim_);
        const auto C = static_cast<std::size_t>(capacity_);
        const auto count = static_cast<std::size_t>(n);
        const auto filled = static_cast<std::size_t>(state_.steps);
        std::vector<float> run(count * d);
        for (std::size_t l = 0; l < key_caches_.size(); ++l) {
            for (const auto& [caches, host] : {std::pair{&key_caches_[l], &state_.layers[l].keys},
                                               std::pair{&value_caches_[l], &state_.layers[l].values}}) {
                const std::size_t start = host->size();
                host->resize(start + count * B * W);
                for (std::size_t b = 0; b < B; ++b)
                    for (std::size_t h = 0; h * d < W; ++h) {
                        ggml_backend_tensor_get((*caches)[b].tensor, run.data(), (h * C + filled) * d * sizeof(float),
                                                run.size() * sizeof(float));
                        for (std::size_t s = 0; s < count; ++s)
                            std::copy_n(run.data() + s * d, d, host->data() + start + (s * B + b) * W + h * d);
                    }
            }
        }
    }
    state_.steps += n;
    std::vector<float> logits = engine::core::read_tensor_f32(logits_.tensor);
    if (n == block_) return logits;
    const std::size_t V = logits.size() / (B * S);
    std::vector<float> kept;
    kept.reserve(B * static_cast<std::size_t>(n) * V);
    for (std::size_t b = 0; b < B; ++b) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(b * S * V);
        kept.insert(kept.end(), first, first + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n) * V));
    }
    return kept;
}

}  // namespace engine::models::chatterbox
