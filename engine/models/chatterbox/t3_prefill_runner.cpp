/*
 * Runs the transformer over several new positions at once after a cached prefix, and returns the
 * last position's logits with the grown cache. The constructor builds one ggml graph for a fixed
 * batch, prefix and sequence length; run() checks its arguments, uploads embeddings and cached
 * keys and values, computes and reads back. The host cache is step-major and the tensors are
 * batch-major, so write_prefix_tensor reorders on the way in and merge_layer_state on the way out.
 * Runs share the same input tensors and scratch, so two runs on one runner must not overlap.
 */
#include "engine/models/chatterbox/t3_prefill_runner.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/models/chatterbox/t3_transformer_graph.h"

namespace engine::models::chatterbox {

namespace {

using engine::core::TensorShape;
using engine::core::TensorValue;

// 768 MiB (768 x 1024 x 1024) for tensor and graph records alone: the context is made with
// no_alloc, so tensor data lives elsewhere.
constexpr std::size_t kPrefillContextBytes = 805306368;
constexpr std::size_t kPrefillGraphNodes = 131072;

}  // namespace

// Swaps the step and batch axes in blocks of W floats; one block holds all heads of a position,
// since W = heads x head_dim. With B = 2 and P = 3, row 1 of step 1 is read from block 1 x 2 + 1 =
// 3 and written to block 1 x 3 + 1 = 4.
void write_prefix_tensor(const TensorValue& tensor, const std::vector<float>& host, std::int64_t batch,
                         std::int64_t prefix, std::int64_t width, std::vector<float>& scratch) {
    const auto B = static_cast<std::size_t>(batch), P = static_cast<std::size_t>(prefix), W = static_cast<std::size_t>(width);
    if (host.size() != B * P * W) throw std::runtime_error("T3 prefill runner prefix state size mismatch");
    scratch.resize(B * P * W);
    for (std::size_t s = 0; s < P; ++s)
        for (std::size_t b = 0; b < B; ++b)
            std::copy_n(host.data() + (s * B + b) * W, W, scratch.data() + (b * P + s) * W);
    engine::core::write_tensor_f32(tensor, scratch);
}

// With B = 2, P = 3 and L = 2, row 1 of new step 0 is read from block 1 x 2 + 0 = 2 and written to
// block (3 + 0) x 2 + 1 = 7. out is cleared before the inputs are copied, so it must be a
// different vector from both.
void merge_layer_state(const std::vector<float>& prefix, const std::vector<float>& fresh, std::int64_t batch,
                       std::int64_t prefix_steps, std::int64_t steps, std::int64_t width, std::vector<float>& out) {
    const auto B = static_cast<std::size_t>(batch), P = static_cast<std::size_t>(prefix_steps);
    const auto L = static_cast<std::size_t>(steps), W = static_cast<std::size_t>(width);
    out.assign((P + L) * B * W, 0.0f);
    // Without a prefix the argument is not looked at, so the caller may pass an empty vector.
    if (P >= 1) {
        if (prefix.size() != B * P * W) throw std::runtime_error("T3 prefill runner prefix merge size mismatch");
        std::copy(prefix.begin(), prefix.end(), out.begin());
    }
    if (fresh.size() != B * L * W) throw std::runtime_error("T3 prefill runner dynamic merge size mismatch");
    for (std::size_t b = 0; b < B; ++b)
        for (std::size_t j = 0; j < L; ++j)
            std::copy_n(fresh.data() + (b * L + j) * W, W, out.data() + ((P + j) * B + b) * W);
}

// The initializers read owner_ and weights_, not the parameters, which are moved from by then;
// those two members must stay declared ahead of the ones that read them.
T3PrefillBackendRunner::T3PrefillBackendRunner(std::shared_ptr<T3DecodeBackendOwner> owner,
                                               std::shared_ptr<const T3InferenceWeights> weights, std::int64_t batch,
                                               std::int64_t prefix, std::int64_t sequence)
    : owner_(std::move(owner)),
      config_(owner_->config),
      weights_(std::move(weights)),
      batch_(batch),
      prefix_(prefix),
      sequence_(sequence),
      width_(weights_->hidden_size),
      vocab_(weights_->speech_vocab_size),
      heads_(weights_->num_heads),
      head_dim_(weights_->head_dim()) {
    if (batch_ < 1 || sequence_ < 1 || prefix_ < 0)
        throw std::runtime_error("T3 prefill runner requires positive batch/seq_len and non-negative prefix");
    const T3InferenceWeights& w = *weights_;
    context_.reset(ggml_init({.mem_size = kPrefillContextBytes, .mem_buffer = nullptr, .no_alloc = true}));
    if (!context_) throw std::runtime_error("failed to initialize ggml context for T3 prefill runner");
    ggml_context* ctx = context_.get();
    engine::core::ModuleBuildContext build{.ggml = ctx, .label = "t3_prefill_runner"};

    // ggml_backend_alloc_ctx_tensors gives memory to the tensors the context holds when it is
    // called, so the inputs are created before it and the graph's nodes after it.
    input_ = engine::core::make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({batch_, sequence_, width_}));
    positions_ = engine::core::make_tensor(build, GGML_TYPE_I32, TensorShape::from_dims({sequence_}));
    const std::size_t layers = w.layers.size();
    if (prefix_ >= 1) {
        const TensorShape prefix_shape = TensorShape::from_dims({batch_, prefix_, heads_, head_dim_});
        for (std::size_t l = 0; l < layers; ++l) {
            prefix_keys_.push_back(engine::core::make_tensor(build, GGML_TYPE_F32, prefix_shape));
            prefix_values_.push_back(engine::core::make_tensor(build, GGML_TYPE_F32, prefix_shape));
        }
    }
    // The inputs keep memory of their own (the positions are written once and must persist); the
    // graph's intermediates share the allocator's.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx, owner_->execution_context->backend()));
    if (!buffer_) throw std::runtime_error("failed to allocate backend tensors for T3 prefill runner");
    const std::int64_t total = prefix_ + sequence_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim_));
    TensorValue x = input_;
    for (std::size_t l = 0; l < layers; ++l) {
        const auto& layer = w.layers[l];
        // Only the new positions pass through here; cached keys join the result below unchanged,
        // without positions_ being applied to them.
        T3LayerQkv qkv = build_t3_layer_qkv(build, x, w, layer, positions_);
        // The new keys and values are read back: dense copies of the views.
        for (TensorValue* part : {&qkv.k, &qkv.v})
            if (!ggml_is_contiguous(part->tensor)) part->tensor = ggml_cont(ctx, part->tensor);
        ggml_tensor* keys = qkv.k.tensor;
        ggml_tensor* values = qkv.v.tensor;
        // The prefix goes first, so that column j of the scores is absolute position j, as the
        // mask below assumes.
        if (prefix_ >= 1) {
            // Logical axis 1 (positions) is ggml axis 2.
            keys = ggml_concat(ctx, engine::core::ensure_backend_addressable_layout(build, prefix_keys_[l]).tensor, keys, 2);
            values = ggml_concat(ctx, engine::core::ensure_backend_addressable_layout(build, prefix_values_[l]).tensor, values, 2);
        }
        const TensorShape kv_shape = TensorShape::from_dims({batch_, total, heads_, head_dim_});
        const TensorValue q = permute_t3_axes(build, qkv.q, {0, 2, 1, 3});                                    // B, H, L, hd
        const TensorValue k = permute_t3_axes(build, engine::core::wrap_tensor(keys, kv_shape, GGML_TYPE_F32), {0, 2, 1, 3});
        const TensorValue v = permute_t3_axes(build, engine::core::wrap_tensor(values, kv_shape, GGML_TYPE_F32), {0, 2, 1, 3});
        // Scores {B, H, L, P + L}: ggml's product contracts the innermost axis of both.
        ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k.tensor), ggml_cont(ctx, q.tensor));
        scores = ggml_scale(ctx, scores, scale);
        // Row i may see columns 0 to P + i. With P = 3 and L = 2, the first new position sees
        // columns 0 to 3 and the second 0 to 4; the rest weigh 0 after the softmax.
        scores = ggml_diag_mask_inf(ctx, scores, static_cast<int>(prefix_));
        ggml_tensor* probabilities = ggml_soft_max(ctx, ggml_cont(ctx, scores));
        // {B, H, L, hd} = probabilities x V.
        ggml_tensor* v_t = ggml_cont(ctx, ggml_transpose(ctx, ggml_cont(ctx, v.tensor)));
        ggml_tensor* out = ggml_mul_mat(ctx, v_t, probabilities);
        // In ggml order {hd, L, H, B} becomes {hd, H, L, B}, which puts the heads of one position
        // side by side; the dense copy lets the reshape fuse hd and H into the width.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
        const TensorValue attention = engine::core::wrap_tensor(ggml_reshape_3d(ctx, out, width_, sequence_, batch_),
                                                                TensorShape::from_dims({batch_, sequence_, width_}),
                                                                GGML_TYPE_F32);
        x = build_t3_layer_output(build, x, attention, w, layer);
        // These are the tensors from before the join, so each holds L steps; run() adds the prefix
        // on the host.
        new_keys_.push_back(qkv.k);
        new_values_.push_back(qkv.v);
    }
    norm_out_ = build_t3_final_norm(build, x, w);
    logits_ = build_t3_speech_logits(build, norm_out_, w);

    graph_ = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    ggml_build_forward_expand(graph_, logits_.tensor);
    for (std::size_t l = 0; l < layers; ++l) {
        ggml_build_forward_expand(graph_, new_keys_[l].tensor);
        ggml_build_forward_expand(graph_, new_values_[l].tensor);
    }
    // The tensors run() reads after the compute. A graph allocator may reuse a tensor's memory
    // once its last consumer has run, and layer 0's keys are consumed long before the logits
    // exist, so they are all named as outputs.
    std::vector<ggml_tensor*> outputs{logits_.tensor};
    for (std::size_t l = 0; l < layers; ++l) {
        outputs.push_back(new_keys_[l].tensor);
        outputs.push_back(new_values_[l].tensor);
    }
    allocator_ = allocate_t3_graph_intermediates(owner_->execution_context->backend(), graph_, outputs,
                                                 "failed to allocate backend tensors for T3 prefill runner");
    engine::core::prepare_host_graph_plan(*owner_->execution_context, graph_, plan_);

    // Positions go on from the prefix: P = 3 and L = 2 gives 3 and 4. run() does not write them
    // again.
    std::vector<std::int32_t> positions(static_cast<std::size_t>(sequence_));
    std::iota(positions.begin(), positions.end(), static_cast<std::int32_t>(prefix_));
    engine::core::write_tensor_i32(positions_, positions);
    scratch_.resize(static_cast<std::size_t>(batch_ * prefix_ * width_));
}

