#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/io/safetensors.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"

// Synthetic model packages at real shapes without real weights: every tensor is a name, a shape
// and a value range, and every value comes from one formula of (tensor name, element index,
// seed), so a package of a gigabyte needs no memory beyond one tensor at a time and reference
// scripts can regenerate any tensor without a committed weight file:
//
//   mix64(z)   = z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27; z *= 0x94D049BB133111EB;
//                z ^ (z >> 31)                                   (all modulo 2^64)
//   fnv1a64(s) = FNV-1a over the bytes of s (offset 0xCBF29CE484222325, prime 0x100000001B3)
//   key        = mix64(fnv1a64(name) ^ mix64(seed))
//   u(i)       = (mix64(key + (i + 1) · 0x9E3779B97F4A7C15) >> 40) / 2^24      in [0, 1)
//   value(i)   = float32(low + (high − low) · u(i))           computed in double, rounded once
//
// name is the packed name "<component>/<name within the component>", i the row-major element
// index, and [low, high) the tensor's range, a rule of its name and shape: matrices and
// convolution kernels ±1/√fan-in (fan-in = product of all dims but the first), biases ±0.05,
// norm and batch-norm scales [0.8, 1.2), running variances [0.5, 1.5), running means ±0.1,
// HiFT weight-norm magnitudes [0.4, 1.2) and directions ±1, Snake alphas [0.5, 1.5), the F0
// classifier ±60/√fan-in with bias [150, 190), the harmonic mixer ±0.5; each family's writer
// states its other rules.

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
    std::string prefix;  // the component's name space in the package
    std::vector<SyntheticTensor> tensors;
};

// The rules above, one builder per kind of tensor.
class SyntheticInventory {
public:
    void add(std::string name, std::vector<std::int64_t> shape, double low, double high);
    void symmetric(std::string name, std::vector<std::int64_t> shape, double range);
    // A matrix or kernel scaled by its fan-in, times `factor`.
    void weight(std::string name, std::vector<std::int64_t> shape, double factor = 1.0);
    void bias(std::string name, std::int64_t width);
    void linear(const std::string& name, std::int64_t out, std::int64_t in, bool with_bias);
    void conv(const std::string& name, std::vector<std::int64_t> shape, bool with_bias);
    void norm_scale(std::string name, std::int64_t width);
    void layer_norm(const std::string& name, std::int64_t width);
    void batch_norm(const std::string& name, std::int64_t channels, bool affine);
    // Fixes column 0 of the rows from `from_row` on in the tensor added last.
    void fix_column(std::int64_t from_row, double value);

    SyntheticComponent finish(std::string prefix);

private:
    std::vector<SyntheticTensor> tensors_;
};

// The key of the formula above.
std::uint64_t synthetic_tensor_key(std::string_view packed_name, std::uint64_t seed);
// Every value of one tensor by the formula above (its fixed elements included).
std::vector<float> synthetic_tensor_values(const SyntheticTensor& tensor, std::string_view prefix, std::uint64_t seed);

// An in-memory source of one component, values made on every read (F32, names within the
// component), so reference tests read exactly what a package holds before quantisation.
engine::assets::TensorSourcePtr make_synthetic_tensor_source(SyntheticComponent component, std::uint64_t seed);

// The shared networks of the S3 families, every name under its own prefix: CAM++ with its batch
// norms merged into the convolutions ("speaker_encoder."), and the S3 speech tokenizer version 2 at
// full width ("tokenizer.").
void add_synthetic_campplus_tensors(SyntheticInventory& inventory);
void add_synthetic_s3_tokenizer_tensors(SyntheticInventory& inventory);
// The HiFT vocoder of the shared writer at the configuration's geometry and prefix; only the values
// follow the formula.
void add_synthetic_hift_tensors(SyntheticInventory& inventory, const engine::modules::HiftVocoderConfig& config);
// Tensors laid out by one of the shared writers (a TensorFileBuilder::layout()), ranges by the
// rules above: rank-1 ".weight" tensors are norm scales, ".pos_bias_u"/".pos_bias_v" ±0.1,
// "input_embedding.weight" ±1.
void add_synthetic_layout_tensors(SyntheticInventory& inventory,
                                  const std::vector<engine::io::SafeTensorWriteEntry>& layout);

// "f32" or "q8_0"; the synthetic packages are written in no other type.
std::string synthetic_weight_type_name(engine::assets::TensorStorageType type);

// One GGUF of the components (each under its prefix) with the family's builtin specification
// embedded, through the engine's converter. The side files in the directory travel inside the
// container; `listed_files` names those the converter would take for weights (".pt" and the
// like), embedded as they are.
void write_synthetic_gguf(const std::filesystem::path& directory, const std::filesystem::path& gguf,
                          const std::vector<SyntheticComponent>& components, engine::assets::TensorStorageType type,
                          std::uint64_t seed, const std::string& family,
                          const std::vector<std::string>& listed_files = {});

void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace model_writers
