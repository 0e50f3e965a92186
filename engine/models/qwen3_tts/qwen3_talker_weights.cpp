/*
 * Loads the weights of the talker and its code predictor and keeps them alive together with the
 * back end they live on. The runtime's constructor checks its settings, opens the back end and
 * calls load_talker_weights, which drives one TalkerWeightReader over the assets' tensor source.
 * The reader sends embedding tables, norms and the text projection to host memory and the matrices
 * to a shared back-end store, which is uploaded after the last of them. Destruction and a failed
 * construction both end in release(), because the store and the constant caches must go before the
 * back end.
 */
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/backend.h"
#include "engine/modules/linear/packed_linear_weights_builder.h"

namespace engine::models::qwen3_tts {

namespace {

using assets::TensorStorageType;

constexpr std::uint64_t kWeightStoreBytes = std::uint64_t{64} << 20;
// Generation suppresses the top 1024 ids of the talker vocabulary (its control ids) except EOS,
// and EOS itself during the first two steps: a vocabulary of at most 1024 ids leaves nothing to draw.
constexpr std::int64_t kSuppressedControlIds = 1024;

// Filled by position in load_talker_weights, so the field order is part of the contract: all five
// are the same integer type, and a swapped pair would still compile. heads * head_dim need not
// equal hidden.
struct LayerSizes {
    std::int64_t hidden = 0;
    std::int64_t heads = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t intermediate = 0;
};

// Runs before the first layer is read, since a zero here would turn the row counts of Q, K and V
// into zero. hidden and intermediate are not checked.
void require_attention_sizes(const LayerSizes& sizes) {
    if (sizes.heads < 1 || sizes.kv_heads < 1 || sizes.head_dim < 1) {
        throw std::runtime_error("Qwen3 talker attention configuration is invalid");
    }
}

// Pairs each tensor name with the shape the configuration implies. It holds the source and the
// store by reference, so it must not outlive either; load_talker_weights keeps it as a local.
class TalkerWeightReader {
public:
    TalkerWeightReader(const assets::TensorSource& source, core::BackendWeightStore& store,
                       TensorStorageType weight_type, bool packed)
        : source_(source), store_(store), weight_type_(weight_type), packed_(packed) {}

    // Native storage keeps the table in the type the source has, so a reader of its rows has to
    // convert them to float.
    assets::TensorData host(const std::string& name, std::initializer_list<std::int64_t> dims) const {
        return source_.require_tensor(name, TensorStorageType::native, dims);
    }

    assets::TensorDataF32 host_f32(const std::string& name, std::initializer_list<std::int64_t> dims) const {
        return source_.require_f32_tensor(name, dims);
    }

    // The matrix follows the requested weight type while the bias is F32 whatever that type is.
    // The shape is {out, in}, output features first.
    HostLinearWeights host_linear(const std::string& prefix, std::int64_t in, std::int64_t out) const {
        HostLinearWeights linear;
        linear.weight = source_.require_tensor(prefix + ".weight", weight_type_, {out, in});
        linear.bias = source_.require_tensor(prefix + ".bias", TensorStorageType::f32, {out});
        return linear;
    }

    // rows is the output width and columns the input width, the reverse of the (in, out) order
    // that host_linear and store_linear take.
    core::TensorValue matrix(const std::string& name, std::int64_t rows, std::int64_t columns) {
        return store_.load_tensor(source_, name, weight_type_, {rows, columns});
    }

    // Joins projections that read the same input into one linear layer. The sources keep the order
    // of parts, so a graph that splits the result must use that same order. The prefix ends in a
    // dot here, unlike in layer().
    modules::LinearWeights packed(const std::string& prefix, std::int64_t in,
                                  std::initializer_list<std::pair<const char*, std::int64_t>> parts) {
        modules::PackedLinearWeightsConfig config;
        config.in_features = in;
        for (const auto& [suffix, rows] : parts) {
            config.sources.push_back({prefix + suffix, std::nullopt, rows});
        }
        return modules::PackedLinearWeightsBuilder(std::move(config)).build(store_, source_, weight_type_);
    }

