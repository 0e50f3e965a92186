/*
 * Takes off one sign, reads the digits as an unsigned magnitude, then holds it to the bound for
 * that sign.
 */
#include "capture-server/src/text/signed_decimal.h"

#include <charconv>

namespace qmaudio {

std::optional<std::int64_t> read_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Parsing stops at the first non-digit, so "12x" ends early and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Subtracting one before negating avoids overflow at the minimum: 9223372036854775808 becomes
    // -9223372036854775807 - 1.
    return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace qmaudio
