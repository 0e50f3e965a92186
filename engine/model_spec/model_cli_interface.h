#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

// Printable descriptions of the options a family takes, grouped by scope. Header-only records
// at the bottom of the runtime: the model specification reader fills them.

namespace engine::runtime {

// One option. Session and load option names carry the family and a dot ("cosyvoice3.lora");
// request option names are bare. The value texts are compact JSON, so a text keeps its quotes.
struct CliOptionInfo {
    std::string name;
    // The declared type, or for an enum its values joined with "|".
    std::string type;
    std::string description;
    bool required = false;
    std::optional<std::string> default_value;
    std::optional<std::string> min_value;
    std::optional<std::string> max_value;
};

// One row of a family's own table of options: the same fields as texts, null where an optional
// is absent; no option of such a table is required.
struct CliOptionRow {
    const char* name;
    const char* type;
    const char* default_value;
    const char* min_value;
    const char* max_value;
    const char* description;
};

// The rows as option descriptions, in order.
inline std::vector<CliOptionInfo> cli_options(std::span<const CliOptionRow> rows) {
    const auto text = [](const char* value) {
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
    std::vector<CliOptionInfo> infos;
    infos.reserve(rows.size());
    for (const CliOptionRow& row : rows) {
        infos.push_back({row.name, row.type, row.description, false, text(row.default_value), text(row.min_value),
                         text(row.max_value)});
    }
    return infos;
}

// Scopes in this order (the C interface numbers them 0 request, 1 session, 2 load), each list
// in declaration order.
struct ModelCliInterface {
    std::vector<CliOptionInfo> request_options;
    std::vector<CliOptionInfo> session_options;
    std::vector<CliOptionInfo> load_options;
};

}  // namespace engine::runtime