    TalkerLayerWeights layer(const std::string& prefix, const LayerSizes& s) {
        TalkerLayerWeights layer;
        // Query and key/value widths differ when key/value heads are shared: 16 heads, 2 key/value
        // heads and a head_dim of 64 give 1024 query rows and 128 rows each for keys and values.
        const std::int64_t q_rows = s.heads * s.head_dim;
        const std::int64_t kv_rows = s.kv_heads * s.head_dim;
        layer.input_layernorm = host_f32(prefix + ".input_layernorm.weight", {s.hidden});
        if (packed_) {
            layer.qkv_proj =
                packed(prefix + ".self_attn.", s.hidden,
                       {{"q_proj.weight", q_rows}, {"k_proj.weight", kv_rows}, {"v_proj.weight", kv_rows}});
        } else {
            layer.q_proj = matrix(prefix + ".self_attn.q_proj.weight", q_rows, s.hidden);
            layer.k_proj = matrix(prefix + ".self_attn.k_proj.weight", kv_rows, s.hidden);
            layer.v_proj = matrix(prefix + ".self_attn.v_proj.weight", kv_rows, s.hidden);
        }
        // Stays separate in both modes: it consumes the attention result rather than the layer
        // input, so it has no input in common with Q, K and V. The same holds for down_proj after
        // gate and up.
        layer.o_proj = matrix(prefix + ".self_attn.o_proj.weight", s.hidden, q_rows);
        // The Q and K norms are head_dim wide, not q_rows wide, so one set of factors serves all
        // heads.
        layer.q_norm = host_f32(prefix + ".self_attn.q_norm.weight", {s.head_dim});
        layer.k_norm = host_f32(prefix + ".self_attn.k_norm.weight", {s.head_dim});
        layer.post_attention_layernorm = host_f32(prefix + ".post_attention_layernorm.weight", {s.hidden});
        if (packed_) {
            layer.gate_up_proj = packed(prefix + ".mlp.", s.hidden,
                                        {{"gate_proj.weight", s.intermediate}, {"up_proj.weight", s.intermediate}});
        } else {
            layer.gate_proj = matrix(prefix + ".mlp.gate_proj.weight", s.intermediate, s.hidden);
            layer.up_proj = matrix(prefix + ".mlp.up_proj.weight", s.intermediate, s.hidden);
        }
        layer.down_proj = matrix(prefix + ".mlp.down_proj.weight", s.hidden, s.intermediate);
        return layer;
    }

    // The prefix ends in a dot and the index is appended to it, so layer 0 of the talker is read
    // under "talker.model.layers.0". The sizes are checked even when count is 0.
    std::vector<TalkerLayerWeights> layers(const std::string& prefix, std::int64_t count, const LayerSizes& sizes) {
        std::vector<TalkerLayerWeights> result;
        result.reserve(static_cast<std::size_t>(count));
        require_attention_sizes(sizes);
        for (std::int64_t i = 0; i < count; ++i) {
            result.push_back(layer(prefix + std::to_string(i), sizes));
        }
        return result;
    }

