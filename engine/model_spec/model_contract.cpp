/*
 * Turns the JSON specification of a family into the records that describe its tasks, options,
 * files and dependencies. Each public call finds the document's path, loads it and builds its
 * result anew, so no state is shared between calls. model_contract and find_model_contract read
 * through load_contract_spec, while the other four go through load_contract_document. The same
 * helpers serve both groups: capabilities_from_spec and cli_from_spec throw when their block is
 * missing, so a view that wants an empty answer tests for the member before calling them.
 */
#include "engine/model_spec/model_contract.h"

#include "engine/io/json.h"
#include "engine/model_spec/option_contracts.h"
#include "engine/model_spec/spec_checks.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/task_kind.h"

#include <algorithm>
#include <stdexcept>

namespace engine::model_spec {
namespace {

using io::json::Value;

// Every specification name the task table accepts, in table order.
std::string accepted_task_names() {
    std::size_t count = 0;
    const runtime::TaskVocabularyEntry* rows = runtime::task_vocabulary(count);
    std::string names;
    // A row may carry several names; rows holding a, b and then c give "a, b, c".
    for (std::size_t row = 0; row < count; ++row) {
        for (std::size_t i = 0; i < rows[row].spec_name_count; ++i) {
            if (!names.empty()) {
                names += ", ";
            }
            names += rows[row].spec_names[i];
        }
    }
    return names;
}

// Goes from name to token to enum value. An empty token marks an unknown name and has to be caught
// before the parse, so that the error can list the accepted names.
runtime::VoiceTaskKind task_kind_for_spec_name(const std::string& name) {
    const std::string_view token = runtime::task_token_for_spec_name(name);
    if (token.empty()) {
        throw std::runtime_error("unknown model spec task: " + name + " (expected one of " + accepted_task_names() + ")");
    }
    return runtime::parse_voice_task_kind(std::string(token));
}

runtime::RunMode run_mode_for_spec_name(const std::string& name) {
    try {
        // Only a std::runtime_error is reworded to name the specification; other exception types
        // pass through unchanged.
        return runtime::parse_run_mode(name);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("unknown model spec run mode: " + name);
    }
}

// capabilities maps each task to the capability names it declares.
bool has_capability(const Value& capabilities, std::string_view name) {
    // One task that declares the name is enough, so the answer holds for the family as a whole and
    // does not tell which task has the capability.
    for (const auto& [task, names] : capabilities.as_object()) {
        for (const Value& capability : names.as_array()) {
            if (capability.as_string() == name) {
                return true;
            }
        }
    }
    return false;
}

runtime::CapabilitySet capabilities_from_spec(const Value& spec) {
    const Value* capabilities = present_member(spec, "capabilities");
    if (capabilities == nullptr) {
        throw std::runtime_error("model spec has no capabilities contract");
    }
    const Value::Array& tasks = spec.require("tasks").as_array();
    const Value::Array& modes = spec.require("modes").as_array();
    std::vector<runtime::RunMode> run_modes;
    run_modes.reserve(modes.size());
    for (const Value& mode : modes) {
        run_modes.push_back(run_mode_for_spec_name(mode.as_string()));
    }
    runtime::CapabilitySet set;
    // Every task of a document is offered in every mode the document lists.
    for (const Value& task : tasks) {
        // With tasks a and b and modes x and y this adds two entries, each with both modes.
        // run_modes is not moved, because the next pass needs it again.
        set.tasks.push_back({task_kind_for_spec_name(task.as_string()), run_modes});
    }
    set.languages = io::json::optional_string_array(spec, "languages");
    set.supports_speaker_reference = has_capability(*capabilities, "speaker_reference");
    // The flags are coarser than the declared names: either of two names sets this one, and any of
    // three sets the timestamps flag below, so the exact name cannot be read back from the set.
    set.supports_style_condition =
        has_capability(*capabilities, "style_control") || has_capability(*capabilities, "emotion_control");
    set.supports_timestamps = has_capability(*capabilities, "word_timestamps") ||
                              has_capability(*capabilities, "segments") ||
                              has_capability(*capabilities, "speech_segments");
    return set;
}

// Makes the printable type of an enum: the values "a" and "b" become a|b, and an empty list gives
// an empty text.
std::string join_values(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) {
        if (!joined.empty()) {
            joined += "|";
        }
        joined += value;
    }
    return joined;
}

std::optional<std::string> serialized_member(const Value& option, const std::string& key) {
    // Only absence gives an empty optional. A member that is present but null becomes the text
    // null, and a string keeps its JSON quotes.
    const Value* member = option.find(key);
    return member == nullptr ? std::nullopt : std::optional<std::string>(io::json::stringify(*member));
}

// An empty prefix leaves names bare, as for requests; otherwise the option lora of family
// cosyvoice3 becomes cosyvoice3.lora. An absent or null scope gives an empty list.
std::vector<runtime::CliOptionInfo> parse_cli_options(const Value* options, const std::string& prefix) {
    std::vector<runtime::CliOptionInfo> infos;
    if (options == nullptr || options->is_null()) {
        return infos;
    }
    for (const Value& option : options->as_array()) {
        runtime::CliOptionInfo info;
        info.name = option.require("name").as_string();
        if (!prefix.empty()) {
            info.name = prefix + "." + info.name;
        }
        info.type = option.require("type").as_string();
        // The word "enum" is replaced by the allowed values. A preset wins over the option's own
        // list: "values" is read, and needed, only when there is no preset.
        if (info.type == "enum") {
            const Value* preset = option.find("preset");
            info.type = preset != nullptr ? join_values(require_option_preset(preset->as_string()))
                                          : join_values(io::json::require_string_array(option, "values"));
        }
        info.description = option.require("description").as_string();
        info.required = option.require("required").as_bool();
        info.default_value = serialized_member(option, "default");
        info.min_value = serialized_member(option, "min");
        info.max_value = serialized_member(option, "max");
        infos.push_back(std::move(info));
    }
    return infos;
}

runtime::ModelCliInterface cli_from_spec(const Value& spec) {
    const Value* options = present_member(spec, "options");
    if (options == nullptr) {
        throw std::runtime_error("model spec has no options contract");
    }
    const std::string& family = spec.require("family").as_string();
    // The braces fill the fields by position, and all three have the same type, so swapping two
    // calls, or two fields of ModelCliInterface, would still compile and put options under the
    // wrong scope.
    return {parse_cli_options(options->find("request"), ""), parse_cli_options(options->find("session"), family),
            parse_cli_options(options->find("load"), family)};
}

std::unordered_set<std::string> option_keys(const std::vector<runtime::CliOptionInfo>& options) {
    std::unordered_set<std::string> keys;
    keys.reserve(options.size());
    for (const runtime::CliOptionInfo& option : options) {
        // The names already carry their prefix here, so the keys match the listed names exactly; a
        // repeated name collapses into one key.
        keys.insert(option.name);
    }
    return keys;
}

// Family, display name and description; the file lists are left to the caller.
runtime::ModelMetadata metadata_texts(const Value& spec) {
    runtime::ModelMetadata metadata;
    metadata.family = spec.require("family").as_string();
    metadata.variant = spec.require("display_name").as_string();
    metadata.description = spec.require("description").as_string();
    return metadata;
}

// Keeps the first occurrence and its place, and drops empty texts, which the callers rely on for
// candidates without a path. The search is linear and covers what earlier calls added to the same
// list.
void append_unique(std::vector<std::string>& list, std::string candidate) {
    if (!candidate.empty() && std::find(list.begin(), list.end(), candidate) == list.end()) {
        list.push_back(std::move(candidate));
    }
}

// The path part of "root:path"; a text without a root is taken whole.
std::string ref_candidate_path(const std::string& reference) {
    // Only the first colon splits: "root:a:b" gives "a:b", and "root:" gives an empty text that
    // append_unique later drops.
    const std::size_t colon = reference.find(':');
    return colon == std::string::npos ? reference : reference.substr(colon + 1);
}

// One candidate per member, in byte order, so the list does not depend on the order in which
// a JSON object happens to iterate.
void append_resource_candidates(std::vector<std::string>& list, const Value* object) {
    if (object == nullptr || object->is_null()) {
        return;
    }
    std::vector<std::string> candidates;
    for (const auto& [id, value] : object->as_object()) {
        // A member is either the reference itself or an object that holds it under "source". An
        // object without a source yields an empty candidate, which never reaches the list.
        if (value.is_string()) {
            candidates.push_back(ref_candidate_path(value.as_string()));
        } else {
            const Value* source = value.find("source");
            candidates.push_back(source != nullptr ? ref_candidate_path(source->as_string()) : std::string());
        }
    }
    // Sorts this object's candidates only; names appended by earlier calls stay in front. With b
    // from "files" and a from "optional_files" the list reads b, a.
    std::sort(candidates.begin(), candidates.end());
    for (std::string& candidate : candidates) {
        append_unique(list, std::move(candidate));
    }
}

// The validated document the contract lookup finds for the family.
Value load_contract_document(std::string_view family) {
    return load_spec(default_contract_spec_path(family));
}

}  // namespace

