#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/model_writers/chatterbox_package_writer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace chatterbox_test {

// Packages of both layouts that hold the five weight resources with one or two small tensors each:
// enough for everything that opens sources and reads tensor names, nothing that runs a network. The
// T3 sources carry their speech position table (64 rows).
inline const char* const kChatterboxPrefixes[] = {"voice_encoder", "s3gen", "t3_english", "t3_multilingual_v2",
                                                  "t3_multilingual_v3"};
inline const char* const kChatterboxSafetensors[] = {"ve.safetensors", "s3gen.safetensors", "t3_cfg.safetensors",
                                                     "t3_mtl23ls_v2.safetensors", "t3_mtl23ls_v3.safetensors"};
inline constexpr std::int64_t kSmallSpeechPositions = 64;

inline std::vector<model_writers::SyntheticComponent> small_components(const std::string& skipped = "") {
    std::vector<model_writers::SyntheticComponent> components;
    for (const char* prefix : kChatterboxPrefixes) {
        if (prefix == skipped) continue;
        model_writers::SyntheticInventory inventory;
        inventory.bias("probe.bias", 4);
        if (std::string(prefix).starts_with("t3_")) {
            inventory.symmetric("speech_pos_emb.emb.weight", {kSmallSpeechPositions, 4}, 0.1);
        }
        components.push_back(inventory.finish(prefix));
    }
    return components;
}

// A package the loader accepts without the bulk of its S3Gen network: the voice encoder at its real
// shapes, a few S3Gen tensors of each of its networks at their real shapes, and three consistent
// T3 checkpoints eight wide with one layer.
inline model_writers::ChatterboxT3Geometry tiny_t3_geometry() {
    return {.width = 8, .layers = 1, .intermediate = 16, .text_rows = 6, .speech_rows = 7, .text_positions = 5,
            .speech_positions = 6};
}

inline std::vector<model_writers::SyntheticComponent> loadable_components() {
    static const std::set<std::string> s3gen_kept{
        "tokenizer.encoder.blocks.0.attn.fsmn_block.weight",
        "tokenizer.quantizer._codebook.project_down.bias",
        "speaker_encoder.head.conv1.weight",
        "speaker_encoder.xvector.dense.nonlinear.batchnorm.running_var",
        "flow.spk_embed_affine_layer.weight",
        "flow.encoder.encoders.0.self_attn.pos_bias_u",
        "flow.decoder.estimator.final_proj.weight",
        "mel2wav.conv_post.parametrizations.weight.original0",
        "mel2wav.m_source.l_linear.weight",
    };
    std::vector<model_writers::SyntheticComponent> components;
    for (model_writers::SyntheticComponent& component : model_writers::chatterbox_package_inventory({})) {
        if (component.prefix == "voice_encoder") components.push_back(std::move(component));
        if (component.prefix != "s3gen") continue;
        std::erase_if(component.tensors, [](const auto& tensor) { return !s3gen_kept.contains(tensor.name); });
        components.push_back(std::move(component));
    }
    for (const char* prefix : {"t3_english", "t3_multilingual_v2", "t3_multilingual_v3"}) {
        components.push_back(model_writers::chatterbox_t3_component(prefix, tiny_t3_geometry(), false));
    }
    return components;
}

// A GGUF package; returns the GGUF's path.
inline std::filesystem::path write_small_gguf_package(const std::filesystem::path& directory,
                                                      const std::string& skipped = "") {
    return model_writers::write_chatterbox_package(directory, {}, small_components(skipped));
}

// A safetensors directory; returns the directory.
inline std::filesystem::path write_small_safetensors_package(const std::filesystem::path& directory,
                                                             const std::string& skipped = "") {
    model_writers::write_chatterbox_side_files(directory);
    for (std::size_t i = 0; i < std::size(kChatterboxSafetensors); ++i) {
        if (kChatterboxSafetensors[i] == skipped) continue;
        model_writers::TensorFileBuilder builder(i + 1);
        builder.add_random("probe.bias", {4}, 0.05f);
        if (i >= 2) builder.add_random("speech_pos_emb.emb.weight", {kSmallSpeechPositions, 4}, 0.1f);
        builder.write(directory / kChatterboxSafetensors[i]);
    }
    return directory;
}

}  // namespace chatterbox_test
