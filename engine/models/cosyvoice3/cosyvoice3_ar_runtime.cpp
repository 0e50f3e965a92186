/*
 * Runs a causal decoder over a prompt embedded on the host and samples speech ids from it step by
 * step. Construction picks packed or separate projection matrices, loads the weights and two host
 * embedding tables, and builds the decoder over them. All three request methods share one prefill
 * path, which resolves the token bounds, checks prompt and cache sizes against their caps, embeds
 * the rows and runs them. Decoding then starts from the returned key/value state and feeds back
 * one speech-table row per id. The size functions are plain arithmetic on the asset dimensions, so
 * a request can be refused before any tensor work.
 */
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/memory_budget.h"
#include "engine/debug/trace_log.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_sampling.h"
#include "engine/modules/binding/weight_binders.h"
#include "engine/modules/linear/packed_linear_weights_builder.h"
#include "engine/options/invalid_request_error.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::models::cosyvoice3 {

namespace {

// Neither constant comes from the assets, so a checkpoint has to have been trained with these
// values for the decoder's output to match it.
constexpr float k_rms_norm_eps = 1e-6f;
constexpr float k_rope_theta = 1000000.0f;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<double>(ns.count()) / 1e6;
}

// Leaves the query/key/value and feed-forward layouts at their defaults; the Impl constructor sets
// them once it knows whether the stored matrices can be packed.
modules::CausalDecoderRuntimeConfig decoder_config(const CosyVoice3Assets& assets, core::BackendType backend,
                                                   std::size_t graph_arena_bytes) {
    modules::CausalDecoderRuntimeConfig config;
    config.label = "cosyvoice3.ar";
    modules::CausalDecoderConfig& decoder = config.decoder;
    decoder.hidden_size = assets.hidden_size;
    decoder.num_attention_heads = assets.num_heads;
    decoder.num_key_value_heads = assets.num_kv_heads;
    decoder.head_dim = assets.head_dim;
    decoder.intermediate_size = assets.intermediate_size;
    decoder.layers = assets.num_layers;
    decoder.rms_norm_eps = k_rms_norm_eps;
    decoder.rope_theta = k_rope_theta;
    decoder.qk_norm = false;
    decoder.attention_impl = static_cast<std::int32_t>(modules::DecoderAttentionImpl::Flash);
    decoder.static_cache_attention_impl = static_cast<std::int32_t>(modules::DecoderAttentionImpl::Flash);
    decoder.static_cache_update = static_cast<std::int32_t>(modules::DecoderStaticCacheUpdate::DirectSetRows);
    // Must equal the row count of the head that load_weights reads, so both take it from
    // speech_rows().
    decoder.logits_size = assets.speech_rows();
    // Only these two back ends cast the head's input, to f16 on Vulkan and f32 on Metal; on others
    // the cast settings keep their defaults.
    if (backend == core::BackendType::vulkan || backend == core::BackendType::metal) {
        decoder.logits_input_cast = true;
        decoder.logits_input_cast_type = backend == core::BackendType::vulkan ? GGML_TYPE_F16 : GGML_TYPE_F32;
    }
    // The head has a row per speech id and nothing else: its logits are read as they are, with no
    // pick of rows (which would be a graph step of every token for the identity).
    config.prefill_graph_arena_bytes = graph_arena_bytes;
    // Both graphs get the full byte count, so the caller's argument is a size per graph and not a
    // total to share.
    config.decode_graph_arena_bytes = graph_arena_bytes;
    return config;
}

// The linear layers named by `parts` (prefix, rows) stacked into one weight, rows in list order;
// the biases (stored as any float type) likewise, as F32.
modules::LinearWeights packed_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                     assets::TensorStorageType storage, std::int64_t in,
                                     std::initializer_list<std::pair<std::string, std::int64_t>> parts, bool bias) {
    modules::PackedLinearWeightsConfig config;
    // One input width serves all parts, since stacking adds output rows and leaves the columns
    // alone.
    config.in_features = in;
    config.use_bias = bias;
    // The store checks the parts; the biases convert to F32 as the separate layers' do.
    config.use_store_packing = true;
    for (const auto& [prefix, rows] : parts) {
        config.sources.push_back(
            {prefix + ".weight", bias ? std::optional<std::string>(prefix + ".bias") : std::nullopt, rows});
    }
    return modules::PackedLinearWeightsBuilder(std::move(config)).build(store, source, storage);
}

