/*
 * Matches a tensor name by prefix or equality; a star anywhere but at the end is an ordinary
 * character.
 */
#include "engine/assets/tensor_name_pattern.h"

namespace engine::assets {

bool tensor_name_matches_pattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return false;
    }
    if (pattern.back() == '*') {
        return name.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return name == pattern;
}

}  // namespace engine::assets
