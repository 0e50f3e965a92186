#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::sampling {

// The 32-bit Mersenne Twister exactly as Torch's CPU generator runs it: standard
// initialisation from a 32-bit seed, and a first draw that regenerates the state, so the
// outputs are the reference MT19937 sequence for that seed.
struct TorchMt19937 {
    static constexpr std::size_t k_state_words = 624;

    std::array<std::uint32_t, k_state_words> state{};
    // Draws left before the state is regenerated.
    std::int32_t left = 1;
    // Index of the next state word to temper.
    std::uint64_t next = 0;

    explicit TorchMt19937(std::uint32_t seed);

    std::uint32_t random() {
        if (--left == 0) {
            regenerate();
            left = static_cast<std::int32_t>(k_state_words);
            next = 0;
        }
        std::uint32_t y = state[next++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        return y;
    }

    // Same position as `count` calls of random(), without tempering the skipped words:
    // whole state blocks are regenerated and nothing else is computed.
    void discard(std::uint64_t count);

    // One in-place pass over the 624 words (the twist).
    void regenerate();
};

// The 53-bit uniform double of two consecutive words, the first giving the 21 high bits:
// ((first & 0x1FFFFF) * 2^32 + second) * 2^-53, in [0, 1).
inline double uniform_double_from_words(std::uint32_t first, std::uint32_t second) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(first & 0x1FFFFFu) << 32) | second;
    return static_cast<double>(bits) * 0x1p-53;
}

// Draws two words, first then second.
inline double torch_uniform_double(TorchMt19937& stream) {
    const std::uint32_t first = stream.random();
    const std::uint32_t second = stream.random();
    return uniform_double_from_words(first, second);
}

// Divides each weight by the sum of all of them (summed in double), storing float results.
void normalize_probabilities_in_place(std::span<float> weights);

// The categorical pick over normalised probabilities: the first index whose running
// double-precision sum exceeds u; the last index when rounding leaves the total at or below
// u. Throws std::invalid_argument for an empty list.
std::size_t select_by_running_sum(std::span<const float> probabilities, double u);

}  // namespace engine::sampling
