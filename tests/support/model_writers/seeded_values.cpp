/*
 * Steps a 64-bit counter and scrambles it once per value, so a value depends on the seed and on
 * how many were drawn before it. Both vector fills share that counter.
 */
#include "tests/support/model_writers/seeded_values.h"

namespace model_writers {

std::uint64_t SeededValues::next_u64() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float SeededValues::next_signed() {
    // 24 random bits make every value exactly representable as a float.
    const auto bits = static_cast<std::int64_t>(next_u64() >> 40);
    // Bits 0 give -1, 2^23 gives 0, and the largest, 2^24 - 1, gives 1 - 2^-23.
    return static_cast<float>(bits) / static_cast<float>(1 << 23) - 1.0f;
}

std::vector<float> SeededValues::uniform(std::int64_t count, float scale) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) {
        value = next_signed() * scale;
    }
    return values;
}

std::vector<float> SeededValues::uniform_between(std::int64_t count, float low, float high) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) {
        // Maps [-1, 1) to [0, 1) first: for 0.8 to 1.2, a draw of 0 becomes 1.0.
        value = low + (next_signed() + 1.0f) * 0.5f * (high - low);
    }
    return values;
}

}  // namespace model_writers
