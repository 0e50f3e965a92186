/*
 * Assembles ggml graphs for a whole decoder by chaining identical layers and feeding each one's
 * output to the next. Three levels nest: the stack runs the layers, the hidden level adds the
 * final RMS norm and can keep only the last step, and the causal level projects the normed states
 * to logits. Full-sequence builds take and return key/value state per layer, while the
 * static-cache builds create or reuse fixed-size cache tensors and hand them back wrapped in a
 * cache object. Weights are passed to each build, so the modules hold nothing but their
 * configuration. Bad arguments end in a std::runtime_error.
 */
#include "engine/modules/decoder/decoder_stack_modules.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Goes through the layer configuration so that the final norm takes its epsilon and rounding
// settings from the same place as the norms inside the layers.
TensorValue final_norm(ModuleBuildContext& context, const TensorValue& x, const DecoderStackConfig& config,
                       const NormWeights& weights) {
    return RMSNormModule(decoder_norm_config(decoder_layer_config_from_stack(config), config.hidden_size))
        .build(context, x, weights);
}

// The rank is tested first, so the width is compared only when a third dimension exists. Callers
// can read the batch and step dimensions once this returns.
void require_rank3_width(const TensorValue& input, std::int64_t width, const char* message) {
    if (input.shape.rank != 3 || input.shape.dims[2] != width) {
        fail(message);
    }
}

void require_graph_and_steps(ggml_cgraph* graph, std::int64_t cache_steps, const char* graph_message,
                             const char* label) {
    if (graph == nullptr) {
        fail(graph_message);
    }
    // Zero is refused along with negative counts, since the count becomes the step dimension of
    // the cache tensors. The label makes the text name the entry point, for example
    // "QwenDecoderHiddenModule static-cache build requires positive step count".
    if (cache_steps <= 0) {
        throw std::runtime_error(std::string(label) + " requires positive step count");
    }
}

// The messages of one module's static-cache entry points; the hidden and causal modules check
// their own before the shared body runs.
struct StaticCacheMessages {
    const char* missing_graph;
    // Prefix for the step-count error, which is composed at run time; the other members are
    // complete messages.
    const char* label;
    const char* input_shape;
    // Null in the batched sets, because check_batched_tail reports a wrong step count with
    // input_shape. Code that starts to use it for a batched build must supply a text first, as
    // std::runtime_error cannot be built from a null pointer.
    const char* single_token;
};

constexpr StaticCacheMessages kHiddenTail{
    "QwenDecoderHiddenModule static-cache build requires a graph", "QwenDecoderHiddenModule static-cache build",
    "QwenDecoderHiddenModule static-cache input shape must be [batch, steps, hidden]",
    "QwenDecoderHiddenModule static-cache build currently supports single-token decode"};
constexpr StaticCacheMessages kCausalTail{
    "QwenCausalDecoderModule static-cache build requires a graph", "QwenCausalDecoderModule static-cache build",
    "QwenCausalDecoderModule static-cache input shape must be [batch, steps, hidden]",
    "QwenCausalDecoderModule static-cache build currently supports single-token decode"};
constexpr StaticCacheMessages kHiddenBatched{
    "QwenDecoderHiddenModule batched static-cache build requires a graph",
    "QwenDecoderHiddenModule batched static-cache build",
    "QwenDecoderHiddenModule batched static-cache input shape must be [batch, 1, hidden]", nullptr};
constexpr StaticCacheMessages kCausalBatched{
    "QwenCausalDecoderModule batched static-cache build requires a graph",
    "QwenCausalDecoderModule batched static-cache build",
    "QwenCausalDecoderModule batched static-cache input shape must be [batch, 1, hidden]", nullptr};

// The order fixes which error a caller sees when several arguments are wrong: graph, cache steps,
// rank and width, then batch and step count. With H = 1024 only an input of [1, 1, 1024] passes;
// [2, 1, 1024] gets through the shape check and fails as not single-token.
void check_tail(ggml_cgraph* graph, const TensorValue& input, std::int64_t width, std::int64_t cache_steps,
                const StaticCacheMessages& messages) {
    require_graph_and_steps(graph, cache_steps, messages.missing_graph, messages.label);
    require_rank3_width(input, width, messages.input_shape);
    if (input.shape.dims[0] != 1 || input.shape.dims[1] != 1) {
        fail(messages.single_token);
    }
}

