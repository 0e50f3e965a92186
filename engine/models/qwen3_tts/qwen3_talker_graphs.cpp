#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/memory_budget.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/causal_masks.h"
#include "ggml-alloc.h"

namespace engine::models::qwen3_tts {

namespace {

using core::TensorShape;
using core::TensorValue;

constexpr int kTalkerGraphNodes = 65536;

// A long prompt's eager attention scores in blocks of rows past this much per layer, so its
// working memory grows with the rows rather than their square; shorter prompts keep one block.
constexpr std::int64_t kEagerScoreBytes = std::int64_t{64} << 20;

// One graph and, beside its nodes, the inputs, every layer's key and value tensors and the views
// a cache migration adds.
core::GraphArena new_context(const Qwen3TalkerWeightsRuntime& rt, const char* what) {
    const auto layers = static_cast<std::size_t>(std::max<std::int64_t>(rt.config().talker.num_hidden_layers, 0));
    return core::make_graph_arena(rt.graph_arena_bytes(), {1, kTalkerGraphNodes, 4 * layers + 8},
                                  std::string(what) + " (qwen3_tts.talker_graph_arena_mb)");
}

modules::NormWeights norm_constant(core::ConstantTensorCache& constants, const assets::TensorDataF32& norm) {
    modules::NormWeights weights;
    weights.weight = constants.make_f32(norm.shape, norm.values);
    weights.has_weight = true;
    return weights;
}

modules::LinearWeights linear(const TensorValue& weight) {
    return modules::LinearWeights{weight, {}, false};
}

void mark_output(ggml_tensor* tensor) {
    ggml_set_output(tensor);
    if (tensor->view_src != nullptr) {
        ggml_set_output(tensor->view_src);
    }
}

// The CPU computes a residual sum, its norm and the product after them in one step when the sum
// neither lies over its inputs nor hands their memory to that product (every thread reads the
// whole inputs while each writes its slice). The allocator would do both: a sum is the last
// reader of its inputs. Kept as outputs, the inputs (single rows) keep their memory, and a layer
// runs two fewer thread hand-offs. The values are the same.
void keep_residual_inputs(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_ADD) {
            mark_output(node->src[0]);
            mark_output(node->src[1]);
        }
    }
}

// The CPU also norms and rotates the query and key heads inside the step of the product that
// gives them, as each head's rows are done, when nothing the heads write lies over what that step
// touches. The allocator would hand them the product's input row (the product is its last reader)
// while shares still write their slices of it. Kept as an output, the row (one per layer) keeps
// its memory, and a layer runs one fewer thread hand-off. The values are the same.
void keep_head_product_inputs(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        const ggml_tensor* source = node->src[0];
        if (node->op != GGML_OP_RMS_NORM || source == nullptr) {
            continue;
        }
        const ggml_tensor* product = source->view_src != nullptr ? source->view_src : source;
        if (product->op == GGML_OP_MUL_MAT) {
            mark_output(product->src[1]);
        }
    }
}

void allocate(core::GallocrPtr& allocator, ggml_backend_t backend, ggml_cgraph* graph, const char* failure) {
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!allocator || !ggml_gallocr_reserve(allocator.get(), graph) ||
        !ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        allocator.reset();
        throw std::runtime_error(failure);
    }
}

void compute(const Qwen3TalkerWeightsRuntime& runtime, ggml_cgraph* graph, const char* failure) {
    core::set_backend_threads(runtime.backend(), runtime.threads());
    if (ggml_backend_graph_compute(runtime.backend(), graph) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(failure);
    }
}

void read_f32(const ggml_tensor* tensor, std::vector<float>& out, std::int64_t count) {
    out.resize(static_cast<std::size_t>(count));
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
}

}  // namespace

TensorValue round_bf16_if(core::ModuleBuildContext& context, const TensorValue& value, bool round) {
    return round ? modules::Bf16RoundModule{}.build(context, value) : value;
}

