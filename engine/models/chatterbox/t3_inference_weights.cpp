/*
 * Checks, recognises and loads the tensors of a T3 checkpoint into one set of weights. The shape
 * check reads metadata only, and the loader runs it first, so a misfitting checkpoint is refused
 * before the backend store is created. The conditioning tables become host tensors, while the
 * transformer layers, final norm, rope factors and output heads go into the backend store, some
 * with an f32 host copy beside them. Store tensors are all declared first and uploaded together in
 * one last step, after which the weights are handed out as const.
 */
#include "engine/models/chatterbox/t3_inference_weights.h"

#include <cmath>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "engine/assets/tensor_conversion.h"
#include "ggml.h"

namespace engine::models::chatterbox {
namespace {

using engine::assets::TensorSource;
using engine::assets::TensorStorageType;

// The loader asks for exactly these sizes. check_t3_checkpoint is looser: it takes the model
// width, MLP width and layer count from the checkpoint and uses only speaker_width and
// perceiver_query_count from here.
constexpr std::int64_t layer_count = 30;
constexpr std::int64_t width = 1024;
constexpr std::int64_t speaker_width = 256;
constexpr std::int64_t perceiver_query_count = 32;
constexpr std::int64_t mlp_width = 4096;
constexpr double rope_base = 500000.0;
constexpr double rope_scale_factor = 8.0;
constexpr double rope_low_freq_wavelength = 8192.0;   // original context / low-frequency factor 1
constexpr double rope_high_freq_wavelength = 2048.0;  // original context / high-frequency factor 4
// Per layer six weights and a descriptor for each of the five parts stacked into two of
// them, plus final norm, frequency factors and two heads, with spare room.
constexpr std::size_t store_tensor_count = layer_count * 11 + 4 + 16;

// Too few dimensions is a malformed checkpoint; say which tensor rather than relying on the
// wording of the standard library's range error.
std::int64_t metadata_dim(const TensorSource& source, const std::string& name, std::size_t index) {
    const std::vector<std::int64_t> shape = source.require_metadata(name).shape;
    // index counts from zero, so a tensor of rank 2 answers 0 and 1, and an index equal to the
    // rank is already refused.
    if (index >= shape.size()) {
        throw std::runtime_error("T3 tensor has too few dimensions: " + name);
    }
    return shape[index];
}

// A quantised type needs whole blocks along the innermost dimension of a matrix; other host
// tensors are then kept as f32.
TensorStorageType host_storage(TensorStorageType requested, const std::vector<std::int64_t>& dims) {
    // native goes straight through, so neither the type lookup nor the block test applies to it.
    if (requested == TensorStorageType::native) {
        return requested;
    }
    const ggml_type type = engine::assets::ggml_type_for_tensor_storage(requested);
    // dims run outermost first, so dims.back() is the innermost length. With blocks of 32 values,
    // {1024, 1} falls back to f32 because 1 % 32 is not 0, while {1, 32, 1024} stays quantised.
    // Vectors fall back whatever their length.
    if (ggml_is_quantized(type) && (dims.size() < 2 || dims.back() % ggml_blck_size(type) != 0)) {
        return TensorStorageType::f32;
    }
    return requested;
}

// dims is used twice: to settle the storage type and as the shape the source must deliver, so both
// always speak of the same tensor.
engine::assets::TensorData host_tensor(const TensorSource& source, const std::string& name, TensorStorageType requested,
                                       const std::vector<std::int64_t>& dims) {
    return source.require_tensor(name, host_storage(requested, dims), dims);
}

// For vectors such as biases, which host_storage would turn from any quantised type to f32 anyway;
// here the requested storage type plays no part at all.
engine::assets::TensorData host_f32(const TensorSource& source, const std::string& name, std::int64_t size) {
    return source.require_tensor(name, TensorStorageType::f32, std::vector<std::int64_t>{size});
}

// The host copy is f32 whatever storage the backend tensor uses, so a quantised weight can still
// be read as plain floats. Without keep_host_copies, host_values is left as constructed.
T3GraphWeight load_t3_graph_weight(engine::core::BackendWeightStore& store, const TensorSource& source,
                                   const std::string& name, TensorStorageType storage,
                                   const std::vector<std::int64_t>& shape, bool keep_host_copies) {
    T3GraphWeight weight;
    if (keep_host_copies) {
        weight.host_values = source.require_f32(name, shape);
    }
    weight.value = store.load_tensor(source, name, storage, shape);
    return weight;
}

// Unlike the projections, a norm keeps its host values regardless of keep_host_copies, and its
// backend tensor is f32 regardless of the requested storage type.
T3GraphWeight load_norm(engine::core::BackendWeightStore& store, const TensorSource& source, const std::string& name) {
    T3GraphWeight weight;
    weight.host_values = source.require_f32(name, std::vector<std::int64_t>{width});
    weight.value = store.load_f32_tensor(source, name, {width});
    return weight;
}

std::vector<std::int64_t> metadata_shape(const TensorSource& source, const std::string& name) {
    return source.require_metadata(name).shape;
}

void require_shape(const TensorSource& source, const std::string& name, const std::vector<std::int64_t>& expected) {
    engine::assets::validate_expected_shape(name, metadata_shape(source, name), expected);
}

}  // namespace

// Works from names and shapes alone and reads no tensor data, so it is cheap enough to run ahead
// of a load. The sizes it returns are the ones every later shape in the function was compared
// with.
T3CheckpointGeometry check_t3_checkpoint(const TensorSource& source) {
    // A tensor the configuration dims are read from with a rank too many is named for itself
    // before any dim is read, rather than for a tensor its misread dims then misfit. (Too few
    // ranks are refused where the dims are read.)
    for (const auto& [name, rank] : std::initializer_list<std::pair<const char*, std::size_t>>{
             {"text_emb.weight", 2},
             {"cond_enc.spkr_enc.weight", 2},
             {"cond_enc.perceiver.pre_attention_query", 3},
             {"tfmr.layers.0.mlp.gate_proj.weight", 2},
             {"speech_emb.weight", 2},
             {"text_pos_emb.emb.weight", 2},
             {"speech_pos_emb.emb.weight", 2},
         }) {
        if (source.require_metadata(name).shape.size() > rank) {
            throw std::runtime_error(std::string("tensor shape mismatch for ") + name);
        }
    }
    // The configuration dims first, in the order the loader reads them.
    T3CheckpointGeometry g;
    g.width = metadata_dim(source, "text_emb.weight", 1);
    // This result and the next are dropped on purpose: the calls are there to throw when the
    // tensor has too few dimensions. The sizes themselves are compared with constants in the table
    // below.
    metadata_dim(source, "cond_enc.spkr_enc.weight", 1);
    metadata_dim(source, "cond_enc.perceiver.pre_attention_query", 1);
    g.intermediate = metadata_dim(source, "tfmr.layers.0.mlp.gate_proj.weight", 0);
    g.text_rows = metadata_dim(source, "text_emb.weight", 0);
    g.speech_rows = metadata_dim(source, "speech_emb.weight", 0);
    const std::int64_t text_positions = metadata_dim(source, "text_pos_emb.emb.weight", 0);
    const std::int64_t speech_positions = metadata_dim(source, "speech_pos_emb.emb.weight", 0);
    // Layers must be numbered without a gap: counting ends at the first index that has no
    // input_layernorm, and layers after it are not looked at.
    while (source.has_tensor("tfmr.layers." + std::to_string(g.layers) + ".input_layernorm.weight")) {
        ++g.layers;
    }
    const std::int64_t w = g.width;
    const std::string perceiver = "cond_enc.perceiver.";
    // A size read from a tensor cannot fail against that same tensor; it takes effect on the
    // others. The rows of text_emb.weight, for example, bind text_head.weight, and its width binds
    // every entry here. The position tables share only the width, as their row counts are free.
    const std::pair<std::string, std::vector<std::int64_t>> fixed[] = {
        {"cond_enc.spkr_enc.weight", {w, speaker_width}},
        {"cond_enc.spkr_enc.bias", {w}},
        {"cond_enc.emotion_adv_fc.weight", {w, 1}},
        {perceiver + "pre_attention_query", {1, perceiver_query_count, w}},
        {perceiver + "attn.norm.weight", {w}},
        {perceiver + "attn.norm.bias", {w}},
        {perceiver + "attn.to_q.weight", {w, w}},
        {perceiver + "attn.to_q.bias", {w}},
        {perceiver + "attn.to_k.weight", {w, w}},
        {perceiver + "attn.to_k.bias", {w}},
        {perceiver + "attn.to_v.weight", {w, w}},
        {perceiver + "attn.to_v.bias", {w}},
        {perceiver + "attn.proj_out.weight", {w, w}},
        {perceiver + "attn.proj_out.bias", {w}},
        {"text_emb.weight", {g.text_rows, w}},
        {"speech_emb.weight", {g.speech_rows, w}},
        {"text_pos_emb.emb.weight", {text_positions, w}},
        {"speech_pos_emb.emb.weight", {speech_positions, w}},
        {"tfmr.norm.weight", {w}},
        {"text_head.weight", {g.text_rows, w}},
        {"speech_head.weight", {g.speech_rows, w}},
    };
    for (const auto& [name, shape] : fixed) {
        require_shape(source, name, shape);
    }
    for (std::int64_t i = 0; i < g.layers; ++i) {
        const std::string prefix = "tfmr.layers." + std::to_string(i) + ".";
        for (const char* norm : {"input_layernorm.weight", "post_attention_layernorm.weight"}) {
            require_shape(source, prefix + norm, {w});
        }
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
            require_shape(source, prefix + "self_attn." + projection + ".weight", {w, w});
        }
        require_shape(source, prefix + "mlp.gate_proj.weight", {g.intermediate, w});
        require_shape(source, prefix + "mlp.up_proj.weight", {g.intermediate, w});
        // down_proj maps back from the MLP width to the model width, so its two sizes are swapped
        // compared with gate_proj and up_proj.
        require_shape(source, prefix + "mlp.down_proj.weight", {w, g.intermediate});
    }
    return g;
}