// Differs from check_tail in leaving the batch size free: [8, 1, H] passes, while [8, 2, H] fails
// with the shape message.
void check_batched_tail(ggml_cgraph* graph, const TensorValue& input, std::int64_t width, std::int64_t cache_steps,
                        const StaticCacheMessages& messages) {
    require_graph_and_steps(graph, cache_steps, messages.missing_graph, messages.label);
    require_rank3_width(input, width, messages.input_shape);
    if (input.shape.dims[1] != 1) {
        fail(messages.input_shape);
    }
}

// The static-cache builds loop over the weights rather than over config.layers, so this check is
// what ties the number of layers built, and of cache tensors returned, to the configuration. The
// full-sequence path relies on the equivalent check in DecoderStackModule::build.
void require_layer_weights(const DecoderHiddenWeights& weights, std::int64_t layers) {
    if (static_cast<std::int64_t>(weights.layers.size()) != layers) {
        fail("QwenDecoderHiddenWeights layer count does not match config");
    }
}

}  // namespace

// Copies field by field, so a setting added to both configurations has no effect on the layers
// until it is also copied here; until then the layer keeps its own default. Configurations derived
// from DecoderStackConfig can be passed too, and their extra fields are ignored.
DecoderLayerConfig decoder_layer_config_from_stack(const DecoderStackConfig& config) {
    DecoderLayerConfig layer;
    layer.hidden_size = config.hidden_size;
    layer.num_attention_heads = config.num_attention_heads;
    layer.num_key_value_heads = config.num_key_value_heads;
    layer.head_dim = config.head_dim;
    layer.intermediate_size = config.intermediate_size;
    layer.rms_norm_eps = config.rms_norm_eps;
    layer.rope_theta = config.rope_theta;
    layer.rope_mode = config.rope_mode;
    layer.position_encoding = config.position_encoding;
    layer.flash_attention_precision = config.flash_attention_precision;
    layer.projection_precision = config.projection_precision;
    layer.qkv_layout = config.qkv_layout;
    layer.qk_norm = config.qk_norm;
    layer.activation_cast = config.activation_cast;
    layer.norm_round_type = config.norm_round_type;
    layer.norm_round_output = config.norm_round_output;
    layer.rope_rounding_type = config.rope_rounding_type;
    layer.rope_rounding = config.rope_rounding;
    layer.attention_impl = config.attention_impl;
    layer.static_cache_attention_impl = config.static_cache_attention_impl;
    layer.prefix_flash_attention = config.prefix_flash_attention;
    layer.grouped_query_min_cache_steps = config.grouped_query_min_cache_steps;
    layer.eager_score_bytes = config.eager_score_bytes;
    layer.fast_attention = config.fast_attention;
    layer.return_full_kv = config.return_full_kv;
    layer.static_cache_update = config.static_cache_update;
    layer.optimized_cache_write = config.optimized_cache_write;
    layer.mlp_layout = config.mlp_layout;
    return layer;
}

DecoderStackModule::DecoderStackModule(DecoderStackConfig config) : config_(config) {
    if (config_.layers <= 0) {
        fail("QwenDecoderStackConfig.layers must be positive");
    }
    // Built only for the checks in its constructor and then dropped. A stack with, say, 14 query
    // heads and 4 key/value heads therefore throws here, because 14 is not divisible by 4, rather
    // than at the first build.
    DecoderLayerModule{decoder_layer_config_from_stack(config_)};
}

