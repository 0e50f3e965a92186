/*
 * Checks tensor shapes and does their arithmetic. Shapes built by from_dims or with_last_dim pass
 * check_tensor_shape, but the fields are public, so the accessors clamp the rank themselves and
 * the element counts go through an overflow-checked product. The ggml helpers at the end flip
 * between outermost-first and innermost-first order.
 */
#include "engine/core/tensor_shape.h"

#include <stdexcept>

namespace engine::core {

namespace {

constexpr std::uint64_t k_max_rank = 4;

// Never reads past the four stored dimensions, even for a hand-built out-of-range rank.
std::uint64_t used_rank(const TensorShape& shape) {
    return shape.rank < k_max_rank ? shape.rank : k_max_rank;
}

[[noreturn]] void fail_rank() {
    throw std::runtime_error("Tensor rank must be between 1 and 4");
}

[[noreturn]] void fail_dimensions() {
    throw std::runtime_error("Tensor dimensions must be positive");
}

// Product of the first `count` dimensions. Shapes come from model files, so a negative
// dimension or a product past the signed 64-bit range is refused instead of wrapping.
std::int64_t checked_product(const TensorShape& shape, std::uint64_t count) {
    // Starting from 1 makes the product of no dimensions 1, which is what prefix_elements returns
    // for rank 0 and rank 1.
    std::int64_t product = 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Zero gets through here, unlike in check_tensor_shape, so a hand-built shape can count 0
        // elements.
        if (shape.dims[i] < 0) {
            fail_dimensions();
        }
        if (__builtin_mul_overflow(product, shape.dims[i], &product)) {
            throw std::runtime_error("Tensor element count overflows");
        }
    }
    return product;
}

}  // namespace

void check_tensor_shape(const TensorShape& shape) {
    if (shape.rank < 1 || shape.rank > k_max_rank) {
        fail_rank();
    }
    for (std::uint64_t i = 0; i < shape.rank; ++i) {
        if (shape.dims[i] < 1) {
            fail_dimensions();
        }
    }
    // Called for its overflow check alone; the product is dropped.
    checked_product(shape, shape.rank);
}

TensorShape TensorShape::from_dims(std::span<const std::int64_t> values) {
    if (values.empty() || values.size() > k_max_rank) {
        fail_rank();
    }
    TensorShape shape;
    shape.rank = values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        shape.dims[i] = values[i];
    }
    check_tensor_shape(shape);
    return shape;
}

TensorShape TensorShape::from_dims(std::initializer_list<std::int64_t> values) {
    return from_dims(std::span<const std::int64_t>(values.begin(), values.size()));
}

std::int64_t TensorShape::at(std::size_t index) const {
    if (index >= used_rank(*this)) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[index];
}

std::int64_t TensorShape::last_dim() const {
    if (rank == 0) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[used_rank(*this) - 1];
}

std::int64_t TensorShape::prefix_elements() const {
    const std::uint64_t rank = used_rank(*this);
    // For [2, 3, 5] this multiplies 2 and 3 to give 6. Rank 0 is split off because rank - 1 would
    // wrap around in unsigned arithmetic.
    return checked_product(*this, rank == 0 ? 0 : rank - 1);
}

std::int64_t TensorShape::num_elements() const {
    return checked_product(*this, used_rank(*this));
}

TensorShape TensorShape::with_last_dim(std::int64_t value) const {
    if (rank == 0 || rank > k_max_rank) {
        fail_rank();
    }
    TensorShape shape = *this;
    shape.dims[rank - 1] = value;
    // The new value may be zero or negative, or may push the product out of range, so the whole
    // shape is checked again.
    check_tensor_shape(shape);
    return shape;
}

std::string TensorShape::to_string() const {
    std::string out = "[";
    for (std::uint64_t i = 0; i < used_rank(*this); ++i) {
        if (i > 0) {
            out.append(", ");
        }
        out.append(std::to_string(dims[i]));
    }
    out.push_back(']');
    return out;
}

std::array<std::int64_t, 4> to_ggml_dims(const TensorShape& shape) {
    std::array<std::int64_t, 4> out{1, 1, 1, 1};
    const std::uint64_t rank = used_rank(shape);
    for (std::uint64_t i = 0; i < rank; ++i) {
        // [2, 3, 5] becomes {5, 3, 2, 1}: the used dimensions are reversed and the padding stays
        // at the end.
        out[i] = shape.dims[rank - 1 - i];
    }
    return out;
}

int logical_axis_to_ggml_axis(int rank, int axis) {
    if (axis < 0 || axis >= rank) {
        throw std::runtime_error("Logical axis out of range");
    }
    // With rank 3, axis 0 maps to 2 and axis 2 to 0, so the same formula also converts back.
    return rank - 1 - axis;
}

}  // namespace engine::core
