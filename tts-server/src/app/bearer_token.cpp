/*
 * Turns 32 bytes from the system's random source into a token: draw_token gathers the bytes and
 * token_from_values spells them out.
 */
#include "tts-server/src/app/bearer_token.h"

#include <cstring>

#include "tts-server/src/os/secure_random.h"

namespace qmtts {

std::string token_from_values(const std::array<std::uint32_t, 8>& values) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (std::uint32_t value : values) {
        // The value 0x12345678 comes out as "87654321", the reverse of its usual printed form.
        for (int nibble = 0; nibble < 8; ++nibble, value >>= 4) token.push_back(k_digits[value & 0x0FU]);
    }
    return token;
}

std::optional<std::string> draw_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!secure_random_bytes(bytes)) return std::nullopt;
    std::array<std::uint32_t, 8> values{};
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return token_from_values(values);
}

}  // namespace qmtts