// One tensor under one of these modules is enough, so true means the source has T3 parts, not that
// they are complete or well shaped; check_t3_checkpoint settles that. A source without tensors
// gives false.
bool holds_t3_checkpoint(const TensorSource& source) {
    // The closing dot makes each entry match a whole module name: "text_emb." does not match
    // "text_pos_emb.emb.weight", which is why the position tables have entries of their own.
    static constexpr std::string_view modules[] = {"cond_enc.",      "text_emb.", "speech_emb.", "text_pos_emb.",
                                                   "speech_pos_emb.", "tfmr.",     "text_head.",  "speech_head."};
    for (const engine::assets::TensorMetadata& tensor : source.tensors()) {
        for (const std::string_view module : modules) {
            if (tensor.name.starts_with(module)) return true;
        }
    }
    return false;
}

// Gives one factor per rotated pair of head dimensions: 1 for short wavelengths, 8 for long ones
// and a blend between. With head_dim 64 there are 32 factors: j 0 to 14 get 1, j 15 to 17 are
// blended and j 18 to 31 get 8.
std::vector<float> t3_rope_frequency_factors(std::int64_t head_dim) {
    const std::int64_t count = head_dim / 2;
    std::vector<float> factors(static_cast<std::size_t>(count), 1.0f);
    const double two_pi = 2.0 * std::acos(-1.0);
    for (std::int64_t j = 0; j < count; ++j) {
        // Grows with j from 2π, about 6.28, at j = 0. The casts keep the exponent fractional;
        // integer division would make it 0 for every j.
        const double wavelength =
            two_pi * std::pow(rope_base, static_cast<double>(2 * j) / static_cast<double>(head_dim));
        double factor = 1.0;
        if (wavelength > rope_low_freq_wavelength) {
            factor = rope_scale_factor;
        } else if (wavelength >= rope_high_freq_wavelength) {
            // smooth falls from 1 at wavelength 2048 to 0 at 8192, so the blend meets both
            // neighbours without a jump. The 3.0 is 8192 / 2048 - 1 and has to follow if either
            // bound changes. At wavelength 4096, smooth is 1/3 and the factor is 1 / (1/3 + (2/3)
            // / 8) = 2.4.
            const double smooth = (rope_low_freq_wavelength / wavelength - 1.0) / 3.0;
            factor = 1.0 / (smooth + (1.0 - smooth) / rope_scale_factor);
        }
        factors[static_cast<std::size_t>(j)] = static_cast<float>(factor);
    }
    return factors;
}