double qwen3_elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Qwen3DecoderSizes talker_decoder_sizes(const Qwen3TTSTalkerConfig& t) {
    return {t.hidden_size, t.intermediate_size, t.num_hidden_layers, t.num_attention_heads, t.num_key_value_heads,
            t.head_dim,    t.vocab_size,        t.rms_norm_eps,      t.rope_theta};
}

void require_qwen3_attention_sizes(const Qwen3DecoderSizes& sizes) {
    if (sizes.num_attention_heads < 1 || sizes.num_key_value_heads < 1 || sizes.head_dim < 1) {
        throw std::runtime_error("Qwen3 talker attention configuration is invalid");
    }
}

modules::CausalDecoderConfig qwen3_decoder_config(const Qwen3DecoderSizes& s,
                                                  const Qwen3TalkerWeightsRuntime& runtime) {
    require_qwen3_attention_sizes(s);
    modules::CausalDecoderConfig c;
    c.hidden_size = s.hidden_size;
    c.num_attention_heads = s.num_attention_heads;
    c.num_key_value_heads = s.num_key_value_heads;
    c.head_dim = s.head_dim;
    c.intermediate_size = s.intermediate_size;
    c.layers = s.num_hidden_layers;
    c.rms_norm_eps = s.rms_norm_eps;
    c.rope_theta = s.rope_theta;
    c.logits_size = s.vocab_size;
    c.qk_norm = true;
    if (runtime.packed_projections()) {
        c.qkv_layout = static_cast<std::int32_t>(modules::DecoderQKVLayout::Packed);
        c.mlp_layout = static_cast<std::int32_t>(modules::DecoderMLPLayout::PackedGateUp);
    }
    if (runtime.bf16_activations()) {
        modules::DecoderActivationCastPolicy& cast = c.activation_cast;
        cast.enabled = true;
        cast.type = GGML_TYPE_BF16;
        cast.cast_input_norm = cast.cast_qkv = cast.cast_qk_norm = cast.cast_rope = cast.cast_cache_write = true;
        cast.cast_attention = cast.cast_output_proj = cast.cast_attention_residual = cast.cast_post_norm = true;
        cast.cast_mlp_proj = cast.cast_mlp_activation = cast.cast_mlp_product = cast.cast_mlp_residual = true;
        c.norm_round_type = GGML_TYPE_BF16;
        c.norm_round_output = true;
        c.rope_rounding_type = GGML_TYPE_BF16;
        c.rope_rounding = true;
    }
    // The blocks write their rows of one result in place, which only the CPU back end is known to run.
    c.eager_score_bytes = runtime.backend_type() == core::BackendType::cpu ? kEagerScoreBytes : 0;
    const bool flash = runtime.perf_mode() == Qwen3TTSPerfMode::flash;
    c.fast_attention = runtime.perf_mode() != Qwen3TTSPerfMode::eager;
    c.attention_impl =
        static_cast<std::int32_t>(flash ? modules::DecoderAttentionImpl::Flash : modules::DecoderAttentionImpl::Eager);
    // The CPU kernel reads the cache's strided views as they are and skips masked slots, so a
    // step costs what the valid rows cost; dense copies of the whole capacity would be read and
    // written per layer at every step. The same kernel over the same rows: the same sums.
    const bool views = flash || runtime.backend_type() == core::BackendType::cpu;
    c.static_cache_attention_impl = static_cast<std::int32_t>(views ? modules::DecoderAttentionImpl::Flash
                                                                    : modules::DecoderAttentionImpl::GroupedFlash);
    c.static_cache_type = runtime.kv_cache_type();
    c.static_cache_update = static_cast<std::int32_t>(modules::DecoderStaticCacheUpdate::DirectSetRows);
    c.optimized_cache_write = runtime.optimized_kv_writes() ? 1 : 0;
    return c;
}