// Whether every layer's query/key/value and gate/up matrices can be stored as one matrix each:
// the same element type and rows that are whole blocks. Packed, a step runs three products per
// layer where it ran five: fewer hand-offs between the threads, and each product's rows are
// split over all of them. Every output row is the same dot product either way.
bool packable_projections(const assets::TensorSource& source, std::int64_t layers, std::int64_t hidden,
                          assets::TensorStorageType storage) {
    // True when the named matrices resolve to one element type and a row of `hidden` values fills
    // whole blocks of it. The requested storage is resolved per tensor, because the result can
    // depend on what the source holds.
    const auto same_type = [&](const std::string& prefix, std::initializer_list<const char*> parts) {
        std::optional<assets::TensorStorageType> first;
        for (const char* part : parts) {
            const assets::TensorStorageType type =
                assets::resolve_tensor_storage_type(source, prefix + part + ".weight", storage);
            if (first && *first != type) return false;
            first = type;
        }
        // With a 32-value block type, 896 columns are 28 whole blocks and pass, while 900 leave 4
        // over and fail; plain float types have blocks of one value and pass at any width. Both
        // callers name at least two parts, so `first` is set here.
        return hidden % ggml_blck_size(assets::ggml_type_for_tensor_storage(*first)) == 0;
    };
    // One layer that fails decides for the whole model, because the layout is a single decoder
    // setting and not one per layer. Output and down projections are not looked at, as they are
    // stored alone in either layout.
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string prefix = "llm.model.model.layers." + std::to_string(i);
        if (!same_type(prefix + ".self_attn.", {"q_proj", "k_proj", "v_proj"}) ||
            !same_type(prefix + ".mlp.", {"gate_proj", "up_proj"})) {
            return false;
        }
    }
    return true;
}

