#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace engine::runtime {

// Free-form settings of a load, session or request: option name to value text. Names are
// compared exactly.
using OptionMap = std::unordered_map<std::string, std::string>;
// List-valued request options: option name to its values in order.
using OptionArrayMap = std::unordered_map<std::string, std::vector<std::string>>;

}  // namespace engine::runtime
