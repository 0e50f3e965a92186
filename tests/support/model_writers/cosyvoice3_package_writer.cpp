#include "tests/support/model_writers/cosyvoice3_package_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/assets/gguf_conversion.h"
#include "engine/model_spec/builtin_model_specs.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"
#include "tests/support/model_writers/byte_level_bpe_writer.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {
namespace {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::int64_t kSpeechVocabulary = 6561;  // ids from here on are control tokens
constexpr std::int64_t kControlRows = 200;

// The family's fixed sizes (the language model's width H is the options').
constexpr std::int64_t kLlmLayers = 24;
constexpr std::int64_t kLlmQueryWidth = 14 * 64;
constexpr std::int64_t kLlmKeyValueWidth = 2 * 64;
constexpr std::int64_t kLlmIntermediate = 4864;
constexpr std::int64_t kMel = 80;
constexpr std::int64_t kSpeaker = 192;
constexpr std::int64_t kLookaheadChannels = 1024;
constexpr std::int64_t kFlowTimeFeatures = 256;
constexpr std::int64_t kFlowPositionKernel = 31;
constexpr std::int64_t kFlowPositionGroups = 16;
constexpr std::int64_t kFlowNoiseFrames = 15000;
constexpr std::int64_t kFlowLookahead = 3;
constexpr std::int64_t kHiftBaseChannels = 512;
constexpr std::int64_t kTokenizerWidth = 1280;
constexpr std::int64_t kTokenizerMels = 128;
constexpr std::int64_t kTokenizerBlocks = 6;
constexpr std::int64_t kTokenizerFsmnKernel = 31;
constexpr std::int64_t kTokenizerDigits = 8;
constexpr std::int64_t kCampplusEmbedding = 192;

// Demo mode: the fixed column that keeps control ids from being drawn.
constexpr double kDemoColumnValue = 1.0;
constexpr double kDemoControlValue = -8.0;
constexpr double kDemoResidualScale = 0.05;
constexpr double kDemoEmbeddingRange = 0.05;

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    return hash;
}

std::int64_t fan_in(const Shape& shape) {
    std::int64_t product = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) product *= shape[i];
    return product;
}

// The rules of the header, one builder per kind of tensor.
class Inventory {
public:
    void add(std::string name, Shape shape, double low, double high) {
        tensors_.push_back(SyntheticTensor{std::move(name), std::move(shape), low, high});
    }
    void symmetric(std::string name, Shape shape, double range) { add(std::move(name), std::move(shape), -range, range); }
    // A matrix or kernel scaled by its fan-in, times `factor`.
    void weight(std::string name, Shape shape, double factor = 1.0) {
        const double range = factor / std::sqrt(static_cast<double>(fan_in(shape)));
        symmetric(std::move(name), std::move(shape), range);
    }
    void bias(std::string name, std::int64_t width) { symmetric(std::move(name), {width}, 0.05); }
    void linear(const std::string& name, std::int64_t out, std::int64_t in, bool with_bias) {
        weight(name + ".weight", {out, in});
        if (with_bias) bias(name + ".bias", out);
    }
    void conv(const std::string& name, Shape shape, bool with_bias) {
        const std::int64_t out = shape.front();
        weight(name + ".weight", std::move(shape));
        if (with_bias) bias(name + ".bias", out);
    }
    void norm_scale(std::string name, std::int64_t width) { add(std::move(name), {width}, 0.8, 1.2); }
    void layer_norm(const std::string& name, std::int64_t width) {
        norm_scale(name + ".weight", width);
        bias(name + ".bias", width);
    }
    void batch_norm(const std::string& name, std::int64_t channels, bool affine) {
        if (affine) layer_norm(name, channels);
        symmetric(name + ".running_mean", {channels}, 0.1);
        add(name + ".running_var", {channels}, 0.5, 1.5);
    }
    void fix_column(std::int64_t from_row, double value) {
        tensors_.back().fixed_from_row = from_row;
        tensors_.back().fixed_value = value;
    }

    SyntheticComponent finish(std::string prefix) { return {std::move(prefix), std::move(tensors_)}; }

private:
    std::vector<SyntheticTensor> tensors_;
};

