// i8_s and i2_s: conversions, the in-band scale trailer and its place in tensor sizes, views and copies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu-ext-types.h"
#include "ggml-ext-types.h"
#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// Copies the bytes instead of casting the pointer, because a trailer follows its codes directly
// and may start at an offset unaligned for a float, such as 2 in the two-element i8_s example.
float scale_at(const std::vector<uint8_t>& bytes, size_t offset) {
    float d;
    std::memcpy(&d, bytes.data() + offset, sizeof(d));
    return d;
}

// A block packs 128 elements into 32 bytes: element j of it sits in byte j % 32, in bit pair j /
// 32 counted from the top. Element 165 has j = 37, so it is read from byte 32 + 5 with a shift of
// 4.
int i2_code(const std::vector<uint8_t>& bytes, int element) {
    const int j = element % 128;
    return (bytes[element / 128 * 32 + j % 32] >> (6 - 2 * (j / 32))) & 3;
}

TEST(I2S, WorkedExamplePacksCodesMsbFirstWithScaleAfterTheBlocks) {
    std::vector<float> x(128, 0.0f);
    x[0] = 1.0f;
    x[1] = -1.0f;
    x[2] = 0.5f;   // exactly half the scale: rounds to even 0
    x[3] = -0.2f;
    std::vector<uint8_t> out(64, 0xEE);
    // 128 elements take 32 bytes of codes, and the trailer adds another 32.
    EXPECT_EQ(ggml_i2_s_from_float(x.data(), out.data(), 128), 64u);

    // Byte 0 holds elements 0, 32, 64 and 96. Codes 0, 1 and 2 stand for minus the scale, zero and
    // plus the scale, so 1.0 followed by three zeros gives 10 01 01 01.
    EXPECT_EQ(out[0], 0b10010101);
    EXPECT_EQ(i2_code(out, 1), 0);
    EXPECT_EQ(i2_code(out, 2), 1);
    EXPECT_EQ(i2_code(out, 3), 1);
    EXPECT_EQ(scale_at(out, 32), 1.0f);

    std::vector<float> y(128, -9.0f);
    ggml_i2_s_to_float(out.data(), y.data(), 128);
    std::vector<float> expected(128, 0.0f);
    // Only the values at full scale survive the round trip; 0.5 and -0.2 both come back as 0.
    expected[0] = 1.0f;
    expected[1] = -1.0f;
    EXPECT_EQ(y, expected);
}

TEST(I2S, ElementsOfOneByteSitInItsFourBitPairs) {
    std::vector<float> x(256, 0.0f);
    // block 1, byte 5: elements 128+5 (bits 7-6), +32 (5-4), +64 (3-2), +96 (1-0)
    x[128 + 5] = -4.0f;
    x[128 + 37] = 4.0f;
    x[128 + 69] = 0.0f;
    // -3.9 / 4 is -0.975, which rounds to -1 and so shares code 0 with -4.
    x[128 + 101] = -3.9f;
    std::vector<uint8_t> out(96);
    EXPECT_EQ(ggml_i2_s_from_float(x.data(), out.data(), 256), 96u);
    EXPECT_EQ(out[32 + 5], (0 << 6) | (2 << 4) | (1 << 2) | 0);
    // Both blocks come first, 2 x 32 bytes, and the one scale for all 256 elements follows at 64.
    EXPECT_EQ(scale_at(out, 64), 4.0f);
}

TEST(I2S, CodeThreeDecodesAsZero) {
    // Every bit pair is 3, a code outside the three that stand for values. The scale written over
    // the trailer is nonzero, so the zeros expected below must come from the code.
    std::vector<uint8_t> in(64, 0xFF);
    const float d = 2.5f;
    std::memcpy(in.data() + 32, &d, sizeof(d));
    std::vector<float> y(128, 1.0f);
    ggml_i2_s_to_float(in.data(), y.data(), 128);
    EXPECT_EQ(y, std::vector<float>(128, 0.0f));
}

