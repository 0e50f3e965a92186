/*
 * Computes one Philox block as a pure function of counter and key, so any stream position can be
 * reached directly.
 */
#include "engine/sampling/philox.h"

namespace engine::sampling {

Philox4 philox_4x32_10(Philox4 c, std::uint64_t key) {
    constexpr std::uint64_t k_m0 = 0xD2511F53u;
    constexpr std::uint64_t k_m1 = 0xCD9E8D57u;
    std::uint32_t k0 = static_cast<std::uint32_t>(key);
    std::uint32_t k1 = static_cast<std::uint32_t>(key >> 32);
    for (int round = 0; round < 10; ++round) {
        // The key advances between rounds only, nine times for ten rounds, wrapping modulo 2^32.
        if (round > 0) {
            k0 += 0x9E3779B9u;
            k1 += 0xBB67AE85u;
        }
        // The 64-bit constants make the product full width; its high and low halves are both used
        // below.
        const std::uint64_t p0 = k_m0 * c[0];
        const std::uint64_t p1 = k_m1 * c[2];
        c = {static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<std::uint32_t>(p1),
             static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<std::uint32_t>(p0)};
    }
    return c;
}

}  // namespace engine::sampling
