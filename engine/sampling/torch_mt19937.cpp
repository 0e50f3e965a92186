#include "engine/sampling/torch_mt19937.h"

#include <stdexcept>

namespace engine::sampling {

namespace {

constexpr std::size_t k_n = TorchMt19937::k_state_words;
constexpr std::size_t k_m = 397;
constexpr std::uint32_t k_matrix_a = 0x9908B0DFu;

inline std::uint32_t twist(std::uint32_t current, std::uint32_t following, std::uint32_t shifted) {
    const std::uint32_t y = (current & 0x80000000u) | (following & 0x7FFFFFFFu);
    return shifted ^ (y >> 1) ^ ((y & 1u) != 0 ? k_matrix_a : 0u);
}

}  // namespace

TorchMt19937::TorchMt19937(std::uint32_t seed) {
    state[0] = seed;
    for (std::size_t i = 1; i < k_n; ++i) {
        const std::uint32_t prev = state[i - 1];
        state[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    left = 1;
    next = 0;
}

void TorchMt19937::regenerate() {
    // The in-place pass over i = 0..623, split where (i + 397) mod 624 wraps so each loop
    // reads only words that loop has not yet written (or, past the wrap, already rewritten).
    std::size_t i = 0;
    for (; i < k_n - k_m; ++i) {
        state[i] = twist(state[i], state[i + 1], state[i + k_m]);
    }
    for (; i < k_n - 1; ++i) {
        state[i] = twist(state[i], state[i + 1], state[i + k_m - k_n]);
    }
    state[k_n - 1] = twist(state[k_n - 1], state[0], state[k_m - 1]);
}

void TorchMt19937::discard(std::uint64_t count) {
    // random() serves left - 1 words before the next regeneration.
    const auto before_regeneration = static_cast<std::uint64_t>(left - 1);
    if (count <= before_regeneration) {
        left -= static_cast<std::int32_t>(count);
        next += count;
        return;
    }
    count -= before_regeneration;
    // Each regeneration serves 624 words, the first of them on the regenerating call.
    const std::uint64_t regenerations = (count - 1) / k_n + 1;
    const std::uint64_t served = count - (regenerations - 1) * k_n;
    for (std::uint64_t r = 0; r < regenerations; ++r) {
        regenerate();
    }
    left = static_cast<std::int32_t>(k_n + 1 - served);
    next = served;
}

void normalize_probabilities_in_place(std::span<float> weights) {
    double sum = 0.0;
    for (const float w : weights) {
        sum += w;
    }
    for (float& w : weights) {
        w = static_cast<float>(static_cast<double>(w) / sum);
    }
}

std::size_t select_by_running_sum(std::span<const float> probabilities, double u) {
    if (probabilities.empty()) {
        throw std::invalid_argument("categorical draw needs at least one probability");
    }
    double running = 0.0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        running += probabilities[i];
        if (u < running) {
            return i;
        }
    }
    return probabilities.size() - 1;
}

}  // namespace engine::sampling
