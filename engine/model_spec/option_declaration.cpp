/*
 * Validates the options section of a model specification and collects the names it declares.
 * validate_options_section runs validate_option over every declaration of the three scopes, then
 * makes a second pass that fills DeclaredOptions. A check that fails throws at once through fail,
 * so a returned result means the whole section passed. Inside validate_option the order matters:
 * the type is settled before the enum values, and both before the default and the bounds, because
 * later steps read members without testing them again.
 */
#include "engine/model_spec/option_declaration.h"

#include "engine/model_spec/option_contracts.h"

#include <array>
#include <initializer_list>
#include <vector>

namespace engine::model_spec {
namespace {

using io::json::Value;

// The order decides which scope's error is reported first, and the names double as the keys of
// both DeclaredOptions maps.
constexpr std::array<std::string_view, 3> option_scopes{"request", "session", "load"};

bool is_one_of(const std::string& type, std::initializer_list<std::string_view> types) {
    for (std::string_view t : types) {
        if (type == t) {
            return true;
        }
    }
    return false;
}

// The default's JSON kind follows the option type; the message names what was expected.
void validate_default_kind(const Value& value, const std::string& type, std::string_view path) {
    if (type == "bool") {
        if (!value.is_bool()) {
            fail(path, "expected bool default");
        }
    } else if (is_one_of(type, {"int", "float"})) {
        if (!value.is_number()) {
            fail(path, "expected numeric default");
        }
    } else if (is_one_of(type, {"string", "path", "audio_path", "enum"})) {
        if (!value.is_string()) {
            fail(path, "expected string default");
        }
    } else if (!value.is_array()) {
        fail(path, "expected array default");
    }
}

bool contains_text(const std::vector<std::string>& values, const std::string& text) {
    for (const auto& v : values) {
        if (v == text) {
            return true;
        }
    }
    return false;
}

// Calls as_string without a kind check, so the array must already have passed
// validate_string_array.
bool contains_text(const Value::Array& values, const std::string& text) {
    for (const auto& v : values) {
        if (v.as_string() == text) {
            return true;
        }
    }
    return false;
}

}  // namespace

const NameSet& option_types() {
    static const NameSet types{"bool",        "int",        "float",     "string",    "enum",           "path",
                               "audio_path", "string_list", "float_list", "path_list", "audio_path_list"};
    return types;
}

void validate_request_option_name(const std::string& name, const std::string& family, std::string_view path) {
    // A name without a dot belongs to no namespace and is accepted for any family.
    if (name.find('.') == std::string::npos) {
        return;
    }
    const std::string prefix = family + ".";
    // The length test refuses a bare prefix. For family "abc", "abc.x" passes, while "abc." and
    // "abd.x" fail.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        fail(path, "dotted request option '" + name + "' must use namespace " + family + ".<name>");
    }
}

