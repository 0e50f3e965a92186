#pragma once

#include <optional>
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

// Scopes in this order (the C interface numbers them 0 request, 1 session, 2 load), each list
// in declaration order.
struct ModelCliInterface {
    std::vector<CliOptionInfo> request_options;
    std::vector<CliOptionInfo> session_options;
    std::vector<CliOptionInfo> load_options;
};

}  // namespace engine::runtime
