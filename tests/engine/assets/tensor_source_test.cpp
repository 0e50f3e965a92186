/*
 * Checks how a tensor source reads, reshapes, converts and uploads its tensors, using a small
 * in-memory source with known contents. gtest builds a new fixture for each test, so what one test
 * does to the source cannot reach the next. Results are compared with the output of the same
 * helpers that encoded the stored bytes. Failures are compared by their full message, which also
 * fixes which check fires first when a call is wrong in more than one way. The last test goes
 * further, writing into ggml tensors and reading them back.
 */
#include "engine/assets/tensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

using assets_test::bf16_bytes;
using assets_test::error_of;
using assets_test::f16_bytes;
using assets_test::f32_bytes;
using assets_test::ramp;
using assets_test::reference_quantized;
using core::TensorShape;
using ::testing::ElementsAre;

class TensorSourceTest : public ::testing::Test {
protected:
    TensorSourceTest() {
        // "w" and "alias" hold the same twelve floats under two spellings of one dtype, so any
        // difference between their results comes from the spelling alone.
        source_.add("w", "F32", {2, 6}, f32_bytes(twelve_));
        source_.add("alias", "float32", {2, 6}, f32_bytes(twelve_));
        source_.add("h", "F16", {2, 64}, f16_bytes(ramp(128)));
        source_.add("b", "BF16", {2, 64}, bf16_bytes(ramp(128)));
        // An empty dimension list means rank 0 with one element. It is not the same as {1}, and
        // later checks rely on that.
        source_.add("scalar", "F32", {}, f32_bytes({4.5f}));
        source_.add("count", "I64", {}, assets_test::i64_bytes(-7));
        source_.add("flags", "I8", {4}, {1, 0, 1, 1});
    }