DecoderStackOutputs DecoderStackModule::build(ModuleBuildContext& context, const TensorValue& input,
                                              const TensorValue& positions, const DecoderStackWeights& weights,
                                              const std::optional<DecoderStackState>& state,
                                              const std::optional<TensorValue>& mask) const {
    const auto layers = static_cast<std::size_t>(config_.layers);
    if (weights.size() != layers) {
        fail("QwenDecoderStackWeights layer count does not match config.layers");
    }
    // An absent state means there is no prefix. A state that is present must have one entry per
    // layer, which is what makes indexing it with i in the loop valid.
    if (state && state->layers.size() != layers) {
        fail("QwenDecoderStackState layer count does not match config.layers");
    }
    // One module serves all layers because it holds only the shared configuration; what differs
    // per layer is the weights and the key/value prefix.
    const DecoderLayerModule layer(decoder_layer_config_from_stack(config_));
    DecoderStackOutputs outputs;
    TensorValue x = input;
    for (std::size_t i = 0; i < layers; ++i) {
        const bool has_prefix = state && !state->layers.empty();
        // Positions and mask are the same for each layer, so every prefix must have the length P
        // that the mask's last dimension, P + S, was made for.
        const DecoderLayerOutputs o =
            layer.build(context, x, positions, weights[i], has_prefix ? state->layers[i].key : std::nullopt,
                        has_prefix ? state->layers[i].value : std::nullopt, mask);
        x = o.output;
        // What is stored depends on return_full_kv. With a prefix of 10 steps and 1 new step, the
        // entry holds 11 steps when it is set and can serve as the next prefix directly; otherwise
        // it holds just the 1 new step and the caller has to join it to the earlier ones. Entries
        // stay in layer order.
        outputs.state.layers.push_back({o.key, o.value});
    }
    outputs.hidden = x;
    return outputs;
}

// Head counts, head size and the activation casts are not examined here; the layer module checks
// them when a build constructs it.
DecoderHiddenModule::DecoderHiddenModule(DecoderHiddenConfig config) : config_(config) {
    if (config_.hidden_size <= 0) {
        fail("QwenDecoderHiddenConfig requires positive hidden size");
    }
    if (config_.layers <= 0) {
        fail("QwenDecoderHiddenConfig requires a positive layer count");
    }
    if (!is_decoder_float_type(config_.static_cache_type)) {
        fail("QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16");
    }
}

DecoderHiddenOutputs DecoderHiddenModule::build(ModuleBuildContext& context, const TensorValue& input,
                                                const TensorValue& positions, const DecoderHiddenWeights& weights,
                                                const std::optional<DecoderStackState>& state,
                                                const std::optional<TensorValue>& mask) const {
    require_rank3_width(input, config_.hidden_size,
                        "QwenDecoderHiddenModule input shape must be [batch, steps, hidden]");
    // DecoderStackModule takes the base part of the configuration, so return_all_steps and
    // static_cache_type do not reach it. Its constructor and build also check the layer settings
    // and the weight and state counts.
    DecoderStackOutputs stack =
        DecoderStackModule(config_).build(context, input, positions, weights.layers, state, mask);
    TensorValue normed = final_norm(context, stack.hidden, config_, weights.norm);
    // Any value other than 1 keeps only the last step, which is enough for picking the next token.
    // With 5 steps the slice takes one step at index 4 of dimension 1, turning [B, 5, H] into [B,
    // 1, H]. The un-normed hidden output returned beside it still has all steps.
    if (config_.return_all_steps != 1) {
        const std::int64_t steps = normed.shape.dims[1];
        normed = SliceModule({1, steps - 1, 1}).build(context, normed);
    }
    return {stack.hidden, normed, std::move(stack.state)};
}

// Makes a fresh key and value tensor of cache_steps steps for each layer, lets the layer record
// its write into them, and returns them in a TransformerKVCache. The layer's own key/value outputs
// are dropped, since the cache tensors carry that state. cache_slot is handed on unchanged: the
// DirectSetRows mode writes there, while ViewCopy writes the last step.
DecoderHiddenStaticCacheOutputs DecoderHiddenModule::build_static_cache_tail(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderHiddenWeights& weights, std::int64_t cache_steps, const TensorValue& mask,
    const std::optional<TensorValue>& cache_slot) const {
    check_tail(graph, input, config_.hidden_size, cache_steps, kHiddenTail);
    require_layer_weights(weights, config_.layers);
    const DecoderLayerModule layer(decoder_layer_config_from_stack(config_));
    const auto type = static_cast<ggml_type>(config_.static_cache_type);
    const TensorShape cache_shape =
        TensorShape::from_dims({1, cache_steps, config_.num_key_value_heads, config_.head_dim});
    std::vector<TensorValue> keys;
    std::vector<TensorValue> values;
    TensorValue x = input;
    // The new tensors must be at the back of both vectors before the layer is built, because it
    // receives them through back(). Pushing in weight order also makes index i of the cache belong
    // to layer i.
    for (const DecoderLayerWeights& layer_weights : weights.layers) {
        keys.push_back(core::make_tensor(context, type, cache_shape));
        values.push_back(core::make_tensor(context, type, cache_shape));
        x = layer
                .build_with_static_cache_tail(context, graph, x, positions, layer_weights, keys.back(), values.back(),
                                              cache_slot, mask)
                .output;
    }
    const TensorValue normed = final_norm(context, x, config_, weights.norm);
    runtime::TransformerKVCacheOptions options;
    // The cache has to be told which reduced type its tensors use; for F32 both flags end up
    // false.
    options.allow_f16 = type == GGML_TYPE_F16;
    options.allow_bf16 = type == GGML_TYPE_BF16;
    // The second argument is the number of values in one step of one tensor: 4 key/value heads of
    // size 64 give 256.
    return {x, normed,
            runtime::TransformerKVCache(cache_steps, config_.num_key_value_heads * config_.head_dim, std::move(keys),
                                        std::move(values), options)};
}

