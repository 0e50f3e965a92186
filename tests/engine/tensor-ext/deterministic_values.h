#pragma once

// Deterministic inputs for the CPU kernel tests: the same values on every run and machine.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tensor_ext_test {

// n values in [-1, 1) from a linear congruential sequence started at seed.
inline std::vector<float> deterministic_values(std::size_t n, std::uint32_t seed) {
    std::vector<float> out(n);
    std::uint32_t state = seed * 2654435761u + 1u;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return out;
}

}  // namespace tensor_ext_test
