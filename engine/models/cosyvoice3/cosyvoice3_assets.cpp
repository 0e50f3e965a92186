#include "engine/models/cosyvoice3/cosyvoice3_assets.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/weight_adapter.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "engine/model_spec/spec_resources.h"

namespace engine::models::cosyvoice3 {
namespace {

constexpr const char* kFamily = "cosyvoice3";
constexpr const char* kTextEmbedding = "llm.model.model.embed_tokens.weight";

// Which of the record's sources a shape check reads.
enum class CheckedSource { llm, flow, hift };

using Shape = std::vector<std::int64_t>;

// Noise frames the flow decoder's fixed table holds; HiFT's input and output convolutions.
constexpr std::int64_t kFlowNoiseFrames = 15000;
constexpr std::int64_t kHiftBaseChannels = 512;
constexpr std::int64_t kHiftConvPreKernel = 5;
constexpr std::int64_t kHiftConvPostChannels = 18;  // inverse-STFT bins: 2 · (16 / 2 + 1)
constexpr std::int64_t kHiftConvPostIn = 64;        // 512 halved by each of three upsamplings
constexpr std::int64_t kHiftConvPostKernel = 7;

struct ShapeCheck {
    CheckedSource source;
    const char* name;
    Shape (*shape)(const CosyVoice3Assets&);
};

// In the order the checks run.
const ShapeCheck kShapeChecks[] = {
    {CheckedSource::llm, "speech_embedding.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.speech_rows(), a.hidden_size};
     }},
    {CheckedSource::llm, "llm_decoder.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.speech_rows(), a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.q_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.num_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.k_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.num_kv_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.v_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.num_kv_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::flow, "input_embedding.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.speech_vocab_size, a.mel_channels};
     }},
    {CheckedSource::flow, "spk_embed_affine_layer.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.mel_channels, a.speaker_width};
     }},
    {CheckedSource::flow, "decoder.rand_noise", [](const CosyVoice3Assets& a) -> Shape {
         return {1, a.mel_channels, kFlowNoiseFrames};
     }},
    {CheckedSource::flow, "decoder.estimator.input_embed.proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.flow_width, 4 * a.mel_channels};
     }},
    {CheckedSource::flow, "decoder.estimator.proj_out.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.mel_channels, a.flow_width};
     }},
    {CheckedSource::hift, "conv_pre.parametrizations.weight.original1", [](const CosyVoice3Assets& a) -> Shape {
         return {kHiftBaseChannels, a.mel_channels, kHiftConvPreKernel};
     }},
    {CheckedSource::hift, "conv_post.parametrizations.weight.original1", [](const CosyVoice3Assets&) -> Shape {
         return {kHiftConvPostChannels, kHiftConvPostIn, kHiftConvPostKernel};
     }},
};

const assets::TensorSource& checked_source(const CosyVoice3Assets& a, CheckedSource which) {
    switch (which) {
        case CheckedSource::llm: return *a.llm_weights;
        case CheckedSource::flow: return *a.flow_weights;
        case CheckedSource::hift: break;
    }
    return *a.hift_weights;
}

std::string first_gguf_file(const assets::ResourceBundle& bundle) {
    for (const runtime::NamedAsset& file : bundle.files()) {
        if (file.path.extension() == ".gguf") return file.path.string();
    }
    return {};
}

}  // namespace

std::shared_ptr<const CosyVoice3Assets> load_cosyvoice3_assets(const std::filesystem::path& model_path) {
    auto loaded = std::make_shared<CosyVoice3Assets>();
    CosyVoice3Assets& a = *loaded;
    a.resources = model_spec::load_resource_bundle_for_family(model_path, kFamily);
    a.model_root = a.resources.model_root().string();
    a.gguf_path = first_gguf_file(a.resources);
    a.llm_weights = a.resources.open_tensor_source("llm_weights");
    a.flow_weights = a.resources.open_tensor_source("flow_weights");
    a.hift_weights = a.resources.open_tensor_source("hift_weights");
    a.campplus_weights = a.resources.open_tensor_source("campplus_weights");
    a.speech_tokenizer_weights = a.resources.open_tensor_source("speech_tokenizer_weights");
    a.blank_en_weights = a.resources.open_tensor_source("blank_en_weights");

    const std::vector<std::int64_t> embedding = a.llm_weights->require_metadata(kTextEmbedding).shape;
    if (embedding.size() != 2) throw std::runtime_error("CosyVoice3 LLM embedding must be rank 2");
    a.text_vocab_size = embedding[0];
    a.hidden_size = embedding[1];

    for (const ShapeCheck& check : kShapeChecks) {
        assets::require_tensor_shape(checked_source(a, check.source), check.name, check.shape(a));
    }
    // Sessions build the tokenizer when they are created; files it could never be built from are
    // refused here instead.
    try {
        CosyVoice3TextTokenizer{loaded};
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("CosyVoice3 text tokenizer files are invalid (") + error.what() + ")");
    }
    return loaded;
}

}  // namespace engine::models::cosyvoice3