TEST(I8S, WorkedExampleRoundsHalfToEvenAndStoresTheScaleAfterTheCodes) {
    const float x[2] = {127.0f, -254.0f};
    std::vector<uint8_t> out(34, 0xEE);
    // The scale is the largest magnitude over 127, here 254 / 127 = 2, and the size is 2 code
    // bytes plus 32 of trailer.
    EXPECT_EQ(ggml_i8_s_from_float(x, out.data(), 2), 34u);
    EXPECT_EQ(static_cast<int8_t>(out[0]), 64);  // 63.5 rounds to even
    EXPECT_EQ(static_cast<int8_t>(out[1]), -127);
    EXPECT_EQ(scale_at(out, 2), 2.0f);

    float y[2];
    ggml_i8_s_to_float(out.data(), y, 2);
    // Code 64 times scale 2: rounding 63.5 up costs half a step, so 127 returns as 128.
    EXPECT_EQ(y[0], 128.0f);
    EXPECT_EQ(y[1], -254.0f);
}

TEST(InBandTypes, AllZeroInputGivesScaleZeroAndZeroCodes) {
    const std::vector<float> x(128, 0.0f);
    std::vector<uint8_t> i8(128 + 32, 0xEE);
    ggml_i8_s_from_float(x.data(), i8.data(), 128);
    EXPECT_EQ(std::vector<uint8_t>(i8.begin(), i8.begin() + 128), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(scale_at(i8, 128), 0.0f);

    std::vector<uint8_t> i2(32 + 32, 0xEE);
    ggml_i2_s_from_float(x.data(), i2.data(), 128);
    // Zero is code 1 in i2_s, so a block of zeros is filled with 01 01 01 01, not with zero bytes
    // as in i8_s.
    EXPECT_EQ(std::vector<uint8_t>(i2.begin(), i2.begin() + 32), std::vector<uint8_t>(32, 0x55));
    EXPECT_EQ(scale_at(i2, 32), 0.0f);

    std::vector<float> y(128, 7.0f);
    ggml_i8_s_to_float(i8.data(), y.data(), 128);
    EXPECT_EQ(y, x);
    y.assign(128, 7.0f);
    ggml_i2_s_to_float(i2.data(), y.data(), 128);
    EXPECT_EQ(y, x);
}

TEST(InBandTypes, NanNeverRaisesTheScaleAndStoresZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x(128, 0.0f);
    x[0] = nan;
    x[1] = 2.0f;
    x[2] = -1.0f;
    std::vector<uint8_t> i8(128 + 32);
    ggml_i8_s_from_float(x.data(), i8.data(), 128);
    // The scale comes from the 2.0 at index 1; the NaN ahead of it must neither become the maximum
    // nor stop later values from raising it.
    EXPECT_EQ(scale_at(i8, 128), 2.0f / 127.0f);
    EXPECT_EQ(static_cast<int8_t>(i8[0]), 0);
    EXPECT_EQ(static_cast<int8_t>(i8[1]), 127);

    std::vector<uint8_t> i2(64);
    ggml_i2_s_from_float(x.data(), i2.data(), 128);
    EXPECT_EQ(scale_at(i2, 32), 2.0f);
    // Code 1 is zero, the i2_s counterpart of the 0 byte checked for i8_s.
    EXPECT_EQ(i2_code(i2, 0), 1);
    EXPECT_EQ(i2_code(i2, 1), 2);
    EXPECT_EQ(i2_code(i2, 2), 1);  // exactly half the scale
}

TEST(I8SActivations, QuantiserStoresScaleAndCodeSum) {
    const float x[3] = {127.0f, -254.0f, 0.5f};
    int8_t q[3];
    float scale = -1.0f;
    int32_t sum = -1;
    // The scale is both returned and written through the pointer. With scale 2, the last input 0.5
    // becomes 0.25 and rounds to code 0, adding nothing to the sum.
    EXPECT_EQ(ggml_i8_s_quantize_act(x, q, 3, &scale, &sum), 2.0f);
    EXPECT_EQ(scale, 2.0f);
    EXPECT_EQ(q[0], 64);
    EXPECT_EQ(q[1], -127);
    EXPECT_EQ(q[2], 0);
    EXPECT_EQ(sum, 64 - 127);

    // An empty input still overwrites both outputs, which hold 2.0 and -63 from the call above.
    EXPECT_EQ(ggml_i8_s_quantize_act(x, q, 0, &scale, &sum), 0.0f);
    EXPECT_EQ(scale, 0.0f);
    EXPECT_EQ(sum, 0);
}

TEST(I8SDotProducts, ShortOrEmptyInputsWriteZerosForEveryRow) {
    std::vector<uint8_t> x(3 * 32, 0xAA);
    std::vector<int8_t> y(128, 5);
    int32_t s[6];
    std::fill(std::begin(s), std::end(s), -1);
    // 100 elements are fewer than one i2_s block of 128. The three results land 2 apart in s, and
    // the places between them must keep their -1.
    ggml_vec_dot_i2_i8(100, s, 2, x.data(), 32, y.data(), 3);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(s[1], -1);

    std::fill(std::begin(s), std::end(s), -1);
    ggml_vec_dot_i8_i8(0, s, 1, x.data(), 32, y.data(), 2);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 0);
    // With no rows nothing is written, so s[2] keeps the -1 from the fill.
    ggml_vec_dot_i8_i8(16, s + 2, 1, x.data(), 32, y.data(), 0);
    EXPECT_EQ(s[2], -1);
}

