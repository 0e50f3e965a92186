// q1_0 and nvfp4: quantisation (signs and mean; UE4M3 scales with E2M1 codes) and
// dequantisation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml.h"

namespace {

// One block of 128 values: the mean magnitude as a half-precision float, then one sign bit per
// value, 16 * 8 = 128 bits.
struct Q10Block {
    uint16_t d;
    uint8_t qs[16];
};
// The quantiser's raw output is read through this struct, so padding would shift the fields of the
// second and later blocks.
static_assert(sizeof(Q10Block) == 18);

// One block of 64 values in four sub-blocks of 16. Sub-block j has its scale code in d[j] and its
// 4-bit codes in qs[8*j] to qs[8*j+7].
struct Nvfp4Block {
    uint8_t d[4];
    // Within a sub-block, byte k holds value k in the low nibble and value k + 8 in the high
    // nibble.
    uint8_t qs[32];
};
static_assert(sizeof(Nvfp4Block) == 36);

// The length of x must be a whole number of blocks, because the division would drop a remainder
// while the quantiser is still told the full length.
template <typename Block>
std::vector<Block> quantize(ggml_type type, const std::vector<float>& x) {
    std::vector<Block> out(x.size() / ggml_blck_size(type));
    ggml_get_type_traits(type)->from_float_ref(x.data(), out.data(), static_cast<int64_t>(x.size()));
    return out;
}

template <typename Block>
std::vector<float> dequantize(ggml_type type, const std::vector<Block>& blocks) {
    std::vector<float> y(blocks.size() * ggml_blck_size(type));
    // The count passed is in values, not in blocks or bytes.
    ggml_get_type_traits(type)->to_float(blocks.data(), y.data(), static_cast<int64_t>(y.size()));
    return y;
}

// The stored scale is the mean of |x|, and decoding gives plus or minus that scale. For the mixed
// case it is (64 * 1 + 64 * 3) / 128 = 2, so ones come back as 2 and minus threes as -2.
TEST(Q10, StoresSignsAndTheMeanAbsoluteValue) {
    struct Case {
        const char* what;
        std::vector<float> x;
        float d;
        // Covers values 0 to 7. Zeros give 0xFF because a set bit means "not negative".
        uint8_t bits_of_first_byte;
        std::vector<float> y;
    };
    std::vector<float> mixed(128, 1.0f);
    std::vector<float> mixed_y(128, 2.0f);
    for (int i = 64; i < 128; ++i) {
        mixed[i] = -3.0f;
        mixed_y[i] = -2.0f;
    }
    const Case cases[] = {
        {"all -2", std::vector<float>(128, -2.0f), 2.0f, 0x00, std::vector<float>(128, -2.0f)},
        {"all zero", std::vector<float>(128, 0.0f), 0.0f, 0xFF, std::vector<float>(128, 0.0f)},
        {"64 ones, 64 minus threes", mixed, 2.0f, 0xFF, mixed_y},
    };
    for (const Case& c : cases) {
        const auto q = quantize<Q10Block>(GGML_TYPE_Q1_0, c.x);
        EXPECT_EQ(ggml_fp16_to_fp32(q[0].d), c.d) << c.what;
        EXPECT_EQ(q[0].qs[0], c.bits_of_first_byte) << c.what;
        EXPECT_EQ(dequantize(GGML_TYPE_Q1_0, q), c.y) << c.what;
    }
}

// Value i has bit i % 8 of byte i / 8: value 9 is bit 1 of byte 1, hence 0x02, and value 127 is
// the top bit of byte 15.
TEST(Q10, BitOrderIsLsbFirstAndNegativeZeroCountsAsPositive) {
    std::vector<float> x(128, -1.0f);
    x[0] = 1.0f;
    x[9] = -0.0f;
    x[127] = std::numeric_limits<float>::quiet_NaN();  // NaN is not >= 0: a minus sign
    const auto q = quantize<Q10Block>(GGML_TYPE_Q1_0, x);
    EXPECT_EQ(q[0].qs[0], 0x01);
    EXPECT_EQ(q[0].qs[1], 0x02);
    EXPECT_EQ(q[0].qs[15], 0x00);
}

TEST(Q10, ChunkedQuantisationStartsEveryRowOnItsOwnBlocks) {
    std::vector<float> x(2 * 256);
    for (size_t i = 0; i < x.size(); ++i) {
        // Multiples of 5 are negated, which also yields negative zeros, for example at i = 0 and i
        // = 35.
        x[i] = (i % 5 == 0) ? -static_cast<float>(i % 7) : static_cast<float>(i % 11) * 0.25f;
    }
    // A row of 256 values takes two blocks, 36 bytes, so the two rows fill 72 bytes. As rows end
    // on block boundaries, quantising all 512 values in one go must give the same bytes.
    std::vector<uint8_t> chunk(2 * ggml_row_size(GGML_TYPE_Q1_0, 256));
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q1_0, x.data(), chunk.data(), 0, 2, 256, nullptr), chunk.size());
    const auto ref = quantize<Q10Block>(GGML_TYPE_Q1_0, x);
    EXPECT_EQ(std::memcmp(chunk.data(), ref.data(), chunk.size()), 0);
}