std::optional<ModelContract> model_contract(std::string_view family) {
    const Value spec = load_contract_spec(default_contract_spec_path(family));
    const Value* version = spec.find("schema_version");
    // Absence means a legacy document and an empty answer, whereas a version that is present but
    // is null, a text or 2 throws below.
    if (version == nullptr) {
        return std::nullopt;
    }
    // A fractional number fails in as_i64 with the accessor's own message.
    if (!version->is_number() || version->as_i64() != 1) {
        throw std::runtime_error("model spec schema_version: expected 1");
    }
    ModelContract contract;
    contract.metadata = metadata_texts(spec);
    contract.capabilities = capabilities_from_spec(spec);
    contract.cli = cli_from_spec(spec);
    // The three key sets are derived from contract.cli, so it has to be filled before them.
    contract.request_option_keys = option_keys(contract.cli.request_options);
    contract.session_option_keys = option_keys(contract.cli.session_options);
    contract.load_option_keys = option_keys(contract.cli.load_options);
    return contract;
}

std::optional<ModelContract> find_model_contract(std::string_view family) {
    // The result is only tested for presence; model_contract finds the path again. Once a path is
    // found, errors in the document still throw, and a legacy document still gives an empty
    // answer.
    if (!find_contract_spec_path(family)) {
        return std::nullopt;
    }
    return model_contract(family);
}

