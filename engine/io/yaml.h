#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::io::yaml {

// One YAML document with nested mapping keys joined by "." (b inside a is a.b) and
// sequences as lists of texts. Scalars stay text: true, 12 and ~ are not converted.
struct FlattenedDocument {
    std::unordered_map<std::string, std::string> scalars;
    std::unordered_map<std::string, std::vector<std::string>> lists;
};

// The scalar pairs of a one-level mapping; a repeated key keeps the last value.
std::unordered_map<std::string, std::string> parse_scalar_mapping(std::string_view text);
FlattenedDocument parse_flattened_document(std::string_view text);

// Scalar getters look only at scalars, list getters only at lists; keys are full dotted
// keys. Numbers convert as the standard library's text-to-number functions do.
const std::string& require_string(const FlattenedDocument& doc, const std::string& key);
std::string optional_string(const FlattenedDocument& doc, const std::string& key, std::string fallback);
int require_int(const FlattenedDocument& doc, const std::string& key);
std::int64_t require_i64(const FlattenedDocument& doc, const std::string& key);
float require_float(const FlattenedDocument& doc, const std::string& key);
// Exactly "true" or "false".
bool require_bool(const FlattenedDocument& doc, const std::string& key);
bool optional_bool(const FlattenedDocument& doc, const std::string& key, bool fallback);
std::optional<int> optional_int(const FlattenedDocument& doc, const std::string& key);
std::optional<float> optional_float(const FlattenedDocument& doc, const std::string& key);
float optional_f32(const FlattenedDocument& doc, const std::string& key, float fallback);
// None when missing or spelled "None" or "null".
std::optional<float> optional_nullable_f32(const FlattenedDocument& doc, const std::string& key);
// None when missing or spelled "None", "null", "Null", "NULL" or "~".
std::optional<int> optional_nullable_int(const FlattenedDocument& doc, const std::string& key);
// A missing or empty list throws "Missing yaml list key: <key>".
std::vector<std::string> require_list_strings(const FlattenedDocument& doc, const std::string& key);
std::vector<int> require_list_int(const FlattenedDocument& doc, const std::string& key);
std::vector<std::int64_t> require_list_i64(const FlattenedDocument& doc, const std::string& key);

}  // namespace engine::io::yaml
