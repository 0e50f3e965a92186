/*
 * Checks the conversions between stored tensor bytes, float values and backend tensors. Decoding
 * turns F32, F16, BF16 and quantised bytes into floats, whole or one row at a time; encoding goes
 * the other way, into a vector or a caller's buffer; the set_backend functions join these steps to
 * an upload. Results are compared with reference data made by helpers or by ggml, and failures by
 * message, followed in places by a read showing that the destination kept its contents.
 */
#include "engine/assets/tensor_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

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

TEST(TensorConversion, ShapesFromDims) {
    EXPECT_EQ(shape_from_dims(std::vector<std::int64_t>{2, 3}), TensorShape::from_dims({2, 3}));
    // Rank runs from 1 to 4, the most dimensions a ggml tensor has.
    EXPECT_EQ(error_of([] { shape_from_dims(std::vector<std::int64_t>{}); }), "tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([] { shape_from_dims(std::vector<std::int64_t>{1, 1, 1, 1, 1}); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([] { shape_from_dims(std::vector<std::int64_t>{2, 0}); }), "Tensor dimensions must be positive");
    // Both shapes hold 6 elements, so equal counts are not enough.
    EXPECT_EQ(error_of([] { validate_expected_shape("w", {2, 3}, {3, 2}); }), "tensor shape mismatch for w");
    EXPECT_EQ(error_of([] { validate_raw_tensor_byte_size("w", 10, TensorShape::from_dims({2, 32}), GGML_TYPE_Q8_0); }),
              "tensor byte size mismatch for w");
    // A Q8_0 block packs 32 values into 34 bytes, a 2-byte scale and 32 signed bytes, so 2 rows of
    // 32 take 68.
    EXPECT_EQ(error_of([] { validate_raw_tensor_byte_size("w", 68, TensorShape::from_dims({2, 32}), GGML_TYPE_Q8_0); }),
              "<no error>");
}

TEST(TensorConversion, DecodesFloatTypes) {
    // Edge values: 65504 is the largest finite half and rounds to 65536 in BF16, and 3.0e-8 lies
    // just above half of the smallest half subnormal, so F16 rounds it up to about 6.0e-8 instead
    // of to zero.
    const std::vector<float> values{1.5f, -2.25f, 1e-3f, 65504.0f, -0.0f, 3.0e-8f};
    const TensorShape shape = TensorShape::from_dims({2, 3});
    EXPECT_EQ(tensor_data_to_f32("w", {shape, GGML_TYPE_F32, f32_bytes(values)}), values);
    EXPECT_EQ(tensor_data_to_f32("w", {shape, GGML_TYPE_F16, f16_bytes(values)}), assets_test::f16_rounded(values));
    EXPECT_EQ(tensor_data_to_f32("w", {shape, GGML_TYPE_BF16, bf16_bytes(values)}), assets_test::bf16_rounded(values));
}

TEST(TensorConversion, DecodesQuantisedRowsByHand) {
    // Two q8_0 rows of one block each: a half scale and 32 signed bytes.
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
    for (int row = 0; row < 2; ++row) {
        const float scale = row == 0 ? 0.5f : -0.125f;
        // The scales are powers of two, so they are exact in half precision and the expected
        // products can be compared exactly.
        const ggml_fp16_t half = ggml_fp32_to_fp16(scale);
        // Low byte first, the order in which the scale lies in memory on a little-endian machine.
        bytes.push_back(static_cast<std::uint8_t>(half & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(half >> 8));
        for (int i = 0; i < 32; ++i) {
            // Stays within -127 to 127: i = 28 in row 0 gives 252 - 127 = 125, and i = 29 wraps to
            // 6 - 127 = -121.
            const int q = (i * 9 + row * 5) % 255 - 127;
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
            expected.push_back(scale * static_cast<float>(q));
        }
    }
    EXPECT_EQ(tensor_data_to_f32("q", {TensorShape::from_dims({2, 32}), GGML_TYPE_Q8_0, bytes}), expected);
}

// One row decoded alone holds what that row of a whole-data decode by ggml holds, for the
// types embedding tables are kept in; rows outside the data, or a row buffer of another width,
// are refused.
TEST(TensorConversion, DecodesSingleRowsAsTheWholeDataWould) {
    constexpr std::int64_t rows = 5;
    constexpr std::int64_t width = 64;
    const std::vector<float> values = ramp(static_cast<std::size_t>(rows * width), 0.37f);
    const TensorShape shape = TensorShape::from_dims({rows, width});
    // Decodes the whole data in one ggml call; the rows lie back to back, so a count of rows *
    // width covers them all.
    const auto dequantized = [&](ggml_type type, const std::vector<std::uint8_t>& bytes) {
        std::vector<float> whole(values.size());
        ggml_get_type_traits(type)->to_float(bytes.data(), whole.data(), rows * width);
        return whole;
    };
    const std::vector<std::uint8_t> q8 = reference_quantized(GGML_TYPE_Q8_0, values, width);
    const std::vector<std::uint8_t> q4 = reference_quantized(GGML_TYPE_Q4_0, values, width);
    const struct {
        ggml_type type;
        std::vector<std::uint8_t> bytes;
        std::vector<float> whole;
    } cases[] = {
        {GGML_TYPE_F32, f32_bytes(values), values},
        {GGML_TYPE_F16, f16_bytes(values), assets_test::f16_rounded(values)},
        {GGML_TYPE_BF16, bf16_bytes(values), assets_test::bf16_rounded(values)},
        {GGML_TYPE_Q8_0, q8, dequantized(GGML_TYPE_Q8_0, q8)},
        {GGML_TYPE_Q4_0, q4, dequantized(GGML_TYPE_Q4_0, q4)},
    };
    for (const auto& c : cases) {
        const std::vector<float>& whole = c.whole;
        const TensorData data{shape, c.type, c.bytes};
        for (const std::int64_t row : {std::int64_t{0}, std::int64_t{3}, rows - 1}) {
            // NaN never equals itself, so an element the decoder fails to write makes the
            // comparison below fail.
            std::vector<float> out(width, NAN);
            decode_tensor_row_f32("t", data, row, out);
            // Row 3 is elements 192 to 255 of the whole.
            EXPECT_EQ(out, std::vector<float>(whole.begin() + row * width, whole.begin() + (row + 1) * width))
                << ggml_type_name(c.type) << " row " << row;
        }
    }
    const TensorData data{shape, GGML_TYPE_F32, f32_bytes(values)};
    std::vector<float> out(width);
    std::vector<float> narrow(width - 1);
    EXPECT_EQ(error_of([&] { decode_tensor_row_f32("t", data, rows, out); }), "tensor row is out of range: t");
    EXPECT_EQ(error_of([&] { decode_tensor_row_f32("t", data, -1, out); }), "tensor row is out of range: t");
    EXPECT_EQ(error_of([&] { decode_tensor_row_f32("t", data, 0, narrow); }), "tensor row is out of range: t");
    // 10 bytes, against 5 * 64 * 4 = 1280 for the shape.
    const TensorData cut{shape, GGML_TYPE_F32, std::vector<std::uint8_t>(10)};
    EXPECT_EQ(error_of([&] { decode_tensor_row_f32("t", cut, 0, out); }), "invalid F32 tensor byte size: t");
}

TEST(TensorConversion, DecodingErrors) {
    // The sizes err on both sides: three F16 values need 6 bytes and get 8, three BF16 values get
    // 4. The I8, I64 and first Q8_0 entries have the exact size, so only their type or rank can be
    // refused; the last one has one row's 34 bytes for two rows.
    const struct {
        TensorData data;
        const char* message;
    } cases[] = {
        {{TensorShape::from_dims({3}), GGML_TYPE_F32, std::vector<std::uint8_t>(8)}, "invalid F32 tensor byte size: w"},
        {{TensorShape::from_dims({3}), GGML_TYPE_F16, std::vector<std::uint8_t>(8)}, "invalid F16 tensor byte size: w"},
        {{TensorShape::from_dims({3}), GGML_TYPE_BF16, std::vector<std::uint8_t>(4)}, "invalid BF16 tensor byte size: w"},
        {{TensorShape::from_dims({3}), GGML_TYPE_I8, std::vector<std::uint8_t>(3)},
         "tensor type is not readable as F32 data: w"},
        {{TensorShape::from_dims({1}), GGML_TYPE_I64, std::vector<std::uint8_t>(8)},
         "tensor type is not readable as F32 data: w"},
        {{TensorShape::from_dims({32}), GGML_TYPE_Q8_0, std::vector<std::uint8_t>(34)},
         "quantized tensor must have rank >= 2: w"},
        {{TensorShape::from_dims({2, 32}), GGML_TYPE_Q8_0, std::vector<std::uint8_t>(34)},
         "quantized tensor byte size mismatch: w"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { tensor_data_to_f32("w", c.data); }), c.message);
    }
}

TEST(TensorConversion, EncodesFloatTypesLikeGgmlScalarConversions) {
    const std::vector<float> values = ramp(1000, 37.0f);
    // A row of 100 is no multiple of 32, which is fine here because these types have no blocks.
    const TensorShape shape = TensorShape::from_dims({10, 100});
    EXPECT_EQ(encode_f32_tensor_data("w", values, shape, GGML_TYPE_F32), f32_bytes(values));
    EXPECT_EQ(encode_f32_tensor_data("w", values, shape, GGML_TYPE_F16), f16_bytes(values));
    EXPECT_EQ(encode_f32_tensor_data("w", values, shape, GGML_TYPE_BF16), bf16_bytes(values));
}

TEST(TensorConversion, QuantisationChecks) {
    // Returns the error text for one attempt. The shape is built inside the guarded call, so its
    // own errors would be reported the same way.
    const auto encode = [](std::vector<std::int64_t> dims, ggml_type type, std::size_t count) {
        return error_of([&] { encode_f32_tensor_data("w", ramp(count), shape_from_dims(dims), type); });
    };
    // 96 is three Q4_0 blocks of 32; 100 on the next line leaves 4 values over.
    EXPECT_EQ(encode({3, 96}, GGML_TYPE_Q4_0, 288), "<no error>");
    EXPECT_EQ(encode({3, 100}, GGML_TYPE_Q4_0, 300), "quantized tensor row size is not divisible by block size: w");
    EXPECT_EQ(encode({96}, GGML_TYPE_Q4_0, 96), "quantized tensor must have rank >= 2: w");
    EXPECT_EQ(encode({3, 96}, GGML_TYPE_Q4_0, 287), "quantized tensor shape does not match F32 value count: w");
    // The shapes fit the 256-value blocks of these types, so the missing importance matrix is the
    // only ground for refusal.
    EXPECT_EQ(encode({2, 256}, GGML_TYPE_IQ2_XXS, 512), "tensor quantization target requires an importance matrix: w");
    EXPECT_EQ(encode({2, 256}, GGML_TYPE_IQ2_XS, 512), "tensor quantization target requires an importance matrix: w");
    EXPECT_EQ(encode({2, 32}, GGML_TYPE_I8, 64), "tensor quantization target is not a quantized ggml type");
    EXPECT_EQ(encode({2, 32}, GGML_TYPE_I32, 64), "tensor quantization target is not a quantized ggml type");
    // A caller's buffer must hold the encoding exactly, and is left alone when it does not.
    std::vector<std::uint8_t> short_buffer(2 * ggml_row_size(GGML_TYPE_Q8_0, 32) - 1, 0xAB);
    // The encoding takes 68 bytes and the buffer has 67; the fill of 0xAB would reveal a partial
    // write.
    EXPECT_EQ(error_of([&] {
                  engine::assets::encode_f32_tensor_data_into("w", ramp(64), TensorShape::from_dims({2, 32}), GGML_TYPE_Q8_0,
                                                              short_buffer);
              }),
              "tensor encoding buffer size mismatch for w");
    EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(short_buffer.size(), 0xAB));
}

