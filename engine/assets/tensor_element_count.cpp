/*
 * Multiplies dims into a signed 64-bit element count, throwing instead of wrapping.
 */
#include "engine/assets/tensor_element_count.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace engine::assets {

std::int64_t checked_element_count(std::string_view name, const std::vector<std::int64_t>& dims) {
    std::int64_t count = 1;
    for (const std::int64_t dim : dims) {
        if (dim <= 0) {
            throw std::runtime_error("tensor shape contains a non-positive dimension: " + std::string(name));
        }
        // Dividing first keeps the product in range: for dims {2^62, 2}, max / 2 is 2^62 - 1, less
        // than the count 2^62, so it throws.
        if (std::numeric_limits<std::int64_t>::max() / dim < count) {
            throw std::runtime_error("tensor element count overflow: " + std::string(name));
        }
        count *= dim;
    }
    return count;
}

}  // namespace engine::assets