std::optional<runtime::CapabilitySet> advertised_capabilities(std::string_view family) {
    const Value spec = load_contract_document(family);
    // Both members are tested up front because capabilities_from_spec treats missing capabilities
    // as an error, while this view answers with nothing. The version's value is not compared here.
    if (spec.find("schema_version") == nullptr || spec.find("capabilities") == nullptr) {
        return std::nullopt;
    }
    return capabilities_from_spec(spec);
}

std::optional<runtime::ModelMetadata> model_metadata(std::string_view family) {
    const Value spec = load_contract_document(family);
    if (spec.find("schema_version") == nullptr) {
        return std::nullopt;
    }
    runtime::ModelMetadata metadata = metadata_texts(spec);
    // Package files go in first and in their listed order; tensor sources then add only names not
    // yet present. Weight and resource files are separate lists, so one name may stand in both.
    if (const Value* packages = present_member(spec, "packages")) {
        for (const Value& package : packages->as_array()) {
            for (std::string& file : io::json::require_string_array(package, "files")) {
                append_unique(metadata.weight_files, std::move(file));
            }
        }
    }
    if (const Value* sources = spec.find("sources")) {
        for (const Value& source : sources->as_array()) {
            append_resource_candidates(metadata.resource_files, source.find("files"));
            append_resource_candidates(metadata.resource_files, source.find("optional_files"));
            append_resource_candidates(metadata.weight_files, source.find("tensors"));
        }
    }
    return metadata;
}

std::optional<runtime::ModelCliInterface> cli_interface(std::string_view family) {
    const Value spec = load_contract_document(family);
    if (spec.find("schema_version") == nullptr || spec.find("options") == nullptr) {
        return std::nullopt;
    }
    return cli_from_spec(spec);
}

// Unlike the other views, this one does not look at schema_version. The result keeps the order of
// the array.
std::vector<ModelDependency> dependencies(std::string_view family) {
    const Value spec = load_contract_document(family);
    std::vector<ModelDependency> result;
    const Value* entries = present_member(spec, "dependencies");
    if (entries == nullptr) {
        return result;
    }
    for (const Value& entry : entries->as_array()) {
        ModelDependency dependency;
        dependency.kind = entry.require("kind").as_string();
        dependency.family = entry.require("family").as_string();
        dependency.scope = entry.require("scope").as_string();
        dependency.option = entry.require("option").as_string();
        // Keyed by the family asked for, the form its options are addressed by.
        dependency.option_key = std::string(family) + "." + dependency.option;
        dependency.required = entry.require("required").as_bool();
        // Without conditions required_when stays empty, which for a validated document means that
        // the dependency is required.
        if (const Value* conditions = present_member(entry, "required_when")) {
            for (const Value& element : conditions->as_array()) {
                ModelDependencyCondition condition;
                condition.scope = element.require("scope").as_string();
                condition.option_key = element.require("option_key").as_string();
                const Value& equals = element.require("equals");
                // One value member is set and the others keep their defaults, so a reader has to
                // look at value_kind first.
                if (equals.is_bool()) {
                    condition.value_kind = ModelDependencyCondition::boolean;
                    condition.bool_value = equals.as_bool();
                } else if (equals.is_number()) {
                    condition.value_kind = ModelDependencyCondition::number;
                    condition.number_value = equals.as_number();
                } else {
                    // value_kind needs no assignment here, since it starts out as text.
                    condition.string_value = equals.as_string();
                }
                dependency.required_when.push_back(std::move(condition));
            }
        }
        // Copied whenever present, whatever the kind; validation demands it only for
        // "bundled_model".
        if (const Value* path = entry.find("path")) {
            dependency.path = path->as_string();
        }
        result.push_back(std::move(dependency));
    }
    return result;
}

}  // namespace engine::model_spec
