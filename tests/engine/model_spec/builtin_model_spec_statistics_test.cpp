// The builtin table as a whole: which families it carries, in which form, and how its rows are
// spread over categories, statuses, run modes and source layouts. The numbers are the product's
// own inventory, written here once; a document that changes one of them has to change this too.
#include "engine/model_spec/builtin_model_specs.h"

#include "engine/io/json.h"
#include "engine/model_spec/spec_validator.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/builtin_legacy_families.h"
#include "tests/engine/model_spec/json_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using engine::model_spec::detail::builtin_model_spec_texts;
using engine::model_spec::detail::builtin_model_specs;
namespace json = engine::io::json;
using json::Value;

// Compared with the table as a vector, so a missing, extra, repeated or misplaced name fails
// alike. The order is by byte, where digits come before the underscore and the underscore before
// lower-case letters: "lfm3_audio" stands ahead of "lfm_d1_omni", and "moss_tts_v15" ahead of
// "moss_ttsd". A new family has to be inserted at its place, not appended.
const std::vector<std::string> all_families = {
    "ace_step", "apollo", "ast_audioset", "audio8_asr", "audio8_tts", "audio_flamingo", "audiosr", "auk", "breeze_tts",
    "bs_roformer", "builtin_audio_utils", "canary_asr", "ced", "chatterbox", "chatterbox_turbo", "citrinet_asr",
    "cohere_asr", "confucius4_r2t2", "confucius4_tts", "controlfoley", "cosyvoice3", "crisperwhisper", "dots_tts",
    "dramabox", "echo_tts", "edda_asr", "f5_tts", "firered_audio", "firered_vad", "fireredtts3", "fish_audio",
    "fish_drama3", "fun_asr_nano", "gigaam_asr", "glm_tts", "gradium_phonon", "granite5asr", "haas_asr", "heartmula",
    "higgs_audio_stt", "higgs_audio_tts", "htdemucs", "htdemucs_6stems", "hviske_asr", "hviske_asr_v6", "index_echo",
    "index_tts2", "inflect_v2", "irodori_tts", "kitten_tts", "kitten_tts2", "kokoro_tts", "kroko_asr", "kugelaudio",
    "latentsync", "lfm2_audio", "lfm3_audio", "lfm_d1_omni", "liveavatar", "magenta_realtime_2", "magpie_tts", "maya1",
    "meanvc2", "mel_band_roformer", "micro_wake_word", "midashenglm_gen", "ming3_audio", "ming3_tts", "minimax_h3",
    "minimax_music3", "miocodec", "miotts", "mira_tts", "mms_forced_aligner", "moonshine_asr", "moss_soundeffect",
    "moss_transcribe_diarize", "moss_tts_local", "moss_tts_nano", "moss_tts_v15", "moss_ttsd", "moss_voicegen",
    "mossformer2", "mulacover", "muscriptor", "nemotron_3_diar", "nemotron_asr", "nemotron_transcribe", "neutts",
    "niagara_asr", "omnivoice", "open_wake_word", "outetts", "owsm", "owsm_ctc", "parakeet_tdt", "personaplex",
    "phonon2_asr", "piper_tts", "plapre", "pocket_tts", "pocket_tts_small", "pulsevad", "qwen3_asr",
    "qwen3_forced_aligner", "qwen3_tts", "realtime_reuse", "reuse", "rvc", "sam_audio", "samsone", "sanotts", "seed_vc",
    "sense_asr", "sheetsage2", "sherpa_kws", "sidon", "smart_turn", "soprano_tts", "sopro_tts", "sortformer_diar",
    "sortformer_diar_v2", "soulx_flashhead", "stable_audio", "supertonic", "tf_gridnet", "tone_color_vc",
    "underdog_bark3", "universr", "vevo2", "vibeasr", "vibevoice", "vibevoice_asr", "vibevoice_asr_streaming",
    "vieneu_v3_turbo", "voxcpm1", "voxcpm2", "voxtral_realtime", "voxtral_tts", "whistle_asr", "xtts_v2", "yue2",
    "zipvoice", "zonos2", "zonos3"};

using model_spec_test::legacy_builtin_families;

using Tally = std::map<std::string, int>;

// Puts a plus sign between the texts and keeps their order, so {"offline", "streaming"} becomes
// "offline+streaming". No texts give the empty string, which serves below as the tally key of a
// row without sources.
std::string joined(std::vector<std::string> texts) {
    std::string result;
    for (const std::string& text : texts) {
        result += (result.empty() ? "" : "+") + text;
    }
    return result;
}

// Keeps the array's order. The modes tally depends on that: a row listing streaming before offline
// would count under "streaming+offline", a key of its own, and break the expected numbers.
std::vector<std::string> texts_of(const Value& array) {
    std::vector<std::string> texts;
    for (const Value& text : array.as_array()) {
        texts.push_back(text.as_string());
    }
    return texts;
}

