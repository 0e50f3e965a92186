/*
 * Assembles a synthetic CosyVoice3 package: six tensor components, the tokenizer and configuration
 * files, and one GGUF that holds the components. The language model and the flow are spelled out
 * here with sizes partly set by the options, while the vocoder, the speaker encoder and the speech
 * tokenizer come from shared helpers and have fixed sizes. The inventory can be built and altered
 * separately, then passed to the second form of write_cosyvoice3_package. Demo mode steers the
 * language model through column 0 of its embeddings and its output layer.
 */
#include "tests/support/model_writers/cosyvoice3_package_writer.h"

#include <cmath>
#include <utility>

#include "tests/support/model_writers/byte_level_bpe_writer.h"
#include "tests/support/model_writers/hift_model_writer.h"

namespace model_writers {
namespace {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kSpeechVocabulary = 6561;  // ids from here on are control tokens
// Together with the speech ids this gives the output layer 6561 + 200 = 6761 rows.
constexpr std::int64_t kControlRows = 200;

// The family's fixed sizes (the language model's width H is the options').
constexpr std::int64_t kLlmLayers = 24;
// The attention widths do not depend on H: 14 query heads of 64 make 896, and 2 key/value heads
// make 128, so seven query heads share each key/value head. The projections map H to these widths,
// and o_proj maps 896 back to H.
constexpr std::int64_t kLlmQueryWidth = 14 * 64;
constexpr std::int64_t kLlmKeyValueWidth = 2 * 64;
constexpr std::int64_t kLlmIntermediate = 4864;
constexpr std::int64_t kMel = 80;
constexpr std::int64_t kSpeaker = 192;
constexpr std::int64_t kLookaheadChannels = 1024;
constexpr std::int64_t kFlowTimeFeatures = 256;
constexpr std::int64_t kFlowPositionKernel = 31;
// The flow width must be a multiple of this, as each group of the position convolutions sees width
// / 16 channels; a width of 64 gives 4.
constexpr std::int64_t kFlowPositionGroups = 16;
constexpr std::int64_t kFlowNoiseFrames = 15000;
constexpr std::int64_t kFlowLookahead = 3;
constexpr std::int64_t kHiftBaseChannels = 512;

// Demo mode: the fixed column that keeps control ids from being drawn.
constexpr double kDemoColumnValue = 1.0;
// Negative to push the control rows down; stop_first uses it with the sign reversed.
constexpr double kDemoControlValue = -8.0;
constexpr double kDemoResidualScale = 0.05;
constexpr double kDemoEmbeddingRange = 0.05;

using Inventory = SyntheticInventory;

// Gives every row the same column 0 in demo mode, so the hidden state carries a known positive
// value there for any token. fix_column acts on the tensor added last and so has to come right
// after it.
void add_embedding(Inventory& inventory, std::string name, Shape shape, bool demo) {
    if (demo) {
        inventory.symmetric(std::move(name), std::move(shape), kDemoEmbeddingRange);
        inventory.fix_column(0, kDemoColumnValue);
    } else {
        inventory.symmetric(std::move(name), std::move(shape), 0.5);
    }
}

// Lists a transformer with separate text and speech embeddings and a speech output layer, in which
// only the vocabulary sizes and the hidden size follow the options. Demo mode alters values, never
// names or shapes.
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
        // The output projections of attention and feed-forward are the ones added to the residual
        // stream; at a scale of 0.05 they leave column 0 close to the 1.0 set in the embeddings.
        inventory.weight(layer + ".self_attn.o_proj.weight", {h, kLlmQueryWidth}, residual);
        inventory.norm_scale(layer + ".post_attention_layernorm.weight", h);
        inventory.linear(layer + ".mlp.gate_proj", kLlmIntermediate, h, false);
        inventory.linear(layer + ".mlp.up_proj", kLlmIntermediate, h, false);
        inventory.weight(layer + ".mlp.down_proj.weight", {h, kLlmIntermediate}, residual);
    }
    inventory.norm_scale("llm.model.model.norm.weight", h);
    add_embedding(inventory, "speech_embedding.weight", {options.speech_embedding_rows, h}, options.demo);
    inventory.weight("llm_decoder.weight", {kSpeechVocabulary + kControlRows, h});
    if (options.demo) {
        // Fixes column 0 from row 6561 on, the control tokens. Multiplied by the positive column 0
        // of the hidden state, -8 lowers their scores so that speech ids are drawn, and +8 raises
        // them so that control ids win. Outside demo mode stop_first is ignored.
        inventory.fix_column(kSpeechVocabulary, options.stop_first ? -kDemoControlValue : kDemoControlValue);
    }
    return inventory.finish("llm");
}

