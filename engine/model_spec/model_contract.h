#pragma once

#include "engine/model_spec/model_cli_interface.h"
#include "engine/model_spec/model_metadata.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// What a schema-version-1 specification says a family is and takes: its contract and the
// lighter views that answer one question each. Every call finds the document with the
// contract lookup of the calling thread and parses it again; a legacy document (no
// "schema_version") answers with nothing rather than an error.

namespace engine::model_spec {

struct ModelContract {
    // Family, display name (as variant) and description; the file lists stay empty.
    runtime::ModelMetadata metadata;
    runtime::CapabilitySet capabilities;
    runtime::ModelCliInterface cli;
    // Option names as the cli lists them: bare for requests, "<family>.<name>" otherwise.
    std::unordered_set<std::string> request_option_keys;
    std::unordered_set<std::string> session_option_keys;
    std::unordered_set<std::string> load_option_keys;
};

// One condition under which a dependency is needed; only the member value_kind names is
// meaningful.
struct ModelDependencyCondition {
    static constexpr std::int32_t boolean = 0;
    static constexpr std::int32_t number = 1;
    static constexpr std::int32_t text = 2;

    std::string scope;
    std::string option_key;
    std::int32_t value_kind = text;
    bool bool_value = false;
    double number_value = 0.0;
    std::string string_value;
};

// A model of another family that this one uses, carried by one of its options.
struct ModelDependency {
    std::string kind;
    std::string family;
    std::string scope;
    std::string option;
    // The family asked for, a dot and option.
    std::string option_key;
    bool required = false;
    std::vector<ModelDependencyCondition> required_when;
    std::optional<std::string> path;
};

// Empty for a legacy document; throws when no document is found. Reads without validating.
std::optional<ModelContract> model_contract(std::string_view family);
// Also empty, instead of throwing, when the active GGUF embeds only a legacy document.
std::optional<ModelContract> find_model_contract(std::string_view family);

// The views below read the validated document.
std::optional<runtime::CapabilitySet> advertised_capabilities(std::string_view family);
// With the sorted, repeat-free resource and weight file names the document lists.
std::optional<runtime::ModelMetadata> model_metadata(std::string_view family);
std::optional<runtime::ModelCliInterface> cli_interface(std::string_view family);
// Read whatever the schema version; empty without "dependencies".
std::vector<ModelDependency> dependencies(std::string_view family);

}  // namespace engine::model_spec
