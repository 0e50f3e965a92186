#pragma once

#include "engine/model_spec/spec_checks.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::model_spec {

// Option names whose type is fixed across every family and scope, each with the option
// types a declaration of that name may use. A name outside the map may use any type.
using OptionContracts = std::unordered_map<std::string, NameSet>;
const OptionContracts& shared_option_contracts();

// Named lists of enum values that option declarations may refer to; readers list the
// values in this order.
using OptionPresets = std::unordered_map<std::string, std::vector<std::string>>;
const OptionPresets& option_presets();

// The preset's values; throws "unknown model spec option preset: <name>" for any other name.
const std::vector<std::string>& require_option_preset(std::string_view name);

}  // namespace engine::model_spec
