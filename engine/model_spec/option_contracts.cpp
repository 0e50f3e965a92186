/*
 * Holds the two fixed tables that option declarations are checked against: option names with the
 * types they may use, and preset names with their enum values. Each table is built on the first
 * call of its accessor and kept in a function-local static, so initialization is thread-safe and
 * the returned references stay valid until program exit. require_option_preset reads the preset
 * table and throws where a plain lookup would only miss.
 */
#include "engine/model_spec/option_contracts.h"

#include <initializer_list>
#include <stdexcept>

namespace engine::model_spec {
namespace {

// One row of the build table: every name in it gets the same set of allowed types.
struct ContractGroup {
    NameSet types;
    // The list does not own its strings. Its backing array lives as long as the local groups
    // table, and the names are copied into the map before that ends.
    std::initializer_list<const char*> names;
};

OptionContracts build_shared_option_contracts() {
    // Grouped by allowed types, as the families' declarations are reviewed.
    const ContractGroup groups[] = {
        {{"float"},
         {"audio_chunk_duration_sec", "audio_chunk_seconds", "audio_chunk_threshold_sec", "cross_fade_duration_sec",
          "duration_factor", "duration_scale", "edge_fade_duration_sec", "edge_pad_duration_sec", "guidance_scale",
          "length_penalty", "min_p", "reference_duration_sec", "repetition_penalty", "retrieval_blend",
          "rms_mix_rate", "spatio_temporal_guidance_scale", "target_duration_sec", "temperature",
          "text_temperature", "text_top_p", "top_p", "unvoiced_protection"}},
        {{"int"},
         {"audio_pad_duration_sec", "batch_size", "max_new_tokens", "max_tokens", "num_beams",
          "num_inference_steps", "output_sample_rate", "pitch_filter_radius", "repetition_window", "seed",
          "semitone_shift", "speaker_id", "split_center_sec", "split_query_sec", "split_threshold_sec",
          "text_chunk_size", "text_top_k", "top_k", "voice_cache_slots"}},
        {{"enum"},
         {"audio_chunk_mode", "audio_encoder_weight_type", "ar_weight_type", "codec_weight_type",
          "connector_weight_type", "conv_weight_type", "decoder_weight_type", "matmul_weight_type",
          "pitch_extractor", "route", "sampler", "sampler_mode", "text_chunk_mode", "text_decoder_weight_type",
          "tokenizer_weight_type", "voice_id", "weight_type"}},
        // guidance_rescale takes "auto" or a number written as text.
        {{"string"},
         {"context", "guidance_rescale", "language", "lyrics", "negative_prompt", "reference_language",
          "reference_text", "target_text"}},
        {{"bool"}, {"do_sample", "mem_saver", "return_timestamps"}},
        {{"path"}, {"pitch_path", "retrieval_index_path", "voice_model_path"}},
        {{"audio_path"}, {"source_audio", "target_voice"}},
        {{"float", "float_list"}, {"duration_sec", "duration_seconds"}},
        {{"string_list"}, {"phonemes"}},
    };
    OptionContracts contracts;
    for (const auto& group : groups) {
        for (const char* name : group.names) {
            // emplace keeps the first entry for a repeated name, so a name listed in two groups
            // would get only the first group's types. A name that may use two types therefore
            // needs a group naming both, as duration_sec has with float and float_list.
            contracts.emplace(name, group.types);
        }
    }
    return contracts;
}

}  // namespace

const OptionContracts& shared_option_contracts() {
    static const OptionContracts contracts = build_shared_option_contracts();
    return contracts;
}

const OptionPresets& option_presets() {
    // The lists differ in what they admit: an enum default of "q8_0" passes with
    // weight_type_codec_q8 but fails with weight_type_conv, which ends at "f16".
    static const OptionPresets presets{
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"best_of_n_language", {"auto", "en", "ja"}},
    };
    return presets;
}

const std::vector<std::string>& require_option_preset(std::string_view name) {
    const auto& presets = option_presets();
    // The map is keyed by std::string with the default hash, so the view has to be copied into a
    // string for the lookup.
    const auto it = presets.find(std::string(name));
    if (it == presets.end()) {
        throw std::runtime_error("unknown model spec option preset: " + std::string(name));
    }
    return it->second;
}

}  // namespace engine::model_spec
