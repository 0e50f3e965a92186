#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine::io {

// A flat configuration: key text to value text, no order.
using ConfigMap = std::unordered_map<std::string, std::string>;

// A JSON object of scalars; numbers become text (3.0 gives 3, 0.5 gives 0.5), arrays
// and objects are refused.
ConfigMap parse_flat_json_object(const std::string& text);
// Lines of key, separator, value; blank lines, '#' comments and lines without the
// separator are skipped; never fails on malformed lines.
ConfigMap parse_key_value_text(const std::string& text, char separator);
// ".json" as a JSON object, ".yaml"/".yml" as a YAML mapping, anything else as key=value lines.
ConfigMap load_config_map(const std::filesystem::path& path);
// The keys, sorted byte-wise.
std::vector<std::string> discover_config_keys(const ConfigMap& config);

}  // namespace engine::io
