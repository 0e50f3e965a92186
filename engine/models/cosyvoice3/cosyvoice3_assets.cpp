/*
 * Opens a model package and checks that its tensors have the shapes the networks need. The loader
 * fills one shared record in a fixed order: the bundle, the tensor sources, then the two
 * dimensions taken from the text embedding's metadata. The expected shapes are computed from that
 * record, so those two values must be set before any check runs. A short table of required tensors
 * is checked first, then the longer list of each network, and last the text tokenizer is built
 * once as a trial.
 */
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/weight_adapter.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/modules/speaker/campplus_tensor_shapes.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer_tensor_shapes.h"
#include "engine/modules/vocoder/hift_vocoder_tensor_shapes.h"

namespace engine::models::cosyvoice3 {
namespace {

constexpr const char* kFamily = "cosyvoice3";
// The shape of this tensor sets the vocabulary and hidden width, so its own entry in the language
// model's list matches by construction.
constexpr const char* kTextEmbedding = "llm.model.model.embed_tokens.weight";

// Which of the record's sources a shape check reads.
enum class CheckedSource { llm, flow, hift };

using Shape = std::vector<std::int64_t>;

// Noise frames the flow decoder's fixed table holds.
constexpr std::int64_t kFlowNoiseFrames = 15000;
// The flow's lookahead convolutions and its DiT's time features and grouped position convolutions.
constexpr std::int64_t kFlowLookaheadChannels = 1024;
// This value and the next two repeat time_frequency_width, position_conv_kernel and
// position_conv_groups of cosyvoice3_dit_config. Change them together, or the checks describe
// other shapes than the runtime is configured for.
constexpr std::int64_t kFlowTimeFeatures = 256;
constexpr std::int64_t kFlowPositionKernel = 31;
constexpr std::int64_t kFlowPositionGroups = 16;

// The shape is a plain function rather than a stored value because hidden_size is known only once
// the file is open. Being a function pointer, it accepts only lambdas without captures.
struct ShapeCheck {
    CheckedSource source;
    const char* name;
    Shape (*shape)(const CosyVoice3Assets&);
};

// In the order the checks run.
const ShapeCheck kShapeChecks[] = {
    {CheckedSource::llm, "speech_embedding.weight", [](const CosyVoice3Assets& a) -> Shape {
         // Speech and control ids share this table and the output head: 6561 + 200 = 6761 rows.
         return {a.speech_rows(), a.hidden_size};
     }},
    {CheckedSource::llm, "llm_decoder.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.speech_rows(), a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.q_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         // The first layer stands for the others here: queries are 14 × 64 = 896 wide, while keys
         // and values are 2 × 64 = 128. The remaining layers are covered by llm_shapes.
         return {a.num_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.k_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.num_kv_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::llm, "llm.model.model.layers.0.self_attn.v_proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.num_kv_heads * a.head_dim, a.hidden_size};
     }},
    {CheckedSource::flow, "input_embedding.weight", [](const CosyVoice3Assets& a) -> Shape {
         // The flow's table has rows for speech tokens only, so a control id from the language
         // model has no entry in it.
         return {a.speech_vocab_size, a.mel_channels};
     }},
    {CheckedSource::flow, "spk_embed_affine_layer.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.mel_channels, a.speaker_width};
     }},
    {CheckedSource::flow, "decoder.rand_noise", [](const CosyVoice3Assets& a) -> Shape {
         return {1, a.mel_channels, kFlowNoiseFrames};
     }},
    {CheckedSource::flow, "decoder.estimator.input_embed.proj.weight", [](const CosyVoice3Assets& a) -> Shape {
         // Four blocks of mel width enter the estimator, 4 × 80 = 320 channels: the latent, the
         // prompt mel, the token features and the speaker vector.
         return {a.flow_width, 4 * a.mel_channels};
     }},
    {CheckedSource::flow, "decoder.estimator.proj_out.weight", [](const CosyVoice3Assets& a) -> Shape {
         return {a.mel_channels, a.flow_width};
     }},
    {CheckedSource::hift, "conv_pre.parametrizations.weight.original1", [](const CosyVoice3Assets& a) -> Shape {
         const modules::HiftVocoderConfig hift = modules::hift_cosyvoice3_config();
         return {hift.base_channels, a.mel_channels, hift.conv_pre_kernel_size};
     }},
    {CheckedSource::hift, "conv_post.parametrizations.weight.original1", [](const CosyVoice3Assets&) -> Shape {
         // The output convolution takes the base width halved by every upsampling stage.
         const modules::HiftVocoderConfig hift = modules::hift_cosyvoice3_config();
         return {modules::hift_spectral_channels,
                 hift.base_channels >> static_cast<int>(hift.upsample_rates.size()),
                 modules::hift_conv_post_kernel};
     }},
};

// The Qwen2 language model with its speech embedding and head.
assets::ExpectedTensorShapes llm_shapes(const CosyVoice3Assets& a) {
    assets::ExpectedTensorShapes t;
    const std::int64_t h = a.hidden_size;
    const std::int64_t q = a.num_heads * a.head_dim;
    // Two key/value heads serve fourteen query heads, so this width differs from q and the two
    // must not be swapped. The output projection maps q back to h.
    const std::int64_t kv = a.num_kv_heads * a.head_dim;
    t.add(kTextEmbedding, {a.text_vocab_size, h});
    for (std::int64_t i = 0; i < a.num_layers; ++i) {
        const std::string layer = "llm.model.model.layers." + std::to_string(i);
        t.add(layer + ".input_layernorm.weight", {h});
        t.linear(layer + ".self_attn.q_proj", q, h);
        // The output width comes before the input width, as in the stored weight's shape.
        t.linear(layer + ".self_attn.k_proj", kv, h);
        t.linear(layer + ".self_attn.v_proj", kv, h);
        t.linear(layer + ".self_attn.o_proj", h, q, false);
        t.add(layer + ".post_attention_layernorm.weight", {h});
        t.linear(layer + ".mlp.gate_proj", a.intermediate_size, h, false);
        t.linear(layer + ".mlp.up_proj", a.intermediate_size, h, false);
        t.linear(layer + ".mlp.down_proj", h, a.intermediate_size, false);
    }
    t.add("llm.model.model.norm.weight", {h});
    t.add("speech_embedding.weight", {a.speech_rows(), h});
    t.linear("llm_decoder", a.speech_rows(), h, false);
    return t;
}

// The token-to-mel flow: token table, lookahead convolutions and the DiT estimator.
assets::ExpectedTensorShapes flow_shapes(const CosyVoice3Assets& a) {
    assets::ExpectedTensorShapes t;
    const std::int64_t w = a.flow_width;
    const std::int64_t mel = a.mel_channels;
    // With the default dimensions this is 16 × 64 = 1024, equal to the flow width, but the two are
    // separate settings and the projections below map between them.
    const std::int64_t attention = a.flow_heads * a.flow_head_dim;
    t.add("input_embedding.weight", {a.speech_vocab_size, mel});
    t.linear("spk_embed_affine_layer", mel, a.speaker_width);
    // The kernel spans the token itself and the lookahead, 3 + 1 = 4, which is the size the
    // condition graph pads for.
    t.conv1d("pre_lookahead_layer.conv1", kFlowLookaheadChannels, mel, a.lookahead + 1);
    t.conv1d("pre_lookahead_layer.conv2", mel, kFlowLookaheadChannels, 3);
    t.add("decoder.rand_noise", {1, mel, kFlowNoiseFrames});
    const std::string e = "decoder.estimator.";
    t.linear(e + "time_embed.time_mlp.0", w, kFlowTimeFeatures);
    t.linear(e + "time_embed.time_mlp.2", w, w);
    t.linear(e + "input_embed.proj", w, 4 * mel);
    for (const char* conv : {"conv1.0", "conv2.0"}) {
        // A grouped convolution's weight holds only the input channels of one group: 1024 / 16 =
        // 64.
        t.conv1d(e + "input_embed.conv_pos_embed." + conv, w, w / kFlowPositionGroups, kFlowPositionKernel);
    }
    for (std::int64_t i = 0; i < a.flow_depth; ++i) {
        const std::string block = e + "transformer_blocks." + std::to_string(i);
        // Each block's modulation layer yields six values per channel, 6 × 1024 = 6144. The final
        // norm below needs two, its scale and shift.
        t.linear(block + ".attn_norm.linear", 6 * w, w);
        t.linear(block + ".attn.to_q", attention, w);
        t.linear(block + ".attn.to_k", attention, w);
        t.linear(block + ".attn.to_v", attention, w);
        t.linear(block + ".attn.to_out.0", w, attention);
        t.linear(block + ".ff.ff.0.0", a.flow_ff_mult * w, w);
        t.linear(block + ".ff.ff.2", w, a.flow_ff_mult * w);
    }
    t.linear(e + "norm_out.linear", 2 * w, w);
    t.linear(e + "proj_out", mel, w);
    return t;
}

// The speech tokenizer's encoder blocks are counted in the file, as its loader counts them.
std::int64_t speech_tokenizer_blocks(const assets::TensorSource& source, const std::string& prefix) {
    // Probes indices from 0 and stops at the first one missing, so blocks 0, 1 and 3 would count
    // as 2.
    std::int64_t blocks = 0;
    while (source.has_tensor(prefix + ".encoder.blocks." + std::to_string(blocks) + ".attn_ln.weight")) ++blocks;
    return blocks;
}

const assets::TensorSource& checked_source(const CosyVoice3Assets& a, CheckedSource which) {
    switch (which) {
        case CheckedSource::llm: return *a.llm_weights;
        case CheckedSource::flow: return *a.flow_weights;
        // Leaves the switch for the return below, which gives the function a result on every path.
        case CheckedSource::hift: break;
    }
    return *a.hift_weights;
}

// A package without such a file is no error here: the loader stores the empty string and goes on.
std::string first_gguf_file(const assets::ResourceBundle& bundle) {
    for (const runtime::NamedAsset& file : bundle.files()) {
        if (file.path.extension() == ".gguf") return file.path.string();
    }
    return {};
}

}  // namespace

