/*
 * Moves values between host vectors and ggml tensors on the CPU back end and checks conversion,
 * rounding, layout and error messages. Tensors and views are first described in a context, then
 * given memory together by allocate(), and only then written and read back. Uploads take a
 * TensorValue, whose shape and recorded type are checked against the data, while downloads take
 * the raw ggml tensor. The last tests round float arrays to bf16 in place and need no tensor.
 */
#include "engine/core/tensor_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/core/backend.h"
#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

using testing::expect_error;

using ::testing::ElementsAre;

// Each test creates its tensors and views first, calls allocate() once and transfers data after
// that; a tensor created later would have no memory. Members are destroyed in reverse order, so
// the buffer goes before the context and the back end it was made with.
class TensorTransferTest : public ::testing::Test {
protected:
    TensorTransferTest() {
        ctx_ = testing::make_graph_context(64);
        build_.ggml = ctx_.get();
    }

    // The name matters because the count errors quote it. The returned value has no data behind it
    // until allocate() runs.
    TensorValue tensor(ggml_type type, std::initializer_list<std::int64_t> dims, const char* name = "x") {
        TensorValue value = make_tensor(build_, type, TensorShape::from_dims(dims));
        ggml_set_name(value.tensor, name);
        return value;
    }
    // Allocates every tensor created so far (views included) on the CPU back end.
    void allocate() { buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get())); }

    BackendPtr backend_ = init_backend({BackendType::cpu, 0, 0, ""});
    GgmlContextPtr ctx_;
    BackendBufferPtr buffer_;
    ModuleBuildContext build_;
};

// Comparing bit patterns tells -0.0 from 0.0 and works for NaN, which a float comparison can't do.
std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}
float from_bits(std::uint32_t value) {
    return std::bit_cast<float>(value);
}

TEST_F(TensorTransferTest, F32UploadAndCount) {
    const TensorValue x = tensor(GGML_TYPE_F32, {2, 3});
    allocate();
    write_tensor_f32(x, {1, 2, 3, 4, 5, 6});
    EXPECT_THAT(read_tensor_f32(x.tensor), ElementsAre(1, 2, 3, 4, 5, 6));
    // The count is checked before anything is copied, so a refused upload leaves the old contents
    // in place.
    expect_error([&] { write_tensor_f32(x, {1, 2, 3, 4, 5}); },
                 "write_tensor_f32 value count does not match tensor shape for tensor 'x': expected 6, got 5");
    EXPECT_THAT(read_tensor_f32(x.tensor), ElementsAre(1, 2, 3, 4, 5, 6));  // unchanged

    // Only the recorded type counts, not the ggml tensor's own.
    const TensorValue as_f16{x.tensor, x.shape, GGML_TYPE_F16};
    expect_error([&] { write_tensor_f32(as_f16, {1, 2, 3, 4, 5, 6}); }, "write_tensor_f32 requires GGML_TYPE_F32 tensor");
}

TEST_F(TensorTransferTest, F32Slice) {
    const TensorValue x = tensor(GGML_TYPE_F32, {2, 3});
    allocate();
    write_tensor_f32(x, {0, 0, 0, 0, 0, 0});
    const float two[] = {7, 8};
    // Offset and count are in elements, not bytes: 4 + 2 = 6 just reaches the end, while 5 + 2 = 7
    // below is too far.
    write_tensor_f32_slice(x, 4, two, 2);
    EXPECT_THAT(read_tensor_f32(x.tensor), ElementsAre(0, 0, 0, 0, 7, 8));
    expect_error([&] { write_tensor_f32_slice(x, 5, two, 2); }, "write_tensor_f32_slice range exceeds tensor shape");
    // An offset past the end is refused even when nothing is to be written. Offset 6, exactly at
    // the end, is accepted with a count of 0, and the null pointer then does no harm.
    expect_error([&] { write_tensor_f32_slice(x, 7, two, 0); }, "write_tensor_f32_slice range exceeds tensor shape");
    write_tensor_f32_slice(x, 6, nullptr, 0);
    EXPECT_THAT(read_tensor_f32(x.tensor), ElementsAre(0, 0, 0, 0, 7, 8));
    const TensorValue as_i32{x.tensor, x.shape, GGML_TYPE_I32};
    expect_error([&] { write_tensor_f32_slice(as_i32, 0, two, 2); }, "write_tensor_f32_slice requires GGML_TYPE_F32 tensor");
}

