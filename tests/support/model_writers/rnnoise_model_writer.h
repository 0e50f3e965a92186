#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// RNNoise checkpoints at the real shapes (about 2.9 M parameters), deterministic from a seed:
// the 20 tensors in checkpoint order, each uniform in [-scale, scale) with the scale of its
// table row, drawn one after another from one stream. tools/fixtures/rnnoise/ draws the same
// values for its torch reference.

namespace model_writers {

struct RnnoiseTensorSpec {
    std::string name;
    std::vector<std::int64_t> dims;
    float scale;
};

enum class RnnoiseModelVariant : std::int32_t {
    seeded = 0,
    zero_weights = 1,     // every tensor zero
    small_gru2_hh = 2,    // "gru2.weight_hh_l0" as [1152, 256]
};

const std::vector<RnnoiseTensorSpec>& rnnoise_tensor_specs();

void write_rnnoise_model(const std::filesystem::path& path, std::uint64_t seed,
                         RnnoiseModelVariant variant = RnnoiseModelVariant::seeded);

}  // namespace model_writers