// Chunked, multi-threaded quantisation must give exactly what one serial ggml call gives.
TEST(TensorConversion, ChunkedQuantisationEqualsOneSerialCall) {
    // Sizes run from 640 values up to a single row of 2,097,152, so both small inputs and one that
    // cannot be divided by rows are covered. Each row length must be a whole number of blocks for
    // its type.
    const struct {
        ggml_type type;
        std::int64_t rows;
        std::int64_t row_length;
    } cases[] = {
        {GGML_TYPE_Q8_0, 300, 4096},  {GGML_TYPE_Q4_0, 7, 96},    {GGML_TYPE_Q4_K, 40, 8192},
        {GGML_TYPE_Q6_K, 3, 512},     {GGML_TYPE_TQ2_1, 4, 256},  {GGML_TYPE_NVFP4, 5, 128},
        {GGML_TYPE_IQ4_NL, 1100, 1024}, {GGML_TYPE_Q8_0, 1, 1 << 21},
    };
    for (const auto& c : cases) {
        const std::vector<float> values = ramp(static_cast<std::size_t>(c.rows * c.row_length));
        EXPECT_EQ(encode_f32_tensor_data("w", values, TensorShape::from_dims({c.rows, c.row_length}), c.type),
                  reference_quantized(c.type, values, c.row_length))
            << ggml_type_name(c.type);
    }
}

