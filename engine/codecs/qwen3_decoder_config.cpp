/*
 * Fills the decoder's architecture struct from the "decoder_config" object of a parsed JSON
 * document. The integer fields are read by walking a table of key names and member pointers,
 * followed by two optional floats and two integer arrays. A missing required key raises from the
 * JSON accessors, so no partly filled config reaches the caller.
 */
#include "engine/codecs/qwen3_decoder_config.h"

#include <string>
#include <utility>

namespace engine::codecs {

namespace {

using IntegerField = std::int64_t Qwen3AudioTokenizerDecoderConfig::*;

// Read order is the order of this table: the first missing or malformed key is the one reported.
const std::pair<const char*, IntegerField> kIntegerKeys[] = {
    {"codebook_size", &Qwen3AudioTokenizerDecoderConfig::codebook_size},
    {"codebook_dim", &Qwen3AudioTokenizerDecoderConfig::codebook_dim},
    {"latent_dim", &Qwen3AudioTokenizerDecoderConfig::latent_dim},
    {"hidden_size", &Qwen3AudioTokenizerDecoderConfig::hidden_size},
    {"intermediate_size", &Qwen3AudioTokenizerDecoderConfig::intermediate_size},
    {"decoder_dim", &Qwen3AudioTokenizerDecoderConfig::decoder_dim},
    {"num_attention_heads", &Qwen3AudioTokenizerDecoderConfig::num_attention_heads},
    {"num_key_value_heads", &Qwen3AudioTokenizerDecoderConfig::num_key_value_heads},
    {"num_hidden_layers", &Qwen3AudioTokenizerDecoderConfig::num_hidden_layers},
    {"num_quantizers", &Qwen3AudioTokenizerDecoderConfig::num_quantizers},
    {"num_semantic_quantizers", &Qwen3AudioTokenizerDecoderConfig::num_semantic_quantizers},
    {"sliding_window", &Qwen3AudioTokenizerDecoderConfig::sliding_window},
    {"head_dim", &Qwen3AudioTokenizerDecoderConfig::head_dim},
};

// Leaves the field at its default when the key is absent, and also when its value is not a number,
// such as null or a string; neither case is an error.
void read_optional_f32(const io::json::Value& object, const std::string& key, float& field) {
    const io::json::Value* value = object.find(key);
    if (value != nullptr && value->is_number()) {
        field = value->as_f32();
    }
}

// The copy converts element by element, since std::int64_t may be a different type from long long,
// as on 64-bit Linux.
std::vector<std::int64_t> read_integer_array(const io::json::Value& object, const std::string& key) {
    const std::vector<long long> values = io::json::number_array_as<long long>(object.require(key));
    return {values.begin(), values.end()};
}

}  // namespace

Qwen3AudioTokenizerDecoderConfig parse_qwen3_audio_tokenizer_decoder_config(const io::json::Value& document) {
    const io::json::Value& decoder = document.require("decoder_config");
    Qwen3AudioTokenizerDecoderConfig config;
    // The member pointer selects the field to fill, so another required integer needs only a
    // struct field and a table row.
    for (const auto& [key, field] : kIntegerKeys) {
        config.*field = decoder.require(key).as_i64();
    }
    read_optional_f32(decoder, "rope_theta", config.rope_theta);
    read_optional_f32(decoder, "rms_norm_eps", config.rms_norm_eps);
    config.upsample_rates = read_integer_array(decoder, "upsample_rates");
    config.upsampling_ratios = read_integer_array(decoder, "upsampling_ratios");
    return config;
}

}  // namespace engine::codecs
