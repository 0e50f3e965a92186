#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"

// Synthetic CosyVoice3 packages for tests, benchmarks and demos: one GGUF with the six
// component prefixes at the family's real shapes (only the language model's hidden width H
// shrinks; about 0.5 G values in all), the CosyVoice-BlankEN tokenizer files (a tiny
// byte-level BPE whose ids stay below the special tokens), placeholder cosyvoice3.yaml and
// config.json, and the family's specification embedded, written through the engine's GGUF
// converter (a temporary file renamed when complete).
//
// Every value comes from one formula of (tensor name, element index, seed), so reference
// scripts can regenerate any tensor without a committed weight file:
//
//   mix64(z)   = z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27; z *= 0x94D049BB133111EB;
//                z ^ (z >> 31)                                   (all modulo 2^64)
//   fnv1a64(s) = FNV-1a over the bytes of s (offset 0xCBF29CE484222325, prime 0x100000001B3)
//   key        = mix64(fnv1a64(name) ^ mix64(seed))
//   u(i)       = (mix64(key + (i + 1) · 0x9E3779B97F4A7C15) >> 40) / 2^24      in [0, 1)
//   value(i)   = float32(low + (high − low) · u(i))           computed in double, rounded once
//
// name is the packed name "<component>/<name within the component>" (for example
// "llm/llm_decoder.weight"), i the row-major element index, and [low, high) the tensor's
// range, a rule of its name and shape (see cosyvoice3_package_inventory): matrices and
// convolution kernels ±1/√fan-in (fan-in = product of all dims but the first), biases ±0.05,
// norm and batch-norm scales [0.8, 1.2), running variances [0.5, 1.5), running means ±0.1,
// embedding tables ±0.5, HiFT weight-norm magnitudes [0.4, 1.2) and directions ±1, Snake
// alphas [0.5, 1.5), the F0 classifier ±60/√fan-in with bias [150, 190), the harmonic mixer
// ±0.5, the flow's noise table ±√3 (unit variance).
//
// Demo mode keeps the language model from drawing control ids, so generation runs until its
// token limit: both embedding tables take ±0.05 with column 0 fixed at 1.0, the attention
// output and feed-forward down projections are scaled by 0.05 (so column 0 survives to the
// final norm), and rows 6561 and up of "llm_decoder.weight" have column 0 fixed at -8.0.

namespace model_writers {

struct SyntheticTensor {
    std::string name;  // within its component
    std::vector<std::int64_t> shape;
    double low = -1.0;
    double high = 1.0;
    // Elements (row r, column 0) of rows r >= fixed_from_row take fixed_value; -1: none.
    std::int64_t fixed_from_row = -1;
    double fixed_value = 0.0;
};

struct SyntheticComponent {
    std::string prefix;  // "llm", "flow", "hift", "campplus", "speech_tokenizer", "blank_en"
    std::vector<SyntheticTensor> tensors;
};

struct CosyVoice3PackageOptions {
    std::uint64_t seed = 1;
    std::int64_t hidden_size = 32;  // 896 is the real width
    engine::assets::TensorStorageType weight_type = engine::assets::TensorStorageType::f32;  // f32 or q8_0
    bool demo = false;
    std::int64_t text_vocab_size = 151936;
    // Rows of "speech_embedding.weight" only; another count makes a package the loader refuses.
    std::int64_t speech_embedding_rows = 6761;
    // The flow estimator's width (a multiple of 64, heads of 64) and block count; other values
    // than 1024 and 22 make a package the loader refuses, for in-memory sources of small tests.
    std::int64_t flow_width = 1024;
    std::int64_t flow_blocks = 22;
};

// The key of the formula above.
std::uint64_t synthetic_tensor_key(std::string_view packed_name, std::uint64_t seed);
// Every value of one tensor by the formula above (its fixed elements included).
std::vector<float> synthetic_tensor_values(const SyntheticTensor& tensor, std::string_view prefix,
                                           std::uint64_t seed);

// Every tensor of the package, per component in the order above.
std::vector<SyntheticComponent> cosyvoice3_package_inventory(const CosyVoice3PackageOptions& options);

// An in-memory source of one component, values made on every read (F32, names within the
// component), so reference tests read exactly what a package holds before quantisation.
engine::assets::TensorSourcePtr make_synthetic_tensor_source(SyntheticComponent component, std::uint64_t seed);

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