modules::DecoderLayerWeights make_qwen3_decoder_layer_weights(const TalkerLayerWeights& layer,
                                                              core::ConstantTensorCache& constants) {
    modules::DecoderLayerWeights w;
    w.input_layernorm = norm_constant(constants, layer.input_layernorm);
    if (layer.qkv_proj) {
        w.self_attention.qkv_weight = layer.qkv_proj->weight;
    } else {
        w.self_attention.q_proj = linear(layer.q_proj);
        w.self_attention.k_proj = linear(layer.k_proj);
        w.self_attention.v_proj = linear(layer.v_proj);
    }
    w.self_attention.o_proj = linear(layer.o_proj);
    w.self_attention.q_norm = norm_constant(constants, layer.q_norm);
    w.self_attention.k_norm = norm_constant(constants, layer.k_norm);
    w.post_attention_layernorm = norm_constant(constants, layer.post_attention_layernorm);
    if (layer.gate_up_proj) {
        w.mlp.gate_up_proj = *layer.gate_up_proj;
    } else {
        w.mlp.gate_proj = linear(layer.gate_proj);
        w.mlp.up_proj = linear(layer.up_proj);
    }
    w.mlp.down_proj = linear(layer.down_proj);
    return w;
}

modules::CausalDecoderWeights make_qwen3_decoder_weights(const std::vector<TalkerLayerWeights>& layers,
                                                         const assets::TensorDataF32& norm, const TensorValue& head,
                                                         core::ConstantTensorCache& constants) {
    modules::CausalDecoderWeights w;
    for (const TalkerLayerWeights& layer : layers) {
        w.layers.push_back(make_qwen3_decoder_layer_weights(layer, constants));
    }
    w.norm = norm_constant(constants, norm);
    w.logits_proj = linear(head);
    return w;
}

std::int64_t aligned_talker_capacity(std::int64_t requested, std::int64_t alignment) {
    const std::int64_t remainder = requested % alignment;
    if (remainder == 0) {
        return requested;
    }
    if (requested > std::numeric_limits<std::int64_t>::max() - (alignment - remainder)) {
        throw std::runtime_error("Qwen3 talker KV cache alignment exceeds supported capacity");
    }
    return requested + (alignment - remainder);
}

std::uint64_t qwen3_talker_request_bytes(const Qwen3TalkerWeightsRuntime& runtime, std::int64_t prompt_rows,
                                         std::int64_t steps) {
    const Qwen3TTSTalkerConfig& t = runtime.config().talker;
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(prompt_rows, 0));
    const auto element = static_cast<std::uint64_t>(runtime.kv_cache_type() == GGML_TYPE_F16 ? 2 : 4);
    // Every layer's keys and values, per row, as the prompt graph returns them and the cache holds them.
    const auto kv_row = static_cast<std::uint64_t>(2 * t.num_hidden_layers * t.num_key_value_heads * t.head_dim) *
                        element;
    // The prompt graph plans the kept keys and values, one layer's activations (the MLP's three
    // intermediate rows and four hidden rows, float32) and one block of scores: on the full-size
    // shape 2048 and 4096 rows plan 616 and 1168 MiB, 276 KiB a row over 64 MiB.
    const auto activations = static_cast<std::uint64_t>(3 * t.intermediate_size + 4 * t.hidden_size) * 4;
    const std::uint64_t prompt_graph = rows * (kv_row + activations) + static_cast<std::uint64_t>(kEagerScoreBytes);
    // What else the request keeps a row of, measured through the whole request on the full-size
    // shape (2017 and 6933 rows, two frames: 1482 and 5097 MiB over the loaded model, 753 KiB a
    // row, the plan and the cache 500 of them): another copy of the keys and values and seven
    // hidden rows of host vectors the prompt is assembled and read back in.
    const std::uint64_t rest = rows * (kv_row + static_cast<std::uint64_t>(7 * t.hidden_size) * 4);
    // The step cache holds the prompt and every frame, at most rounded up to the alignment.
    const auto alignment = static_cast<std::uint64_t>(std::max<std::int64_t>(runtime.kv_cache_alignment(), 1));
    const std::uint64_t cached = rows + static_cast<std::uint64_t>(std::max<std::int64_t>(steps, 0));
    const std::uint64_t capacity = (cached + alignment - 1) / alignment * alignment;
    const std::uint64_t step_cache = capacity * kv_row;
    // A flash prompt uploads a rows x rows half-precision mask built in a host copy.
    const std::uint64_t mask = runtime.perf_mode() == Qwen3TTSPerfMode::flash ? 2 * rows * rows * 2 : 0;
    return prompt_graph + rest + step_cache + mask;
}

