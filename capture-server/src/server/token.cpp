/*
 * Turns secure random bytes into a hexadecimal token, and compares strings by gathering every
 * difference instead of stopping at the first.
 */
#include "capture-server/src/server/token.h"

#include <array>
#include <cstdint>

#include "capture-server/src/os/random_source.h"

namespace qmaudio::Token {

std::optional<std::string> generate() {
  std::array<std::uint8_t, 32> bytes{};
  if (!secure_random_bytes(bytes)) return std::nullopt;
  constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (std::uint8_t b : bytes) {
    // High half first: byte 0x3A becomes "3a".
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  return token;
}

bool equal(std::string_view a, std::string_view b) {
  std::size_t length = a.size() > b.size() ? a.size() : b.size();
  // Later ORs cannot clear this bit, so the zeros standing in for missing bytes never make "a"
  // equal "a\0".
  unsigned difference = a.size() != b.size() ? 1u : 0u;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

}  // namespace qmaudio::Token
