/*
 * Checks how shapes of one to four dimensions are built, measured, printed and turned into ggml's
 * reversed axis order. Shapes come either from from_dims, which validates up front, or from
 * filling dims and rank directly, where the element products have to do the checking. A default
 * shape of rank 0 is a third case: it can be counted and printed, but it has no last dimension.
 */
#include "engine/core/tensor_shape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

using ::testing::ElementsAre;
using testing::expect_error;

TEST(TensorShape, FromDimsChecksRankAndPositivity) {
    expect_error([] { TensorShape::from_dims({}); }, "Tensor rank must be between 1 and 4");
    expect_error([] { TensorShape::from_dims({1, 2, 3, 4, 5}); }, "Tensor rank must be between 1 and 4");
    expect_error([] { TensorShape::from_dims({2, 0}); }, "Tensor dimensions must be positive");
    expect_error([] { TensorShape::from_dims({-3}); }, "Tensor dimensions must be positive");
    const std::vector<std::int64_t> four = {2, 3, 4, 5};
    EXPECT_EQ(TensorShape::from_dims(four).num_elements(), 120);
}

TEST(TensorShape, ElementCountsMustFitSixtyFourBits) {
    constexpr std::int64_t k_2_48 = std::int64_t{1} << 48;
    constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
    // 2^48 x 2^16 is 2^64, which would wrap to 0 and then match a size check against no data.
    const std::vector<std::vector<std::int64_t>> too_large = {
        {k_2_48, 1 << 16}, {k_2_48, k_2_48}, {1 << 16, 1 << 16, 1 << 16, 1 << 16}, {k_max, 2}};
    for (const std::vector<std::int64_t>& dims : too_large) {
        expect_error([&] { TensorShape::from_dims(dims); }, "Tensor element count overflows");
    }
    // 2^48 x 2^14 is 2^62, which still fits, and k_max alone is the largest count allowed.
    EXPECT_EQ(TensorShape::from_dims({k_2_48, 1 << 14}).num_elements(), std::int64_t{1} << 62);
    EXPECT_EQ(TensorShape::from_dims({k_max}).num_elements(), k_max);
    // The starting shape holds 2^49 elements and is valid. Swapping the 2 for 2^16 makes 2^64, so
    // with_last_dim must check again.
    expect_error([] { TensorShape::from_dims({k_2_48, 2}).with_last_dim(1 << 16); }, "Tensor element count overflows");

    // Shapes built by hand get the same checks from the products themselves.
    TensorShape wide;
    // The first two dimensions already give 2^63, one more than the signed maximum, so the prefix
    // product overflows as well as the full one.
    wide.dims = {k_2_48, 1 << 15, 1 << 15, 1};
    wide.rank = 3;
    expect_error([&] { wide.num_elements(); }, "Tensor element count overflows");
    expect_error([&] { wide.prefix_elements(); }, "Tensor element count overflows");
    TensorShape negative;
    negative.dims = {-2, 3, 1, 1};
    negative.rank = 2;
    expect_error([&] { negative.num_elements(); }, "Tensor dimensions must be positive");
    expect_error([&] { negative.prefix_elements(); }, "Tensor dimensions must be positive");
}

TEST(TensorShape, SingleDimension) {
    const TensorShape shape = TensorShape::from_dims({7});
    EXPECT_EQ(shape.rank, 1u);
    // Slots beyond the rank hold 1, which leaves products over all four slots unchanged.
    EXPECT_THAT(shape.dims, ElementsAre(7, 1, 1, 1));
    EXPECT_EQ(shape.to_string(), "[7]");
    // With one dimension there is nothing before the last, so the prefix is the empty product, 1.
    EXPECT_EQ(shape.prefix_elements(), 1);
    EXPECT_EQ(shape.num_elements(), 7);
    EXPECT_EQ(shape.last_dim(), 7);
}

TEST(TensorShape, Accessors) {
    const TensorShape shape = TensorShape::from_dims({2, 3, 5});
    EXPECT_EQ(shape.to_string(), "[2, 3, 5]");
    EXPECT_EQ(shape.at(0), 2);
    EXPECT_EQ(shape.at(2), 5);
    // Index 3 lies inside the four-slot array but past the rank of 3, so the limit is the rank,
    // not the storage.
    expect_error([&] { shape.at(3); }, "TensorShape index out of range");
    EXPECT_EQ(shape.prefix_elements(), 6);
    EXPECT_EQ(shape.num_elements(), 30);
    EXPECT_EQ(shape.with_last_dim(9).to_string(), "[2, 3, 9]");
    expect_error([&] { shape.with_last_dim(0); }, "Tensor dimensions must be positive");
    expect_error([&] { shape.with_last_dim(-1); }, "Tensor dimensions must be positive");
}

TEST(TensorShape, EmptyShape) {
    const TensorShape empty;
    EXPECT_EQ(empty.rank, 0u);
    EXPECT_EQ(empty.to_string(), "[]");
    // An empty product is 1, so the element count can't tell a rank 0 shape from one with a single
    // element.
    EXPECT_EQ(empty.num_elements(), 1);
    EXPECT_EQ(empty.prefix_elements(), 1);
    expect_error([&] { empty.last_dim(); }, "TensorShape index out of range");
    expect_error([&] { empty.with_last_dim(3); }, "Tensor rank must be between 1 and 4");
}

TEST(TensorShape, GgmlOrderIsReversed) {
    // The last logical dimension comes first in ggml order, and the padding of 1 stays at the end:
    // [2, 3, 5] becomes 5, 3, 2, 1.
    EXPECT_THAT(to_ggml_dims(TensorShape::from_dims({2, 3, 5})), ElementsAre(5, 3, 2, 1));
    EXPECT_THAT(to_ggml_dims(TensorShape::from_dims({2, 3, 5, 7})), ElementsAre(7, 5, 3, 2));
    EXPECT_THAT(to_ggml_dims(TensorShape{}), ElementsAre(1, 1, 1, 1));
}

TEST(TensorShape, LogicalAxisToGgmlAxis) {
    // The mapping is rank - 1 - axis, so for rank 3 axis 0 becomes 3 - 1 - 0 = 2.
    EXPECT_EQ(logical_axis_to_ggml_axis(3, 0), 2);
    EXPECT_EQ(logical_axis_to_ggml_axis(3, 1), 1);
    EXPECT_EQ(logical_axis_to_ggml_axis(3, 2), 0);
    // 3 is the first axis past the end, and -1 is refused rather than counted from the back.
    for (const int axis : {3, -1, 100}) {
        expect_error([axis] { logical_axis_to_ggml_axis(3, axis); }, "Logical axis out of range");
    }
}

}  // namespace
}  // namespace engine::core