// Fills the back-end store and the host tables from the language-model source. `packed` must be
// the same flag that set the decoder's layouts, since it decides which weight fields are filled
// and which stay empty.
std::shared_ptr<CosyVoice3Qwen2ARWeights> load_weights(const CosyVoice3Assets& assets, core::ExecutionContext& context,
                                                       std::size_t weight_context_bytes,
                                                       assets::TensorStorageType storage, bool packed) {
    if (!assets.llm_weights) throw std::runtime_error("CosyVoice3 AR runtime requires assets");
    const assets::TensorSource& source = *assets.llm_weights;
    const std::int64_t h = assets.hidden_size;
    // Attention widths come from the head counts and need not equal the hidden size. For example,
    // 14 heads of 64 give q = 896, and 2 key/value heads of 64 give kv = 128.
    const std::int64_t q = assets.num_heads * assets.head_dim;
    const std::int64_t kv = assets.num_kv_heads * assets.head_dim;
    const std::int64_t inter = assets.intermediate_size;
    // This count sizes both the output head and the speech table, so an index into the logits is
    // also a row that can be fed back.
    const std::int64_t rows = assets.speech_rows();

    auto weights = std::make_shared<CosyVoice3Qwen2ARWeights>();
    weights->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                "cosyvoice3.ar.weights", weight_context_bytes);
    core::BackendWeightStore& store = *weights->store;
    modules::CausalDecoderRuntimeWeights& decoder = weights->decoder;
    decoder.token_embedding =
        store.load_tensor(source, "llm.model.model.embed_tokens.weight", storage, {assets.text_vocab_size, h});
    // Loads a biased projection whose input is the hidden state, which fits query, key and value
    // only. The weight follows the requested storage; the bias is loaded as F32 whatever that
    // storage is.
    auto projection = [&](const std::string& name, std::int64_t out) {
        modules::LinearWeights linear;
        linear.weight = store.load_tensor(source, name + ".weight", storage, {out, h});
        linear.bias = store.load_f32_tensor(source, name + ".bias", {out});
        linear.has_bias = true;
        return linear;
    };
    for (std::int64_t i = 0; i < assets.num_layers; ++i) {
        const std::string prefix = "llm.model.model.layers." + std::to_string(i);
        modules::DecoderLayerWeights layer;
        layer.input_layernorm = modules::binding::norm_weight_from_source(store, source, prefix + ".input_layernorm", h);
        if (packed) {
            const std::string attention = prefix + ".self_attn.";
            // List order fixes where each projection's rows lie. With q = 896 and kv = 128 the
            // stacked matrix has 1152 rows: query in 0 to 895, key in 896 to 1023, value in 1024
            // to 1151.
            const modules::LinearWeights qkv = packed_linear(
                store, source, storage, h, {{attention + "q_proj", q}, {attention + "k_proj", kv}, {attention + "v_proj", kv}},
                true);
            layer.self_attention.qkv_weight = qkv.weight;
            layer.self_attention.qkv_bias = qkv.bias;
        } else {
            layer.self_attention.q_proj = projection(prefix + ".self_attn.q_proj", q);
            layer.self_attention.k_proj = projection(prefix + ".self_attn.k_proj", kv);
            layer.self_attention.v_proj = projection(prefix + ".self_attn.v_proj", kv);
        }
        // Maps the query width back to the hidden size, so its shape is the reverse of the
        // projections above, and it has no bias.
        layer.self_attention.o_proj.weight = store.load_tensor(source, prefix + ".self_attn.o_proj.weight", storage, {h, q});
        layer.post_attention_layernorm =
            modules::binding::norm_weight_from_source(store, source, prefix + ".post_attention_layernorm", h);
        // Gate rows come first and up rows second, giving 2 × inter rows without biases.
        if (packed) {
            layer.mlp.gate_up_proj = packed_linear(
                store, source, storage, h, {{prefix + ".mlp.gate_proj", inter}, {prefix + ".mlp.up_proj", inter}}, false);
        } else {
            layer.mlp.gate_proj = modules::binding::linear_from_source(store, source, prefix + ".mlp.gate_proj", storage,
                                                                       inter, h, false);
            layer.mlp.up_proj =
                modules::binding::linear_from_source(store, source, prefix + ".mlp.up_proj", storage, inter, h, false);
        }
        layer.mlp.down_proj =
            modules::binding::linear_from_source(store, source, prefix + ".mlp.down_proj", storage, h, inter, false);
        decoder.layers.push_back(std::move(layer));
    }
    decoder.final_norm = modules::binding::norm_weight_from_source(store, source, "llm.model.model.norm", h);
    // The head has its own tensor and is not tied to the text embedding, whose rows are text ids
    // and not speech ids.
    decoder.lm_head = modules::binding::linear_from_source(store, source, "llm_decoder", storage, rows, h, false);

    // The text embedding is read a second time, as floats on the host, because prompts are
    // embedded there and handed to the decoder as rows. The speech table is kept on the host for
    // the same reason and also serves the decode steps.
    weights->text_table = source.require_f32("llm.model.model.embed_tokens.weight", {assets.text_vocab_size, h});
    weights->speech_table = source.require_f32("speech_embedding.weight", {rows, h});
    weights->hidden_size = h;
    weights->text_rows = assets.text_vocab_size;

    // Comes after the last load into the store, and the source gives up its storage only once the
    // upload and both host tables are done with it.
    store.upload();
    source.release_storage();
    return weights;
}

// Copies one table row per id to the end of `out`; an empty list adds nothing. Id 3 at width 896
// copies floats 2688 to 3583. A bad id throws after earlier rows were appended, so `out` is
// incomplete and must be dropped.
void append_embedding_rows(std::vector<float>& out, const std::vector<float>& table, std::int64_t rows,
                           std::int64_t width, const std::vector<std::int32_t>& ids, const char* label) {
    for (const std::int32_t id : ids) {
        if (id < 0 || id >= rows) {
            throw std::runtime_error(std::string("CosyVoice3 AR ") + label + " token is outside embedding table");
        }
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(id * width);
        out.insert(out.end(), begin, begin + width);
    }
}