// Works like the single-sequence build, but with B sequences sharing each cache tensor and one
// write slot per sequence. Slots count over the flattened cache: with 128 cache steps, slot 5 of
// sequence 2 is 2 * 128 + 5 = 261.
DecoderHiddenBatchedStaticCacheOutputs DecoderHiddenModule::build_static_cache_tail_batched(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const DecoderHiddenWeights& weights, std::int64_t cache_steps, const TensorValue& mask,
    const TensorValue& cache_slots, const runtime::TransformerBatchedKVCache* existing,
    runtime::TransformerKVCacheOptions options) const {
    check_batched_tail(graph, input, config_.hidden_size, cache_steps, kHiddenBatched);
    require_layer_weights(weights, config_.layers);
    const DecoderLayerModule layer(decoder_layer_config_from_stack(config_));
    const auto type = static_cast<ggml_type>(config_.static_cache_type);
    const std::int64_t batch = input.shape.dims[0];
    const TensorShape cache_shape =
        TensorShape::from_dims({batch, cache_steps, config_.num_key_value_heads, config_.head_dim});
    std::vector<TensorValue> keys;
    std::vector<TensorValue> values;
    TensorValue x = input;
    for (std::size_t i = 0; i < weights.layers.size(); ++i) {
        // Given an existing cache, this graph works on that cache's tensors and creates none, so
        // graphs built this way share one key/value storage. The existing cache must match this
        // build in layer count, batch, cache steps, head layout and type, because the wrapper
        // returned below is described with this build's values.
        keys.push_back(existing != nullptr ? existing->key_tensor(i) : core::make_tensor(context, type, cache_shape));
        values.push_back(existing != nullptr ? existing->value_tensor(i)
                                             : core::make_tensor(context, type, cache_shape));
        x = layer
                .build_with_static_cache_tail_batched(context, graph, x, positions, weights.layers[i], keys.back(),
                                                      values.back(), cache_slots, mask)
                .output;
    }
    const TensorValue normed = final_norm(context, x, config_, weights.norm);
    // These two flags are overwritten from the configured cache type whatever the caller passed;
    // the remaining options go through as given. The parameter is a copy, so the caller's object
    // keeps its values.
    options.allow_f16 = type == GGML_TYPE_F16;
    options.allow_bf16 = type == GGML_TYPE_BF16;
    return {x, normed,
            runtime::TransformerBatchedKVCache(cache_steps, batch, config_.num_key_value_heads * config_.head_dim,
                                               std::move(keys), std::move(values), options)};
}

// Covers the conditions that DecoderHiddenModule's constructor tests, so hidden_module() does not
// fail on them later and a bad value is reported under the causal configuration's name.
CausalDecoderModule::CausalDecoderModule(CausalDecoderConfig config) : config_(config) {
    if (config_.hidden_size <= 0 || config_.logits_size <= 0) {
        fail("QwenCausalDecoderConfig requires positive hidden and logits sizes");
    }
    if (config_.layers <= 0) {
        fail("QwenCausalDecoderConfig requires a positive layer count");
    }
    if (!is_decoder_float_type(config_.static_cache_type)) {
        fail("QwenCausalDecoderConfig static cache type must be f32, f16, or bf16");
    }
}

