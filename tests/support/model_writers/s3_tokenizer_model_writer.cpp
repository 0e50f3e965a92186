/*
 * Builds a small S3 tokenizer checkpoint from a seed by walking the network's tensors in a fixed
 * order. Each tensor's name and dims pick a value rule, the rule draws that many floats from the
 * builder's value stream, and the builder collects them until the final write. Because the tensors
 * share one stream, adding, removing or reordering a tensor changes the values of those after it.
 */
#include "tests/support/model_writers/s3_tokenizer_model_writer.h"

#include <cmath>
#include <string>

namespace model_writers {

engine::modules::S3TokenizerConfig tiny_s3_tokenizer_config(std::int64_t heads, std::int64_t head_dim) {
    engine::modules::S3TokenizerConfig config;
    config.num_heads = heads;
    config.head_dim = head_dim;
    // The three fields must agree, since the tensor shapes use hidden_size alone: 2 heads of 16
    // give 32. Other fields keep their defaults.
    config.hidden_size = heads * head_dim;
    return config;
}

// Matches on name suffixes, first hit wins, so the specific rules must stay above the general
// ones. With ".bias" tested first, the key bias and the project_down bias would both get ±0.05.
S3TokenizerValueRule s3_tokenizer_value_rule(const std::string& name, const std::vector<std::int64_t>& dims,
                                             const engine::modules::S3TokenizerConfig& config) {
    const auto ends = [&](const std::string& suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const auto scale = [](std::int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    const std::int64_t k = config.conv_kernel_size;
    if (ends("_ln.weight")) return {true, 0.8f, 1.2f};
    // A key bias of large values, which the tokenizer must never read.
    if (ends(".attn.key.bias")) return {true, 50.0f, 100.0f};
    if (ends("project_down.bias")) return {false, 0.1f, 0.0f};
    if (ends(".bias")) return {false, 0.05f, 0.0f};
    if (ends("conv1.weight")) return {false, 2.0f * scale(config.n_mels * k), 0.0f};
    if (ends("conv2.weight")) return {false, 2.0f * scale(config.hidden_size * k), 0.0f};
    if (ends("fsmn_block.weight")) return {false, scale(config.fsmn_kernel_size), 0.0f};
    if (ends("project_down.weight")) return {false, 3.0f * scale(config.hidden_size), 0.0f};
    // Reached by the two-dimensional linear weights, whose dims are {out, in}, so the last entry
    // is the fan-in. An mlp.2 weight of {32, 128} gets ±1/√128, about ±0.088. The kernels need
    // their own rules above because their fan-in is a product. dims must not be empty.
    return {false, scale(dims.back()), 0.0f};
}

std::vector<float> draw_s3_tokenizer_values(SeededValues& values, const S3TokenizerValueRule& rule,
                                            std::int64_t count) {
    return rule.between ? values.uniform_between(count, rule.a, rule.b) : values.uniform(count, rule.a);
}

void add_s3_tokenizer_tensors(TensorFileBuilder& builder, const engine::modules::S3TokenizerConfig& config,
                              const std::vector<std::int64_t>& block_numbers) {
    const std::int64_t h = config.hidden_size;
    const std::string encoder = config.prefix + ".encoder";
    const auto add = [&](const std::string& name, const std::vector<std::int64_t>& dims) {
        builder.add(name, dims,
                    draw_s3_tokenizer_values(builder.values(), s3_tokenizer_value_rule(name, dims, config),
                                             element_count(dims)));
    };
    const auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in) {
        add(name + ".weight", {out, in});
        add(name + ".bias", {out});
    };
    const auto norm = [&](const std::string& name) {
        add(name + ".weight", {h});
        add(name + ".bias", {h});
    };
    const std::int64_t k = config.conv_kernel_size;
    add(encoder + ".conv1.weight", {h, config.n_mels, k});
    add(encoder + ".conv1.bias", {h});
    add(encoder + ".conv2.weight", {h, h, k});
    add(encoder + ".conv2.bias", {h});
    for (std::int64_t number : block_numbers) {
        // The number goes into the name only and no value rule looks at it, so the third block
        // holds the same values whether it is written as 2 or 3.
        const std::string block = encoder + ".blocks." + std::to_string(number);
        norm(block + ".attn_ln");
        linear(block + ".attn.query", h, h);
        linear(block + ".attn.key", h, h);
        linear(block + ".attn.value", h, h);
        linear(block + ".attn.out", h, h);
        add(block + ".attn.fsmn_block.weight", {h, 1, config.fsmn_kernel_size});
        norm(block + ".mlp_ln");
        linear(block + ".mlp.0", 4 * h, h);
        linear(block + ".mlp.2", h, 4 * h);
    }
    add(config.prefix + ".quantizer._codebook.project_down.weight", {config.quantizer_dim, h});
    add(config.prefix + ".quantizer._codebook.project_down.bias", {config.quantizer_dim});
}

void write_s3_tokenizer_weights(const std::filesystem::path& path, const engine::modules::S3TokenizerConfig& config,
                                const std::vector<std::int64_t>& block_numbers, std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    add_s3_tokenizer_tensors(builder, config, block_numbers);
    builder.write(path);
}

}  // namespace model_writers
