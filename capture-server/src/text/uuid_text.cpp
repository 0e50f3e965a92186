#include "capture-server/src/text/uuid_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "capture-server/src/os/random_source.h"

namespace qmaudio {

std::optional<std::string> random_uuid_text(bool upperCase) {
  std::array<std::uint8_t, 16> bytes{};
  if (!secure_random_bytes(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, upperCase ? "%02X" : "%02x", bytes[k]);
    text += hex;
  }
  return text;
}

}  // namespace qmaudio
