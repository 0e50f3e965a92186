#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "tests/support/model_writers/synthetic_package.h"

// Synthetic CosyVoice3 packages for tests, benchmarks and demos: one GGUF with the six
// component prefixes at the family's real shapes (only the language model's hidden width H
// shrinks; about 0.5 G values in all), the CosyVoice-BlankEN tokenizer files (a tiny
// byte-level BPE whose ids stay below the special tokens), placeholder cosyvoice3.yaml and
// config.json, and the family's specification embedded, written through the engine's GGUF
// converter (a temporary file renamed when complete).
//
// Values follow the formula and the rules of synthetic_package.h; this family adds its own
// rules: embedding tables ±0.5, the flow's noise table ±√3 (unit variance).
//
// Demo mode keeps the language model from drawing control ids, so generation runs until its
// token limit: both embedding tables take ±0.05 with column 0 fixed at 1.0, the attention
// output and feed-forward down projections are scaled by 0.05 (so column 0 survives to the
// final norm), and rows 6561 and up of "llm_decoder.weight" have column 0 fixed at -8.0. Demo mode
// with stop_first fixes them at +8.0 instead: the control ids win every draw, so the first draw
// ends the speech and the language model yields no speech token.

namespace model_writers {

struct CosyVoice3PackageOptions {
    std::uint64_t seed = 1;
    std::int64_t hidden_size = 32;  // 896 is the real width
    engine::assets::TensorStorageType weight_type = engine::assets::TensorStorageType::f32;  // f32 or q8_0
    bool demo = false;
    bool stop_first = false;  // with demo only
    std::int64_t text_vocab_size = 151936;
    // Rows of "speech_embedding.weight" only; another count makes a package the loader refuses.
    std::int64_t speech_embedding_rows = 6761;
    // The flow estimator's width (a multiple of 64, heads of 64) and block count; other values
    // than 1024 and 22 make a package the loader refuses, for in-memory sources of small tests.
    std::int64_t flow_width = 1024;
    std::int64_t flow_blocks = 22;
};

// Every tensor of the package, per component in the order above.
std::vector<SyntheticComponent> cosyvoice3_package_inventory(const CosyVoice3PackageOptions& options);

// Writes the package into the directory: the side files and "cosyvoice3-<type>.gguf" (type
// "f32" or "q8_0"), whose path it returns. The second form writes the given components only.
std::filesystem::path write_cosyvoice3_package(const std::filesystem::path& directory,
                                               const CosyVoice3PackageOptions& options);
std::filesystem::path write_cosyvoice3_package(const std::filesystem::path& directory,
                                               const CosyVoice3PackageOptions& options,
                                               const std::vector<SyntheticComponent>& components);

// The words the tiny vocabulary holds as single tokens; every other text falls back to bytes.
const std::vector<std::string>& cosyvoice3_vocabulary_words();

}  // namespace model_writers
