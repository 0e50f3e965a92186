// The vector q8_0 quantiser writes byte for byte what the library's reference quantiser writes,
// including where rounding ties, tiny scales and values that are not finite send it to the
// reference itself; a value without a code gets code 0 from both.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-types.h"
#include "ggml.h"

namespace {

std::vector<std::uint8_t> reference(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(values.size())));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), out.data(), 0, 1, static_cast<std::int64_t>(values.size()), nullptr);
    return out;
}

std::vector<std::uint8_t> fast(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(ggml_row_size(GGML_TYPE_Q8_0, static_cast<std::int64_t>(values.size())));
    ggml_quantize_row_q8_0_ref_fast(values.data(), out.data(), static_cast<std::int64_t>(values.size()));
    return out;
}

// One block: `first` followed by 31 copies of `rest`.
std::vector<float> block(float first, float rest) {
    std::vector<float> values(32, rest);
    values[0] = first;
    return values;
}

// 5, NaN, then 30 ones: the NaN hides the 5 from the reference's running maximum, so the scale is
// that of the ones and the 5 lies beyond the codes.
std::vector<float> maximum_hidden_by_nan() {
    std::vector<float> values = block(5.0f, 1.0f);
    values[1] = std::numeric_limits<float>::quiet_NaN();
    return values;
}

TEST(Q80Quantize, RandomRowsOfEveryMagnitudeMatchTheReference) {
    std::mt19937 rng(11);
    for (const float scale : {1e-30f, 1e-3f, 1.0f, 1e4f, 3e37f}) {
        std::normal_distribution<float> dist(0.0f, scale);
        std::vector<float> values(32 * 257);
        for (float& v : values) {
            v = dist(rng);
        }
        EXPECT_EQ(fast(values), reference(values)) << "scale " << scale;
    }
}

TEST(Q80Quantize, EdgeBlocksMatchTheReference) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const struct {
        const char* name;
        std::vector<float> values;
    } cases[] = {
        // scale 1: halves round away from zero
        {"ties", {127.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 126.5f, -126.5f, 0.49999997f, -0.49999997f, 0.0f,
                  -0.0f, 3.5f, -3.5f, 64.5f, -64.5f, 100.5f, -100.5f, 7.5f, -7.5f, 8.5f, -8.5f, 9.5f, -9.5f, 10.5f,
                  -10.5f, 11.5f, -11.5f, 12.5f, -12.5f, -127.0f}},
        {"zeros", block(0.0f, -0.0f)},
        {"negative maximum", block(-5.0f, 1.0f)},
        {"subnormal scale", block(tiny, -tiny)},
        {"smallest normal", block(std::numeric_limits<float>::min(), 0.5f * std::numeric_limits<float>::min())},
        {"largest finite", block(std::numeric_limits<float>::max(), -1.0f)},
        {"infinity", block(inf, 1.0f)},
        {"negative infinity", block(2.0f, -inf)},
        {"not a number", block(1.0f, nan)},
        {"maximum hidden by a not-a-number", maximum_hidden_by_nan()},
    };
    for (const auto& c : cases) {
        std::vector<float> values = c.values;
        // the block alone, and behind an ordinary block so the fallback starts mid-row
        EXPECT_EQ(fast(values), reference(values)) << c.name;
        std::vector<float> row = block(0.25f, -0.125f);
        row.insert(row.end(), values.begin(), values.end());
        EXPECT_EQ(fast(row), reference(row)) << c.name << " after a block";
    }
}

// Blocks with values that have no code (the conversion to a code byte would be undefined): the
// scale the reference computes, and code 0 for each such value.
TEST(Q80Quantize, ValuesWithoutACodeGetZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float least = std::numeric_limits<float>::min();
    std::vector<std::int8_t> ones(32, 127);
    ones[0] = 0;
    ones[1] = 0;
    const struct {
        const char* name;
        std::vector<float> values;
        float scale;
        std::vector<std::int8_t> codes;
    } cases[] = {
        // the infinite maximum makes the inverse scale 0: the infinity times 0 is not a number
        {"infinity", block(inf, 1.0f), inf, std::vector<std::int8_t>(32, 0)},
        {"negative infinity", block(2.0f, -inf), inf, std::vector<std::int8_t>(32, 0)},
        // a NaN as the last value leaves the maximum NaN, and every value's code with it
        {"not a number", block(1.0f, nan), nan, std::vector<std::int8_t>(32, 0)},
        {"maximum hidden by a not-a-number", maximum_hidden_by_nan(), 1.0f / 127.0f, ones},
        // the inverse of the scale overflows: every value times it is infinite or not a number
        {"inverse scale overflows", block(least, 0.5f * least), least / 127.0f, std::vector<std::int8_t>(32, 0)},
    };
    for (const auto& c : cases) {
        const ggml_fp16_t scale = ggml_fp32_to_fp16(c.scale);
        std::vector<std::uint8_t> expected(sizeof scale);
        std::memcpy(expected.data(), &scale, sizeof scale);
        for (const std::int8_t code : c.codes) expected.push_back(static_cast<std::uint8_t>(code));
        EXPECT_EQ(reference(c.values), expected) << c.name;
        EXPECT_EQ(fast(c.values), expected) << c.name;
    }
}

}  // namespace
