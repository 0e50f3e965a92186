#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "tests/support/model_writers/synthetic_package.h"

// Synthetic Chatterbox packages for tests, benchmarks and demos: one GGUF with the five component
// prefixes "voice_encoder", "s3gen" (S3 tokenizer, CAM++, flow and HiFT vocoder), "t3_english",
// "t3_multilingual_v2" and "t3_multilingual_v3"; the English T3, the voice encoder and S3Gen at the
// family's real shapes (about 0.78 G values), the two multilingual T3s as narrow placeholders (128
// wide, 2 layers, the real vocabularies and position tables) unless full copies or none (English
// only) are asked for; a tiny character-level "tokenizer.json" holding "[START]", "[STOP]", "[UNK]"
// and "[SPACE]", the same vocabulary with the language tags as
// "grapheme_mtl_merged_expanded_v1.json", and placeholder "Cangjie5_TC.json" and "conds.pt" (the
// family never reads them). The family's specification is embedded. The T3 loader takes only the
// real width, so a session asked for a language other than English fails on a package with
// placeholders, and is refused as a request for a checkpoint it lacks on one for English only.
//
// Values follow the formula and the rules of synthetic_package.h. This family adds: token
// embeddings ±0.5, position tables ±0.1, the perceiver's queries ±0.5, the voice encoder's
// similarity scale 10 and offset −5.
//
// Demo mode keeps T3 from drawing the start and stop tokens (6561, 6562), so generation runs until
// `max_tokens`: the text and speech embeddings take ±0.05 with column 0 fixed at 1.0, the position
// tables ±0.05, the attention output and feed-forward down projections are scaled by 0.05 (so
// column 0 survives to the final norm), and rows 6561 and up of "speech_head.weight" have column 0
// fixed at −8.0. Demo mode with stop_first fixes those of the English T3 at +8.0 instead: T3 draws
// only ids from 6561 on, so it stops at once or yields nothing but ids that are not speech.

namespace model_writers {

struct ChatterboxPackageOptions {
    std::uint64_t seed = 1;
    engine::assets::TensorStorageType weight_type = engine::assets::TensorStorageType::f32;  // f32 or q8_0
    bool demo = false;
    // Full-size multilingual T3s (each as large as the English one) instead of placeholders.
    bool full_multilingual = false;
    // As a conversion for English only: the multilingual name spaces hold one marker tensor
    // (chatterbox_english_only_marker) and no T3; every other tensor is the same as without it.
    bool english_only = false;
    bool stop_first = false;  // with demo only
};

// The T3 checkpoint names of one prefix: the English T3 and full copies at 1024 wide and 30 layers,
// placeholders at 128 wide and 2 layers; 704 text and 8194 speech rows either way.
struct ChatterboxT3Geometry {
    std::int64_t width = 1024;
    std::int64_t layers = 30;
    std::int64_t intermediate = 4096;
    std::int64_t text_rows = 704;
    std::int64_t speech_rows = 8194;
    std::int64_t text_positions = 2050;
    std::int64_t speech_positions = 4100;
};
ChatterboxT3Geometry chatterbox_t3_placeholder_geometry();
SyntheticComponent chatterbox_t3_component(const std::string& prefix, const ChatterboxT3Geometry& geometry, bool demo);
// A name space that holds no T3: the single tensor "english_only" (one zero).
SyntheticComponent chatterbox_english_only_marker(const std::string& prefix);

// Every tensor of the package, per component in the order above.
std::vector<SyntheticComponent> chatterbox_package_inventory(const ChatterboxPackageOptions& options);

// Writes the side files, then "chatterbox-<type>.gguf" (type "f32" or "q8_0"), whose path it
// returns. The second form writes the given components only.
std::filesystem::path write_chatterbox_package(const std::filesystem::path& directory,
                                               const ChatterboxPackageOptions& options);
std::filesystem::path write_chatterbox_package(const std::filesystem::path& directory,
                                               const ChatterboxPackageOptions& options,
                                               const std::vector<SyntheticComponent>& components);
// The four side files alone.
void write_chatterbox_side_files(const std::filesystem::path& directory);

// The tokenizer file texts: characters of printable ASCII, a few merges, the four markers ("[STOP]"
// 0, "[UNK]" 1, "[SPACE]" 2, "[START]" 255) and, for the multilingual file, the language tags
// "[ar]" … "[tr]".
std::string chatterbox_tokenizer_json(bool multilingual);

}  // namespace model_writers
