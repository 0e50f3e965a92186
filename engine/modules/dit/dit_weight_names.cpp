/*
 * Turns a name pattern into one block's tensor name with a single find and replace:
 * "blocks.{layer}.w" with layer 12 gives "blocks.12.w".
 */
#include "engine/modules/dit/dit_weight_names.h"

#include <string_view>

namespace engine::modules {

std::string expand_layer(const std::string& pattern, std::int64_t layer) {
    constexpr std::string_view k_marker = "{layer}";
    const std::size_t at = pattern.find(k_marker);
    if (at == std::string::npos) {
        return pattern;
    }
    std::string expanded = pattern;
    expanded.replace(at, k_marker.size(), std::to_string(layer));
    return expanded;
}

}  // namespace engine::modules