// The 2 counts the sos and task rows. 5 prompt text, 20 target text and 50 prompt speech tokens
// give 77. It must agree with what build_cosyvoice3_ar_prompt appends, because the decoder is
// given this count along with the embeddings.
std::int64_t prompt_rows(const CosyVoice3ARRequest& request) {
    return static_cast<std::int64_t>(request.prompt_text_tokens.size() + request.target_text_tokens.size() +
                                     request.prompt_speech_tokens.size()) +
           2;
}

}  // namespace

// Owns the weights, the host tables and the decoder. After construction only the decoder changes
// between requests, which is why calls must not overlap.
class CosyVoice3Qwen2ARRuntime::Impl {
public:
    Impl(std::shared_ptr<const CosyVoice3Assets> assets_in, core::ExecutionContext& context_in,
         std::size_t graph_arena_bytes, std::size_t weight_context_bytes, assets::TensorStorageType storage)
        : policy(sampling::resolve_torch_cuda_sampling_policy(context_in.backend_type(), context_in.config().device,
                                                              "cosyvoice3.ar.sampling", "CosyVoice3 AR",
                                                              sampling::TorchCudaSamplingPolicyFailureMode::fallback)),
          assets(std::move(assets_in)),
          context(context_in) {
        // Tests the member and not the parameter, which has already been moved from.
        if (!assets) throw std::runtime_error("CosyVoice3 AR runtime requires assets");
        config = decoder_config(*assets, context.backend_type(), graph_arena_bytes);
        // With no language-model source this is false without touching the null pointer, and
        // load_weights then throws the missing-assets error.
        const bool packed = assets->llm_weights &&
                            packable_projections(*assets->llm_weights, assets->num_layers, assets->hidden_size, storage);
        if (packed) {
            // Settings and weights have to switch together: a packed layout reads the stacked
            // matrices, a separate one the individual projections, and load_weights fills just one
            // of the two sets.
            config.decoder.qkv_layout = static_cast<std::int32_t>(modules::DecoderQKVLayout::Packed);
            config.decoder.mlp_layout = static_cast<std::int32_t>(modules::DecoderMLPLayout::PackedGateUp);
        }
        weights = load_weights(*assets, context, weight_context_bytes, storage, packed);
        decoder = std::make_unique<modules::CausalDecoderRuntime>(context, config, weights->decoder);
    }

    // The decoder was built on tensors from the weights' store, so it goes first. Spelling the
    // order out keeps it independent of how the members are declared.
    ~Impl() {
        decoder.reset();
        weights.reset();
        assets.reset();
    }

    // Checks the request, then prefills its prompt; returns the bounds and the last logits.
    std::pair<CosyVoice3ARBounds, modules::CausalDecoderPrefillResult> prefill(const CosyVoice3ARRequest& request) {
        if (request.target_text_tokens.empty()) {
            throw std::runtime_error("CosyVoice3 AR target text tokens are empty");
        }
        if (request.top_k < 1) throw runtime::InvalidRequestError("CosyVoice3 AR top_k must be positive");
        const auto n = static_cast<std::int64_t>(request.target_text_tokens.size());
        // Bounds are resolved before the size checks because a negative max_tokens stands for a
        // default. 10 target tokens give a minimum of 20 and a maximum of 200, and it is that 200
        // the cache check has to count.
        const CosyVoice3ARBounds bounds = resolve_cosyvoice3_ar_bounds(request.min_tokens, request.max_tokens, n);
        const std::int64_t rows = prompt_rows(request);
        // Both checks come before the embedding, so an oversized request fails without allocating
        // its rows.
        check_cosyvoice3_ar_prompt_size(rows, *assets);
        check_cosyvoice3_ar_cache_size(rows, bounds.max_tokens, *assets);
        std::vector<float> embeddings = build_cosyvoice3_ar_prompt(*weights, request);

        // The graphs of the last request stay: a prompt of the same length reuses the prefill
        // graph, and a decode graph at least as long as this request needs is reused (the step
        // reads only the valid rows of its cache, so a longer one gives the same sums).
        const auto start = std::chrono::steady_clock::now();
        modules::CausalDecoderPrefillResult result = decoder->prefill_embeddings(embeddings, rows);
        debug::timing_log_scalar("cosyvoice3.ar.prefill.total_ms", elapsed_ms(start));
        return {bounds, std::move(result)};
    }

