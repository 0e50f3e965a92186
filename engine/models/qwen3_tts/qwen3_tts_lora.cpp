/*
 * Lays a LoRA adapter, and a trained speaker if one lies beside it, over loaded assets without
 * altering them. apply_qwen3_tts_lora reads the adapter, binds it to the talker's tensors, lets
 * apply_trained_voice add an embedding replacement, and wraps the base weights in a source
 * carrying the result. The speaker step has to sit between binding and wrapping, because the
 * wrapper takes the adapter by move.
 */
#include "engine/models/qwen3_tts/qwen3_tts_lora.h"

#include <stdexcept>
#include <string_view>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/weight_adapter.h"
#include "engine/assets/weight_adapter_bindings.h"
#include "engine/assets/weight_adapter_source.h"
#include "engine/io/json.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/option_parsers.h"

namespace engine::models::qwen3_tts {
namespace {

// Code predictor tensors start with this prefix as well, so an adapter can reach both stacks, but
// not the speaker encoder unless its names share it.
constexpr std::string_view kTalkerPrefix = "talker.";
constexpr const char* kCodecEmbedding = "talker.model.codec_embedding.weight";

// The trained voice of the sidecar files: one speaker whose codec-embedding row is replaced.
void apply_trained_voice(const std::filesystem::path& directory, const std::filesystem::path& speaker_file,
                         const assets::TensorSource& base_weights, assets::WeightAdapter& adapter,
                         Qwen3TTSConfig& config) {
    const io::json::Value sidecar = io::json::parse_file(directory / "tts_config.json");
    const io::json::Value* type = sidecar.find("tts_model_type");
    if (type == nullptr || !type->is_string() || type->as_string() != "custom_voice") {
        throw std::runtime_error("Qwen3 TTS adapter speaker embedding requires a custom_voice tts_config.json");
    }
    const Qwen3TTSTalkerConfig talker = parse_talker_config(sidecar.require("talker_config"));
    const std::int64_t hidden = config.talker.hidden_size;
    const std::int64_t vocab = config.talker.vocab_size;
    // Only a row of the same width fits the base table, and an id has meaning only in a vocabulary
    // of the same size. Requiring exactly one speaker also makes the begin() below valid.
    if (talker.hidden_size != hidden || talker.vocab_size != vocab || talker.spk_id.size() != 1) {
        throw std::runtime_error("Qwen3 TTS adapter speaker embedding requires one speaker and matching base dimensions");
    }
    const std::int64_t speaker_id = talker.spk_id.begin()->second;
    // Guards the copy further down, which uses the id as a row offset.
    if (speaker_id < 0 || speaker_id >= vocab) {
        throw std::runtime_error("Qwen3 TTS adapter speaker ID is outside the codec embedding vocabulary");
    }
    const std::vector<float> embedding =
        assets::open_tensor_source(speaker_file)->require_f32("speaker_embedding", {hidden});
    // An update to the table and a full replacement of it cannot both hold, so the combination is
    // refused instead of letting one win.
    if (adapter.updates.contains(kCodecEmbedding) || adapter.replacements.contains(kCodecEmbedding)) {
        throw std::runtime_error("Qwen3 TTS adapter supplies both codec embedding updates and a speaker sidecar");
    }
    std::vector<float> table = base_weights.require_f32(kCodecEmbedding, {vocab, hidden});
    // Rows are stored one after another: speaker id 3 with a hidden size of 1024 overwrites floats
    // 3072 to 4095 and leaves the other rows as in the base.
    std::copy(embedding.begin(), embedding.end(), table.begin() + speaker_id * hidden);
    adapter.replacements[kCodecEmbedding] = assets::WeightReplacement{{vocab, hidden}, std::move(table)};

    // From here the model counts as a custom voice one whose single preset is the trained speaker;
    // the base's own speakers are replaced, not merged.
    config.tts_model_type = Qwen3TTSModelType::custom_voice;
    config.tts_model_type_text = "custom_voice";
    config.talker.spk_id = talker.spk_id;
    config.talker.spk_is_dialect = talker.spk_is_dialect;
}

}  // namespace

std::shared_ptr<const Qwen3TTSAssets> apply_qwen3_tts_lora(
    std::shared_ptr<const Qwen3TTSAssets> assets, const std::unordered_map<std::string, std::string>& session_options) {
    const auto lora = runtime::find_option(session_options, {"qwen3_tts.lora"});
    // Without the option the caller gets the very same record back, so no copy is made.
    if (!lora) return assets;
    const float scale = runtime::parse_finite_float_option(session_options, {"qwen3_tts.lora_scale"}).value_or(1.0f);

    const std::filesystem::path path(*lora);
    assets::WeightAdapter adapter =
        assets::read_weight_adapter(path, {.strength = scale, .scale = std::nullopt, .require_scale_metadata = true});
    adapter = assets::bind_weight_adapter(*assets->model_weights, std::move(adapter),
                                          assets::whole_tensor_bindings(*assets->model_weights, kTalkerPrefix),
                                          assets::WeightMergeMode::delta_f32);

    // The original is shared and const, so the changes go to a copy. The copied weight pointer
    // still refers to the base source until it is replaced below.
    auto adapted = std::make_shared<Qwen3TTSAssets>(*assets);
    // The option may name a directory or a file; for a file, the sidecars are looked for in the
    // directory that holds it.
    const std::filesystem::path directory = std::filesystem::is_directory(path) ? path : path.parent_path();
    if (const auto speaker_file = assets::find_tensor_file(directory, "speaker_embedding")) {
        apply_trained_voice(directory, *speaker_file, *assets->model_weights, adapter, adapted->config);
    }
    adapted->model_weights =
        assets::make_weight_adapter_source(assets->model_weights, std::move(adapter), "qwen3_tts.lora", false);
    return adapted;
}

}  // namespace engine::models::qwen3_tts