TEST(InBandTypes, ByteSizeCountsTheTrailerOnceAndRowSizeNever) {
    auto ctx = make_context(1 << 20, /*no_alloc=*/true);
    EXPECT_EQ(ggml_nbytes(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 1)), 33u);
    // A row of 256 elements is 64 bytes, so two rows take 128 and the trailer follows once for the
    // whole tensor.
    EXPECT_EQ(ggml_nbytes(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I2_S, 256, 2)), 4u * 32 + 32);
    EXPECT_EQ(ggml_nbytes(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_I8_S, 5, 3, 2)), 30u + 32);
    // Row size gives the distance between rows; a trailer counted here would push them apart.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_I8_S, 5), 5u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_I2_S, 256), 64u);
    // The 32 bytes past the last element must not be taken for a gap in the layout.
    EXPECT_TRUE(ggml_is_contiguously_allocated(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I2_S, 128, 3)));
}

TEST(InBandTypes, ContextAllocationHoldsTheTrailer) {
    auto ctx = make_context(1 << 20);
    const size_t before = ggml_used_mem(ctx.get());
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 1);
    EXPECT_GE(ggml_used_mem(ctx.get()) - before, ggml_tensor_overhead() + 33);
    ggml_set_in_band_scale(t, 3.5f);
    EXPECT_EQ(ggml_get_in_band_scale(t), 3.5f);
    // With a single one-byte element the scale starts at data + 1, directly after the code and
    // without padding.
    EXPECT_EQ(static_cast<char*>(ggml_in_band_scale(t)), static_cast<char*>(t->data) + 1);
}

TEST(InBandTypes, BackendBuffersAndTransfersCarryTheTrailer) {
    auto ctx = make_context(1 << 20, /*no_alloc=*/true);
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I2_S, 128, 2);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The context was made without data memory, so the tensor gets its storage here, with room for
    // 2 x 32 bytes of codes and the 32 of trailer.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_GE(ggml_backend_buffer_get_size(buffer), 96u);

    std::vector<float> x(256);
    for (size_t i = 0; i < x.size(); ++i) {
        // Cycles through -0.75, 0 and 0.75, which makes the scale 0.75.
        x[i] = static_cast<float>(static_cast<int>(i % 3) - 1) * 0.75f;
    }
    std::vector<uint8_t> bytes(96);
    ASSERT_EQ(ggml_i2_s_from_float(x.data(), bytes.data(), 256), ggml_nbytes(t));
    // The transfer length is ggml_nbytes, which includes the trailer; a length built from row
    // sizes would leave the scale behind.
    ggml_backend_tensor_set(t, bytes.data(), 0, ggml_nbytes(t));
    std::vector<uint8_t> back(96);
    ggml_backend_tensor_get(t, back.data(), 0, ggml_nbytes(t));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(ggml_get_in_band_scale(t), 0.75f);

    // The context holds only the tensor's description, so the buffer and the backend are released
    // by hand.
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}