    // The prefill logits already predict the first speech token, so sampling starts before any
    // decode step; feeding that token yields the logits for the second, and so on.
    std::vector<std::int32_t> generate(const CosyVoice3ARRequest& request) {
        auto [bounds, prefill_result] = prefill(request);
        // Cache length is the same sum the cache check accepted: 77 prompt rows and a maximum of
        // 200 tokens make 277 steps.
        decoder->start_decode_embeddings(prefill_result.kv_state, prompt_rows(request) + bounds.max_tokens);

        CosyVoice3ARSamplingRequest sampling_request;
        sampling_request.bounds = bounds;
        sampling_request.seed = request.seed;
        sampling_request.top_k = request.top_k;
        sampling_request.policy = policy;
        const std::int64_t h = weights->hidden_size;
        // One buffer is reused for all steps. The callback holds it by reference along with
        // `this`, so it is valid only during the sampling call.
        std::vector<float> row(static_cast<std::size_t>(h));
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::int32_t> tokens = sample_cosyvoice3_speech_tokens(
            sampling_request, std::move(prefill_result.logits), [&](std::int32_t id, std::vector<float>& logits) {
                // No range check is needed for an id picked from the logits, which have one entry
                // per row of this table.
                const auto begin = weights->speech_table.begin() + static_cast<std::ptrdiff_t>(id * h);
                std::copy(begin, begin + h, row.begin());
                logits = decoder->decode_embedding(row).logits;
            });
        // Covers the host-side sampling as well as the decoder steps.
        debug::timing_log_scalar("cosyvoice3.ar.decode.total_ms", elapsed_ms(start));
        return tokens;
    }

    // Ids come from the caller instead of the sampler, so the seed has no effect. The result has
    // one entry per fed id and leaves out the prompt's own logits; an empty `fed` still runs the
    // prefill and returns an empty list.
    std::vector<std::vector<float>> decode_logits(const CosyVoice3ARRequest& request,
                                                  const std::vector<std::int32_t>& fed) {
        auto [bounds, prefill_result] = prefill(request);
        // Each fed id takes one cache step after the prompt, and the cache is sized for max_tokens
        // of them. The test waits for the prefill because that is where the bound is resolved.
        if (static_cast<std::int64_t>(fed.size()) > bounds.max_tokens) {
            throw runtime::InvalidRequestError("CosyVoice3 AR decode_logits feeds more ids than max_tokens");
        }
        decoder->start_decode_embeddings(prefill_result.kv_state, prompt_rows(request) + bounds.max_tokens);
        const std::int64_t h = weights->hidden_size;
        // Division is exact, as the table was loaded with shape rows × h.
        const std::int64_t speech_rows = static_cast<std::int64_t>(weights->speech_table.size()) / h;
        std::vector<float> row;
        std::vector<std::vector<float>> out;
        for (const std::int32_t id : fed) {
            row.clear();
            // These ids are the caller's, so they go through the checked copy, unlike the sampled
            // ones in generate.
            append_embedding_rows(row, weights->speech_table, speech_rows, h, {id}, "speech");
            out.push_back(decoder->decode_embedding(row).logits);
        }
        return out;
    }

    sampling::TorchCudaSamplingPolicy policy;
    std::shared_ptr<const CosyVoice3Assets> assets;
    // Held by reference, so the context must outlive the runtime.
    core::ExecutionContext& context;
    modules::CausalDecoderRuntimeConfig config;
    std::shared_ptr<CosyVoice3Qwen2ARWeights> weights;
    std::unique_ptr<modules::CausalDecoderRuntime> decoder;
};

