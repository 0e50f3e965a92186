#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/codecs/qwen3_decoder_config.h"
#include "engine/io/json.h"

// Tiny Qwen3-TTS models for tests, benchmarks and demos, deterministic from a seed: the model
// directory (configuration files, byte-level BPE tokenizer, talker and speech-tokenizer
// safetensors) and the packed GGUF made from it by the engine's own converter.

namespace model_writers {

// The decoder's architecture: the tiny sizes below unless a test picks others.
using Qwen3SpeechDecoderSizes = engine::codecs::Qwen3AudioTokenizerDecoderConfig;

// Codebook 64 (vectors of 8), latent and hidden 32, two layers of two query heads over one
// key/value head, window 4, four quantizers, rates [8, 5, 4, 3] after ratios [2, 2]: 1920
// samples per frame.
Qwen3SpeechDecoderSizes tiny_qwen3_speech_decoder_sizes();

// How the talker's codec head treats the end token, so tests can force a generation length.
enum class Qwen3TalkerEndToken {
    random,
    // End-token row zero, codebook rows in opposite pairs: some codebook logit always lies above
    // the end token's 0, so greedy generation runs to its frame limit.
    never,
    // Every text row carries a large positive first component (a text-projection bias), which
    // the end-token row reads and every codebook row reads negated: greedy generation ends as
    // soon as the end token is allowed.
    first_allowed,
    // The same first component, which the end-token row reads strongly negated and the codebook
    // rows (random otherwise) not at all: the end token's logit lies far below every codebook
    // logit, so even sampled generation runs to its frame limit.
    never_sampled,
};

struct Qwen3TalkerSizes {
    std::int64_t hidden_size = 32;
    std::int64_t text_hidden_size = 32;
    std::int64_t intermediate_size = 64;
    std::int64_t num_hidden_layers = 1;
    std::int64_t num_attention_heads = 2;
    std::int64_t num_key_value_heads = 1;
    std::int64_t head_dim = 16;
    std::int64_t code_predictor_hidden_size = 32;
    std::int64_t code_predictor_intermediate_size = 64;
    std::int64_t code_predictor_layers = 1;
    std::int64_t code_predictor_attention_heads = 2;
    std::int64_t code_predictor_key_value_heads = 1;
    std::int64_t code_predictor_head_dim = 16;
    // Codebooks per talker frame; 0 takes the decoder's quantizer count.
    std::int64_t num_code_groups = 0;
    Qwen3TalkerEndToken end_token = Qwen3TalkerEndToken::random;
};

// The talker's codec vocabulary: the codebook entries, then a band of 1024 ids that holds every
// control id (pad, bos, eos, think markers, languages, speakers) and that generation suppresses.
inline constexpr std::int64_t kQwen3TalkerControlBand = 1024;

struct Qwen3TTSTinyModel {
    std::uint64_t seed = 1;
    std::string tts_model_type = "custom_voice";  // "base", "voice_design" or "custom_voice"
    Qwen3SpeechDecoderSizes decoder = tiny_qwen3_speech_decoder_sizes();
    Qwen3TalkerSizes talker;
    std::vector<std::string> speakers{"aria", "bo"};  // custom voice presets
    std::vector<std::string> omitted_talker_tensors;  // left out of model.safetensors
    // Base models: the speaker encoder's width (0 takes the talker's hidden size) and whether
    // its weights (about 6 M values of fixed sizes) go into model.safetensors.
    std::int64_t speaker_enc_dim = 0;
    bool speaker_encoder_weights = false;
    // Whether the speech tokenizer also carries its encoder at the real sizes (about 56 M values),
    // which voice cloning needs; the model must then take its codes (with_qwen3_speech_encoder).
    bool speech_encoder_weights = false;
};

// The model with the speech encoder and the sizes its codes need: 16 code groups and a decoder
// (whose codebook size is also the code predictor's vocabulary) of 2048 entries per codebook.
Qwen3TTSTinyModel with_qwen3_speech_encoder(Qwen3TTSTinyModel model);

// The talker the reference fixtures are made from: width 64 over two layers of four query heads
// and two key/value heads of 16, a code predictor of width 32 (so the projection between the
// widths is exercised) and `code_groups` codebooks per frame.
Qwen3TTSTinyModel qwen3_talker_reference_model(std::int64_t code_groups = 3);

// The decoder_config object of speech_tokenizer/config.json.
engine::io::json::Value qwen3_speech_decoder_config_json(const Qwen3SpeechDecoderSizes& sizes);
// The whole speech_tokenizer/config.json document.
engine::io::json::Value qwen3_speech_tokenizer_config_json(const Qwen3SpeechDecoderSizes& sizes);

// Writes speech_tokenizer/model.safetensors: the decoder's weights with random values (codebook
// usages positive, so rows stay comparable in size).
void write_qwen3_speech_decoder_weights(const std::filesystem::path& path, const Qwen3SpeechDecoderSizes& sizes,
                                        std::uint64_t seed);

// The seeds of a model's two weight files, so a test can regenerate one file alone.
inline std::uint64_t qwen3_speech_decoder_seed(std::uint64_t model_seed) {
    return model_seed * 2;
}
inline std::uint64_t qwen3_talker_seed(std::uint64_t model_seed) {
    return model_seed * 2 + 1;
}

// The speech tokenizer's encoder at its fixed real sizes (about 56 M values): convolutional
// encoder, eight transformer layers, downsampling, both input projections and all 32 codebooks
// (each with two unused codewords whose usage lies below the floor).
void write_qwen3_speech_encoder_weights(const std::filesystem::path& path, std::uint64_t seed);
// The file above for the seed, written into the directory on first use and reused afterwards.
std::filesystem::path cached_qwen3_speech_encoder_weights(const std::filesystem::path& directory,
                                                          std::uint64_t seed);

// Writes every file of a model directory. Throws std::invalid_argument, before writing anything,
// for a model with the speech encoder whose sizes cannot take its codes.
void write_qwen3_tts_model(const std::filesystem::path& directory, const Qwen3TTSTinyModel& model);

// A model of representative full size for benchmarks (talker hidden 1024 over 28 layers of 16
// query / 8 key-value heads of 128, MLP 3072, 16 code groups; code predictor 5 layers of the same
// width; decoder of 16 codebooks of 2048, hidden 512 over 8 layers, decoder width 1536), custom
// voice, with an end token that never wins so greedy runs make exactly the frames asked for.
Qwen3TTSTinyModel qwen3_tts_representative_model();
// The model above, written into the directory unless its weights are there already (the benches
// share one copy per build tree). Returns whether it wrote.
bool write_qwen3_tts_representative_model_once(const std::filesystem::path& directory);

// Packs a directory written above into one GGUF: two prefixed weight inputs ("model_weights",
// "speech_tokenizer_weights") and the side files embedded. A quantised weight type applies to
// the converter's eligible matrices; native keeps the stored types.
void convert_qwen3_tts_model_to_gguf(const std::filesystem::path& directory, const std::filesystem::path& gguf,
                                     engine::assets::TensorStorageType weight_type =
                                         engine::assets::TensorStorageType::native);

// One low-rank update of a PEFT adapter: the target as the adapter names it (with or without
// the "talker." prefix) and the shape of the weight it updates.
struct Qwen3LoraTarget {
    std::string name;
    std::int64_t in = 0;
    std::int64_t out = 0;
};

// A trained voice beside an adapter: "speaker_embedding.safetensors" (a random row of the
// talker's width) and "tts_config.json", the model's configuration turned into a custom-voice
// one whose only speaker is this one.
struct Qwen3TrainedVoice {
    std::string speaker = "trained";
    std::int64_t speaker_id = 0;
    std::string tts_model_type = "custom_voice";
    std::int64_t extra_speakers = 0;  // further sidecar speakers, to make the sidecar invalid
};

struct Qwen3LoraAdapter {
    std::uint64_t seed = 11;
    std::int64_t rank = 2;
    double alpha = 4.0;
    std::vector<Qwen3LoraTarget> targets;
    std::optional<Qwen3TrainedVoice> voice;
};

// Writes a PEFT adapter directory ("adapter_config.json", "adapter_model.safetensors") for the
// model written in model_directory, and the trained voice when asked.
void write_qwen3_tts_lora(const std::filesystem::path& adapter_directory, const std::filesystem::path& model_directory,
                          const Qwen3LoraAdapter& adapter);

}  // namespace model_writers