std::int64_t qwen3_talker_max_prompt_rows(const Qwen3TalkerWeightsRuntime& runtime, std::int64_t steps) {
    // The bytes grow with the rows; every row holds hundreds of bytes at least, and a flash
    // mask of 2^30 rows still fits 64 bits.
    return core::largest_within_budget(std::int64_t{1} << 30, k_qwen3_talker_max_request_bytes, [&](std::int64_t rows) {
        return qwen3_talker_request_bytes(runtime, rows, steps);
    });
}

std::string qwen3_talker_memory_limit_text() {
    return core::memory_limit_text(k_qwen3_talker_max_request_bytes);
}

TalkerPrefillGraph::TalkerPrefillGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime, std::int64_t capacity)
    : runtime_(std::move(runtime)), capacity_(capacity) {
    if (capacity_ < 1) {
        throw std::runtime_error("Qwen3 talker prefill graph requires positive prompt capacity");
    }
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const Qwen3DecoderSizes sizes = talker_decoder_sizes(rt.config().talker);
    require_qwen3_attention_sizes(sizes);
    const bool round = rt.bf16_activations();
    context_ = new_context(rt, "the Qwen3 talker prefill graph");
    core::ModuleBuildContext build{context_.get(), "qwen3_tts.talker.prefill", rt.backend_type()};
    ggml_context* ctx = context_.get();

    TensorValue input =
        core::make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({1, capacity_, sizes.hidden_size}));
    input_ = input.tensor;
    const TensorValue x = round_bf16_if(build, input, round);
    const TensorValue positions = core::make_tensor(build, GGML_TYPE_I32, TensorShape::from_dims({capacity_}));
    positions_ = positions.tensor;
    std::optional<TensorValue> mask;
    if (rt.perf_mode() == Qwen3TTSPerfMode::flash) {
        mask = core::make_tensor(build, GGML_TYPE_F16, TensorShape::from_dims({1, 1, capacity_, capacity_}));
        mask_ = mask->tensor;
    }
    const modules::CausalDecoderConfig config = qwen3_decoder_config(sizes, rt);
    core::ConstantTensorCache& constants = rt.talker_constants();
    constants.begin_graph();
    const modules::CausalDecoderWeights weights =
        make_qwen3_decoder_weights(rt.weights().layers, rt.weights().norm, rt.weights().codec_head, constants);
    const modules::CausalDecoderOutputs out =
        modules::CausalDecoderModule(config).build(build, x, positions, weights, std::nullopt, mask);
    for (const modules::DecoderStackLayerState& layer : out.state.layers) {
        if (!layer.key || !layer.value) {
            throw std::runtime_error("Qwen3 talker prefill decoder did not return K/V state");
        }
        const auto keep = [&](const TensorValue& value) {
            return rt.kv_cache_type() == GGML_TYPE_F16 ? ggml_cast(ctx, value.tensor, GGML_TYPE_F16)
                                                       : ggml_cont(ctx, value.tensor);
        };
        keys_.push_back(keep(*layer.key));
        values_.push_back(keep(*layer.value));
    }
    hidden_ = round_bf16_if(build, out.normed, round).tensor;
    logits_ = round_bf16_if(build, out.logits, round).tensor;

    for (ggml_tensor* in : {input_, positions_, mask_}) {
        if (in != nullptr) {
            ggml_set_input(in);
        }
    }
    for (ggml_tensor* out_tensor : {positions_, mask_, hidden_, logits_}) {
        if (out_tensor != nullptr) {
            mark_output(out_tensor);
        }
    }
    graph_ = ggml_new_graph_custom(ctx, kTalkerGraphNodes, false);
    ggml_build_forward_expand(graph_, logits_);
    ggml_build_forward_expand(graph_, hidden_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        mark_output(keys_[i]);
        mark_output(values_[i]);
        ggml_build_forward_expand(graph_, keys_[i]);
        ggml_build_forward_expand(graph_, values_[i]);
    }
    constants.finish_graph();
    constants.ensure_uploaded();
    allocate(allocator_, rt.backend(), graph_, "failed to allocate Qwen3 talker prefill graph");

    std::vector<std::int32_t> host_positions(static_cast<std::size_t>(capacity_));
    for (std::int64_t i = 0; i < capacity_; ++i) {
        host_positions[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    }
    ggml_backend_tensor_set(positions_, host_positions.data(), 0, host_positions.size() * sizeof(std::int32_t));
    if (mask_ != nullptr) {
        const std::vector<std::uint16_t> values = modules::causal_prefill_mask_values(1, capacity_);
        ggml_backend_tensor_set(mask_, values.data(), 0, values.size() * sizeof(std::uint16_t));
    }
}

