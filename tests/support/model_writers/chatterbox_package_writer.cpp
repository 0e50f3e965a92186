/*
 * Assembles a synthetic Chatterbox package: an inventory of tensors for each component, the
 * tokenizer and placeholder files beside them, and one GGUF that holds the components. The
 * inventory is built first and can be changed by the caller before the second form of
 * write_chatterbox_package writes it. Names and shapes of CAM++ and the flow come from their
 * shared checkpoint writers, while the voice encoder and T3 are spelled out here. Demo mode works
 * through column 0, which the embeddings, the layers and the speech head must treat consistently.
 */
#include "tests/support/model_writers/chatterbox_package_writer.h"

#include <utility>

#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/io/json.h"
#include "tests/support/model_writers/campplus_model_writer.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {
namespace {

namespace fs = std::filesystem;

// Width of the speaker vector that T3 takes in, equal to the output width of the voice encoder's
// final projection.
constexpr std::int64_t kSpeaker = 256;
constexpr std::int64_t kPerceiverQueries = 32;
constexpr std::int64_t kStartOfSpeech = 6561;  // 6561 and 6562 mark the start and stop of speech

constexpr double kDemoColumnValue = 1.0;
constexpr double kDemoControlValue = -8.0;
constexpr double kDemoResidualScale = 0.05;
constexpr double kDemoEmbeddingRange = 0.05;

// The language codes of the multilingual tokenizer's tags.
constexpr const char* kLanguages[] = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it",
                                      "ko", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
// Listed in merge order, with one space between the two parts; "th e" relies on "t h" having come
// earlier.
constexpr const char* kMerges[] = {"t h", "th e", "e r", "i n", "a n", "o n", "e n", "r e", "l l"};

// In demo mode column 0 of every row gets the same value, so whichever token is looked up, the
// layers receive the same strong signal there. fix_column names no tensor and applies to the one
// added last, so it must directly follow it.
void add_token_table(SyntheticInventory& inventory, std::string name, std::vector<std::int64_t> shape, double range,
                     bool demo) {
    if (!demo) {
        inventory.symmetric(std::move(name), std::move(shape), range);
        return;
    }
    inventory.symmetric(std::move(name), std::move(shape), kDemoEmbeddingRange);
    inventory.fix_column(0, kDemoColumnValue);
}

SyntheticComponent voice_encoder() {
    SyntheticInventory inventory;
    for (int layer = 0; layer < 3; ++layer) {
        const std::string suffix = "_l" + std::to_string(layer);
        // An LSTM stores its four gates stacked in one matrix, hence 1024 = 4 * 256 rows. The
        // first layer reads 40 input features, the later ones the 256 outputs of the layer below.
        inventory.weight("lstm.weight_ih" + suffix, {1024, layer == 0 ? 40 : 256});
        inventory.weight("lstm.weight_hh" + suffix, {1024, 256});
        inventory.bias("lstm.bias_ih" + suffix, 1024);
        inventory.bias("lstm.bias_hh" + suffix, 1024);
    }
    inventory.linear("proj", 256, 256, true);
    // Equal lower and upper bounds make the value a constant.
    inventory.add("similarity_weight", {1}, 10.0, 10.0);
    inventory.add("similarity_bias", {1}, -5.0, -5.0);
    return inventory.finish("voice_encoder");
}

// The S3 tokenizer and CAM++ share the checkpoint with the flow and the vocoder.
SyntheticComponent s3gen() {
    SyntheticInventory inventory;
    add_synthetic_s3_tokenizer_tensors(inventory);
    {
        // CAM++ with separate batch norms, as this family ships it.
        TensorFileBuilder layout = TensorFileBuilder::layout();
        add_campplus_tensors(layout, CampplusWriterOptions{});
        add_synthetic_layout_tensors(inventory, layout.entries());
    }
    const engine::codecs::s3gen::S3GenConfig config;
    {
        // The layout builder serves only to collect the flow's entries, which are then added to
        // the inventory, so names and shapes keep a single source.
        TensorFileBuilder layout = TensorFileBuilder::layout();
        add_s3gen_flow_tensors(layout, config, "flow.");
        add_synthetic_layout_tensors(inventory, layout.entries());
    }
    // A copy, so the prefix and format set here leave the config as it was.
    engine::modules::HiftVocoderConfig vocoder = config.vocoder;
    vocoder.prefix = "mel2wav.";
    vocoder.weight_format = 1;
    add_synthetic_hift_tensors(inventory, vocoder);
    return inventory.finish("s3gen");
}

std::string json_text(const std::string& text) {
    return engine::io::json::stringify_string(text);
}

}  // namespace

