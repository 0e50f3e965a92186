#include "tests/support/model_writers/s3_tokenizer_model_writer.h"

#include <cmath>
#include <string>

namespace model_writers {

engine::modules::S3TokenizerConfig tiny_s3_tokenizer_config(std::int64_t heads, std::int64_t head_dim) {
    engine::modules::S3TokenizerConfig config;
    config.num_heads = heads;
    config.head_dim = head_dim;
    config.hidden_size = heads * head_dim;
    return config;
}

void add_s3_tokenizer_tensors(TensorFileBuilder& builder, const engine::modules::S3TokenizerConfig& config,
                              const std::vector<std::int64_t>& block_numbers) {
    const std::int64_t h = config.hidden_size;
    const std::string encoder = config.prefix + ".encoder";
    const auto scale = [](std::int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    const auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in) {
        builder.add_random(name + ".weight", {out, in}, scale(in));
        builder.add_random(name + ".bias", {out}, 0.05f);
    };
    const auto norm = [&](const std::string& name) {
        builder.add_random_between(name + ".weight", {h}, 0.8f, 1.2f);
        builder.add_random(name + ".bias", {h}, 0.05f);
    };
    const std::int64_t k = config.conv_kernel_size;
    builder.add_random(encoder + ".conv1.weight", {h, config.n_mels, k}, 2.0f * scale(config.n_mels * k));
    builder.add_random(encoder + ".conv1.bias", {h}, 0.05f);
    builder.add_random(encoder + ".conv2.weight", {h, h, k}, 2.0f * scale(h * k));
    builder.add_random(encoder + ".conv2.bias", {h}, 0.05f);
    for (std::int64_t number : block_numbers) {
        const std::string block = encoder + ".blocks." + std::to_string(number);
        norm(block + ".attn_ln");
        linear(block + ".attn.query", h, h);
        builder.add_random(block + ".attn.key.weight", {h, h}, scale(h));
        builder.add_random_between(block + ".attn.key.bias", {h}, 50.0f, 100.0f);
        linear(block + ".attn.value", h, h);
        linear(block + ".attn.out", h, h);
        builder.add_random(block + ".attn.fsmn_block.weight", {h, 1, config.fsmn_kernel_size},
                           scale(config.fsmn_kernel_size));
        norm(block + ".mlp_ln");
        linear(block + ".mlp.0", 4 * h, h);
        linear(block + ".mlp.2", h, 4 * h);
    }
    builder.add_random(config.prefix + ".quantizer._codebook.project_down.weight", {config.quantizer_dim, h},
                       3.0f * scale(h));
    builder.add_random(config.prefix + ".quantizer._codebook.project_down.bias", {config.quantizer_dim}, 0.1f);
}

void write_s3_tokenizer_weights(const std::filesystem::path& path, const engine::modules::S3TokenizerConfig& config,
                                const std::vector<std::int64_t>& block_numbers, std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    add_s3_tokenizer_tensors(builder, config, block_numbers);
    builder.write(path);
}

}  // namespace model_writers
