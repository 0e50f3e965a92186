#pragma once

// The bearer token: 64 lower-case hexadecimal characters from eight random 32-bit values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qmtts {

// Eight hexadecimal digits per value, least significant nibble first.
std::string token_from_values(const std::array<std::uint32_t, 8>& values);

// Nothing when the random source fails: never a partial or predictable token.
std::optional<std::string> draw_token();

}  // namespace qmtts
