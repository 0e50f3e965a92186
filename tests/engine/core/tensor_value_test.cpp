/*
 * Checks the helpers that pair a ggml tensor with a logical shape, whose dimensions run in the
 * opposite order to ggml's ne array. The fixture owns one ggml context per test, and tensors made
 * through build_ land in it. The helpers add nodes to that context without computing anything, so
 * the tests look at tensor pointers, ops, ne values and layout rather than data. Rejected input is
 * checked by the message of the error it raises.
 */
#include "engine/core/tensor_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

using testing::expect_error;

class TensorValueTest : public ::testing::Test {
protected:
    TensorValueTest() {
        ctx_ = testing::make_graph_context(64);
        // The build context only borrows the raw pointer that ctx_ holds, so ctx_ must live as
        // long as build_ is used.
        build_.ggml = ctx_.get();
    }

    TensorValue value(std::initializer_list<std::int64_t> dims, ggml_type type = GGML_TYPE_F32) {
        return make_tensor(build_, type, TensorShape::from_dims(dims));
    }

    // Walks the context's own tensor list, so views and op nodes count as well as tensors made by
    // value(). Equal counts before and after a call show that it added nothing.
    int count_tensors() const {
        int count = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_.get()); t != nullptr; t = ggml_get_next_tensor(ctx_.get(), t)) {
            ++count;
        }
        return count;
    }

    GgmlContextPtr ctx_;
    ModuleBuildContext build_;
};

TEST_F(TensorValueTest, MakeTensorCreatesGgmlTensorInReverseOrder) {
    const TensorValue v = value({2, 3, 5}, GGML_TYPE_F16);
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(ggml_n_dims(v.tensor), 3);
    // The last logical dimension is the innermost one in ggml, so [2, 3, 5] becomes ne {5, 3, 2}
    // and the unused fourth entry is 1.
    EXPECT_EQ(v.tensor->ne[0], 5);
    EXPECT_EQ(v.tensor->ne[1], 3);
    EXPECT_EQ(v.tensor->ne[2], 2);
    EXPECT_EQ(v.tensor->ne[3], 1);
    EXPECT_EQ(v.tensor->type, GGML_TYPE_F16);
    EXPECT_EQ(v.type, GGML_TYPE_F16);
    EXPECT_EQ(v.shape.to_string(), "[2, 3, 5]");
}

TEST_F(TensorValueTest, MakeTensorFailures) {
    expect_error([] { make_tensor(ModuleBuildContext{}, GGML_TYPE_F32, TensorShape::from_dims({2})); },
                 "ModuleBuildContext.ggml is null");
    TensorShape bad = TensorShape::from_dims({2, 3});
    // The zero is written after from_dims has run, so the error comes from make_tensor's own
    // check.
    bad.dims[1] = 0;
    expect_error([&] { make_tensor(build_, GGML_TYPE_F32, bad); }, "Tensor dimensions must be positive");
    expect_error([&] { make_tensor(build_, GGML_TYPE_F32, TensorShape{}); }, "Tensor rank must be between 1 and 4");
}

TEST_F(TensorValueTest, EmptyValueIsInvalid) {
    EXPECT_FALSE(TensorValue{}.valid());
    // A real tensor is not enough: valid() also needs a shape with a rank.
    TensorValue no_rank{value({2}).tensor, TensorShape{}, GGML_TYPE_F32};
    EXPECT_FALSE(no_rank.valid());
}

TEST_F(TensorValueTest, WrapComparesUsedGgmlDims) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, 4, 3);
    const TensorValue wrapped = wrap_tensor(t, TensorShape::from_dims({3, 4}), GGML_TYPE_BF16);
    EXPECT_EQ(wrapped.tensor, t);
    EXPECT_EQ(wrapped.type, GGML_TYPE_BF16);  // recorded, never compared with the tensor's own
    expect_error([&] { wrap_tensor(t, TensorShape::from_dims({4, 3}), GGML_TYPE_F32); },
                 "Wrapped ggml tensor shape does not match logical shape [4, 3]");
    // ggml dims beyond the rank are not compared.
    EXPECT_NO_THROW(wrap_tensor(t, TensorShape::from_dims({4}), GGML_TYPE_F32).valid());
    expect_error([] { wrap_tensor(nullptr, TensorShape::from_dims({1}), GGML_TYPE_F32); }, "Cannot wrap null ggml tensor");
}

TEST_F(TensorValueTest, Reshape) {
    const TensorValue v = value({2, 3});
    const TensorValue r = reshape_tensor(build_, v, TensorShape::from_dims({3, 2}));
    EXPECT_NE(r.tensor, v.tensor);
    EXPECT_EQ(r.tensor->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r.tensor->ne[0], 2);
    EXPECT_EQ(r.tensor->ne[1], 3);
    EXPECT_EQ(r.shape.to_string(), "[3, 2]");

    expect_error([&] { reshape_tensor(build_, v, TensorShape::from_dims({4, 2})); }, "Reshape element count mismatch");
    expect_error([&] { reshape_tensor(build_, TensorValue{}, TensorShape::from_dims({6})); },
                 "Cannot reshape an invalid tensor");
    expect_error([&] { reshape_tensor(ModuleBuildContext{}, v, TensorShape::from_dims({6})); },
                 "ModuleBuildContext.ggml is null");

    // Neither of these adds a node.
    const int tensors_before = count_tensors();
    TensorShape rank_five = TensorShape::from_dims({6});
    rank_five.rank = 5;
    expect_error([&] { reshape_tensor(build_, v, rank_five); }, "Unsupported reshape rank");
    TensorShape negative = TensorShape::from_dims({2, 3});
    // Two negative factors multiply to 6, the element count of v, so a count check alone would let
    // this shape through.
    negative.dims = {-2, -3, 1, 1};
    expect_error([&] { reshape_tensor(build_, v, negative); }, "Tensor dimensions must be positive");
    EXPECT_EQ(count_tensors(), tensors_before);
}

