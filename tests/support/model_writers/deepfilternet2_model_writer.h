#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/safetensors.h"

// DeepFilterNet2 checkpoints at the real shapes (about 2.3 M parameters) in a model directory,
// deterministic from a seed: every tensor the network reads, in table order, each uniform in
// [-scale, scale) (batch-norm weights and variances 1 plus that, so variances stay positive),
// drawn one after another from one stream, with "architecture" = "DeepFilterNet2" metadata.
// tools/fixtures/deepfilternet2/ draws the same values for its torch reference.

namespace model_writers {

struct DeepFilterNet2TensorSpec {
    std::string name;
    std::vector<std::int64_t> dims;
    float scale;
    float offset;  // added to every drawn value
};

enum class DeepFilterNet2ModelVariant : std::int32_t {
    seeded = 0,
    f16_tensor = 1,               // one extra tensor stored as F16
    no_metadata = 2,              // no "architecture" entry
    lowercase_architecture = 3,   // "deepfilternet2"
    transposed_inverse_bank = 4,  // "mask.erb_inv_fb" as [481, 32]
    missing_mask_running_var = 5, // no "erb_dec.conv0_out.1.running_var"
    short_batch_norm_bias = 6,    // "enc.erb_conv0.2.bias" of 32 values for 64 channels
};

const std::vector<DeepFilterNet2TensorSpec>& deepfilternet2_tensor_specs();

// The checkpoint's tensors for the variant.
std::vector<engine::io::SafeTensorWriteEntry> deepfilternet2_model_entries(std::uint64_t seed,
                                                                           DeepFilterNet2ModelVariant variant);

// Writes directory / "deepfilternet2.safetensors".
void write_deepfilternet2_model(const std::filesystem::path& directory, std::uint64_t seed,
                                DeepFilterNet2ModelVariant variant = DeepFilterNet2ModelVariant::seeded,
                                const std::vector<engine::io::SafeTensorWriteEntry>& extra = {});

// An F32 entry for `extra`.
engine::io::SafeTensorWriteEntry deepfilternet2_f32_entry(const std::string& name, const std::vector<std::int64_t>& dims,
                                                          const std::vector<float>& values);

}  // namespace model_writers
