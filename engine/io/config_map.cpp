/*
 * Turns configuration text into a flat map of strings, with the file extension choosing the
 * parser. JSON members pass through a scalar-to-text step that throws on nested values, while
 * key-value text goes through a lenient line scanner that drops what it cannot split. No state is
 * kept between calls, so each result depends on the input alone.
 */
#include "engine/io/config_map.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "engine/io/ascii_whitespace.h"
#include "engine/io/files.h"
#include "engine/io/json.h"
#include "engine/io/yaml.h"

namespace engine::io {

namespace {

std::string number_text(double number) {
    // Integral values print as 64-bit integers; those beyond that range have no
    // integer form and print like any other double.
    constexpr double limit = 9223372036854775808.0;
    // The range test must come before the cast, which is undefined for a double that int64 cannot
    // hold. The bounds differ because -2^63 fits in int64 and 2^63 does not.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -limit && number < limit) {
        return std::to_string(static_cast<std::int64_t>(number));
    }
    std::ostringstream out;
    // Keeps '.' as the decimal point and adds no digit grouping, whatever the global locale is.
    out.imbue(std::locale::classic());
    out << number;
    return out.str();
}

std::string scalar_text(const json::Value& value) {
    switch (value.kind()) {
    case json::Value::Kind::string:
        return value.as_string();
    case json::Value::Kind::boolean:
        return value.as_bool() ? "true" : "false";
    case json::Value::Kind::null:
        return "null";
    case json::Value::Kind::number:
        return number_text(value.as_number());
    default:
        throw std::runtime_error("flat json config values must be scalar");
    }
}

bool is_quoted(std::string_view value) {
    // The length test stops a lone quote character from counting as both its opening and closing
    // quote.
    return value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'');
}

}  // namespace

ConfigMap parse_flat_json_object(const std::string& text) {
    const json::Value root = json::parse(text);
    const auto& members = root.as_object();
    ConfigMap config;
    config.reserve(members.size());
    for (const auto& [key, value] : members) {
        // A nested value throws here, so the caller gets no partial map.
        config[key] = scalar_text(value);
    }
    return config;
}

ConfigMap parse_key_value_text(const std::string& text, char separator) {
    ConfigMap config;
    std::size_t line_begin = 0;
    // With "a=1" the line ends at 3 and the next begin is 4, past the size, which ends the loop.
    while (line_begin <= text.size()) {
        std::size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string::npos) {
            line_end = text.size();
        }
        const std::string line = trim_ascii_whitespace(text.substr(line_begin, line_end - line_begin));
        line_begin = line_end + 1;

        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first separator splits, so with '=' the line "a=b=c" gives key "a" and value
        // "b=c".
        const std::size_t split = line.find(separator);
        if (split == std::string::npos) {
            continue;
        }
        std::string key = trim_ascii_whitespace(line.substr(0, split));
        std::string value = trim_ascii_whitespace(line.substr(split + 1));
        // Runs after trimming, so spaces inside the quotes survive; one pair is removed and
        // escapes are left as written.
        if (is_quoted(value)) {
            value = value.substr(1, value.size() - 2);
        }
        if (!key.empty()) {
            // A repeated key keeps its last value.
            config[std::move(key)] = std::move(value);
        }
    }
    return config;
}

ConfigMap load_config_map(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    const std::string extension = path.extension().string();
    // The comparison is case-sensitive: ".JSON" is read as key=value lines.
    if (extension == ".json") {
        return parse_flat_json_object(text);
    }
    if (extension == ".yaml" || extension == ".yml") {
        return yaml::parse_scalar_mapping(text);
    }
    return parse_key_value_text(text, '=');
}

std::vector<std::string> discover_config_keys(const ConfigMap& config) {
    std::vector<std::string> keys;
    keys.reserve(config.size());
    for (const auto& entry : config) {
        keys.push_back(entry.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace engine::io