void add_embedding(Inventory& inventory, std::string name, Shape shape, bool demo) {
    if (demo) {
        inventory.symmetric(std::move(name), std::move(shape), kDemoEmbeddingRange);
        inventory.fix_column(0, kDemoColumnValue);
    } else {
        inventory.symmetric(std::move(name), std::move(shape), 0.5);
    }
}

SyntheticComponent language_model(const CosyVoice3PackageOptions& options) {
    const std::int64_t h = options.hidden_size;
    const double residual = options.demo ? kDemoResidualScale : 1.0;
    Inventory inventory;
    add_embedding(inventory, "llm.model.model.embed_tokens.weight", {options.text_vocab_size, h}, options.demo);
    for (std::int64_t i = 0; i < kLlmLayers; ++i) {
        const std::string layer = "llm.model.model.layers." + std::to_string(i);
        inventory.norm_scale(layer + ".input_layernorm.weight", h);
        inventory.linear(layer + ".self_attn.q_proj", kLlmQueryWidth, h, true);
        inventory.linear(layer + ".self_attn.k_proj", kLlmKeyValueWidth, h, true);
        inventory.linear(layer + ".self_attn.v_proj", kLlmKeyValueWidth, h, true);
        inventory.weight(layer + ".self_attn.o_proj.weight", {h, kLlmQueryWidth}, residual);
        inventory.norm_scale(layer + ".post_attention_layernorm.weight", h);
        inventory.linear(layer + ".mlp.gate_proj", kLlmIntermediate, h, false);
        inventory.linear(layer + ".mlp.up_proj", kLlmIntermediate, h, false);
        inventory.weight(layer + ".mlp.down_proj.weight", {h, kLlmIntermediate}, residual);
    }
    inventory.norm_scale("llm.model.model.norm.weight", h);
    add_embedding(inventory, "speech_embedding.weight", {options.speech_embedding_rows, h}, options.demo);
    inventory.weight("llm_decoder.weight", {kSpeechVocabulary + kControlRows, h});
    if (options.demo) inventory.fix_column(kSpeechVocabulary, kDemoControlValue);
    return inventory.finish("llm");
}

SyntheticComponent flow(const CosyVoice3PackageOptions& options) {
    const std::int64_t width = options.flow_width;
    const std::int64_t blocks = options.flow_blocks;
    Inventory inventory;
    inventory.symmetric("input_embedding.weight", {kSpeechVocabulary, kMel}, 0.5);
    inventory.linear("spk_embed_affine_layer", kMel, kSpeaker, true);
    inventory.conv("pre_lookahead_layer.conv1", {kLookaheadChannels, kMel, kFlowLookahead + 1}, true);
    inventory.conv("pre_lookahead_layer.conv2", {kMel, kLookaheadChannels, 3}, true);
    inventory.symmetric("decoder.rand_noise", {1, kMel, kFlowNoiseFrames}, std::sqrt(3.0));
    const std::string estimator = "decoder.estimator.";
    inventory.linear(estimator + "time_embed.time_mlp.0", width, kFlowTimeFeatures, true);
    inventory.linear(estimator + "time_embed.time_mlp.2", width, width, true);
    inventory.linear(estimator + "input_embed.proj", width, 4 * kMel, true);
    for (const char* conv : {"conv1.0", "conv2.0"}) {
        inventory.conv(estimator + "input_embed.conv_pos_embed." + conv,
                       {width, width / kFlowPositionGroups, kFlowPositionKernel}, true);
    }
    for (std::int64_t i = 0; i < blocks; ++i) {
        const std::string block = estimator + "transformer_blocks." + std::to_string(i);
        inventory.linear(block + ".attn_norm.linear", 6 * width, width, true);
        for (const char* projection : {".attn.to_q", ".attn.to_k", ".attn.to_v", ".attn.to_out.0"}) {
            inventory.linear(block + projection, width, width, true);
        }
        inventory.linear(block + ".ff.ff.0.0", 2 * width, width, true);
        inventory.linear(block + ".ff.ff.2", width, 2 * width, true);
    }
    inventory.linear(estimator + "norm_out.linear", 2 * width, width, true);
    inventory.linear(estimator + "proj_out", kMel, width, true);
    return inventory.finish("flow");
}

