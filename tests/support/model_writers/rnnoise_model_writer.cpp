/*
 * Builds a random RNNoise checkpoint from one shape table: the writer walks the rows in order,
 * feeds each to a seeded builder and writes the result once at the end. Row order is part of the
 * output, since reordering or inserting a row shifts the random values of those after it.
 */
#include "tests/support/model_writers/rnnoise_model_writer.h"

#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {

const std::vector<RnnoiseTensorSpec>& rnnoise_tensor_specs() {
    // Scales near 1/sqrt(fan-in), so the random network neither saturates nor vanishes.
    static const std::vector<RnnoiseTensorSpec> specs = [] {
        // For conv1, fan-in is 65 * 3 = 195 and 1/sqrt(195) is about 0.07.
        std::vector<RnnoiseTensorSpec> list = {
            {"conv1.weight", {128, 65, 3}, 0.07f},
            {"conv1.bias", {128}, 0.1f},
            {"conv2.weight", {384, 128, 3}, 0.05f},
            {"conv2.bias", {384}, 0.1f},
        };
        for (const char* gru : {"gru1", "gru2", "gru3"}) {
            const std::string prefix = gru;
            // A GRU stacks its three gate matrices along the first dimension, hence 1152 = 3 *
            // 384.
            list.push_back({prefix + ".weight_ih_l0", {1152, 384}, 0.05f});
            list.push_back({prefix + ".bias_ih_l0", {1152}, 0.1f});
            list.push_back({prefix + ".weight_hh_l0", {1152, 384}, 0.05f});
            list.push_back({prefix + ".bias_hh_l0", {1152}, 0.1f});
        }
        list.push_back({"dense_out.weight", {32, 1536}, 0.03f});
        list.push_back({"dense_out.bias", {32}, 0.1f});
        list.push_back({"vad_dense.weight", {1, 1536}, 0.03f});
        list.push_back({"vad_dense.bias", {1}, 0.1f});
        return list;
    }();
    return specs;
}

void write_rnnoise_model(const std::filesystem::path& path, std::uint64_t seed, RnnoiseModelVariant variant) {
    TensorFileBuilder builder(seed);
    for (const RnnoiseTensorSpec& spec : rnnoise_tensor_specs()) {
        std::vector<std::int64_t> dims = spec.dims;
        // Fewer values are drawn here, so later tensors differ from the seeded variant's too.
        if (variant == RnnoiseModelVariant::small_gru2_hh && spec.name == "gru2.weight_hh_l0") dims = {1152, 256};
        if (variant == RnnoiseModelVariant::zero_weights) {
            builder.add(spec.name, dims, std::vector<float>(static_cast<std::size_t>(element_count(dims)), 0.0f));
        } else {
            builder.add_random(spec.name, dims, spec.scale);
        }
    }
    // A bare file name has an empty parent, leaving no directory to create.
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    builder.write(path);
}

}  // namespace model_writers