TEST(InBandTypesDeathTest, ViewsMustKeepTheirElementsClearOfTheBaseTrailer) {
    auto ctx = make_context(1 << 20);
    ggml_tensor* base = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 10);
    // A view's byte size counts a trailer as well: offset 6 + 4 elements + 32 = 42, exactly the
    // base's 10 + 32. One element further gives 43 and would put the view's last element in the
    // base's trailer.
    ggml_tensor* tail = ggml_view_1d(ctx.get(), base, 4, 6);
    EXPECT_EQ(static_cast<char*>(tail->data) + ggml_nbytes(tail),
              static_cast<char*>(base->data) + ggml_nbytes(base));
    EXPECT_DEATH(ggml_view_1d(ctx.get(), base, 4, 7), "data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)");
}

TEST(InBandTypesDeathTest, ScaleAccessorChecksTypeThenContiguity) {
    auto ctx = make_context(1 << 20);
    ggml_tensor* f32 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    EXPECT_DEATH(ggml_in_band_scale(f32), "type has no in-band scale");
    ggml_tensor* i8s = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8_S, 4, 3);
    // Transposing leaves the elements out of contiguous order, and the scale's place is defined
    // only as following contiguous elements.
    EXPECT_DEATH(ggml_in_band_scale(ggml_transpose(ctx.get(), i8s)), "ggml_is_contiguous\\(tensor\\)");
}

TEST(InBandTypes, CopyOfAViewCarriesTheScaleOfItsBaseTensor) {
    auto ctx = make_context();
    // The largest magnitude is 127, so the scale is 1 and the codes equal the values.
    const float x[8] = {1, -2, 3, -4, 5, -6, 7, -127};
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 8);
    ggml_i8_s_from_float(x, a->data, 8);
    ggml_tensor* dst = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 4);
    // Starts the target at a different scale, so the 1.0 checked at the end can only have come
    // from the copy.
    ggml_set_in_band_scale(dst, 0.0f);
    // The bytes behind the view's four elements are the base's codes 7 and -127, not a scale, so
    // the copy has to look up the trailer through the base tensor.
    ggml_tensor* view = ggml_view_1d(ctx.get(), a, 4, 2);
    compute(ctx.get(), ggml_cpy(ctx.get(), view, dst), 2);

    const int8_t* q = static_cast<const int8_t*>(dst->data);
    EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{3, -4, 5, -6}));
    EXPECT_EQ(ggml_get_in_band_scale(dst), 1.0f);
}

TEST(InBandTypes, CopyIntoAPartOfATensorSetsTheBaseScaleAndKeepsTheOtherElements) {
    auto ctx = make_context();
    const float src_values[4] = {10, -20, 30, -40};  // scale 40 / 127
    const float dst_values[8] = {1, 2, 3, 4, 5, 6, 7, 127};  // scale 1
    ggml_tensor* src = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 4);
    ggml_i8_s_from_float(src_values, src->data, 4);
    ggml_tensor* dst = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8_S, 8);
    ggml_i8_s_from_float(dst_values, dst->data, 8);
    std::vector<int8_t> src_codes(static_cast<int8_t*>(src->data), static_cast<int8_t*>(src->data) + 4);

    compute(ctx.get(), ggml_cpy(ctx.get(), src, ggml_view_1d(ctx.get(), dst, 4, 2)), 3);

    const int8_t* q = static_cast<const int8_t*>(dst->data);
    // The elements around the copied part keep their codes and are not rescaled. The last one
    // still holds 127, which stood for 127 at scale 1 and reads as about 40 under the new scale of
    // 40 / 127.
    EXPECT_EQ(std::vector<int8_t>(q, q + 8), (std::vector<int8_t>{1, 2, src_codes[0], src_codes[1], src_codes[2],
                                                                  src_codes[3], 7, 127}));
    EXPECT_EQ(ggml_get_in_band_scale(dst), ggml_get_in_band_scale(src));
}

}  // namespace