TalkerPrefillGraph::~TalkerPrefillGraph() {
    if (graph_ != nullptr) {
        core::release_backend_graph_resources(runtime_->backend(), graph_, false);
    }
}

std::size_t TalkerPrefillGraph::planned_bytes() const { return ggml_gallocr_get_buffer_size(allocator_.get(), 0); }

TalkerPrefillGraph::OutputWithCache TalkerPrefillGraph::run_with_state(const std::vector<float>& rows) {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const Qwen3DecoderSizes sizes = talker_decoder_sizes(rt.config().talker);
    if (static_cast<std::int64_t>(rows.size()) != capacity_ * sizes.hidden_size) {
        throw std::runtime_error("Qwen3 talker prefill embedding size mismatch");
    }
    ggml_backend_tensor_set(input_, rows.data(), 0, rows.size() * sizeof(float));
    compute(rt, graph_, "Qwen3 talker prefill graph compute failed");
    OutputWithCache out;
    out.vocab_size = sizes.vocab_size;
    out.hidden_size = sizes.hidden_size;
    read_f32(logits_, out.logits, sizes.vocab_size);
    read_f32(hidden_, out.hidden, sizes.hidden_size);
    out.tokens = capacity_;
    require_qwen3_attention_sizes(sizes);
    const TensorShape shape = TensorShape::from_dims({1, capacity_, sizes.num_key_value_heads, sizes.head_dim});
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        out.keys.push_back(core::wrap_tensor(keys_[i], shape, rt.kv_cache_type()));
        out.values.push_back(core::wrap_tensor(values_[i], shape, rt.kv_cache_type()));
    }
    return out;
}

