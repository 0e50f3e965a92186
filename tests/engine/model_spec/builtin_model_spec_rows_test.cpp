// The four builtin documents that drive model code, field by field: the resource ids families
// open, the option names sessions accept and the capabilities they report.
#include "engine/model_spec/builtin_model_specs.h"

#include "engine/io/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <ostream>
#include <string>
#include <vector>

namespace {

using engine::model_spec::detail::builtin_model_specs;
namespace json = engine::io::json;
using json::Value;
using ::testing::ElementsAreArray;

// Parses the family's text anew on each call and returns the document by value. Keep the result in
// a named local while walking values inside it: in a range-for, a temporary document at the start
// of a longer call chain would be gone before the first pass.
Value document_of(const std::string& family) {
    return json::parse(builtin_model_specs().at(family));
}

// Puts the separator before each text except while the result is still empty, so ["tts", "clone"]
// with "," gives "tts,clone" and an empty array gives an empty string.
std::string joined(const Value& texts, const std::string& separator) {
    std::string result;
    for (const Value& text : texts.as_array()) {
        result += (result.empty() ? "" : separator) + text.as_string();
    }
    return result;
}

// The same value always prints the same way, so "1.0" in a table matches a document's 1.
std::string compact(const std::string& json_text) {
    // The bare dash marks an absent default and is not valid JSON, so it has to bypass the parser.
    // Only table text goes through here; the document side is printed by stringify directly in
    // option_row, which makes both sides use the same printer.
    return json_text == "-" ? json_text : json::stringify(json::parse(json_text));
}

// scope, name, type, default as JSON ("-" when absent), then "preset <name>", the values joined
// with " / ", or "min <a>; max <b>" ("-" when there is none of them).
struct OptionRow {
    std::string family;
    std::string scope;
    std::string name;
    std::string type;
    // Holds JSON text, so a string default keeps its quotes. That keeps a real default of "-"
    // distinct from the bare dash that means none.
    std::string default_json;
    std::string constraints;
    // Defaulting this operator also declares a memberwise ==, which is what the matcher needs to
    // compare rows.
    auto operator<=>(const OptionRow&) const = default;
};

// GoogleTest finds this overload through the namespace of the row type, so it must stay beside it.
// Without it a mismatch would be shown as raw bytes instead of one readable line.
void PrintTo(const OptionRow& row, std::ostream* out) {
    *out << row.family << " | " << row.scope << " | " << row.name << " | " << row.type << " | " << row.default_json
         << " | " << row.constraints;
}

// Within a family the rows must follow the document: request options first, then session, then
// load, each in the order listed there. The families are filtered out one at a time, so their
// order among themselves does not matter.
const OptionRow option_table[] = {
    {"qwen3_tts", "request", "stream_chunk_policy", "enum", R"("grow")", "grow / fixed"},
    {"qwen3_tts", "request", "stream_frames_per_event", "int", "12", "min 1"},
    {"qwen3_tts", "request", "language", "string", R"("auto")", "-"},
    {"qwen3_tts", "request", "max_tokens", "int", "-", "min 1"},
    {"qwen3_tts", "request", "do_sample", "bool", "true", "-"},
    {"qwen3_tts", "request", "temperature", "float", "0.9", "min 0"},
    {"qwen3_tts", "request", "top_k", "int", "50", "min 0"},
    {"qwen3_tts", "request", "top_p", "float", "1", "min 0; max 1"},
    {"qwen3_tts", "request", "repetition_penalty", "float", "1.05", "min 0"},
    {"qwen3_tts", "request", "subtalker_do_sample", "bool", "true", "-"},
    {"qwen3_tts", "request", "subtalker_temperature", "float", "0.9", "min 0"},
    {"qwen3_tts", "request", "subtalker_top_k", "int", "50", "min 0"},
    {"qwen3_tts", "request", "subtalker_top_p", "float", "1", "min 0; max 1"},
    {"qwen3_tts", "request", "seed", "int", "-", "min 0; max 4294967295"},
    {"qwen3_tts", "request", "reference_text", "string", "-", "-"},
    {"qwen3_tts", "request", "x_vector_only_mode", "bool", "false", "-"},
    {"qwen3_tts", "request", "instruct", "string", "-", "-"},
    {"qwen3_tts", "request", "voice_id", "enum", "-",
     "aiden / dylan / eric / ono_anna / ryan / serena / sohee / uncle_fu / vivian"},
    {"qwen3_tts", "request", "text_chunk_size", "int", "8192", "min 1"},
    {"qwen3_tts", "session", "lora", "path", "-", "-"},
    {"qwen3_tts", "session", "lora_scale", "float", "1.0", "-"},
    {"qwen3_tts", "session", "mem_saver", "bool", "false", "-"},
    {"qwen3_tts", "session", "stitch_decode", "bool", "false", "-"},
    {"qwen3_tts", "session", "attention", "enum", R"("mixed")", "mixed / auto / eager / flash"},
    {"qwen3_tts", "session", "activation_type", "enum", R"("f32")", "f32 / bf16"},
    {"qwen3_tts", "session", "packed_projections", "bool", "-", "-"},
    {"qwen3_tts", "session", "kv_cache_write", "enum", "-", "standard / optimized"},
    {"qwen3_tts", "session", "kv_cache_type", "enum", "-", "f32 / f16"},
    {"qwen3_tts", "session", "talker_kv_cache_alignment", "int", "1", "min 1"},
    {"qwen3_tts", "session", "stream_decoder", "enum", R"("windowed")", "windowed / stateful"},
    {"qwen3_tts", "session", "perf_mode", "enum", R"("off")", "off / flash_attention / cuda_perf"},
    {"qwen3_tts", "session", "voice_prompt_cache_slots", "int", "1", "min 0"},
    {"qwen3_tts", "session", "weight_type", "enum", R"("native")", "preset weight_type_full"},
    {"qwen3_tts", "session", "talker_weight_type", "enum", "-", "preset weight_type_full"},
    {"qwen3_tts", "session", "speech_encoder_weight_type", "enum", R"("native")", "preset weight_type_full"},
    {"qwen3_tts", "session", "speech_decoder_weight_type", "enum", R"("native")", "preset weight_type_full"},
    {"qwen3_tts", "session", "conv_weight_type", "enum", R"("f32")", "preset weight_type_conv"},
    {"qwen3_tts", "session", "exec_plan", "string", R"("{}")", "-"},
    {"qwen3_tts", "session", "talker_graph_arena_mb", "int", "32", "min 1"},
    {"qwen3_tts", "session", "speech_encoder_graph_arena_mb", "int", "32", "min 1"},
    {"qwen3_tts", "session", "speech_decoder_graph_arena_mb", "int", "32", "min 1"},
    {"qwen3_tts", "session", "speaker_encoder_graph_arena_mb", "int", "32", "min 1"},
    {"qwen3_tts", "session", "talker_constant_context_mb", "int", "4", "min 1"},
    {"qwen3_tts", "session", "code_predictor_constant_context_mb", "int", "4", "min 1"},
    {"qwen3_tts", "session", "speech_decoder_constant_context_mb", "int", "4", "min 1"},

    {"cosyvoice3", "request", "template_name", "enum", R"("zero_shot")", "zero_shot / cross_lingual / instruct"},
    {"cosyvoice3", "request", "reference_text", "string", "-", "-"},
    {"cosyvoice3", "request", "instruct", "string", "-", "-"},
    {"cosyvoice3", "request", "text_chunk_size", "int", "600", "min 1"},
    {"cosyvoice3", "request", "text_chunk_mode", "enum", R"("default")", "default / tag_aware / japanese / endline"},
    {"cosyvoice3", "request", "max_tokens", "int", "-1", "min -1"},
    {"cosyvoice3", "request", "min_tokens", "int", "-1", "min -1"},
    {"cosyvoice3", "request", "top_k", "int", "25", "min 1"},
    {"cosyvoice3", "request", "num_inference_steps", "int", "10", "min 1"},
    {"cosyvoice3", "request", "seed", "int", "1986", "min 0"},
    {"cosyvoice3", "session", "lora", "path", "-", "-"},
    {"cosyvoice3", "session", "lora_scale", "float", "1.0", "-"},
    {"cosyvoice3", "session", "weight_type", "enum", R"("native")", "native / f32 / f16 / bf16 / q8_0 / q4_0 / q4_k"},
    {"cosyvoice3", "session", "graph_arena_mb", "int", "1024", "min 1"},
    {"cosyvoice3", "session", "weight_context_mb", "int", "2048", "min 1"},
    {"cosyvoice3", "session", "reference_cache_slots", "int", "4", "min 0"},
    {"cosyvoice3", "session", "mem_saver", "bool", "false", "-"},
    {"cosyvoice3", "session", "exec_plan", "string", R"("{}")", "-"},

    {"chatterbox", "request", "exaggeration", "float", "0.5", "-"},
    {"chatterbox", "request", "guidance_scale", "float", "0.5", "-"},
    {"chatterbox", "request", "temperature", "float", "0.8", "-"},
    {"chatterbox", "request", "repetition_penalty", "float", "1.2", "-"},
    {"chatterbox", "request", "min_p", "float", "0.05", "-"},
    {"chatterbox", "request", "top_p", "float", "1", "-"},
    {"chatterbox", "request", "flow_guidance_scale", "float", "0.7", "-"},
    {"chatterbox", "request", "max_tokens", "int", "384", "min 1"},
    {"chatterbox", "request", "do_sample", "bool", "true", "-"},
    {"chatterbox", "request", "stop_on_eos", "bool", "true", "-"},
    {"chatterbox", "request", "num_inference_steps", "int", "10", "min 1"},
    {"chatterbox", "request", "seed", "int", "-", "min 0; max 4294967295"},
    {"chatterbox", "request", "source_audio", "audio_path", "-", "-"},
    {"chatterbox", "request", "target_voice", "audio_path", "-", "-"},
    {"chatterbox", "request", "text_chunk_size", "int", "128", "-"},
    {"chatterbox", "session", "weight_type", "enum", "-", "preset weight_type_full"},
    {"chatterbox", "session", "t3_weight_type", "enum", "-", "preset weight_type_full"},
    {"chatterbox", "session", "multilingual_t3", "enum", R"("v2")", "v2 / v3"},
    {"chatterbox", "session", "conditionals_cache_slots", "int", "1", "min 0"},
    {"chatterbox", "session", "vc_reference_cache_slots", "int", "1", "min 0"},
    {"chatterbox", "session", "mem_saver", "bool", "false", "-"},
    {"chatterbox", "session", "encoder_condition_samples", "int", "96000", "-"},
    {"chatterbox", "session", "decoder_condition_samples", "int", "240000", "-"},
    {"chatterbox", "session", "t3_speech_cond_prompt_len", "int", "150", "-"},

    {"builtin_audio_utils", "load", "utility", "enum", "-",
     "deepfilternet2 / rnnoise / zipenhancer / gtcrn / gtcrn_streaming / gtcrn_dns3 / gtcrn_vctk / flashsr"},
};

// Renders one option of a document in the notation of the table. Name and type are mandatory;
// default, preset, values and bounds may be absent.
OptionRow option_row(const std::string& family, const std::string& scope, const Value& option) {
    // The constraints start out empty because add uses emptiness to decide on the separator; the
    // dash is filled in at the end.
    OptionRow row{family, scope, option.require("name").as_string(), option.require("type").as_string(), "-", ""};
    if (const Value* value = option.find("default")) {
        row.default_json = json::stringify(*value);
    }
    // Joins parts with "; ". For top_p with min 0 and max 1 the first call leaves "min 0" and the
    // second makes it "min 0; max 1".
    auto add = [&](const std::string& part) { row.constraints += (row.constraints.empty() ? "" : "; ") + part; };
    // The parts are added in the fixed order preset, values, min, max, whatever the order in the
    // document, and none excludes another. Table text has to use the same order.
    if (const Value* preset = option.find("preset")) {
        add("preset " + preset->as_string());
    }
    if (const Value* values = option.find("values")) {
        add(joined(*values, " / "));
    }
    for (const char* bound : {"min", "max"}) {
        if (const Value* value = option.find(bound)) {
            // The parentheses build a std::string first; without them the expression would add two
            // character pointers, which does not compile.
            add(bound + (" " + json::stringify(*value)));
        }
    }
    // An option without any limits must print the same dash that the table uses.
    if (row.constraints.empty()) {
        row.constraints = "-";
    }
    return row;
}

// The families that the option, required-flag and package tests walk. A family added here without
// rows in option_table and package_table is expected to have no options and no packages.
const char* const described_families[] = {"qwen3_tts", "cosyvoice3", "chatterbox", "builtin_audio_utils"};

TEST(BuiltinModelSpecRows, OptionsMatchTheDescribedTablesInDocumentOrder) {
    // Copying each name into a std::string makes the comparisons below compare text, not pointers.
    for (const std::string family : described_families) {
        SCOPED_TRACE(family);
        std::vector<OptionRow> expected;
        // Taken by value because the default is rewritten below while the table is const. Thus
        // lora_scale's "1.0" becomes "1" before it is compared.
        for (OptionRow row : option_table) {
            if (row.family == family) {
                row.default_json = compact(row.default_json);
                expected.push_back(row);
            }
        }
        const Value document = document_of(family);
        const Value& options = document.require("options");
        std::vector<OptionRow> actual;
        // All three scopes must exist in the document, even if empty. builtin_audio_utils has just
        // a load row in the table, so its request and session arrays must be there with nothing in
        // them.
        for (const char* scope : {"request", "session", "load"}) {
            for (const Value& option : options.require(scope).as_array()) {
                actual.push_back(option_row(family, scope, option));
            }
        }
        // Compares length and order as well as content, so a new, removed or moved option in a
        // document needs the same change in option_table.
        EXPECT_THAT(actual, ElementsAreArray(expected));
    }
}

TEST(BuiltinModelSpecRows, OnlyTheUtilityChoiceIsRequired) {
    for (const std::string family : described_families) {
        const Value document = document_of(family);
        for (const char* scope : {"request", "session", "load"}) {
            for (const Value& option : document.require("options").require(scope).as_array()) {
                const std::string& name = option.require("name").as_string();
                // The flag itself must be written out on each option. It may be true in a single
                // place, the utility option of builtin_audio_utils; any other option made
                // mandatory in these families fails here.
                EXPECT_EQ(option.require("required").as_bool(), family == "builtin_audio_utils" && name == "utility")
                    << family << ' ' << scope << ' ' << name;
                // The wording is free, but an option without a description is rejected.
                EXPECT_FALSE(option.require("description").as_string().empty()) << family << ' ' << name;
            }
        }
    }
}

// One row per source root, file and tensor: the section, the id, the reference and the tensor
// name prefix ("-" for a plain reference).
struct ResourceRow {
    std::string family;
    // Position of the source in the document's "sources" array, counted from 0.
    int source = 0;
    std::string section;
    std::string id;
    // For a root this is its location; for files and tensors it is a root id, a colon and a path
    // below that root, as in "model:config.json". In "weights:" the path is empty.
    std::string value;
    std::string prefix;
    // The order of the members above is the sort order: family, source, section, id, value,
    // prefix. Moving a member changes how both sides are sorted, though equally.
    auto operator<=>(const ResourceRow&) const = default;
};

// Prints the fields in the order of the table, so a reported row can be compared with its line
// there.
void PrintTo(const ResourceRow& row, std::ostream* out) {
    *out << row.family << " | " << row.source << " | " << row.section << " | " << row.id << " | " << row.value << " | "
         << row.prefix;
}

// Rows may stand in any order, since both sides are sorted before the comparison. In the gguf
// sources all tensor sets share the weights root and are told apart by prefix, while the
// safetensors sources have no weights root and name a separate file for each set. No
// optional_files or optional_tensors rows appear, so such an entry in one of these documents would
// fail the test until it is added here.
const ResourceRow resource_table[] = {
    {"qwen3_tts", 0, "roots", "model", ".", "-"},
    {"qwen3_tts", 0, "roots", "weights", "$gguf", "-"},
    {"qwen3_tts", 0, "files", "config", "model:config.json", "-"},
    {"qwen3_tts", 0, "files", "generation_config", "model:generation_config.json", "-"},
    {"qwen3_tts", 0, "files", "tokenizer_config", "model:tokenizer_config.json", "-"},
    {"qwen3_tts", 0, "files", "vocab", "model:vocab.json", "-"},
    {"qwen3_tts", 0, "files", "merges", "model:merges.txt", "-"},
    {"qwen3_tts", 0, "files", "speech_tokenizer_config", "model:speech_tokenizer/config.json", "-"},
    {"qwen3_tts", 0, "tensors", "model_weights", "weights:", "model_weights"},
    {"qwen3_tts", 0, "tensors", "speech_tokenizer_weights", "weights:", "speech_tokenizer_weights"},
    {"qwen3_tts", 1, "roots", "model", ".", "-"},
    {"qwen3_tts", 1, "files", "config", "model:config.json", "-"},
    {"qwen3_tts", 1, "files", "generation_config", "model:generation_config.json", "-"},
    {"qwen3_tts", 1, "files", "tokenizer_config", "model:tokenizer_config.json", "-"},
    {"qwen3_tts", 1, "files", "vocab", "model:vocab.json", "-"},
    {"qwen3_tts", 1, "files", "merges", "model:merges.txt", "-"},
    {"qwen3_tts", 1, "files", "speech_tokenizer_config", "model:speech_tokenizer/config.json", "-"},
    {"qwen3_tts", 1, "tensors", "model_weights", "model:model.safetensors", "-"},
    {"qwen3_tts", 1, "tensors", "speech_tokenizer_weights", "model:speech_tokenizer/model.safetensors", "-"},

    {"cosyvoice3", 0, "roots", "model", ".", "-"},
    {"cosyvoice3", 0, "roots", "weights", "$gguf", "-"},
    {"cosyvoice3", 0, "files", "cosyvoice3_yaml", "model:cosyvoice3.yaml", "-"},
    {"cosyvoice3", 0, "files", "qwen_config", "model:CosyVoice-BlankEN/config.json", "-"},
    {"cosyvoice3", 0, "files", "tokenizer_config", "model:CosyVoice-BlankEN/tokenizer_config.json", "-"},
    {"cosyvoice3", 0, "files", "vocab_json", "model:CosyVoice-BlankEN/vocab.json", "-"},
    {"cosyvoice3", 0, "files", "merges_txt", "model:CosyVoice-BlankEN/merges.txt", "-"},
    {"cosyvoice3", 0, "tensors", "llm_weights", "weights:", "llm"},
    {"cosyvoice3", 0, "tensors", "flow_weights", "weights:", "flow"},
    {"cosyvoice3", 0, "tensors", "hift_weights", "weights:", "hift"},
    {"cosyvoice3", 0, "tensors", "campplus_weights", "weights:", "campplus"},
    {"cosyvoice3", 0, "tensors", "speech_tokenizer_weights", "weights:", "speech_tokenizer"},
    {"cosyvoice3", 0, "tensors", "blank_en_weights", "weights:", "blank_en"},

    {"chatterbox", 0, "roots", "model", ".", "-"},
    {"chatterbox", 0, "roots", "weights", "$gguf", "-"},
    {"chatterbox", 0, "files", "english_tokenizer", "model:tokenizer.json", "-"},
    {"chatterbox", 0, "files", "multilingual_tokenizer", "model:grapheme_mtl_merged_expanded_v1.json", "-"},
    {"chatterbox", 0, "files", "cangjie_mapping", "model:Cangjie5_TC.json", "-"},
    {"chatterbox", 0, "files", "builtin_conditionals", "model:conds.pt", "-"},
    {"chatterbox", 0, "tensors", "voice_encoder_weights", "weights:", "voice_encoder"},
    {"chatterbox", 0, "tensors", "s3gen_weights", "weights:", "s3gen"},
    {"chatterbox", 0, "tensors", "t3_english_weights", "weights:", "t3_english"},
    {"chatterbox", 0, "tensors", "t3_multilingual_v2_weights", "weights:", "t3_multilingual_v2"},
    {"chatterbox", 0, "tensors", "t3_multilingual_v3_weights", "weights:", "t3_multilingual_v3"},
    {"chatterbox", 1, "roots", "model", ".", "-"},
    {"chatterbox", 1, "files", "english_tokenizer", "model:tokenizer.json", "-"},
    {"chatterbox", 1, "files", "multilingual_tokenizer", "model:grapheme_mtl_merged_expanded_v1.json", "-"},
    {"chatterbox", 1, "files", "cangjie_mapping", "model:Cangjie5_TC.json", "-"},
    {"chatterbox", 1, "files", "builtin_conditionals", "model:conds.pt", "-"},
    {"chatterbox", 1, "tensors", "voice_encoder_weights", "model:ve.safetensors", "-"},
    {"chatterbox", 1, "tensors", "s3gen_weights", "model:s3gen.safetensors", "-"},
    {"chatterbox", 1, "tensors", "t3_english_weights", "model:t3_cfg.safetensors", "-"},
    {"chatterbox", 1, "tensors", "t3_multilingual_v2_weights", "model:t3_mtl23ls_v2.safetensors", "-"},
    {"chatterbox", 1, "tensors", "t3_multilingual_v3_weights", "model:t3_mtl23ls_v3.safetensors", "-"},
};

TEST(BuiltinModelSpecRows, SourcesMatchTheDescribedResourceIdsAndPrefixes) {
    // The order of the formats gives meaning to the source numbers in resource_table: for
    // qwen3_tts, 0 is the gguf source and 1 the safetensors one. The empty list for
    // builtin_audio_utils demands a "sources" array without entries.
    const struct {
        const char* family;
        std::vector<std::string> formats;
    } layouts[] = {
        {"qwen3_tts", {"gguf", "safetensors"}},
        {"cosyvoice3", {"gguf"}},
        {"chatterbox", {"gguf", "safetensors"}},
        {"builtin_audio_utils", {}},
    };
    for (const auto& layout : layouts) {
        const std::string family = layout.family;
        SCOPED_TRACE(family);
        std::vector<ResourceRow> expected;
        // A family without rows, such as builtin_audio_utils, leaves this empty, and the final
        // comparison then demands that the document yields no rows either.
        std::copy_if(std::begin(resource_table), std::end(resource_table), std::back_inserter(expected),
                     [&](const ResourceRow& row) { return row.family == family; });
        const Value document = document_of(family);
        std::vector<std::string> formats;
        std::vector<ResourceRow> actual;
        const Value::Array& sources = document.require("sources").as_array();
        // The index is an int because it goes into ResourceRow::source through braces, where
        // narrowing from size_t would not compile.
        for (int index = 0; index < static_cast<int>(sources.size()); ++index) {
            const Value& source = sources[index];
            formats.push_back(source.require("format").as_string());
            // Roots are mandatory for each source and are plain strings, so they have no prefix of
            // their own.
            for (const auto& [id, location] : source.require("roots").as_object()) {
                actual.push_back({family, index, "roots", id, location.as_string(), "-"});
            }
            for (const char* section : {"files", "optional_files", "tensors", "optional_tensors"}) {
                // find returns null for a section the source does not have, so any of the four may
                // be left out.
                const Value* resources = source.find(section);
                // The empty object replaces an absent section. The conditional yields a temporary
                // object, and the range-for keeps it alive for the whole loop.
                for (const auto& [id, reference] : resources ? resources->as_object() : Value::Object{}) {
                    // A reference comes in two shapes. A plain string is taken as it is and gets
                    // the dash; an object with source "weights:" and prefix "llm" becomes the
                    // value "weights:" with the prefix "llm", and must have both members.
                    if (reference.is_string()) {
                        actual.push_back({family, index, section, id, reference.as_string(), "-"});
                    } else {
                        actual.push_back({family, index, section, id, reference.require("source").as_string(),
                                          reference.require("prefix").as_string()});
                    }
                }
            }
        }
        // Compared in document order, before the sorting below, because the source numbers depend
        // on it.
        EXPECT_EQ(formats, layout.formats);
        // Object members have no order of their own; the table is sorted the same way.
        std::sort(actual.begin(), actual.end());
        // Sorting hides differences in order only. A missing, extra or repeated row still changes
        // the sequence and fails.
        std::sort(expected.begin(), expected.end());
        EXPECT_THAT(actual, ElementsAreArray(expected));
    }
}

// A package as the description fixes it: format, precision ("" where the description leaves it
// free), how many files and whether it is the default.
struct PackageRow {
    std::string family;
    std::string id;
    std::string format;
    // An empty text is a wildcard in the table, not a value: the test then blanks the document's
    // precision before comparing.
    std::string precision;
    std::size_t file_count = 0;
    // False also covers a package that does not mention the flag.
    bool is_default = false;
    auto operator<=>(const PackageRow&) const = default;
};

// Nothing between the bars after the format means that the table leaves the precision free.
void PrintTo(const PackageRow& row, std::ostream* out) {
    *out << row.family << " | " << row.id << " | " << row.format << " | " << row.precision << " | " << row.file_count
         << " | " << (row.is_default ? "default" : "-");
}

// Unlike the resource rows these are not sorted, so within a family they must follow the order of
// the document's packages. The file count is compared too: adding a file to a package means
// raising its number here.
const PackageRow package_table[] = {
    {"qwen3_tts", "qwen3_tts_1_7b_base_q8_0", "gguf", "", 1, true},
    {"qwen3_tts", "qwen3_tts_1_7b_base_bf16", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_base_orig", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_customvoice_q8_0", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_customvoice_bf16", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_voicedesign_q8_0", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_voicedesign_bf16", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_0_6b_base_q8_0", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_0_6b_base_bf16", "gguf", "", 1, false},
    {"qwen3_tts", "qwen3_tts_1_7b_base_safetensors", "safetensors", "native", 8, false},
    {"qwen3_tts", "qwen3_tts_0_6b_base_speech_decoder_rk3588", "rknn", "f16", 2, false},
    {"cosyvoice3", "cosyvoice3_q8_0", "gguf", "q8_0", 1, true},
    {"cosyvoice3", "cosyvoice3_f32", "gguf", "f32", 1, false},
    {"chatterbox", "chatterbox_q8_0", "gguf", "", 1, true},
    {"chatterbox", "chatterbox_f16", "gguf", "", 1, false},
    {"chatterbox", "chatterbox_safetensors", "safetensors", "", 9, false},
};

TEST(BuiltinModelSpecRows, PackagesMatchTheDescriptionAndDownloadFromPlaceholderSnapshots) {
    for (const std::string family : described_families) {
        SCOPED_TRACE(family);
        std::vector<PackageRow> expected;
        std::copy_if(std::begin(package_table), std::end(package_table), std::back_inserter(expected),
                     [&](const PackageRow& row) { return row.family == family; });
        const Value document = document_of(family);
        const Value* package_defaults = document.find("package_defaults");
        // The document-wide download settings are optional at both levels, and a null here just
        // means that each package has to bring its own.
        const Value* default_download = package_defaults ? package_defaults->find("download") : nullptr;
        std::vector<PackageRow> actual;
        std::string default_id;
        for (const Value& package : document.require("packages").as_array()) {
            // The null test must come first in the initializer below, as the flag may be absent.
            const Value* flag = package.find("default");
            PackageRow row{family,
                           package.require("id").as_string(),
                           package.require("format").as_string(),
                           package.require("precision").as_string(),
                           package.require("files").as_array().size(),
                           flag != nullptr && flag->as_bool()};
            // Looks the package up by id, not by position, so the right precision rule is applied
            // even when the order is wrong. The order itself is checked after the loop.
            const auto described = std::find_if(expected.begin(), expected.end(),
                                                 [&](const PackageRow& e) { return e.id == row.id; });
            // Blanks the precision where the table leaves it free, so qwen3_tts_1_7b_base_q8_0
            // matches with any text there, while cosyvoice3_f32 must say f32. A package unknown to
            // the table keeps its precision and fails in the final comparison.
            if (described != expected.end() && described->precision.empty()) {
                row.precision.clear();
            }
            // With two flagged packages the later id would win, but the row comparison reports
            // that case, since the table flags at most one per family.
            if (row.is_default) {
                default_id = row.id;
            }
            actual.push_back(row);

            // A package's own download object replaces the shared one entirely; the two are not
            // merged, so it must hold all the members read below.
            const Value* download = package.find("download") ? package.find("download") : default_download;
            // Has to be an ASSERT because the pointer is used on the next lines. It ends the whole
            // test, so the remaining families are not examined after it fails.
            ASSERT_NE(download, nullptr) << row.id;
            EXPECT_EQ(download->require("kind").as_string(), "huggingface_snapshot") << row.id;
            EXPECT_EQ(download->require("revision").as_string(), "main") << row.id;
            EXPECT_FALSE(download->require("gated").as_bool()) << row.id;
            // The slash belongs to the prefix, so the owner part must match in full and not just
            // begin the same way.
            EXPECT_TRUE(download->require("repo").as_string().starts_with("quillmarsh-placeholder/")) << row.id;
        }
        // Checks ids, formats, file counts and default flags together, in document order.
        EXPECT_THAT(actual, ElementsAreArray(expected));
        // A family without a default package, such as builtin_audio_utils, needs no
        // recommendation. Where there is one, the package the interface recommends must be the one
        // flagged as default.
        if (!default_id.empty()) {
            EXPECT_EQ(document.require("ui").require("recommended_package").as_string(), default_id);
        }
    }
}

// The contract's list of weight files is read from these two packages.
TEST(BuiltinModelSpecRows, CosyVoice3PackagesNameTheirGgufFiles) {
    const Value document = document_of("cosyvoice3");
    std::vector<std::string> files;
    for (const Value& package : document.require("packages").as_array()) {
        // The paths collected below begin with this same directory name, so the three texts have
        // to change together.
        EXPECT_EQ(package.require("target_directory").as_string(), "CosyVoice3-GGUF");
        EXPECT_EQ(package.require("strip_prefix").as_string(), "CosyVoice3-GGUF");
        // Joining gives one entry per package: a second file in a package would turn its entry
        // into "a,b" and fail the comparison, so this also fixes one file each.
        files.push_back(joined(package.require("files"), ","));
    }
    // The order is that of the packages in the document, q8_0 before f32, as in package_table.
    EXPECT_EQ(files, (std::vector<std::string>{"CosyVoice3-GGUF/cosyvoice3-q8_0.gguf",
                                                "CosyVoice3-GGUF/cosyvoice3-f32.gguf"}));
}

// What a family reports about itself; capabilities are written "task: names; task: names" in
// task order, lists joined with ",".
struct SummaryRow {
    std::string family;
    // Set by the mere presence of "schema_version"; its value is not looked at. The two families
    // with false here, qwen3_tts and chatterbox, are also listed in legacy_builtin_families.
    bool schema_v1 = false;
    std::string display_name;
    std::string category;
    std::string status;
    std::string tasks;
    std::string modes;
    std::string languages;
    std::string runtime_tags;
    std::string capabilities;
    // Only the == that comes with it is used here; the summaries are not sorted.
    auto operator<=>(const SummaryRow&) const = default;
};

// Shows the schema flag as a word, so a failure tells v1 and legacy rows apart without counting
// fields.
void PrintTo(const SummaryRow& row, std::ostream* out) {
    *out << row.family << " | " << (row.schema_v1 ? "v1" : "legacy") << " | " << row.display_name << " | "
         << row.category << " | " << row.status << " | " << row.tasks << " | " << row.modes << " | " << row.languages
         << " | " << row.runtime_tags << " | " << row.capabilities;
}

TEST(BuiltinModelSpecRows, DescribeTheirFamilies) {
    // Tasks, modes, languages and tags keep the order of the document, so reordering a list there
    // fails. Among the capabilities only the tasks are sorted; the names within a task, as in
    // "speaker_reference,style_control", keep document order.
    const SummaryRow table[] = {
        {"qwen3_tts", false, "Qwen3-TTS", "tts", "supported", "tts,clone,design", "offline,streaming",
         "zh,en,ja,ko,de,fr,ru,pt,es,it", "gguf", "clone: speaker_reference; design: voice_design"},
        {"cosyvoice3", true, "CosyVoice3", "tts", "supported", "tts,clone", "offline",
         "zh,en,ja,ko,de,es,fr,it,ru,yue", "gguf", "clone: speaker_reference; tts: speaker_reference,style_control"},
        {"chatterbox", false, "Chatterbox", "tts", "supported", "tts,clone,vc", "offline",
         "ar,da,de,el,en,es,fi,fr,hi,it,ko,ms,nl,no,pl,pt,sv,sw,tr", "gguf",
         "clone: speaker_reference; vc: speaker_reference"},
        {"builtin_audio_utils", true, "Built-in Audio Utilities", "audio_tools", "experimental", "s2s", "offline",
         "auto", "cpu,cuda", "s2s: audio_enhancement"},
    };
    for (const SummaryRow& expected : table) {
        const Value document = document_of(expected.family);
        std::vector<std::string> capabilities;
        // Each member maps a task to an array of names; clone with one name becomes "clone:
        // speaker_reference".
        for (const auto& [task, names] : document.require("capabilities").as_object()) {
            capabilities.push_back(task + ": " + joined(names, ","));
        }
        // Object members come in no dependable order. Each entry starts with its task name, so
        // sorting the texts puts the tasks in the alphabetical order the table uses.
        std::sort(capabilities.begin(), capabilities.end());
        std::string capability_text;
        for (const std::string& entry : capabilities) {
            // The separator is left out before the first entry, so a single capability, as for
            // builtin_audio_utils, stands alone.
            capability_text += (capability_text.empty() ? "" : "; ") + entry;
        }
        // The values are assigned by position and must follow the member order of SummaryRow. Many
        // members are strings, so two swapped ones would still compile. The family is copied from
        // the expected row and cannot differ; it is there to label the output.
        const SummaryRow actual{expected.family,
                                document.find("schema_version") != nullptr,
                                document.require("display_name").as_string(),
                                document.require("category").as_string(),
                                document.require("status").as_string(),
                                joined(document.require("tasks"), ","),
                                joined(document.require("modes"), ","),
                                joined(document.require("languages"), ","),
                                joined(document.require("runtime").require("tags"), ","),
                                capability_text};
        EXPECT_EQ(actual, expected);
        // Legacy rows have no "dependencies" member, so requiring it is limited to the v1
        // documents, where it must be present and empty.
        if (expected.schema_v1) {
            EXPECT_TRUE(document.require("dependencies").as_array().empty()) << expected.family;
        }
    }
}

}  // namespace