// The vocoder's names and shapes are those of the shared HiFT writer at the family's geometry;
// only the values follow this package's formula.
SyntheticComponent vocoder() {
    engine::modules::HiftVocoderConfig config = tiny_hift_cosyvoice3_config(kHiftBaseChannels);
    TensorFileBuilder layout(0);
    add_hift_vocoder_tensors(layout, config);
    Inventory inventory;
    for (const engine::io::SafeTensorWriteEntry& entry : layout.entries()) {
        const std::string& name = entry.name;
        if (name.ends_with(".original0")) {
            inventory.add(name, entry.shape, 0.4, 1.2);
        } else if (name.ends_with(".original1")) {
            inventory.symmetric(name, entry.shape, 1.0);
        } else if (name.ends_with(".alpha")) {
            inventory.add(name, entry.shape, 0.5, 1.5);
        } else if (name == "f0_predictor.classifier.weight") {
            inventory.weight(name, entry.shape, 60.0);
        } else if (name == "f0_predictor.classifier.bias") {
            inventory.add(name, entry.shape, 150.0, 190.0);  // F0 mostly voiced, 80 to 300 Hz
        } else if (name == "m_source.l_linear.weight") {
            inventory.symmetric(name, entry.shape, 0.5);
        } else if (name.ends_with(".bias")) {
            inventory.bias(name, entry.shape.front());
        } else {
            inventory.weight(name, entry.shape);
        }
    }
    return inventory.finish("hift");
}

// CAM++ with its batch norms merged into the convolutions, as this family ships it.
SyntheticComponent speaker_encoder() {
    Inventory inventory;
    const std::string p = "speaker_encoder.";
    inventory.conv(p + "head.conv1", {32, 1, 3, 3}, true);
    for (const char* layer : {"head.layer1", "head.layer2"}) {
        for (int block = 0; block < 2; ++block) {
            const std::string name = p + layer + "." + std::to_string(block);
            inventory.conv(name + ".conv1", {32, 32, 3, 3}, true);
            inventory.conv(name + ".conv2", {32, 32, 3, 3}, true);
            if (block == 0) inventory.conv(name + ".shortcut.0", {32, 32, 1, 1}, true);
        }
    }
    inventory.conv(p + "head.conv2", {32, 32, 3, 3}, true);
    inventory.conv(p + "xvector.tdnn.linear", {128, 320, 5}, true);
    constexpr std::int64_t layers[] = {12, 24, 16};
    constexpr std::int64_t channels[] = {128, 256, 512};
    for (int b = 0; b < 3; ++b) {
        const std::string block = p + "xvector.block" + std::to_string(b + 1) + ".tdnnd";
        for (std::int64_t i = 1; i <= layers[b]; ++i) {
            const std::string layer = block + std::to_string(i);
            const std::int64_t in = channels[b] + 32 * (i - 1);
            inventory.batch_norm(layer + ".nonlinear1.batchnorm", in, true);
            inventory.conv(layer + ".linear1", {128, in, 1}, true);
            inventory.conv(layer + ".cam_layer.linear_local", {32, 128, 3}, false);
            inventory.conv(layer + ".cam_layer.linear1", {64, 128, 1}, true);
            inventory.conv(layer + ".cam_layer.linear2", {32, 64, 1}, true);
        }
        const std::string transit = p + "xvector.transit" + std::to_string(b + 1);
        const std::int64_t c = channels[b] + 32 * layers[b];
        inventory.batch_norm(transit + ".nonlinear.batchnorm", c, true);
        inventory.conv(transit + ".linear", {c / 2, c, 1}, true);
    }
    inventory.conv(p + "xvector.dense.linear", {kCampplusEmbedding, 1024, 1}, false);
    inventory.batch_norm(p + "xvector.dense.nonlinear.batchnorm", kCampplusEmbedding, false);
    return inventory.finish("campplus");
}