// The tensors and graph_ live in the context's memory, so the context goes last. owner_ is a
// member and is released only after this body, so the backend's owner is still held while the
// buffers are freed.
T3PrefillBackendRunner::~T3PrefillBackendRunner() {
    plan_.reset();
    allocator_.reset();
    buffer_.reset();
    context_.reset();
}

T3PrefillBackendOutput T3PrefillBackendRunner::run(const std::vector<float>& input, const T3BackendCacheState& prefix) {
    if (input.size() != static_cast<std::size_t>(batch_ * sequence_ * width_))
        throw std::runtime_error("T3 prefill runner input size mismatch");
    // Checked even when the prefix is 0: the state must then have 0 steps but still the right
    // batch, widths and layer count.
    if (prefix.batch != static_cast<std::uint64_t>(batch_) || prefix.hidden_size != static_cast<std::uint64_t>(width_) ||
        prefix.heads != static_cast<std::uint64_t>(heads_) || prefix.head_dim != static_cast<std::uint64_t>(head_dim_) ||
        prefix.steps != prefix_)
        throw std::runtime_error("T3 prefill runner prefix cache shape mismatch");
    if (prefix.layers.size() != weights_->layers.size())
        throw std::runtime_error("T3 prefill runner prefix layer count mismatch");
    engine::core::write_tensor_f32(input_, input);
    if (prefix_ >= 1) {
        // Each vector's length is checked as it is uploaded, so a bad layer throws after earlier
        // ones were written; a later run() overwrites them all.
        for (std::size_t l = 0; l < prefix_keys_.size(); ++l) {
            write_prefix_tensor(prefix_keys_[l], prefix.layers[l].keys, batch_, prefix_, width_, scratch_);
            write_prefix_tensor(prefix_values_[l], prefix.layers[l].values, batch_, prefix_, width_, scratch_);
        }
    }
    if (engine::core::compute_graph(*owner_->execution_context, graph_, plan_, "t3_prefill_runner") != GGML_STATUS_SUCCESS)
        throw std::runtime_error("ggml compute failed for T3 prefill runner");

    T3PrefillBackendOutput output;
    const std::vector<float> all = engine::core::read_tensor_f32(logits_.tensor);
    const auto V = static_cast<std::size_t>(vocab_);
    for (std::int64_t b = 0; b < batch_; ++b) {
        // The graph gives logits for each of the L positions, and just the last is kept. With B =
        // 2 and L = 5, row 1's last position starts at (1 x 5 + 5 - 1) x V = 9 x V.
        const auto last = all.begin() + static_cast<std::ptrdiff_t>((b * sequence_ + sequence_ - 1) * vocab_);
        output.logits.insert(output.logits.end(), last, last + static_cast<std::ptrdiff_t>(V));
    }
    output.cache.batch = static_cast<std::uint64_t>(batch_);
    output.cache.hidden_size = static_cast<std::uint64_t>(width_);
    output.cache.heads = static_cast<std::uint64_t>(heads_);
    output.cache.head_dim = static_cast<std::uint64_t>(head_dim_);
    output.cache.steps = prefix_ + sequence_;
    output.cache.layers.resize(weights_->layers.size());
    // One buffer serves all the reads, so a layer's keys must be merged before its values are
    // read.
    std::vector<float> fresh;
    for (std::size_t l = 0; l < output.cache.layers.size(); ++l) {
        engine::core::read_tensor_f32_into(new_keys_[l].tensor, fresh);
        merge_layer_state(prefix_ >= 1 ? prefix.layers[l].keys : std::vector<float>{}, fresh, batch_, prefix_, sequence_,
                          width_, output.cache.layers[l].keys);
        engine::core::read_tensor_f32_into(new_values_[l].tensor, fresh);
        merge_layer_state(prefix_ >= 1 ? prefix.layers[l].values : std::vector<float>{}, fresh, batch_, prefix_,
                          sequence_, width_, output.cache.layers[l].values);
    }
    return output;
}

}  // namespace engine::models::chatterbox