CosyVoice3Qwen2ARRuntime::CosyVoice3Qwen2ARRuntime(std::shared_ptr<const CosyVoice3Assets> assets,
                                                   core::ExecutionContext& context, std::size_t graph_arena_bytes,
                                                   std::size_t weight_context_bytes, assets::TensorStorageType storage)
    : impl_(std::make_unique<Impl>(std::move(assets), context, graph_arena_bytes, weight_context_bytes, storage)) {}

// Defined here, where Impl is complete; unique_ptr cannot delete it from the header's forward
// declaration.
CosyVoice3Qwen2ARRuntime::~CosyVoice3Qwen2ARRuntime() = default;

std::vector<std::int32_t> CosyVoice3Qwen2ARRuntime::generate(const CosyVoice3ARRequest& request) {
    return impl_->generate(request);
}

// Stops after the prefill and starts no decode cache, though max_tokens still has to pass the
// cache check.
std::vector<float> CosyVoice3Qwen2ARRuntime::prompt_logits(const CosyVoice3ARRequest& request) {
    return impl_->prefill(request).second.logits;
}

std::vector<std::vector<float>> CosyVoice3Qwen2ARRuntime::decode_logits(const CosyVoice3ARRequest& request,
                                                                       const std::vector<std::int32_t>& fed) {
    return impl_->decode_logits(request, fed);
}

// Drops the graphs kept for reuse between requests; the weights and host tables stay loaded.
void CosyVoice3Qwen2ARRuntime::release_graphs() { impl_->decoder->release_runtime_graphs(); }

// Both markers are rows of the speech table, not the text table. With 5 prompt text, 20 target
// text and 50 prompt speech tokens, sos is row 0, text fills rows 1 to 25, task is row 26 and
// speech fills rows 27 to 76.
std::vector<float> build_cosyvoice3_ar_prompt(const CosyVoice3Qwen2ARWeights& weights,
                                              const CosyVoice3ARRequest& request) {
    const std::int64_t h = weights.hidden_size;
    const std::int64_t speech_rows = static_cast<std::int64_t>(weights.speech_table.size()) / h;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(prompt_rows(request) * h));
    append_embedding_rows(out, weights.speech_table, speech_rows, h, {k_cosyvoice3_sos_id}, "sos");
    append_embedding_rows(out, weights.text_table, weights.text_rows, h, request.prompt_text_tokens, "text");
    append_embedding_rows(out, weights.text_table, weights.text_rows, h, request.target_text_tokens, "text");
    append_embedding_rows(out, weights.speech_table, speech_rows, h, {k_cosyvoice3_task_id}, "task");
    // When there is no prompt speech, the task row stays last and the first speech token is
    // predicted from it.
    append_embedding_rows(out, weights.speech_table, speech_rows, h, request.prompt_speech_tokens, "prompt speech");
    return out;
}

namespace {

// Steps of the largest decode cache a call may have.
std::uint64_t max_decode_cache_steps(const CosyVoice3Assets& assets) {
    // Keys and values of every layer, float32, per cached step.
    const auto step_bytes = static_cast<std::uint64_t>(2 * assets.num_layers * assets.num_kv_heads * assets.head_dim * 4);
    // Rounds down, so a partial step never counts. With 24 layers, 2 key/value heads and a head
    // width of 64, a step takes 24576 bytes and 4 GiB holds 174762 steps.
    return k_cosyvoice3_ar_max_decode_cache_bytes / step_bytes;
}

}  // namespace

std::uint64_t cosyvoice3_ar_prefill_bytes(std::int64_t rows, const CosyVoice3Assets& assets) {
    const auto n = static_cast<std::uint64_t>(rows);
    // Counted in floats per row; the factor of 4 bytes is applied in the return line.
    const auto keys_and_values = static_cast<std::uint64_t>(2 * assets.num_layers * assets.num_kv_heads * assets.head_dim);
    const std::int64_t query = assets.num_heads * assets.head_dim;
    const auto activations =
        static_cast<std::uint64_t>(3 * assets.intermediate_size + 5 * query + assets.hidden_size);
    const auto row_floats = 2 * keys_and_values + activations + static_cast<std::uint64_t>(assets.hidden_size);
    // The square term is two f16 masks at 2 bytes an entry. With 24 layers, 2 key/value heads of
    // 64, q and hidden at 896 and inter at 4864, a row counts 33152 floats, so 1000 rows need
    // 4000000 + 132608000 = 136608000 bytes.
    return 4 * n * n + 4 * row_floats * n;
}

