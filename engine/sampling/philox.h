#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace engine::sampling {

// One Philox-4x32-10 counter or output block.
using Philox4 = std::array<std::uint32_t, 4>;

// Counter of a generator position: c0, c1 = block offset (low, high), c2, c3 = subsequence
// (low, high).
constexpr Philox4 philox_counter(std::uint64_t block_offset, std::uint64_t subsequence) {
    return {static_cast<std::uint32_t>(block_offset), static_cast<std::uint32_t>(block_offset >> 32),
            static_cast<std::uint32_t>(subsequence), static_cast<std::uint32_t>(subsequence >> 32)};
}

// The published Philox-4x32-10 block (Random123, cuRAND); the 64-bit key is the seed,
// low half as key word 0.
Philox4 philox_4x32_10(Philox4 counter, std::uint64_t key);

// A word as a float in (0, 1]: w * 2^-32 + 2^-33 in one fused step.
inline float philox_uniform(std::uint32_t word) {
    return std::fma(static_cast<float>(word), 0x1p-32f, 0x1p-33f);
}

// A word as an angle in (0, 2 pi): w * (2 pi * 2^-32) + pi * 2^-32 in one fused step.
inline float philox_angle(std::uint32_t word) {
    return std::fma(static_cast<float>(word), 1.4629181e-9f, 7.3145906e-10f);
}

// Box-Muller on a word pair: (sin part, cos part), in float.
inline std::pair<float, float> philox_box_muller(std::uint32_t radius_word, std::uint32_t angle_word) {
    const float s = std::sqrt(-2.0f * std::log(philox_uniform(radius_word)));
    const float a = philox_angle(angle_word);
    return {std::sin(a) * s, std::cos(a) * s};
}

}  // namespace engine::sampling