TEST_F(TensorTransferTest, HalfPrecisionUploads) {
    const TensorValue h = tensor(GGML_TYPE_F16, {4}, "h");
    const TensorValue b = tensor(GGML_TYPE_BF16, {4}, "b");
    allocate();
    write_tensor_f16(h, {0.5f, -2.0f, 1024.0f, 1.0f / 3.0f});
    // 1/3 in half precision is 0x3555.
    EXPECT_THAT(read_tensor_f16(h.tensor), ElementsAre(0.5f, -2.0f, 1024.0f, 0.333251953125f));
    // The second and third values lie exactly halfway between two bf16 values and go to the even
    // one: 0x3F808000 down to 0x3F80, 0x3F818000 up to 0x3F82. 3.4e38 is nearer to the next step
    // above the largest finite bf16 value, so it becomes infinity.
    write_tensor_bf16(b, {1.0f, from_bits(0x3F808000), from_bits(0x3F818000), 3.4e38f});
    const auto raw = read_tensor_bytes(b.tensor);
    ASSERT_EQ(raw.size(), 8u);
    // Joins two bytes, low byte first, into the stored 16-bit pattern.
    auto half_at = [&raw](std::size_t i) { return static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)); };
    EXPECT_EQ(half_at(0), 0x3F80);
    EXPECT_EQ(half_at(1), 0x3F80);
    EXPECT_EQ(half_at(2), 0x3F82);
    EXPECT_EQ(half_at(3), 0x7F80);
    // The 16 bits become the upper half of the float.
    EXPECT_THAT(read_tensor_bf16(b.tensor),
                ElementsAre(1.0f, 1.0f, from_bits(0x3F820000), std::numeric_limits<float>::infinity()));

    expect_error([&] { write_tensor_f16(h, {1.0f}); },
                 "write_tensor_f16 value count does not match tensor shape for tensor 'h': expected 4, got 1");
    expect_error([&] { write_tensor_bf16(b, {1.0f}); },
                 "write_tensor_bf16 value count does not match tensor shape for tensor 'b': expected 4, got 1");
    // The counts match here, so the type is the only ground for refusal.
    expect_error([&] { write_tensor_f16(b, {1, 2, 3, 4}); }, "write_tensor_f16 requires GGML_TYPE_F16 tensor");
    expect_error([&] { write_tensor_bf16(h, {1, 2, 3, 4}); }, "write_tensor_bf16 requires GGML_TYPE_BF16 tensor");
}

TEST_F(TensorTransferTest, FloatUploadDispatchesOnTheRecordedType) {
    const TensorValue f = tensor(GGML_TYPE_F32, {2});
    const TensorValue h = tensor(GGML_TYPE_F16, {2});
    const TensorValue b = tensor(GGML_TYPE_BF16, {2});
    const TensorValue i = tensor(GGML_TYPE_I32, {2});
    allocate();
    for (const TensorValue& v : {f, h, b}) {
        // Both values are exact in all three formats, so one exact comparison serves each of them.
        write_tensor_float(v, {1.5f, -3.0f});
        EXPECT_THAT(read_tensor_float(v.tensor), ElementsAre(1.5f, -3.0f));
    }
    expect_error([&] { write_tensor_float(i, {1.0f, 2.0f}); }, "write_tensor_float supports only f32/f16/bf16 tensors");
    expect_error([&] { read_tensor_float(i.tensor); }, "read_tensor_float supports only f32/f16/bf16 tensors");
}

TEST_F(TensorTransferTest, IntegerAndByteTransfers) {
    const TensorValue ids = tensor(GGML_TYPE_I32, {3}, "ids");
    const TensorValue raw = tensor(GGML_TYPE_I8, {2, 2}, "raw");
    allocate();
    // 2147483647 would come back as 2147483648 if the transfer went through float, which has only
    // 24 significant bits.
    write_tensor_i32(ids, {7, -1, 2147483647});
    EXPECT_THAT(read_tensor_i32(ids.tensor), ElementsAre(7, -1, 2147483647));
    expect_error([&] { write_tensor_i32(ids, {1}); }, "write_tensor_i32 value count does not match tensor shape");
    // raw has 2 x 2 = 4 elements, so the count matches and the type check alone must refuse the
    // call.
    expect_error([&] { write_tensor_i32(raw, {1, 2, 3, 4}); }, "write_tensor_i32 requires GGML_TYPE_I32 tensor");
    expect_error([&] { read_tensor_i32(raw.tensor); }, "read_tensor_typed type mismatch");

    // Byte transfers ignore the element type: the tensor is I8, yet 255 comes back as 255 and not
    // as -1.
    write_tensor_bytes(raw, {1, 2, 3, 255});
    EXPECT_THAT(read_tensor_bytes(raw.tensor), ElementsAre(1, 2, 3, 255));
    expect_error([&] { write_tensor_bytes(raw, {1, 2}); },
                 "write_tensor_bytes byte count does not match tensor 'raw': expected 4, got 2");
    expect_error([&] { write_tensor_bytes(TensorValue{}, {}); }, "write_tensor_bytes requires non-null tensor");
    expect_error([&] { read_tensor_bytes(nullptr); }, "read_tensor_bytes requires non-null tensor");
}