    // Members are initialised before the constructor body runs, so this is already filled when the
    // body encodes it.
    const std::vector<float> twelve_{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    assets_test::MemoryTensorSource source_;
};

TEST_F(TensorSourceTest, ReshapesWithoutChangingBytes) {
    // The first shape is the one the source must hold, the second the one wanted back. Both count
    // 12 elements (2 * 6), so only the shape changes.
    const TensorData data = source_.require_tensor_as_shape("w", TensorStorageType::native, {2, 6}, {12});
    EXPECT_EQ(data.shape, TensorShape::from_dims({12}));
    EXPECT_EQ(data.type, GGML_TYPE_F32);
    EXPECT_EQ(data.data, f32_bytes(twelve_));
    // The element count is checked before anything is looked up or read.
    EXPECT_EQ(error_of([&] { source_.require_tensor_as_shape("absent", TensorStorageType::f32, {2, 6}, {13}); }),
              "tensor source shape element count mismatch for absent");
    // {3, 4} also has 12 elements, so it gets past the count check and fails against the stored
    // {2, 6}.
    EXPECT_EQ(error_of([&] { source_.require_tensor_as_shape("w", TensorStorageType::f32, {3, 4}, {12}); }),
              "tensor shape mismatch for w");
    EXPECT_EQ(error_of([&] { source_.require_tensor("w", TensorStorageType::f32, {12}); }),
              "tensor shape mismatch for w");
}

TEST_F(TensorSourceTest, ConvertsToTheRequestedStorage) {
    // An alias dtype always takes the converting path, with identical bytes.
    EXPECT_EQ(source_.require_tensor("alias", TensorStorageType::f32, {2, 6}).data, f32_bytes(twelve_));
    EXPECT_EQ(source_.require_tensor("h", TensorStorageType::native, {2, 64}).data, f16_bytes(ramp(128)));
    EXPECT_EQ(source_.require_tensor("b", TensorStorageType::native, {2, 64}).type, GGML_TYPE_BF16);

    // "h" is stored as halves, so the quantizer sees values already rounded to half precision. The
    // reference therefore has to start from the rounded ramp, not the exact one.
    const TensorData q8 = source_.require_tensor("h", TensorStorageType::q8_0, std::vector<std::int64_t>{2, 64});
    EXPECT_EQ(q8.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(q8.data, reference_quantized(GGML_TYPE_Q8_0, assets_test::f16_rounded(ramp(128)), 64));
    EXPECT_EQ(source_.require_tensor_as_shape("h", TensorStorageType::f16, {2, 64}, {4, 32}).data,
              f16_bytes(ramp(128)));

    // The tensor has rank 0, so {1} does not match. The native request for the same name and shape
    // below reports the dtype instead, which shows that native is resolved before the shape is
    // compared.
    EXPECT_EQ(error_of([&] { source_.require_tensor("count", TensorStorageType::f32, {1}); }),
              "tensor shape mismatch for count");
    // I8, unlike I64, does map to a storage type, so this request gets as far as wanting float
    // values and is refused there.
    EXPECT_EQ(error_of([&] { source_.require_tensor_as_shape("flags", TensorStorageType::native, {4}, {2, 2}); }),
              "tensor type is not readable as F32 data: flags");
    EXPECT_EQ(error_of([&] { source_.require_tensor("count", TensorStorageType::native, {1}); }),
              "unsupported native tensor dtype: I64");
    // The rank that counts is that of the wanted shape: the source has rank 2, but {128} has rank
    // 1.
    EXPECT_EQ(error_of([&] { source_.require_tensor_as_shape("h", TensorStorageType::q8_0, {2, 64}, {128}); }),
              "quantized tensor must have rank >= 2: h");
}

TEST_F(TensorSourceTest, FloatReadsAndNames) {
    EXPECT_THAT(source_.require_f32("scalar", {}), ElementsAre(4.5f));
    // Plain values can be read from a scalar, but a result that carries a shape needs at least one
    // dimension.
    EXPECT_EQ(error_of([&] { source_.require_f32_tensor("scalar"); }), "tensor rank must be between 1 and 4");
    const TensorDataF32 w = source_.require_f32_tensor("w");
    EXPECT_EQ(w.shape, TensorShape::from_dims({2, 6}));
    EXPECT_EQ(w.values, twelve_);
    EXPECT_EQ(error_of([&] { source_.require_f32_tensor("w", {12}); }), "tensor shape mismatch for w");
    EXPECT_FALSE(source_.optional_f32_tensor("absent").has_value());
    EXPECT_FALSE(source_.optional_f32_tensor("absent", {1}).has_value());
    EXPECT_FALSE(source_.optional_tensor_data("absent").has_value());
    EXPECT_EQ(source_.optional_tensor_data("w")->dtype, "F32");

    // Candidates are tried in the order given, so "h" wins although "w" exists too. With no match,
    // the find form returns an empty name while the require form throws.
    EXPECT_EQ(source_.find_tensor_name({"x", "h", "w"}), "h");
    EXPECT_EQ(source_.find_tensor_name({"x", "y"}), "");
    EXPECT_EQ(source_.require_tensor_name({"x", "w"}), "w");
    EXPECT_EQ(error_of([&] { source_.require_tensor_name({"x", "y"}); }),
              "none of the candidate tensor names were found");

    // Only native needs the stored dtype. An explicit type comes back unchanged without the tensor
    // having to exist, as the "absent" case shows.
    EXPECT_EQ(resolve_tensor_storage_type(source_, "b", TensorStorageType::native), TensorStorageType::bf16);
    EXPECT_EQ(resolve_tensor_storage_type(source_, "b", TensorStorageType::q4_0), TensorStorageType::q4_0);
    EXPECT_EQ(resolve_tensor_storage_type(source_, "absent", TensorStorageType::f16), TensorStorageType::f16);
}

TEST_F(TensorSourceTest, DefaultBackendWrites) {
    assets_test::CpuTensors cpu;
    ggml_tensor* h = cpu.tensor(GGML_TYPE_F16, {2, 64});
    ggml_tensor* f = cpu.tensor(GGML_TYPE_F32, {2, 64});
    ggml_tensor* q = cpu.tensor(GGML_TYPE_Q4_K, {1, 256});
    cpu.allocate();

    source_.set_backend_tensor(h, "h", TensorStorageType::native, {2, 64});
    EXPECT_EQ(core::read_tensor_bytes(h), f16_bytes(ramp(128)));
    source_.set_backend_f32_tensor(f, "h", {2, 64});
    EXPECT_EQ(core::read_tensor_f32(f), assets_test::f16_rounded(ramp(128)));

    EXPECT_EQ(error_of([&] { source_.set_backend_tensor(h, "h", TensorStorageType::native, {}); }),
              "tensor rank must be between 1 and 4");
    // Q4_K packs rows in blocks of 256 values, and a row of 64 does not fill one.
    EXPECT_EQ(error_of([&] { source_.set_backend_tensor(q, "h", TensorStorageType::q4_k, {2, 64}); }),
              "quantized tensor row size is not divisible by block size: h");
    // The target holds 128 floats, 512 bytes, while the halves take 256. In the next check the
    // target has 256 bytes and "w" needs 48.
    EXPECT_EQ(error_of([&] { source_.set_backend_tensor(f, "h", TensorStorageType::f16, {2, 64}); }),
              "backend tensor byte size mismatch for h");
    EXPECT_EQ(error_of([&] { source_.set_backend_f32_tensor(h, "w", {2, 6}); }),
              "backend tensor byte size mismatch for w");
}

}  // namespace
}  // namespace engine::assets
