#pragma once

#include "engine/io/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace engine::model_spec {

// A closed vocabulary or a set of names read from a document; compared exactly.
using NameSet = std::unordered_set<std::string>;

// The checks every section of a model specification shares. A failure is a
// std::runtime_error whose text is the error path, ": " and the message; the error path
// is the document label followed by ".key" for each member and "[i]" for each element.

std::string member_path(std::string_view path, std::string_view key);
std::string element_path(std::string_view path, std::size_t index);

[[noreturn]] void fail(std::string_view path, std::string_view message);

// The member; a missing member, or an owner that is not an object, fails
// "missing required field '<name>'" at the owner's path.
const io::json::Value& require_spec_field(const io::json::Value& object, std::string_view name, std::string_view path);
// The text of a string of at least one byte; anything else fails "expected non-empty string".
const std::string& require_spec_string(const io::json::Value& value, std::string_view path);
// Both of the above for a required string member: presence at path, text at path.name.
const std::string& require_spec_string_member(const io::json::Value& object, std::string_view name,
                                              std::string_view path);
// An optional string member must be non-empty when present.
void validate_optional_spec_string(const io::json::Value& object, std::string_view name, std::string_view path);

// The member, or null when it is missing or JSON null: the optional sections that readers take
// as absent either way.
const io::json::Value* present_member(const io::json::Value& object, const std::string& key);

void require_spec_object(const io::json::Value& value, std::string_view path);
void require_spec_array(const io::json::Value& value, std::string_view path);
void require_spec_bool(const io::json::Value& value, std::string_view path);

// Fails "unknown <label> '<value>'" when the value is not in the set.
void validate_enum(const std::string& value, const NameSet& allowed, std::string_view path, std::string_view label);
// An array (possibly empty) of non-empty strings, each in the allowed set when one is given.
void validate_string_array(const io::json::Value& value, const NameSet* allowed, std::string_view path,
                           std::string_view label);
// As validate_string_array, but the array must not be empty nor repeat an element.
NameSet validate_nonempty_string_set(const io::json::Value& value, const NameSet* allowed, std::string_view path,
                                     std::string_view label);

}  // namespace engine::model_spec