// Changes only the width, depth and feed-forward size; the row and position counts keep their
// defaults, so token ids remain in range of the tables.
ChatterboxT3Geometry chatterbox_t3_placeholder_geometry() {
    ChatterboxT3Geometry geometry;
    geometry.width = 128;
    geometry.layers = 2;
    geometry.intermediate = 256;
    return geometry;
}

// Lists the tensors of one T3 under the given component prefix: the conditioning encoder, the
// token and position tables, the transformer layers and the two output heads. The demo flag
// changes value ranges and fixed columns but no name or shape, so a demo package loads like any
// other.
SyntheticComponent chatterbox_t3_component(const std::string& prefix, const ChatterboxT3Geometry& g, bool demo) {
    const std::int64_t w = g.width;
    const double residual = demo ? kDemoResidualScale : 1.0;
    const double positions = demo ? kDemoEmbeddingRange : 0.1;
    SyntheticInventory inventory;
    inventory.linear("cond_enc.spkr_enc", w, kSpeaker, true);
    inventory.weight("cond_enc.emotion_adv_fc.weight", {w, 1});
    const std::string perceiver = "cond_enc.perceiver.";
    inventory.symmetric(perceiver + "pre_attention_query", {1, kPerceiverQueries, w}, 0.5);
    inventory.layer_norm(perceiver + "attn.norm", w);
    for (const char* projection : {"to_q", "to_k", "to_v", "proj_out"}) {
        inventory.linear(perceiver + "attn." + projection, w, w, true);
    }
    add_token_table(inventory, "text_emb.weight", {g.text_rows, w}, 0.5, demo);
    add_token_table(inventory, "speech_emb.weight", {g.speech_rows, w}, 0.5, demo);
    inventory.symmetric("text_pos_emb.emb.weight", {g.text_positions, w}, positions);
    inventory.symmetric("speech_pos_emb.emb.weight", {g.speech_positions, w}, positions);
    for (std::int64_t i = 0; i < g.layers; ++i) {
        const std::string layer = "tfmr.layers." + std::to_string(i) + ".";
        inventory.norm_scale(layer + "input_layernorm.weight", w);
        for (const char* projection : {"q_proj", "k_proj", "v_proj"}) {
            inventory.weight(layer + "self_attn." + projection + ".weight", {w, w});
        }
        // This and mlp.down_proj are the two matrices that write back into the residual stream.
        // Scaled by 0.05 in demo mode, they add little to column 0, which therefore stays near its
        // fixed 1.0.
        inventory.weight(layer + "self_attn.o_proj.weight", {w, w}, residual);
        inventory.norm_scale(layer + "post_attention_layernorm.weight", w);
        inventory.weight(layer + "mlp.gate_proj.weight", {g.intermediate, w});
        inventory.weight(layer + "mlp.up_proj.weight", {g.intermediate, w});
        inventory.weight(layer + "mlp.down_proj.weight", {w, g.intermediate}, residual);
    }
    inventory.norm_scale("tfmr.norm.weight", w);
    inventory.weight("text_head.weight", {g.text_rows, w});
    inventory.weight("speech_head.weight", {g.speech_rows, w});
    // Must follow speech_head.weight directly. With column 0 of the hidden state positive, the -8
    // pulls down the scores of rows 6561 to 8193, 1633 of the 8194, while the speech rows below
    // keep their generated values.
    if (demo) inventory.fix_column(kStartOfSpeech, kDemoControlValue);
    return inventory.finish(prefix);
}

std::vector<SyntheticComponent> chatterbox_package_inventory(const ChatterboxPackageOptions& options) {
    const ChatterboxT3Geometry full;
    const ChatterboxT3Geometry multilingual = options.full_multilingual ? full : chatterbox_t3_placeholder_geometry();
    std::vector<SyntheticComponent> components;
    components.push_back(voice_encoder());
    components.push_back(s3gen());
    components.push_back(chatterbox_t3_component("t3_english", full, options.demo));
    // Has to run while the English T3 is still the last component. Flipping the sign to +8 raises
    // the same rows that demo mode otherwise holds down; the multilingual copies keep -8. Without
    // demo no column is fixed, so stop_first has no effect.
    if (options.demo && options.stop_first) {
        for (SyntheticTensor& tensor : components.back().tensors) {
            if (tensor.name == "speech_head.weight") tensor.fixed_value = -kDemoControlValue;
        }
    }
    for (const char* prefix : {"t3_multilingual_v2", "t3_multilingual_v3"}) {
        // The marker takes precedence: with english_only set, full_multilingual makes no
        // difference to the result.
        components.push_back(options.english_only ? chatterbox_english_only_marker(prefix)
                                                  : chatterbox_t3_component(prefix, multilingual, options.demo));
    }
    return components;
}

