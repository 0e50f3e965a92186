// tq2_1: reference quantisation and dequantisation, alone and through the chunked quantiser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ggml.h"

namespace {

// Builds 256-float blocks, quantises them through the type's reference function and checks the
// stored codes and half-precision scales directly or after dequantising. Each 128-element half has
// its own scale, the largest magnitude in it, and two-bit codes where 0, 1 and 2 stand for minus
// one, zero and plus one scale. The last test compares the chunked quantiser's bytes with the same
// reference output.
constexpr int kBlock = 256;
constexpr size_t kBlockBytes = 68;

// The block as stored: 64 code bytes, then the two half scales.
struct Tq21Block {
    uint8_t qs[64];
    uint16_t d[2];
};
// The vectors of blocks are handed to the library as raw bytes, so padding here would shift every
// block after the first: 64 + 2 * 2 = 68.
static_assert(sizeof(Tq21Block) == kBlockBytes);

// x must hold a whole number of blocks: the output is sized by a truncating division, while the
// full element count is passed on.
std::vector<Tq21Block> quantize(const std::vector<float>& x) {
    std::vector<Tq21Block> out(x.size() / kBlock);
    ggml_get_type_traits(GGML_TYPE_TQ2_1)->from_float_ref(x.data(), out.data(), static_cast<int64_t>(x.size()));
    return out;
}

std::vector<float> dequantize(const std::vector<Tq21Block>& blocks) {
    std::vector<float> y(blocks.size() * kBlock);
    ggml_get_type_traits(GGML_TYPE_TQ2_1)->to_float(blocks.data(), y.data(), static_cast<int64_t>(y.size()));
    return y;
}

float half(uint16_t h) { return ggml_fp16_to_fp32(h); }

// Elements 32 apart within a half share a byte. Element 167 has h = 1 and i = 39, so it is in byte
// 32 + 7 = 39, shifted down by 2 * 1 = 2 bits.
int code(const Tq21Block& b, int element) {
    const int h = element / 128;
    const int i = element % 128;
    return (b.qs[32 * h + i % 32] >> (2 * (i / 32))) & 3;
}

TEST(Tq21, ZeroFirstHalfStoresScaleZeroAndCodesOne) {
    std::vector<float> x(kBlock, 0.0f);
    for (int i = 128; i < kBlock; ++i) {
        x[i] = (i % 3 == 0) ? 2.0f : -0.9f;
    }
    const auto q = quantize(x);
    EXPECT_EQ(half(q[0].d[0]), 0.0f);
    EXPECT_EQ(half(q[0].d[1]), 2.0f);
    for (int m = 0; m < 32; ++m) {
        // 0x55 is 01 in all four bit pairs, so each of the half's 128 elements has code 1, which
        // reads as zero.
        EXPECT_EQ(q[0].qs[m], 0x55) << m;
    }
    const auto y = dequantize(q);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(y[i], 0.0f) << i;
    }
    for (int i = 128; i < kBlock; ++i) {
        EXPECT_EQ(y[i], (i % 3 == 0) ? 2.0f : 0.0f) << i;  // -0.9 is below half of 2: code 1
    }
}

TEST(Tq21, FirstHalfCodesAndScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> values;  // the rest of the block is 0
        float d0;
        std::vector<std::pair<int, int>> codes;
    };
    const Case cases[] = {
        {"halfway values round away from zero", {{0, 1.0f}, {1, -1.0f}, {2, 0.5f}, {3, -0.5f}}, 1.0f,
         {{0, 2}, {1, 0}, {2, 2}, {3, 0}, {4, 1}}},
        {"a NaN never raises the scale and stores 0", {{5, nan}, {6, 4.0f}, {7, -4.0f}}, 4.0f,
         {{5, 1}, {6, 2}, {7, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<float> x(kBlock, 0.0f);
        for (const auto& [i, v] : c.values) {
            x[i] = v;
        }
        const auto q = quantize(x);
        EXPECT_EQ(half(q[0].d[0]), c.d0) << c.what;
        for (const auto& [i, expected] : c.codes) {
            EXPECT_EQ(code(q[0], i), expected) << c.what << ", element " << i;
        }
    }
}

TEST(Tq21, HalfwayExampleRoundTripsAsPlusMinusOne) {
    std::vector<float> x(kBlock, 0.0f);
    x[0] = 1.0f;
    x[1] = -1.0f;
    x[2] = 0.5f;
    x[3] = -0.5f;
    const auto q = quantize(x);
    // Byte 0 holds elements 0, 32, 64 and 96. Only element 0 is nonzero, so the other three pairs
    // carry the zero code 1.
    EXPECT_EQ(q[0].qs[0], 2 | (1 << 2) | (1 << 4) | (1 << 6));
    std::vector<float> expected(kBlock, 0.0f);
    expected[0] = 1.0f;
    expected[1] = -1.0f;
    // 0.5 over scale 1 rounds up to a full step, so it comes back as 1 and not as 0.5.
    expected[2] = 1.0f;
    expected[3] = -1.0f;
    EXPECT_EQ(dequantize(q), expected);
}

TEST(Tq21, ElementsOfOneByteSitInItsFourBitPairsLsbFirst) {
    std::vector<float> x(kBlock, 0.0f);
    // second half, byte m = 7: elements 128+7 (bits 1-0), +32 (3-2), +64 (5-4), +96 (7-6)
    x[128 + 7] = -3.0f;
    x[128 + 39] = 3.0f;
    x[128 + 71] = 0.0f;
    x[128 + 103] = 3.0f;
    const auto q = quantize(x);
    EXPECT_EQ(q[0].qs[32 + 7], 0 | (2 << 2) | (1 << 4) | (2 << 6));
}

TEST(Tq21, ScalingTheSecondHalfLeavesTheFirstUntouched) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(kBlock);
    for (float& v : x) {
        v = dist(rng);
    }
    std::vector<float> scaled = x;
    for (int i = 128; i < kBlock; ++i) {
        // The factor keeps the largest magnitude at 1000 or less, within half precision's range of
        // 65504, so the second scale stays finite.
        scaled[i] *= 1000.0f;
    }
    const auto a = quantize(x);
    const auto b = quantize(scaled);
    EXPECT_EQ(a[0].d[0], b[0].d[0]);
    EXPECT_EQ(std::memcmp(a[0].qs, b[0].qs, 32), 0);
    // The codes depend on each value's ratio to its half's scale, so a common factor changes d[1]
    // alone.
    EXPECT_EQ(std::memcmp(a[0].qs + 32, b[0].qs + 32, 32), 0);
    EXPECT_NE(a[0].d[1], b[0].d[1]);
}

// The blocks are written by hand because quantising gives codes 0 to 2 in these tests. A code c
// reads as (c - 1) * scale: 2 * 0.5 = 1 in the first half and 2 * -3 = -6 in the second, so the
// scale's sign carries through.
TEST(Tq21, CodeThreeReadsAsPlusTwoScales) {
    std::vector<Tq21Block> q(1);
    std::memset(q[0].qs, 0xFF, sizeof(q[0].qs));
    q[0].d[0] = ggml_fp32_to_fp16(0.5f);
    q[0].d[1] = ggml_fp32_to_fp16(-3.0f);
    const auto y = dequantize(q);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[255], -6.0f);
}

TEST(Tq21, ChunkedQuantisationMatchesTheReferenceRowByRow) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    const int rows = 3, per_row = 512;
    std::vector<float> x(static_cast<size_t>(rows) * per_row);
    for (float& v : x) {
        v = dist(rng);
    }
    std::vector<uint8_t> chunk(rows * ggml_row_size(GGML_TYPE_TQ2_1, per_row));
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_TQ2_1, x.data(), chunk.data(), 0, rows, per_row, nullptr), chunk.size());
    // One call covers all 1536 values. It can match the row-wise output because 512 is two whole
    // blocks, so no block spans two rows: 3 * 2 * 68 = 408 bytes on both sides.
    const auto ref = quantize(x);
    EXPECT_EQ(std::memcmp(chunk.data(), ref.data(), chunk.size()), 0);
}

}  // namespace
