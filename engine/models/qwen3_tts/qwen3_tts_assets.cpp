/*
 * Turns a model path into a checked configuration and two open weight sources, or throws.
 * load_qwen3_tts_assets drives the work: it merges three JSON documents into one Qwen3TTSConfig,
 * opens the weights, then compares the sizes the configuration states with the tensors the package
 * holds. The small readers at the top separate values that must be present from those with a
 * fallback, and the parsers are built on them. check_config runs after the whole configuration is
 * filled, because its rules compare values from different documents. Counts are checked before the
 * shape tables are built, since the tables grow with them.
 */
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/codecs/qwen3_decoder_config.h"
#include "engine/codecs/qwen3_decoder_tensor_shapes.h"
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"
#include "engine/model_spec/spec_resources.h"

namespace engine::models::qwen3_tts {

namespace {

using io::json::Value;

// Compared with two separate fields: the tokenizer_type of the model's own configuration and the
// model_type of the speech tokenizer's. Both have to match it.
constexpr std::string_view kTokenizerType = "qwen3_tts_tokenizer_12hz";

struct ModelTypeName {
    std::string_view text;
    Qwen3TTSModelType type;
};

// The accepted spellings of tts_model_type. A new model type needs a row here and also a case in
// the switch of qwen3_tts_capabilities, or it would load with no tasks to offer.
constexpr ModelTypeName kModelTypes[] = {
    {"base", Qwen3TTSModelType::base},
    {"voice_design", Qwen3TTSModelType::voice_design},
    {"custom_voice", Qwen3TTSModelType::custom_voice},
};

// The match is exact and case-sensitive, so "base" is found while "Base" ends in the exception,
// which repeats the text that was read.
Qwen3TTSModelType model_type_from_text(const std::string& text) {
    for (const ModelTypeName& entry : kModelTypes) {
        if (entry.text == text) {
            return entry.type;
        }
    }
    throw std::runtime_error("Qwen3 TTS unsupported tts_model_type: " + text);
}

// A value of the wrong kind counts as missing: with "max_new_tokens": "512" the string is passed
// over and the fallback is returned, without an error. Use required_i64 for a size the model
// cannot run without.
std::int64_t optional_i64(const Value& object, const std::string& key, std::int64_t fallback) {
    const Value* value = object.find(key);
    return value != nullptr && value->is_number() ? value->as_i64() : fallback;
}

float optional_f32(const Value& object, const std::string& key, float fallback) {
    const Value* value = object.find(key);
    return value != nullptr && value->is_number() ? value->as_f32() : fallback;
}

// There is no fallback: errors from require and as_i64 go straight to the caller, so a size is
// never silently left at the struct's 0.
std::int64_t required_i64(const Value& object, const std::string& key) {
    return object.require(key).as_i64();
}

std::int32_t required_i32(const Value& object, const std::string& key) {
    return static_cast<std::int32_t>(required_i64(object, key));
}

// Without heads the width per head is meaningless; 0 tells the graph builders to refuse it.
std::int64_t head_dim_or_default(const Value& object, std::int64_t hidden_size, std::int64_t heads) {
    // An explicit head_dim wins over the quotient, so heads times head_dim need not equal
    // hidden_size. Without it, a hidden size of 1024 and 16 heads give 64. The test for zero also
    // keeps the division from being evaluated, as the fallback is computed even when the key is
    // present.
    return optional_i64(object, "head_dim", heads == 0 ? 0 : hidden_size / heads);
}

// A missing key gives an empty map rather than an error. Whether empty is acceptable is decided
// later: check_config refuses an empty spk_id for a custom voice model and lets the other types
// pass.
std::unordered_map<std::string, std::int64_t> integer_map(const Value& object, const std::string& key) {
    std::unordered_map<std::string, std::int64_t> result;
    if (const Value* members = object.find(key)) {
        for (const auto& [name, value] : members->as_object()) {
            result.emplace(name, value.as_i64());
        }
    }
    return result;
}

// The JSON mixes two kinds of value in one object. For {"a": false, "b": "x"} the result maps a to
// an empty optional and b to "x". A literal true is refused, since it would claim a dialect
// without naming it.
std::unordered_map<std::string, std::optional<std::string>> dialect_map(const Value& object) {
    std::unordered_map<std::string, std::optional<std::string>> result;
    if (const Value* members = object.find("spk_is_dialect")) {
        for (const auto& [name, value] : members->as_object()) {
            if (value.is_bool() && !value.as_bool()) {
                result.emplace(name, std::nullopt);
            } else if (value.is_string()) {
                result.emplace(name, value.as_string());
            } else {
                throw std::runtime_error("Qwen3 TTS speaker dialect must be false or a string for speaker: " + name);
            }
        }
    }
    return result;
}

Qwen3TTSCodePredictorConfig parse_code_predictor_config(const Value& object) {
    Qwen3TTSCodePredictorConfig config;
    config.hidden_size = required_i64(object, "hidden_size");
    config.intermediate_size = required_i64(object, "intermediate_size");
    config.num_hidden_layers = required_i64(object, "num_hidden_layers");
    config.num_attention_heads = required_i64(object, "num_attention_heads");
    config.num_key_value_heads = required_i64(object, "num_key_value_heads");
    // Needs hidden_size and num_attention_heads already read, as both feed the fallback; moved
    // above them it would see the zeros of a fresh struct.
    config.head_dim = head_dim_or_default(object, config.hidden_size, config.num_attention_heads);
    config.vocab_size = required_i64(object, "vocab_size");
    // Passing the field's own value as the fallback keeps the defaults in one place, the struct's
    // declaration.
    config.rms_norm_eps = optional_f32(object, "rms_norm_eps", config.rms_norm_eps);
    config.rope_theta = optional_f32(object, "rope_theta", config.rope_theta);
    return config;
}

// In the order a model's problems are reported: the tokenizer first, then what the model type needs.
void check_config(const Qwen3TTSConfig& config) {
    if (config.tokenizer_type != kTokenizerType) {
        throw std::runtime_error("Qwen3 TTS currently supports qwen3_tts_tokenizer_12hz");
    }
    // integer_map returns an empty map for a missing spk_id, so this is where a preset-speaker
    // model without any speaker is caught.
    if (config.tts_model_type == Qwen3TTSModelType::custom_voice && config.talker.spk_id.empty()) {
        throw std::runtime_error("Qwen3 custom voice model must provide speaker ids");
    }
    // The flag records that speaker_encoder_config was present in the document, not that encoder
    // weights exist.
    if (config.tts_model_type == Qwen3TTSModelType::base && !config.has_speaker_encoder) {
        throw std::runtime_error("Qwen3 base TTS model must provide speaker_encoder_config for voice clone");
    }
    if (config.speech_tokenizer_type != kTokenizerType) {
        throw std::runtime_error("Qwen3 TTS speech tokenizer must be qwen3_tts_tokenizer_12hz");
    }
    // Every request without its own limit generates up to this many frames into a cache sized
    // by it: more than the talker's positions can never be used, only allocated.
    if (config.max_new_tokens < 1 || config.max_new_tokens > config.talker.max_position_embeddings) {
        // The upper bound is inclusive. With the struct defaults, 2048 frames against 32768
        // positions pass; a generation_config asking for 40000 would be refused, as would 0.
        throw std::runtime_error("Qwen3 TTS generation_config max_new_tokens " + std::to_string(config.max_new_tokens) +
                                 " must be between 1 and the talker's max_position_embeddings " +
                                 std::to_string(config.talker.max_position_embeddings));
    }
}

}  // namespace

// Checks nothing across fields, because it also reads an adapter's sidecar, where the caller
// applies its own rules. The limits for a full model are in check_config.
Qwen3TTSTalkerConfig parse_talker_config(const Value& object) {
    Qwen3TTSTalkerConfig config;
    config.max_position_embeddings = optional_i64(object, "max_position_embeddings", config.max_position_embeddings);
    config.hidden_size = required_i64(object, "hidden_size");
    config.text_hidden_size = required_i64(object, "text_hidden_size");
    config.text_vocab_size = required_i64(object, "text_vocab_size");
    config.intermediate_size = required_i64(object, "intermediate_size");
    config.num_hidden_layers = required_i64(object, "num_hidden_layers");
    config.num_attention_heads = required_i64(object, "num_attention_heads");
    config.num_key_value_heads = required_i64(object, "num_key_value_heads");
    config.head_dim = head_dim_or_default(object, config.hidden_size, config.num_attention_heads);
    config.num_code_groups = required_i64(object, "num_code_groups");
    config.vocab_size = required_i64(object, "vocab_size");
    config.codec_bos_id = required_i64(object, "codec_bos_id");
    config.codec_eos_token_id = required_i64(object, "codec_eos_token_id");
    config.codec_think_id = required_i64(object, "codec_think_id");
    config.codec_nothink_id = required_i64(object, "codec_nothink_id");
    config.codec_pad_id = required_i64(object, "codec_pad_id");
    config.codec_think_bos_id = required_i64(object, "codec_think_bos_id");
    config.codec_think_eos_id = required_i64(object, "codec_think_eos_id");
    // These three are optional in the document and come back empty when absent, unlike the token
    // ids above, which have no fallback.
    config.codec_language_id = integer_map(object, "codec_language_id");
    config.spk_id = integer_map(object, "spk_id");
    config.spk_is_dialect = dialect_map(object);
    config.rms_norm_eps = optional_f32(object, "rms_norm_eps", config.rms_norm_eps);
    config.rope_theta = optional_f32(object, "rope_theta", config.rope_theta);
    return config;
}

// Fields are read in document order and the first bad one throws, so an unknown model type is
// reported before any talker size. The cross-field rules wait for check_config at the end.
Qwen3TTSConfig parse_qwen3_tts_config(const Value& document, const Value& generation_config,
                                      const Value& speech_tokenizer_config) {
    Qwen3TTSConfig config;
    config.tts_model_type_text = document.require("tts_model_type").as_string();
    config.tts_model_type = model_type_from_text(config.tts_model_type_text);
    config.tts_model_size = document.require("tts_model_size").as_string();
    config.tokenizer_type = document.require("tokenizer_type").as_string();
    // This value comes from generation_config, while its upper limit comes from talker_config;
    // neither can be judged until both are read.
    config.max_new_tokens = optional_i64(generation_config, "max_new_tokens", config.max_new_tokens);

    const Value& talker = document.require("talker_config");
    config.talker = parse_talker_config(talker);
    // The code predictor's settings are nested inside talker_config, not beside it at the top
    // level.
    config.code_predictor = parse_code_predictor_config(talker.require("code_predictor_config"));

    config.speech_tokenizer_type = speech_tokenizer_config.require("model_type").as_string();
    config.input_sample_rate = required_i32(speech_tokenizer_config, "input_sample_rate");
    config.output_sample_rate = required_i32(speech_tokenizer_config, "output_sample_rate");
    const Value& decoder = speech_tokenizer_config.require("decoder_config");
    // load_qwen3_tts_assets parses the same document again with the codec's own parser.
    // codebook_size is kept here so that check_speech_encoder_pairing can work from this
    // configuration alone.
    config.num_quantizers = required_i64(decoder, "num_quantizers");
    config.codebook_size = required_i64(decoder, "codebook_size");
    config.semantic_codebook_size = required_i64(decoder, "semantic_codebook_size");

    config.tts_bos_token_id = required_i64(document, "tts_bos_token_id");
    config.tts_eos_token_id = required_i64(document, "tts_eos_token_id");
    config.tts_pad_token_id = required_i64(document, "tts_pad_token_id");

    // The key's presence alone turns the encoder on; its two members may be missing and then take
    // 1024 and 24000. Without the key, the dimension and rate stay 0.
    if (const Value* speaker = document.find("speaker_encoder_config")) {
        config.has_speaker_encoder = true;
        config.speaker_enc_dim = optional_i64(*speaker, "enc_dim", 1024);
        config.speaker_sample_rate = static_cast<std::int32_t>(optional_i64(*speaker, "sample_rate", 24000));
    }
    check_config(config);
    return config;
}

namespace {

// A base model clones a voice from the speech encoder's codes, which the talker (first codebook),
// the code predictor (the others) and the speech decoder (voicing them before the new ones) all
// take: a model whose sizes cannot hold them is refused at load rather than after both encoders
// ran on a reference.
void check_speech_encoder_pairing(const Qwen3TTSConfig& config) {
    constexpr std::int64_t codebooks = codecs::qwen3_speech_encoder_codebooks;
    constexpr std::int64_t entries = codecs::qwen3_speech_encoder_codebook_size;
    // The group count must be equal, because a frame carries one code for each codebook. The other
    // sizes may be larger: codes run from 0 to entries - 1, so a vocabulary of at least that many
    // rows can index them all.
    const struct {
        const char* what;
        std::int64_t value;
        bool fits;
    } sizes[] = {
        {"talker num_code_groups", config.talker.num_code_groups, config.talker.num_code_groups == codebooks},
        {"talker vocab_size", config.talker.vocab_size, config.talker.vocab_size >= entries},
        {"code predictor vocab_size", config.code_predictor.vocab_size, config.code_predictor.vocab_size >= entries},
        {"speech decoder codebook_size", config.codebook_size, config.codebook_size >= entries},
    };
    // Reports the first size that does not fit, in the order of the table, with the value found,
    // so the message points at one configuration field.
    for (const auto& size : sizes) {
        if (!size.fits) {
            throw std::runtime_error("Qwen3 TTS speech encoder codes (" + std::to_string(codebooks) +
                                     " codebooks of " + std::to_string(entries) + " entries) do not fit the " +
                                     size.what + " (" + std::to_string(size.value) + ")");
        }
    }
}

}  // namespace

// Works from the configuration alone and opens no weights. The names must stay in step with those
// the weights loader asks for, since a tensor under another name would not be compared.
assets::ExpectedTensorShapes qwen3_talker_tensor_shapes(const Qwen3TTSConfig& config) {
    const Qwen3TTSTalkerConfig& t = config.talker;
    const Qwen3TTSCodePredictorConfig& cp = config.code_predictor;
    assets::ExpectedTensorShapes table;
    // Both transformer stacks have the same tensor layout, so one lambda serves the talker and the
    // code predictor with different sizes. The projections show how widths are derived: 16 heads
    // and 8 key/value heads of 64 over a hidden size of 1024 give a q_proj of 1024 by 1024 and a
    // k_proj of 512 by 1024.
    const auto layers = [&](const std::string& prefix, std::int64_t count, std::int64_t hidden, std::int64_t heads,
                            std::int64_t kv_heads, std::int64_t head_dim, std::int64_t intermediate) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string layer = prefix + std::to_string(i);
            table.add(layer + ".input_layernorm.weight", {hidden});
            table.linear(layer + ".self_attn.q_proj", heads * head_dim, hidden, false);
            table.linear(layer + ".self_attn.k_proj", kv_heads * head_dim, hidden, false);
            table.linear(layer + ".self_attn.v_proj", kv_heads * head_dim, hidden, false);
            table.linear(layer + ".self_attn.o_proj", hidden, heads * head_dim, false);
            table.add(layer + ".self_attn.q_norm.weight", {head_dim});
            table.add(layer + ".self_attn.k_norm.weight", {head_dim});
            table.add(layer + ".post_attention_layernorm.weight", {hidden});
            table.linear(layer + ".mlp.gate_proj", intermediate, hidden, false);
            table.linear(layer + ".mlp.up_proj", intermediate, hidden, false);
            table.linear(layer + ".mlp.down_proj", hidden, intermediate, false);
        }
    };
    table.add("talker.model.codec_embedding.weight", {t.vocab_size, t.hidden_size});
    // The talker's own embedding and codec_head serve the first codebook, so the predictor has one
    // table fewer than there are groups: 16 groups give indices 0 to 14. A count of 1 or less adds
    // none.
    for (std::int64_t i = 0; i + 1 < t.num_code_groups; ++i) {
        table.add("talker.code_predictor.model.codec_embedding." + std::to_string(i) + ".weight",
                  {cp.vocab_size, t.hidden_size});
        // The embedding above has the talker's width while this head has the predictor's. The two
        // differ whenever the hidden sizes do, so they must not be swapped.
        table.add("talker.code_predictor.lm_head." + std::to_string(i) + ".weight", {cp.vocab_size, cp.hidden_size});
    }
    table.add("talker.model.text_embedding.weight", {t.text_vocab_size, t.text_hidden_size});
    // Text embeddings have their own width; the second layer brings them to the talker's hidden
    // size.
    table.linear("talker.text_projection.linear_fc1", t.text_hidden_size, t.text_hidden_size);
    table.linear("talker.text_projection.linear_fc2", t.hidden_size, t.text_hidden_size);
    layers("talker.model.layers.", t.num_hidden_layers, t.hidden_size, t.num_attention_heads, t.num_key_value_heads,
           t.head_dim, t.intermediate_size);
    table.add("talker.model.norm.weight", {t.hidden_size});
    table.add("talker.codec_head.weight", {t.vocab_size, t.hidden_size});
    layers("talker.code_predictor.model.layers.", cp.num_hidden_layers, cp.hidden_size, cp.num_attention_heads,
           cp.num_key_value_heads, cp.head_dim, cp.intermediate_size);
    table.add("talker.code_predictor.model.norm.weight", {cp.hidden_size});
    // Bridges the two stacks: the talker's width goes in and the predictor's comes out.
    table.linear("talker.code_predictor.small_to_mtp_projection", cp.hidden_size, t.hidden_size);
    return table;
}

