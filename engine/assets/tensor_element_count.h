#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace engine::assets {

// The product of the dims, 1 for none. A dim below 1 throws "tensor shape contains a
// non-positive dimension: <name>"; a product past the signed 64-bit range throws
// "tensor element count overflow: <name>".
std::int64_t checked_element_count(std::string_view name, const std::vector<std::int64_t>& dims);

}  // namespace engine::assets
