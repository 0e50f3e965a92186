// The vector q8_0 quantiser writes byte for byte what the library's reference quantiser writes,
// including where rounding ties, tiny scales and values that are not finite send it to the
// reference itself.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

}  // namespace