TalkerCachedStepGraph::TalkerCachedStepGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime,
                                             std::int64_t requested)
    : runtime_(std::move(runtime)) {
    if (requested < 1) {
        throw std::runtime_error("Qwen3 talker cached step graph requires positive cache capacity");
    }
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    capacity_ = aligned_talker_capacity(requested, rt.kv_cache_alignment());
    const Qwen3DecoderSizes sizes = talker_decoder_sizes(rt.config().talker);
    require_qwen3_attention_sizes(sizes);
    const bool round = rt.bf16_activations();
    context_ = new_context(rt, "the Qwen3 talker cached step graph");
    core::ModuleBuildContext build{context_.get(), "qwen3_tts.talker.cached_step", rt.backend_type()};
    ggml_context* ctx = context_.get();

    const TensorValue input =
        core::make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({1, 1, sizes.hidden_size}));
    input_ = input.tensor;
    const TensorValue position = core::make_tensor(build, GGML_TYPE_I32, TensorShape::from_dims({1}));
    position_ = position.tensor;
    const TensorValue write_index =
        core::make_tensor(build, rt.optimized_kv_writes() ? GGML_TYPE_I64 : GGML_TYPE_I32, TensorShape::from_dims({1}));
    write_index_ = write_index.tensor;
    const TensorValue mask = core::make_tensor(build, GGML_TYPE_F16, TensorShape::from_dims({1, 1, 1, capacity_}));
    mask_ = mask.tensor;
    graph_ = ggml_new_graph_custom(ctx, kTalkerGraphNodes, false);

    const modules::CausalDecoderConfig config = qwen3_decoder_config(sizes, rt);
    core::ConstantTensorCache& constants = rt.talker_constants();
    constants.begin_graph();
    const modules::CausalDecoderWeights weights =
        make_qwen3_decoder_weights(rt.weights().layers, rt.weights().norm, rt.weights().codec_head, constants);
    modules::CausalDecoderStaticCacheOutputs out = modules::CausalDecoderModule(config).build_static_cache_tail(
        build, graph_, round_bf16_if(build, input, round), position, weights, capacity_, mask, write_index);
    hidden_ = round_bf16_if(build, out.normed, round).tensor;
    logits_ = round_bf16_if(build, out.logits, round).tensor;
    cache_.emplace(std::move(out.cache));

    for (ggml_tensor* in : {input_, position_, write_index_, mask_}) {
        ggml_set_input(in);
    }
    mark_output(hidden_);
    mark_output(logits_);
    // The mask and the cache rows must survive between computations (a step uploads only the
    // mask entries that change): never let the allocator hand their memory to another node.
    ggml_set_output(mask_);
    for (std::size_t i = 0; i < cache_->layer_count(); ++i) {
        for (ggml_tensor* t : {cache_->key_tensor(i).tensor, cache_->value_tensor(i).tensor}) {
            ggml_set_input(t);
            ggml_set_output(t);
        }
    }
    ggml_build_forward_expand(graph_, logits_);
    ggml_build_forward_expand(graph_, hidden_);
    if (rt.backend_type() == core::BackendType::cpu) {
        keep_residual_inputs(graph_);
        keep_head_product_inputs(graph_);
    }
    constants.finish_graph();
    constants.ensure_uploaded();
    allocate(allocator_, rt.backend(), graph_, "failed to allocate Qwen3 talker cached step graph");
    // Rows past the imported prompt are masked, yet the explicit attention product multiplies
    // them by zero weights; allocator leftovers could be NaN, so the cache starts as zeros.
    for (std::size_t i = 0; i < cache_->layer_count(); ++i) {
        for (ggml_tensor* t : {cache_->key_tensor(i).tensor, cache_->value_tensor(i).tensor}) {
            ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
        }
    }
    host_mask_.assign(static_cast<std::size_t>(capacity_), modules::kMaskHidden);
    ggml_backend_tensor_set(mask_, host_mask_.data(), 0, host_mask_.size() * sizeof(std::uint16_t));
}

TalkerCachedStepGraph::~TalkerCachedStepGraph() {
    if (graph_ != nullptr) {
        core::release_backend_graph_resources(runtime_->backend(), graph_, false);
    }
    allocator_.reset();
    cache_.reset();
}