DecoderHiddenModule CausalDecoderModule::hidden_module() const {
    DecoderHiddenConfig hidden;
    // Assigns just the stack part, which both configurations share. The two fields after it lie
    // outside that part and have to be copied by hand; without them the hidden module would run
    // with its own defaults for step selection and cache type.
    static_cast<DecoderStackConfig&>(hidden) = config_;
    hidden.return_all_steps = config_.return_all_steps;
    hidden.static_cache_type = config_.static_cache_type;
    return DecoderHiddenModule(hidden);
}

// Projects whatever steps it is given, so the step count of the logits follows return_all_steps:
// [B, S, logits_size] when it is 1, [B, 1, logits_size] otherwise.
TensorValue CausalDecoderModule::logits(ModuleBuildContext& context, const TensorValue& normed,
                                        const LinearWeights& projection) const {
    TensorValue x = normed;
    const auto cast_type = static_cast<ggml_type>(config_.logits_input_cast_type);
    // The type comparison avoids adding a cast node when the normed states already have the wanted
    // type. A cast changes only the element type, so the shape is carried over. The normed output
    // returned to the caller is the one from before the cast.
    if (config_.logits_input_cast && x.type != cast_type) {
        x = core::wrap_tensor(ggml_cast(require_ggml(context), x.tensor, cast_type), x.shape, cast_type);
    }
    const LinearConfig linear{.in_features = config_.hidden_size,
                              .out_features = config_.logits_size,
                              .use_bias = config_.logits_bias,
                              .precision = config_.logits_precision};
    return LinearModule(linear).build(context, x, projection);
}

CausalDecoderOutputs CausalDecoderModule::build(ModuleBuildContext& context, const TensorValue& input,
                                                const TensorValue& positions, const CausalDecoderWeights& weights,
                                                const std::optional<DecoderStackState>& state,
                                                const std::optional<TensorValue>& mask) const {
    require_rank3_width(input, config_.hidden_size,
                        "QwenCausalDecoderModule input shape must be [batch, steps, hidden]");
    // The hidden module sees only the layer and norm weights; the logits projection stays at this
    // level. The braces build a temporary that lives until the call has returned.
    DecoderHiddenOutputs hidden =
        hidden_module().build(context, input, positions, {weights.layers, weights.norm}, state, mask);
    const TensorValue out = logits(context, hidden.normed, weights.logits_proj);
    return {hidden.hidden, hidden.normed, out, std::move(hidden.state)};
}

CausalDecoderStaticCacheOutputs CausalDecoderModule::build_static_cache_tail(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const CausalDecoderWeights& weights, std::int64_t cache_steps, const TensorValue& mask,
    const std::optional<TensorValue>& cache_slot) const {
    check_tail(graph, input, config_.hidden_size, cache_steps, kCausalTail);
    // The shared body repeats the argument checks with its own messages, but they cannot fail
    // after check_tail has passed on the same values. The layer-count check is made only there, so
    // its error names DecoderHiddenWeights.
    DecoderHiddenStaticCacheOutputs hidden = hidden_module().build_static_cache_tail(
        context, graph, input, positions, {weights.layers, weights.norm}, cache_steps, mask, cache_slot);
    const TensorValue out = logits(context, hidden.normed, weights.logits_proj);
    return {hidden.hidden, hidden.normed, out, std::move(hidden.cache)};
}

CausalDecoderBatchedStaticCacheOutputs CausalDecoderModule::build_static_cache_tail_batched(
    ModuleBuildContext& context, ggml_cgraph* graph, const TensorValue& input, const TensorValue& positions,
    const CausalDecoderWeights& weights, std::int64_t cache_steps, const TensorValue& mask,
    const TensorValue& cache_slots, const runtime::TransformerBatchedKVCache* existing,
    runtime::TransformerKVCacheOptions options) const {
    check_batched_tail(graph, input, config_.hidden_size, cache_steps, kCausalBatched);
    DecoderHiddenBatchedStaticCacheOutputs hidden = hidden_module().build_static_cache_tail_batched(
        context, graph, input, positions, {weights.layers, weights.norm}, cache_steps, mask, cache_slots, existing,
        options);
    // Each sequence has exactly one step here, so return_all_steps plays no part and the logits
    // are [B, 1, logits_size].
    const TensorValue out = logits(context, hidden.normed, weights.logits_proj);
    return {hidden.hidden, hidden.normed, out, std::move(hidden.cache)};
}

}  // namespace engine::modules
