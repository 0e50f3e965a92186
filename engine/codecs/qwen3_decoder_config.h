#pragma once

#include <cstdint>
#include <vector>

#include "engine/io/json.h"

namespace engine::codecs {

// Architecture of the Qwen3 speech-tokenizer decoder. The parser sets every field; the two
// floats keep these defaults when their keys are absent.
struct Qwen3AudioTokenizerDecoderConfig {
    std::int64_t codebook_size = 0;
    std::int64_t codebook_dim = 0;  // codebook vectors hold codebook_dim / 2 values
    std::int64_t latent_dim = 0;
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t decoder_dim = 0;
    std::int64_t num_attention_heads = 0;
    std::int64_t num_key_value_heads = 0;
    std::int64_t num_hidden_layers = 0;
    std::int64_t num_quantizers = 0;
    std::int64_t num_semantic_quantizers = 1;
    std::int64_t sliding_window = 0;
    std::int64_t head_dim = 0;
    float rope_theta = 10000.0f;
    float rms_norm_eps = 0.00001f;
    std::vector<std::int64_t> upsample_rates;
    std::vector<std::int64_t> upsampling_ratios;
};

// Reads the "decoder_config" member of the speech tokenizer's configuration document. No value
// is range-checked here; the JSON accessors' std::runtime_error messages name the first
// offending key.
Qwen3AudioTokenizerDecoderConfig parse_qwen3_audio_tokenizer_decoder_config(const io::json::Value& document);

}  // namespace engine::codecs