TEST(TensorConversion, LargeHalfConversionsMatchTheOrdinaryPath) {
    // The counts lie just below, at and well above 2^20; the last adds 65537, an odd number, so
    // the total does not divide evenly by two.
    for (const std::int64_t count : {std::int64_t{1048575}, std::int64_t{1048576}, std::int64_t{1048576 + 65537}}) {
        const std::vector<float> values = ramp(static_cast<std::size_t>(count), 0.003f);
        const TensorShape shape = TensorShape::from_dims({count});
        for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
            // A fresh set per type: the tensor is declared first and gets its memory from
            // allocate().
            assets_test::CpuTensors cpu;
            ggml_tensor* tensor = cpu.tensor(type, {count});
            cpu.allocate();
            std::vector<std::uint8_t> written;
            // The last argument, when not null, receives the same bytes that are uploaded.
            set_backend_tensor_from_f32_parallel(tensor, "w", values, shape, type, &written);
            const std::vector<std::uint8_t> expected = type == GGML_TYPE_F16 ? f16_bytes(values) : bf16_bytes(values);
            EXPECT_EQ(written, expected) << count;
            EXPECT_EQ(core::read_tensor_bytes(tensor), expected) << count;
        }
    }
}

TEST(TensorConversion, WritesIntoBackendTensors) {
    assets_test::CpuTensors cpu;
    ggml_tensor* f32 = cpu.tensor(GGML_TYPE_F32, {2, 3});
    ggml_tensor* q8 = cpu.tensor(GGML_TYPE_Q8_0, {4, 64});
    cpu.allocate();

    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> out;
    set_backend_tensor_from_f32(f32, "a", six, TensorShape::from_dims({2, 3}), GGML_TYPE_F32, &out);
    EXPECT_EQ(out, f32_bytes(six));
    EXPECT_EQ(core::read_tensor_f32(f32), six);

    const std::vector<float> values = ramp(256);
    set_backend_tensor_from_f32(q8, "q", values, TensorShape::from_dims({4, 64}), GGML_TYPE_Q8_0, nullptr);
    EXPECT_EQ(core::read_tensor_bytes(q8), reference_quantized(GGML_TYPE_Q8_0, values, 64));

    // Failures write nothing.
    EXPECT_EQ(error_of([&] { set_tensor_bytes(nullptr, out.data(), out.size(), "a"); }),
              "cannot upload to a null backend tensor: a");
    // The tensor holds 24 bytes; a write of 20 is refused instead of filling part of it.
    EXPECT_EQ(error_of([&] { set_tensor_bytes(f32, out.data(), 20, "a"); }), "backend tensor byte size mismatch for a");
    EXPECT_EQ(error_of([&] {
                  set_backend_tensor_from_f32(f32, "a", {1, 2, 3, 4, 5}, TensorShape::from_dims({5}), GGML_TYPE_F32,
                                              nullptr);
              }),
              "backend tensor byte size mismatch for a");
    // Two rows of 96 are whole blocks and encode to 2 * 3 * 34 = 204 bytes, but the tensor holds 4
    // * 2 * 34 = 272.
    EXPECT_EQ(error_of([&] {
                  set_backend_tensor_from_f32(q8, "q", ramp(192), TensorShape::from_dims({2, 96}), GGML_TYPE_Q8_0,
                                              nullptr);
              }),
              "backend tensor byte size mismatch for q");
    EXPECT_EQ(core::read_tensor_f32(f32), six);
    EXPECT_EQ(core::read_tensor_bytes(q8), reference_quantized(GGML_TYPE_Q8_0, values, 64));
}