// One nvfp4 sub-block of 16 values whose largest magnitude is amax.
std::vector<float> block_with_amax(float amax) {
    // The length is a full block of 64, leaving the other three sub-blocks zero. The largest
    // magnitude is negative, so a scale taken from the signed maximum would come out wrong.
    std::vector<float> x(64, 0.0f);
    x[3] = -amax;
    x[4] = amax / 3.0f;
    return x;
}

// Here c = amax / 6, as 6 is the largest magnitude a code can express. For 1500, c = 250; steps in
// [128, 256) are 16 wide, 250 / 16 = 15.6 rounds to 16, and the result 256 is exponent 15 with
// mantissa 0, code 0x78.
TEST(Nvfp4, ScaleCodesFollowUe4m3RoundingHalfUp) {
    struct Case {
        const char* what;
        float amax;
        uint8_t code;
    };
    const Case cases[] = {
        {"c = 1", 6.0f, 0x38},
        {"c = 250 rounds up a binade to 256", 1500.0f, 0x78},
        {"c = 500 is clamped to 448", 3000.0f, 0x7E},
        {"c = 448", 2688.0f, 0x7E},
        {"c = 245", 1470.0f, 0x77},
        {"c = 300 is in the top binade", 1800.0f, 0x79},
        {"c = 3 / 512 is subnormal", 6.0f * 3.0f / 512.0f, 0x03},
        {"c just below 2^-6 rounds into the smallest normal", 0.093f, 0x08},
        {"c * 512 below one half", 6.0f * 0.4f / 512.0f, 0x00},
        {"all zero", 0.0f, 0x00},
    };
    for (const Case& c : cases) {
        const auto q = quantize<Nvfp4Block>(GGML_TYPE_NVFP4, block_with_amax(c.amax));
        EXPECT_EQ(q[0].d[0], c.code) << c.what;
        EXPECT_EQ(q[0].d[1], 0x00) << c.what;
    }
}

// The 6 in x[0] makes the scale exactly 1, so the other inputs can be read directly against the
// magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6 of indices 0 to 7. Adding 8 to an index gives the negative
// value.
TEST(Nvfp4, CodesPickTheNearestValueAndTiesGoToTheLowerIndex) {
    std::vector<float> x(64, 0.0f);
    x[0] = 6.0f;     // w = 0.5: index 7 (12 * 0.5)
    x[8] = -6.0f;    // index 15
    x[1] = 0.25f;    // halfway between 0 and 0.5: index 0
    x[9] = 0.0f;     // index 0, never 8
    x[2] = 2.5f;     // halfway between 2 and 3: the smaller magnitude, index 4
    x[10] = -1.25f;  // halfway between -1 and -1.5: index 10
    const auto q = quantize<Nvfp4Block>(GGML_TYPE_NVFP4, x);
    EXPECT_EQ(q[0].d[0], 0x38);
    EXPECT_EQ(q[0].qs[0], 7 | (15 << 4));
    EXPECT_EQ(q[0].qs[1], 0 | (0 << 4));
    EXPECT_EQ(q[0].qs[2], 4 | (10 << 4));

    const auto y = dequantize(GGML_TYPE_NVFP4, q);
    EXPECT_EQ(y[0], 6.0f);
    EXPECT_EQ(y[8], -6.0f);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[2], 2.0f);
    EXPECT_EQ(y[10], -1.0f);
}

TEST(Nvfp4, TinySubBlockStoresCodeZeroAndZeroNibbles) {
    std::vector<float> x(64, 0.0f);
    for (int i = 16; i < 32; ++i) {
        // With both signs present, a zero scale must not leave a sign bit behind. The magnitude
        // gives c * 512 = 0.4, which rounds to code 0.
        x[i] = (i % 2 ? 1.0f : -1.0f) * 6.0f * 0.4f / 512.0f;
    }
    const auto q = quantize<Nvfp4Block>(GGML_TYPE_NVFP4, x);
    EXPECT_EQ(q[0].d[1], 0x00);
    for (int k = 8; k < 16; ++k) {
        EXPECT_EQ(q[0].qs[k], 0) << k;
    }
}

TEST(Nvfp4, DequantisationUsesHalfTheScaleTimesTheDoubledTable) {
    std::vector<Nvfp4Block> q(1);
    std::memset(&q[0], 0, sizeof(Nvfp4Block));
    q[0].d[0] = 0x7F;  // reads as 0
    q[0].d[1] = 0x01;  // smallest subnormal, 2^-9
    q[0].d[2] = 0x7E;  // 448
    q[0].d[3] = 0x3C;  // 1.5
    for (int j = 0; j < 4; ++j) {
        // Byte 8*j holds values 16*j and 16*j + 8. Nibble 0xD is 8 + 5, the negative of index 5,
        // so sub-block 3 with scale 1.5 decodes to 9 and -4.5.
        q[0].qs[8 * j] = 0x7 | (0xD << 4);  // 6 and -3
    }
    const auto y = dequantize(GGML_TYPE_NVFP4, q);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[16], 6.0f * std::ldexp(1.0f, -9));
    EXPECT_EQ(y[24], -3.0f * std::ldexp(1.0f, -9));
    EXPECT_EQ(y[32], 6.0f * 448.0f);
    EXPECT_EQ(y[40], -3.0f * 448.0f);
    EXPECT_EQ(y[48], 9.0f);
    EXPECT_EQ(y[56], -4.5f);
}

}  // namespace
