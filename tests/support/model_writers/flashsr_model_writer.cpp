/*
 * Fills a TensorFileBuilder with a fixed list of named tensors and writes it to the given path.
 * Three nested lambdas carry the work: activations and signed weights both pass through add, which
 * draws the values and, with options.zero, overwrites them. The order of the add calls is part of
 * the output, because the tensors share one seeded stream.
 */
#include "tests/support/model_writers/flashsr_model_writer.h"

#include <string>

#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {

void write_flashsr_weights(const std::filesystem::path& path, const FlashSrWriterOptions& options) {
    TensorFileBuilder builder(options.seed);
    const auto add = [&](const std::string& name, const std::vector<std::int64_t>& dims, float low, float high) {
        builder.add_random_between(name, dims, low, high);
        // The random draw happens in zero mode too and is then replaced by element_count(dims)
        // zeros, 224 of them for {32, 1, 7}.
        if (options.zero) builder.replace(name, std::vector<float>(static_cast<std::size_t>(element_count(dims))));
    };
    const auto add_signed = [&](const std::string& name, const std::vector<std::int64_t>& dims, float scale) {
        add(name, dims, -scale, scale);
    };
    const auto add_activation = [&](const std::string& prefix) {
        add(prefix + ".alpha", {1, 32, 1}, 0.5f, 1.5f);
        add(prefix + ".inv_beta", {1, 32, 1}, 0.1f, 1.0f);
    };
    add_signed("conv_pre.weight", {32, 1, 7}, 0.3f);
    add_signed("conv_pre.bias", {32}, 0.1f);
    const std::int64_t kernels[3] = {3, 7, 11};
    for (int block = 0; block < 3; ++block) {
        const std::string prefix = "resblocks." + std::to_string(block);
        for (int i = 0; i < 3; ++i) {
            // Weight and bias of convs1.i come before those of convs2.i for the same i; swapping
            // these loops would give the tensors different values.
            for (const char* group : {".convs1.", ".convs2."}) {
                add_signed(prefix + group + std::to_string(i) + ".weight", {32, 32, kernels[block]}, 0.05f);
                add_signed(prefix + group + std::to_string(i) + ".bias", {32}, 0.02f);
            }
        }
        for (int j = 0; j < 6; ++j) add_activation(prefix + ".activations." + std::to_string(j));
    }
    add_activation("activation_post");
    add_signed("conv_post.weight", {1, 32, 7}, 0.1f);
    // Twelve values are passed whatever filter_dims says, and they take nothing from the random
    // stream.
    std::vector<float> filter(options.filter.begin(), options.filter.end());
    if (options.zero) filter.assign(filter.size(), 0.0f);
    builder.add("activation_filter", options.filter_dims, filter);
    builder.write(path);
}

}  // namespace model_writers
