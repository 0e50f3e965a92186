#pragma once

// Finding a setting in an option map under its canonical name and aliases. Every option
// reader of the engine goes through this one rule, the text chunker included, so it sits in
// a target of its own below every area that reads options.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/options/option_map.h"

namespace engine::runtime {

// The name that was set (the first of the list with a non-empty value) and its value text.
using OptionMatch = std::pair<std::string, std::string>;

// Names are tried in list order, compared exactly; an empty value counts as absent. A later
// name set to a different text throws InvalidRequestError "conflicting option values for
// <first> and <later>"; set to the same text it is accepted and the first name stays.
std::optional<OptionMatch> find_option_match(const OptionMap& options,
                                             std::initializer_list<std::string_view> names);
// The value of find_option_match.
std::optional<std::string> find_option(const OptionMap& options,
                                       std::initializer_list<std::string_view> names);

}  // namespace engine::runtime
