#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/model_writers/tensor_file_builder.h"

// ZipEnhancer checkpoints at the real shapes (about 2 M parameters), deterministic from a seed:
// every tensor the network reads, in table order, each uniform in [-scale, scale) plus an
// offset, drawn one after another from one stream. Instance-norm weights sit near 1, bypass
// scales are small (0.1 to 0.3), so a layer changes its input gently, and the downsampling
// biases hold two values. tools/fixtures/zipenhancer/ draws the same values for its torch
// references.

namespace model_writers {

struct ZipEnhancerTensorSpec {
    std::string name;
    std::vector<std::int64_t> dims;  // empty: a scalar
    float scale;
    float offset;  // added to every drawn value
};

const std::vector<ZipEnhancerTensorSpec>& zipenhancer_tensor_specs();

// The seeded checkpoint, for tests to edit before writing.
TensorFileBuilder zipenhancer_checkpoint(std::uint64_t seed);

// Writes directory / "zipenhancer.safetensors".
void write_zipenhancer_model(const std::filesystem::path& directory, std::uint64_t seed);
void write_zipenhancer_model(const std::filesystem::path& directory, const TensorFileBuilder& checkpoint);

}  // namespace model_writers