SyntheticComponent chatterbox_english_only_marker(const std::string& prefix) {
    SyntheticInventory inventory;
    inventory.add("english_only", {1}, 0.0, 0.0);
    return inventory.finish(prefix);
}

// Ids are handed out in sequence: the three markers take 0 to 2, the 94 characters from "!" to "~"
// 3 to 96, the nine merges 97 to 105 and, if asked for, the 19 language tags 106 to 124. The
// shared part has the same ids in both files, as the tags come after it.
std::string chatterbox_tokenizer_json(bool multilingual) {
    std::vector<std::pair<std::string, int>> vocab{{"[STOP]", 0}, {"[UNK]", 1}, {"[SPACE]", 2}};
    std::vector<std::string> added{"[STOP]", "[UNK]", "[SPACE]", "[START]"};
    int next = 3;
    for (char c = '!'; c <= '~'; ++c) vocab.emplace_back(std::string(1, c), next++);
    for (const char* merge : kMerges) {
        std::string text(merge);
        // Dropping the separator gives the merged token, so "th e" adds "the" to the vocabulary.
        text.erase(text.find(' '), 1);
        vocab.emplace_back(text, next++);
    }
    if (multilingual) {
        for (const char* language : kLanguages) {
            const std::string tag = std::string("[") + language + "]";
            vocab.emplace_back(tag, next++);
            added.push_back(tag);
        }
    }
    // Fixed outside the sequence, which ends at 124 at the latest, so it collides with no other
    // id. It must be added before the lookup below, which finds the ids of the added tokens by
    // their text.
    vocab.emplace_back("[START]", 255);

    std::string json = "{\"version\": \"1.0\", \"added_tokens\": [";
    for (std::size_t i = 0; i < added.size(); ++i) {
        int id = 0;
        for (const auto& [token, token_id] : vocab) {
            if (token == added[i]) id = token_id;
        }
        json += (i == 0 ? "" : ", ") + std::string("{\"id\": ") + std::to_string(id) +
                ", \"content\": " + json_text(added[i]) + ", \"special\": true}";
    }
    json +=
        "], \"model\": {\"type\": \"BPE\", \"unk_token\": \"[UNK]\", "
        "\"vocab\": {";
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        // The characters include the quotation mark and the backslash, so each key has to be
        // escaped.
        json += (i == 0 ? "" : ", ") + json_text(vocab[i].first) + ": " + std::to_string(vocab[i].second);
    }
    json += "}, \"merges\": [";
    for (std::size_t i = 0; i < std::size(kMerges); ++i) json += (i == 0 ? "" : ", ") + json_text(kMerges[i]);
    json += "]}}\n";
    return json;
}

void write_chatterbox_side_files(const fs::path& directory) {
    write_text_file(directory / "tokenizer.json", chatterbox_tokenizer_json(false));
    write_text_file(directory / "grapheme_mtl_merged_expanded_v1.json", chatterbox_tokenizer_json(true));
    write_text_file(directory / "Cangjie5_TC.json", "[]\n");
    write_text_file(directory / "conds.pt", "synthetic package: no built-in conditionals\n");
}

fs::path write_chatterbox_package(const fs::path& directory, const ChatterboxPackageOptions& options) {
    return write_chatterbox_package(directory, options, chatterbox_package_inventory(options));
}

// The components are written as given, without being checked against the options, which here
// supply only the weight type and the seed. The side files go first because the GGUF writer is
// handed their directory and takes conds.pt along from it. The type in the file name lets an f32
// and a q8_0 package share a directory.
fs::path write_chatterbox_package(const fs::path& directory, const ChatterboxPackageOptions& options,
                                  const std::vector<SyntheticComponent>& components) {
    const fs::path gguf = directory / ("chatterbox-" + synthetic_weight_type_name(options.weight_type) + ".gguf");
    write_chatterbox_side_files(directory);
    // conds.pt is named by the specification, so it travels in the container too.
    write_synthetic_gguf(directory, gguf, components, options.weight_type, options.seed, "chatterbox", {"conds.pt"});
    return gguf;
}

}  // namespace model_writers
