#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace engine::core {

// A logical shape: outermost dimension first, innermost (fastest varying) last; ggml's
// dimension order is the reverse.
struct TensorShape {
    std::array<std::int64_t, 4> dims{1, 1, 1, 1};
    std::uint64_t rank = 0;

    // Throws "Tensor rank must be between 1 and 4" / "Tensor dimensions must be positive" /
    // "Tensor element count overflows".
    static TensorShape from_dims(std::span<const std::int64_t> values);
    static TensorShape from_dims(std::initializer_list<std::int64_t> values);

    std::int64_t at(std::size_t index) const;
    std::int64_t last_dim() const;
    // Product of every used dimension but the last; 1 below rank 2. Both products refuse a
    // negative dimension ("Tensor dimensions must be positive") and a count past the signed
    // 64-bit range ("Tensor element count overflows") of a hand-built shape.
    std::int64_t prefix_elements() const;
    std::int64_t num_elements() const;
    TensorShape with_last_dim(std::int64_t value) const;
    // "[2, 3, 5]"; "[]" for the empty shape.
    std::string to_string() const;

    friend bool operator==(const TensorShape&, const TensorShape&) = default;
};

// Throws unless 1 <= rank <= 4, every used dimension is at least 1 and their product fits
// a signed 64-bit count.
void check_tensor_shape(const TensorShape& shape);

// ggml order: element i is the logical dimension rank - 1 - i, padded with 1. No checks.
std::array<std::int64_t, 4> to_ggml_dims(const TensorShape& shape);
// rank - 1 - axis; throws "Logical axis out of range" outside [0, rank).
int logical_axis_to_ggml_axis(int rank, int axis);

}  // namespace engine::core
