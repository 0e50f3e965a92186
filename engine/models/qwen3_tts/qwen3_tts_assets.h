#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/resource_bundle.h"
#include "engine/assets/tensor_source.h"
#include "engine/io/json.h"

// The immutable record every Qwen3-TTS component starts from: the model's files, its checked
// configuration and the two weight sources. Every failure is a std::runtime_error; the record
// is returned only after every check has passed.

namespace engine::models::qwen3_tts {

enum class Qwen3TTSModelType : std::int32_t {
    base = 0,          // voice cloning from reference audio
    voice_design = 1,  // a voice described in words
    custom_voice = 2,  // named preset speakers
};

struct Qwen3TTSTalkerConfig {
    std::int64_t max_position_embeddings = 32768;
    std::int64_t hidden_size = 0;
    std::int64_t text_hidden_size = 0;
    std::int64_t text_vocab_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t num_hidden_layers = 0;
    std::int64_t num_attention_heads = 0;
    std::int64_t num_key_value_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t num_code_groups = 0;  // codebooks per codec frame
    std::int64_t vocab_size = 0;       // codec vocabulary of the talker
    std::int64_t codec_bos_id = 0;
    std::int64_t codec_eos_token_id = 0;
    std::int64_t codec_think_id = 0;
    std::int64_t codec_nothink_id = 0;
    std::int64_t codec_pad_id = 0;
    std::int64_t codec_think_bos_id = 0;
    std::int64_t codec_think_eos_id = 0;
    std::unordered_map<std::string, std::int64_t> codec_language_id;
    std::unordered_map<std::string, std::int64_t> spk_id;  // preset speaker name to codec token
    // Empty optional: the speaker speaks no dialect.
    std::unordered_map<std::string, std::optional<std::string>> spk_is_dialect;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 1000000.0f;
};

struct Qwen3TTSCodePredictorConfig {
    std::int64_t hidden_size = 0;
    std::int64_t intermediate_size = 0;
    std::int64_t num_hidden_layers = 0;
    std::int64_t num_attention_heads = 0;
    std::int64_t num_key_value_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t vocab_size = 0;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 1000000.0f;
};

struct Qwen3TTSConfig {
    Qwen3TTSModelType tts_model_type = Qwen3TTSModelType::base;
    std::string tts_model_type_text;
    std::string tts_model_size;
    std::string tokenizer_type;
    std::int64_t max_new_tokens = 2048;
    Qwen3TTSTalkerConfig talker;
    Qwen3TTSCodePredictorConfig code_predictor;
    std::string speech_tokenizer_type;
    std::int32_t input_sample_rate = 0;
    std::int32_t output_sample_rate = 0;
    std::int64_t num_quantizers = 0;
    std::int64_t codebook_size = 0;
    std::int64_t semantic_codebook_size = 0;
    std::int64_t speaker_enc_dim = 0;      // 0 without a speaker encoder
    std::int32_t speaker_sample_rate = 0;  // 0 without a speaker encoder
    std::int64_t tts_bos_token_id = 0;
    std::int64_t tts_eos_token_id = 0;
    std::int64_t tts_pad_token_id = 0;
    bool has_speaker_encoder = false;
};

struct Qwen3TTSAssets {
    assets::ResourceBundle bundle;
    Qwen3TTSConfig config;
    std::shared_ptr<const assets::TensorSource> model_weights;             // talker, code predictor, speaker encoder
    std::shared_ptr<const assets::TensorSource> speech_tokenizer_weights;  // codec encoder and decoder
};

// The bundle laid out by the family's model specification (a packed GGUF or a directory of
// safetensors), its configuration parsed and checked. Errors of the JSON accessors, the bundle
// and the specification lookup pass through unchanged.
// Both tensor sources are checked against the shapes the sessions read (metadata only): every
// tensor of the talker's, the speaker encoder's and the speech tokenizer's decoder and encoder
// tables that the package holds ("tensor shape mismatch for <name>").
std::shared_ptr<Qwen3TTSAssets> load_qwen3_tts_assets(const std::filesystem::path& model_path);

// The talker's and the code predictor's tensors with the shapes their weights loader reads, from
// the configuration.
assets::ExpectedTensorShapes qwen3_talker_tensor_shapes(const Qwen3TTSConfig& config);

// The three documents the configuration is read from, without the bundle; the checks are those
// of load_qwen3_tts_assets.
Qwen3TTSConfig parse_qwen3_tts_config(const io::json::Value& config, const io::json::Value& generation_config,
                                      const io::json::Value& speech_tokenizer_config);

// A "talker_config" object; also read from an adapter's sidecar configuration.
Qwen3TTSTalkerConfig parse_talker_config(const io::json::Value& talker_config);

}  // namespace engine::models::qwen3_tts
