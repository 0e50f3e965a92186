#pragma once

#include <string_view>

namespace engine::assets {

// The name patterns of conversion options and weight-norm folding: a pattern ending in
// "*" matches every name that begins with the text before the star ("*" alone matches
// all); any other pattern matches only the name equal to it; an empty pattern matches
// nothing.
bool tensor_name_matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace engine::assets