// The source formats of a row, order ignored: "gguf+safetensors", "gguf", "" for none.
std::string source_layout(const Value& document) {
    std::vector<std::string> formats;
    for (const Value& source : document.require("sources").as_array()) {
        formats.push_back(source.require("format").as_string());
    }
    // Sorting makes {safetensors, gguf} and {gguf, safetensors} one layout. Repeats stay in, so
    // three gguf sources read "gguf+gguf+gguf" and remain distinct from a single one.
    std::sort(formats.begin(), formats.end());
    return joined(formats);
}

// What one pass over the table yields. Each row lands in either schema_v1 or legacy and adds one
// to each of the four tallies, so every tally sums to the number of rows.
struct TableCounts {
    std::vector<std::string> families;
    std::set<std::string> legacy;
    int schema_v1 = 0;
    int with_package_defaults = 0;
    Tally categories;
    Tally statuses;
    Tally modes;
    Tally sources;
    // Has the same keys as sources but keeps the names, so that a test can say which row has a
    // rare layout and not just how many do.
    std::map<std::string, std::set<std::string>> families_by_sources;
};

// Counts afresh on each call, so the tests share no counts and can run alone or in any order. The
// row array supplies names and order, while the text that gets parsed comes from the map.
TableCounts count_table() {
    TableCounts counts;
    for (const auto& row : builtin_model_spec_texts()) {
        const std::string family(row.family);
        counts.families.push_back(family);
        const Value document = json::parse(builtin_model_specs().at(family));
        // Presence of the member alone decides the form; its value is not looked at here.
        if (document.find("schema_version") != nullptr) {
            ++counts.schema_v1;
        } else {
            counts.legacy.insert(family);
        }
        if (document.find("package_defaults") != nullptr) {
            ++counts.with_package_defaults;
        }
        ++counts.categories[document.require("category").as_string()];
        ++counts.statuses[document.require("status").as_string()];
        ++counts.modes[joined(texts_of(document.require("modes")))];
        const std::string layout = source_layout(document);
        ++counts.sources[layout];
        counts.families_by_sources[layout].insert(family);
    }
    return counts;
}

// The vector comparison settles names, order and repeats in the row array. The size and the
// lookups then tie the map to the same list: with 145 keys and all 145 listed names among them,
// there is no room for an unlisted one.
TEST(BuiltinModelSpecStatistics, TableCarriesEveryFamilyOnceInAlphabeticalOrder) {
    const TableCounts counts = count_table();
    EXPECT_EQ(counts.families, all_families);
    EXPECT_EQ(builtin_model_specs().size(), 145u);
    for (const std::string& family : all_families) {
        EXPECT_TRUE(builtin_model_specs().contains(family)) << family;
    }
}

// The two forms add up to the whole table, 117 + 28 = 145. The 126 rows with package defaults
// leave 19 without, and in those each package needs a download entry of its own to pass the
// download test below.
TEST(BuiltinModelSpecStatistics, FormsAndPackageDefaults) {
    const TableCounts counts = count_table();
    EXPECT_EQ(counts.schema_v1, 117);
    EXPECT_EQ(counts.legacy, legacy_builtin_families);
    EXPECT_EQ(counts.legacy.size(), 28u);
    EXPECT_EQ(counts.with_package_defaults, 126);
}

TEST(BuiltinModelSpecStatistics, SpreadOverCategoriesStatusesModesAndSources) {
    const TableCounts counts = count_table();
    // Map equality also rejects a key that is not listed, so a new category or status fails even
    // with a count of one. The numbers of each tally sum to 145; changing one row's status
    // therefore moves two of them, one down and one up.
    EXPECT_EQ(counts.categories, (Tally{{"tts", 54},
                                         {"asr", 38},
                                         {"audio_tools", 24},
                                         {"audio_generation", 13},
                                         {"speech_analysis", 8},
                                         {"voice_conversion", 5},
                                         {"community", 3}}));
    EXPECT_EQ(counts.statuses,
              (Tally{{"supported", 76}, {"experimental", 39}, {"community", 28}, {"testing", 1}, {"wip", 1}}));
    EXPECT_EQ(counts.modes, (Tally{{"offline", 80}, {"offline+streaming", 65}}));
    EXPECT_EQ(counts.sources,
              (Tally{{"gguf+safetensors", 90}, {"gguf", 52}, {"safetensors", 1}, {"gguf+gguf+gguf", 1}, {"", 1}}));
    // The sources comparison above does not stop the test when it fails, so a layout that has
    // vanished makes at() throw here, which is reported as a second failure.
    EXPECT_EQ(counts.families_by_sources.at("gguf+gguf+gguf"), (std::set<std::string>{"liveavatar"}));
    EXPECT_EQ(counts.families_by_sources.at(""), (std::set<std::string>{"builtin_audio_utils"}));
}