void validate_option(const Value& declaration, const std::string& family, std::string_view scope,
                     std::string_view path) {
    require_spec_object(declaration, path);

    const std::string name_path = member_path(path, "name");
    const std::string& name = require_spec_string_member(declaration, "name", path);
    // Only request names may carry the family prefix themselves. For session and load it is added
    // when the public keys are built, so a name already written as "abc.x" would come out as
    // "abc.abc.x".
    if (scope == "request") {
        validate_request_option_name(name, family, name_path);
    } else if (name.find('.') != std::string::npos) {
        fail(name_path,
             std::string(scope) + " option must be local; the public key is derived as " + family + ".<name>");
    }

    const std::string type_path = member_path(path, "type");
    const std::string& type = require_spec_string_member(declaration, "type", path);
    validate_enum(type, option_types(), type_path, "option type");
    // The value is parsed later as a JSON object, so it must arrive as text.
    if (scope == "session" && name == "exec_plan" && type != "string") {
        fail(type_path, "exec_plan must be a JSON object encoded as a string");
    }
    const auto& contracts = shared_option_contracts();
    // A name without a contract is free to use any known type. "seed" declared as "float" fails
    // because it is registered for "int" alone. A dotted request name is looked up with its
    // prefix, so "abc.seed" does not match the entry for "seed".
    if (const auto contract = contracts.find(name); contract != contracts.end() && contract->second.count(type) == 0) {
        fail(type_path, "shared option '" + name + "' must use its registered type");
    }

    const std::string values_path = member_path(path, "values");
    const Value* preset = declaration.find("preset");
    const Value* values = declaration.find("values");
    if (preset != nullptr) {
        const std::string preset_path = member_path(path, "preset");
        const std::string& preset_name = require_spec_string(*preset, preset_path);
        if (type != "enum") {
            fail(preset_path, "presets are allowed only for enum options");
        }
        // Once this passes, the require_option_preset call in the default check cannot throw for
        // this name.
        if (option_presets().count(preset_name) == 0) {
            fail(preset_path, "unknown option preset '" + preset_name + "'");
        }
        if (values != nullptr) {
            fail(values_path, "enum options must use either preset or values, not both");
        }
    }
    if (type == "enum") {
        // From here on an enum has exactly one of preset and values. The default check relies on
        // this when it dereferences values without a null test.
        if (preset == nullptr && values == nullptr) {
            fail(values_path, "enum option requires values or preset");
        }
        if (values != nullptr) {
            // No vocabulary is passed, since each declaration chooses its own values; the call
            // still proves that every element is a non-empty string, which contains_text needs
            // later.
            validate_string_array(*values, nullptr, values_path, "enum value");
            if (values->as_array().empty()) {
                fail(values_path, "enum option values must not be empty");
            }
        }
    } else if (values != nullptr) {
        fail(values_path, "values are allowed only for enum options");
    }

    // The flag must be written out even when it is false; a missing member fails at the
    // declaration's own path, a wrong kind at its "required" member.
    require_spec_bool(require_spec_field(declaration, "required", path), member_path(path, "required"));

    const std::string default_path = member_path(path, "default");
    const Value* default_value = declaration.find("default");
    if (default_value != nullptr) {
        // An explicit null is a present member and would otherwise reach the kind check, so it
        // gets its own message.
        if (default_value->is_null()) {
            fail(default_path, "use absent default instead of null");
        }
        // Must run before the enum and bounds checks: it proves that an enum default is a string,
        // so as_string below is valid.
        validate_default_kind(*default_value, type, default_path);
        if (type == "enum") {
            const std::string& text = default_value->as_string();
            if (preset != nullptr) {
                if (!contains_text(require_option_preset(preset->as_string()), text)) {
                    fail(default_path, "default is not in preset values");
                }
            } else if (!contains_text(values->as_array(), text)) {
                fail(default_path, "default is not in enum values");
            }
        }
    }

    const Value* min = declaration.find("min");
    const Value* max = declaration.find("max");
    // One bound alone is allowed, and each is checked for being a number before the two are
    // compared.
    if (min != nullptr || max != nullptr) {
        if (!is_one_of(type, {"int", "float", "float_list"})) {
            fail(path, "min/max are allowed only for int or float options");
        }
        if (min != nullptr && !min->is_number()) {
            fail(member_path(path, "min"), "expected numeric min");
        }
        if (max != nullptr && !max->is_number()) {
            fail(member_path(path, "max"), "expected numeric max");
        }
        // Equal bounds pass, which leaves a single permitted value.
        if (min != nullptr && max != nullptr && min->as_number() > max->as_number()) {
            fail(member_path(path, "min"), "min must not exceed max");
        }
    }
    // Both bounds are inclusive: with min 0 and max 1 a default of 1 passes and 1.5 fails. A
    // float_list default is an array, so it does not enter this block.
    if (default_value != nullptr && default_value->is_number()) {
        if (min != nullptr && default_value->as_number() < min->as_number()) {
            fail(default_path, "default is below min");
        }
        if (max != nullptr && default_value->as_number() > max->as_number()) {
            fail(default_path, "default exceeds max");
        }
    }

    require_spec_string_member(declaration, "description", path);
}

DeclaredOptions validate_options_section(const Value& options, const std::string& family, std::string_view path) {
    require_spec_object(options, path);
    for (std::string_view scope : option_scopes) {
        const std::string scope_path = member_path(path, scope);
        // Each scope must be present as an array, though it may be empty; the second pass depends
        // on it when it dereferences find(key).
        const Value& declarations = require_spec_field(options, scope, path);
        require_spec_array(declarations, scope_path);
        const auto& elements = declarations.as_array();
        for (std::size_t j = 0; j < elements.size(); ++j) {
            validate_option(elements[j], family, scope, element_path(scope_path, j));
        }
    }

    // Every declaration has passed above, so reading the names cannot fail here; the
    // checks stay so this pass stands on its own.
    DeclaredOptions declared;
    for (std::string_view scope : option_scopes) {
        const std::string key(scope);
        // operator[] creates the set even when the scope declares nothing, so callers find all
        // three scopes in both maps.
        NameSet& local = declared.local_names[key];
        NameSet& public_keys = declared.public_keys[key];
        const auto& elements = options.find(key)->as_array();
        for (std::size_t j = 0; j < elements.size(); ++j) {
            const std::string element = element_path(member_path(path, scope), j);
            require_spec_object(elements[j], element);
            const std::string& name = require_spec_string_member(elements[j], "name", element);
            local.insert(name);
            // For family "abc", a session option "threads" becomes "abc.threads", while a request
            // option "seed" stays "seed".
            public_keys.insert(scope == "request" ? name : family + "." + name);
        }
    }
    return declared;
}

}  // namespace engine::model_spec