TEST_F(TensorValueTest, SkipNoopReshape) {
    const TensorValue v = value({2, 3});
    build_.skip_noop_reshape = true;
    // [2, 3] and [1, 2, 3] both give ne {3, 2, 1, 1}, so the tensor itself can be returned and
    // only the logical shape changes.
    const TensorValue same = reshape_tensor(build_, v, TensorShape::from_dims({1, 2, 3}));
    EXPECT_EQ(same.tensor, v.tensor);
    EXPECT_EQ(same.shape.to_string(), "[1, 2, 3]");
    // A real change of ggml dims still needs a node.
    EXPECT_NE(reshape_tensor(build_, v, TensorShape::from_dims({3, 2})).tensor, v.tensor);
    // Non-contiguous input is never returned as is.
    const TensorValue transposed = wrap_tensor(ggml_transpose(ctx_.get(), v.tensor), TensorShape::from_dims({3, 2}), GGML_TYPE_F32);
    // ggml_transpose swaps strides without moving data, so this input has the wanted ne {2, 3} but
    // not the layout; the contiguous copy made first takes the view's place.
    EXPECT_NE(reshape_tensor(build_, ensure_backend_addressable_layout(build_, transposed), TensorShape::from_dims({3, 2})).tensor,
              transposed.tensor);

    build_.skip_noop_reshape = false;
    const TensorValue node = reshape_tensor(build_, v, TensorShape::from_dims({1, 2, 3}));
    EXPECT_NE(node.tensor, v.tensor);
    EXPECT_EQ(node.tensor->op, GGML_OP_RESHAPE);
}

TEST_F(TensorValueTest, AddressableLayout) {
    const TensorValue v = value({2, 3});
    EXPECT_TRUE(has_backend_addressable_layout(v.tensor));
    EXPECT_FALSE(has_backend_addressable_layout(nullptr));
    const TensorValue same = ensure_backend_addressable_layout(build_, v);
    EXPECT_EQ(same.tensor, v.tensor);

    // The transposed view reads v's memory with swapped strides, which makes it non-contiguous;
    // the helper then adds a CONT node and keeps the logical shape.
    const TensorValue transposed{ggml_transpose(ctx_.get(), v.tensor), TensorShape::from_dims({3, 2}), GGML_TYPE_F32};
    EXPECT_FALSE(has_backend_addressable_layout(transposed.tensor));
    const TensorValue copy = ensure_backend_addressable_layout(build_, transposed);
    EXPECT_NE(copy.tensor, transposed.tensor);
    EXPECT_EQ(copy.tensor->op, GGML_OP_CONT);
    EXPECT_TRUE(ggml_is_contiguous(copy.tensor));
    EXPECT_EQ(copy.shape.to_string(), "[3, 2]");

    // A contiguous view that starts inside its source is not addressable either.
    ggml_tensor* row = ggml_view_1d(ctx_.get(), v.tensor, 3, 3 * sizeof(float));
    // The view skips 3 floats, 12 bytes, and covers the second row of v, so contiguity holds while
    // the offset into the source is not zero.
    EXPECT_TRUE(ggml_is_contiguous(row));
    EXPECT_FALSE(has_backend_addressable_layout(row));

    expect_error([&] { ensure_backend_addressable_layout(build_, TensorValue{}); }, "Cannot materialize an invalid tensor");
    expect_error([&] { ensure_backend_addressable_layout(ModuleBuildContext{}, v); }, "ModuleBuildContext.ggml is null");
}

TEST_F(TensorValueTest, Validation) {
    const TensorValue v = value({2, 3});
    EXPECT_NO_THROW(validate_shape(v, TensorShape::from_dims({2, 3}), "x"));
    expect_error([&] { validate_shape(v, TensorShape::from_dims({2, 4}), "x"); },
                 "x shape mismatch: expected [2, 4], got [2, 3]");
    // ggml would store both shapes with the same ne, yet they differ here because the rank is part
    // of the logical shape. Without a name argument the message says tensor.
    expect_error([&] { validate_shape(v, TensorShape::from_dims({2, 3, 1})); },
                 "tensor rank mismatch: expected [2, 3, 1], got [2, 3]");
    // Validity is tested before the shapes are compared, so this is not reported as a mismatch.
    expect_error([&] { validate_shape(TensorValue{}, TensorShape::from_dims({1}), "x"); }, "x is invalid");

    EXPECT_NO_THROW(validate_last_dim(v, 3));
    expect_error([&] { validate_last_dim(v, 4, "y"); }, "y last dimension mismatch: expected 4, got 3");
    expect_error([&] { validate_last_dim(TensorValue{}, 4); }, "tensor is invalid");

    // Both bounds are inclusive, so rank 2 passes for 2 to 2.
    EXPECT_NO_THROW(validate_rank_between(v, 2, 2));
    expect_error([&] { validate_rank_between(value({2, 3, 4}), 1, 2, "q"); },
                 "q rank mismatch: expected between 1 and 2, got 3");
    expect_error([&] { validate_rank_between(v, 3, 4); }, "tensor rank mismatch: expected between 3 and 4, got 2");
    expect_error([&] { validate_rank_between(TensorValue{}, 1, 4, "q"); }, "q is invalid");
}

}  // namespace
}  // namespace engine::core