TEST_F(TensorTransferTest, MissingTensorsAreRefused) {
    // A value without tensor whose counts happen to match, and typed downloads of null.
    const TensorValue empty{nullptr, TensorShape::from_dims({1}), GGML_TYPE_F32};
    // The shape wants 2 values and gets 1, so the count error comes first even though the tensor
    // is null, and '<null>' stands in for the name. The null check shows only once the count
    // matches, as in the next call.
    expect_error([&] { write_tensor_f32(TensorValue{nullptr, TensorShape::from_dims({2}), GGML_TYPE_F32}, {1.0f}); },
                 "write_tensor_f32 value count does not match tensor shape for tensor '<null>': expected 2, got 1");
    expect_error([&] { write_tensor_f32(empty, {1.0f}); }, "write_tensor_f32 requires non-null tensor");
    expect_error([&] { write_tensor_i32(TensorValue{nullptr, TensorShape::from_dims({1}), GGML_TYPE_I32}, {1}); },
                 "write_tensor_i32 requires non-null tensor");
    expect_error([] { read_tensor_f32(nullptr); }, "read_tensor_typed requires non-null tensor");
    expect_error([] { read_tensor_bf16(nullptr); }, "read_tensor_typed requires non-null tensor");
    expect_error([] { read_tensor_float(nullptr); }, "read_tensor_float requires non-null tensor");
}

TEST_F(TensorTransferTest, StridedViewsComeBackInLogicalOrder) {
    const TensorValue x = tensor(GGML_TYPE_F32, {2, 3});
    const TensorValue h = tensor(GGML_TYPE_F16, {2, 3});
    // The transposed views share memory with their source and step through it with swapped
    // strides, so neighbouring logical elements aren't neighbours in memory. Copying the bytes
    // straight through would give 0, 1, 2, 3, 4, 5.
    ggml_tensor* xt = ggml_transpose(ctx_.get(), x.tensor);
    ggml_tensor* ht = ggml_transpose(ctx_.get(), h.tensor);
    // The offset is in bytes: 3 floats of 4 bytes skip the first row, leaving elements 3, 4 and 5.
    ggml_tensor* second_row = ggml_view_1d(ctx_.get(), x.tensor, 3, 3 * sizeof(float));
    allocate();
    write_tensor_f32(x, {0, 1, 2, 3, 4, 5});
    write_tensor_f16(h, {0, 1, 2, 3, 4, 5});

    // Starts larger than needed and filled with -1. ElementsAre demands exactly six elements, so
    // the read must also shrink the vector.
    std::vector<float> out(100, -1.0f);
    read_tensor_f32_into(xt, out);
    EXPECT_THAT(out, ElementsAre(0, 3, 1, 4, 2, 5));
    read_tensor_float_into(ht, out);
    EXPECT_THAT(out, ElementsAre(0, 3, 1, 4, 2, 5));
    EXPECT_THAT(read_tensor_f32(second_row), ElementsAre(3, 4, 5));
}

TEST(Bf16Rounding, InPlace) {
    std::vector<float> values = {1.0f,
                                 from_bits(0x3F808000),
                                 from_bits(0x3F818000),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 3.4e38f,
                                 -0.0f};
    round_f32_to_bf16_in_place(values);
    EXPECT_EQ(bits(values[0]), 0x3F800000u);
    EXPECT_EQ(bits(values[1]), 0x3F800000u);
    EXPECT_EQ(bits(values[2]), 0x3F820000u);
    // NaN is tested with isnan because it never compares equal, even to itself. The sign of the
    // second NaN must survive the rounding.
    EXPECT_TRUE(std::isnan(values[3]));
    EXPECT_TRUE(std::isnan(values[4]));
    EXPECT_TRUE(std::signbit(values[4]));
    EXPECT_EQ(values[5], std::numeric_limits<float>::infinity());
    // Only the bits show that the sign of zero was kept, since -0.0 == 0.0 holds.
    EXPECT_EQ(bits(values[6]), 0x80000000u);

    std::vector<float> empty;
    round_f32_to_bf16_in_place(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Bf16Rounding, LongRowsKeepSubnormalsAndFollowTheRule) {
    // Long enough for any vector path of the conversion; subnormals must not be flushed.
    std::vector<float> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The cast keeps the low 32 bits. As the step is odd, the 5000 patterns are all different,
        // and they start with a subnormal.
        values[i] = from_bits(static_cast<std::uint32_t>(0x000116C2u + i * 0x9E3779B1u));
    }
    std::vector<float> rounded = values;
    round_f32_to_bf16_in_place(rounded.data(), rounded.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t u = bits(values[i]);
        std::uint32_t expected;
        // Magnitude bits above those of infinity mean NaN. Setting 0x40 keeps it one: 0x7F800001
        // has its payload only in the lower half, and plain truncation would turn it into
        // infinity.
        if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
            expected = ((u >> 16) | 0x40u) << 16;
        } else {
            // Rounds to nearest with ties to even by adding 0x7FFF, plus 1 if the kept half is
            // odd. 0x3F808000 becomes 0x3F80FFFF and is cut to 0x3F80, while 0x3F818000 becomes
            // 0x3F820000 and gives 0x3F82.
            expected = ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) << 16;
        }
        ASSERT_EQ(bits(rounded[i]), expected) << "index " << i;
    }
    // The first pattern, 0x000116C2, is subnormal and its lower half is under 0x8000, so it rounds
    // down to 0x00010000. A result of zero would mean that it was flushed.
    EXPECT_EQ(bits(rounded[0]), 0x00010000u);
}

}  // namespace
}  // namespace engine::core
