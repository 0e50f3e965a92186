#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/modules/speech_tokenizer/s3_tokenizer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// S3 speech-tokenizer checkpoints of any width the configuration describes, deterministic from a
// seed, every name under the configuration's prefix. Each block also carries a key bias of large
// values, which the tokenizer must never read.

namespace model_writers {

// The CosyVoice3 geometry with another width: hidden = heads · head_dim.
engine::modules::S3TokenizerConfig tiny_s3_tokenizer_config(std::int64_t heads, std::int64_t head_dim);

// `block_numbers`: the indices the blocks are written under (0, 1, 3 leaves a gap).
void add_s3_tokenizer_tensors(TensorFileBuilder& builder, const engine::modules::S3TokenizerConfig& config,
                              const std::vector<std::int64_t>& block_numbers);
// How one tensor's values are drawn from a SeededValues stream: uniform(a) for a symmetric
// range, else uniform_between(a, b). Weights are scaled by their fan-in.
struct S3TokenizerValueRule {
    bool between = false;
    float a = 0.0f;
    float b = 0.0f;
};
S3TokenizerValueRule s3_tokenizer_value_rule(const std::string& name, const std::vector<std::int64_t>& dims,
                                             const engine::modules::S3TokenizerConfig& config);
std::vector<float> draw_s3_tokenizer_values(SeededValues& values, const S3TokenizerValueRule& rule,
                                            std::int64_t count);

void write_s3_tokenizer_weights(const std::filesystem::path& path, const engine::modules::S3TokenizerConfig& config,
                                const std::vector<std::int64_t>& block_numbers, std::uint64_t seed);

}  // namespace model_writers