// The order goes from cheap to costly: documents first, then the weight sources, then counts, then
// shapes. Nothing is returned until the last check, so a caller never holds a partly checked
// record.
std::shared_ptr<Qwen3TTSAssets> load_qwen3_tts_assets(const std::filesystem::path& model_path) {
    const std::filesystem::path spec_path = model_spec::default_spec_path("qwen3_tts");
    assets::ResourceBundle bundle = model_spec::load_resource_bundle(model_path, spec_path);
    Qwen3TTSConfig config = parse_qwen3_tts_config(bundle.parse_json("config"), bundle.parse_json("generation_config"),
                                                   bundle.parse_json("speech_tokenizer_config"));
    std::shared_ptr<const assets::TensorSource> model_weights = bundle.open_tensor_source("model_weights");
    std::shared_ptr<const assets::TensorSource> speech_tokenizer_weights =
        bundle.open_tensor_source("speech_tokenizer_weights");
    // Only a base model with speech encoder tensors can turn reference audio into codes. A base
    // package without them skips the pairing check and can still load.
    if (config.tts_model_type == Qwen3TTSModelType::base &&
        codecs::has_qwen3_speech_encoder(*speech_tokenizer_weights)) {
        check_speech_encoder_pairing(config);
    }
    const codecs::Qwen3AudioTokenizerDecoderConfig decoder =
        codecs::parse_qwen3_audio_tokenizer_decoder_config(bundle.parse_json("speech_tokenizer_config"));
    // Pairs a count with the source whose tensors have to account for it. The entries hold
    // references, so both shared pointers must stay in place until the loop below is done; they
    // are moved only in the return statement.
    const struct {
        const assets::TensorSource& source;
        const char* what;
        std::int64_t count;
    } counts[] = {
        {*model_weights, "talker num_hidden_layers", config.talker.num_hidden_layers},
        {*model_weights, "talker num_code_groups", config.talker.num_code_groups},
        {*model_weights, "code predictor num_hidden_layers", config.code_predictor.num_hidden_layers},
        {*speech_tokenizer_weights, "speech decoder num_quantizers", decoder.num_quantizers},
        {*speech_tokenizer_weights, "speech decoder num_semantic_quantizers", decoder.num_semantic_quantizers},
        {*speech_tokenizer_weights, "speech decoder num_hidden_layers", decoder.num_hidden_layers},
    };
    // Must run before the shape tables: qwen3_talker_tensor_shapes loops once per layer and code
    // group, so an absurd count in the JSON would otherwise be spent on building a table.
    for (const auto& count : counts) {
        assets::require_count_within_tensors(count.source, std::string("Qwen3 TTS ") + count.what, count.count);
    }
    // The weights are read when a session is made; what they will be read as is checked now.
    assets::check_present_tensor_shapes(*model_weights, qwen3_talker_tensor_shapes(config));
    // For a model without a speaker encoder the dimension is 0, which does no harm while the
    // package holds none of these tensors, because absent ones are not compared.
    assets::check_present_tensor_shapes(*model_weights, qwen3_speaker_encoder_tensor_shapes(config.speaker_enc_dim));
    assets::check_present_tensor_shapes(*speech_tokenizer_weights, codecs::qwen3_decoder_tensor_shapes(decoder));
    assets::check_present_tensor_shapes(*speech_tokenizer_weights, codecs::qwen3_speech_encoder_tensor_shapes());
    // The bundle is moved last, after the final parse_json call on it. The decoder configuration
    // served the checks and is not kept in the record.
    return std::make_shared<Qwen3TTSAssets>(Qwen3TTSAssets{
        std::move(bundle), std::move(config), std::move(model_weights), std::move(speech_tokenizer_weights)});
}

}  // namespace engine::models::qwen3_tts