void TalkerCachedStepGraph::import_prefill_state(const TalkerPrefillGraph::OutputWithCache& prefill,
                                                 const TalkerCachedStepGraph* older) {
    const auto start = std::chrono::steady_clock::now();
    if (older == nullptr) {
        cache_->import_prefix(prefill.keys, prefill.values, prefill.tokens);
    } else {
        const Qwen3DecoderSizes sizes = talker_decoder_sizes(runtime_->config().talker);
        const std::int64_t rows = older->cache_->valid_steps();
        // Views over the older graph's context, bound to its tensors' memory.
        core::ModuleBuildContext build{older->context_.get(), "qwen3_tts.talker.cache_migration",
                                       runtime_->backend_type()};
        std::vector<TensorValue> keys;
        std::vector<TensorValue> values;
        for (std::size_t i = 0; i < older->cache_->layer_count(); ++i) {
            require_qwen3_attention_sizes(sizes);
            TensorValue key = runtime::view_transformer_kv_cache_steps(
                build, older->cache_->key_tensor(i), 0, rows, sizes.num_key_value_heads, sizes.head_dim,
                "Qwen3 key migration", runtime_->kv_cache_type(), 0);
            TensorValue value = runtime::view_transformer_kv_cache_steps(
                build, older->cache_->value_tensor(i), 0, rows, sizes.num_key_value_heads, sizes.head_dim,
                "Qwen3 value migration", runtime_->kv_cache_type(), 0);
            if (ggml_backend_view_init(key.tensor) != GGML_STATUS_SUCCESS ||
                ggml_backend_view_init(value.tensor) != GGML_STATUS_SUCCESS) {
                throw std::runtime_error("failed to bind Qwen3 KV migration views");
            }
            keys.push_back(key);
            values.push_back(value);
        }
        cache_->import_prefix(keys, values, rows);
    }
    open_mask_through(cache_->valid_steps());
    durations_.kv_copy_ms += qwen3_elapsed_ms(start);
}

// The device mask shows exactly the first mask_open_ entries; only the entries that change are
// written, so a generation step uploads one value.
void TalkerCachedStepGraph::open_mask_through(std::int64_t last) {
    const std::int64_t from = std::min(last, mask_open_);
    const std::int64_t to = std::max(last, mask_open_);
    std::fill(host_mask_.begin() + from, host_mask_.begin() + to,
              last > mask_open_ ? modules::kMaskVisible : modules::kMaskHidden);
    if (to > from) {
        ggml_backend_tensor_set(mask_, host_mask_.data() + from, static_cast<std::size_t>(from) * sizeof(std::uint16_t),
                                static_cast<std::size_t>(to - from) * sizeof(std::uint16_t));
    }
    mask_open_ = last;
}

void TalkerCachedStepGraph::step(std::span<const float> row, std::vector<float>& logits, std::vector<float>& hidden) {
    const Qwen3TalkerWeightsRuntime& rt = *runtime_;
    const Qwen3TTSTalkerConfig& t = rt.config().talker;
    if (static_cast<std::int64_t>(row.size()) != t.hidden_size) {
        throw std::runtime_error("Qwen3 talker cached step embedding size mismatch");
    }
    const std::int64_t valid = cache_->valid_steps();
    if (valid >= capacity_) {
        throw std::runtime_error("Qwen3 talker cached step exceeds cache capacity");
    }
    auto start = std::chrono::steady_clock::now();
    ggml_backend_tensor_set(input_, row.data(), 0, row.size() * sizeof(float));
    const std::int32_t position = static_cast<std::int32_t>(cache_->current_end());
    ggml_backend_tensor_set(position_, &position, 0, sizeof(position));
    if (write_index_->type == GGML_TYPE_I64) {
        const std::int64_t index = valid;
        ggml_backend_tensor_set(write_index_, &index, 0, sizeof(index));
    } else {
        const std::int32_t index = static_cast<std::int32_t>(valid);
        ggml_backend_tensor_set(write_index_, &index, 0, sizeof(index));
    }
    durations_.input_upload_ms += qwen3_elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    open_mask_through(valid + 1);
    durations_.mask_upload_ms += qwen3_elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    compute(rt, graph_, "Qwen3 talker cached step graph compute failed");
    durations_.compute_ms += qwen3_elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    read_f32(logits_, logits, t.vocab_size);
    read_f32(hidden_, hidden, t.hidden_size);
    durations_.output_read_ms += qwen3_elapsed_ms(start);
    cache_->advance_after_direct_append(1);
}

}  // namespace engine::models::qwen3_tts