// The S3 speech tokenizer (version 2): six encoder blocks at full width.
SyntheticComponent speech_tokenizer() {
    Inventory inventory;
    const std::string e = "tokenizer.encoder.";
    inventory.conv(e + "conv1", {kTokenizerWidth, kTokenizerMels, 3}, true);
    inventory.conv(e + "conv2", {kTokenizerWidth, kTokenizerWidth, 3}, true);
    for (std::int64_t i = 0; i < kTokenizerBlocks; ++i) {
        const std::string block = e + "blocks." + std::to_string(i);
        inventory.layer_norm(block + ".attn_ln", kTokenizerWidth);
        inventory.linear(block + ".attn.query", kTokenizerWidth, kTokenizerWidth, true);
        inventory.linear(block + ".attn.key", kTokenizerWidth, kTokenizerWidth, false);
        inventory.linear(block + ".attn.value", kTokenizerWidth, kTokenizerWidth, true);
        inventory.linear(block + ".attn.out", kTokenizerWidth, kTokenizerWidth, true);
        inventory.conv(block + ".attn.fsmn_block", {kTokenizerWidth, 1, kTokenizerFsmnKernel}, false);
        inventory.layer_norm(block + ".mlp_ln", kTokenizerWidth);
        inventory.linear(block + ".mlp.0", 4 * kTokenizerWidth, kTokenizerWidth, true);
        inventory.linear(block + ".mlp.2", kTokenizerWidth, 4 * kTokenizerWidth, true);
    }
    inventory.linear("tokenizer.quantizer._codebook.project_down", kTokenizerDigits, kTokenizerWidth, true);
    return inventory.finish("speech_tokenizer");
}

// The family reads no tensor of the text model; one keeps its name space present.
SyntheticComponent text_model(const CosyVoice3PackageOptions& options) {
    Inventory inventory;
    inventory.norm_scale("model.norm.weight", options.hidden_size);
    return inventory.finish("blank_en");
}

class SyntheticTensorSource final : public engine::assets::TensorSource {
public:
    SyntheticTensorSource(SyntheticComponent component, std::uint64_t seed)
        : component_(std::move(component)), seed_(seed), path_("synthetic:" + component_.prefix) {
        for (std::size_t i = 0; i < component_.tensors.size(); ++i) {
            index_.emplace(component_.tensors[i].name, i);
        }
    }

    const fs::path& source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override { return index_.contains(std::string(name)); }
    engine::assets::TensorMetadata require_metadata(std::string_view name) const override {
        const SyntheticTensor& tensor = find(name);
        return {tensor.name, "F32", tensor.shape};
    }
    std::vector<engine::assets::TensorMetadata> tensors() const override {
        std::vector<engine::assets::TensorMetadata> records;
        for (const SyntheticTensor& tensor : component_.tensors) records.push_back({tensor.name, "F32", tensor.shape});
        engine::assets::sort_by_name(records);
        return records;
    }
    engine::assets::RawTensorData require_tensor_data(std::string_view name) const override {
        const SyntheticTensor& tensor = find(name);
        const std::vector<float> values = synthetic_tensor_values(tensor, component_.prefix, seed_);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return {tensor.name, "F32", tensor.shape, std::move(bytes)};
    }
    std::vector<float> require_f32(std::string_view name,
                                   const engine::assets::ExpectedShape& expected_shape) const override {
        const SyntheticTensor& tensor = find(name);
        if (expected_shape && *expected_shape != tensor.shape) {
            throw std::runtime_error("tensor shape mismatch for " + tensor.name);
        }
        return synthetic_tensor_values(tensor, component_.prefix, seed_);
    }
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const engine::assets::ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }
    std::int64_t require_i64_scalar(std::string_view name) const override {
        throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
    }

private:
    const SyntheticTensor& find(std::string_view name) const {
        const auto found = index_.find(std::string(name));
        if (found == index_.end()) throw std::runtime_error("missing tensor: " + std::string(name));
        return component_.tensors[found->second];
    }

    SyntheticComponent component_;
    std::uint64_t seed_;
    fs::path path_;
    std::unordered_map<std::string, std::size_t> index_;
};

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The BlankEN tokenizer files and the two configuration files the family never reads.
void write_side_files(const fs::path& directory, const CosyVoice3PackageOptions& options) {
    const fs::path blank_en = directory / "CosyVoice-BlankEN";
    const ByteLevelBpe bpe{cosyvoice3_vocabulary_words(), {}};
    const ByteLevelBpeFiles files = write_byte_level_bpe(blank_en, bpe);
    write_text(blank_en / "tokenizer_config.json",
               "{\"tokenizer_class\": \"Qwen2Tokenizer\", \"model_max_length\": 32768, \"added_tokens_decoder\": " +
                   added_tokens_decoder_json(bpe, files) + "}");
    write_text(blank_en / "config.json",
               "{\"architectures\": [\"Qwen2ForCausalLM\"], \"model_type\": \"qwen2\", \"hidden_size\": " +
                   std::to_string(options.hidden_size) + ", \"vocab_size\": " +
                   std::to_string(options.text_vocab_size) + ", \"note\": \"synthetic package\"}");
    write_text(directory / "cosyvoice3.yaml",
               "# Synthetic CosyVoice3 package: the family takes its dimensions from the tensors.\n"
               "sample_rate: 24000\nllm_input_size: " +
                   std::to_string(options.hidden_size) + "\nspeech_token_size: 6561\nseed: " +
                   std::to_string(options.seed) + "\n");
}