// For the dimensions in that example the linear term dominates and the answer is 20146 rows, well
// below the search's upper end.
std::int64_t cosyvoice3_ar_max_prompt_rows(const CosyVoice3Assets& assets) {
    // The bytes grow with the rows, and the square term alone reaches the cap at 2^15 rows.
    return core::largest_within_budget(std::int64_t{1} << 15, k_cosyvoice3_ar_max_prefill_bytes,
                                       [&](std::int64_t rows) { return cosyvoice3_ar_prefill_bytes(rows, assets); });
}

void check_cosyvoice3_ar_prompt_size(std::int64_t prompt_rows, const CosyVoice3Assets& assets) {
    // The limit itself is allowed; one row more is refused.
    if (prompt_rows <= cosyvoice3_ar_max_prompt_rows(assets)) return;
    throw runtime::InvalidRequestError("CosyVoice3 AR prompt of " + std::to_string(prompt_rows) +
                                       " rows needs a prefill above " + core::memory_limit_text(k_cosyvoice3_ar_max_prefill_bytes));
}

void check_cosyvoice3_ar_cache_size(std::int64_t prompt_rows, std::int64_t max_tokens, const CosyVoice3Assets& assets) {
    const std::uint64_t max_steps = max_decode_cache_steps(assets);
    // Compares by subtraction because the signed sum could overflow, which is undefined. Row
    // counts are not negative, so the subtraction cannot overflow, and the `||` below skips the
    // sum when this is true.
    const bool overflows = max_tokens > std::numeric_limits<std::int64_t>::max() - prompt_rows;
    if (overflows || static_cast<std::uint64_t>(prompt_rows + max_tokens) > max_steps) {
        throw runtime::InvalidRequestError(
            "CosyVoice3 AR max_tokens " + std::to_string(max_tokens) + " with a prompt of " +
            std::to_string(prompt_rows) + " rows needs a decode cache above " +
            core::memory_limit_text(k_cosyvoice3_ar_max_decode_cache_bytes));
    }
}

// Passing is necessary but not sufficient: prompt speech rows are not known yet, so prefill
// repeats both size checks with the full row count.
void check_cosyvoice3_text_fits(std::int64_t prompt_text_tokens, std::int64_t target_text_tokens,
                                std::int64_t max_tokens, const CosyVoice3Assets& assets) {
    const auto text = static_cast<std::uint64_t>(prompt_text_tokens + target_text_tokens);
    const std::string too_long = "CosyVoice3 text is too long: " + std::to_string(text) + " text tokens";
    if (text + 2 > static_cast<std::uint64_t>(cosyvoice3_ar_max_prompt_rows(assets))) {
        throw runtime::InvalidRequestError(too_long + " need a prefill above " +
                                           core::memory_limit_text(k_cosyvoice3_ar_max_prefill_bytes));
    }
    // A given max_tokens adds nothing here; check_cosyvoice3_ar_cache_size counts it later and
    // names it in its message. By default, 5 prompt and 20 target tokens need 25 + 2 + 400 = 427
    // steps.
    const std::uint64_t budget = max_tokens < 0 ? 20 * static_cast<std::uint64_t>(target_text_tokens) : 0;
    if (text + 2 + budget <= max_decode_cache_steps(assets)) return;
    std::string message = too_long;
    // Mentions the budget only if it was part of the sum, so a caller who set max_tokens is not
    // told of a default that was not used.
    if (budget > 0) message += " with their default budget of " + std::to_string(budget) + " speech tokens";
    throw runtime::InvalidRequestError(message + " need a decode cache above " +
                                       core::memory_limit_text(k_cosyvoice3_ar_max_decode_cache_bytes));
}

}  // namespace engine::models::cosyvoice3