SyntheticComponent flow(const CosyVoice3PackageOptions& options) {
    const std::int64_t width = options.flow_width;
    const std::int64_t blocks = options.flow_blocks;
    Inventory inventory;
    inventory.symmetric("input_embedding.weight", {kSpeechVocabulary, kMel}, 0.5);
    inventory.linear("spk_embed_affine_layer", kMel, kSpeaker, true);
    // The kernel spans the current frame and the three frames ahead, 4 in all.
    inventory.conv("pre_lookahead_layer.conv1", {kLookaheadChannels, kMel, kFlowLookahead + 1}, true);
    inventory.conv("pre_lookahead_layer.conv2", {kMel, kLookaheadChannels, 3}, true);
    // Values spread evenly over ±r have a variance of r * r / 3, so a range of √3 gives the unit
    // variance expected of a noise table.
    inventory.symmetric("decoder.rand_noise", {1, kMel, kFlowNoiseFrames}, std::sqrt(3.0));
    const std::string estimator = "decoder.estimator.";
    inventory.linear(estimator + "time_embed.time_mlp.0", width, kFlowTimeFeatures, true);
    inventory.linear(estimator + "time_embed.time_mlp.2", width, width, true);
    // The input is four mel-wide vectors side by side, 4 * 80 = 320 values per frame.
    inventory.linear(estimator + "input_embed.proj", width, 4 * kMel, true);
    for (const char* conv : {"conv1.0", "conv2.0"}) {
        inventory.conv(estimator + "input_embed.conv_pos_embed." + conv,
                       {width, width / kFlowPositionGroups, kFlowPositionKernel}, true);
    }
    for (std::int64_t i = 0; i < blocks; ++i) {
        const std::string block = estimator + "transformer_blocks." + std::to_string(i);
        // Adaptive normalization: the time embedding yields a shift, a scale and a gate for the
        // attention and again for the feed-forward part, hence six times the width. The final
        // norm_out needs just a shift and a scale, hence twice.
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
    Inventory inventory;
    add_synthetic_hift_tensors(inventory, tiny_hift_cosyvoice3_config(kHiftBaseChannels));
    return inventory.finish("hift");
}

// CAM++ with its batch norms merged into the convolutions, as this family ships it.
SyntheticComponent speaker_encoder() {
    Inventory inventory;
    add_synthetic_campplus_tensors(inventory);
    return inventory.finish("campplus");
}

// The S3 speech tokenizer (version 2): six encoder blocks at full width.
SyntheticComponent speech_tokenizer() {
    Inventory inventory;
    add_synthetic_s3_tokenizer_tensors(inventory);
    return inventory.finish("speech_tokenizer");
}

// The family reads no tensor of the text model; one keeps its name space present.
SyntheticComponent text_model(const CosyVoice3PackageOptions& options) {
    Inventory inventory;
    inventory.norm_scale("model.norm.weight", options.hidden_size);
    return inventory.finish("blank_en");
}

// The BlankEN tokenizer files and the two configuration files the family never reads.
void write_side_files(const fs::path& directory, const CosyVoice3PackageOptions& options) {
    const fs::path blank_en = directory / "CosyVoice-BlankEN";
    // No added tokens are passed, so the decoder object in tokenizer_config.json comes out empty.
    const ByteLevelBpe bpe{cosyvoice3_vocabulary_words(), {}};
    // The words lead to 67 distinct merges, so the ids run from 0 to 322; text_vocab_size has to
    // be at least 323 for each of them to have an embedding row.
    const ByteLevelBpeFiles files = write_byte_level_bpe(blank_en, bpe);
    write_text_file(
        blank_en / "tokenizer_config.json",
        "{\"tokenizer_class\": \"Qwen2Tokenizer\", \"model_max_length\": 32768, \"added_tokens_decoder\": " +
            added_tokens_decoder_json(bpe, files) + "}");
    write_text_file(blank_en / "config.json",
                    "{\"architectures\": [\"Qwen2ForCausalLM\"], \"model_type\": \"qwen2\", \"hidden_size\": " +
                        std::to_string(options.hidden_size) + ", \"vocab_size\": " +
                        std::to_string(options.text_vocab_size) + ", \"note\": \"synthetic package\"}");
    write_text_file(directory / "cosyvoice3.yaml",
                    "# Synthetic CosyVoice3 package: the family takes its dimensions from the tensors.\n"
                    "sample_rate: 24000\nllm_input_size: " +
                        std::to_string(options.hidden_size) +
                        "\nspeech_token_size: 6561\nseed: " + std::to_string(options.seed) + "\n");
}

}  // namespace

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

fs::path write_cosyvoice3_package(const fs::path& directory, const CosyVoice3PackageOptions& options) {
    return write_cosyvoice3_package(directory, options, cosyvoice3_package_inventory(options));
}

// The components are not rebuilt or compared with the options, so the options should be those they
// were made from: the hidden size, the text vocabulary size and the seed also go into the
// configuration files. The side files are written before the GGUF writer receives their directory.
fs::path write_cosyvoice3_package(const fs::path& directory, const CosyVoice3PackageOptions& options,
                                  const std::vector<SyntheticComponent>& components) {
    const fs::path gguf = directory / ("cosyvoice3-" + synthetic_weight_type_name(options.weight_type) + ".gguf");
    write_side_files(directory, options);
    write_synthetic_gguf(directory, gguf, components, options.weight_type, options.seed, "cosyvoice3");
    return gguf;
}

// The leading space belongs to the word, since byte-level BPE keeps it as a symbol of its own at
// the front (byte 32 becomes code point 288). " are" is thus one token inside a sentence, while
// "are" at the start of a text is not. The list is built once, and the reference stays valid until
// the program ends.
const std::vector<std::string>& cosyvoice3_vocabulary_words() {
    static const std::vector<std::string> words{
        "You", " are", " a", " helpful", " assistant", ".", "Hello", " world", " speak", " slowly", " the",
        " and", " of", " to", " in", " is", " it", " that", " this", " with", " for", " on", " voice",
    };
    return words;
}

}  // namespace model_writers
