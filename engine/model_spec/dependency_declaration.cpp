/*
 * Checks a dependencies array against the options declared by the same document, going from the
 * array to each dependency and from there to its conditions. A path grows along the way, so a
 * complaint names the exact element at fault. Type checks come before the reads that rely on them,
 * and a scope is checked before the names looked up under it. The declared names must already be
 * collected by the caller, since a dependency's option is looked up in local_names and a
 * condition's option_key in public_keys.
 */
#include "engine/model_spec/dependency_declaration.h"

#include <unordered_map>

namespace engine::model_spec {
namespace {

using io::json::Value;

const NameSet& dependency_kinds() {
    static const NameSet kinds{"model", "bundled_model"};
    return kinds;
}

// A record built by hand may lack a scope; that scope then declares nothing.
bool declares(const std::unordered_map<std::string, NameSet>& names, const std::string& scope,
              const std::string& name) {
    const auto it = names.find(scope);
    return it != names.end() && it->second.count(name) != 0;
}

// Returns a reference rather than a copy, so the object must outlive the use of the result.
const std::string& require_scope(const Value& object, std::string_view path) {
    const std::string& scope = require_spec_string_member(object, "scope", path);
    validate_enum(scope, dependency_scopes(), member_path(path, "scope"), "dependency scope");
    return scope;
}

void validate_condition(const Value& condition, const std::string& family, const DeclaredOptions& declared,
                        std::string_view path) {
    require_spec_object(condition, path);
    const std::string& scope = require_scope(condition, path);
    const std::string key_path = member_path(path, "option_key");
    const std::string& key = require_spec_string_member(condition, "option_key", path);
    validate_request_option_name(key, family, key_path);
    // The lookup is tied to the condition's own scope: a key declared under "session" does not
    // satisfy a condition that names "request".
    if (!declares(declared.public_keys, scope, key)) {
        fail(key_path, "required_when option_key '" + key + "' is not declared in options." + scope);
    }
    const std::string equals_path = member_path(path, "equals");
    const Value& equals = require_spec_field(condition, "equals", path);
    // Leaves just the three types that dependencies() can store; its last branch reads as a string
    // whatever is neither bool nor number.
    if (!equals.is_bool() && !equals.is_number() && !equals.is_string()) {
        fail(equals_path, "expected bool, number, or string");
    }
    if (equals.is_string()) {
        require_spec_string(equals, equals_path);
    }
}

void validate_dependency(const Value& dependency, const std::string& family, const DeclaredOptions& declared,
                         std::string_view path) {
    require_spec_object(dependency, path);
    const std::string& kind = require_spec_string_member(dependency, "kind", path);
    validate_enum(kind, dependency_kinds(), member_path(path, "kind"), "dependency kind");
    require_spec_string_member(dependency, "family", path);
    const std::string& scope = require_scope(dependency, path);

    const std::string option_path = member_path(path, "option");
    const std::string& option = require_spec_string_member(dependency, "option", path);
    // Tested before the lookup below, so that a full key such as "<family>.lora" gets the message
    // that explains the derived key, not a plain "not declared".
    if (option.find('.') != std::string::npos) {
        fail(option_path, "dependency option must be local; the public key is derived as " + family + ".<option>");
    }
    if (!declares(declared.local_names, scope, option)) {
        fail(option_path, "dependency option '" + option + "' is not declared in options." + scope);
    }

    const Value& required = require_spec_field(dependency, "required", path);
    require_spec_bool(required, member_path(path, "required"));
    // Presence alone is refused, whatever the value; the same holds for "package".
    if (dependency.find("required_for") != nullptr) {
        fail(member_path(path, "required_for"), "use typed required_when conditions");
    }
    if (dependency.find("package") != nullptr) {
        fail(member_path(path, "package"), "dependency package hints are not part of the core contract");
    }

    const std::string when_path = member_path(path, "required_when");
    // Required and required_when exclude each other: true goes with no conditions, false with at
    // least one.
    if (const Value* when = dependency.find("required_when")) {
        if (required.as_bool()) {
            fail(when_path, "required dependencies must not have conditions");
        }
        require_spec_array(*when, when_path);
        const auto& conditions = when->as_array();
        // An empty array would leave an optional dependency with nothing that could ever make it
        // needed.
        if (conditions.empty()) {
            fail(when_path, "required_when must not be empty");
        }
        for (std::size_t j = 0; j < conditions.size(); ++j) {
            validate_condition(conditions[j], family, declared, element_path(when_path, j));
        }
    } else if (!required.as_bool()) {
        fail(when_path, "optional dependencies require typed conditions");
    }

    // For the kind "model" a path is neither demanded nor checked here.
    if (kind == "bundled_model") {
        require_spec_string_member(dependency, "path", path);
    }
}

}  // namespace

const NameSet& dependency_scopes() {
    static const NameSet scopes{"load", "session", "request"};
    return scopes;
}

// An empty array passes, and elements are not compared with each other.
void validate_dependencies(const Value& dependencies, const std::string& family, const DeclaredOptions& declared,
                           std::string_view path) {
    require_spec_array(dependencies, path);
    const auto& elements = dependencies.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        validate_dependency(elements[i], family, declared, element_path(path, i));
    }
}

}  // namespace engine::model_spec