    // The back-end counterpart of host_linear. has_bias is set by hand along with the bias tensor,
    // so the two must change together.
    modules::LinearWeights store_linear(const std::string& prefix, std::int64_t in, std::int64_t out) {
        modules::LinearWeights linear;
        linear.weight = matrix(prefix + ".weight", out, in);
        linear.bias = store_.load_f32_tensor(source_, prefix + ".bias", {out});
        linear.has_bias = true;
        return linear;
    }

private:
    const assets::TensorSource& source_;
    core::BackendWeightStore& store_;
    TensorStorageType weight_type_;
    bool packed_;
};

}  // namespace

Qwen3TalkerWeights load_talker_weights(const Qwen3TTSAssets& assets, ggml_backend* backend,
                                       core::BackendType backend_type, TensorStorageType weight_type,
                                       bool packed_projections) {
    const Qwen3TTSTalkerConfig& t = assets.config.talker;
    const Qwen3TTSCodePredictorConfig& cp = assets.config.code_predictor;
    const assets::TensorSource& source = *assets.model_weights;
    Qwen3TalkerWeights weights;
    weights.store = std::make_shared<core::BackendWeightStore>(backend, backend_type, "qwen3_tts.talker.weights",
                                                               kWeightStoreBytes);
    TalkerWeightReader read(source, *weights.store, weight_type, packed_projections);

    weights.codec_embedding = read.host("talker.model.codec_embedding.weight", {t.vocab_size, t.hidden_size});
    // One table fewer than there are code groups: 16 groups read tables 0 to 14, and one group
    // reads none. The rows have the talker's width, not the code predictor's.
    for (std::int64_t i = 0; i + 1 < t.num_code_groups; ++i) {
        weights.code_predictor_codec_embeddings.push_back(
            read.host("talker.code_predictor.model.codec_embedding." + std::to_string(i) + ".weight",
                      {cp.vocab_size, t.hidden_size}));
    }
    weights.text_embedding = read.host("talker.model.text_embedding.weight", {t.text_vocab_size, t.text_hidden_size});
    // fc1 keeps the text width and fc2 changes it to the talker's hidden_size.
    weights.text_projection_fc1 =
        read.host_linear("talker.text_projection.linear_fc1", t.text_hidden_size, t.text_hidden_size);
    weights.text_projection_fc2 =
        read.host_linear("talker.text_projection.linear_fc2", t.text_hidden_size, t.hidden_size);

    weights.layers =
        read.layers("talker.model.layers.", t.num_hidden_layers,
                    {t.hidden_size, t.num_attention_heads, t.num_key_value_heads, t.head_dim, t.intermediate_size});
    weights.norm = read.host_f32("talker.model.norm.weight", {t.hidden_size});
    weights.codec_head = read.matrix("talker.codec_head.weight", t.vocab_size, t.hidden_size);

    weights.code_predictor_layers = read.layers(
        "talker.code_predictor.model.layers.", cp.num_hidden_layers,
        {cp.hidden_size, cp.num_attention_heads, cp.num_key_value_heads, cp.head_dim, cp.intermediate_size});
    weights.code_predictor_norm = read.host_f32("talker.code_predictor.model.norm.weight", {cp.hidden_size});
    // With equal widths the projection is neither requested nor required in the model, and the
    // optional stays empty.
    if (cp.hidden_size != t.hidden_size) {
        weights.small_to_mtp_projection =
            read.store_linear("talker.code_predictor.small_to_mtp_projection", t.hidden_size, cp.hidden_size);
    }
    // Same count as the code predictor's embedding tables above, but these take the predictor's
    // own width as input.
    for (std::int64_t i = 0; i + 1 < t.num_code_groups; ++i) {
        weights.code_predictor_lm_heads.push_back(read.matrix(
            "talker.code_predictor.lm_head." + std::to_string(i) + ".weight", cp.vocab_size, cp.hidden_size));
    }
    // Must follow the last read into the store, as this is its single upload.
    weights.store->upload();
    return weights;
}

// The settings are checked before the back end is opened, so a bad value fails without loading
// anything. backend_type_ starts as the requested type and is replaced by the actual one below.
Qwen3TalkerWeightsRuntime::Qwen3TalkerWeightsRuntime(
    std::shared_ptr<const Qwen3TTSAssets> assets, const core::BackendConfig& config, std::size_t graph_arena_bytes,
    std::size_t talker_constant_bytes, std::size_t code_predictor_constant_bytes, TensorStorageType weight_type,
    Qwen3TTSPerfMode perf_mode, std::int64_t kv_cache_alignment, bool packed_projections, ggml_type kv_cache_type,
    bool optimized_kv_writes, bool bf16_activations)
    : assets_(std::move(assets)),
      threads_(config.threads),
      graph_arena_bytes_(graph_arena_bytes),
      perf_mode_(perf_mode),
      packed_projections_(packed_projections),
      kv_cache_alignment_(kv_cache_alignment),
      kv_cache_type_(kv_cache_type),
      optimized_kv_writes_(optimized_kv_writes),
      bf16_activations_(bf16_activations),
      backend_type_(config.type) {
    // Tests the member, because the parameter has already been moved from. The vocabulary check
    // further down relies on it being non-null.
    if (!assets_) {
        throw std::runtime_error("Qwen3 talker weights runtime requires assets");
    }
    if (kv_cache_alignment_ < 1) {
        throw std::runtime_error("Qwen3 KV cache alignment must be positive");
    }
    if (kv_cache_type_ != GGML_TYPE_F32 && kv_cache_type_ != GGML_TYPE_F16) {
        throw std::runtime_error("Qwen3 KV cache type must be f32 or f16");
    }
    if (threads_ < 1) {
        throw std::runtime_error("Qwen3 talker weights runtime requires positive thread count");
    }
    // Exactly 1024 is refused too; 1025 is the smallest size accepted and leaves id 0 outside the
    // suppressed range.
    if (assets_->config.talker.vocab_size <= kSuppressedControlIds) {
        throw std::runtime_error("Qwen3 talker vocabulary must hold more than the 1024 suppressed control ids");
    }
    try {
        backend_ = core::init_backend(config);
        // "best" is a request, not a back end: the graphs are built for the one it chose (on a
        // CPU that is the CPU's own paths, such as the code predictor's one-computation chain).
        backend_type_ = core::backend_type(backend_.get());
        // Has to come after the type is resolved, so that a "best" request that ends up on CUDA
        // gets its policy. On other back ends sampling_policy_ keeps its default value.
        if (backend_type_ == core::BackendType::cuda) {
            sampling_policy_ = sampling::resolve_torch_cuda_sampling_policy(
                backend_type_, config.device, "qwen3_tts.talker.cuda_sampling_policy", "Qwen3 TTS",
                sampling::TorchCudaSamplingPolicyFailureMode::error);
        }
        weights_ = std::make_shared<const Qwen3TalkerWeights>(
            load_talker_weights(*assets_, backend_.get(), backend_type_, weight_type, packed_projections_));
        talker_constants_ = std::make_unique<core::ConstantTensorCache>(
            backend_.get(), threads_, "qwen3_tts.talker.constants", talker_constant_bytes);
        code_predictor_constants_ = std::make_unique<core::ConstantTensorCache>(
            backend_.get(), threads_, "qwen3_tts.talker.code_predictor.constants", code_predictor_constant_bytes);
    } catch (...) {
        // A constructor that throws never reaches the destructor, and member destruction alone
        // would run in the wrong order: weights_ is declared before backend_, so it would be
        // destroyed after it.
        release();
        throw;
    }
}

Qwen3TalkerWeightsRuntime::~Qwen3TalkerWeightsRuntime() {
    release();
}

// Everything on the back end goes before the back end itself.
void Qwen3TalkerWeightsRuntime::release() {
    // Resetting an empty pointer does nothing, so this also works after a partial construction.
    // References and handles obtained from weights(), backend() or the constant caches are invalid
    // afterwards.
    code_predictor_constants_.reset();
    talker_constants_.reset();
    weights_.reset();
    backend_.reset();
}

}  // namespace engine::models::qwen3_tts
