#pragma once

// The parts the Chatterbox synthesis and conversion components are built from, generated small where the component
// allows it: a voice encoder of constant weights, a narrow S3Gen at the family's token and speaker widths, a CAM++ of
// 192 outputs, the full-size formula S3 tokenizer (about 0.6 GB; its tests take the large-model lock) and a hand-made
// grapheme tokenizer.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/temp_directory.h"

namespace chatterbox_test {

// A voice encoder of small constant weights: enough to run the embedding end to end.
inline engine::models::chatterbox::VoiceEncoderComponent small_voice_encoder() {
    namespace chatterbox = engine::models::chatterbox;
    auto weights = std::make_shared<chatterbox::VoiceEncoderWeights>();
    const auto& c = weights->config;
    for (int layer = 0; layer < 3; ++layer) {
        const std::int64_t in = layer == 0 ? c.n_mels : c.hidden_size;
        chatterbox::VoiceEncoderLayerWeights w;
        w.weight_ih.assign(static_cast<std::size_t>(4 * c.hidden_size * in), 0.01f);
        w.weight_hh.assign(static_cast<std::size_t>(4 * c.hidden_size * c.hidden_size), 0.005f);
        w.bias_ih.assign(static_cast<std::size_t>(4 * c.hidden_size), 0.02f);
        w.bias_hh.assign(static_cast<std::size_t>(4 * c.hidden_size), 0.0f);
        weights->layers.push_back(std::move(w));
    }
    weights->proj_weight.assign(static_cast<std::size_t>(c.embedding_size * c.hidden_size), 0.01f);
    weights->proj_bias.assign(static_cast<std::size_t>(c.embedding_size), 0.01f);
    return chatterbox::VoiceEncoderComponent(std::move(weights), engine::core::BackendConfig{});
}

// The tiny S3Gen, widened where it meets the rest of the family: all 6561 S3 tokens and the 192-wide CAM++ embedding.
inline engine::codecs::s3gen::S3GenConfig small_s3gen_config() {
    engine::codecs::s3gen::S3GenConfig config = model_writers::tiny_s3gen_config(0);
    config.vocab_size = 6561;
    config.speaker_embedding_dim = 192;
    return config;
}

// A grapheme vocabulary of the lower-case letters, a few capitals and marks, the French tag and the four special
// tokens; no merges, so every character is one id (all below 64).
inline std::filesystem::path write_small_grapheme_tokenizer(const std::filesystem::path& directory) {
    std::string vocab =
        R"("[UNK]": 0, "[START]": 1, "[STOP]": 2, "[SPACE]": 3, "[fr]": 4, ".": 5, ",": 6, "H": 7,
        "Y": 8, "T": 9)";
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(10 + (c - 'a'));
    const std::string text =
        R"({"added_tokens": [{"id": 0, "content": "[UNK]"}, {"id": 1, "content": "[START]"},
        {"id": 2, "content": "[STOP]"}, {"id": 3, "content": "[SPACE]"}, {"id": 4, "content": "[fr]"}],
        "model": {"type": "BPE", "vocab": {)" +
        vocab + R"(}, "merges": []}})";
    const std::filesystem::path path = directory / "grapheme_tokenizer.json";
    std::ofstream(path) << text;
    return path;
}

// Built once per test program (in SetUpTestSuite) and shared by its tests.
struct ChatterboxComponentModels {
    engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2, ""}};
    test_support::TempDirectory directory{"chatterbox_component_models"};
    std::unique_ptr<engine::models::chatterbox::S3TokenizerComponent> s3_tokenizer = load_formula_tokenizer(context);
    std::unique_ptr<engine::modules::testing::GeneratedCheckpoint> campplus_checkpoint =
        engine::modules::testing::make_campplus_checkpoint(
            "chatterbox_component_campplus",
            engine::modules::testing::campplus_options(engine::modules::CampplusBatchNormLayout::separate, 192), 73);
    engine::models::chatterbox::components::CAMPPlusEncoderComponent campplus =
        engine::models::chatterbox::components::CAMPPlusEncoderComponent::load_from_source(
            campplus_checkpoint->source(), context, engine::assets::TensorStorageType::f32);
    std::filesystem::path s3gen_path = write_s3gen(directory.path() / "s3gen.safetensors");
    std::shared_ptr<const engine::models::chatterbox::ChatterboxEnglishTokenizerModel> text_tokenizer =
        engine::models::chatterbox::load_chatterbox_english_tokenizer(write_small_grapheme_tokenizer(directory.path()));

    engine::codecs::s3gen::S3GenRuntime make_s3gen() const {
        return engine::codecs::s3gen::S3GenRuntime(engine::assets::open_tensor_source(s3gen_path), context,
                                                   small_s3gen_config(),
                                                   {engine::assets::TensorStorageType::f32, false}, {});
    }

private:
    static std::filesystem::path write_s3gen(const std::filesystem::path& path) {
        model_writers::write_s3gen_weights(path, small_s3gen_config(), 29);
        return path;
    }
};

}  // namespace chatterbox_test