// The validator reads only "family" and "sources" of a legacy row, yet listings and tooling show
// the rest, so it has to hold together like a complete document. "testing" is the one status
// outside the complete form's vocabulary; only a legacy row may carry it.
TEST(BuiltinModelSpecStatistics, LegacyRowsHoldTogetherAsCompleteDocuments) {
    for (const std::string& family : legacy_builtin_families) {
        const Value document = json::parse(builtin_model_specs().at(family));
        // The validator takes a document without a version for a legacy row, so the copy gets
        // version 1 to be checked in full. The parsed document itself stays unchanged and is used
        // again for its sources.
        Value complete = model_spec_test::with_value(document, "/schema_version", Value::make_number(1));
        // Legacy rows carry no dependencies, which the complete form has as an array; an empty one
        // fills the gap.
        complete = model_spec_test::with_value(complete, "/dependencies", Value::make_array(Value::Array{}));
        // Swapped in the copy for a status the complete form knows, so that this one word does not
        // hide other errors in the row.
        if (document.require("status").as_string() == "testing") {
            complete = model_spec_test::with_value(complete, "/status", Value::make_string("experimental"));
        }
        EXPECT_EQ(io_test::error_of([&] { engine::model_spec::validate_spec(complete, family); }), "<no error>");
        // The sources are checked a second time by the legacy rules, on the row as it stands. Each
        // gets its own path, such as "<family>.sources[0]" for the first, so a failure points at
        // the entry. A row with no sources skips the loop.
        for (std::size_t i = 0; i < document.require("sources").as_array().size(); ++i) {
            const std::string path = family + ".sources[" + std::to_string(i) + "]";
            EXPECT_EQ(io_test::error_of([&] {
                          engine::model_spec::validate_legacy_source(document.require("sources").as_array()[i], path);
                      }),
                      "<no error>");
        }
    }
}

// What a row's category promises, one of its tasks delivers; audio tools and community rows are
// open-ended.
TEST(BuiltinModelSpecStatistics, EachCategoryIsBackedByOneOfItsTasks) {
    // A category without an entry here is skipped by the loop below. That leaves out the 24 audio
    // tools and 3 community rows, so 145 - 27 = 118 rows are checked.
    const std::map<std::string, std::set<std::string>> tasks_of_category = {
        {"tts", {"tts", "clone", "design"}},
        {"asr", {"asr", "align"}},
        {"voice_conversion", {"vc", "svc"}},
        {"audio_generation", {"music", "sfx", "edit", "audio_generation"}},
        {"speech_analysis", {"vad", "diar", "turn", "wake_word", "classify", "speaker"}},
    };
    for (const auto& [family, text] : builtin_model_specs()) {
        const Value document = json::parse(text);
        const auto category = tasks_of_category.find(document.require("category").as_string());
        if (category == tasks_of_category.end()) {
            continue;
        }
        const std::vector<std::string> tasks = texts_of(document.require("tasks"));
        // One matching task is enough, and others may lie outside the category: a "tts" row with
        // the tasks "asr" and "clone" passes through "clone". An empty task list matches nothing
        // and fails.
        EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(),
                                [&](const std::string& task) { return category->second.contains(task); }))
            << family << " (" << category->first << "): " << joined(tasks);
    }
}

// Every package can be fetched: from its own download entry or the row's default one, always a
// snapshot of one of the publisher's repositories.
TEST(BuiltinModelSpecStatistics, EveryPackageDownloadsFromAPublisherSnapshot) {
    for (const auto& [family, text] : builtin_model_specs()) {
        const Value document = json::parse(text);
        const Value* defaults = document.find("package_defaults");
        // Stays null both when the row has no package_defaults and when its defaults name no
        // download.
        const Value* default_download = defaults != nullptr ? defaults->find("download") : nullptr;
        std::vector<const Value*> downloads;
        // Queued once per row, and checked even if every package brings its own entry. The queued
        // pointers refer into document, which lives until the end of this iteration.
        if (default_download != nullptr) {
            downloads.push_back(default_download);
        }
        for (const Value& package : document.require("packages").as_array()) {
            const Value* own = package.find("download");
            // A package with neither entry ends the whole test here, so later families go
            // unchecked until it is mended; the checks further down report and carry on.
            ASSERT_TRUE(own != nullptr || default_download != nullptr)
                << family << ": " << package.require("id").as_string();
            if (own != nullptr) {
                downloads.push_back(own);
            }
        }
        for (const Value* download : downloads) {
            EXPECT_EQ(download->require("kind").as_string(), "huggingface_snapshot") << family;
            EXPECT_EQ(download->require("revision").as_string(), "main") << family;
            EXPECT_FALSE(download->require("gated").as_bool()) << family;
            // The prefix ends in a slash, so a longer owner name that merely begins the same way
            // fails.
            EXPECT_TRUE(download->require("repo").as_string().starts_with("quillmarsh-placeholder/")) << family;
        }
    }
}

}  // namespace