TEST(TensorConversion, ConvertsStoredBytesStraightIntoTheTensor) {
    assets_test::CpuTensors cpu;
    ggml_tensor* f16 = cpu.tensor(GGML_TYPE_F16, {3, 40});
    ggml_tensor* q4 = cpu.tensor(GGML_TYPE_Q4_0, {3, 64});
    cpu.allocate();

    // Misaligned F32 input, as a mapped file can hand out.
    const std::vector<float> values = ramp(120);
    std::vector<std::uint8_t> shifted(values.size() * 4 + 1);
    // The extra first byte puts the floats one byte past the start of the vector, off their 4-byte
    // alignment, so the converter may not read them through a plain float pointer.
    std::memcpy(shifted.data() + 1, values.data(), values.size() * 4);
    set_backend_tensor_converted(f16, "h", shifted.data() + 1, values.size() * 4, GGML_TYPE_F32,
                                 TensorShape::from_dims({3, 40}), GGML_TYPE_F16);
    EXPECT_EQ(core::read_tensor_bytes(f16), f16_bytes(values));

    // BF16 stored, quantised on the way in: decoded first, exactly as a float read would.
    const std::vector<float> q_values = ramp(192);
    // The temporary from bf16_bytes lives until the call returns, so its pointer stays valid
    // throughout; 3 * 64 values of 2 bytes make 384.
    set_backend_tensor_converted(q4, "q", bf16_bytes(q_values).data(), 384, GGML_TYPE_BF16,
                                 TensorShape::from_dims({3, 64}), GGML_TYPE_Q4_0);
    EXPECT_EQ(core::read_tensor_bytes(q4),
              reference_quantized(GGML_TYPE_Q4_0, assets_test::bf16_rounded(q_values), 64));

    // 120 floats need 480 bytes, not 400.
    EXPECT_EQ(error_of([&] {
                  set_backend_tensor_converted(f16, "h", shifted.data(), 400, GGML_TYPE_F32,
                                               TensorShape::from_dims({3, 40}), GGML_TYPE_F16);
              }),
              "invalid F32 tensor byte size: h");
    // Here 480 bytes do match the shape, so what is refused is the row of 40, one block of 32 and
    // 8 left over.
    EXPECT_EQ(error_of([&] {
                  set_backend_tensor_converted(q4, "q", shifted.data(), 3 * 40 * 4, GGML_TYPE_F32,
                                               TensorShape::from_dims({3, 40}), GGML_TYPE_Q4_0);
              }),
              "quantized tensor row size is not divisible by block size: q");
    EXPECT_EQ(core::read_tensor_bytes(f16), f16_bytes(values));
}

}  // namespace
}  // namespace engine::assets