std::shared_ptr<const T3InferenceWeights> load_t3_inference_weights(const TensorSource& source,
                                                                    const engine::core::ExecutionContext& context,
                                                                    TensorStorageType storage_type,
                                                                    bool keep_host_copies) {
    // The host conditioning code walks every table by the width read from "text_emb.weight":
    // all of them must agree with it before the fixed shapes below are asked for.
    check_t3_checkpoint(source);
    auto weights = std::make_shared<T3InferenceWeights>();
    // Only the address is kept, so the context has to outlive any use made of it through the
    // weights.
    weights->context = &context;
    // Sized by what the store holds: a descriptor context of the full default capacity would
    // be a real allocation of that size.
    weights->store = std::make_shared<engine::core::BackendWeightStore>(
        context.backend(), context.backend_type(), "chatterbox.t3.weights",
        store_tensor_count * GGML_PAD(ggml_tensor_overhead(), GGML_MEM_ALIGN));
    engine::core::BackendWeightStore& store = *weights->store;

    const std::vector<std::int64_t> text_emb_shape = source.require_metadata("text_emb.weight").shape;
    const std::vector<std::int64_t> speech_emb_shape = source.require_metadata("speech_emb.weight").shape;
    const std::vector<std::int64_t> text_pos_shape = source.require_metadata("text_pos_emb.emb.weight").shape;
    const std::vector<std::int64_t> speech_pos_shape = source.require_metadata("speech_pos_emb.emb.weight").shape;

    weights->hidden_size = metadata_dim(source, "text_emb.weight", 1);
    weights->speaker_embed_size = metadata_dim(source, "cond_enc.spkr_enc.weight", 1);
    // Head counts cannot be read from the checkpoint, since a {1024, 1024} projection looks the
    // same for any split. 16 heads over a width of 1024 give 64 values per head.
    weights->num_heads = 16;
    weights->perceiver_heads = 4;
    weights->perceiver_queries = metadata_dim(source, "cond_enc.perceiver.pre_attention_query", 1);
    weights->intermediate_size = metadata_dim(source, "tfmr.layers.0.mlp.gate_proj.weight", 0);
    weights->text_vocab_size = metadata_dim(source, "text_emb.weight", 0);
    weights->speech_vocab_size = metadata_dim(source, "speech_emb.weight", 0);
    weights->max_text_positions = metadata_dim(source, "text_pos_emb.emb.weight", 0);
    weights->max_speech_positions = metadata_dim(source, "speech_pos_emb.emb.weight", 0);

    const TensorStorageType s = storage_type;
    const std::string perceiver = "cond_enc.perceiver.";
    // The conditioning tensors from here to the position tables are loaded to the host only and
    // never enter the store.
    weights->spkr_enc_weight = host_tensor(source, "cond_enc.spkr_enc.weight", s, {width, speaker_width});
    weights->spkr_enc_bias = host_f32(source, "cond_enc.spkr_enc.bias", width);
    weights->emotion_adv_fc_weight = host_tensor(source, "cond_enc.emotion_adv_fc.weight", s, {width, 1});
    weights->perceiver_pre_attention_query =
        host_tensor(source, perceiver + "pre_attention_query", s, {1, perceiver_query_count, width});
    weights->perceiver_norm_weight = host_f32(source, perceiver + "attn.norm.weight", width);
    weights->perceiver_norm_bias = host_f32(source, perceiver + "attn.norm.bias", width);
    weights->perceiver_to_q_weight = host_tensor(source, perceiver + "attn.to_q.weight", s, {width, width});
    weights->perceiver_to_q_bias = host_f32(source, perceiver + "attn.to_q.bias", width);
    weights->perceiver_to_k_weight = host_tensor(source, perceiver + "attn.to_k.weight", s, {width, width});
    weights->perceiver_to_k_bias = host_f32(source, perceiver + "attn.to_k.bias", width);
    weights->perceiver_to_v_weight = host_tensor(source, perceiver + "attn.to_v.weight", s, {width, width});
    weights->perceiver_to_v_bias = host_f32(source, perceiver + "attn.to_v.bias", width);
    weights->perceiver_proj_out_weight = host_tensor(source, perceiver + "attn.proj_out.weight", s, {width, width});
    weights->perceiver_proj_out_bias = host_f32(source, perceiver + "attn.proj_out.bias", width);
    weights->text_emb_weight = host_tensor(source, "text_emb.weight", s, text_emb_shape);
    weights->speech_emb_weight = host_tensor(source, "speech_emb.weight", s, speech_emb_shape);
    weights->text_pos_emb_weight = host_tensor(source, "text_pos_emb.emb.weight", s, text_pos_shape);
    weights->speech_pos_emb_weight = host_tensor(source, "speech_pos_emb.emb.weight", s, speech_pos_shape);

    // The final norm follows load_norm: an f32 host copy and an f32 backend tensor, whatever the
    // arguments ask for.
    weights->norm_weight = source.require_f32("tfmr.norm.weight", std::vector<std::int64_t>{width});
    weights->norm = store.load_f32_tensor(source, "tfmr.norm.weight", {width});

    std::vector<float> factors = t3_rope_frequency_factors(weights->head_dim());
    // Read before the call below moves factors away: arguments are evaluated in no fixed order, so
    // asking for the size inside that call could see an emptied vector.
    const auto factor_count = static_cast<std::int64_t>(factors.size());
    weights->rope_freq_factors =
        store.make_f32(engine::core::TensorShape::from_dims({factor_count}), std::move(factors));

    // Each head has one row per vocabulary entry; the check above has already tied that count to
    // the matching embedding table.
    weights->text_head = load_t3_graph_weight(store, source, "text_head.weight", s,
                                              source.require_metadata("text_head.weight").shape, keep_host_copies);
    weights->speech_head = load_t3_graph_weight(store, source, "speech_head.weight", s,
                                                source.require_metadata("speech_head.weight").shape, keep_host_copies);

    // Sized once before the loop, so the reference to a layer and the pointers to its parts stay
    // valid while that layer is filled.
    weights->layers.resize(layer_count);
    for (std::int64_t i = 0; i < layer_count; ++i) {
        const std::string prefix = "tfmr.layers." + std::to_string(i) + ".";
        T3InferenceWeights::TransformerLayer& layer = weights->layers[static_cast<std::size_t>(i)];
        const auto projection = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
            return load_t3_graph_weight(store, source, prefix + name, s, {rows, cols}, keep_host_copies);
        };
        layer.input_layernorm = load_norm(store, source, prefix + "input_layernorm.weight");
        // Weights read by one product, stacked; the width fills whole blocks of every storage type,
        // as a stacked weight needs.
        const auto stacked = [&](std::initializer_list<std::pair<T3GraphWeight*, const char*>> parts, std::int64_t rows) {
            std::vector<engine::core::BackendWeightStore::TensorPart> stack;
            for (const auto& [part, name] : parts) {
                // Host copies stay separate for each part, in f32, even though the backend sees
                // one stacked tensor.
                if (keep_host_copies) part->host_values = source.require_f32(prefix + name, {rows, width});
                stack.push_back({prefix + name, {rows, width}});
            }
            // Only the stacked tensor is returned; the lambda sets no backend value on the parts
            // themselves.
            return store.load_tensor(source, stack, s);
        };
        // The order of the parts fixes the row layout. In the 3072 rows, q takes 0 to 1023, k 1024
        // to 2047 and v 2048 to 3071, so code that splits the product must use the same order.
        layer.qkv_proj = stacked({{&layer.q_proj, "self_attn.q_proj.weight"},
                                  {&layer.k_proj, "self_attn.k_proj.weight"},
                                  {&layer.v_proj, "self_attn.v_proj.weight"}},
                                 width);
        layer.o_proj = projection("self_attn.o_proj.weight", width, width);
        layer.post_attention_layernorm = load_norm(store, source, prefix + "post_attention_layernorm.weight");
        // Gate rows come first, 0 to 4095, then the up rows, 4096 to 8191.
        layer.gate_up_proj = stacked({{&layer.gate_proj, "mlp.gate_proj.weight"}, {&layer.up_proj, "mlp.up_proj.weight"}},
                                     mlp_width);
        layer.down_proj = projection("mlp.down_proj.weight", width, mlp_width);
    }

    // Has to stay behind the last tensor added to the store, and before the weights are returned
    // for use.
    store.upload();
    return weights;
}

}  // namespace engine::models::chatterbox
