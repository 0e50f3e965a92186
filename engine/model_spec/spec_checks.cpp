/*
 * Supplies the building blocks from which the section validators are made: two functions that
 * extend an error path, fail, which throws, and checks that either return the verified value or
 * throw. The checks are layered, with the string member check built on the field and string
 * checks, and the set check on the array check. The references they return point into the caller's
 * document, so that document must outlive them.
 */
#include "engine/model_spec/spec_checks.h"

#include <stdexcept>

namespace engine::model_spec {

using io::json::Value;

// Nested calls build the full path: with "P.packages", index 2 and key "id", element_path and then
// member_path give "P.packages[2].id".
std::string member_path(std::string_view path, std::string_view key) {
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

std::string element_path(std::string_view path, std::size_t index) {
    std::string out(path);
    out += '[';
    out += std::to_string(index);
    out += ']';
    return out;
}

// Being noreturn lets callers dereference a pointer or fall out of a branch right after a failed
// test, so every path through here must throw.
void fail(std::string_view path, std::string_view message) {
    std::string text(path);
    text += ": ";
    text += message;
    throw std::runtime_error(text);
}

const Value& require_spec_field(const Value& object, std::string_view name, std::string_view path) {
    // Only absence is tested. A member that is present but null is returned, and the kind check
    // that follows has to refuse it.
    const Value* member = object.find(std::string(name));
    if (member == nullptr) {
        fail(path, "missing required field '" + std::string(name) + "'");
    }
    return *member;
}

const std::string& require_spec_string(const Value& value, std::string_view path) {
    // The kind is tested first so that as_string runs on strings only. Length is the sole content
    // rule, so a single space passes.
    if (!value.is_string() || value.as_string().empty()) {
        fail(path, "expected non-empty string");
    }
    return value.as_string();
}

const std::string& require_spec_string_member(const Value& object, std::string_view name, std::string_view path) {
    // The path built here is a temporary that lasts until the call returns; the returned reference
    // belongs to the document, not to it.
    return require_spec_string(require_spec_field(object, name, path), member_path(path, name));
}

void validate_optional_spec_string(const Value& object, std::string_view name, std::string_view path) {
    // Unlike present_member, this does not take null as absent: a null member fails as a
    // non-string.
    if (const Value* member = object.find(std::string(name))) {
        require_spec_string(*member, member_path(path, name));
    }
}

void require_spec_object(const Value& value, std::string_view path) {
    if (!value.is_object()) {
        fail(path, "expected object");
    }
}

void require_spec_array(const Value& value, std::string_view path) {
    if (!value.is_array()) {
        fail(path, "expected array");
    }
}

void require_spec_bool(const Value& value, std::string_view path) {
    if (!value.is_bool()) {
        fail(path, "expected bool");
    }
}

void validate_enum(const std::string& value, const NameSet& allowed, std::string_view path, std::string_view label) {
    if (allowed.count(value) == 0) {
        fail(path, "unknown " + std::string(label) + " '" + value + "'");
    }
}

void validate_string_array(const Value& value, const NameSet* allowed, std::string_view path,
                           std::string_view label) {
    require_spec_array(value, path);
    const auto& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string at = element_path(path, i);
        const std::string& text = require_spec_string(elements[i], at);
        // Without an allowed set the label goes unused, since only validate_enum puts it in a
        // message.
        if (allowed != nullptr) {
            validate_enum(text, *allowed, at, label);
        }
    }
}

NameSet validate_nonempty_string_set(const Value& value, const NameSet* allowed, std::string_view path,
                                     std::string_view label) {
    // Proves every element is a non-empty string, so the loop below may call as_string directly.
    validate_string_array(value, allowed, path, label);
    const auto& elements = value.as_array();
    if (elements.empty()) {
        fail(path, std::string(label) + " array must not be empty");
    }
    NameSet names;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string& text = elements[i].as_string();
        // The later occurrence is reported: ["a", "b", "a"] fails at index 2.
        if (!names.insert(text).second) {
            fail(element_path(path, i), "duplicate " + std::string(label) + " '" + text + "'");
        }
    }
    return names;
}

const io::json::Value* present_member(const io::json::Value& object, const std::string& key) {
    const io::json::Value* member = object.find(key);
    // The null pointer test comes first, so is_null is called only on an existing member.
    return member == nullptr || member->is_null() ? nullptr : member;
}

}  // namespace engine::model_spec
