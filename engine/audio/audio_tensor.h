#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace engine::audio {

// Host float tensor returned by every spectral operation: row-major values, the last dimension
// varying fastest, with the logical dimensions outermost first.
struct AudioTensor {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

// Number of elements of a shape given as signed dimensions; nothing when a dimension is negative
// or the product does not fit, so callers can compare it with a buffer size without overflowing.
inline std::optional<size_t> shape_element_count(std::initializer_list<int64_t> dims) {
  size_t count = 1;
  for (int64_t dim : dims) {
    if (dim < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<size_t>(dim), &count)) return std::nullopt;
  }
  return count;
}

}  // namespace engine::audio
