/*
 * Pins the closed name sets of the model spec (tasks, capabilities, option types, precisions,
 * download kinds, source formats, shared options and presets) to literal lists. Unordered sets
 * pass through sorted so that comparisons ignore iteration order, while preset values are compared
 * as vectors because their order counts. Two lookups are also checked by address, which shows that
 * they return references to shared objects. Adding or renaming a name in the engine therefore
 * needs the matching list here changed as well.
 */
#include "engine/model_spec/option_contracts.h"
#include "engine/model_spec/option_declaration.h"
#include "engine/model_spec/package_declaration.h"
#include "engine/model_spec/spec_validator.h"
#include "engine/model_spec/task_capabilities.h"
#include "engine/model_spec/task_kind.h"

#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ms = engine::model_spec;
using Names = std::set<std::string>;

// Copies into an ordered set, which gives equality without regard to order and lets the result
// serve as a map key.
Names sorted(const ms::NameSet& names) {
    return Names(names.begin(), names.end());
}

// The closed vocabularies against the names the product documents for them.

TEST(SpecVocabulary, TaskNamesAreTheTaskTableSpecNames) {
    const Names documented = {"vad",   "asr",  "diar", "sep", "music",  "sfx",     "edit", "audio_generation",
                              "tts",   "clone", "vc",  "s2s", "align",  "design",  "speaker", "svc",
                              "midi",  "turn", "wake_word", "classify"};
    EXPECT_EQ(sorted(ms::tasks()), documented);

    std::size_t count = 0;
    // The table comes back as a pointer to its first row, and its length is written to count.
    const auto* rows = engine::runtime::task_vocabulary(count);
    Names from_table;
    for (std::size_t i = 0; i < count; ++i) {
        // A row's names are a pointer and a length, and a row may have several: the gen row alone
        // adds music, sfx, edit and audio_generation.
        from_table.insert(rows[i].spec_names, rows[i].spec_names + rows[i].spec_name_count);
    }
    // Ties the spec's task set to the runtime table, so a name added to just one of them fails
    // here.
    EXPECT_EQ(sorted(ms::tasks()), from_table);
}

TEST(SpecVocabulary, OnlyGenerationAliasAndSpeakerLackCapabilities) {
    Names without;
    for (const auto& task : ms::tasks()) {
        if (ms::capabilities_for_task(task).empty()) {
            without.insert(task);
        }
    }
    EXPECT_EQ(without, (Names{"audio_generation", "speaker"}));
    // "gen" is a runtime token and not a spec name, so it finds no capabilities.
    EXPECT_TRUE(ms::capabilities_for_task("gen").empty());
    // Compares addresses: a known task without capabilities and an unknown name give the same
    // object. An empty result therefore does not tell a caller whether the task exists.
    EXPECT_EQ(&ms::capabilities_for_task("speaker"), &ms::capabilities_for_task("not a task"));
    EXPECT_EQ(sorted(ms::capabilities_for_task("design")), (Names{"voice_design"}));
}

TEST(SpecVocabulary, OptionTypesPrecisionsDownloadKindsAndFormats) {
    EXPECT_EQ(sorted(ms::option_types()),
              (Names{"bool", "int", "float", "string", "enum", "path", "audio_path", "string_list", "float_list",
                     "path_list", "audio_path_list"}));
    EXPECT_EQ(sorted(ms::package_precisions()),
              (Names{"native", "orig",  "f32",    "f16",    "bf16",    "q8_0",   "q6_k",   "q5_k_m",
                     "q5_k_s", "q4_k_m", "q4_k_s", "q4_k",  "q4_0",    "q3_k_m", "q3_k_s", "q2_k",
                     "q3_k",   "iq2_xxs", "iq2_xs", "iq2_s", "iq3_xxs", "iq3_s",  "iq4_nl", "iq4_xs"}));
    EXPECT_EQ(sorted(ms::download_kinds()),
              (Names{"huggingface_snapshot", "modelscope_snapshot", "local_snapshot", "converter", "unsupported"}));
    EXPECT_EQ(sorted(ms::source_formats()), (Names{"safetensors", "gguf", "onnx", "ggml", "pytorch", "rknn"}));
}

TEST(SpecVocabulary, SharedOptionContracts) {
    // Keyed by the set of types an option accepts. The key {"float", "float_list"} means that its
    // two options take either a single number or a list.
    const std::map<Names, Names> documented = {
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
        {{"string"},
         {"context", "guidance_rescale", "language", "lyrics", "negative_prompt", "reference_language",
          "reference_text", "target_text"}},
        {{"bool"}, {"do_sample", "mem_saver", "return_timestamps"}},
        {{"path"}, {"pitch_path", "retrieval_index_path", "voice_model_path"}},
        {{"audio_path"}, {"source_audio", "target_voice"}},
        {{"float", "float_list"}, {"duration_sec", "duration_seconds"}},
        {{"string_list"}, {"phonemes"}},
    };
    std::map<Names, Names> actual;
    // Turns the name-to-types table around into types-to-names. Sorting the types first puts
    // options with the same types in one group, whatever order they were declared in.
    for (const auto& [name, types] : ms::shared_option_contracts()) {
        actual[sorted(types)].insert(name);
    }
    EXPECT_EQ(actual, documented);
    // The groups are sets and would merge a repeated name, so the size is checked separately: 22 +
    // 19 + 17 + 8 + 3 + 3 + 2 + 2 + 1 = 77.
    EXPECT_EQ(ms::shared_option_contracts().size(), 77u);
}

TEST(SpecVocabulary, OptionPresetsInOrder) {
    const std::map<std::string, std::vector<std::string>> documented = {
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"best_of_n_language", {"auto", "en", "ja"}},
    };
    // The ordered map drops the order of the presets themselves but keeps the order of the values
    // inside each one.
    const std::map<std::string, std::vector<std::string>> actual(ms::option_presets().begin(),
                                                                 ms::option_presets().end());
    EXPECT_EQ(actual, documented);
    for (const auto& [name, values] : documented) {
        EXPECT_EQ(ms::require_option_preset(name), values) << name;
        // The lookup must hand out the table's own entry, not a copy, so the reference stays good
        // for as long as the table does.
        EXPECT_EQ(&ms::require_option_preset(name), &ms::option_presets().at(name)) << name;
    }
}

TEST(SpecVocabulary, UnknownPresetIsRefusedWithoutPath) {
    // Near misses show that the lookup is exact: "weight_type" is only the beginning of a preset
    // name, and "Weight_Type_Full" differs from one in case alone.
    for (const std::string name : {"weight_type", "", "Weight_Type_Full"}) {
        EXPECT_EQ(io_test::error_of([&] { ms::require_option_preset(name); }),
                  "unknown model spec option preset: " + name);
    }
}

}  // namespace