assets::ExpectedTensorShapes cosyvoice3_tensor_shapes(const CosyVoice3Assets& a, CosyVoice3Network network) {
    switch (network) {
        case CosyVoice3Network::llm: return llm_shapes(a);
        case CosyVoice3Network::flow: return flow_shapes(a);
        case CosyVoice3Network::hift: return modules::hift_vocoder_tensor_shapes(modules::hift_cosyvoice3_config());
        case CosyVoice3Network::campplus: {
            modules::CampplusEncoderConfig speaker;
            // Ties the speaker encoder's output to the width that the flow's speaker projection
            // takes as input.
            speaker.embedding_size = a.speaker_width;
            return modules::campplus_tensor_shapes(speaker);
        }
        // This list depends on the file as well as on the record, so it is built after the switch.
        // With no source the block count is 0.
        case CosyVoice3Network::speech_tokenizer: break;
    }
    const modules::S3TokenizerConfig tokenizer;
    const std::int64_t blocks =
        a.speech_tokenizer_weights ? speech_tokenizer_blocks(*a.speech_tokenizer_weights, tokenizer.prefix) : 0;
    return modules::s3_tokenizer_tensor_shapes(tokenizer, blocks);
}

std::shared_ptr<const CosyVoice3Assets> load_cosyvoice3_assets(const std::filesystem::path& model_path) {
    auto loaded = std::make_shared<CosyVoice3Assets>();
    // The record is writable only inside this function; callers receive it as a pointer to const.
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
    // The rank must be tested before the two entries are read. The first is the row count, the
    // second the width.
    if (embedding.size() != 2) throw std::runtime_error("CosyVoice3 LLM embedding must be rank 2");
    a.text_vocab_size = embedding[0];
    a.hidden_size = embedding[1];

    for (const ShapeCheck& check : kShapeChecks) {
        // Checks run in table order and stop at the first failure, so the order decides which
        // tensor is reported.
        assets::require_tensor_shape(checked_source(a, check.source), check.name, check.shape(a));
    }
    // Every other tensor the sessions will read, where the package holds it; the text model's
    // tensors are never read.
    const std::pair<CosyVoice3Network, const assets::TensorSourcePtr*> networks[] = {
        {CosyVoice3Network::llm, &a.llm_weights},
        {CosyVoice3Network::flow, &a.flow_weights},
        {CosyVoice3Network::hift, &a.hift_weights},
        {CosyVoice3Network::campplus, &a.campplus_weights},
        {CosyVoice3Network::speech_tokenizer, &a.speech_tokenizer_weights},
    };
    for (const auto& [network, source] : networks) {
        // The table holds addresses of the record's source pointers, hence the two dereferences:
        // one to the pointer, one to the source.
        assets::check_present_tensor_shapes(**source, cosyvoice3_tensor_shapes(a, network));
    }
    // Sessions build the tokenizer when they are created; files it could never be built from are
    // refused here instead.
    try {
        // The tokenizer receives the record itself, so this step comes after all its fields are
        // filled. The temporary is destroyed at once; only whether it could be built matters. A
        // failure keeps its own text inside the new message.
        CosyVoice3TextTokenizer{loaded};
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("CosyVoice3 text tokenizer files are invalid (") + error.what() + ")");
    }
    return loaded;
}

}  // namespace engine::models::cosyvoice3