std::string type_name(engine::assets::TensorStorageType type) {
    switch (type) {
        case engine::assets::TensorStorageType::f32: return "f32";
        case engine::assets::TensorStorageType::q8_0: return "q8_0";
        default: break;
    }
    throw std::runtime_error("CosyVoice3 synthetic package supports the weight types f32 and q8_0");
}

}  // namespace

std::uint64_t synthetic_tensor_key(std::string_view packed_name, std::uint64_t seed) {
    return mix64(fnv1a64(packed_name) ^ mix64(seed));
}

std::vector<float> synthetic_tensor_values(const SyntheticTensor& tensor, std::string_view prefix,
                                           std::uint64_t seed) {
    const std::uint64_t key = synthetic_tensor_key(std::string(prefix) + "/" + tensor.name, seed);
    std::vector<float> values(static_cast<std::size_t>(element_count(tensor.shape)));
    const double span = tensor.high - tensor.low;
    std::uint64_t counter = key;
    for (float& value : values) {
        counter += kGolden;
        const double u = static_cast<double>(mix64(counter) >> 40) / 16777216.0;
        value = static_cast<float>(tensor.low + span * u);
    }
    if (tensor.fixed_from_row >= 0 && tensor.shape.size() >= 2) {
        const std::int64_t columns = fan_in(tensor.shape);
        for (std::int64_t row = tensor.fixed_from_row; row < tensor.shape.front(); ++row) {
            values[static_cast<std::size_t>(row * columns)] = static_cast<float>(tensor.fixed_value);
        }
    }
    return values;
}

std::vector<SyntheticComponent> cosyvoice3_package_inventory(const CosyVoice3PackageOptions& options) {
    std::vector<SyntheticComponent> components;
    components.push_back(language_model(options));
    components.push_back(flow(options));
    components.push_back(vocoder());
    components.push_back(speaker_encoder());
    components.push_back(speech_tokenizer());
    components.push_back(text_model(options));
    return components;
}

engine::assets::TensorSourcePtr make_synthetic_tensor_source(SyntheticComponent component, std::uint64_t seed) {
    return std::make_shared<const SyntheticTensorSource>(std::move(component), seed);
}

fs::path write_cosyvoice3_package(const fs::path& directory, const CosyVoice3PackageOptions& options) {
    return write_cosyvoice3_package(directory, options, cosyvoice3_package_inventory(options));
}

fs::path write_cosyvoice3_package(const fs::path& directory, const CosyVoice3PackageOptions& options,
                                  const std::vector<SyntheticComponent>& components) {
    const fs::path gguf = directory / ("cosyvoice3-" + type_name(options.weight_type) + ".gguf");
    write_side_files(directory, options);
    std::vector<engine::assets::TensorSourceInput> inputs;
    std::vector<engine::assets::TensorSourcePtr> sources;
    for (const SyntheticComponent& component : components) {
        inputs.push_back({directory / (component.prefix + ".synthetic"), component.prefix});
        sources.push_back(make_synthetic_tensor_source(component, options.seed));
    }
    const std::string spec(engine::model_spec::detail::builtin_model_specs().at("cosyvoice3"));
    engine::assets::convert_tensor_sources_to_gguf(inputs, sources, gguf, options.weight_type, true, true, directory,
                                                   {}, engine::assets::GgufEmbeddedModelSpec{"cosyvoice3", spec},
                                                   {});
    return gguf;
}

const std::vector<std::string>& cosyvoice3_vocabulary_words() {
    static const std::vector<std::string> words{
        "You", " are", " a", " helpful", " assistant", ".", "Hello", " world", " speak", " slowly", " the",
        " and", " of", " to", " in", " is", " it", " that", " this", " with", " for", " on", " voice",
    };
    return words;
}

}  // namespace model_writers
